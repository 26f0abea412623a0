"""The HTML report: the provenance of the runs, the tables of medians, of the
memory held back, of relative costs, latencies and measurement costs, and
the failed runs."""

import collections
import csv
import datetime
import html
import io
import re
import statistics

import sweeplib

from plotlib.common import LATENCY_TITLES, PAIRS, SEARCHES_RANGE_NOTE
from plotlib.load import (
    defines_of, host_of, number, scheme_order, searches_range, workload_cell)
from plotlib.grouping import has_values, structure_rank, values_of
from plotlib.figures import baseline_pairs, ratio_values, relative_lines
from plotlib.stats import BOOTSTRAP_SEED, INTERVAL_NAME, RESAMPLES, median_ci


def fmt(value, digits):
    return "" if value is None else "%.*f" % (digits, value)


def median_or_none(vals):
    return statistics.median(vals) if vals else None


class Table:
    """A table of the report: written in the page as HTML, and beside it as
    CSV and as a LaTeX booktabs table. A cell starting with '#' is a number
    (right-aligned; the '#' is not part of its text)."""

    def __init__(self, name, caption, header, rows, note=None):
        self.name, self.caption, self.header, self.rows, self.note = \
            name, caption, header, rows, note

    def html(self):
        e = html.escape
        out = ["<h2>%s</h2>" % e(self.caption)]
        if self.note:
            out.append("<p>%s</p>" % e(self.note))
        out.append("<table><tr>%s</tr>" % "".join("<th>%s</th>" % e(h) for h in self.header))
        for cells in self.rows:
            out.append("<tr>%s</tr>" % "".join(
                "<td class=n>%s</td>" % e(c[1:]) if c.startswith("#") else "<td>%s</td>" % e(c)
                for c in cells))
        out.append("</table>")
        return out

    def plain_rows(self):
        return [[c[1:] if c.startswith("#") else c for c in cells] for cells in self.rows]

    def csv(self):
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(self.header)
        w.writerows(self.plain_rows())
        return buf.getvalue()

    def latex(self):
        """A tabular of the booktabs package: numbers right-aligned."""
        align = "".join("r" if self.rows and all(r[i].startswith("#") for r in self.rows
                                                 if i < len(r)) else "l"
                        for i in range(len(self.header)))
        lines = ["%% %s" % self.caption.replace("\n", " "),
                 "\\begin{tabular}{%s}" % align, "\\toprule",
                 " & ".join(latex_escape(h) for h in self.header) + " \\\\", "\\midrule"]
        for cells in self.plain_rows():
            lines.append(" & ".join(latex_escape(c) for c in cells) + " \\\\")
        lines += ["\\bottomrule", "\\end{tabular}"]
        return "\n".join(lines) + "\n"


LATEX_SPECIAL = {"\\": r"\textbackslash{}", "&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#",
                 "_": r"\_", "{": r"\{", "}": r"\}", "~": r"\textasciitilde{}",
                 "^": r"\textasciicircum{}", "\u2020": r"\dag{}", "\n": " "}


def latex_escape(text):
    return "".join(LATEX_SPECIAL.get(ch, ch) for ch in str(text))


def table(caption, header, rows, note=None, name=None):
    return Table(name or re.sub(r"[^a-z0-9]+", "_", caption.lower()).strip("_"), caption,
                 header, rows, note)


def ci_cells(summary, digits):
    """The interval's two cells of a (median, low, high) summary."""
    if summary is None:
        return ["#", "#"]
    return [num(summary[1], digits), num(summary[2], digits)]


def num(value, digits):
    """A right-aligned table cell."""
    return "#" + fmt(value, digits)


