"""Loading and checking the results files: the table of schemes, the values of
a row (numbers, defines, workload, the x value), and load(), which reads the
CSV files, refuses what cannot be drawn and splits the rows into those that
succeeded and those that failed."""

import csv
import math
import os
import re

import sweeplib
from sweeplib import UsageError

from plotlib.common import DEFAULT_PERIODS, RC_SCHEMES, SEARCHES_RANGE_MARK

# The tracker schemes in the program's order, and those under which the
# tracker-based tree answers a range query by one search from the root per
# key returned, not by the in-order walk of every other scheme: its lines in
# range-query workloads are marked (a dagger in the label, diamonds for
# markers) and footnoted. Both come from the program's table of schemes
# (load_schemes), as kept in scripts/schemes.csv.
TRACKERS = ()

SEARCHES_RANGE_TRACKERS = ()


def load_schemes():
    """Reads the table of schemes kept beside the scripts (the program's
    --list-schemes, so that no build is needed to plot); raises UsageError
    when it cannot be read."""
    global TRACKERS, SEARCHES_RANGE_TRACKERS
    schemes = sweeplib.read_schemes_file()
    TRACKERS = tuple(r["name"] for r in schemes)
    SEARCHES_RANGE_TRACKERS = tuple(r["name"] for r in schemes if r["range_query"] == "searches")


def number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def defines_of(row):
    """A row's defines as a dict."""
    out = {}
    for item in row["defines"].split():
        key, _, value = item.partition("=")
        out[key] = value
    return out


def count_of(text):
    """'200K' -> 200000, '2M' -> 2000000, '8192' -> 8192; None otherwise."""
    m = re.fullmatch(r"(\d+)([KM]?)", text)
    if not m:
        return None
    return int(m.group(1)) * {"": 1, "K": 1000, "M": 1000000}[m.group(2)]


