#!/usr/bin/python3
"""Tests of scripts/sweep --slurm and scripts/sweep collect.

CollectTest merges fixed shard files (scripts/tests/data/slurm/), with a
stand-in squeue that answers as a cluster whose jobs ended, or as one whose
controller is down. RefusalTest and ScriptPathTest run the sweep against
stand-ins for Slurm's commands that say what a cluster would, and check
that nothing is submitted, or what the batch script says. ClusterTest
starts a one-node Slurm cluster on localhost (slurm_cluster.py), submits a
tiny grid, cancels one task mid-run, completes the grid with --resume and
compares the rows with those of a local sweep; it needs root and Debian's
slurm-wlm and munge, and is skipped without them. The last two need the
real reclaimbench, named by RECLAIMBENCH:

  RECLAIMBENCH=build/release/benchmarks/memory_reclamation/src/reclaimbench \\
      /usr/bin/python3 scripts/tests/test_slurm.py [TestClass.test_name ...]
"""

import csv
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPTS = os.path.dirname(HERE)
SWEEP = os.path.join(SCRIPTS, "sweep")
PLOT = os.path.join(SCRIPTS, "plot")
DATA = os.path.join(HERE, "data", "slurm")
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, HERE)
import slurm_cluster  # noqa: E402
import sweeplib  # noqa: E402

# The grid of the cluster test: four one-second runs, two per task.
GRID = ["--rideables", "SortedUnorderedMap", "--trackers", "RCU,NIL", "--threads", "1",
        "--modes", "3", "--interval", "1", "--repeats", "2", "--timeout", "30"]
# What must match between a row of the cluster and the local sweep's row of
# the same run: the parameters, the command line with its environment, and
# the outcome.
SAME = sweeplib.KEY_COLUMNS + ["rideable_index", "structure", "scheme", "mode_name",
                               "command", "num_threads", "status", "host"]


def bench():
    path = os.environ.get("RECLAIMBENCH", "")
    if not os.access(path, os.X_OK):
        raise AssertionError("set RECLAIMBENCH to the path of a built reclaimbench (now %r)" % path)
    return path


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def sweep(*args, env=None):
    return subprocess.run([sys.executable, SWEEP] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=120)


FAKE_BENCH = os.path.join(HERE, "fake_reclaimbench")

# Stand-ins for squeue: a cluster whose jobs have all ended, and one whose
# controller does not answer, as the real squeue says it.
SQUEUE_EMPTY = "#!/bin/sh\nexit 0\n"
SQUEUE_DOWN = ("#!/bin/sh\necho 'squeue: error: slurm_receive_msg: Socket timed out on "
               "send/recv operation' >&2\necho 'slurm_load_jobs error: Unable to contact slurm "
               "controller (connect failure)' >&2\nexit 1\n")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="slurm-sweep-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def with_squeue(self, script, env=None):
        """The environment with a stand-in squeue first on the PATH."""
        bin_dir = os.path.join(self.dir, "bin-%d" % len(os.listdir(self.dir)))
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "squeue"), "w") as f:
            f.write(script)
        os.chmod(os.path.join(bin_dir, "squeue"), 0o755)
        env = dict(env or os.environ)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        return env