def provenance(rows):
    """The report's header: every value each provenance setting took."""
    items = (("host", "machine"), ("cpu_model", "CPU"), ("kernel", "kernel"),
             ("topology", "topology (hwloc)"), ("cpu_set", "CPU set"),
             ("allocator", "allocator"), ("compiler", "compiler"), ("build_type", "build type"),
             ("compile_flags", "compile flags"), ("git_commit", "commit"),
             ("num_threads", "NUM_THREADS"), ("memory_locked", "memory locked"),
             ("libc_version", "C library"), ("allocator_version", "allocator version"),
             ("placement", "placement"))
    e = html.escape
    recorded = any(r.get("cpu_set") for r in rows)
    out = ["<table>"]
    for column, caption in items:
        if column == "git_commit":
            values = sorted({(r["git_commit"], r["git_dirty"]) for r in rows if r["git_commit"]})
            values = ["%s%s" % (c, " (uncommitted changes)" if d == "yes" else "")
                      for c, d in values]
        else:
            values = sorted({r.get(column, "") for r in rows if r.get(column, "")})
            if column == "cpu_set" and len(values) > 4:
                values = values[:4] + ["and %d more" % (len(values) - 4)]
        if not values:
            # An empty NUM_THREADS of a file that records the provenance is a
            # run that did not need it.
            values = ["not set"] if column == "num_threads" and recorded else \
                ["not recorded (results written before it was)"]
        out.append("<tr><th>%s</th><td>%s</td></tr>" % (e(caption),
                                                         "<br>".join(e(v) for v in values)))
    facts = run_facts(rows)
    for caption, key in (("interval", "interval"), ("repetitions", "repetitions"),
                         ("order", "order"), ("seed", "seed"), ("first start", "first"),
                         ("last start", "last")):
        out.append("<tr><th>%s</th><td>%s</td></tr>" % (e(caption), e(facts[key])))
    out.append("<tr><th>intervals drawn</th><td>%s (seed %d, %d resamples)</td></tr>"
               % (e(INTERVAL_NAME), BOOTSTRAP_SEED, RESAMPLES))
    out.append("</table>")
    return out


def medians_table(grouping):
    rows_out = []
    for key in grouping.order:
        for label, by_x in grouping.lines(key):
            for x in sorted(by_x):
                rows = by_x[x]
                tp = values_of(rows, "throughput_mops")
                rows_out.append([key[0], workload_cell(rows[0]), label, "#" + str(x),
                                 "#%d" % len(rows), num(median_or_none(tp), 3)]
                                + ci_cells(median_ci(tp), 3)
                                + [num(min(tp), 3), num(max(tp), 3),
                                   num(median_or_none(values_of(rows, "avg_allocated_nodes")), 1),
                                   num(median_or_none(values_of(rows, "peak_rss_kib", 1 / 1024)),
                                       1)])
    return table("Medians", ["structure", "workload", "scheme", grouping.axis, "runs",
                             "throughput (Mop/s)", "95% low", "95% high", "min", "max",
                             "allocated nodes", "peak memory (MiB)"], rows_out,
                 "Medians of the repetitions; 95%% low and high: the %s." % INTERVAL_NAME)


def held_back_table(grouping):
    rows_out = []
    for key in grouping.order:
        for label, by_x in grouping.lines(key):
            for x in sorted(by_x):
                rows = by_x[x]
                if not has_values(rows, "held_back_avg_nodes") and \
                        not has_values(rows, "rss_above_baseline_kib"):
                    continue
                med = lambda c, s=1.0: median_or_none(values_of(rows, c, s))  # noqa: E731
                rows_out.append([key[0], workload_cell(rows[0]), label, "#" + str(x),
                                 "#%d" % len(rows), num(med("node_bytes"), 0),
                                 num(med("held_back_avg_nodes"), 1),
                                 num(med("held_back_peak_nodes"), 0),
                                 num(med("held_back_avg_bytes", 1 / 1024), 1)]
                                + ci_cells(median_ci(values_of(rows, "held_back_avg_bytes",
                                                               1 / 1024)), 1)
                                + [num(med("held_back_peak_bytes", 1 / 1024), 1),
                                   num(med("rss_above_baseline_kib", 1 / 1024), 2)])
    if not rows_out:
        return []
    return table("Memory held back", [
        "structure", "workload", "scheme", grouping.axis, "runs", "node (bytes)",
        "average (nodes)", "peak (nodes)", "average (KiB)", "95% low (KiB)", "95% high (KiB)",
        "peak (KiB)", "resident above baseline (MiB)"], rows_out,
        "Nodes allocated beyond those of the live keys and the structure's fixed nodes, "
        "sampled by the monitor (medians of the repetitions), and the peak resident memory "
        "above the run's own baseline, taken after the prefill with every thread's stack "
        "in place; it includes the allocator's own growth (its arenas and caches), not only "
        "the nodes held back. 95%% low and high: the %s of the average bytes." % INTERVAL_NAME)


