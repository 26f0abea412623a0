#!/usr/bin/python3
"""Tests of scripts/sweep and scripts/plot.

The sweep tests run the real reclaimbench, named by the environment variable
RECLAIMBENCH, with one-second runs:

  RECLAIMBENCH=build/sweep-rel/benchmarks/memory_reclamation/src/reclaimbench \\
      /usr/bin/python3 scripts/tests/test_sweep.py [TestClass.test_name ...]

The plot tests need only matplotlib.
"""

import csv
import datetime
import errno
import fcntl
import io
import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPTS = os.path.dirname(HERE)
SWEEP = os.path.join(SCRIPTS, "sweep")
PLOT = os.path.join(SCRIPTS, "plot")
FIXTURE = os.path.join(HERE, "data", "plot_input.csv")  # written before the stall columns
STALL_FIXTURE = os.path.join(HERE, "data", "stall_input.csv")  # with series files beside it
# The current layout: every scheme of the relative costs, held-back memory,
# latency and provenance; and runs with and without each measurement option.
MEASURES_FIXTURE = os.path.join(HERE, "data", "measures_input.csv")
OVERHEAD_FIXTURE = os.path.join(HERE, "data", "overhead_input.csv")
# A stand-in for reclaimbench that prints its lines at once; its
# environment makes a run do what a test needs at a given moment.
FAKE_BENCH = os.path.join(HERE, "fake_reclaimbench")
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"


def bench():
    path = os.environ.get("RECLAIMBENCH", "")
    if not os.access(path, os.X_OK):
        raise AssertionError("set RECLAIMBENCH to the path of a built reclaimbench (now %r)" % path)
    return path


def scheme_count():
    """The number of tracker schemes the program's table lists."""
    out = subprocess.run([bench(), "--list-schemes"], capture_output=True, text=True,
                         check=True).stdout
    return len(out.splitlines()) - 1


def run(cmd, env=None, cpus=None):
    """Runs cmd; with cpus, confined to those processing units, as taskset does."""
    def confine():
        os.sched_setaffinity(0, cpus)
    return subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=env, timeout=300, preexec_fn=confine if cpus else None)


def last_unit():
    """The highest processing unit this process may run on."""
    return max(os.sched_getaffinity(0))


def cells(row):
    return re.findall(r"<td[^>]*>([^<]*)</td>", row)


def report_table(page, caption):
    """The data rows of the report's table under <h2>caption</h2>, as lists of cells."""
    start = page.index("<h2>%s</h2>" % caption)
    end = page.index("</table>", start)
    return [cells(r) for r in re.findall(r"<tr><td.*?</tr>", page[start:end])]


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def fill(folder):
    """Fills the file system of folder until it has no block left."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as err:
            if err.errno != errno.ENOSPC:
                raise


def padded_results(path, size):
    """A results file of `size` bytes: the header and one failed row whose
    message pads it."""
    import sys
    sys.path.insert(0, SCRIPTS)
    import sweeplib
    row = {"program": "reclaimbench", "rideable": "LinkList", "tracker": "RCU", "mode": "1",
           "threads": "1", "interval": "1", "repeat": "1", "allocator": "system",
           "status": "failed", "message": ""}
    text = sweeplib.header_line() + sweeplib.format_row(row)
    row["message"] = "x" * (size - len(text))
    text = sweeplib.header_line() + sweeplib.format_row(row)
    assert len(text) == size
    with open(path, "w") as f:
        f.write(text)
    return text


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-test.")
        self.out = os.path.join(self.dir, "results.csv")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tmpfs(self, size, read_only=False):
        """A folder on a tmpfs of `size` mounted for this test (as root;
        the test is skipped otherwise), unmounted at its end."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        folder = tempfile.mkdtemp(prefix="sweep-tmpfs.")
        self.addCleanup(os.rmdir, folder)
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755%s"
                               % (size, ",ro" if read_only else ""), "tmpfs", folder],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + proc.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        return folder

    def sweep(self, *args, env=None, cpus=None):
        return run([SWEEP, "--bench", bench(), "-o", self.out] + list(args), env=env, cpus=cpus)


