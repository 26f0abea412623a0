"""The Slurm side of scripts/sweep: submitting a grid as one job array,
running one task of it, and merging what the tasks wrote.

  scripts/sweep quick --slurm --partition batch --time-limit 30:00
  scripts/sweep collect results/quick.csv
  scripts/sweep quick --slurm --partition batch --time-limit 30:00 --resume

Submission cuts the runs still to do, in the sweep's order, into slices that
fit the time limit and submits one array job (sbatch --array) with a task per
slice; each task asks for a whole node (--exclusive, one node) and runs
`scripts/sweep --slurm-task PLAN`, which measures its slice with the same
command lines, environment and timeouts as a local sweep and appends each row,
fsync'ed, to a shard file of its own beside the results file,
NAME.shard-JOB-TASK.csv. The shard is created anew by its task alone (one
writer per file; tasks are not requeued, so a task never runs twice under the
same name). Tasks read nothing but their plan and write nothing but their shard
and log, so a dead node, a task killed at its time limit or a cancelled array
leave shards whose complete lines are all valid rows; a last line cut short is
dropped on collect; a shard that holds only the start of its header (a
task that ended while writing it) is taken as a shard without rows, and
collect says so.

The files of a submission live in NAME-slurm/ beside the results file NAME.csv:
plan-STAMP.json (the runs of every task, the program and the sweep's command
line), submit-STAMP.sh (the batch script), jobs.txt (one "JOB PLAN" line per
submission) and the tasks' logs, JOB_TASK.log.

collect appends to the results file every shard row it does not hold yet: a
run is identified by its parameters and repetition (sweeplib.run_key), and a
run that succeeded keeps its first successful row; a failed row is kept once
(the same run failing twice leaves two rows, as a local sweep does). Collecting
again adds nothing. It then compares the file with the runs of every plan and
lists those that failed or are missing (exit status 1; 0 when every run is
in the file); --resume (local or --slurm) merges the shards first and runs
or submits only those. Slurm options are refused, before anything is
written or submitted, when sbatch is not on the PATH, the partition does
not exist (scontrol show partition), the time limit is more than the
partition's MaxTime, a run cannot fit the time limit, or the folder of the
submission holds what an #SBATCH line cannot carry (a backslash, a percent
sign, a line break, or both kinds of quote; a blank or one kind of quote is
kept by quoting the path).

What is still queued comes from squeue. When it cannot be read (the
controller is down, say), collect warns that the runs it counts missing may
still be pending, and a --resume, local or --slurm, refuses to run or submit
the runs of jobs that may still be queued unless --force is given; so does
a local --resume for a job squeue still lists.
"""

import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import sweeplib
from sweeplib import UsageError

PROG = "sweep"
# What a run costs beyond its interval: the process's start, the prefill and
# the monitor's end (measured at 0.3-1.5 s for the quick sweep's runs; more
# on a slow shared file system).
RUN_OVERHEAD_S = 5
# The slowdown a loaded node may add to the intervals.
STRETCH = 1.3
# A task's own start: the interpreter, reading the plan, probing the program.
TASK_OVERHEAD_S = 30
DEFAULT_TIME_LIMIT = "1:00:00"
LIST_LIMIT = 20


# ---------------------------------------------------------------------------
# Names of the files beside the results file


def stem_of(results):
    return os.path.splitext(os.path.abspath(results))[0]


def slurm_dir(results):
    return stem_of(results) + "-slurm"


def shard_path(results, job, task):
    return "%s.shard-%s-%s.csv" % (stem_of(results), job, task)


def shard_paths(results):
    pattern = glob.escape(stem_of(results)) + ".shard-*.csv"
    return sorted(glob.glob(pattern), key=_shard_order)


def _shard_order(path):
    m = re.search(r"\.shard-(\d+)-(\d+)\.csv$", path)
    return (int(m.group(1)), int(m.group(2)), path) if m else (1 << 62, 0, path)


# ---------------------------------------------------------------------------
# Time limits