class CollectTest(TempDirTest):
    def test_collect_keeps_every_run_once_and_lists_the_missing_and_failed(self):
        # The shards of fixed job 10: task 0 repeats the row the results
        # file already holds and ends in a line cut short; task 1 has a
        # failed run; job 11 ran one of task 1's runs again; Hazard #1 (the
        # line cut short) and Hazard #2 never finished.
        folder = os.path.join(self.dir, "data")
        shutil.copytree(DATA, folder)
        results = os.path.join(folder, "results.csv")
        ended = self.with_squeue(SQUEUE_EMPTY)
        done = sweep("collect", results, env=ended)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("3 rows from 3 shards added to %s, 2 already there; the last line of 1 "
                      "shard was cut short and is left out" % results, done.stdout)
        self.assertIn("6 runs submitted: 3 done, 1 failed, 2 missing", done.stdout)
        listed = [l.strip() for l in done.stdout.splitlines() if l.startswith("  ")]
        self.assertEqual(listed, ["failed: SortedUnorderedMap/RCU t=1 m=3 #2",
                                  "missing: SortedUnorderedMap/Hazard t=1 m=3 #1",
                                  "missing: SortedUnorderedMap/Hazard t=1 m=3 #2"])
        self.assertIn("--repeats 2 --slurm --resume", done.stdout)
        rows = read_rows(results)
        self.assertEqual(sorted((r["tracker"], r["repeat"], r["status"], r["host"]) for r in rows),
                         [("NIL", "1", "ok", "node1"), ("NIL", "2", "ok", "node1"),
                          ("RCU", "1", "ok", "node1"), ("RCU", "2", "failed", "node1")])
        # Collecting again adds nothing, and the shards stay as they were.
        kept = os.path.join(self.dir, "kept.csv")
        shutil.copy(results, kept)
        again = sweep("collect", results, env=ended)
        self.assertEqual(again.returncode, 1)
        self.assertIn("0 rows from 3 shards added", again.stdout)
        self.assertTrue(filecmp.cmp(results, kept, shallow=False))
        for name in os.listdir(DATA):
            if name.endswith(".csv") and name != "results.csv":
                self.assertTrue(filecmp.cmp(os.path.join(DATA, name),
                                            os.path.join(folder, name), shallow=False), name)

    def test_local_resume_merges_the_shards_and_runs_only_what_they_lack(self):
        folder = os.path.join(self.dir, "data")
        shutil.copytree(DATA, folder)
        results = os.path.join(folder, "results.csv")
        grid = ["--rideables", "SortedUnorderedMap", "--trackers", "RCU,NIL,Hazard",
                "--threads", "1", "--modes", "3", "--interval", "1", "--repeats", "2",
                "-o", results, "--resume"]
        # With the controller down, job 10 may still have its runs queued:
        # refused before anything is written, unless --force.
        down = self.with_squeue(SQUEUE_DOWN, dict(os.environ, RECLAIMBENCH=bench()))
        refused = sweep(*grid, env=down)
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn("the Slurm queue is unknown (squeue failed: slurm_load_jobs error: "
                      "Unable to contact slurm controller (connect failure)): 3 of the runs to "
                      "do belong to job 10, whose tasks may still be pending or running",
                      refused.stderr)
        self.assertTrue(filecmp.cmp(os.path.join(DATA, "results.csv"), results, shallow=False))
        for env, extra in ((down, ["--force"]),
                           (self.with_squeue(SQUEUE_EMPTY, dict(os.environ, RECLAIMBENCH=bench())),
                            [])):
            with self.subTest(extra=extra):
                if extra:
                    # A task that ended while writing its header is a shard without rows.
                    with open(os.path.join(folder, "results.shard-12-0.csv"), "w") as f:
                        f.write(sweeplib.header_line()[:40])
                else:
                    shutil.rmtree(folder)
                    shutil.copytree(DATA, folder)
                done = sweep(*grid, *extra, env=env)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if extra:
                    self.assertIn("the Slurm queue cannot be read", done.stderr)
                    self.assertIn("results.shard-12-0.csv holds only the start of a header",
                                  done.stderr)
                    self.assertIn("3 rows from 4 shards added", done.stdout)
                else:
                    self.assertIn("3 rows from 3 shards added", done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("3 rows from 3 shards added", done.stdout)
        self.assertIn("3 runs, 3 already done", done.stdout)
        rows = read_rows(results)
        ok = sorted((r["tracker"], r["repeat"]) for r in rows if r["status"] == "ok")
        self.assertEqual(ok, [(t, rep) for t in ("Hazard", "NIL", "RCU") for rep in ("1", "2")])
        self.assertEqual(len(rows), 7)  # the failed RCU #2 stays, once
        again = sweep("collect", results, env=self.with_squeue(SQUEUE_EMPTY))
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("6 runs submitted: 6 done, 0 failed, 0 missing", again.stdout)

    def test_collect_takes_a_shard_cut_in_its_header_as_empty_and_says_the_queue_is_unknown(self):
        folder = os.path.join(self.dir, "data")
        shutil.copytree(DATA, folder)
        results = os.path.join(folder, "results.csv")
        # Job 12's task ended while writing the header of its shard.
        with open(os.path.join(folder, "results.shard-12-0.csv"), "w") as f:
            f.write(sweeplib.header_line()[:300])
        for squeue, said in ((SQUEUE_EMPTY, "to run them again: scripts/sweep"),
                             (SQUEUE_DOWN, "warning: the Slurm queue cannot be read (squeue "
                              "failed: slurm_load_jobs error: Unable to contact slurm controller "
                              "(connect failure)): tasks of job 10 may still be pending or "
                              "running")):
            with self.subTest(squeue=squeue):
                done = sweep("collect", results, env=self.with_squeue(squeue))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("results.shard-12-0.csv holds only the start of a header (its "
                              "task ended while writing it); taken as a shard without rows",
                              done.stderr)
                self.assertIn("6 runs submitted: 3 done, 1 failed, 2 missing", done.stdout)
                self.assertIn(said, done.stdout + done.stderr)
                if squeue == SQUEUE_DOWN:
                    self.assertNotIn("to run them again", done.stdout)
        # Nor is what may still be queued submitted again, unless --force.
        env = self.with_squeue(SQUEUE_DOWN, dict(os.environ, RECLAIMBENCH=bench(),
                                                 MAXTIME="UNLIMITED",
                                                 MARKER=os.path.join(self.dir, "submitted")))
        for name in ("scontrol", "sinfo", "sbatch"):
            with open(os.path.join(env["PATH"].split(os.pathsep)[0], name), "w") as f:
                f.write(FAKE[name])
            os.chmod(os.path.join(env["PATH"].split(os.pathsep)[0], name), 0o755)
        grid = ["--rideables", "SortedUnorderedMap", "--trackers", "RCU,NIL,Hazard", "--threads",
                "1", "--modes", "3", "--interval", "1", "--repeats", "2", "-o", results,
                "--resume", "--slurm"]
        refused = sweep(*grid, env=env)
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn("the Slurm queue is unknown (squeue failed: slurm_load_jobs error: "
                      "Unable to contact slurm controller (connect failure)): earlier jobs of %s "
                      "may still be pending" % results, refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "submitted")))
        forced = sweep(*grid, "--force", env=env)
        self.assertEqual(forced.returncode, 0, forced.stdout + forced.stderr)
        # The failed run and the two missing ones.
        self.assertIn("submitted job 1: 3 runs", forced.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "submitted")))

    def test_collect_and_tasks_refuse_what_they_cannot_do(self):
        broken = os.path.join(self.dir, "broken.csv")
        with open(os.path.join(self.dir, "broken.shard-1-0.csv"), "w") as f:
            f.write("not,a,results,file\n1,2,3,4\n")
        # A task whose shard exists already (a second writer) leaves it alone.
        folder = os.path.join(self.dir, "data")
        shutil.copytree(DATA, folder)
        plan = os.path.join(folder, "results-slurm", "plan-1.json")
        with open(plan) as f:
            text = f.read().replace("/elsewhere/results.csv", os.path.join(folder, "results.csv"))
        with open(plan, "w") as f:
            f.write(text)
        task = dict(os.environ, SLURM_ARRAY_JOB_ID="10", SLURM_ARRAY_TASK_ID="1")
        cases = (
            (["collect"], None, "usage: scripts/sweep collect RESULTS.csv"),
            (["collect", os.path.join(self.dir, "none.csv")], None,
             "has no shards and no submissions"),
            (["collect", broken], None, "broken.shard-1-0.csv does not start with the header"),
            (["--slurm-task", plan], {k: v for k, v in os.environ.items()
                                      if not k.startswith("SLURM_ARRAY_")},
             "runs inside a task of the array"),
            (["--slurm-task", plan], task, "results.shard-10-1.csv exists: task 1 of job 10 "
             "ran before"),
        )
        for args, env, message in cases:
            with self.subTest(args=args, env=env is not None):
                done = sweep(*args, env=env)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
        self.assertTrue(filecmp.cmp(os.path.join(DATA, "results.shard-10-1.csv"),
                                    os.path.join(folder, "results.shard-10-1.csv"),
                                    shallow=False))