class SweepTest(TempDirTest):
    def test_kept_table_of_schemes_is_the_programs(self):
        # scripts/plot reads scripts/schemes.csv so that it needs no build;
        # the file must say what the program says.
        listed = subprocess.run([bench(), "--list-schemes"], capture_output=True,
                                encoding="utf-8", check=True).stdout
        with open(os.path.join(SCRIPTS, "schemes.csv"), encoding="utf-8", newline="") as f:
            kept = f.read()
        self.assertEqual(kept, listed, "scripts/schemes.csv is out of date: write it anew with "
                         "reclaimbench --list-schemes > scripts/schemes.csv")

    def test_kept_table_of_counted_schemes_is_the_programs(self):
        # scripts/plot reads its counted schemes and their pairs from
        # scripts/counted.csv; the file must say what the program says, and
        # every scheme a counted one mirrors must be a tracker of the program.
        listed = subprocess.run([bench(), "--list-counted"], capture_output=True,
                                encoding="utf-8", check=True).stdout
        with open(os.path.join(SCRIPTS, "counted.csv"), encoding="utf-8", newline="") as f:
            kept = f.read()
        self.assertEqual(kept, listed, "scripts/counted.csv is out of date: write it anew with "
                         "reclaimbench --list-counted > scripts/counted.csv")
        schemes = subprocess.run([bench(), "--list-schemes"], capture_output=True,
                                 encoding="utf-8", check=True).stdout
        trackers = [r["name"] for r in csv.DictReader(io.StringIO(schemes))]
        for row in csv.DictReader(io.StringIO(listed)):
            if row["mirrors"]:
                self.assertIn(row["mirrors"], trackers, row["suffix"])

    def test_tiny_sweep_writes_one_row_per_run(self):
        proc = self.sweep("--rideables", "SortedUnorderedMap,SortedUnorderedMapRCEBR",
                          "--trackers", "Hazard", "--threads", "1,2", "--modes", "16",
                          "--interval", "1")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        self.assertEqual(
            sorted((r["rideable"], r["rideable_index"], r["tracker"], r["scheme"], r["threads"])
                   for r in rows),
            [("SortedUnorderedMap", "1", "Hazard", "Hazard", "1"),
             ("SortedUnorderedMap", "1", "Hazard", "Hazard", "2"),
             ("SortedUnorderedMapRCEBR", "4", "", "RCEBR", "1"),
             ("SortedUnorderedMapRCEBR", "4", "", "RCEBR", "2")])
        for r in rows:
            self.assertEqual((r["status"], r["exit_status"], r["message"]), ("ok", "0", ""), r)
            self.assertEqual((r["program"], r["mode"], r["mode_name"], r["interval"],
                              r["repeat"], r["allocator"], r["structure"], r["prefilled"]),
                             ("reclaimbench", "16", "ObjRetire:u50:range=8192:prefill=4096", "1",
                              "1", "system", "hash map", "4096"))
            self.assertGreater(float(r["throughput_mops"]), 0)
            self.assertGreater(float(r["avg_allocated_nodes"]), 0)
            self.assertGreater(int(r["peak_rss_kib"]), 1024)
            self.assertIn("-r %s -m 16 -t %s -i 1 -v" % (r["rideable_index"], r["threads"]),
                          r["command"])
            # The memory held back, as the program reported it.
            node, avg, peak = int(r["node_bytes"]), float(r["held_back_avg_nodes"]), \
                int(r["held_back_peak_nodes"])
            self.assertGreater(node, 0)
            self.assertLessEqual(avg, peak)
            self.assertEqual(int(r["held_back_peak_bytes"]), peak * node)
            self.assertLessEqual(abs(int(r["held_back_avg_bytes"]) - avg * node), node)
            self.assertGreaterEqual(int(r["rss_above_baseline_kib"]), 0)
            self.assertGreater(int(r["monitor_samples"]), 0)
            self.assertEqual(r["latency"], "")
            self.assertEqual(r["latency_get_p50_ns"], "")
            # Where it came from.
            for column in ("topology", "cpu_model", "kernel", "compiler", "build_type",
                           "compile_flags"):
                self.assertNotEqual(r[column], "", column)
            self.assertEqual(r["cores"], str(len(os.sched_getaffinity(0))))
            self.assertRegex(r["cpu_set"], r"^\d+ usable \([0-9,-]+\), threads on [0-9,-]+$")
            self.assertRegex(r["git_commit"], r"^([0-9a-f]{40})?$")
            self.assertIn(r["git_dirty"], ("yes", "no") if r["git_commit"] else ("",))
            self.assertEqual(r["num_threads"], "")
        # Not a terminal: one plain progress line per run.
        lines = [l for l in proc.stdout.splitlines() if re.match(r"^\[\d+/4\] ", l)]
        self.assertEqual([l.split("]")[0] for l in lines], ["[1/4", "[2/4", "[3/4", "[4/4"])

    def test_failed_run_is_recorded_and_the_sweep_goes_on(self):
        # 300 prefilled keys do not fit the 200 keys of mode 1, but do fit mode 2.
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "1",
                          "--modes", "1,2", "--define", "prefill=300", "--interval", "1")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        by_mode = {r["mode"]: r for r in read_rows(self.out)}
        failed, ok = by_mode["1"], by_mode["2"]
        self.assertEqual((failed["mode"], failed["status"], failed["throughput_mops"]),
                         ("1", "failed", ""))
        self.assertNotEqual(failed["exit_status"], "0")
        self.assertIn("prefill", failed["message"])
        self.assertEqual((ok["mode"], ok["status"], ok["defines"]), ("2", "ok", "prefill=300"))
        self.assertGreater(float(ok["throughput_mops"]), 0)
        self.assertIn("1 failed", proc.stdout)

    def test_run_past_its_timeout_is_killed_and_recorded(self):
        # Prefilling a list with ten million keys takes far longer than a
        # second. The run's series file, in this test's folder, marks its
        # command line.
        marker = os.path.basename(self.dir)
        proc = self.sweep("--rideables", "LinkedListRC", "--threads", "1", "--modes", "5",
                          "--interval", "1", "--timeout", "1", "--series")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        (row,) = read_rows(self.out)
        self.assertEqual((row["status"], row["exit_status"]), ("failed", "-9"))
        self.assertIn("timed out after 1 s", row["message"])
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [], "the killed run's process is still there")

    def test_resume_completes_a_cut_short_file_and_then_adds_nothing(self):
        args = ("--rideables", "SortedUnorderedMapRC", "--threads", "1,2", "--modes", "16",
                "--interval", "1")
        self.assertEqual(self.sweep(*args).returncode, 0)
        with open(self.out) as f:
            header, first, second = f.read().splitlines(keepends=True)
        # As a sweep killed while writing its second row leaves the file.
        with open(self.out, "w") as f:
            f.write(header + first + second[:25])
        proc = self.sweep("--resume", *args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("1 runs, 1 already done", proc.stdout)
        with open(self.out) as f:
            complete = f.read()
        self.assertTrue(complete.startswith(header + first))
        rows = read_rows(self.out)
        self.assertEqual(sorted((r["threads"], r["status"]) for r in rows),
                         [("1", "ok"), ("2", "ok")])
        for r in rows:  # the cut-short line is gone, not glued to the new row
            self.assertRegex(r["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        proc = self.sweep("--resume", *args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("0 runs, 2 already done", proc.stdout)
        with open(self.out) as f:
            self.assertEqual(f.read(), complete)

    def test_stall_keydist_and_series_reach_the_command_and_the_row(self):
        proc = self.sweep("--rideables", "SortedUnorderedMap", "--trackers", "Hazard",
                          "--threads", "1,2", "--modes", "16", "--interval", "1",
                          "--stall", "0,1", "--keydist", "uniform,zipf:0.99", "--series")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # One stalled worker of one thread would leave nothing to measure.
        self.assertIn("2 combinations left out", proc.stdout)
        rows = read_rows(self.out)
        self.assertEqual(sorted((r["threads"], r["stall"], r["keydist"]) for r in rows),
                         [("1", "0", "uniform"), ("1", "0", "zipf:0.99"), ("2", "0", "uniform"),
                          ("2", "0", "zipf:0.99"), ("2", "1", "uniform"),
                          ("2", "1", "zipf:0.99")])
        files = set()
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertEqual("-d stall=1" in r["command"], r["stall"] == "1", r["command"])
            self.assertEqual("-d keydist=zipf:0.99" in r["command"], r["keydist"] != "uniform",
                             r["command"])
            self.assertNotIn("keydist=uniform", r["command"])
            self.assertTrue(r["series_file"].startswith("results-series/"), r["series_file"])
            path = os.path.join(self.dir, r["series_file"])
            self.assertIn("-d series=" + path, r["command"])
            with open(path) as f:
                header, *samples = f.read().splitlines()
            self.assertEqual(header, "time_us,allocated_nodes,operations")
            nodes = [int(line.split(",")[1]) for line in samples]
            times = [int(line.split(",")[0]) for line in samples]
            self.assertEqual(times, sorted(times))
            self.assertEqual(int(r["series_samples"]), len(samples))
            self.assertEqual(int(r["peak_allocated_nodes"]), max(nodes))
            self.assertGreaterEqual(max(nodes), float(r["avg_allocated_nodes"]))
            files.add(path)
        self.assertEqual(len(files), len(rows))
        self.assertEqual(set(os.listdir(os.path.join(self.dir, "results-series"))),
                         {os.path.basename(p) for p in files})

    def test_runs_with_and_without_series_are_pairs_that_alternate(self):
        # Two sections alike but for the series: a run of each per repetition,
        # in turn, and a resume counts both as done.
        sections = "".join(
            "[%s]\nrideables = SortedUnorderedMapRC\nthreads = 1\nmodes = 16\n"
            "interval = 1\nrepeats = 2\n%s\n" % (name, extra)
            for name, extra in (("without", ""), ("with", "series = yes")))
        path = os.path.join(self.dir, "pairs.ini")
        with open(path, "w") as f:
            f.write(sections)
        proc = self.sweep(path)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        # Each repetition holds one of each, in the order of its own.
        self.assertEqual([r["repeat"] for r in rows], ["1", "1", "2", "2"])
        self.assertEqual(sorted((r["repeat"], bool(r["series_file"])) for r in rows),
                         [("1", False), ("1", True), ("2", False), ("2", True)])
        self.assertTrue(all(r["status"] == "ok" for r in rows), rows)
        self.assertEqual(["-d series=" in r["command"] for r in rows],
                         [bool(r["series_file"]) for r in rows])
        proc = self.sweep("--resume", path)
        self.assertIn("0 runs, 4 already done", proc.stdout)
        # The report keeps them apart: a line with the series, one without.
        plot = run([PLOT, self.out, "-o", os.path.join(self.dir, "fig")])
        self.assertEqual(plot.returncode, 0, plot.stdout + plot.stderr)
        with open(os.path.join(self.dir, "fig", "report.html")) as f:
            html = f.read()
        self.assertIn("RC / series", html)
        self.assertIn("RC / no series", html)

    def test_resume_rewrites_a_file_of_the_earlier_layout_and_keeps_its_runs(self):
        args = ("--rideables", "SortedUnorderedMapRC", "--threads", "1,2", "--modes", "16",
                "--interval", "1")
        # The layouts before the stall columns and before the held-back ones.
        for fixture in (FIXTURE, STALL_FIXTURE):
            with self.subTest(layout=os.path.basename(fixture)):
                if os.path.exists(self.out):
                    os.unlink(self.out)
                with open(fixture) as f:
                    old_header = f.readline()
                self.assertNotIn("held_back", old_header)
                # The run of one thread, as a sweep of that layout wrote it.
                old = dict.fromkeys(old_header.strip().split(","), "")
                old.update(started="2026-12-21T08:00:00+00:00", host="old", program="reclaimbench",
                           rideable="SortedUnorderedMapRC", rideable_index="2",
                           structure="hash map", scheme="RC", mode="16",
                           mode_name="ObjRetire:u50:range=8192:prefill=4096", threads="1",
                           interval="1", repeat="1", allocator="system", status="ok",
                           exit_status="0", throughput_mops="1.5", avg_allocated_nodes="4100")
                with open(self.out, "w", newline="") as f:
                    w = csv.DictWriter(f, fieldnames=old_header.strip().split(","),
                                       lineterminator="\n")
                    w.writeheader()
                    w.writerow(old)
                proc = self.sweep("--resume", *args)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("1 runs, 1 already done", proc.stdout)
                self.assertIn("rewrote", proc.stderr)
                first, second = read_rows(self.out)
                self.assertEqual((first["host"], first["threads"], first["stall"],
                                  first["held_back_avg_nodes"], first["throughput_mops"]),
                                 ("old", "1", old.get("stall", ""), "", "1.5"))
                self.assertEqual((second["threads"], second["stall"], second["keydist"],
                                  second["series_file"], second["status"]),
                                 ("2", "0", "uniform", "", "ok"))
                self.assertNotEqual(second["held_back_avg_nodes"], "")
                # The rewritten file is read like any other: nothing is left to run.
                proc = self.sweep("--resume", *args)
                self.assertIn("0 runs, 2 already done", proc.stdout)

    def test_latency_reaches_the_command_and_the_row(self):
        proc = self.sweep("--rideables", "SortedUnorderedMapRCHP", "--threads", "2", "--modes",
                          "16", "--interval", "1", "--latency")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        (r,) = read_rows(self.out)
        self.assertEqual(r["status"], "ok", r)
        self.assertIn("-d latency=1", r["command"])
        self.assertEqual(r["latency"], "1")
        self.assertEqual(r["latency_every"], "256")
        for kind in ("get", "insert", "remove"):
            values = [int(r["latency_%s_%s" % (kind, s)])
                      for s in ("p50_ns", "p99_ns", "p999_ns", "max_ns")]
            self.assertEqual(values, sorted(values), kind)
            self.assertGreater(int(r["latency_%s_samples" % kind]), 0)
            # The histogram: ascending latencies whose counts add up to the
            # samples, the slowest operation last, the median one of them.
            pairs = [tuple(int(v) for v in p.split(":"))
                     for p in r["latency_%s_histogram" % kind].split(" ")]
            latencies = [l for l, _ in pairs]
            self.assertEqual(latencies, sorted(set(latencies)), kind)
            self.assertEqual(sum(c for _, c in pairs), int(r["latency_%s_samples" % kind]))
            self.assertEqual(latencies[-1], values[-1], kind)
            self.assertIn(values[0], latencies, kind)
        self.assertEqual((r["latency_rq_samples"], r["latency_rq_histogram"]), ("", ""))
        # A run with latency and the same run without are two runs.
        proc = self.sweep("--resume", "--rideables", "SortedUnorderedMapRCHP", "--threads", "2",
                          "--modes", "16", "--interval", "1")
        self.assertIn("sweep: 1 runs -> ", proc.stdout)
        self.assertEqual([r["latency"] for r in read_rows(self.out)], ["1", ""])

    def test_threads_in_cores_follow_the_units_the_sweep_may_use(self):
        unit = last_unit()
        # Confined to one unit: "cores" is one thread, "2xcores" two.
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "cores,2xcores",
                          "--modes", "16", "--interval", "1", cpus={unit})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        self.assertEqual(sorted(r["threads"] for r in rows), ["1", "2"])
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertEqual(r["cores"], "1")
            self.assertEqual(r["cpu_set"], "1 usable (%d), threads on %d" % (unit, unit))

    def test_grid_leaves_out_the_schemes_a_structure_refuses(self):
        # HarrisList runs only under the schemes whose marked_chains column
        # says yes, and the tree only under those whose neutralised column
        # says no; the grid leaves the others out and says so.
        listed = list(csv.DictReader(io.StringIO(subprocess.run(
            [bench(), "--list-schemes"], capture_output=True, encoding="utf-8",
            check=True).stdout)))
        cases = [("HarrisList", 21, lambda r: r["marked_chains"] == "yes"),
                 ("NatarajanTree", 13, lambda r: r["neutralised"] != "yes")]
        for rideable, number, runs_under in cases:
            with self.subTest(rideable):
                accepted = [r["name"] for r in listed if runs_under(r)]
                refused = [r["name"] for r in listed if not runs_under(r)]
                self.assertTrue(accepted and refused)
                proc = self.sweep("--rideables", "%s,SortedUnorderedMap" % rideable,
                                  "--trackers", "all", "--threads", "1", "--modes", "1",
                                  "--dry-run")
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                lines = proc.stdout.splitlines()[:-1]
                mine = [l for l in lines if " -r %d " % number in l]
                self.assertEqual(len(mine), len(accepted), proc.stdout)
                self.assertEqual(len(lines) - len(mine), len(listed), proc.stdout)
                for name in refused:
                    self.assertFalse(any("tracker=%s " % name in l + " " for l in mine), name)
                    self.assertIn("%s under %s left out" % (rideable, name), proc.stderr)

    def test_dry_run_shows_the_environment_of_every_run(self):
        over = (os.cpu_count() or 1) + 1
        proc = self.sweep("--rideables", "SortedUnorderedMap", "--threads", "1,%d" % over,
                          "--modes", "16", "--dry-run")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        lines = sorted(proc.stdout.splitlines()[:-1], key=lambda l: l.startswith("NUM_"))
        self.assertEqual(len(lines), 2, proc.stdout)
        program = os.path.abspath(bench())
        self.assertTrue(lines[0].startswith(program + " -r 1 -m 16 -t 1 "), lines[0])
        self.assertTrue(lines[1].startswith("NUM_THREADS=%d %s -r 1 -m 16 -t %d " % (
            over, program, over)), lines[1])
        self.assertFalse(os.path.exists(self.out))
        libs = [(a, lib) for a, lib in (("jemalloc", JEMALLOC), ("mimalloc", MIMALLOC))
                if os.path.exists(lib)]
        available = [a for a, _ in libs]
        if available:
            proc = self.sweep("--rideables", "SortedUnorderedMap", "--threads", "1", "--modes",
                              "16", "--dry-run", "--allocators", ",".join(["system"] + available))
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            lines = sorted(proc.stdout.splitlines()[:-1], key=lambda l: l.startswith("LD_"))
            self.assertEqual(len(lines), 1 + len(available))
            self.assertEqual(len(set(lines)), len(lines), "every allocator's line differs")
            for _, lib in libs:
                self.assertEqual(len([l for l in lines if l.startswith("LD_PRELOAD=%s " % lib)]),
                                 1, lines)

    @unittest.skipUnless(os.path.exists(JEMALLOC), "libjemalloc2 is not installed")
    def test_allocator_is_preloaded_and_recorded(self):
        proc = self.sweep("--rideables", "NatarajanTreeRCEBR", "--threads", "1", "--modes", "16",
                          "--interval", "1", "--allocators", "jemalloc")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        (row,) = read_rows(self.out)
        self.assertEqual((row["allocator"], row["status"]), ("jemalloc", "ok"))

    def test_bad_input_is_refused_before_anything_runs(self):
        not_a_library = os.path.join(self.dir, "not-a-library.so")
        with open(not_a_library, "w") as f:
            f.write("text\n")
        grid = ["--threads", "1", "--modes", "16"]
        cases = [
            (["--rideables", "Unused"] + grid, {}, "placeholder"),
            (["--rideables", "0"] + grid, {}, "placeholder"),
            (["--rideables", "SortedUnorderedMapRCBR"] + grid, {},
             "unknown rideable 'SortedUnorderedMapRCBR' (did you mean SortedUnorderedMapRCIBR?)"),
            (["--rideables", "SortedUnorderedMapRC", "--trackers", "Hazard"] + grid, {},
             "none of the selected rideables takes one"),
            (["--rideables", "SortedUnorderedMap", "--trackers", "hazard"] + grid, {},
             "unknown tracker 'hazard'"),
            (["--rideables", "1", "--threads", "0", "--modes", "16"], {}, "thread counts"),
            (["--rideables", "1", "--threads", "2xcore", "--modes", "16"], {},
             "thread counts must be whole numbers of 1 or more, 'cores' or a multiple such as "
             "'2xcores', not '2xcore'"),
            (["--rideables", "1", "--define", "latency=1"] + grid, {}, "with --latency"),
            (["--rideables", "1", "--threads", "1", "--modes", "28"], {}, "out of range"),
            (["--rideables", "1", "--modes", "16"], {}, "--threads is required"),
            (["--rideables", "1", "--interval", "1.5"] + grid, {}, "interval"),
            (["--rideables", "1", "--define", "tracker=RCU"] + grid, {}, "--trackers"),
            (["--rideables", "1", "--define", "prefill"] + grid, {}, "not KEY=VALUE"),
            (["--rideables", "1", "--allocators", "tcmalloc"] + grid, {}, "unknown allocator"),
            (["--rideables", "1", "--allocators", "jemalloc"] + grid,
             {"SWEEP_JEMALLOC_LIB": os.path.join(self.dir, "missing.so")}, "not installed"),
            (["--rideables", "1", "--allocators", "jemalloc"] + grid,
             {"SWEEP_JEMALLOC_LIB": not_a_library}, "cannot be preloaded"),
            (["nosuchsweep"], {}, "no sweep file"),
            (["--rideables", "1", "--stall", "one"] + grid, {}, "stall must be whole numbers"),
            (["--rideables", "1", "--stall", "1"] + grid, {}, "stalls all its workers"),
            (["--rideables", "1", "--keydist", "zipf:2.5"] + grid, {},
             "key distribution 'zipf:2.5' is neither uniform nor zipf:S with 0 < S <= 2"),
            (["--rideables", "1", "--keydist", "zipf:0"] + grid, {}, "'zipf:0'"),
            (["--rideables", "1", "--keydist", "gauss"] + grid, {}, "'gauss'"),
            (["--rideables", "1", "--define", "stall=1"] + grid, {}, "with --stall"),
            (["--rideables", "1", "--define", "series=/tmp/f"] + grid, {}, "with --series"),
            # A key that no rideable of the grid reads, as reclaimbench says.
            (["--rideables", "2,4", "--define", "epochF=1000"] + grid, {},
             "--define epochF: no run of the grid reads it (reclaimbench warns that its runs "
             "do not use it)"),
        ]
        for args, extra_env, message in cases:
            with self.subTest(args=args, env=extra_env):
                proc = self.sweep(*args, env=dict(os.environ, **extra_env))
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(self.out))
        with self.subTest("no reclaimbench"):
            # Named as asked for, whichever program it is.
            for name in ("reclaimbench", "peerbench"):
                proc = run([SWEEP, "--bench", os.path.join(self.dir, name), "--rideables", "1"]
                           + grid)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("%s not found at %s" % (name, os.path.join(self.dir, name)),
                              proc.stderr)
        with self.subTest("a program that cannot list its schemes"):
            # Lists its rideables and modes as reclaimbench does, but fails
            # --list-schemes: the sweep stops instead of guessing the schemes.
            fake = os.path.join(self.dir, "no-schemes")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\nif [ "$1" = --list-schemes ]; then echo broken >&2; exit 1; '
                        'fi\nexec "%s" "$@"\n' % bench())
            os.chmod(fake, 0o755)
            proc = run([SWEEP, "--bench", fake, "-o", self.out, "--rideables", "1"] + grid)
            self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
            self.assertIn("--list-schemes did not list its schemes (exit status 1): broken",
                          proc.stderr)
            self.assertFalse(os.path.exists(self.out))
        with self.subTest("existing results without --resume"):
            with open(self.out, "w") as f:
                f.write("old,results\n")
            proc = self.sweep("--rideables", "1", *grid)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("exists; add --resume", proc.stderr)
            proc = self.sweep("--rideables", "1", "--resume", *grid)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("does not start with the header", proc.stderr)
            with open(self.out) as f:
                self.assertEqual(f.read(), "old,results\n")


