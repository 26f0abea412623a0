"""Shared pieces of scripts/sweep and scripts/plot.

The results file is a CSV with one row per reclaimbench process, UTF-8
whatever the locale (every file the scripts read or write is). Its columns
are RESULT_COLUMNS, in that order. Files of the five earlier layouts are
still read: LEGACY_COLUMNS (without the stall, key distribution and series
columns), SERIES_LAYOUT_COLUMNS (without the latency, held-back memory and
provenance columns), PROVENANCE_LAYOUT_COLUMNS (without noisy and
memory_locked), LOCKED_LAYOUT_COLUMNS (without ORDER_COLUMNS: the run
order, the machine's state, the placement and the library versions) and
ORDER_LAYOUT_COLUMNS (without HISTOGRAM_COLUMNS, the latency histograms).
Their rows get the missing columns empty, which means no stalled worker,
uniform keys, no series, no latency, the default placement and nothing
known about memory held back, where the run came from, whether it was held
up, whether its memory was locked, in which order it ran, how busy the
machine was or how its latencies were distributed beyond the quantiles.
scripts/sweep --resume refuses
any other header, so that rows from different layouts never mix, and
rewrites an earlier-layout file in the current layout before it adds rows;
scripts/plot also reads a file whose header holds at least the columns of
the first layout.

reclaimbench selects its data structure ("rideable") and workload ("test
mode") by index. The names behind the indices are read from the program's own
-h listing (see read_listing), so the tables live in one place. What the
listing does not tell is kept here: which rideables take a tracker, the
tracker names, the data structure of each rideable and the allocators.
"""

import csv
import io
import math
import os
import re
import stat
import subprocess
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
DEFAULT_BENCH = os.path.join(
    REPO_ROOT, "build", "release", "benchmarks", "memory_reclamation", "src", "reclaimbench")
RESULTS_DIR = os.path.join(REPO_ROOT, "results")
SWEEPS_DIR = os.path.join(REPO_ROOT, "scripts", "sweeps")

# The operation kinds of the latency lines, as reclaimbench names them, and
# the short names of their columns.
LATENCY_KINDS = ("get", "insert", "remove", "rq")
LATENCY_KIND_NAMES = {"get": "get", "insert": "insert", "remove": "remove", "rq": "range query"}

