#!/usr/bin/python3
"""Tests of scripts/plot on small results files made here: what the figures
draw (from the figures.json of --dump-data, not from pixels), the intervals,
the pairing of repetitions, the colours, the failed runs and the tables
written beside the report."""

import csv
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPTS = os.path.dirname(HERE)
PLOT = os.path.join(SCRIPTS, "plot")
MEASURES_FIXTURE = os.path.join(HERE, "data", "measures_input.csv")
STALL_FIXTURE = os.path.join(HERE, "data", "stall_input.csv")

sys.path.insert(0, SCRIPTS)
from plotlib import stats  # noqa: E402

# The columns of the machine's state and the run's order that newer sweeps
# add after the others.
RUN_STATE = ["seed", "order", "position", "load1_start", "load1_end", "steal_s", "nivcsw",
             "ops_each", "ops_min_over_median", "libc_version", "allocator_version",
             "started_at", "placement"]

COUNTED = {"RCHP": "SortedUnorderedMapRCHP", "RCEBR": "SortedUnorderedMapRCEBR"}


def template():
    with open(MEASURES_FIXTURE, newline="") as f:
        reader = csv.DictReader(f)
        return list(reader.fieldnames), next(reader)


def make_row(base, scheme, threads, repeat, throughput, host="node-a", status="ok", **extra):
    rideable = COUNTED.get(scheme, "SortedUnorderedMap")
    row = dict(base, host=host, scheme=scheme, rideable=rideable,
               tracker="" if scheme in COUNTED else scheme, threads=str(threads),
               repeat=str(repeat), status=status, defines="", stall="0",
               throughput_mops="" if throughput is None else "%.6f" % throughput,
               mode="3", mode_name="ObjRetire:u50:range=200K:prefill=100K",
               message="" if status == "ok" else "the run was killed by signal 9",
               exit_status="0" if status == "ok" else "-9",
               seed="1234", order="shuffled", position=str(repeat), load1_start="0.5",
               load1_end="0.6", steal_s="0.00", nivcsw="10", ops_each="100;100",
               ops_min_over_median="1.0", libc_version="2.36", allocator_version="",
               started_at="2027-01-03T04:%02d:00Z" % (10 + repeat), placement="default",
               latency="", **{k: "" for k in base if k.startswith("latency_")})
    row.update(extra)
    return row


def write_csv(path, fields, rows):
    fields = fields + [c for c in RUN_STATE if c not in fields]
    # Columns of newer layouts that a test's rows carry.
    fields += list(dict.fromkeys(k for r in rows for k in r if k not in fields))
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, lineterminator="\n")
        w.writeheader()
        w.writerows(rows)


class PlotFigureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plot-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.fields, self.base = template()

    def plot(self, rows, *options, name="in"):
        data = os.path.join(self.dir, name + ".csv")
        write_csv(data, self.fields, rows)
        figs = os.path.join(self.dir, name)
        proc = subprocess.run([PLOT, data, "-o", figs, "--dump-data"] + list(options),
                              capture_output=True, text=True, timeout=300,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(os.path.join(figs, "figures.json")) as f:
            return figs, json.load(f), proc.stdout

    def test_rows_of_two_machines_are_never_paired_across_them(self):
        # The same grid on two machines: on node-a RCU runs at half NIL's
        # speed, on node-b at 95%, with the same repetition numbers.
        rows = []
        for host, nil, rcu in (("node-a", 10.0, 5.0), ("node-b", 20.0, 19.0)):
            for repeat in (1, 2, 3):
                for threads in (1, 2):
                    rows.append(make_row(self.base, "NIL", threads, repeat, nil + repeat * 0.1,
                                         host=host))
                    rows.append(make_row(self.base, "RCU", threads, repeat,
                                         rcu * (1 + repeat * 0.1 / nil), host=host))
        figs, data, out = self.plot(rows)
        self.assertIn("never merged", out)
        panels = data["relative_to_nil"]["panels"]
        self.assertEqual(len(panels), 2, [p["title"] for p in panels])
        for host, ratio in (("node-a", 0.5), ("node-b", 0.95)):
            panel = next(p for p in panels if p["title"].endswith("on " + host))
            for x, med, lo, hi, n in panel["lines"]["RCU"]["points"]:
                self.assertAlmostEqual(med, ratio, places=6)
                self.assertEqual(n, 3, "a pair per repetition of this machine only")
                self.assertAlmostEqual(lo, ratio, places=6)
                self.assertAlmostEqual(hi, ratio, places=6)

    def test_failed_runs_are_marked_at_their_x_and_listed_with_their_settings(self):
        rows = [make_row(self.base, s, t, r, 4.0 + t)
                for s in ("NIL", "RCU") for t in (1, 2, 4) for r in (1, 2)
                if not (s == "RCU" and t == 2)]
        rows.append(make_row(self.base, "RCU", 2, 1, None, status="failed", defines="epochf=7"))
        # A scheme whose every run failed has no line, but its marks.
        rows.append(make_row(self.base, "Hazard", 4, 1, None, status="failed"))
        figs, data, _ = self.plot(rows)
        panel = data["relative_to_nil"]["panels"][0]
        self.assertEqual(panel["failed"], {"RCU": [2], "Hazard": [4]})
        for stem in ("throughput", "held_back_nodes"):
            with self.subTest(figure=stem):
                panel = data[stem]["panels"][0]
                self.assertEqual(panel["failed"].get("RCU"), [2])
                self.assertEqual(panel["failed"].get("Hazard"), [4])
                self.assertNotIn(2, [p[0] for p in panel["lines"]["RCU"]["points"]])
                self.assertIn("a failed run at this x", data[stem]["legend"])
        with open(os.path.join(figs, "table-failed_runs.csv"), newline="") as f:
            table = list(csv.DictReader(f))
        self.assertEqual(len(table), 2)
        self.assertEqual((table[0]["settings"], table[0]["interval (s)"], table[0]["message"]),
                         ("epochf=7", self.base["interval"], "the run was killed by signal 9"))

    def test_a_scheme_wears_one_colour_in_every_figure(self):
        rows = []
        for s in ("NIL", "RCU", "Hazard", "RCHP", "RCEBR"):
            for t in (1, 2, 4):
                for r in (1, 2, 3):
                    rows.append(make_row(self.base, s, t, r, 1.0 + t + 0.1 * r
                                         + 0.5 * ("NIL", "RCU", "Hazard").count(s)))
        _, data, _ = self.plot(rows)
        seen = {}
        for stem, fig in data.items():
            for panel in fig["panels"]:
                lines = panel.get("lines") or panel.get("bars") or {}
                for name, line in lines.items():
                    # A ratio 'RCHP / Hazard' wears its scheme's colour.
                    seen.setdefault(name.split(" / ")[0], set()).add((stem, line["color"]))
        self.assertLessEqual({"relative_to_nil", "counted_vs_manual", "summary",
                              "throughput"}, {stem for v in seen.values() for stem, _ in v})
        colours = {}
        for scheme, uses in seen.items():
            self.assertEqual(len({c for _, c in uses}), 1, (scheme, uses))
            colours[scheme] = next(iter(uses))[1]
        self.assertEqual(len(set(colours.values())), len(colours), colours)

        # The same schemes in another file with fewer of them keep their colours.
        _, other, _ = self.plot([r for r in rows if r["scheme"] in ("NIL", "RCHP")], name="few")
        lines = other["throughput"]["panels"][0]["lines"]
        self.assertEqual({s: lines[s]["color"] for s in lines},
                         {s: colours[s] for s in ("NIL", "RCHP")})

    def test_tables_are_written_as_csv_and_booktabs(self):
        rows = [make_row(self.base, s, t, r, 2.0 + r) for s in ("NIL", "RCU")
                for t in (1, 2) for r in (1, 2, 3)]
        rows.append(make_row(self.base, "RCU", 4, 1, None, status="failed"))
        figs, _, _ = self.plot(rows)
        names = sorted(n[len("table-"):-4] for n in os.listdir(figs) if n.endswith(".csv"))
        self.assertLessEqual({"medians", "relative_cost", "memory_held_back", "failed_runs"},
                             set(names))
        for name in names:
            with self.subTest(table=name):
                with open(os.path.join(figs, "table-%s.csv" % name), newline="") as f:
                    table = list(csv.reader(f))
                self.assertGreater(len(table), 1)
                self.assertTrue(all(len(r) == len(table[0]) for r in table), table)
                with open(os.path.join(figs, "table-%s.tex" % name)) as f:
                    tex = f.read()
                body = re.search(r"\\begin\{tabular\}\{([lr]+)\}\n\\toprule\n(.*)\\bottomrule\n"
                                 r"\\end\{tabular\}\n$", tex, re.S)
                self.assertIsNotNone(body, tex)
                self.assertEqual(len(body.group(1)), len(table[0]))
                lines = [l for l in body.group(2).split("\n") if l and l != "\\midrule"]
                self.assertEqual(len(lines), len(table), lines)
                for line in lines:
                    self.assertTrue(line.endswith(r" \\"), line)
                    # Column count: the & that are not escaped.
                    self.assertEqual(len(re.findall(r"(?<!\\)&", line)) + 1, len(table[0]), line)
                self.assertEqual(tex.count("{"), tex.count("}"))
        with open(os.path.join(figs, "table-medians.csv"), newline="") as f:
            medians = list(csv.DictReader(f))
        first = medians[0]
        self.assertLessEqual(float(first["95% low"]), float(first["throughput (Mop/s)"]))
        self.assertLessEqual(float(first["throughput (Mop/s)"]), float(first["95% high"]))
        with open(os.path.join(figs, "report.html")) as f:
            page = f.read()
        for fact in ("<th>interval</th>", "<th>repetitions</th><td>3</td>",
                     "<th>order</th><td>shuffled</td>", "<th>seed</th><td>1234</td>",
                     "<th>C library</th><td>2.36</td>", "<th>first start</th>",
                     "95% bootstrap interval of the median (seed"):
            self.assertIn(fact, page)

    def test_paired_ratios_of_two_identical_schemes_under_a_drift_hold_one(self):
        # The machine slows down to half over the repetitions; NIL and RCU
        # are the same program, each run a little noisy.
        rng = random.Random(7)
        rows = []
        for r in range(1, 6):
            speed = 10.0 * 0.5 ** ((r - 1) / 4)
            for s in ("NIL", "RCU"):
                rows.append(make_row(self.base, s, 2, r, speed * rng.uniform(0.98, 1.02)))
        _, data, _ = self.plot(rows)
        (x, med, lo, hi, n), = data["relative_to_nil"]["panels"][0]["lines"]["RCU"]["points"]
        self.assertLessEqual(lo, 1.0)
        self.assertGreaterEqual(hi, 1.0)
        self.assertLess(abs(med - 1), 0.03)
        # The throughput intervals themselves span the drift.
        (_, _, tlo, thi, _), = data["throughput"]["panels"][0]["lines"]["NIL"]["points"]
        self.assertGreater(thi - tlo, 2.0)

    def test_settings_become_line_styles_and_single_points_become_bars(self):
        # One thread count, runs with and without a stalled worker.
        rows = [make_row(self.base, s, 4, r, 3.0 + r, stall=str(st))
                for s in ("NIL", "RCU", "Hazard", "RCHP") for st in (0, 1) for r in (1, 2)]
        _, data, _ = self.plot(rows)
        fig = data["throughput"]
        # A legend entry per scheme and per stall, not per combination.
        self.assertEqual(fig["legend"], ["NIL", "RCU", "Hazard", "RCHP", "stall 0", "stall 1"])
        self.assertTrue(fig["panels"][0]["bars"])

        # Many panels wrap into a grid no wider than about 2000 pixels.
        rows = [make_row(self.base, s, t, 1, 2.0, mode=str(100 + u), mode_name="ObjRetire:u%d:"
                         "range=200K:prefill=100K" % u) for s in ("NIL", "RCU") for t in (1, 2)
                for u in (1, 5, 10, 20, 50, 70, 90)]
        _, data, _ = self.plot(rows, "--x", "update", name="wide")
        fig = data["throughput"]
        self.assertEqual(len(fig["panels"]), 2)
        _, data, _ = self.plot(rows, name="many")
        fig = data["throughput"]
        self.assertEqual(len(fig["panels"]), 7)
        self.assertEqual(fig["grid"], [2, 4])
        self.assertLessEqual(fig["pixels"][0], 2000)

    def test_schemes_labels_and_formats(self):
        rows = [make_row(self.base, s, t, r, 2.0 + r) for s in ("NIL", "RCU", "Hazard")
                for t in (1, 2) for r in (1, 2)]
        figs, data, _ = self.plot(rows, "--schemes", "Hazard,NIL", "--label", "Hazard=HP",
                                  "--format", "png,pdf")
        self.assertEqual(data["throughput"]["legend"], ["HP", "NIL"])
        self.assertIn("throughput.pdf", os.listdir(figs))
        self.assertNotIn("throughput.svg", os.listdir(figs))
        with open(os.path.join(figs, "throughput.pdf"), "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        data_file = os.path.join(self.dir, "in.csv")
        for options, message in ((["--format", "gif"], "--format gif"),
                                 (["--label", "Hazard"], "--label Hazard: give OLD=NEW"),
                                 (["--schemes", "Hazard,EBR"], "no run of EBR"),
                                 (["--steal-limit", "2"], "between 0 and 1")):
            with self.subTest(options=options):
                proc = subprocess.run([PLOT, data_file, "-o", os.path.join(self.dir, "bad")]
                                      + options, capture_output=True, text=True, timeout=300)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "bad")))

    def test_disturbed_runs_are_listed_and_left_out_on_request(self):
        rows = [make_row(self.base, s, 2, r, 2.0 + r) for s in ("NIL", "RCU") for r in (1, 2, 3)]
        rows[1]["steal_s"] = "0.5"
        rows[4]["ops_min_over_median"] = "0.2"
        # Two workers and the monitor on two units take turns by design:
        # their imbalance is no disturbance; on three units it is.
        rows[4]["cpu_set"] = "8 usable (0-7), threads on 0-2"
        rows[5]["ops_min_over_median"] = "0.2"
        rows[5]["cpu_set"] = "8 usable (0-7), threads on 0-1"
        figs, data, _ = self.plot(rows)
        with open(os.path.join(figs, "table-disturbed_runs.csv"), newline="") as f:
            table = list(csv.DictReader(f))
        self.assertEqual([(r["scheme"], r["repeat"]) for r in table], [("NIL", "2"), ("RCU", "2")])
        _, data, out = self.plot(rows, "--exclude-noisy", name="kept")
        self.assertIn("left out 2 noisy runs", out)
        self.assertEqual(data["throughput"]["panels"][0]["bars"], True)
        self.assertEqual([p[4] for p in data["throughput"]["panels"][0]["lines"]["NIL"]
                          ["points"]], [2])

    def test_time_series_without_stalls_puts_three_thread_counts_side_by_side(self):
        os.makedirs(os.path.join(self.dir, "in-series"))
        rows = []
        for s, grows in (("NIL", 3000), ("Hazard", 2)):
            for t in (1, 2, 4, 8):
                name = "in-series/%s-t%d.csv" % (s, t)
                with open(os.path.join(self.dir, name), "w") as f:
                    f.write("time_us,allocated_nodes,operations\n" + "".join(
                        "%d,%d,%d\n" % (1000 * i, 100 + grows * i, 500 * i) for i in range(6)))
                rows.append(make_row(self.base, s, t, 1, 2.0, series_file=name,
                                     series_samples="6", prefilled="100"))
        _, data, _ = self.plot(rows)
        series = data["time_series"]
        # Two blocks (1, 2 and 4 threads; 8 threads), each a row of nodes,
        # one of the small lines (Hazard's) and one of throughput.
        self.assertEqual(series["grid"], [6, 3])
        self.assertEqual(series["yscales"], ["symlog", "log", "linear"] * 2)
        self.assertEqual([p["lines"] for p in series["small"]], [["Hazard"]] * 4)

    def test_a_note_reaches_every_figure(self):
        rows = [make_row(self.base, s, t, r, 2.0 * t, held_back_avg_nodes="10",
                         held_back_avg_bytes="640", held_back_peak_nodes="20",
                         held_back_peak_bytes="1280", rss_above_baseline_kib="100",
                         latency="1", latency_every="256", latency_get_samples="3",
                         latency_get_p50_ns="100", latency_get_p99_ns="200",
                         latency_get_p999_ns="200", latency_get_max_ns="200",
                         latency_get_histogram="100:2 200:1")
                for s in ("NIL", "Hazard", "RCHP") for t in (1, 2) for r in (1, 2)]
        _, data, _ = self.plot(rows, "--note", "a short run\non a  shared machine")
        figures = [stem for stem in data if "texts" in data[stem]]
        self.assertGreaterEqual(len(figures), 8, figures)
        for stem in figures:
            self.assertTrue(any("a short run on a shared machine" in t
                                for t in data[stem]["texts"]), stem)

    def test_stall_comparison_draws_the_held_back_peak(self):
        rows = [make_row(self.base, s, 4, r, 3.0, stall=str(st),
                         held_back_peak_nodes=str(100 * (1 + st * (s == "RCU") * 1000) + r))
                for s in ("Hazard", "RCU") for st in (0, 1) for r in (1, 2, 3)]
        _, data, _ = self.plot(rows)
        panel = data["stall_comparison"]["panels"][0]
        self.assertEqual(panel["column"], "held_back_peak_nodes")
        peaks = {(b["label"], b["stall"]): b["value"][0] for b in panel["bars"]}
        self.assertEqual(peaks[("RCU", 1)], 100102)
        self.assertEqual(peaks[("Hazard", 1)], 102)

    def test_latency_distribution_is_drawn_from_the_medians_of_the_quantiles(self):
        rows = []
        for s, scale in (("NIL", 1), ("Hazard", 2)):
            for r in (1, 2, 3):
                lat = {"latency_get_%s" % k: str(v * scale * r) for k, v in (
                    ("p50_ns", 100), ("p99_ns", 1000), ("p999_ns", 5000), ("max_ns", 90000))}
                rows.append(make_row(self.base, s, 2, r, 3.0, latency="1", latency_every="256",
                                     latency_get_samples="20000", **lat))
        figs, data, stdout = self.plot(rows)
        panel, = data["latency_cdf"]["panels"]
        self.assertEqual(panel["lines"]["Hazard"]["points"],
                         [[0.4, 0.5], [4.0, 0.01], [20.0, 0.001], [360.0, 1 / 20000]])
        self.assertEqual(panel["lines"]["Hazard"]["source"], "quantiles")
        # Files without histograms are said to be drawn from the quantiles.
        self.assertIn("drawn from the recorded quantiles", stdout)
        with open(os.path.join(figs, "report.html"), encoding="utf-8") as f:
            self.assertIn("from the recorded quantiles (runs without histograms)", f.read())

    def test_latency_distribution_merges_the_histograms_of_the_repetitions(self):
        # Three repetitions of NIL, whose buckets partly coincide; Hazard's
        # second repetition lacks its histogram, so its line falls back to
        # the quantiles while NIL's is drawn from the histograms.
        hist = {1: "100:60 200:30 900:10", 2: "100:50 400:40 900:9 5000:1",
                3: "200:100"}
        rows = []
        for s in ("NIL", "Hazard"):
            for r in (1, 2, 3):
                pairs = [tuple(map(int, p.split(":"))) for p in hist[r].split()]
                lat = {"latency_get_p50_ns": str(pairs[0][0]), "latency_get_p99_ns": "900",
                       "latency_get_p999_ns": "900", "latency_get_max_ns": str(pairs[-1][0]),
                       "latency_get_samples": str(sum(c for _, c in pairs)),
                       "latency_get_histogram": hist[r]}
                if s == "Hazard" and r == 2:
                    lat["latency_get_histogram"] = ""
                rows.append(make_row(self.base, s, 2, r, 3.0, latency="1", latency_every="256",
                                     **lat))
        # A histogram whose counts do not add up to its samples is not used.
        rows.append(make_row(self.base, "RCU", 2, 1, 3.0, latency="1", latency_every="256",
                             latency_get_samples="7", latency_get_p50_ns="100",
                             latency_get_p99_ns="100", latency_get_p999_ns="100",
                             latency_get_max_ns="200", latency_get_histogram="100:5 200:1"))
        figs, data, stdout = self.plot(rows)
        panel, = data["latency_cdf"]["panels"]
        # Merged: 100 ns 110, 200 ns 130, 400 ns 40, 900 ns 19, 5000 ns 1 of 300.
        nil = panel["lines"]["NIL"]
        self.assertEqual(nil["source"], "histograms")
        expected = [[0.1, 190 / 300], [0.2, 60 / 300], [0.4, 20 / 300], [0.9, 1 / 300],
                    [5.0, 1 / 300]]
        self.assertEqual(len(nil["points"]), len(expected))
        for got, want in zip(nil["points"], expected):
            self.assertAlmostEqual(got[0], want[0])
            self.assertAlmostEqual(got[1], want[1])
        self.assertEqual(panel["lines"]["Hazard"]["source"], "quantiles")
        self.assertEqual(panel["lines"]["RCU"]["source"], "quantiles")
        self.assertIn("some lines of the latency distribution are drawn from the recorded "
                      "quantiles", stdout)
        with open(os.path.join(figs, "report.html"), encoding="utf-8") as f:
            self.assertIn("from the merged histograms, or the recorded quantiles where runs "
                          "have none", f.read())

    def test_memory_and_time_series_are_on_log_axes_in_the_schemes_colours(self):
        figs = os.path.join(self.dir, "stall")
        proc = subprocess.run([PLOT, STALL_FIXTURE, "-o", figs, "--dump-data"],
                              capture_output=True, text=True, timeout=300,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(os.path.join(figs, "figures.json")) as f:
            data = json.load(f)
        # Nodes over time on a log axis (this file's series have no
        # operations, so no throughput below them); Hazard, which under the
        # stall holds back a few hundred nodes where RCU and RCEBR grow to
        # a hundred thousand, in a panel below on a log axis of its own.
        self.assertEqual(data["time_series"]["yscales"], ["symlog", "log"])
        self.assertEqual([(p["title"].rsplit(", ", 1)[1], p["lines"])
                          for p in data["time_series"]["small"]],
                         [("0 stalled", []), ("1 stalled", ["Hazard"])])
        colour = {s: data["time_series"]["colours"][s] for s in ("Hazard", "RCU", "RCEBR")}
        bars = data["stall_comparison"]["panels"][0]["bars"]
        self.assertEqual({b["label"]: b["color"] for b in bars}, colour)
        rows = [make_row(self.base, s, t, r, 2.0, rss_above_baseline_kib=str(100 * t * r))
                for s in ("NIL", "Hazard") for t in (1, 2) for r in (1, 2)]
        _, data, _ = self.plot(rows)
        self.assertEqual(data["memory_above_baseline"]["panels"][0]["yscale"], "log")


class BootstrapTest(unittest.TestCase):
    def test_interval_holds_the_median_and_narrows_with_repetitions(self):
        rng = random.Random(3)
        widths = []
        for n in (3, 5, 20, 80):
            values = [rng.gauss(10, 1) for _ in range(n)]
            med, lo, hi = stats.median_ci(values)
            self.assertLessEqual(lo, med)
            self.assertLessEqual(med, hi)
            self.assertEqual(stats.median_ci(values), (med, lo, hi), "seeded: the same again")
            widths.append(hi - lo)
        self.assertEqual(widths, sorted(widths, reverse=True), widths)
        self.assertEqual(stats.median_ci([4.0]), (4.0, 4.0, 4.0))
        self.assertIsNone(stats.median_ci([]))

    def test_paired_ratios_cancel_what_moved_both_runs(self):
        speeds = [10.0, 7.0, 5.0, 3.0, 2.0]
        pairs = [(s * 1.01, s) for s in speeds]
        med, lo, hi = stats.ratio_ci(pairs)
        self.assertAlmostEqual(med, 1.01)
        self.assertAlmostEqual(hi - lo, 0.0)
        g, glo, ghi = stats.geomean_ci([[0.5, 0.5], [2.0, 2.0]])
        self.assertAlmostEqual(g, 1.0)
        self.assertLessEqual(glo, g)
        self.assertLessEqual(g, ghi)


if __name__ == "__main__":
    unittest.main()