def relative_table(grouping):
    rows_out = []
    for key in grouping.order:
        for name, by_x in list(relative_lines(grouping, key, baseline_pairs(grouping)).items()) \
                + list(relative_lines(grouping, key, PAIRS).items()):
            for x in sorted(by_x):
                if by_x[x]:
                    rows_out.append([key[0], key[1], name, "#" + str(x),
                                     num(statistics.median(by_x[x]), 3)]
                                    + ci_cells(median_ci(by_x[x]), 3) + ["#%d" % len(by_x[x])])
    if not rows_out:
        return []
    return table("Relative cost", ["structure", "workload", "scheme", grouping.axis,
                                   "throughput ratio", "95% low", "95% high", "pairs"], rows_out,
                 "A scheme's throughput over that of NIL (no reclamation) on the same "
                 "structure, workload and %s, and each counted variant's over its manual "
                 "counterpart's (RCEBR / RCU, RCHP / Hazard, RCIBR / Range_new, RCHyaline / "
                 "Hyaline): the median of the ratios of repetitions run in the same turn on the "
                 "same machine, and the 95%% bootstrap interval of that median, resampling the pairs."
                 % grouping.axis)


def latency_table(grouping, kinds, every):
    rows_out = []
    for key in grouping.order:
        for label, by_x in grouping.lines(key):
            for x in sorted(by_x):
                rows = by_x[x]
                for kind in kinds:
                    col = "latency_%s_%%s" % kind
                    if not has_values(rows, col % "p50_ns"):
                        continue
                    med = lambda c: median_or_none(values_of(rows, col % c))  # noqa: E731
                    rows_out.append([key[0], workload_cell(rows[0]), label, "#" + str(x),
                                     LATENCY_TITLES[kind], "#%d" % len(rows),
                                     num(med("samples"), 0), num(med("p50_ns"), 0),
                                     num(med("p99_ns"), 0), num(med("p999_ns"), 0),
                                     num(med("max_ns"), 0)])
    if not rows_out:
        return []
    return table("Latency", ["structure", "workload", "scheme", grouping.axis, "operation",
                             "runs", "samples", "p50 (ns)", "p99 (ns)", "p99.9 (ns)",
                             "max (ns)"], rows_out,
                 "One operation in %s of every worker timed with the time stamp counter; "
                 "medians of the repetitions." % every)


def overhead_table(rows):
    """Each measurement option against the plain runs that differ from it only
    in that option: runs without the monitor's samples (-d monitor=0), plain,
    with a series, with latency."""
    def option(r):
        defines = defines_of(r)
        kinds = [k for k, on in (("no monitor", defines.get("monitor") == "0"),
                                 ("series", bool(r.get("series_file"))),
                                 ("latency", r.get("latency") == "1")) if on]
        return kinds[0] if len(kinds) == 1 else ("plain" if not kinds else None)

    groups = collections.defaultdict(lambda: collections.defaultdict(list))
    for r in rows:
        o = option(r)
        if o is None:
            continue
        others = " ".join("%s=%s" % kv for kv in sorted(defines_of(r).items())
                          if kv[0] != "monitor")
        groups[(r["structure"], workload_cell(r), r["scheme"], int(r["threads"]),
                r["allocator"], r["interval"], r["stall"], r["keydist"], others)][o].append(r)
    rows_out = []
    for key in sorted(groups, key=lambda k: (structure_rank(k[0]), k[1], scheme_order(k[2]),
                                             k[3:])):
        by = groups[key]
        if "plain" not in by:
            continue
        for o in ("no monitor", "series", "latency"):
            if o not in by:
                continue
            # The cost of the monitor is what its samples take from the runs
            # that have them: plain against no monitor.
            with_rows, without_rows = (by["plain"], by[o]) if o == "no monitor" \
                else (by[o], by["plain"])
            ratios = ratio_values(with_rows, without_rows)
            if not ratios:
                continue
            quartiles = statistics.quantiles(ratios, n=4, method="inclusive") \
                if len(ratios) > 1 else ratios * 3
            rows_out.append(["%s, %s" % (key[0], key[1]), key[2], "#%d" % key[3],
                             "monitor" if o == "no monitor" else o,
                             "#%d/%d" % (len(with_rows), len(without_rows)),
                             num(median_or_none(values_of(with_rows, "throughput_mops")), 3),
                             num(median_or_none(values_of(without_rows, "throughput_mops")), 3),
                             num(100 * (1 - statistics.median(ratios)), 2),
                             "#%.2f to %.2f" % (100 * (1 - quartiles[2]), 100 * (1 - quartiles[0]))])
    if not rows_out:
        return []
    return table("What the measurements cost", [
        "structure, workload", "scheme", "threads", "measurement", "runs with/without",
        "with (Mop/s)", "without (Mop/s)", "cost (%)", "middle half of the pairs (%)"], rows_out,
        "The throughput the option takes: 1 minus the median of the ratios of the runs with "
        "it to those without it that ran in the same turn (negative: faster with it, within "
        "the noise), and the range of the middle half of those pairs' costs.")