RESULT_COLUMNS = [
    "started",          # UTC start time of the run, ISO 8601
    "host",             # machine name
    "program",          # file name of the benchmark program (reclaimbench, or peerbench)
    "rideable",         # reclaimbench rideable name
    "rideable_index",   # its -r index
    "structure",        # hash map, list or tree
    "scheme",           # tracker name, or the reference-counting variant (RC, RCHP, ...)
    "tracker",          # -d tracker=...; empty for the reference-counted rideables
    "mode",             # -m index
    "mode_name",        # test mode name
    "threads",          # -t
    "interval",         # -i, seconds
    "repeat",           # 1-based repetition number
    "repeats",          # repetitions of the run's section of the grid
    "seed",             # the sweep's --seed: the order of each repetition follows from it
    "order",            # the sweep's --order: fixed, shuffled or interleaved
    "position",         # 0-based place of the run in the whole sweep's order of runs
    "allocator",        # system, jemalloc or mimalloc
    "defines",          # extra -d options, "key=value" joined by spaces
    "stall",            # -d stall=N: workers stalled inside a lookup; 0 (or empty) for none
    "keydist",          # -d keydist=...: uniform (or empty), or zipf:S
    "placement",        # -a: default (or empty), dfs or single: how threads are bound to units
    "latency",          # 1 when the run timed its operations (-d latency=1), else empty
    "status",           # ok or failed
    "exit_status",      # process exit status; negative: killed by that signal
    "message",          # why a run failed (first line of its error output), else empty
    "throughput_mops",  # "Throughput: %f Mop/s"
    "avg_allocated_nodes",  # "Average allocated nodes: "; empty for tests without a monitor
    "peak_allocated_nodes",  # largest sample of the series file; empty without one
    "series_samples",   # samples in the series file; empty without one
    "monitor_samples",  # "Monitor samples: N, one every X us"
    "monitor_interval_us",  # X of that line: mean time between two samples
    "node_bytes",       # "Node size: N bytes": one node's block, the scheme's header included
    "held_back_avg_nodes",   # "Held-back nodes: average A (B bytes), peak P (Q bytes)": A
    "held_back_peak_nodes",  # P; allocated nodes minus those of the live keys and sentinels
    "held_back_avg_bytes",   # B
    "held_back_peak_bytes",  # Q
    "rss_above_baseline_kib",  # "Peak memory above baseline: K KiB", after prefill and stacks
    "latency_every",    # "Latency sampling: 1 operation in N": N; the latency columns follow
] + ["latency_%s_%s" % (kind, stat) for kind in LATENCY_KINDS
     for stat in ("samples", "p50_ns", "p99_ns", "p999_ns", "max_ns")] + [
    # "Latency K histogram: L:C L:C ...": the merged histogram of one kind of
    # operation, its buckets that hold samples as pairs of the bucket's
    # largest latency in nanoseconds and its count, ascending, space-separated
] + ["latency_%s_histogram" % kind for kind in LATENCY_KINDS] + [
    "prefilled",        # "Prefilled %d"
    "elapsed_s",        # "Elapsed time: ... seconds"
    "noisy",            # yes when elapsed_s passed the interval by more than NOISY_MARGIN, else no
    "peak_rss_kib",     # peak resident set of the process, KiB
    "wall_s",           # wall-clock time of the whole process, seconds
    # How busy the machine was around the run.
    "load1_start",      # one-minute load average (/proc/loadavg) just before the run
    "load1_end",        # the same just after it
    "steal_s",          # steal time during the run (/proc/stat), seconds, summed over the
                        # units the run's threads were bound to (all usable units if unknown)
    "nivcsw",           # involuntary context switches of the run's process (its rusage)
    "ops_each",         # operations of each worker thread, by thread index, joined by ';'
    "ops_min_over_median",  # the fewest operations of a worker over the median (stalled
                            # workers, which count none, left out)
    "series_file",      # -d series=FILE, relative to the results file's folder; empty if none
    # Where the run came from: the sweep's machine and source tree, and what
    # the program said of its build and of the units it ran on (-v).
    "cores",            # usable processing units ("CPU set: N usable (...)")
    "cpu_set",          # "CPU set: ...": usable units and the units the threads were bound to
    "topology",         # "Topology: ...": hwloc's packages, cores and processing units
    "cpu_model",        # model name of /proc/cpuinfo
    "kernel",           # uname -r
    "compiler",         # "Compiler: ..."
    "build_type",       # "Build type: ..."
    "compile_flags",    # "Compile flags: ..."
    "git_commit",       # commit of the benchmark's source tree when the sweep ran
    "git_dirty",        # yes when that tree had uncommitted changes, no when clean
    "num_threads",      # NUM_THREADS given to the run (runs with more workers than units)
    "libc_version",     # the C library's version (gnu_get_libc_version)
    "allocator_version",  # the allocator's Debian package version; empty for glibc's malloc
    "started_at",       # UTC start time of the run, ISO 8601 to the millisecond
    "memory_locked",    # "Memory locked: yes|no": whether the run's memory was locked in RAM
    "command",          # the command line, shell-quoted, with the environment it set
]

# The columns of the latency histograms, the newest layout's.
HISTOGRAM_COLUMNS = ["latency_%s_histogram" % kind for kind in LATENCY_KINDS]
# The columns added by the latency, held-back memory and provenance layout.
LATENCY_COLUMNS = [c for c in RESULT_COLUMNS
                   if c.startswith("latency_") and c not in HISTOGRAM_COLUMNS]
MEASUREMENT_COLUMNS = ["latency", "monitor_samples", "monitor_interval_us", "node_bytes",
                       "held_back_avg_nodes", "held_back_peak_nodes", "held_back_avg_bytes",
                       "held_back_peak_bytes", "rss_above_baseline_kib",
                       "latency_every"] + LATENCY_COLUMNS
