"""What every part of the plot shares: the program name, the schemes it pairs
and the baseline, the horizontal axes and the legends' fixed texts."""

import sys

import sweeplib

PROG = "plot"

# The counted schemes, and each counted variant with the manual scheme it
# mirrors, from the program's table (scripts/counted.csv, the kept copy of
# `reclaimbench --list-counted`, so that the plot needs no build).
try:
    _COUNTED = sweeplib.read_counted_file()
except sweeplib.UsageError as _err:
    sys.exit("%s: %s" % (PROG, _err))
RC_SCHEMES = tuple(r["suffix"] for r in _COUNTED)
PAIRS = tuple((r["suffix"], r["mirrors"]) for r in _COUNTED if r["mirrors"])

BASELINE = "NIL"

# The trackers' periods when no define sets them.
DEFAULT_PERIODS = {"epochf": 150, "emptyf": 30}

# What --x can put on the horizontal axis: its label and whether the axis is
# logarithmic.
X_AXES = {
    "threads": ("worker threads", False),
    "update": ("updates (% of operations)", False),
    "range": ("key range", True),
    "epochf": ("epoch period (epochf)", True),
    "emptyf": ("emptying period (emptyf)", True),
}

LATENCY_TITLES = {"get": "lookups", "insert": "inserts", "remove": "removes",
                  "rq": "range queries"}

LINE_KEY = "solid, circles: manual schemes (trackers)\ndashed, squares: counted pointers"

SEARCHES_RANGE_MARK = " \u2020"

SEARCHES_RANGE_NOTE = ("\u2020 Range queries answered by successive searches from the root, "
                       "one per key returned (the per-pointer schemes cannot keep the outer "
                       "levels of an in-order walk protected); the other schemes walk the "
                       "range in order, so these lines compare a different algorithm, not "
                       "only the reclamation.")