class PlotByHostTest(TempDirTest):
    def test_plot_by_host_gives_each_machine_its_panels_and_provenance(self):
        # The measures fixture as if run on two machines: the second twice
        # as fast, with another CPU.
        rows = read_rows(os.path.join(HERE, "data", "measures_input.csv"))
        two = os.path.join(self.dir, "two.csv")
        with open(two, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            for host, cpu, factor in (("node-a", "CPU A", 1), ("node-b", "CPU B", 2)):
                for r in rows:
                    w.writerow(dict(r, host=host, cpu_model=cpu, throughput_mops="%.4f" % (
                        float(r["throughput_mops"]) * factor) if r["throughput_mops"] else ""))
        figs = os.path.join(self.dir, "figs")
        done = subprocess.run([PLOT, two, "-o", figs, "--by", "host"], capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        for host, cpu in (("node-a", "CPU A"), ("node-b", "CPU B")):
            start = page.index("<h2>Machine %s</h2>" % host)
            provenance = page[start:page.index("</table>", start)]
            self.assertIn("<th>CPU</th><td>%s</td>" % cpu, provenance)
            self.assertNotIn("CPU A" if cpu == "CPU B" else "CPU B", provenance)
        # The tables name the machine of every row, and the relative costs
        # are taken within each machine: the same ratios on both.
        medians = re.findall(r"<tr><td>hash map</td><td>ObjRetire:u50:range=200K:prefill=100K, "
                             r"on (node-.)</td><td>NIL</td><td class=n>2</td><td class=n>\d+</td>"
                             r"<td class=n>([\d.]+)</td>",
                             page[page.index("<h2>Medians</h2>"):page.index("</table>",
                                                                   page.index("<h2>Medians</h2>"))])
        self.assertEqual(len(medians), 2, medians)
        self.assertEqual(float(dict(medians)["node-b"]), 2 * float(dict(medians)["node-a"]))
        ratios = re.findall(r"<tr><td>hash map</td><td>[^<]*\son (node-.)</td><td>RCU</td>"
                            r"<td class=n>2</td><td class=n>([\d.]+)</td>",
                            page[page.index("<h2>Relative cost</h2>"):])
        self.assertEqual(len(ratios), 2, ratios)
        self.assertEqual(ratios[0][1], ratios[1][1])
        with open(os.path.join(figs, "throughput.svg")) as f:
            svg = f.read()
        for host in ("node-a", "node-b"):
            self.assertRegex(svg, r'id="line-hash_map:_50_updates_200K_keys_100K_prefilled_on_%s-NIL"'
                             % host)


FAKE = {
    # scontrol show partition: one partition "debug" with the given MaxTime;
    # any other name is unknown, as the real scontrol says.
    "scontrol": """#!/bin/sh
for a in "$@"; do last=$a; done
case "$last" in
  debug|--oneliner) echo "PartitionName=debug AllowGroups=ALL Default=YES MaxTime=$MAXTIME State=UP";;
  *) echo "Partition $last not found" >&2; exit 1;;
esac
""",
    "sinfo": "#!/bin/sh\necho 'debug*'\n",
    "sbatch": "#!/bin/sh\ntouch \"$MARKER\"\necho 1\n",
}


class RefusalTest(TempDirTest):
    def test_submission_is_refused_before_anything_is_submitted(self):
        cases = (
            # (what, commands on the PATH, MaxTime, options, message)
            ("no sbatch", ("scontrol", "sinfo"), "UNLIMITED", [],
             "sbatch is not on the PATH"),
            ("unknown partition", ("scontrol", "sinfo", "sbatch"), "UNLIMITED",
             ["--partition", "nope"], "partition 'nope' does not exist on this cluster (debug)"),
            ("a run longer than the limit", ("scontrol", "sinfo", "sbatch"), "UNLIMITED",
             ["--time-limit", "2"], "the grid cannot fit the time limit of 0:02:00"),
            ("a limit beyond the partition's", ("scontrol", "sinfo", "sbatch"), "00:30:00",
             ["--time-limit", "1:00:00"], "longer than partition debug allows (0-00:30:00)"),
            ("a time that is not one", ("scontrol", "sinfo", "sbatch"), "UNLIMITED",
             ["--time-limit", "1h"], "--time-limit '1h' is not a Slurm time"),
            ("several nodes per run", ("scontrol", "sinfo", "sbatch"), "UNLIMITED",
             ["--nodes-per-run", "2"], "1 is the only value"),
            ("a Slurm option without --slurm", ("scontrol", "sinfo", "sbatch"), "UNLIMITED",
             ["--no-slurm", "--partition", "debug"], "--partition applies only with --slurm"),
        )
        for what, programs, max_time, options, message in cases:
            with self.subTest(what):
                bin_dir = tempfile.mkdtemp(dir=self.dir)
                for name in programs:
                    path = os.path.join(bin_dir, name)
                    with open(path, "w") as f:
                        f.write(FAKE[name])
                    os.chmod(path, 0o755)
                marker = os.path.join(self.dir, "submitted")
                results = os.path.join(self.dir, "r.csv")
                env = dict(os.environ, PATH=bin_dir, MAXTIME=max_time, MARKER=marker,
                           RECLAIMBENCH=bench())
                # Runs of 1 s whose timeout is the default, 2 minutes and 3 s.
                slurm = [] if "--no-slurm" in options else ["--slurm"]
                options = [o for o in options if o != "--no-slurm"]
                done = sweep(*GRID[:-2], "--repeats", "1", "-o", results, *slurm, *options,
                             env=env)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(marker), "sbatch ran")
                # Nothing but the sweep's lock file beside the results: no
                # results file, shard or submission folder.
                left = [e for e in os.listdir(self.dir) if e != "r.csv.lock"]
                shutil.rmtree(bin_dir)
                self.assertEqual(left, [os.path.basename(bin_dir)])


class ScriptPathTest(TempDirTest):
    """The folder of a submission goes into the batch script's #SBATCH
    --output line, which sbatch parses with rules of its own: a blank or a
    quote is carried by quoting the path with the other kind of quote (the
    cluster test runs such folders); what sbatch cannot carry is refused
    before anything is written."""

    def submit(self, folder, *extra):
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name in ("scontrol", "sinfo", "sbatch"):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(FAKE[name])
            os.chmod(os.path.join(bin_dir, name), 0o755)
        top = os.path.join(self.dir, "top")
        os.makedirs(os.path.join(top, folder))
        results = os.path.join(top, folder, "r.csv")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   MAXTIME="UNLIMITED", MARKER=os.path.join(self.dir, "submitted"))
        done = sweep("--bench", FAKE_BENCH, "--rideables", "SortedUnorderedMapRC", "--threads",
                     "1", "--modes", "1", "--interval", "1", "-o", results, "--slurm", *extra,
                     env=env)
        return done, top, results

    def test_folders_are_quoted_in_the_batch_script_or_refused(self):
        for folder, quoted in (("with space", '"%s"'), ('say "hi"', "'%s'"), ("it's", '"%s"')):
            with self.subTest(folder=folder):
                done, top, results = self.submit(folder, "--dry-run")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                logs = os.path.join(top, folder, "r-slurm", "%A_%a.log")
                self.assertIn("#SBATCH --output=%s\n" % (quoted % logs), done.stdout)
                shutil.rmtree(top)
        for folder, what in (("back\\slash", "a backslash"), ("100%", "a percent sign"),
                             ("line\nbreak", "a line break"), ("""both'"quotes""", "both a double and "
                                                              "a single quote")):
            with self.subTest(folder=folder):
                done, top, results = self.submit(folder)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("the folder %s holds %s" % (results[:-4] + "-slurm", what),
                              done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "submitted")), "sbatch ran")
                self.assertEqual(os.listdir(os.path.join(top, folder)), [])
                shutil.rmtree(top)