PROVENANCE_COLUMNS = ["cores", "cpu_set", "topology", "cpu_model", "kernel", "compiler",
                      "build_type", "compile_flags", "git_commit", "git_dirty", "num_threads"]
# The columns of the run order, the machine's state, the placement and the
# versions of the C library and the allocator.
ORDER_COLUMNS = ["placement", "repeats", "seed", "order", "position", "load1_start",
                 "load1_end", "steal_s", "nivcsw", "ops_each", "ops_min_over_median",
                 "libc_version", "allocator_version", "started_at"]
# The columns of the layouts before the current one, newest first: before
# the latency histograms; before the order and machine-state columns; before
# the noisy and memory_locked columns; before the latency, held-back memory
# and provenance columns; and before the stall, key distribution and series
# columns too.
ORDER_LAYOUT_COLUMNS = [c for c in RESULT_COLUMNS if c not in HISTOGRAM_COLUMNS]
LOCKED_LAYOUT_COLUMNS = [c for c in ORDER_LAYOUT_COLUMNS if c not in ORDER_COLUMNS]
PROVENANCE_LAYOUT_COLUMNS = [c for c in LOCKED_LAYOUT_COLUMNS
                             if c not in ("noisy", "memory_locked")]
SERIES_LAYOUT_COLUMNS = [c for c in PROVENANCE_LAYOUT_COLUMNS
                         if c not in MEASUREMENT_COLUMNS + PROVENANCE_COLUMNS]
LEGACY_COLUMNS = [c for c in SERIES_LAYOUT_COLUMNS if c not in (
    "stall", "keydist", "peak_allocated_nodes", "series_samples", "series_file")]
LAYOUTS = (RESULT_COLUMNS, ORDER_LAYOUT_COLUMNS, LOCKED_LAYOUT_COLUMNS, PROVENANCE_LAYOUT_COLUMNS,
           SERIES_LAYOUT_COLUMNS, LEGACY_COLUMNS)

# A run whose measured time passes its interval by more than this was held
# up (stopped, swapped out, starved of processors): its throughput counts
# the operations of the interval over a longer time. The end of an interval
# costs a few milliseconds (the workers see the deadline, the joins, the
# monitor's last sample; 1.0004 s for a 1 s run here, 1.02 s oversubscribed
# on a loaded machine); half a second is far beyond that for short runs, and
# a fifth of the interval for long ones, whose end is as cheap.
NOISY_MARGIN_S = 0.5
NOISY_MARGIN_SHARE = 0.2
# A run is noisy too when the hypervisor took more than this share of the
# time of the units its threads ran on (steal_s over wall_s times those
# units): its threads waited for processors the machine did not have.
NOISY_STEAL_SHARE = 0.05
# And when a worker did less than this share of the median worker's
# operations, although every worker (and the monitor) was bound to a unit
# of its own: something else ran on that worker's unit. Oversubscribed runs
# (and -a single) share units by design, and their imbalance is what they
# measure.
NOISY_IMBALANCE = 0.5

# Parameters that identify one measurement; --resume skips a run whose key
# already has an "ok" row. An empty stall or key distribution (a row of the
# earlier layout) is the same measurement as stall 0 and uniform keys.
KEY_COLUMNS = ["program", "rideable", "tracker", "mode", "threads", "interval", "allocator",
               "defines", "stall", "keydist", "placement", "latency", "repeat"]
DEFAULT_STALL = "0"
DEFAULT_KEYDIST = "uniform"
# reclaimbench's -a strategies of binding threads to processing units; the
# default one is what a run without -a does.
PLACEMENTS = ("default", "dfs", "single")
DEFAULT_PLACEMENT = "default"

# The header of the series file reclaimbench writes for -d series=FILE, and
# that of the files written before the operations column.
SERIES_HEADER = ["time_us", "allocated_nodes", "operations"]
OLD_SERIES_HEADER = ["time_us", "allocated_nodes"]