def stall_table(groups, order):
    rows_out = []
    for key in order:
        for label, by_stall in sorted(groups[key].items(), key=lambda item: (scheme_order(
                next(iter(item[1].values()))[0]["scheme"]), item[0])):
            for stall in sorted(by_stall):
                rows = by_stall[stall]
                peak = values_of(rows, "held_back_peak_nodes")
                rows_out.append([key[0], key[1], "#" + str(key[2]), key[3], label,
                                 "#%d" % stall, "#%d" % len(rows),
                                 num(median_or_none(values_of(rows, "throughput_mops")), 3),
                                 num(median_or_none(values_of(rows, "avg_allocated_nodes")), 1),
                                 num(median_or_none(values_of(rows, "peak_allocated_nodes")), 0),
                                 num(median_or_none(peak), 0)] + ci_cells(median_ci(peak), 0))
    return table("Stalled workers", [
        "structure", "workload", "threads", "keys", "scheme", "stalled", "runs",
        "throughput (Mop/s)", "average allocated nodes", "peak allocated nodes",
        "held back: peak nodes", "95% low", "95% high"], rows_out,
        "Medians of the repetitions; 95%% low and high: the %s of the held-back peak."
        % INTERVAL_NAME)


def failed_table(failed):
    """The failed runs with the settings that tell them apart, their interval
    and the program's message."""
    rows_out = []
    for r in failed:
        settings = ", ".join(p for p in (
            r.get("defines", ""), "stall %s" % r["stall"] if r.get("stall") not in ("", "0")
            else "", "keys %s" % r["keydist"] if r.get("keydist") not in ("", "uniform") else "",
            "latency" if r.get("latency") == "1" else "", "series" if r.get("series_file")
            else "", "placement %s" % r["placement"] if r.get("placement") not in ("", "default")
            else "") if p)
        rows_out.append([r.get(c, "") for c in ("rideable", "tracker", "mode_name")]
                        + ["#" + r.get("threads", ""), "#" + r.get("repeat", ""),
                           r.get("allocator", ""), settings,
                           "#" + r.get("interval", ""), "#" + r.get("exit_status", ""),
                           r.get("message", "")])
    return table("Failed runs", ["rideable", "tracker", "mode", "threads", "repeat", "allocator",
                                 "settings", "interval (s)", "exit status", "message"], rows_out,
                 "A failed run is drawn as a cross at its x in its panel's figures.")


# A run is listed as disturbed when the machine took more than this share
# of its interval as steal time, or its slowest worker did less than this
# share of the median worker's operations: by default the sweep's own
# thresholds for its noisy column.
STEAL_SHARE_LIMIT = sweeplib.NOISY_STEAL_SHARE
IMBALANCE_LIMIT = sweeplib.NOISY_IMBALANCE


def disturbance(row, steal_limit=STEAL_SHARE_LIMIT, imbalance_limit=IMBALANCE_LIMIT):
    """Why a run's figures may show the machine rather than the scheme
    (steal time or an imbalance past the limits), or '' (also when the file
    does not record them)."""
    why = []
    steal, interval = number(row.get("steal_s")), number(row.get("interval"))
    if steal is not None and interval and steal > steal_limit * interval:
        why.append("steal %.2f s of %g s" % (steal, interval))
    balance = number(row.get("ops_min_over_median"))
    # Workers that share units with each other or with the monitor (as many
    # threads as the units they were bound to, or more) take turns by design:
    # their imbalance is what such a run measures, not a disturbance.
    units, threads = sweeplib.bound_units(row), number(row.get("threads"))
    shared = units is not None and threads is not None and threads >= len(units)
    if balance is not None and balance < imbalance_limit and not shared:
        why.append("slowest worker %.0f%% of the median's operations" % (100 * balance))
    return "; ".join(why)


