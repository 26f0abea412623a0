"""The uncertainty drawn and tabled: a percentile bootstrap of the median over
the repetitions of a point, of the median of paired ratios, and of a
geometric mean of such medians across workloads.

The resampling is seeded with a fixed number, so that the same file always
gives the same intervals (a figure redrawn does not move)."""

import functools
import math
import random
import statistics

# The seed of every resampling, and how many resamples an interval takes.
BOOTSTRAP_SEED = 20270103
RESAMPLES = 2000
LEVEL = 0.95

INTERVAL_NAME = "95% bootstrap interval of the median"


def _percentile(sorted_values, q):
    """The q-quantile (0..1) of sorted values, interpolated linearly."""
    if len(sorted_values) == 1:
        return sorted_values[0]
    pos = q * (len(sorted_values) - 1)
    low = math.floor(pos)
    high = min(low + 1, len(sorted_values) - 1)
    return sorted_values[low] + (sorted_values[high] - sorted_values[low]) * (pos - low)


def _interval(estimates, centre):
    estimates.sort()
    tail = (1 - LEVEL) / 2
    lo, hi = _percentile(estimates, tail), _percentile(estimates, 1 - tail)
    # The interval drawn around a median always holds it: with two or three
    # repetitions the resampled medians may all fall to one side.
    return min(lo, centre), max(hi, centre)


def median_ci(values, seed=BOOTSTRAP_SEED):
    """(median, low, high) of the values: the median and a 95% percentile
    bootstrap interval of it. One value gives an interval of that value;
    no value gives None."""
    return _median_ci(tuple(v for v in values if v is not None), seed)


@functools.lru_cache(maxsize=None)
def _median_ci(values, seed):
    # Figures and tables ask for the same points: each is resampled once.
    if not values:
        return None
    med = statistics.median(values)
    if len(values) == 1:
        return med, med, med
    rng = random.Random(seed)
    n = len(values)
    estimates = [statistics.median(rng.choices(values, k=n)) for _ in range(RESAMPLES)]
    lo, hi = _interval(estimates, med)
    return med, lo, hi


def ratio_ci(pairs, seed=BOOTSTRAP_SEED):
    """(median, low, high) of the ratios a/b of pairs (a, b) of the same
    repetition: the repetitions are resampled as pairs, so that what moved
    both runs of a turn (the machine) cancels in their ratio."""
    ratios = [a / b for a, b in pairs if a is not None and b is not None and b > 0]
    return median_ci(ratios, seed)


def geomean_ci(groups, seed=BOOTSTRAP_SEED):
    """(geometric mean, low, high) across groups of positive values (the
    ratios of the repetitions of each workload) of each group's median; each
    resample draws every group's repetitions anew."""
    groups = [[v for v in g if v is not None and v > 0] for g in groups]
    groups = [g for g in groups if g]
    if not groups:
        return None

    def geomean(medians):
        return math.exp(sum(math.log(m) for m in medians) / len(medians))

    centre = geomean([statistics.median(g) for g in groups])
    if all(len(g) == 1 for g in groups):
        return centre, centre, centre
    rng = random.Random(seed)
    estimates = [geomean([statistics.median(rng.choices(g, k=len(g))) for g in groups])
                 for _ in range(RESAMPLES)]
    lo, hi = _interval(estimates, centre)
    return centre, lo, hi