# Rideables that take a reclamation scheme through -d tracker=NAME. The
# schemes are the program's own table: `reclaimbench --list-schemes` prints
# it as CSV with these columns (read_schemes), in the order of the listing.
TRACKER_RIDEABLES = ("SortedUnorderedMap", "LinkList", "NatarajanTree", "SkipList", "EllenTree",
                     "HarrisList")
SCHEME_COLUMNS = ["name", "number", "per_pointer", "fence_choice", "stall", "range_query",
                  "marked_chains", "neutralised"]
# Rideables whose readers walk chains of marked nodes: the program refuses
# them under a scheme whose marked_chains column says "no".
MARKED_CHAIN_RIDEABLES = ("HarrisList",)
# Rideables whose read phases can be restarted by a signal: the program
# refuses the others under a scheme whose neutralised column says "yes".
RESTARTABLE_RIDEABLES = ("SortedUnorderedMap", "LinkList")
DEFAULT_TRACKER = "RCU"  # what the tracker-based rideables use when none is given

# Name prefix of each data structure family. The peer libraries' maps (the
# peerbench program, same output) are named library, map, then scheme.
STRUCTURES = (("SortedUnorderedMap", "hash map"), ("LinkedList", "list"), ("LinkList", "list"),
              ("NatarajanTree", "tree"), ("CdsMichaelHashMap", "hash map"),
              ("CdsMichaelList", "list"), ("CdsEllenBinTree", "tree"), ("UrcuLfht", "hash map"),
              ("SkipList", "skip list"), ("CdsSkipList", "skip list"),
              ("EllenTree", "EFRB tree"), ("HarrisList", "Harris list"))
PEER_LIBRARIES = (("Cds", "libcds"), ("Urcu", "liburcu"))
STRUCTURE_ORDER = ("hash map", "list", "tree", "skip list", "EFRB tree", "Harris list")

ALLOCATORS = {
    "system": None,
    "jemalloc": ("libjemalloc.so.2", "libjemalloc2"),
    "mimalloc": ("libmimalloc.so.2", "libmimalloc2.0"),
}
LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib/x86_64-linux-gnu")


# The largest series file read: some twenty minutes of samples. A larger one
# would take gigabytes of memory to hold.
SERIES_MAX_BYTES = 256 << 20


class UsageError(Exception):
    """Bad input: the command prints the message and exits with status 2."""


