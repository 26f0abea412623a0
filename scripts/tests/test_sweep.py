#!/usr/bin/python3
"""Tests of scripts/sweep and scripts/plot.

The sweep tests run the real reclaimbench, named by the environment variable
RECLAIMBENCH, with one-second runs:

  RECLAIMBENCH=build/sweep-rel/benchmarks/memory_reclamation/src/reclaimbench \\
      /usr/bin/python3 scripts/tests/test_sweep.py [TestClass.test_name ...]

The plot tests need only matplotlib.
"""

import csv
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPTS = os.path.dirname(HERE)
SWEEP = os.path.join(SCRIPTS, "sweep")
PLOT = os.path.join(SCRIPTS, "plot")
FIXTURE = os.path.join(HERE, "data", "plot_input.csv")  # written before the stall columns
STALL_FIXTURE = os.path.join(HERE, "data", "stall_input.csv")  # with series files beside it
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"


def bench():
    path = os.environ.get("RECLAIMBENCH", "")
    if not os.access(path, os.X_OK):
        raise AssertionError("set RECLAIMBENCH to the path of a built reclaimbench (now %r)" % path)
    return path


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=env, timeout=300)


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-test.")
        self.out = os.path.join(self.dir, "results.csv")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def sweep(self, *args, env=None):
        return run([SWEEP, "--bench", bench(), "-o", self.out] + list(args), env=env)


class SweepTest(TempDirTest):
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
            self.assertIn("-r %s -m 16 -t %s -i 1" % (r["rideable_index"], r["threads"]),
                          r["command"])
        # Not a terminal: one plain progress line per run.
        lines = [l for l in proc.stdout.splitlines() if re.match(r"^\[\d+/4\] ", l)]
        self.assertEqual([l.split("]")[0] for l in lines], ["[1/4", "[2/4", "[3/4", "[4/4"])

    def test_failed_run_is_recorded_and_the_sweep_goes_on(self):
        # 300 prefilled keys do not fit the 200 keys of mode 1, but do fit mode 2.
        proc = self.sweep("--rideables", "SortedUnorderedMapRC", "--threads", "1",
                          "--modes", "1,2", "--define", "prefill=300", "--interval", "1")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        failed, ok = read_rows(self.out)
        self.assertEqual((failed["mode"], failed["status"], failed["throughput_mops"]),
                         ("1", "failed", ""))
        self.assertNotEqual(failed["exit_status"], "0")
        self.assertIn("prefill", failed["message"])
        self.assertEqual((ok["mode"], ok["status"], ok["defines"]), ("2", "ok", "prefill=300"))
        self.assertGreater(float(ok["throughput_mops"]), 0)
        self.assertIn("1 failed", proc.stdout)

    def test_run_past_its_timeout_is_killed_and_recorded(self):
        # Prefilling a list with ten million keys takes far longer than a second.
        marker = "marker=" + os.path.basename(self.dir)
        proc = self.sweep("--rideables", "LinkedListRC", "--threads", "1", "--modes", "5",
                          "--interval", "1", "--timeout", "1", "--define", marker)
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
        self.assertEqual([(r["threads"], r["status"]) for r in rows], [("1", "ok"), ("2", "ok")])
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
            self.assertEqual(header, "time_us,allocated_nodes")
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
        self.assertEqual([(r["repeat"], bool(r["series_file"])) for r in rows],
                         [("1", False), ("1", True), ("2", False), ("2", True)])
        self.assertTrue(all(r["status"] == "ok" for r in rows), rows)
        self.assertEqual(["-d series=" in r["command"] for r in rows], [False, True, False, True])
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
        with open(FIXTURE) as f:
            old_header = f.readline()
        self.assertNotIn("stall", old_header)
        # The run of one thread, as a sweep before the stall columns wrote it.
        old = dict.fromkeys(old_header.strip().split(","), "")
        old.update(started="2026-12-21T08:00:00+00:00", host="old", program="reclaimbench",
                   rideable="SortedUnorderedMapRC", rideable_index="2", structure="hash map",
                   scheme="RC", mode="16", mode_name="ObjRetire:u50:range=8192:prefill=4096",
                   threads="1", interval="1", repeat="1", allocator="system", status="ok",
                   exit_status="0", throughput_mops="1.5", avg_allocated_nodes="4100")
        with open(self.out, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=old_header.strip().split(","), lineterminator="\n")
            w.writeheader()
            w.writerow(old)
        proc = self.sweep("--resume", *args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("1 runs, 1 already done", proc.stdout)
        self.assertIn("rewrote", proc.stderr)
        first, second = read_rows(self.out)
        self.assertEqual((first["host"], first["threads"], first["stall"], first["keydist"],
                          first["throughput_mops"]), ("old", "1", "", "", "1.5"))
        self.assertEqual((second["threads"], second["stall"], second["keydist"],
                          second["series_file"], second["status"]), ("2", "0", "uniform", "", "ok"))
        # The rewritten file is read like any other: nothing is left to run.
        proc = self.sweep("--resume", *args)
        self.assertIn("0 runs, 2 already done", proc.stdout)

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
        ]
        for args, extra_env, message in cases:
            with self.subTest(args=args, env=extra_env):
                proc = self.sweep(*args, env=dict(os.environ, **extra_env))
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(self.out))
        with self.subTest("no reclaimbench"):
            proc = run([SWEEP, "--bench", os.path.join(self.dir, "none"), "--rideables", "1"]
                       + grid)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("reclaimbench not found", proc.stderr)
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


