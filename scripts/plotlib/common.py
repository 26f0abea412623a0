"""What every part of the plot shares: the program name, the schemes it pairs
and the baseline, the horizontal axes and the legends' fixed texts."""

PROG = "plot"

RC_SCHEMES = ("RC", "RCHP", "RCEBR", "RCIBR", "RCHyaline")

# Each counted variant and the manual scheme it mirrors.
PAIRS = (("RCEBR", "RCU"), ("RCHP", "Hazard"), ("RCIBR", "Range_new"), ("RCHyaline", "Hyaline"))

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