def read_regular(path, what, limit=None):
    """The text of a regular file, refused (UsageError naming `what` and the
    path) when it is anything else (a device such as /dev/zero never ends, a
    FIFO blocks), cannot be read, is larger than `limit` bytes or is not
    UTF-8. Opened without blocking, so that a FIFO is refused, not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        raise UsageError("cannot read %s %s: %s" % (what, path, err.strerror))
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise UsageError("%s %s is not a regular file" % (what, path))
    with os.fdopen(fd, "rb") as f:
        if limit is not None and info.st_size > limit:
            raise UsageError("%s %s is %d bytes, more than the %d MiB read"
                             % (what, path, info.st_size, limit >> 20))
        try:
            # A file that grows while it is read is read up to the limit.
            data = f.read() if limit is None else f.read(limit + 1)
        except OSError as err:
            raise UsageError("cannot read %s %s: %s" % (what, path, err.strerror))
    if limit is not None and len(data) > limit:
        raise UsageError("%s %s is more than the %d MiB read" % (what, path, limit >> 20))
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise UsageError("%s %s is not a text file" % (what, path))


def finite(text):
    """The number in text, or None when it is empty or not a finite number."""
    try:
        value = float(text or "x")
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def unit_list(text):
    """The processing units of a list such as "0-3,8" (as reclaimbench's CPU
    set line writes them); None when text is not such a list."""
    units = set()
    for part in text.split(","):
        m = re.fullmatch(r"(\d{1,6})(?:-(\d{1,6}))?", part.strip())
        if not m or int(m.group(2) or m.group(1)) < int(m.group(1)):
            return None
        units.update(range(int(m.group(1)), int(m.group(2) or m.group(1)) + 1))
    return units


def bound_units(row):
    """The units a run's threads were bound to, from its CPU set line
    ("15 usable (0-14), threads on 0-3"); None when the row does not say."""
    m = re.search(r"threads on (\S+)$", row.get("cpu_set") or "")
    return unit_list(m.group(1)) if m else None


def noisy_reasons(row):
    """Why a run is noisy, as a list of short phrases (empty when it is not),
    or None when the row tells none of what is checked: its elapsed time
    past the interval (NOISY_MARGIN_S, NOISY_MARGIN_SHARE), the steal time
    on its units (NOISY_STEAL_SHARE) and a worker left behind on a machine
    with a unit per thread (NOISY_IMBALANCE)."""
    reasons, known = [], False
    elapsed, interval = finite(row.get("elapsed_s")), finite(row.get("interval"))
    if elapsed is not None and interval is not None:
        known = True
        if elapsed - interval > max(NOISY_MARGIN_S, NOISY_MARGIN_SHARE * interval):
            reasons.append("took %g s for an interval of %g s" % (elapsed, interval))
    steal, wall = finite(row.get("steal_s")), finite(row.get("wall_s"))
    units = bound_units(row) or set(range(int(finite(row.get("cores")) or 0)))
    if steal is not None and wall and units:
        known = True
        if steal > NOISY_STEAL_SHARE * wall * len(units):
            reasons.append("%.0f%% of its units' time stolen" % (100 * steal / wall / len(units)))
    share, threads = finite(row.get("ops_min_over_median")), finite(row.get("threads"))
    if share is not None and threads and units:
        known = True
        if threads < len(units) and share < NOISY_IMBALANCE:
            reasons.append("a worker did %.0f%% of the median worker's operations"
                           % (100 * share))
    return reasons if known else None


def noisy(row):
    """True when a run was held up (see noisy_reasons), False when it was
    not, None when the row does not tell."""
    reasons = noisy_reasons(row)
    return None if reasons is None else bool(reasons)


def split_list(text):
    """'a, b,c' -> ['a', 'b', 'c']; empty items are dropped."""
    return [item.strip() for item in text.split(",") if item.strip()]


def structure_of(rideable):
    for prefix, structure in STRUCTURES:
        if rideable.startswith(prefix):
            return structure
    return ""


def scheme_of(rideable, tracker):
    """The reclamation scheme a run measures: the tracker for a tracker-based
    rideable, else what the name adds to its family (RC, RCHP, RCEBR, ...)."""
    if tracker:
        return tracker
    for prefix, _ in STRUCTURES:
        if rideable.startswith(prefix) and len(rideable) > len(prefix):
            for library_prefix, library in PEER_LIBRARIES:
                if prefix.startswith(library_prefix):
                    return "%s %s" % (library, rideable[len(prefix):])
            return rideable[len(prefix):]
    return rideable


def allocator_library(name):
    """Path of the library to preload for an allocator, None for the system one.
    Raises UsageError for an unknown name or a missing library."""
    if name not in ALLOCATORS:
        raise UsageError("unknown allocator '%s' (choose from %s)" % (name, ", ".join(ALLOCATORS)))
    entry = ALLOCATORS[name]
    if entry is None:
        return None
    soname, package = entry
    override = os.environ.get("SWEEP_%s_LIB" % name.upper())
    candidates = [override] if override else [os.path.join(d, soname) for d in LIBRARY_DIRS]
    for path in candidates:
        if os.path.isfile(path):
            return path
    raise UsageError("allocator '%s' needs %s, which is not installed (looked in %s); install "
                     "the Debian package %s (scripts/setup does)"
                     % (name, soname, ", ".join(os.path.dirname(c) for c in candidates), package))


def read_listing(bench, env=None):
    """Runs `bench -h` and returns (rideables, modes): two lists of names, by index.
    For a program with tracker-based rideables it reads the table of schemes
    too (read_schemes; tracker_names gives them)."""
    if not os.path.isfile(bench) or not os.access(bench, os.X_OK):
        # Named as asked for: --bench may name peerbench, or any other file.
        raise UsageError("%s not found at %s; build it (./scripts/setup) or give its "
                         "path with --bench" % (os.path.basename(bench) or bench, bench))
    try:
        proc = subprocess.run([bench, "-h"], stdin=subprocess.DEVNULL, capture_output=True,
                              encoding="utf-8", errors="replace", timeout=60, env=env)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise UsageError("cannot run %s -h: %s" % (bench, err))
    text = proc.stdout + proc.stderr
    if "cannot be preloaded" in text:
        line = next(l for l in text.splitlines() if "cannot be preloaded" in l)
        raise UsageError("the allocator library cannot be preloaded: %s" % line.strip())
    rideables, modes = {}, {}
    for line in text.splitlines():
        m = re.match(r"^Rideable (\d+) : (.*)$", line)
        if m:
            rideables[int(m.group(1))] = m.group(2)
        m = re.match(r"^Test Mode (\d+) : (.*)$", line)
        if m:
            modes[int(m.group(1))] = m.group(2)
    if not rideables or not modes or sorted(rideables) != list(range(len(rideables))) \
            or sorted(modes) != list(range(len(modes))):
        raise UsageError("%s -h did not list its rideables and test modes as expected "
                         "(is it reclaimbench?)" % bench)
    global LISTED_SCHEMES
    if any(r in TRACKER_RIDEABLES for r in rideables.values()):
        LISTED_SCHEMES = read_schemes(bench, env)
    else:
        LISTED_SCHEMES = None
    return [rideables[i] for i in range(len(rideables))], [modes[i] for i in range(len(modes))]


def read_schemes(bench, env=None):
    """Runs `bench --list-schemes` and returns its table of tracker schemes:
    a list of dicts keyed by SCHEME_COLUMNS, in the program's order. Raises
    UsageError, naming what went wrong, when the program cannot be run or its
    answer is not that table."""
    if not os.path.isfile(bench) or not os.access(bench, os.X_OK):
        raise UsageError("%s not found at %s; build it (./scripts/setup) or give its "
                         "path with --bench" % (os.path.basename(bench) or bench, bench))
    try:
        proc = subprocess.run([bench, "--list-schemes"], stdin=subprocess.DEVNULL,
                              capture_output=True, encoding="utf-8", errors="replace",
                              timeout=60, env=env)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise UsageError("cannot run %s --list-schemes for its list of schemes: %s" % (bench, err))
    if proc.returncode != 0:
        raise UsageError("%s --list-schemes did not list its schemes (exit status %d): %s"
                         % (bench, proc.returncode,
                            (proc.stderr.strip().splitlines() or ["no message"])[-1]))
    return parse_schemes(proc.stdout, "%s --list-schemes" % bench)


def parse_schemes(text, source):
    """The table of tracker schemes in `text` (as `reclaimbench --list-schemes`
    prints it) as a list of dicts keyed by SCHEME_COLUMNS; `source` names
    where the text came from in the UsageError raised when it is not that
    table."""
    rows = list(csv.reader(io.StringIO(text)))
    if not rows or rows[0] != SCHEME_COLUMNS or len(rows) < 2 \
            or any(len(r) != len(SCHEME_COLUMNS) or not r[0] for r in rows[1:]):
        raise UsageError("%s did not give the table of schemes expected "
                         "(a header %s and one row per scheme)" % (source, ",".join(SCHEME_COLUMNS)))
    schemes = [dict(zip(SCHEME_COLUMNS, r)) for r in rows[1:]]
    names = [r["name"] for r in schemes]
    if len(set(names)) != len(names):
        raise UsageError("%s names a scheme twice" % source)
    return schemes


# The program's table of schemes as of this tree, for scripts/plot, which
# draws results files where no program is built (a laptop with a cluster's
# CSV). A test compares it with `reclaimbench --list-schemes`.
SCHEMES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schemes.csv")


def read_schemes_file(path=SCHEMES_FILE):
    """The table of schemes kept beside the scripts (see SCHEMES_FILE)."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except OSError as err:
        raise UsageError("cannot read the table of schemes %s: %s" % (path, err.strerror))
    return parse_schemes(text, path)