class PlotTest(TempDirTest):
    def test_plot_turns_a_fixed_csv_into_figures_and_report(self):
        figs = os.path.join(self.dir, "figs")
        proc = run([PLOT, FIXTURE, "-o", figs])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        names = ["throughput", "allocated_nodes", "peak_memory"]
        self.assertEqual(sorted(os.listdir(figs)), sorted(
            ["report.html"] + [n + ext for n in names for ext in (".png", ".svg")]))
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
        medians = {(r[0], r[1], r[2], r[3]): r[4:] for r in rows if len(r) == 10}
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
        names = ["throughput", "allocated_nodes", "peak_memory", "stall_comparison",
                 "time_series"]
        self.assertEqual(sorted(os.listdir(figs)), sorted(
            ["report.html"] + [n + ext for n in names for ext in (".png", ".svg")]))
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
        rows = {(r[4], r[5]): r[6:] for r in map(cells, re.findall(r"<tr><td.*?</tr>", table))
                if len(r) == 10}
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

    def test_plot_refuses_a_broken_series_file(self):
        data = os.path.join(self.dir, "data")
        shutil.copytree(os.path.dirname(STALL_FIXTURE), data)
        results = os.path.join(data, os.path.basename(STALL_FIXTURE))
        series = os.path.join(data, "stall_input-series", "SortedUnorderedMap-RCU-s1-r1.csv")
        cases = [("time_us,allocated_nodes\n0,4096\n250040,lots\n",
                  "SortedUnorderedMap-RCU-s1-r1.csv, line 3: '250040,lots' is not two whole "
                  "numbers"),
                 ("time,nodes\n0,4096\n", "does not start with the header"),
                 (None, "cannot read series file")]
        for text, message in cases:
            with self.subTest(message=message):
                if text is None:
                    os.unlink(series)
                else:
                    with open(series, "w") as f:
                        f.write(text)
                proc = run([PLOT, results, "-o", os.path.join(self.dir, "figs")])
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)

    def test_plot_refuses_files_it_cannot_draw(self):
        wrong = os.path.join(self.dir, "wrong.csv")
        with open(wrong, "w") as f:
            f.write("affinity,archbits,cores\n,64,15\n")
        only_failed = os.path.join(self.dir, "failed.csv")
        with open(FIXTURE) as f:
            lines = f.read().splitlines(keepends=True)
        with open(only_failed, "w") as f:
            f.write(lines[0] + lines[-1])
        cases = [(wrong, "does not start with the header"),
                 (only_failed, "no successful runs"),
                 (os.path.join(self.dir, "missing.csv"), "cannot read")]
        for path, message in cases:
            with self.subTest(path=os.path.basename(path)):
                proc = run([PLOT, path, "-o", os.path.join(self.dir, "figs")])
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)


if __name__ == "__main__":
    unittest.main()