@unittest.skipIf(slurm_cluster.unavailable(), "no Slurm cluster can be started here: %s"
                 % slurm_cluster.unavailable())
class ClusterTest(TempDirTest):
    def test_grid_on_a_cluster_matches_a_local_sweep_and_resume_completes_a_cancelled_task(self):
        cluster = slurm_cluster.Cluster()
        self.addCleanup(cluster.stop)
        cluster.start()
        env = dict(cluster.env, RECLAIMBENCH=bench())
        results = os.path.join(self.dir, "cluster.csv")
        options = GRID + ["-o", results, "--slurm", "--runs-per-task", "2",
                          "--time-limit", "10", "--partition", cluster.partition]
        dry = sweep(*options, "--dry-run", env=env)
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        self.assertIn("#SBATCH --array=0-1\n#SBATCH --exclusive\n", dry.stdout)
        self.assertEqual(os.listdir(self.dir), [])

        done = sweep(*options, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        job = done.stdout.split("submitted job ")[1].split(":")[0]
        self.assertIn("squeue -j %s" % job, done.stdout)
        # A second submission while the first is queued would run its runs twice.
        early = sweep(*options, "--resume", env=env)
        self.assertEqual(early.returncode, 2, early.stdout + early.stderr)
        self.assertIn("job %s of %s is still in the queue" % (job, results), early.stderr)
        # Task 0 is cancelled once its first row is in: its second run is
        # then under way (each takes more than its one-second interval).
        shard = os.path.join(self.dir, "cluster.shard-%s-0.csv" % job)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(shard):
                with open(shard) as f:
                    if f.read().count("\n") >= 2:
                        break
            time.sleep(0.05)
        cluster.run("scancel", "%s_0" % job)
        cluster.wait_job(job)

        collected = sweep("collect", results, env=env)
        self.assertEqual(collected.returncode, 1, collected.stdout + collected.stderr)
        self.assertIn("4 runs submitted: 3 done, 0 failed, 1 missing", collected.stdout)
        # Task 0 holds the first repetition, in the order of the sweep's seed:
        # the scheme its shard does not hold is the one missing.
        (first,) = [r for r in read_rows(results) if r["repeat"] == "1"]
        missing = ({"NIL", "RCU"} - {first["tracker"]}).pop()
        self.assertIn("missing: SortedUnorderedMap/%s t=1 m=3 #1" % missing, collected.stdout)

        resumed = sweep(*options, "--resume", env=env)
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn("1 run in 1 task", resumed.stdout)
        cluster.wait_job(resumed.stdout.split("submitted job ")[1].split(":")[0])
        final = sweep("collect", results, env=env)
        self.assertEqual(final.returncode, 0, final.stdout + final.stderr)
        self.assertIn("4 runs submitted: 4 done, 0 failed, 0 missing", final.stdout)

        local = os.path.join(self.dir, "local.csv")
        here = sweep(*GRID, "-o", local, env=env)
        self.assertEqual(here.returncode, 0, here.stdout + here.stderr)
        on_cluster = read_rows(results)
        self.assertEqual(list(on_cluster[0]), sweeplib.RESULT_COLUMNS)
        key = lambda r: [r[c] for c in SAME]  # noqa: E731
        self.assertEqual(sorted(map(key, on_cluster)), sorted(map(key, read_rows(local))))

    def test_results_folders_with_blanks_and_quotes_run_on_a_cluster(self):
        cluster = slurm_cluster.Cluster()
        self.addCleanup(cluster.stop)
        cluster.start()
        for folder in ("with space", 'say "hi"', "it's"):
            with self.subTest(folder=folder):
                os.makedirs(os.path.join(self.dir, folder))
                results = os.path.join(self.dir, folder, "r.csv")
                done = sweep("--bench", FAKE_BENCH, "--rideables", "SortedUnorderedMapRC",
                             "--threads", "1", "--modes", "1", "--interval", "1", "-o", results,
                             "--slurm", "--time-limit", "10", "--partition", cluster.partition,
                             env=cluster.env)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                job = done.stdout.split("submitted job ")[1].split(":")[0]
                cluster.wait_job(job)
                collected = sweep("collect", results, env=cluster.env)
                self.assertEqual(collected.returncode, 0, collected.stdout + collected.stderr)
                self.assertIn("1 runs submitted: 1 done, 0 failed, 0 missing", collected.stdout)
                self.assertTrue(os.path.exists(os.path.join(
                    self.dir, folder, "r-slurm", "%s_0.log" % job)))


if __name__ == "__main__":
    unittest.main()
