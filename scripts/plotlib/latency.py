"""The latency distributions beside the percentile figure: for each kind of
operation, the share of operations slower than a latency, at one thread
count. A line is drawn from the histograms of the cell's repetitions,
merged (every run's buckets that hold samples, added up by latency); runs
of files written before the histogram columns, or a cell where one run
lacks its histogram, fall back to the medians of the quantiles every run
records (p50, p99, p99.9 and the largest timed operation), drawn with
markers and named in the figure's note."""

import matplotlib.pyplot as plt

import sweeplib
from plotlib.common import LATENCY_TITLES, PROG
from plotlib.figures import legend_entries, svg_id, wrap_cells
from plotlib.grouping import values_of
from plotlib.load import number
from plotlib.stats import median_ci

STEM = "latency_cdf"

# The quantiles of a row: column suffix and the share of operations slower.
QUANTILES = (("p50_ns", 0.5), ("p99_ns", 0.01), ("p999_ns", 0.001))


def quantile_curve(rows, kind):
    """[(latency in us, share slower)] of the medians of the rows' quantiles
    of one kind; the largest timed operation stands at one in the samples."""
    points = []
    for suffix, share in QUANTILES:
        m = median_ci(values_of(rows, "latency_%s_%s" % (kind, suffix), 1e-3))
        if m is not None:
            points.append((m[0], share))
    top = median_ci(values_of(rows, "latency_%s_max_ns" % kind, 1e-3))
    samples = median_ci(values_of(rows, "latency_%s_samples" % kind))
    if top is not None and samples is not None and samples[0] > 1000:
        points.append((top[0], 1 / samples[0]))
    return points


def merged_histogram(rows, kind):
    """{latency in ns: count} of the rows' histograms of one kind added up;
    None when a row has none, or one that is not a histogram or whose counts
    do not add up to the samples the row reports."""
    merged = {}
    for r in rows:
        try:
            pairs = sweeplib.parse_histogram(r.get("latency_%s_histogram" % kind) or "")
        except ValueError:
            return None
        samples = number(r.get("latency_%s_samples" % kind))
        if not pairs or (samples is not None and samples != sum(c for _, c in pairs)):
            return None
        for latency, count in pairs:
            merged[latency] = merged.get(latency, 0) + count
    return merged or None


def histogram_curve(merged):
    """[(latency in us, share slower)] of a merged histogram: at the largest
    latency of each bucket, the share of the operations in the buckets above
    it; the slowest operation stands at one in the samples, as on the
    quantiles' curve."""
    total = sum(merged.values())
    latencies = sorted(merged)
    points, seen = [], 0
    for latency in latencies[:-1]:
        seen += merged[latency]
        points.append((latency / 1000, (total - seen) / total))
    points.append((latencies[-1] / 1000, 1 / total))
    return points


def curve(rows, kind):
    """The line of one cell: (points, True when drawn from histograms)."""
    merged = merged_histogram(rows, kind) if rows else None
    if merged is not None:
        return histogram_curve(merged), True
    return quantile_curve(rows, kind), False


def draw_latency_cdf(grouping, kinds, style, out, threads, note, rename=lambda s: s):
    """Draws the figure; returns its (stem, caption), or None when no run
    timed its operations at the thread count (default: the largest)."""
    if grouping.axis != "threads" or not kinds:
        return None
    counts = {x for key in grouping.order for _, by_x in grouping.lines(key) for x in by_x}
    threads = threads if threads is not None else max(counts)
    cells, sources = [], set()
    for kind in kinds:
        row = []
        for key in grouping.order:
            lines = {label: curve(by_x.get(threads, []), kind)
                     for label, by_x in grouping.lines(key)}
            lines = {l: c for l, c in lines.items() if len(c[0]) > 1}
            sources.update(from_histograms for _, from_histograms in lines.values())
            if lines:
                row.append((key, kind, lines))
        if row:
            cells.append(row)
    if not cells:
        return None
    print("%s: drawing %s" % (PROG, out.out_dir + "/" + STEM + ".{%s}" % ",".join(out.formats)))
    # The kinds side by side when each has one workload's panel.
    if all(len(r) == 1 for r in cells):
        cells = [[r[0] for r in cells]]
    cells = wrap_cells(cells)
    ncols = max(len(r) for r in cells)
    fig, axes = plt.subplots(len(cells), ncols, figsize=(4.3 * ncols, 3.3 * len(cells)),
                             squeeze=False)
    drawn, data = [], []
    for i, row in enumerate(cells):
        for j in range(ncols):
            ax = axes[i][j]
            if j >= len(row):
                ax.set_visible(False)
                continue
            key, kind, lines = row[j]
            title = "%s: %s\n%s, %d threads" % (key[0], key[1], LATENCY_TITLES[kind], threads)
            for label, (points, from_histograms) in lines.items():
                st = style[label]
                xs, ys = [p[0] for p in points], [p[1] for p in points]
                ax.plot(xs, ys, color=st["color"], linestyle=st["linestyle"], linewidth=1.3,
                        gid=svg_id("cdf", title, label))
                # The scheme's marker at the few quantiles; at every bucket
                # it would hide the line.
                ax.plot(xs if not from_histograms else xs[-1:],
                        ys if not from_histograms else ys[-1:], color=st["color"],
                        linestyle="", marker=st["marker"], markersize=4)
                if label not in drawn:
                    drawn.append(label)
            data.append(dict(title=title, lines={
                l: dict(color=style[l]["color"], points=p,
                        source="histograms" if h else "quantiles")
                for l, (p, h) in lines.items()}))
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(title, fontsize=9)
            ax.set_xlabel("latency (us)", fontsize=8)
            ax.set_ylabel("share of operations slower", fontsize=8)
            ax.tick_params(labelsize=7)
            ax.grid(True, alpha=0.3)
    fig.tight_layout()
    handles, names = legend_entries(style, drawn, rename)
    explained = []
    if True in sources:
        explained.append("lines: the histograms of the\nrepetitions merged, a point at the\n"
                         "top of each bucket (within 6.25%);\nmarker: the slowest operation\n"
                         "(at one in the samples)")
    if False in sources:
        explained.append("%s: p50, p99, p99.9 and the\nslowest operation (at one in the "
                         "samples),\nmedians of the repetitions' quantiles\n(runs without "
                         "histograms)" % ("markers on every point" if True in sources
                                          else "points"))
    fig.legend(handles, names, loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=8,
               frameon=False, title_fontsize=7,
               title="\n".join(explained) + "\n" + note.split("; ", 1)[1])
    out.record(STEM, dict(panels=data, legend=names))
    out.save(fig, STEM)
    if False in sources:
        print("%s: note: %s of the latency distribution are drawn from the recorded quantiles: "
              "their runs have no latency histograms (written before the histogram columns)"
              % (PROG, "some lines" if True in sources else "the lines"))
    source = ("the merged histograms of the repetitions" if False not in sources
              else "the recorded quantiles (runs without histograms)" if True not in sources
              else "the merged histograms, or the recorded quantiles where runs have none")
    return STEM, "Latency distribution: share of operations slower than a latency, from " \
        "%s, at %d threads" % (source, threads)
