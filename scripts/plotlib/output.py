"""Writing the figures and the report: every file goes to a temporary file in
the output folder and is renamed there only once all were written."""

import json
import os
import tempfile

import matplotlib.pyplot as plt


class WriteFailed(Exception):
    """The figures could not be written: the plot stops with status 1."""


class Output:
    """The files of one plot: written to temporary names in the output
    directory and renamed all at once by commit, so that a failure leaves
    no partial figure and no report that does not match its figures."""

    def __init__(self, out_dir, formats=("png", "svg"), dump_data=False):
        self.out_dir = out_dir
        self.formats = tuple(formats)
        self.dump_data = dump_data
        # What each figure draws, by its file stem (written as figures.json
        # with dump_data).
        self.data = {}
        self.pending = []
        self.umask = os.umask(0)
        os.umask(self.umask)

    def path(self, name):
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=self.out_dir)
        # mkstemp makes the file private; the figures get the usual mode.
        os.fchmod(fd, 0o666 & ~self.umask)
        os.close(fd)
        self.pending.append((tmp, os.path.join(self.out_dir, name)))
        return tmp

    def record(self, stem, data):
        self.data[stem] = data

    def save(self, fig, stem):
        if self.dump_data:
            # Every text the figure shows (titles, labels, legend notes),
            # with what it draws.
            from matplotlib.text import Text
            self.data.setdefault(stem, {})["texts"] = sorted(
                {t.get_text() for t in fig.findobj(Text) if t.get_text().strip()})
        # A tight bounding box takes in the legends placed outside the
        # panels, so that none is cut off.
        for fmt in self.formats:
            metadata = {"Date": None} if fmt == "svg" else \
                {"CreationDate": None} if fmt == "pdf" else None
            fig.savefig(self.path(stem + "." + fmt), format=fmt, dpi=110, bbox_inches="tight",
                        metadata=metadata)
        plt.close(fig)

    def write_data(self):
        """figures.json: what each figure draws (with dump_data)."""
        if self.dump_data:
            self.write_text("figures.json", json.dumps(self.data, indent=1, sort_keys=True,
                                                       default=str) + "\n")

    def write_text(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())

    def commit(self):
        for tmp, final in self.pending:
            os.replace(tmp, final)
        self.pending = []

    def discard(self):
        for tmp, _ in self.pending:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        self.pending = []