# The counted schemes (`reclaimbench --list-counted`): the plain counted maps
# and one row per manager, with the tracker each mirrors (empty for none).
# COUNTED_FILE is its copy as of this tree, for scripts/plot; a test compares
# the two.
COUNTED_COLUMNS = ["suffix", "mirrors", "fence_choice"]
COUNTED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counted.csv")


def read_counted_file(path=COUNTED_FILE):
    """The table of counted schemes kept beside the scripts, as a list of
    dicts keyed by COUNTED_COLUMNS. Raises UsageError, naming what is wrong,
    when the file cannot be read or is not that table."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            rows = list(csv.reader(f))
    except OSError as err:
        raise UsageError("cannot read the table of counted schemes %s: %s" % (path, err.strerror))
    if not rows or rows[0] != COUNTED_COLUMNS or len(rows) < 2 \
            or any(len(r) != len(COUNTED_COLUMNS) or not r[0] for r in rows[1:]):
        raise UsageError("%s is not the table of counted schemes expected (a header %s and "
                         "one row per scheme)" % (path, ",".join(COUNTED_COLUMNS)))
    return [dict(zip(COUNTED_COLUMNS, r)) for r in rows[1:]]


# The schemes of the program whose listing read_listing read last, when it
# has tracker-based rideables (None before, or for a program without them).
LISTED_SCHEMES = None


def tracker_refused(rideable, tracker):
    """Whether the program refuses `rideable` under `tracker` (a rideable that
    walks marked chains under a scheme that cannot keep such walks safe, or a
    rideable whose read phases cannot restart under a scheme that restarts
    them), by the table of schemes of the program read_listing read last."""
    if not tracker or LISTED_SCHEMES is None:
        return False
    row = next((r for r in LISTED_SCHEMES if r["name"] == tracker), None)
    if row is None:
        return False
    if rideable in MARKED_CHAIN_RIDEABLES and row["marked_chains"] != "yes":
        return True
    return rideable not in RESTARTABLE_RIDEABLES and row["neutralised"] == "yes"


def tracker_names():
    """The names of the tracker schemes of the program read_listing read, in
    its order. Raises UsageError when no listing of schemes was read."""
    if LISTED_SCHEMES is None:
        raise UsageError("the program's list of schemes was not read (is it reclaimbench?)")
    return tuple(r["name"] for r in LISTED_SCHEMES)


def format_row(row):
    """One CSV line (with its newline) for a dict keyed by RESULT_COLUMNS."""
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerow([row.get(c, "") for c in RESULT_COLUMNS])
    return buf.getvalue()


def header_line():
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerow(RESULT_COLUMNS)
    return buf.getvalue()


def read_results(path, with_layout=False, strict=True):
    """The rows of a results file as dicts, every one with all RESULT_COLUMNS
    (those a file of an earlier layout lacks are empty). Raises UsageError
    when the file is missing or is not a results file. A last line without its
    newline (a write cut short) is ignored. strict accepts only the layouts
    the sweep wrote; otherwise any header that holds every column of the
    first layout will do, and columns this version does not know are
    ignored. With with_layout, returns (rows, True when the file has the
    current layout)."""
    text = read_regular(path, "results file")
    if not text:
        raise UsageError("%s is empty, not a results file" % path)
    if not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]
    try:
        rows = list(csv.reader(io.StringIO(text)))
    except csv.Error as err:
        raise UsageError("%s is not a CSV file: %s" % (path, err))
    columns = next((layout for layout in LAYOUTS if rows and rows[0] == layout), None)
    if columns is None:
        missing = [c for c in LEGACY_COLUMNS if not rows or c not in rows[0]]
        if strict or missing:
            raise UsageError("%s does not start with the header of a sweep results file (%s; "
                             "expected columns: %s)"
                             % (path, "it lacks the columns " + ", ".join(missing) if missing
                                else "its columns are in another order", ",".join(RESULT_COLUMNS)))
        columns = rows[0]
    out = []
    for number, values in enumerate(rows[1:], start=2):
        if len(values) != len(columns):
            raise UsageError("%s, line %d: %d fields instead of %d"
                             % (path, number, len(values), len(columns)))
        row = dict.fromkeys(RESULT_COLUMNS, "")
        row.update((c, v) for c, v in zip(columns, values) if c in row)
        out.append(row)
    return (out, columns is RESULT_COLUMNS) if with_layout else out


def run_key(row):
    """What tells a run apart from every other: its parameters, whether it
    records a series (a run of the grid says so in "series", a row of a
    results file by its series file) and, last, its repetition."""
    values = {c: str(row.get(c, "")) for c in KEY_COLUMNS}
    values["stall"] = values["stall"] or DEFAULT_STALL
    values["keydist"] = values["keydist"] or DEFAULT_KEYDIST
    values["placement"] = values["placement"] or DEFAULT_PLACEMENT
    # A grid run says True or False, a row "1" or nothing.
    values["latency"] = "1" if row.get("latency") in (True, "1") else ""
    series = "series" if row.get("series") is True or row.get("series_file") else ""
    return tuple(values[c] for c in KEY_COLUMNS[:-1]) + (series, values["repeat"])


def parse_histogram(text):
    """The pairs of a latency histogram column ("L:C L:C ...", the bucket's
    largest latency in nanoseconds and its count, latencies ascending) as a
    list of (latency, count); empty for an empty column. Raises ValueError
    for anything else."""
    pairs = []
    for item in text.split():
        m = re.fullmatch(r"(\d+):(\d+)", item)
        if not m:
            raise ValueError("'%s' is not a pair LATENCY:COUNT" % item[:40])
        pair = (int(m.group(1)), int(m.group(2)))
        if pairs and pair[0] <= pairs[-1][0]:
            raise ValueError("the latencies do not ascend at '%s'" % item)
        pairs.append(pair)
    return pairs


def parse_keydist(text):
    """'uniform' or 'zipf:S' with 0 < S <= 2, written the way the sweep stores
    it; None for anything else."""
    if text == "uniform":
        return text
    m = re.fullmatch(r"zipf:(\d+(?:\.\d*)?|\.\d+)", text)
    if not m:
        return None
    s = float(m.group(1))
    if not 0 < s <= 2:
        return None
    return "zipf:" + m.group(1)


def read_series(path):
    """The samples of a series file as three lists: microseconds, allocated
    nodes and the workers' operations so far (None for a file written before
    the operations column). Raises UsageError naming the file and line when it
    is not one, is not a regular file or is larger than SERIES_MAX_BYTES. A
    last line without its newline (a write cut short) is ignored."""
    text = read_regular(path, "series file", SERIES_MAX_BYTES)
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]
    lines = text.splitlines()
    header = [c.strip() for c in lines[0].split(",")] if lines else []
    if header not in (SERIES_HEADER, OLD_SERIES_HEADER):
        raise UsageError("series file %s does not start with the header %s"
                         % (path, ",".join(SERIES_HEADER)))
    fields = len(header)
    times, nodes, ops = [], [], []
    sample = re.compile(r"\s*" + r"\s*,\s*".join([r"(-?\d+)"] * fields) + r"\s*")
    for number, line in enumerate(lines[1:], start=2):
        m = sample.fullmatch(line)
        if not m:
            raise UsageError("series file %s, line %d: '%s' is not %s whole numbers"
                             % (path, number, line[:80], "three" if fields == 3 else "two"))
        times.append(int(m.group(1)))
        nodes.append(int(m.group(2)))
        if fields == 3:
            ops.append(int(m.group(3)))
    return times, nodes, (ops if fields == 3 else None)


def fail(prog, message, status=2):
    print("%s: %s" % (prog, message), file=sys.stderr)
    sys.exit(status)