def parse_time_limit(text):
    """Seconds of a Slurm time limit: MINUTES, MINUTES:SECONDS,
    HOURS:MINUTES:SECONDS, DAYS-HOURS, DAYS-HOURS:MINUTES or
    DAYS-HOURS:MINUTES:SECONDS."""
    m = re.fullmatch(r"(?:(\d+)-)?(\d+)(?::(\d+))?(?::(\d+))?", text.strip())
    if not m:
        raise UsageError("--time-limit '%s' is not a Slurm time (MINUTES, MM:SS, HH:MM:SS or "
                         "DAYS-HH:MM:SS)" % text)
    days, a, b, c = m.groups()
    if days is not None:
        seconds = int(days) * 86400 + int(a) * 3600 + int(b or 0) * 60 + int(c or 0)
    elif c is not None:
        seconds = int(a) * 3600 + int(b) * 60 + int(c)
    elif b is not None:
        seconds = int(a) * 60 + int(b)
    else:
        seconds = int(a) * 60
    if seconds <= 0:
        raise UsageError("--time-limit '%s' is no time at all" % text)
    return seconds


def slurm_time(seconds):
    """A time limit as sbatch takes it, rounded up to the next minute
    (Slurm counts in minutes)."""
    minutes = -(-int(seconds) // 60)
    return "%d-%02d:%02d:00" % (minutes // 1440, minutes // 60 % 24, minutes % 60)


def clock(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


# ---------------------------------------------------------------------------
# Checks against the cluster, before anything is submitted


def check_local(args):
    """Refuses the Slurm options on a sweep that runs here."""
    given = [o for o, v in (("--partition", args.partition), ("--time-limit", args.time_limit),
                            ("--runs-per-task", args.runs_per_task),
                            ("--nodes-per-run", None if args.nodes_per_run == 1 else 1))
             if v is not None]
    if given:
        raise UsageError("%s %s only with --slurm" % (", ".join(given),
                                                       "applies" if len(given) == 1 else "apply"))


def slurm_program(name):
    path = shutil.which(name)
    if not path:
        raise UsageError("%s is not on the PATH: --slurm needs Slurm's client commands (Debian's "
                         "slurm-wlm; scripts/setup installs it) and a cluster to submit to"
                         % name)
    return path


def ask(cmd):
    try:
        done = subprocess.run(cmd, capture_output=True, encoding="utf-8", errors="replace",
                              timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise UsageError("cannot run %s: %s" % (" ".join(cmd), err))
    return done


def partition_limit(partition):
    """The partition's name and its MaxTime in seconds (None for unlimited).
    Without a partition, the cluster's default one. Raises UsageError for a
    partition that does not exist."""
    scontrol = slurm_program("scontrol")
    done = ask([scontrol, "show", "partition", "--oneliner"] + ([partition] if partition else []))
    lines = [l for l in done.stdout.splitlines() if l.startswith("PartitionName=")]
    if done.returncode != 0 or not lines:
        known = []
        sinfo = shutil.which("sinfo")
        if sinfo:
            known = sorted({p.rstrip("*") for p in ask([sinfo, "-h", "-o", "%P"]).stdout.split()})
        if partition:
            raise UsageError("partition '%s' does not exist on this cluster (%s)%s"
                             % (partition, ", ".join(known) if known else "scontrol lists none",
                                ": " + (done.stderr or done.stdout).strip()
                                if not known and (done.stderr or done.stdout).strip() else ""))
        raise UsageError("cannot read the cluster's partitions: %s"
                         % (done.stderr or done.stdout or "scontrol said nothing").strip())
    fields = []
    for line in lines:
        fields.append(dict(item.split("=", 1) for item in line.split() if "=" in item))
    chosen = next((f for f in fields if f.get("PartitionName") == partition), None) \
        if partition else next((f for f in fields if f.get("Default") == "YES"), None)
    if chosen is None:
        if partition:
            raise UsageError("partition '%s' does not exist on this cluster" % partition)
        raise UsageError("the cluster has no default partition; name one with --partition (%s)"
                         % ", ".join(f.get("PartitionName", "?") for f in fields))
    limit = chosen.get("MaxTime", "UNLIMITED")
    return chosen["PartitionName"], None if limit in ("UNLIMITED", "INFINITE") \
        else parse_time_limit(limit)


def run_estimate(run):
    """What a run is expected to take, in seconds."""
    return STRETCH * run["interval"] + RUN_OVERHEAD_S


def plan_slices(runs, limit, runs_per_task=None, describe=str):
    """Cuts the runs, in order, into slices that each fit the time limit: the
    expected durations of the slice's runs, a task's start, and the longest
    extra time one run of it may take before its timeout kills it (so that a
    task survives one hung run). Raises UsageError when a single run does not
    fit."""
    slices, current, expected, slack = [], [], 0.0, 0.0
    for run in runs:
        own = run_estimate(run)
        extra = max(0.0, run["timeout"] - own)
        alone = TASK_OVERHEAD_S + own + extra
        if alone > limit:
            raise UsageError(
                "the grid cannot fit the time limit of %s: the run %s takes about %s and may go "
                "on until its timeout of %s before it is killed, which with the task's start "
                "needs %s; give a longer --time-limit or a shorter --timeout"
                % (clock(limit), describe(run), clock(own), clock(run["timeout"]),
                   slurm_time(alone)))
        full = runs_per_task is not None and len(current) >= runs_per_task
        if current and (full or TASK_OVERHEAD_S + expected + own + max(slack, extra) > limit):
            slices.append(current)
            current, expected, slack = [], 0.0, 0.0
        current.append(run)
        expected += own
        slack = max(slack, extra)
    if current:
        slices.append(current)
    return slices


# ---------------------------------------------------------------------------
# Submission


class QueueUnknown(Exception):
    """squeue could not say which jobs are queued: the controller is down or
    unreachable, or Slurm's commands are not here."""


def queued_jobs(results):
    """The jobs of earlier submissions for this results file that still have
    tasks pending or running. Raises QueueUnknown, saying why, when there
    are such submissions and squeue cannot tell."""
    jobs = [j for j, _ in read_jobs(results)]
    if not jobs:
        return []
    squeue = shutil.which("squeue")
    if not squeue:
        raise QueueUnknown("squeue is not on the PATH")
    try:
        done = ask([squeue, "-h", "-o", "%A %F", "-j", ",".join(jobs)])
    except UsageError as err:
        raise QueueUnknown(str(err))
    if done.returncode != 0:
        # squeue refuses a list of jobs that are all gone from the
        # controller's memory ("Invalid job id"): those are not queued.
        if "Invalid job id" in done.stderr:
            return []
        raise QueueUnknown("squeue failed: %s" % (reason_of(done.stderr or done.stdout)
                                                  or "exit status %d" % done.returncode))
    live = set()
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2:
            live.add(parts[1])
    return [j for j in jobs if j in live]


def reason_of(text):
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    # The last line is the one that says why (squeue's "fatal:" after its errors).
    return lines[-1][:300] if lines else ""


def pending_runs(results, runs, force):
    """Refuses, unless force, a local --resume that would run a run an
    earlier submission may still have queued: the job is still in the queue,
    or the queue cannot be read."""
    try:
        busy, why = queued_jobs(results), ""
    except QueueUnknown as err:
        busy, why = [j for j, _ in read_jobs(results)], str(err)
    if not busy or force:
        if busy and why:
            print("%s: warning: the Slurm queue cannot be read (%s); --force runs the runs of "
                  "job %s here even if they are still queued" % (PROG, why, ", ".join(busy)),
                  file=sys.stderr)
        return
    queued = set()
    for job, plan_path in read_jobs(results):
        if job in busy:
            try:
                plan = read_plan(plan_path)
            except UsageError:
                continue
            queued |= {sweeplib.run_key(r) for s in plan["slices"] for r in s}
    mine = [r for r in runs if sweeplib.run_key(r) in queued]
    if not mine:
        return
    if why:
        raise UsageError("the Slurm queue is unknown (%s): %d of the runs to do belong to job "
                         "%s, whose tasks may still be pending or running, and would run twice; "
                         "run this again once squeue answers, or add --force to run them here "
                         "anyway" % (why, len(mine), ", ".join(busy)))
    raise UsageError("%d of the runs to do belong to job %s, still in the queue; wait for it "
                     "to end (squeue -j %s) or cancel it (scancel %s), or add --force to run "
                     "them here anyway" % (len(mine), ", ".join(busy), busy[0], busy[0]))


def read_jobs(results):
    try:
        with open(os.path.join(slurm_dir(results), "jobs.txt"), encoding="utf-8") as f:
            pairs = [line.split(None, 1) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []
    # A plan named relative to the folder of the submissions: one copied elsewhere.
    return [(job, os.path.join(slurm_dir(results), plan)) for job, plan in
            (p for p in pairs if len(p) == 2)]


# What a path in an #SBATCH line cannot hold: sbatch takes a backslash as an
# escape and drops it, expands "%" (%A, %a, %j, ...) in file names, and ends
# the directive at a line's end. A blank or one kind of quote is carried by
# quoting the path with the other kind; a path with both kinds is not.
DIRECTIVE_REFUSED = {"\\": "a backslash", "%": "a percent sign", "\n": "a line break",
                     "\r": "a carriage return"}


def check_script_paths(folder):
    """Refuses, before anything is written or submitted, a folder of the
    submission that an #SBATCH line cannot name."""
    for char, what in DIRECTIVE_REFUSED.items():
        if char in folder:
            raise UsageError("the folder %s holds %s, which sbatch cannot take in the path of "
                             "its #SBATCH --output line; choose a results file in another "
                             "folder with -o" % (folder, what))
    if '"' in folder and "'" in folder:
        raise UsageError("the folder %s holds both a double and a single quote; sbatch cannot "
                         "take such a path in an #SBATCH line; choose a results file in "
                         "another folder with -o" % folder)


def directive_path(path):
    """A path as an #SBATCH line takes it, quoted so that blanks and one kind
    of quote are kept (check_script_paths refused what cannot be)."""
    return "'%s'" % path if '"' in path else '"%s"' % path


def batch_script(results, plan_path, tasks, partition, time_limit, log_dir):
    sweep = os.path.join(os.path.dirname(os.path.realpath(__file__)), "sweep")
    name = "sweep-" + os.path.basename(stem_of(results))
    lines = ["#!/bin/sh",
             "#SBATCH --job-name=%s" % re.sub(r"[^A-Za-z0-9._-]", "_", name),
             "#SBATCH --array=0-%d" % (tasks - 1),
             # A whole node per task, as a local sweep has its machine.
             "#SBATCH --exclusive",
             "#SBATCH --nodes=1",
             "#SBATCH --ntasks=1",
             "#SBATCH --time=%s" % slurm_time(time_limit),
             # A task that ran on a node that died is not started again under
             # the same shard name; --resume submits what it did not record.
             "#SBATCH --no-requeue",
             "#SBATCH --output=%s" % directive_path(os.path.join(log_dir, "%A_%a.log"))]
    if partition:
        lines.append("#SBATCH --partition=%s" % partition)
    lines += ["# Runs one slice of %s; its rows go to %s."
              % (plan_path, stem_of(results) + ".shard-JOB-TASK.csv"),
              "exec %s %s --slurm-task %s" % (shlex.quote(sys.executable), shlex.quote(sweep),
                                              shlex.quote(plan_path))]
    return "\n".join(lines) + "\n"


def submit(todo, results, args, argv, bench, prepare_output, append_line, describe):
    """Checks the submission against the cluster, then writes the plan and
    the batch script and submits the array. Returns the exit status."""
    if args.nodes_per_run != 1:
        raise UsageError("--nodes-per-run %d: a run of reclaimbench is one process on one "
                         "node; 1 is the only value" % args.nodes_per_run)
    if args.runs_per_task is not None and args.runs_per_task < 1:
        raise UsageError("--runs-per-task must be 1 or more")
    check_script_paths(slurm_dir(results))
    limit = parse_time_limit(args.time_limit or DEFAULT_TIME_LIMIT)
    sbatch = slurm_program("sbatch")
    partition, max_time = partition_limit(args.partition)
    if max_time is not None and limit > max_time:
        raise UsageError("--time-limit %s is longer than partition %s allows (%s)"
                         % (slurm_time(limit), partition, slurm_time(max_time)))
    for r in todo:
        r["timeout"] = args.timeout if args.timeout else 3 * r["interval"] + 120
    slices = plan_slices(todo, limit, args.runs_per_task, describe)
    if not todo:
        print("%s: every run of the grid is in %s; nothing to submit" % (PROG, results))
        return 0
    if not args.resume and (read_jobs(results) or shard_paths(results)):
        raise UsageError("%s already has shards or submissions beside it (%s); add --resume to "
                         "complete it, or choose another file with -o" % (results,
                                                                          slurm_dir(results)))
    try:
        busy = queued_jobs(results)
    except QueueUnknown as err:
        if not args.force:
            raise UsageError("the Slurm queue is unknown (%s): earlier jobs of %s may still be "
                             "pending, and their runs would be submitted twice; try again once "
                             "squeue answers, or add --force" % (err, results))
        busy = []
    if busy:
        raise UsageError("job %s of %s is still in the queue; wait for it to end (squeue -j %s) "
                         "or cancel it (scancel %s) before resubmitting"
                         % (", ".join(busy), results, busy[0], busy[0]))
    stamp = time.strftime("%Y%m%dT%H%M%S") + "-%d" % os.getpid()
    folder = slurm_dir(results)
    plan_path = os.path.join(folder, "plan-%s.json" % stamp)
    script = batch_script(results, plan_path, len(slices), args.partition, limit, folder)
    worst = max(sum(run_estimate(r) for r in s) for s in slices)
    summary = ("%s in %s of at most %s (the longest expected to take about %s; time limit "
               "%s, partition %s)" % (plural(len(todo), "run"), plural(len(slices), "task"),
                                      plural(max(len(s) for s in slices), "run"),
                                      clock(worst + TASK_OVERHEAD_S), slurm_time(limit),
                                      partition))
    if args.dry_run:
        print(script, end="")
        print("# %s; the plan %s would hold the runs" % (summary, plan_path))
        return 0
    prepare_output(results, args.resume)
    if args.resume:
        merge(results, prepare_output, append_line, quiet=True)
    os.makedirs(folder, exist_ok=True)
    plan = {"results": os.path.abspath(results), "bench": bench, "argv": argv,
            "slices": slices}
    write_whole(plan_path, json.dumps(plan, indent=1) + "\n")
    script_path = os.path.join(folder, "submit-%s.sh" % stamp)
    write_whole(script_path, script)
    done = ask([sbatch, "--parsable", script_path])
    job = done.stdout.strip().split(";")[0]
    if done.returncode != 0 or not job.isdigit():
        raise UsageError("sbatch refused the array: %s"
                         % (done.stderr or done.stdout or "no output").strip())
    with open(os.path.join(folder, "jobs.txt"), "a", encoding="utf-8") as f:
        f.write("%s %s\n" % (job, os.path.basename(plan_path)))
        f.flush()
        os.fsync(f.fileno())
    print("%s: submitted job %s: %s" % (PROG, job, summary))
    print("  follow it:   squeue -j %s        (logs in %s/)" % (job, folder))
    print("  cancel it:   scancel %s" % job)
    print("  afterwards:  %s collect %s" % (shlex.quote(os.path.join(
        os.path.dirname(os.path.realpath(__file__)), "sweep")), shlex.quote(results)))
    return 0


def plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def write_whole(path, text):
    temporary = path + ".tmp"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    os.replace(temporary, path)


# ---------------------------------------------------------------------------
# One task of the array


def read_plan(path):
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
        plan["slices"], plan["results"], plan["bench"]
    except (OSError, ValueError, KeyError, TypeError) as err:
        raise UsageError("cannot read the plan %s: %s" % (path, err))
    return plan


def run_task(plan_path, tools, env=os.environ):
    """Runs the slice of the plan that belongs to this array task, appending
    each row to the task's shard. Returns the exit status: 0 when every run
    succeeded, 1 when some failed, 130 when the task was cancelled."""
    plan = read_plan(plan_path)
    job, task = env.get("SLURM_ARRAY_JOB_ID", ""), env.get("SLURM_ARRAY_TASK_ID", "")
    if not job.isdigit() or not task.isdigit() or int(task) >= len(plan["slices"]):
        raise UsageError("--slurm-task runs inside a task of the array that sbatch started "
                         "(SLURM_ARRAY_JOB_ID and SLURM_ARRAY_TASK_ID, now '%s' and '%s')"
                         % (job, task))
    runs = plan["slices"][int(task)]
    bench = plan["bench"]
    libraries = {}
    for r in runs:
        if r["allocator"] not in libraries:
            libraries[r["allocator"]] = sweeplib.allocator_library(r["allocator"])
    shard = shard_path(plan["results"], job, task)
    # Created here and only here: a second writer of the same shard fails.
    try:
        os.close(os.open(shard, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    except FileExistsError:
        raise UsageError("%s exists: task %s of job %s ran before, and its rows stay as they "
                         "are; collect them and submit again with --resume" % (shard, task, job))
    tools["append_line"](shard, sweeplib.header_line())
    if any(r.get("series_path") for r in runs):
        os.makedirs(os.path.dirname(next(r["series_path"] for r in runs
                                         if r.get("series_path"))), exist_ok=True)
    commit, dirty = tools["source_state"](bench)
    cpu_model, kernel = tools["machine_state"]()
    provenance = {"git_commit": commit, "git_dirty": dirty, "cpu_model": cpu_model,
                  "kernel": kernel}
    print("%s: task %s of job %s: %d runs -> %s" % (PROG, task, job, len(runs), shard))
    sys.stdout.flush()
    progress = tools["progress"](runs)
    try:
        for r in runs:
            progress.starting(r)
            row = tools["measure"](bench, r, libraries, r["timeout"], provenance)
            tools["append_line"](shard, sweeplib.format_row(row))
            progress.finished(row)
    except tools["interrupted"]:
        progress.close()
        print("%s: task cancelled after %d of %d runs; %s holds every finished run"
              % (PROG, progress.done, len(runs), shard), file=sys.stderr)
        return 130
    progress.close()
    return 1 if progress.failed else 0


# ---------------------------------------------------------------------------
# Collecting the shards


def row_line(row):
    return sweeplib.format_row(row)


def merge(results, prepare_output, append_line, quiet=False):
    """Appends to the results file the shard rows it lacks. Returns (rows
    added, duplicates left out, shards read)."""
    shards = shard_paths(results)
    if not shards and quiet:
        return 0, 0, 0
    rows = prepare_output(results, True) if os.path.exists(results) else prepare_output(
        results, False)
    ok_keys = {sweeplib.run_key(r) for r in rows if r["status"] == "ok"}
    lines = {row_line(r) for r in rows}
    added = duplicates = cut = 0
    for shard in shards:
        rows_of_shard, state = read_shard(shard)
        if state == "cut row":
            cut += 1
        elif state == "cut header":
            print("%s: %s holds only the start of a header (its task ended while writing it); "
                  "taken as a shard without rows" % (PROG, shard), file=sys.stderr)
        for r in rows_of_shard:
            key = sweeplib.run_key(r)
            line = row_line(r)
            if line in lines or (r["status"] == "ok" and key in ok_keys):
                duplicates += 1
                continue
            append_line(results, line)
            lines.add(line)
            if r["status"] == "ok":
                ok_keys.add(key)
            added += 1
    if not quiet or added:
        print("%s: %d rows from %d shards added to %s%s%s"
              % (PROG, added, len(shards), results,
                 ", %d already there" % duplicates if duplicates else "",
                 "; the last line of %s was cut short and is left out" % plural(cut, "shard")
                 if cut else ""))
    return added, duplicates, len(shards)


def read_shard(shard):
    """The rows of a shard and what its end says: "empty" (a task that died
    before its header), "cut header" (one that died while writing it: the
    file is the start of the header line, without its newline), "cut row"
    (a last row cut short, left out) or "". Raises UsageError for a file
    that is no shard."""
    with open(shard, "rb") as f:
        data = f.read()
    if not data.strip():
        return [], "empty"
    if b"\n" not in data and sweeplib.header_line().encode("utf-8").startswith(data):
        return [], "cut header"
    return sweeplib.read_results(shard), "cut row" if not data.endswith(b"\n") else ""


def shard_keys(results):
    """The runs that succeeded in the shards beside the results file."""
    keys = set()
    for shard in shard_paths(results):
        keys |= {sweeplib.run_key(r) for r in read_shard(shard)[0] if r["status"] == "ok"}
    return keys


def planned_runs(results):
    """Every run of every submission for this results file, without
    duplicates, and the command line of the last submission."""
    runs, seen, argv = [], set(), None
    for _, plan_path in read_jobs(results):
        try:
            plan = read_plan(plan_path)
        except UsageError as err:
            print("%s: warning: %s" % (PROG, err), file=sys.stderr)
            continue
        argv = plan.get("argv", argv)
        for s in plan["slices"]:
            for r in s:
                key = sweeplib.run_key(r)
                if key not in seen:
                    seen.add(key)
                    runs.append(r)
    return runs, argv


def collect(argv, prepare_output, append_line, describe):
    if len(argv) != 1 or argv[0].startswith("-"):
        raise UsageError("usage: scripts/sweep collect RESULTS.csv (merges the shards of a "
                         "--slurm sweep into that file)")
    results = argv[0]
    if not shard_paths(results) and not read_jobs(results):
        raise UsageError("%s has no shards and no submissions beside it (%s.shard-*.csv, %s/); "
                         "was it submitted with --slurm?" % (results, stem_of(results),
                                                             slurm_dir(results)))
    merge(results, prepare_output, append_line)
    rows = sweeplib.read_results(results)
    ok = {sweeplib.run_key(r) for r in rows if r["status"] == "ok"}
    failed_keys = {sweeplib.run_key(r) for r in rows if r["status"] != "ok"}
    runs, last_argv = planned_runs(results)
    failed = [r for r in runs if sweeplib.run_key(r) not in ok
              and sweeplib.run_key(r) in failed_keys]
    missing = [r for r in runs if sweeplib.run_key(r) not in ok
               and sweeplib.run_key(r) not in failed_keys]
    print("%s: %d runs submitted: %d done, %d failed, %d missing"
          % (PROG, len(runs), len(runs) - len(failed) - len(missing), len(failed),
             len(missing)))
    for what, listed in (("failed", failed), ("missing", missing)):
        for r in listed[:LIST_LIMIT]:
            print("  %s: %s" % (what, describe(r)))
        if len(listed) > LIST_LIMIT:
            print("  ... and %d more %s" % (len(listed) - LIST_LIMIT, what))
    try:
        busy = queued_jobs(results)
    except QueueUnknown as err:
        print("%s: warning: the Slurm queue cannot be read (%s): tasks of job %s may still be "
              "pending or running, and their runs are counted missing; collect again once "
              "squeue answers, before running them again"
              % (PROG, err, ", ".join(j for j, _ in read_jobs(results))), file=sys.stderr)
        return 1 if failed or missing else 0
    if busy:
        print("%s: job %s still has tasks in the queue; collect again when it ends"
              % (PROG, ", ".join(busy)))
    elif (failed or missing) and last_argv is not None:
        again = [a for a in last_argv if a != "--resume"] + ["--resume"]
        print("%s: to run them again: scripts/sweep %s" % (PROG, shlex.join(again)))
    return 1 if failed or missing else 0