def disturbed_table(rows, steal_limit=STEAL_SHARE_LIMIT, imbalance_limit=IMBALANCE_LIMIT):
    rows_out = []
    for r in rows:
        why = disturbance(r, steal_limit, imbalance_limit)
        if why:
            rows_out.append([r["rideable"], r["scheme"], r["mode_name"], "#" + r["threads"],
                             "#" + r["repeat"], r.get("steal_s", ""), r.get("nivcsw", ""),
                             r.get("ops_min_over_median", ""), r.get("load1_start", ""),
                             r.get("load1_end", ""), why])
    if not rows_out:
        return []
    return table("Disturbed runs", [
        "rideable", "scheme", "mode", "threads", "repeat", "steal (s)",
        "involuntary switches", "slowest / median worker", "load at start", "load at end",
        "why"], rows_out,
        "Runs whose steal time passed %g%% of the interval or whose slowest worker did less "
        "than %g%% of the median worker's operations (--exclude-noisy leaves them out)."
        % (100 * steal_limit, 100 * imbalance_limit))


def run_facts(rows):
    """What every caption says of the runs: the intervals, the repetitions,
    the order and the seeds (from the columns that newer sweeps write)."""
    values = lambda c: sorted({r.get(c, "") for r in rows if r.get(c, "")})  # noqa: E731
    intervals = values("interval")
    repeats = sorted({int(r["repeat"]) for r in rows if r.get("repeat", "").isdigit()})
    orders = values("order")
    return dict(
        interval="%s s" % " or ".join(intervals) if intervals else "unknown",
        repetitions=str(max(repeats)) if repeats else "unknown",
        order=" or ".join(orders) if orders else "fixed (not recorded: a sweep before the order "
        "column ran the grid in its fixed order)",
        seed=", ".join(values("seed")) or "not recorded",
        first=min(values("started_at") or values("started") or [""]) or "not recorded",
        last=max(values("started_at") or values("started") or [""]) or "not recorded")


def caption_note(rows):
    """The line each figure's caption ends with."""
    f = run_facts(rows)
    return "%s; %s repetitions of %s, order: %s" % (INTERVAL_NAME, f["repetitions"],
                                                   f["interval"], f["order"].split(" (")[0])


def report(ok, failed, paths, title, files, sections, by=None, noisy=0, formats=("png", "svg")):
    e = html.escape
    out = ["<!DOCTYPE html>", "<html><head><meta charset=\"utf-8\">",
           "<title>%s</title>" % e(title),
           "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;"
           "font-size:90%}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}"
           "td.n{text-align:right}img{max-width:100%}</style>", "</head><body>",
           "<h1>%s</h1>" % e(title)]
    out.append("<p>From %s: %d successful runs%s, %d failed. Written %s.</p>"
               % (", ".join("<code>%s</code>" % e(p) for p in paths), len(ok),
                  " (%d noisy runs, held up past their interval, left out)" % noisy
                  if noisy else "", len(failed),
                  e(datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))))
    if by == "host":
        for host in sorted({host_of(r) for r in ok + failed}):
            out.append("<h2>Machine %s</h2>" % e(host))
            out += provenance([r for r in ok + failed if host_of(r) == host])
    else:
        out += provenance(ok + failed)
    shown = next((f for f in ("svg", "png") if f in formats), None)
    note = caption_note(ok)
    for name, caption in files:
        out.append("<h2>%s</h2>" % e(caption))
        links = " ".join("<a href=\"%s.%s\">%s</a>" % (e(name), f, f.upper()) for f in formats)
        image = "<a href=\"%s.%s\"><img src=\"%s.%s\" alt=\"%s\"></a><br>" % (
            e(name), shown, e(name), shown, e(caption)) if shown else ""
        out.append("<p>%s%s<br><small>%s</small></p>" % (image, links, e(note)))
    if any(searches_range(r) for r in ok):
        # The footnote of the lines and table rows marked with the dagger.
        out.append("<p id=\"searches-range-note\"><small>%s</small></p>"
                   % e(SEARCHES_RANGE_NOTE))
    for section in sections:
        out += section.html() if isinstance(section, Table) else section
    if failed:
        out += failed_table(failed).html()
    out.append("</body></html>")
    return "\n".join(out) + "\n"