def compact_count(n):
    """200000 -> '200K', 2000000 -> '2M', 8192 -> '8192'."""
    if n >= 1000000 and n % 1000000 == 0:
        return "%dM" % (n // 1000000)
    if n >= 1000 and n % 1000 == 0:
        return "%dK" % (n // 1000)
    return str(n)


def workload_of(row):
    """The workload a row ran: update and range-query shares from its mode,
    key range and prefill from the mode or from the defines that override
    them. None for modes other than the object-retire ones."""
    m = re.match(r"^ObjRetire:u(\d+)(?:rq(\d+))?:range=(\w+):prefill=(\w+)$", row["mode_name"])
    if not m:
        return None
    defines = defines_of(row)
    key_range, prefill = count_of(m.group(3)), count_of(m.group(4))
    if re.fullmatch(r"\d+", defines.get("range", "")) and int(defines["range"]) > 0:
        key_range = int(defines["range"])
    if re.fullmatch(r"\d+", defines.get("prefill", "")) and int(defines["prefill"]) > 0:
        prefill = int(defines["prefill"])
    return {"update": int(m.group(1)), "rq": int(m.group(2) or 0), "range": key_range,
            "prefill": prefill}


def workload_label(row, leave_out=()):
    """'50% updates, 200K keys, 100K prefilled', without the parts named in
    leave_out ("update", "range"); the mode's name for other modes."""
    w = row["workload"]
    if w is None:
        return row["mode_name"]
    parts = []
    if "update" not in leave_out:
        parts.append("%d%% updates" % w["update"] + (", %d%% range queries" % w["rq"]
                                                     if w["rq"] else ""))
    if "range" not in leave_out and w["range"] is not None:
        parts.append("%s keys" % compact_count(w["range"]))
        if w["prefill"] is not None:
            parts.append("%s prefilled" % compact_count(w["prefill"]))
    return ", ".join(parts)


def x_of(row, axis):
    """The row's value on the horizontal axis, or None when it has none."""
    if axis == "threads":
        return int(row["threads"])
    if axis in ("update", "range"):
        return row["workload"][axis] if row["workload"] else None
    value = defines_of(row).get(axis, "")
    if value == "":
        return DEFAULT_PERIODS[axis]
    return int(value) if re.fullmatch(r"\d+", value) else None


# The columns of a successful row that must hold whole numbers, and what
# the messages call them.
WHOLE_NUMBER_COLUMNS = (("threads", "thread count"), ("mode", "test mode"),
                        ("repeat", "repetition"), ("stall", "stall"))


def describe_run(row):
    return "%s%s, test mode %s, %s threads, repetition %s" % (
        row["rideable"], " with " + row["tracker"] if row["tracker"] else "", row["mode"],
        row["threads"], row["repeat"])


# Columns of the machine's state and the run's order that newer sweeps write
# and files of earlier layouts lack: read when present, left empty else.
RUN_STATE_COLUMNS = ("seed", "order", "position", "load1_start", "load1_end", "steal_s",
                     "nivcsw", "ops_each", "ops_min_over_median", "libc_version",
                     "allocator_version", "started_at", "placement")


def run_state_columns(path, rows):
    """Adds to the rows (those read_results gave, in the file's order) the
    RUN_STATE_COLUMNS the file has and the table of columns it was read with
    did not know; every row gets each of them, empty when absent."""
    for r in rows:
        for c in RUN_STATE_COLUMNS:
            r.setdefault(c, "")
    missing = [c for c in RUN_STATE_COLUMNS if c not in sweeplib.RESULT_COLUMNS]
    if not missing or not rows:
        return
    with open(path, encoding="utf-8", newline="") as f:
        lines = csv.reader(f)
        header = next(lines, [])
        where = {c: header.index(c) for c in missing if c in header}
        if not where:
            return
        for r, values in zip(rows, lines):
            for c, i in where.items():
                if i < len(values):
                    r[c] = values[i]


def load(paths):
    rows = []
    files = {}
    for path in paths:
        try:
            info = os.stat(path)
        except OSError:
            pass  # read_results says why it cannot be read
        else:
            # The same file under two names counts too.
            if (info.st_dev, info.st_ino) in files:
                raise UsageError("%s is given twice (also as %s); its runs would count twice"
                                 % (path, files[(info.st_dev, info.st_ino)]))
            files[(info.st_dev, info.st_ino)] = path
        read = sweeplib.read_results(path, strict=False)
        run_state_columns(path, read)
        for line, row in enumerate(read, start=2):
            row["source"] = path
            row["line"] = line
            row["stall"] = row["stall"] or sweeplib.DEFAULT_STALL
            row["keydist"] = row["keydist"] or sweeplib.DEFAULT_KEYDIST
            if not re.fullmatch(r"[0-9]+", row["stall"]):
                raise UsageError("%s, line %d: stall '%s' is not a whole number"
                                 % (path, line, row["stall"]))
            if row["series_file"]:
                row["series_path"] = os.path.join(os.path.dirname(os.path.abspath(path)),
                                                  row["series_file"])
            rows.append(row)
    ok = [r for r in rows if r["status"] == "ok" and number(r["throughput_mops"]) is not None]
    taken = {id(r) for r in ok}
    failed = [r for r in rows if id(r) not in taken]
    for r in failed:
        # For the marks of the figures; a row too broken for a workload is
        # still listed in the report.
        try:
            r["workload"] = workload_of(r)
        except (KeyError, TypeError, ValueError):
            r["workload"] = None
    if not ok:
        raise UsageError("no successful runs in %s; nothing to plot" % ", ".join(paths))
    seen = {}
    for r in ok:
        for column, what in WHOLE_NUMBER_COLUMNS:
            # ASCII digits only: str.isdigit also takes '²', which int() refuses.
            if not re.fullmatch(r"[0-9]{1,9}", r[column]):
                raise UsageError("%s, line %d: %s '%s' is not a whole number"
                                 % (r["source"], r["line"], what, r[column][:40]))
        if int(r["repeat"]) < 1:
            raise UsageError("%s, line %d: repetition '%s' is not 1 or more"
                             % (r["source"], r["line"], r["repeat"]))
        # A run is its machine, its parameters and its repetition: a second
        # successful row of the same run (a row copied, two sweeps on one
        # file) would be averaged in as a repetition of its own. The same
        # grid run on two machines is two runs.
        key = (host_of(r),) + sweeplib.run_key(r)
        if key in seen:
            first = seen[key]
            raise UsageError("%s, line %d and %s, line %d: the same run twice (%s); every run "
                             "counts once: remove one of the two rows"
                             % (first["source"], first["line"], r["source"], r["line"],
                                describe_run(r)))
        seen[key] = r
        r["workload"] = workload_of(r)
    return ok, failed


def searches_range(row):
    """Whether the row's range queries were answered by successive searches:
    the tracker-based tree under a per-pointer tracker, in a workload that
    draws range queries."""
    w = row.get("workload") or {}
    return bool(w.get("rq")) and row["rideable"] == "NatarajanTree" and \
        row["scheme"] in SEARCHES_RANGE_TRACKERS


def unmarked(label):
    return label[:-len(SEARCHES_RANGE_MARK)] if label.endswith(SEARCHES_RANGE_MARK) else label


# The schemes --schemes chose, in its order: they come first, in that order.
CHOSEN = ()


def scheme_order(scheme):
    if scheme in CHOSEN:
        return (-1, CHOSEN.index(scheme), scheme)
    if scheme in TRACKERS:
        return (0, TRACKERS.index(scheme), scheme)
    if scheme in RC_SCHEMES:
        return (1, RC_SCHEMES.index(scheme), scheme)
    return (2, 0, scheme)


def setting(row, column, leave_out=()):
    """A row's value of a setting: "series" is whether the run recorded one,
    "latency" whether it timed its operations, and "defines" leaves out the
    keys that the workload or the horizontal axis already show."""
    if column == "series":
        return "series" if row.get("series_file") else "no series"
    if column == "latency":
        return "latency" if row.get("latency") == "1" else "no latency"
    if column == "defines":
        return " ".join("%s=%s" % kv for kv in sorted(defines_of(row).items())
                        if kv[0] not in leave_out)
    return row[column]


def host_of(row):
    return row.get("host") or "unknown host"


def workload_cell(row):
    """The workload column of the tables: the mode, and the range and prefill
    that override it."""
    defines = defines_of(row)
    extra = ", ".join("%s=%s" % (k, defines[k]) for k in ("range", "prefill") if k in defines)
    return row["mode_name"] + (" (%s)" % extra if extra else "") + (
        ", on %s" % row["on_host"] if row.get("on_host") else "")