class SweepSafetyTest(TempDirTest):
    """The results file and the machine are safe from the sweep: bad sizes,
    rows that cannot be written, two sweeps on one file, a killed sweep."""

    def sweep(self, *args, env=None, cpus=None, limit=None):
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return subprocess.run([SWEEP, "--bench", bench(), "-o", self.out] + list(args),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=env, timeout=300, preexec_fn=limited if limit else None)

    def test_out_of_bounds_and_unused_settings_are_refused(self):
        grid = ["--rideables", "1", "--threads", "2", "--modes", "16"]
        huge = "9" * 5000  # beyond the digits Python converts to an int
        cases = [
            (grid + ["--repeats", "99999999999999999999"], "repeats '99999999999999999999' is "
             "more than the 1000 a sweep takes"),
            (grid + ["--repeats", huge], "is more than the 1000 a sweep takes"),
            (["--rideables", "1", "--modes", "16", "--threads", "1,100000"],
             "thread count '100000' is more than the 4096 a sweep takes"),
            (["--rideables", "1", "--modes", "16", "--threads", huge],
             "is more than the 4096 a sweep takes"),
            (["--rideables", "1", "--modes", "16", "--threads", "10000xcores"],
             "more than the 4096 a sweep takes"),
            (grid + ["--interval", "86401"], "interval '86401' is more than the 86400"),
            (grid + ["--stall", huge], "stall '999"),
            (["--rideables", huge, "--modes", "16", "--threads", "1"], "out of range"),
            (grid + ["--timeout", "nan"], "--timeout must be a number of seconds more than 0 "
             "and at most 604800, not nan"),
            (grid + ["--timeout", "inf"], "not inf"),
            (grid + ["--timeout", "0"], "not 0.0"),
            (["--rideables", "all", "--trackers", "all", "--modes", "1,2,3,4", "--repeats",
              "10", "--threads", ",".join(map(str, range(1, 401)))],
             # Six tracker-based rideables under every scheme (the grid's
             # size is judged before HarrisList's refused schemes are left
             # out), and the 23 counted ones.
             "the grid holds %d runs, more than the 100000 a sweep takes"
             % ((6 * scheme_count() + 23) * 4 * 10 * 400)),
            # Settings of the object-retire modes given to a mode without them.
            (["--rideables", "1", "--threads", "2", "--modes", "0", "--stall", "1"],
             "--stall 1 is used only by the ObjRetire test modes; test mode 0 "
             "(SequentialRemoveTest:prefill=20K) does not use it"),
            (["--rideables", "1", "--threads", "2", "--modes", "16,22", "--keydist",
              "zipf:0.99", "--latency"], "--keydist zipf:0.99 and --latency are used only by "
             "the ObjRetire test modes; test mode 22 (SequentialRemoveTest:prefill=0) does "
             "not use them"),
            (["--rideables", "1", "--threads", "2", "--modes", "0,23", "--series"],
             "test modes 0 (SequentialRemoveTest:prefill=20K), 23 "
             "(SequentialRemoveTest:prefill=1) do not use it"),
        ]
        for args, message in cases:
            with self.subTest(args=[a[:20] for a in args]):
                proc = self.sweep("--dry-run", *args)
                self.assertEqual(proc.returncode, 2, proc.stdout[-300:] + proc.stderr[-300:])
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(os.listdir(self.dir), [])
        # The same settings on the modes that read them, and the sequential
        # mode without them, are a grid.
        proc = self.sweep("--dry-run", "--rideables", "1", "--threads", "2", "--modes", "16",
                          "--stall", "0,1", "--keydist", "uniform,zipf:1", "--series",
                          "--latency", "--repeats", "1000", "--timeout", "604800")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("4000 runs", proc.stdout)

    def check_row_not_written(self, proc, before, reason):
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("cannot write a row to %s: %s" % (self.out, reason), proc.stderr)
        self.assertIn("stopped after 0 of 1 runs; the run SortedUnorderedMapRC t=1 m=16 #1 is "
                      "lost", proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertNotIn("1 runs, 0 failed", proc.stdout)
        # The part of the row that was written is cut back off.
        with open(self.out) as f:
            self.assertEqual(f.read(), before)

    def test_row_cut_short_by_a_file_size_limit_is_removed_and_the_sweep_stops(self):
        before = padded_results(self.out, 16384)
        # Room for 100 bytes of the row: one short write, then EFBIG.
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes",
                          "16", "--interval", "1", "--resume", limit=16384 + 100)
        self.check_row_not_written(proc, before, "File too large (100 of ")

    def test_full_disk_stops_the_sweep_with_the_file_as_it_was(self):
        disk = self.tmpfs("64k")
        self.out = os.path.join(disk, "results.csv")
        # 50 bytes short of a block: the row fills them, then finds no block.
        before = padded_results(self.out, 4096 - 50)
        fill(disk)
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes",
                          "16", "--interval", "1", "--resume")
        self.check_row_not_written(proc, before, "No space left on device (50 of ")
        # A new results file on the full disk: refused before any run, no file left.
        self.out = os.path.join(disk, "new.csv")
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes",
                          "16", "--interval", "1")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("cannot write the header to %s: No space left on device" % self.out,
                      proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertFalse(os.path.exists(self.out))

    def test_a_second_sweep_on_the_same_file_is_refused(self):
        args = ["--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes", "16",
                "--interval", "1", "--resume"]
        first = subprocess.Popen([SWEEP, "--bench", bench(), "-o", self.out] + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 stdin=subprocess.DEVNULL)
        try:
            # Stopped while it holds its lock, the first sweep is a sweep in
            # the middle of its runs for as long as this test needs.
            lock = self.out + ".lock"
            deadline = time.monotonic() + 120
            while read_text(lock).strip() != str(first.pid):
                self.assertIsNone(first.poll(), "the first sweep ended without its lock")
                self.assertLess(time.monotonic(), deadline, "the first sweep took no lock")
                time.sleep(0.02)
            first.send_signal(signal.SIGSTOP)
            second = self.sweep(*args)
            self.assertEqual(second.returncode, 2, second.stdout + second.stderr)
            self.assertIn("another sweep (pid %d) is writing %s" % (first.pid, self.out),
                          second.stderr)
            self.assertNotIn("runs ->", second.stdout)
        finally:
            first.send_signal(signal.SIGCONT)
            out, err = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0, out + err)
        self.assertEqual(len(read_rows(self.out)), 1)
        # The lock ends with the sweep.
        proc = self.sweep(*args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("0 runs, 1 already done", proc.stdout)
        self.assertEqual(len(read_rows(self.out)), 1)
        # A writer of single rows (reclaimbench -o) holds the results file's
        # own lock while it appends: the sweep's row waits for it, blocked in
        # its flock (as /proc/locks shows), and follows it whole.
        with open(self.out, "a") as other:
            fcntl.flock(other, fcntl.LOCK_EX)
            third = subprocess.Popen([SWEEP, "--bench", bench(), "-o", self.out, "--repeats",
                                      "2"] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 120
            while not flock_waiter(third.pid, os.fstat(other.fileno()).st_ino):
                self.assertIsNone(third.poll(), "the sweep did not wait for the lock")
                self.assertLess(time.monotonic(), deadline, "the sweep never waited")
                time.sleep(0.02)
            with open(self.out) as f:
                rows = f.read().splitlines(keepends=True)
            # The sweep's first row, as repetition 7.
            row = next(csv.DictReader(io.StringIO(rows[0] + rows[1])))
            row["repeat"] = "7"
            csv.DictWriter(other, fieldnames=list(row), lineterminator="\n").writerow(row)
        out, err = third.communicate(timeout=300)
        self.assertEqual(third.returncode, 0, out + err)
        self.assertEqual([r["repeat"] for r in read_rows(self.out)], ["1", "7", "2"])

    def test_killing_the_sweep_ends_its_run(self):
        sweep = subprocess.Popen([SWEEP, "--bench", bench(), "-o", self.out, "--rideables",
                                  "SortedUnorderedMapRC", "--threads", "1", "--modes", "16",
                                  "--interval", "60"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        child = None
        try:
            deadline = time.monotonic() + 120
            while child is None:
                self.assertIsNone(sweep.poll(), "the sweep ended before its run")
                self.assertLess(time.monotonic(), deadline, "the sweep started no run")
                for pid in children(sweep.pid):
                    if "-i\x0060\x00" in cmdline(pid):
                        child = pid
                time.sleep(0.02)
            sweep.kill()
            sweep.wait()
            # The kernel kills the run with the sweep: waiting for it is
            # bounded by far more than that takes, not by a timing guess.
            deadline = time.monotonic() + 30
            while alive(child) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(child), "run %d outlived its killed sweep" % child)
        finally:
            if sweep.poll() is None:
                sweep.kill()
                sweep.wait()
            if child is not None and alive(child):
                os.kill(child, signal.SIGKILL)


class FakeBenchTest(TempDirTest):
    """The sweep against the fake reclaimbench: what happens to its files
    and to it between runs, driven by the fake at the moment a test names."""

    GRID = ["--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes", "1",
            "--interval", "1"]

    def fake(self, *args, on_run=None, do=None, **settings):
        env = dict(os.environ, FAKE_BENCH_COUNTER=os.path.join(self.dir, "runs"))
        if do:
            env.update(FAKE_BENCH_ON_RUN=str(on_run), FAKE_BENCH_DO=do)
        env.update({"FAKE_BENCH_" + k.upper(): v for k, v in settings.items()})
        return run([SWEEP, "--bench", FAKE_BENCH, "-o", self.out] + list(args), env=env)

    def test_program_that_cannot_be_started_stops_the_sweep_with_the_file_whole(self):
        # The program loses its execute permission during run 1, as when a
        # build relinks it: run 2 cannot start, and the sweep stops saying so
        # instead of recording a failure of the run or ending in a traceback.
        bench_copy = os.path.join(self.dir, "reclaimbench")
        shutil.copy(FAKE_BENCH, bench_copy)
        os.chmod(bench_copy, 0o755)
        env = dict(os.environ, FAKE_BENCH_COUNTER=os.path.join(self.dir, "runs"),
                   FAKE_BENCH_ON_RUN="1", FAKE_BENCH_DO="chmod a-x %s" % shlex.quote(bench_copy))
        proc = run([SWEEP, "--bench", bench_copy, "-o", self.out, *self.GRID, "--repeats", "3"],
                   env=env)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("cannot start %s: Permission denied" % bench_copy, proc.stderr)
        self.assertIn("stopped after 1 of 3 runs; the run SortedUnorderedMapRC t=1 m=1 #2 did "
                      "not start and is not recorded, %s holds every run before it" % self.out,
                      proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertEqual([(r["repeat"], r["status"]) for r in read_rows(self.out)], [("1", "ok")])
        # Once the program can be run again, --resume runs the rest.
        os.chmod(bench_copy, 0o755)
        env.pop("FAKE_BENCH_DO")
        proc = run([SWEEP, "--bench", bench_copy, "-o", self.out, *self.GRID, "--repeats", "3",
                    "--resume"], env=env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(sorted(r["repeat"] for r in read_rows(self.out)), ["1", "2", "3"])

    def test_results_file_replaced_deleted_or_overwritten_stops_the_sweep(self):
        other = "time,value\n1,2\n"
        q = shlex.quote
        cases = (
            # (what is done during run 2, what the sweep says, the file at the path after)
            ("mv %s %s" % (q(self.out + ".other"), q(self.out)),
             "was replaced while the sweep wrote it", other),
            ("cat %s > %s" % (q(self.out + ".other"), q(self.out)),
             "no longer starts with the sweep's header", other),
            ("rm %s" % q(self.out), "was deleted while the sweep wrote it", None),
            ("mv %s %s" % (q(self.out), q(self.out + ".kept")),
             "was deleted while the sweep wrote it", None),
        )
        for do, message, after in cases:
            with self.subTest(do=do.replace(self.dir, "")):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                with open(self.out + ".other", "w") as f:
                    f.write(other)
                proc = self.fake(*self.GRID, "--repeats", "3", on_run=2, do=do)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn("%s %s" % (self.out, message), proc.stderr)
                self.assertIn("stopped after 1 of 3 runs; the run SortedUnorderedMapRC t=1 m=1 "
                              "#2 is not recorded, and the rows of the 1 runs before it are in "
                              "the file that was at %s" % self.out, proc.stderr)
                self.assertNotIn("holds every run before it", proc.stderr)
                self.assertNotIn("runs, 0 failed", proc.stdout)
                if after is None:
                    self.assertFalse(os.path.exists(self.out))
                else:
                    self.assertEqual(read_text(self.out), after)
                if os.path.exists(self.out + ".kept"):
                    # The file moved away holds the run before, whole.
                    self.assertEqual([r["repeat"] for r in read_rows(self.out + ".kept")], ["1"])

    def test_warnings_are_kept_and_defines_no_run_reads_are_refused(self):
        # epochf is read by SortedUnorderedMap under RCU only.
        grid = ["--rideables", "SortedUnorderedMap,SortedUnorderedMapRC", "--trackers",
                "RCU,Hazard", "--threads", "1", "--modes", "1", "--interval", "1",
                "--define", "epochf=5"]
        proc = self.fake(*grid)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        warning = "Warning: the setting -d epochf is not used by test mode 1"
        rows = {(r["rideable"], r["tracker"]): r for r in read_rows(self.out)}
        self.assertEqual(rows[("SortedUnorderedMap", "RCU")]["message"], "")
        for key in (("SortedUnorderedMap", "Hazard"), ("SortedUnorderedMapRC", "")):
            self.assertEqual(rows[key]["status"], "ok")
            self.assertTrue(rows[key]["message"].startswith(warning), rows[key]["message"])
        # A failed run keeps its error first, then the warnings.
        os.unlink(self.out)
        proc = self.fake(*grid, fail="no room")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        row = [r for r in read_rows(self.out) if r["tracker"] == "Hazard"][0]
        self.assertEqual(row["status"], "failed")
        self.assertTrue(row["message"].startswith("Error: no room | " + warning),
                        row["message"])
        # A key no run reads, in no rideable of the grid: refused, nothing written.
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        for args, key in ((["--rideables", "SortedUnorderedMapRC"], "epochf"),
                          (["--rideables", "SortedUnorderedMap", "--trackers", "Hazard"],
                           "epochf"),
                          (["--rideables", "1,2"], "epochF")):
            with self.subTest(args=args, key=key):
                proc = self.fake(*args, "--threads", "1", "--modes", "1", "--define",
                                 key + "=1000")
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn("--define %s: no run of the grid reads it" % key, proc.stderr)
                self.assertEqual([n for n in os.listdir(self.dir) if n != "runs"], [])

    def test_run_held_up_past_its_interval_is_flagged_and_plot_can_leave_it_out(self):
        import sys
        sys.path.insert(0, SCRIPTS)
        import sweeplib
        # The margin: half a second, or a fifth of the interval when that is more.
        for interval, elapsed, noisy in ((2, "2.0004", False), (2, "2.49", False),
                                         (2, "2.51", True), (2, "5.06", True),
                                         (10, "11.99", False), (10, "12.01", True),
                                         (1, "", None), (1, "nan", None)):
            with self.subTest(interval=interval, elapsed=elapsed):
                self.assertIs(sweeplib.noisy({"interval": str(interval), "elapsed_s": elapsed}),
                              noisy)
        # The second of three runs of 2 s was stopped for 3 s.
        proc = self.fake("--rideables", "SortedUnorderedMapRC", "--threads", "1", "--modes",
                         "1", "--interval", "2", "--repeats", "3", elapsed="2=5.06")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("warning: SortedUnorderedMapRC t=1 m=1 #2 took 5.06 s for an interval "
                      "of 2 s", proc.stderr)
        rows = read_rows(self.out)
        self.assertEqual([(r["repeat"], r["status"], r["noisy"]) for r in rows],
                         [("1", "ok", "no"), ("2", "ok", "yes"), ("3", "ok", "no")])
        # The provenance line of the locked memory (the stand-in locks as root).
        self.assertEqual({r["memory_locked"] for r in rows},
                         {"yes" if os.geteuid() == 0 else "no"})
        helped = run([PLOT, "--help"])
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertIn("0.5 s or 20% of it", " ".join(helped.stdout.split()))
        figs = os.path.join(self.dir, "figs")
        drawn = run([PLOT, self.out, "-o", figs])
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertIn("1 of the 3 successful runs are noisy", drawn.stdout)
        page = read_text(os.path.join(figs, "report.html"))
        self.assertIn("From <code>%s</code>: 3 successful runs, 0 failed" % self.out, page)
        self.assertIn("<th>memory locked</th><td>%s</td>" % rows[0]["memory_locked"], page)
        drawn = run([PLOT, self.out, "-o", figs, "--exclude-noisy"])
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertIn("left out 1 noisy runs of 3", drawn.stdout)
        self.assertIn("2 successful runs (1 noisy runs, held up past their interval, left out)",
                      read_text(os.path.join(figs, "report.html")))

    def test_words_name_the_link_and_the_signal(self):
        # A dangling symbolic link as the results file.
        os.symlink(os.path.join(self.dir, "gone", "r.csv"), self.out)
        proc = self.fake(*self.GRID)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn("%s is a dangling symbolic link (to %s" % (
            self.out, os.path.join(self.dir, "gone", "r.csv")), proc.stderr)
        self.assertNotIn("File exists", proc.stderr)
        os.unlink(self.out)
        # SIGHUP during the second of three runs: said, the first kept, the
        # run under way ended (the fake waits for it to be killed).
        proc = self.fake(*self.GRID, "--repeats", "3", on_run=2,
                         do="kill -HUP $SWEEP_PID; sleep 30")
        self.assertEqual(proc.returncode, 130, proc.stdout + proc.stderr)
        self.assertIn("interrupted by SIGHUP after 1 of 3 runs; %s holds every finished run"
                      % self.out, proc.stderr)
        self.assertEqual([r["repeat"] for r in read_rows(self.out)], ["1"])
        self.assertEqual(read_text(os.path.join(self.dir, "runs")), "2")
        # SIGHUP during the probe of a define, before any run: said, nothing written.
        os.unlink(self.out)
        os.unlink(os.path.join(self.dir, "runs"))
        proc = self.fake("--rideables", "SortedUnorderedMap", "--threads", "1", "--modes", "1",
                         "--define", "epochf=5", on_run=1, do="kill -HUP $SWEEP_PID; sleep 30")
        self.assertEqual(proc.returncode, 130, proc.stdout + proc.stderr)
        self.assertIn("interrupted by SIGHUP; no run was under way", proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertFalse(os.path.exists(self.out))

    def latin1(self):
        """The environment of a Latin-1 locale, built here with localedef;
        or, where it cannot be, the C locale without Python's UTF-8
        coercion, whose encoding is ASCII."""
        folder = os.path.join(self.dir, "locales")
        os.mkdir(folder)
        made = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                               os.path.join(folder, "en_US.ISO-8859-1")],
                              capture_output=True, text=True) if shutil.which("localedef") \
            else None
        env = dict(os.environ, PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
        env.pop("LANG", None)
        if made is not None and made.returncode == 0:
            env.update(LOCPATH=folder, LC_ALL="en_US.ISO-8859-1")
        else:
            env.update(LC_ALL="C")
        check = subprocess.run(["/usr/bin/python3", "-c",
                                "import locale; print(locale.getpreferredencoding())"],
                               env=env, capture_output=True, text=True)
        self.assertIn(check.stdout.strip(), ("ISO-8859-1", "ANSI_X3.4-1968"), check.stderr)
        return env

    def test_a_latin1_locale_keeps_every_file_utf8(self):
        import sys
        sys.path.insert(0, SCRIPTS)
        import sweeplib
        env = self.latin1()
        env.update(FAKE_BENCH_STDERR="Warning: für 日本".encode("utf-8"))
        env = {k.encode() if isinstance(k, str) else k: v.encode() if isinstance(v, str) else v
               for k, v in env.items()}
        with open(FIXTURE) as f:
            legacy = f.readline().strip().split(",")
        for layout in (legacy, sweeplib.PROVENANCE_LAYOUT_COLUMNS):
            with self.subTest(columns=len(layout)):
                for name in os.listdir(self.dir):
                    if name != "locales":
                        os.unlink(os.path.join(self.dir, name))
                old = dict.fromkeys(layout, "")
                old.update(host="höst-日本", program="fake_reclaimbench",
                           rideable="SortedUnorderedMapRC", rideable_index="2", mode="1",
                           mode_name="ObjRetire:u50:range=200:prefill=100", threads="1",
                           interval="1", repeat="1", allocator="system", status="ok",
                           exit_status="0", throughput_mops="1.5", avg_allocated_nodes="110",
                           message="Warning: ü 日本")
                with open(self.out, "w", encoding="utf-8", newline="") as f:
                    w = csv.DictWriter(f, fieldnames=layout, lineterminator="\n")
                    w.writeheader()
                    w.writerow(old)
                proc = subprocess.run([SWEEP, "--bench", FAKE_BENCH, "-o", self.out, "--resume",
                                       "--rideables", "SortedUnorderedMapRC", "--threads", "1,2",
                                       "--modes", "1", "--interval", "1"],
                                      capture_output=True, env=env, timeout=300)
                out, err = proc.stdout.decode("utf-8", "replace"), \
                    proc.stderr.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertNotIn("Traceback", err)
                self.assertIn("rewrote", err)
                self.assertFalse(os.path.exists(self.out + ".upgrade"))
                with open(self.out, "rb") as f:
                    text = f.read().decode("utf-8")  # UTF-8 throughout, or this raises
                first, second = read_rows(self.out)
                self.assertEqual((first["host"], first["message"]),
                                 ("höst-日本", "Warning: ü 日本"))
                self.assertEqual((second["threads"], second["status"], second["message"]),
                                 ("2", "ok", "Warning: für 日本"))
                self.assertEqual(text.count("日本"), 3)
                # Read again as a results file: by a resume, and by plot.
                again = subprocess.run([SWEEP, "--bench", FAKE_BENCH, "-o", self.out,
                                        "--resume", "--rideables", "SortedUnorderedMapRC",
                                        "--threads", "1,2", "--modes", "1", "--interval", "1"],
                                       capture_output=True, env=env, timeout=300)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn(b"0 runs, 2 already done", again.stdout)
                drawn = subprocess.run([PLOT, self.out, "-o", os.path.join(self.dir, "figs")],
                                       capture_output=True, env=env, timeout=300)
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                self.assertNotIn(b"Traceback", drawn.stderr)
                shutil.rmtree(os.path.join(self.dir, "figs"))

    def order_of(self, path):
        """The runs of a results file by their position: scheme, threads, repetition."""
        rows = sorted(read_rows(path), key=lambda r: int(r["position"]))
        self.assertEqual([int(r["position"]) for r in rows], list(range(len(rows))))
        return [(r["scheme"], r["threads"], r["repeat"]) for r in rows]

    def test_shuffled_order_pairs_identical_schemes_on_a_machine_that_slows_down(self):
        # A machine whose throughput halves every 128 runs, and schemes that
        # are otherwise the same. NIL runs in the first section, RC in the
        # last, so that in the grid's own order NIL always runs twelve runs
        # before RC of the same repetition and thread count.
        sections = os.path.join(self.dir, "drift.ini")
        with open(sections, "w") as f:
            f.write("[DEFAULT]\nthreads = 1, 2, 3, 4\nmodes = 1\ninterval = 1\nrepeats = 16\n"
                    "[first]\nrideables = SortedUnorderedMap\ntrackers = NIL\n"
                    "[middle]\nrideables = SortedUnorderedMap\ntrackers = RCU, Hazard\n"
                    "[last]\nrideables = SortedUnorderedMapRC\n")

        def median_ratio(*args):
            for name in ("runs", "results.csv"):
                if os.path.exists(os.path.join(self.dir, name)):
                    os.unlink(os.path.join(self.dir, name))
            proc = self.fake(sections, *args, halving="128")
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            rows = read_rows(self.out)
            self.assertEqual(len(rows), 256)
            mops = {(r["scheme"], r["threads"], r["repeat"]): float(r["throughput_mops"])
                    for r in rows}
            # Pairs of the same repetition and thread count.
            ratios = sorted(mops[("NIL", t, rep)] / mops[("RC", t, rep)]
                            for t in "1234" for rep in map(str, range(1, 17)))
            return (ratios[31] + ratios[32]) / 2, proc.stdout

        fixed, _ = median_ratio("--order", "fixed")
        self.assertGreater(fixed, 1.05)
        # The default order: NIL and RC as likely to run first; the seed is
        # the clock's (the sweep says which).
        shuffled, said = median_ratio()
        self.assertIn("shuffled order, seed", said)
        self.assertLess(abs(shuffled - 1), 0.03, said.splitlines()[:2])
        interleaved, said = median_ratio("--order", "interleaved")
        self.assertLess(abs(interleaved - 1), 0.03, said.splitlines()[:2])
        # Interleaved: the four schemes of a point (thread count) run back
        # to back in every repetition.
        order = self.order_of(self.out)
        for start in range(0, 256, 4):
            point = order[start:start + 4]
            self.assertEqual(len({(t, rep) for _, t, rep in point}), 1, point)
            self.assertEqual(sorted(s for s, _, _ in point), ["Hazard", "NIL", "RC", "RCU"])

    GRID_OF_ORDER = ["--rideables", "SortedUnorderedMap,SortedUnorderedMapRC", "--trackers",
                     "NIL,RCU,Hazard", "--threads", "1,2,3", "--modes", "1", "--interval", "1",
                     "--repeats", "3"]

    def test_seed_fixes_the_order_and_resume_goes_on_in_it(self):
        orders = {}
        for seed, order in (("5", "shuffled"), ("5", "shuffled"), ("6", "shuffled"),
                            ("5", "fixed"), ("5", "interleaved")):
            for name in os.listdir(self.dir):
                os.unlink(os.path.join(self.dir, name))
            proc = self.fake(*self.GRID_OF_ORDER, "--seed", seed, "--order", order)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertIn("%s order, seed %s" % (order, seed), proc.stdout)
            rows = read_rows(self.out)
            self.assertEqual({(r["seed"], r["order"]) for r in rows}, {(seed, order)})
            self.assertEqual(self.order_of(self.out), [(r["scheme"], r["threads"], r["repeat"])
                                                      for r in rows])
            got = self.order_of(self.out)
            if (seed, order) in orders:
                self.assertEqual(got, orders[(seed, order)])
            orders[(seed, order)] = got
            # Repetitions stay the outer loop, each a whole grid.
            self.assertEqual([rep for _, _, rep in got], [str(i // 12 + 1) for i in range(36)])
        self.assertNotEqual(orders[("5", "shuffled")], orders[("6", "shuffled")])
        self.assertNotEqual(orders[("5", "shuffled")], orders[("5", "fixed")])
        # Each repetition a permutation of its own.
        shuffled = orders[("5", "shuffled")]
        self.assertNotEqual([s[:2] for s in shuffled[:12]], [s[:2] for s in shuffled[12:24]])
        self.assertEqual(orders[("5", "fixed")][:4], [("NIL", "1", "1"), ("RCU", "1", "1"),
                                                      ("Hazard", "1", "1"), ("RC", "1", "1")])
        # Cut short during the eleventh run, then resumed without --seed:
        # the runs left keep their places, and the file ends as an
        # uninterrupted sweep with that seed.
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        proc = self.fake(*self.GRID_OF_ORDER, "--seed", "5", on_run=11,
                         do="kill -TERM $SWEEP_PID; sleep 30")
        self.assertEqual(proc.returncode, 130, proc.stdout + proc.stderr)
        self.assertEqual(len(read_rows(self.out)), 10)
        for args, option, given, kept in (
                (["--seed", "6"], "--seed", "6", "5"),
                (["--order", "fixed"], "--order", "fixed", "shuffled")):
            with self.subTest(args=args):
                proc = self.fake(*self.GRID_OF_ORDER, "--resume", *args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn("%s %s: the runs in %s ran with %s %s; --resume goes on in their "
                              "order" % (option, given, self.out, option, kept), proc.stderr)
                self.assertEqual(len(read_rows(self.out)), 10)
        proc = self.fake(*self.GRID_OF_ORDER, "--resume")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("26 runs, 10 already done", proc.stdout)
        self.assertIn("shuffled order, seed 5", proc.stdout)
        positions = [int(r["position"]) for r in read_rows(self.out)]
        self.assertEqual(positions, list(range(36)))
        self.assertEqual(self.order_of(self.out), orders[("5", "shuffled")])
        # Bad seeds and orders are refused.
        for args, message in ((["--seed", "-1"], "the seed is a whole number of 0 or more, "
                               "not '-1'"),
                              (["--seed", "1" * 30], "seed '%s' is more than" % ("1" * 30)),
                              (["--order", "random"], "invalid choice: 'random'")):
            with self.subTest(args=args):
                proc = self.fake(*self.GRID_OF_ORDER, "-o", os.path.join(self.dir, "n.csv"),
                                 *args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "n.csv")))

    def test_latency_histograms_reach_the_rows_and_the_plot(self):
        proc = self.fake(*self.GRID, "--latency", "--repeats", "2",
                         histogram="30:5 60:4 2000:1")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        self.assertEqual([(r["latency_get_histogram"], r["latency_insert_histogram"],
                           r["latency_remove_histogram"]) for r in rows],
                         [("30:5 60:4 2000:1", "30:5 60:4 2000:1", "")] * 2)
        figs = os.path.join(self.dir, "figs")
        drawn = run([PLOT, self.out, "-o", figs, "--dump-data"])
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        with open(os.path.join(figs, "figures.json")) as f:
            panels = json.load(f)["latency_cdf"]["panels"]
        self.assertEqual([p["lines"]["RC"] for p in panels],
                         [dict(color=panels[0]["lines"]["RC"]["color"], source="histograms",
                               points=[[0.03, 0.5], [0.06, 0.1], [2.0, 0.05]])] * 2)

    def test_machine_state_provenance_and_placement_are_recorded(self):
        import sys
        sys.path.insert(0, SCRIPTS)
        import sweeplib
        before = time.time()
        # Eight units: two workers and the monitor each have one, so a
        # worker left behind (run 2) marks the run noisy; a stalled worker
        # (run 3, three threads, one stalled) counts nothing and is no
        # imbalance.
        args = ["--rideables", "SortedUnorderedMapRC", "--modes", "1", "--interval", "1",
                "--order", "fixed"]
        proc = self.fake(*args, "--threads", "2", "--repeats", "2", "--placement",
                         "default,dfs", units="8", ops="1=600:800:1000,2=900:300,3=5:7")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        proc = self.fake(*args, "--resume", "--threads", "3", "--stall", "1", units="8",
                         ops="5=700:800:0")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        after = time.time()
        self.assertEqual([(r["placement"], r["repeat"], r["ops_each"], r["ops_min_over_median"],
                           r["noisy"]) for r in rows],
                         [("default", "1", "600;800", "0.857", "no"),
                          ("dfs", "1", "900;300", "0.500", "no"),
                          ("default", "2", "5;7", "0.833", "no"),
                          ("dfs", "2", "750000;750000", "1.000", "no"),
                          ("default", "1", "700;800;0", "0.933", "no")])
        self.assertIn("-a dfs", rows[1]["command"])
        self.assertNotIn("-a", rows[0]["command"].split())
        for r in rows:
            for column in ("load1_start", "load1_end", "steal_s"):
                self.assertGreaterEqual(float(r[column]), 0, column)
            self.assertGreaterEqual(int(r["nivcsw"]), 0)
            self.assertEqual(r["libc_version"], os.confstr("CS_GNU_LIBC_VERSION").split()[-1])
            self.assertEqual(r["allocator_version"], "")
            self.assertEqual(r["repeats"], "2" if r["threads"] == "2" else "1")
            started = datetime.datetime.fromisoformat(r["started_at"])
            self.assertEqual(started.utcoffset(), datetime.timedelta(0))
            self.assertTrue(before - 1 <= started.timestamp() <= after + 1, r["started_at"])
        # An imbalance below the threshold is noisy, with the reason said.
        proc = self.fake(*args, "--resume", "--threads", "2", "--repeats", "3", units="8",
                         ops="6=100:700")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("#3 a worker did 25% of the median worker's operations: it was held up",
                      proc.stderr)
        self.assertEqual(read_rows(self.out)[-1]["noisy"], "yes")
        figs = os.path.join(self.dir, "figs")
        drawn = run([PLOT, self.out, "-o", figs, "--exclude-noisy"])
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertIn("left out 1 noisy runs of 6", drawn.stdout)
        # Steal time and imbalance against their thresholds; a row that
        # tells neither (an earlier layout's) is judged by its elapsed time.
        base = {"interval": "2", "elapsed_s": "2.0004", "wall_s": "2.5", "threads": "3",
                "cores": "8", "cpu_set": "8 usable (0-7), threads on 0-3"}
        for change, noisy in (({}, False), ({"steal_s": "0.49"}, False),
                              ({"steal_s": "0.51"}, True),
                              ({"steal_s": "0.51", "cpu_set": ""}, False),
                              ({"steal_s": "1.01", "cpu_set": ""}, True),
                              ({"ops_min_over_median": "0.51"}, False),
                              ({"ops_min_over_median": "0.49"}, True),
                              ({"ops_min_over_median": "0.1", "threads": "4"}, False),
                              ({"ops_min_over_median": "0.1",
                                "cpu_set": "8 usable (0-7), threads on 0"}, False),
                              ({"elapsed_s": "", "steal_s": "0.6"}, True),
                              ({"elapsed_s": "", "ops_min_over_median": "0.9"}, False),
                              ({"elapsed_s": ""}, None)):
            with self.subTest(change=change):
                self.assertIs(sweeplib.noisy(dict(base, **change)), noisy)
        # A placement the program does not know is refused.
        proc = self.fake(*args, "--threads", "1", "--placement", "default,dsf",
                         "-o", os.path.join(self.dir, "n.csv"))
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn("unknown placement 'dsf' (did you mean dfs?)", proc.stderr)

    def test_allocator_version_is_its_packages(self):
        if not os.path.exists(JEMALLOC):
            self.skipTest("jemalloc is not installed (%s)" % JEMALLOC)
        owner = subprocess.run(["dpkg-query", "-S", JEMALLOC], capture_output=True, text=True)
        if owner.returncode != 0:
            self.skipTest("dpkg does not know %s" % JEMALLOC)
        package = owner.stdout.split(": ")[0]
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                                 capture_output=True, text=True, check=True).stdout
        args = ["--rideables", "SortedUnorderedMapRC", "--modes", "1", "--interval", "1",
                "--threads", "1", "--allocators", "system,jemalloc"]
        proc = self.fake(*args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(sorted((r["allocator"], r["allocator_version"])
                                for r in read_rows(self.out)),
                         [("jemalloc", version), ("system", "")])
        # A library of one's own belongs to no package.
        own = os.path.join(self.dir, "libjemalloc.so.2")
        shutil.copy(JEMALLOC, own)
        env = dict(os.environ, SWEEP_JEMALLOC_LIB=own)
        proc = run([SWEEP, "--bench", FAKE_BENCH, "-o", os.path.join(self.dir, "own.csv")]
                   + args, env=env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual({r["allocator_version"] for r in read_rows(
            os.path.join(self.dir, "own.csv"))}, {""})

    def test_every_earlier_layout_is_rewritten_and_its_runs_count(self):
        import sys
        sys.path.insert(0, SCRIPTS)
        import sweeplib
        for layout in sweeplib.LAYOUTS[1:]:
            with self.subTest(columns=len(layout)):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                old = dict.fromkeys(layout, "")
                old.update(started="2026-12-21T08:00:00+00:00", host="old",
                           program="fake_reclaimbench", rideable="SortedUnorderedMapRC",
                           rideable_index="2", scheme="RC", mode="1",
                           mode_name="ObjRetire:u50:range=200:prefill=100", threads="1",
                           interval="1", repeat="1", allocator="system", status="ok",
                           exit_status="0", throughput_mops="1.5", elapsed_s="1.0004")
                with open(self.out, "w", newline="") as f:
                    w = csv.DictWriter(f, fieldnames=layout, lineterminator="\n")
                    w.writeheader()
                    w.writerow(old)
                proc = self.fake("--resume", "--rideables", "SortedUnorderedMapRC", "--threads",
                                 "1,2", "--modes", "1", "--interval", "1", "--seed", "3")
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("1 runs, 1 already done", proc.stdout)
                self.assertIn("rewrote", proc.stderr)
                with open(self.out, newline="") as f:
                    self.assertEqual(next(csv.reader(f)), sweeplib.RESULT_COLUMNS)
                first, second = read_rows(self.out)
                self.assertEqual({c: first[c] for c in sweeplib.ORDER_COLUMNS},
                                 dict.fromkeys(sweeplib.ORDER_COLUMNS, ""))
                self.assertEqual((first["host"], first["throughput_mops"]), ("old", "1.5"))
                self.assertEqual((second["threads"], second["placement"], second["seed"],
                                  second["order"], second["position"], second["repeats"]),
                                 ("2", "default", "3", "shuffled", "1", "1"))
                # Read again: by the sweep (nothing left to run) and by plot.
                proc = self.fake("--resume", "--rideables", "SortedUnorderedMapRC", "--threads",
                                 "1,2", "--modes", "1", "--interval", "1")
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("0 runs, 2 already done", proc.stdout)
                drawn = run([PLOT, self.out, "-o", os.path.join(self.dir, "figs")])
                self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
                shutil.rmtree(os.path.join(self.dir, "figs"))


class UnprivilegedTest(TempDirTest):
    """The main path of the sweep and the plot as an ordinary user with the
    kernel's default locked-memory limit (8 MiB), in a folder that user
    owns: the way most users run them, where locking memory is refused."""

    USER, GROUP = "nobody", "nogroup"
    MEMLOCK = 8 << 20

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("not root: the test becomes the unprivileged user %s with setpriv, "
                          "which needs root" % self.USER)
        import grp
        import pwd
        try:
            self.uid = pwd.getpwnam(self.USER).pw_uid
            self.gid = grp.getgrnam(self.GROUP).gr_gid
        except KeyError:
            self.skipTest("no unprivileged user %s and group %s on this machine"
                          % (self.USER, self.GROUP))
        if not shutil.which("setpriv"):
            self.skipTest("no setpriv (util-linux) to become %s" % self.USER)
        os.chown(self.dir, self.uid, self.gid)

    def as_user(self, cmd):
        def limit():
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (self.MEMLOCK, self.MEMLOCK))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
               "LANG": "C.UTF-8"}
        return subprocess.run(["setpriv", "--reuid=%s" % self.USER, "--regid=%s" % self.GROUP,
                               "--clear-groups", "--"] + cmd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=env, timeout=300, preexec_fn=limit,
                              cwd=self.dir)

    def test_sweep_and_plot_run_as_an_ordinary_user(self):
        whoami = self.as_user(["/usr/bin/python3", "-c", "import os, resource; print(os.geteuid(), "
                               "resource.getrlimit(resource.RLIMIT_MEMLOCK)[0])"])
        self.assertEqual(whoami.stdout.split(), [str(self.uid), str(self.MEMLOCK)],
                         whoami.stderr)
        grid = [SWEEP, "--bench", bench(), "-o", self.out, "--rideables",
                "SortedUnorderedMapRC", "--threads", "1,2", "--modes", "1", "--interval", "1",
                "--series"]
        proc = self.as_user(grid)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rows = read_rows(self.out)
        self.assertEqual(len(rows), 2)
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertGreater(float(r["throughput_mops"]), 0)
            self.assertGreater(int(r["series_samples"]), 0)
            self.assertIn(r["memory_locked"], ("yes", "no"), r)
        self.assertEqual(os.stat(self.out).st_uid, self.uid)
        proc = self.as_user(grid + ["--resume"])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("0 runs, 2 already done", proc.stdout)
        drawn = self.as_user([PLOT, self.out, "-o", os.path.join(self.dir, "figs")])
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "figs", "report.html")))


def flock_waiter(pid, inode):
    """Whether process pid waits in flock for the file of that inode."""
    for line in read_text("/proc/locks").splitlines():
        fields = line.split()
        if len(fields) > 5 and fields[1] == "->" and fields[2] == "FLOCK" and \
                fields[5] == str(pid) and fields[6].rsplit(":", 1)[-1] == str(inode):
            return True
    return False


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def children(pid):
    """The processes whose parent is pid, from /proc/*/stat."""
    out = []
    for name in os.listdir("/proc"):
        fields = read_text("/proc/%s/stat" % name).rsplit(")", 1)[-1].split() \
            if name.isdigit() else []
        if len(fields) > 1 and fields[1] == str(pid):
            out.append(int(name))
    return out


def cmdline(pid):
    return read_text("/proc/%d/cmdline" % pid)


def alive(pid):
    """Whether the process runs: a zombie that its new parent has not yet
    reaped has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class PlotTest(TempDirTest):
    def test_plot_turns_a_fixed_csv_into_figures_and_report(self):
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, FIXTURE, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        names = ["throughput", "allocated_nodes", "peak_memory"]
        self.assertEqual(sorted(n for n in os.listdir(figs) if not n.startswith("table-")),
                         sorted(["report.html"] + [n + ext for n in names
                                                   for ext in (".png", ".svg")]))
        for n in names:
            with open(os.path.join(figs, n + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            root = ET.parse(os.path.join(figs, n + ".svg")).getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        for n in names:
            self.assertIn('src="%s.svg"' % n, page)
        cells = lambda row: re.findall(r"<td[^>]*>([^<]*)</td>", row)
        rows = [cells(r) for r in re.findall(r"<tr><td.*?</tr>", page)]
        medians = {(r[0], r[1], r[2], r[3]): r[4:6] + r[8:] for r in report_table(page, "Medians")}
        m3 = "ObjRetire:u50:range=200K:prefill=100K"
        # runs, median, min, max of the throughput, then nodes and memory.
        self.assertEqual(medians[("hash map", m3, "Hazard", "2")],
                         ["3", "2.000", "1.000", "9.000", "100020.0", "58.6"])
        self.assertEqual(medians[("hash map", m3, "RCEBR", "1")],
                         ["3", "2.500", "2.000", "3.000", "120000.0", "50.8"])
        # A NaN average is left out of the median; the failed run is listed apart.
        self.assertEqual(medians[("tree", m3, "RCU", "1")][:5],
                         ["1", "1.250", "1.250", "1.250", ""])
        self.assertEqual(len(medians), 8)
        self.assertNotIn("500.000", page)
        self.assertIn("NatarajanTreeRCHP", page)
        self.assertIn("&quot;prefill&quot; must not exceed &quot;range&quot;", page)

    def test_plot_draws_series_and_stall_comparison_from_fixed_files(self):
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, STALL_FIXTURE, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # RCEBR and RCU ran alike: the counted variant against its manual one.
        names = ["throughput", "allocated_nodes", "peak_memory", "counted_vs_manual",
                 "stall_comparison", "time_series"]
        self.assertEqual(sorted(n for n in os.listdir(figs) if not n.startswith("table-")),
                         sorted(["report.html"] + [n + ext for n in names
                                                   for ext in (".png", ".svg")]))
        ids = lambda name: {e.get("id") for e in ET.parse(os.path.join(figs, name + ".svg"))
                            .getroot().iter() if e.get("id")}
        panel = "hash_map-ObjRetire:u50:range_8192:prefill_4096-t2-uniform-"
        # A line per series file, in the panel of its stall; none for the run without one.
        self.assertEqual({i for i in ids("time_series") if i.startswith("series-")},
                         {"series-" + panel + x for x in (
                             "Hazard-stall0-r1", "Hazard-stall1-r1", "Hazard-stall1-r2",
                             "RCU-stall0-r1", "RCU-stall1-r1", "RCEBR-stall0-r1",
                             "RCEBR-stall1-r1")})
        # Average and peak bars for every scheme, stalled and not; the zipf run
        # has no stalled twin and is left out.
        self.assertEqual({i for i in ids("stall_comparison") if i.startswith(("avg-", "peak-"))},
                         {"%s-%s%s-stall%d" % (m, panel, s, n) for m in ("avg", "peak")
                          for s in ("Hazard", "RCU", "RCEBR") for n in (0, 1)})
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        for n in names:
            self.assertIn('src="%s.svg"' % n, page)
        cells = lambda row: re.findall(r"<td[^>]*>([^<]*)</td>", row)
        table = page[page.index("<h2>Stalled workers</h2>"):]
        rows = {(r[4], r[5]): r[6:10] for r in report_table(page, "Stalled workers")}
        # runs, then the medians of throughput, average and peak allocated nodes.
        self.assertEqual(rows, {
            ("Hazard", "0"): ["1", "4.000", "4100.0", "4120"],
            ("Hazard", "1"): ["2", "2.500", "4200.0", "4235"],
            ("RCU", "0"): ["1", "5.000", "4300.0", "4500"],
            ("RCU", "1"): ["1", "2.500", "60000.0", "120000"],
            ("RCEBR", "0"): ["1", "3.000", "4200.0", "4250"],
            ("RCEBR", "1"): ["1", "1.500", "50000.0", "100000"]})
        # The thread figures tell the settings apart in their line labels.
        medians = [cells(r) for r in re.findall(r"<tr><td.*?</tr>", page[:page.index(
            "<h2>Stalled workers</h2>")])]
        self.assertIn("Hazard / stall 1 / uniform / series", {r[2] for r in medians})
        self.assertIn("Hazard / stall 0 / zipf:0.99 / no series", {r[2] for r in medians})

    def test_plot_draws_held_back_relative_cost_and_latency_from_a_fixed_file(self):
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, MEASURES_FIXTURE, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        names = ["throughput", "held_back_bytes", "held_back_nodes", "held_back_peak_nodes",
                 "memory_above_baseline", "relative_to_nil", "counted_vs_manual", "tail_latency",
                 "latency_cdf", "summary"]
        self.assertEqual(sorted(n for n in os.listdir(figs) if not n.startswith("table-")),
                         sorted(["report.html"] + [n + ext for n in names
                                                   for ext in (".png", ".svg")]))
        ids = lambda name: {e.get("id") for e in ET.parse(os.path.join(figs, name + ".svg"))
                            .getroot().iter() if e.get("id")}
        # Titles from the effective key range and prefill.
        wide = "hash_map:_50_updates_200K_keys_100K_prefilled"
        self.assertIn("line-hash_map:_50_updates_2K_keys_1K_prefilled-RCU", ids("throughput"))
        self.assertEqual({i for i in ids("counted_vs_manual") if i.startswith("line-")},
                         {"line-%s-%s" % (wide, p) for p in ("RCHP_Hazard", "RCEBR_RCU")})
        self.assertEqual({i for i in ids("relative_to_nil") if i.startswith("line-")},
                         {"line-%s-%s" % (wide, s) for s in ("RCU", "Hazard", "RCHP", "RCEBR")})
        # The processing units end at 2 threads, inside the axis of 1 to 4.
        self.assertIn("cores-2", ids("throughput"))
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        for n in names:
            self.assertIn('src="%s.svg"' % n, page)
        self.assertIn("0123456789abcdef0123456789abcdef01234567 (uncommitted changes)", page)
        self.assertIn("<th>CPU set</th><td>2 usable (0-1), threads on 0-1</td>", page)
        # Throughput over NIL's, and each counted variant over its manual one:
        # the median of the ratios of repetitions of the same turn.
        relative = {(r[2], r[3]): r[4] for r in report_table(page, "Relative cost")}
        self.assertEqual(relative, {
            ("RCU", "1"): "0.750", ("RCU", "2"): "0.775", ("RCU", "4"): "0.500",
            ("Hazard", "1"): "0.500", ("Hazard", "2"): "0.500", ("Hazard", "4"): "0.500",
            ("RCHP", "1"): "0.250", ("RCEBR", "1"): "0.375", ("RCEBR", "2"): "0.388",
            ("RCEBR", "4"): "0.250", ("RCHP / Hazard", "1"): "0.500",
            ("RCEBR / RCU", "1"): "0.500", ("RCEBR / RCU", "2"): "0.500",
            ("RCEBR / RCU", "4"): "0.500"})
        held = {(r[1], r[2], r[3]): r[4:] for r in report_table(page, "Memory held back")}
        # runs, node bytes, average and peak nodes, average KiB (and its
        # interval), peak KiB, resident MiB above the baseline.
        self.assertEqual(held[("ObjRetire:u50:range=200K:prefill=100K", "RCEBR", "2")],
                         ["2", "24", "6000.0", "12000", "140.6", "140.6", "140.6", "281.2",
                          "1.11"])
        self.assertEqual(held[("ObjRetire:u50:range=200K:prefill=100K (range=2000, "
                               "prefill=1000)", "RCU", "2")],
                         ["1", "16", "4000.0", "8000", "62.5", "62.5", "62.5", "125.0", "1.04"])
        latency = {(r[2], r[3], r[4]): r[5:] for r in report_table(page, "Latency")
                   if r[1] == "ObjRetire:u50:range=200K:prefill=100K"}
        self.assertEqual(latency[("NIL", "4", "removes")],
                         ["2", "1000", "300", "4000", "8000", "80000"])
        # Three kinds for each scheme and thread count of the run.
        self.assertEqual(len(latency), 13 * 3)

    def test_plot_puts_update_share_key_range_or_periods_on_the_x_axis(self):
        rows = read_rows(MEASURES_FIXTURE)
        extra = []
        for r, (mode, name, defines) in zip(rows[:3], (
                (8, "ObjRetire:u10:range=200K:prefill=100K", ""),
                (16, "ObjRetire:u50:range=8192:prefill=4096", "epochf=50"),
                (3, "ObjRetire:u50:range=200K:prefill=100K", "emptyf=10 epochf=300"))):
            extra.append(dict(r, mode=str(mode), mode_name=name, defines=defines, threads="1",
                              scheme="NIL"))
        data = os.path.join(self.dir, "axes.csv")
        with open(data, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            for r in rows + extra:
                # Without latency the plots have fewer figures to draw.
                w.writerow({k: "" if k.startswith("latency_") else v for k, v in r.items()})
        cases = [("update", {"10", "50"}), ("range", {"2000", "8192", "200000"}),
                 ("epochf", {"50", "150", "300"}), ("emptyf", {"10", "30"})]
        # The four plots run at once.
        procs = {axis: subprocess.Popen([PLOT, data, "--x", axis, "-o",
                                         os.path.join(self.dir, "figs-" + axis)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True)
                 for axis, _ in cases}
        outputs = {axis: p.communicate(timeout=300)[0] for axis, p in procs.items()}
        for axis, xs in cases:
            with self.subTest(axis=axis):
                self.assertEqual(procs[axis].returncode, 0, outputs[axis])
                with open(os.path.join(self.dir, "figs-" + axis, "report.html")) as f:
                    page = f.read()
                self.assertIn("<th>%s</th>" % axis, page)
                medians = report_table(page, "Medians")
                self.assertEqual({r[3] for r in medians}, xs)
                # The axis's own define does not split the lines.
                self.assertFalse(any(axis + "=" in r[2] for r in medians), medians)
        ids = {e.get("id") for e in ET.parse(os.path.join(self.dir, "figs-range",
                                                          "throughput.svg")).getroot().iter()
               if e.get("id")}
        # Against the key range, a panel per update share and thread count; the
        # lines tell the define sets apart.
        self.assertIn("line-hash_map:_50_updates_1_thread-NIL_-", ids)
        self.assertIn("line-hash_map:_50_updates_1_thread-NIL_emptyf_10_epochf_300", ids)

    def test_plot_marks_range_queries_answered_by_searches(self):
        """In range-query workloads the tracker-based tree under Hazard,
        HazardOpt and HE runs another algorithm: its lines carry a dagger and
        diamonds, the figures and the report a footnote; the same schemes
        without range queries, and the counted trees, are not marked."""
        rows = read_rows(MEASURES_FIXTURE)
        template = dict(rows[0], structure="tree", threads="1", repeat="1", defines="")
        tree = []
        for mode, name in ((24, "ObjRetire:u50rq50:range=200K:prefill=100K"),
                           (3, "ObjRetire:u50:range=200K:prefill=100K")):
            for rideable, scheme, tp in (("NatarajanTree", "NIL", "4.0"),
                                         ("NatarajanTree", "RCU", "3.0"),
                                         ("NatarajanTree", "Hazard", "1.0"),
                                         ("NatarajanTree", "HE", "1.5"),
                                         ("NatarajanTreeRCHP", "RCHP", "2.0")):
                tree.append(dict(template, rideable=rideable, scheme=scheme,
                                 tracker=scheme if rideable == "NatarajanTree" else "",
                                 mode=str(mode), mode_name=name, throughput_mops=tp))
        data = os.path.join(self.dir, "rq.csv")
        with open(data, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            for r in tree:
                w.writerow({k: "" if k.startswith("latency_") else v for k, v in r.items()})
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, data, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

        def svg(name):
            return ET.parse(os.path.join(figs, name + ".svg")).getroot()
        ids = lambda name: {e.get("id") for e in svg(name).iter() if e.get("id")}
        rq = "tree:_50_updates_50_range_queries_200K_keys_100K_prefilled"
        plain = "tree:_50_updates_200K_keys_100K_prefilled"
        # One thread count: a bar per line.
        lines = {"line-" + i[4:] for i in ids("throughput") if i.startswith("bar-")}
        self.assertEqual(lines, {"line-%s-%s" % (rq, s) for s in
                                 ("NIL", "RCU", "Hazard_dagger", "HE_dagger", "RCHP")} |
                         {"line-%s-%s" % (plain, s) for s in ("NIL", "RCU", "Hazard", "HE",
                                                               "RCHP")})
        for name in ("throughput", "relative_to_nil", "counted_vs_manual"):
            with self.subTest(figure=name):
                self.assertIn("footnote-searches-range", ids(name))
        # The ratio of the counted tree over a marked Hazard line is marked too.
        self.assertIn("line-%s-RCHP_Hazard_dagger" % rq, ids("counted_vs_manual"))
        self.assertIn("line-%s-RCHP_Hazard" % plain, ids("counted_vs_manual"))
        with open(os.path.join(figs, "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn('<p id="searches-range-note">', page)
        self.assertIn("successive searches from the root", page)
        medians = {(r[1], r[2]): r[5] for r in report_table(page, "Medians")}
        self.assertEqual(medians[("ObjRetire:u50rq50:range=200K:prefill=100K", "Hazard \u2020")],
                         "1.000")
        self.assertEqual(medians[("ObjRetire:u50:range=200K:prefill=100K", "Hazard")], "1.000")
        self.assertIn(("ObjRetire:u50rq50:range=200K:prefill=100K", "RCU"), medians)
        self.assertIn(("ObjRetire:u50rq50:range=200K:prefill=100K", "RCHP"), medians)
        relative = {(r[1], r[2]) for r in report_table(page, "Relative cost")}
        with_rq = "50% updates, 50% range queries, 200K keys, 100K prefilled"
        self.assertLessEqual({(with_rq, "Hazard \u2020"), (with_rq, "HE \u2020"),
                              (with_rq, "RCHP / Hazard \u2020"), (with_rq, "RCU")}, relative)
        self.assertIn(("50% updates, 200K keys, 100K prefilled", "RCHP / Hazard"), relative)

        # Without range queries in the file nothing is marked or footnoted.
        data = os.path.join(self.dir, "plain.csv")
        with open(data, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            for r in tree:
                if r["mode"] == "3":
                    w.writerow({k: "" if k.startswith("latency_") else v for k, v in r.items()})
        figs = os.path.join(self.dir, "figs-plain")
        proc = run([PLOT, data, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertNotIn("footnote-searches-range", ids("throughput"))
        with open(os.path.join(figs, "report.html"), encoding="utf-8") as f:
            self.assertNotIn("\u2020", f.read())

    def test_plot_tells_what_each_measurement_costs_and_draws_throughput_over_time(self):
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, OVERHEAD_FIXTURE, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        # runs with/without, their median throughputs, and the cost: 1 minus
        # the median ratio of the runs of each turn.
        cost = {r[3]: r[4:] for r in report_table(page, "What the measurements cost")}
        self.assertEqual({k: v[:4] for k, v in cost.items()},
                         {"monitor": ["2/2", "10.000", "10.150", "1.48"],
                          "series": ["2/2", "9.850", "10.000", "1.50"],
                          "latency": ["2/2", "10.000", "10.000", "0.00"]})
        # The quartiles of two pairs' costs: 1.0 and 2.0 for the series.
        self.assertEqual(cost["series"][4], "1.25 to 1.75")
        ids = {e.get("id") for e in ET.parse(os.path.join(figs, "time_series.svg"))
               .getroot().iter() if e.get("id")}
        panel = "hash_map-ObjRetire:u1:range_8192:prefill_4096-t1-uniform-"
        self.assertEqual({i for i in ids if i.startswith("throughput-")},
                         {"throughput-%sRCU-stall0-r%d" % (panel, n) for n in (1, 2)})

    def test_plot_refuses_a_broken_series_file(self):
        data = os.path.join(self.dir, "data")
        shutil.copytree(os.path.dirname(STALL_FIXTURE), data)
        results = os.path.join(data, os.path.basename(STALL_FIXTURE))
        series = os.path.join(data, "stall_input-series", "SortedUnorderedMap-RCU-s1-r1.csv")
        def write(text):
            with open(series, "w") as f:
                f.write(text)

        def sparse(size):
            with open(series, "w") as f:
                f.truncate(size)

        cases = [(lambda: write("time_us,allocated_nodes\n0,4096\n250040,lots\n"),
                  "SortedUnorderedMap-RCU-s1-r1.csv, line 3: '250040,lots' is not two whole "
                  "numbers"),
                 (lambda: write("time,nodes\n0,4096\n"), "does not start with the header"),
                 (lambda: os.symlink("/dev/zero", series),
                  "SortedUnorderedMap-RCU-s1-r1.csv is not a regular file"),
                 # Refused, not waited on for a writer.
                 (lambda: os.mkfifo(series), "SortedUnorderedMap-RCU-s1-r1.csv is not a regular "
                  "file"),
                 (lambda: sparse(256 * 1024 * 1024 + 1), "SortedUnorderedMap-RCU-s1-r1.csv is "
                  "268435457 bytes, more than the 256 MiB read"),
                 (lambda: None, "cannot read series file")]
        for setup, message in cases:
            with self.subTest(message=message):
                if os.path.lexists(series):
                    os.unlink(series)
                setup()
                figs = os.path.join(self.dir, "figs")
                proc = run([PLOT, results, "-o", figs])
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(os.listdir(figs) if os.path.exists(figs) else [], [],
                                 "no figure of a plot that failed")

    def test_plot_refuses_files_it_cannot_draw(self):
        wrong = os.path.join(self.dir, "wrong.csv")
        with open(wrong, "w") as f:
            f.write("affinity,archbits,cores\n,64,15\n")
        only_failed = os.path.join(self.dir, "failed.csv")
        with open(FIXTURE) as f:
            lines = f.read().splitlines(keepends=True)
        with open(only_failed, "w") as f:
            f.write(lines[0] + lines[-1])
        no_threads = os.path.join(self.dir, "no-threads.csv")
        with open(FIXTURE) as f, open(no_threads, "w") as out:
            for line in f:
                fields = next(csv.reader([line]))
                del fields[10]  # "threads"
                csv.writer(out, lineterminator="\n").writerow(fields)
        sequential = os.path.join(self.dir, "sequential.csv")
        with open(FIXTURE, newline="") as f:
            rows = list(csv.DictReader(f))
        with open(sequential, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            w.writerow(dict(rows[0], mode="0", mode_name="SequentialRemoveTest:prefill=20K"))
        def changed(name, column, value, copies=1):
            """FIXTURE with `column` of its first row set to `value`, and
            that row given `copies` times."""
            path = os.path.join(self.dir, name)
            with open(path, "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
                w.writeheader()
                w.writerows([dict(rows[0], **{column: value})] * copies + rows[1:])
            return path
        other_name = os.path.join(self.dir, "same.csv")
        os.symlink(FIXTURE, other_name)
        copy = os.path.join(self.dir, "copy.csv")
        shutil.copyfile(FIXTURE, copy)
        cases = [([wrong], "does not start with the header"),
                 ([no_threads], "it lacks the columns threads"),
                 ([changed("mode.csv", "mode", "\u00b2")], "mode.csv, line 2: test mode "
                  "'\u00b2' is not a whole number"),
                 ([changed("threads.csv", "threads", "two")], "threads.csv, line 2: thread "
                  "count 'two' is not a whole number"),
                 ([changed("repeat.csv", "repeat", "x")], "repeat.csv, line 2: repetition 'x' "
                  "is not a whole number"),
                 ([changed("repeat0.csv", "repeat", "0")], "repetition '0' is not 1 or more"),
                 ([FIXTURE, other_name], "same.csv is given twice (also as %s)" % FIXTURE),
                 ([changed("twice.csv", "message", "", copies=2)], "twice.csv, line 2 and %s, "
                  "line 3: the same run twice" % os.path.join(self.dir, "twice.csv")),
                 ([FIXTURE, copy], "%s, line 2 and %s, line 2: the same run twice" % (FIXTURE,
                                                                                     copy)),
                 ([os.path.join(self.dir)], "is not a regular file"),
                 ([only_failed], "no successful runs"),
                 ([os.path.join(self.dir, "missing.csv")], "cannot read"),
                 ([FIXTURE, "--x", "keys"], "argument --x: invalid choice: 'keys'"),
                 ([sequential, "--x", "update"], "no successful run has a value for --x update")]
        for args, message in cases:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                figs = os.path.join(self.dir, "figs")
                proc = run([PLOT] + args + ["-o", figs])
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(os.listdir(figs) if os.path.exists(figs) else [], [])

    def test_plot_that_cannot_write_its_figures_leaves_none(self):
        if os.geteuid() == 0:
            # Permissions do not stop root: a read-only mount does.
            read_only = self.tmpfs("1m", read_only=True)
        else:
            read_only = os.path.join(self.dir, "read-only")
            os.mkdir(read_only, 0o555)
        cases = [("read-only", read_only, "Read-only file system" if os.geteuid() == 0
                  else "Permission denied")]
        if os.geteuid() == 0:
            cases.append(("full", os.path.join(self.tmpfs("128k"), "figs"),
                          "No space left on device"))
        for name, figs, reason in cases:
            with self.subTest(name):
                proc = run([PLOT, FIXTURE, "-o", figs])
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn("plot: cannot write the figures in %s: %s" % (figs, reason),
                              proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(os.listdir(figs), [])


if __name__ == "__main__":
    unittest.main()
