"""The HTML report: the provenance of the runs, the tables of medians, of the
memory held back, of relative costs, latencies and measurement costs, and
the failed runs."""

import collections
import datetime
import html
import statistics

from plotlib.common import LATENCY_TITLES, PAIRS, SEARCHES_RANGE_NOTE
from plotlib.load import defines_of, host_of, scheme_order, searches_range, workload_cell
from plotlib.grouping import has_values, structure_rank, values_of
from plotlib.figures import baseline_pairs, ratio_values, relative_lines


def fmt(value, digits):
    return "" if value is None else "%.*f" % (digits, value)


def median_or_none(vals):
    return statistics.median(vals) if vals else None


def table(caption, header, rows, note=None):
    e = html.escape
    out = ["<h2>%s</h2>" % e(caption)]
    if note:
        out.append("<p>%s</p>" % e(note))
    out.append("<table><tr>%s</tr>" % "".join("<th>%s</th>" % e(h) for h in header))
    for cells in rows:
        out.append("<tr>%s</tr>" % "".join(
            "<td class=n>%s</td>" % e(c[1:]) if c.startswith("#") else "<td>%s</td>" % e(c)
            for c in cells))
    out.append("</table>")
    return out


def num(value, digits):
    """A right-aligned table cell."""
    return "#" + fmt(value, digits)


def provenance(rows):
    """The report's header: every value each provenance setting took."""
    items = (("host", "machine"), ("cpu_model", "CPU"), ("kernel", "kernel"),
             ("topology", "topology (hwloc)"), ("cpu_set", "CPU set"),
             ("allocator", "allocator"), ("compiler", "compiler"), ("build_type", "build type"),
             ("compile_flags", "compile flags"), ("git_commit", "commit"),
             ("num_threads", "NUM_THREADS"), ("memory_locked", "memory locked"))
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
    out.append("</table>")
    return out


def medians_table(grouping):
    e = html.escape
    out = ["<h2>Medians</h2>",
           "<table><tr><th>structure</th><th>workload</th><th>scheme</th><th>%s</th>"
           "<th>runs</th><th>throughput (Mop/s)</th><th>min</th><th>max</th>"
           "<th>allocated nodes</th><th>peak memory (MiB)</th></tr>" % e(grouping.axis)]
    for key in grouping.order:
        for label, by_x in grouping.lines(key):
            for x in sorted(by_x):
                rows = by_x[x]
                tp = values_of(rows, "throughput_mops")
                out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td class=n>%s</td>"
                           "<td class=n>%d</td><td class=n>%s</td><td class=n>%s</td>"
                           "<td class=n>%s</td><td class=n>%s</td><td class=n>%s</td></tr>"
                           % (e(key[0]), e(workload_cell(rows[0])), e(label), e(str(x)),
                              len(rows), fmt(median_or_none(tp), 3), fmt(min(tp), 3),
                              fmt(max(tp), 3),
                              fmt(median_or_none(values_of(rows, "avg_allocated_nodes")), 1),
                              fmt(median_or_none(values_of(rows, "peak_rss_kib", 1 / 1024)), 1)))
    out.append("</table>")
    return out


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
                                 num(med("held_back_avg_bytes", 1 / 1024), 1),
                                 num(med("held_back_peak_bytes", 1 / 1024), 1),
                                 num(med("rss_above_baseline_kib", 1 / 1024), 2)])
    if not rows_out:
        return []
    return table("Memory held back", [
        "structure", "workload", "scheme", grouping.axis, "runs", "node (bytes)",
        "average (nodes)", "peak (nodes)", "average (KiB)", "peak (KiB)",
        "resident above baseline (MiB)"], rows_out,
        "Nodes allocated beyond those of the live keys and the structure's fixed nodes, "
        "sampled by the monitor (medians of the repetitions), and the peak resident memory "
        "above the run's own baseline, taken after the prefill with every thread's stack "
        "in place.")


def relative_table(grouping):
    rows_out = []
    for key in grouping.order:
        for name, by_x in list(relative_lines(grouping, key, baseline_pairs(grouping)).items()) \
                + list(relative_lines(grouping, key, PAIRS).items()):
            for x in sorted(by_x):
                if by_x[x]:
                    rows_out.append([key[0], key[1], name, "#" + str(x),
                                     num(statistics.median(by_x[x]), 3)])
    if not rows_out:
        return []
    return table("Relative cost", ["structure", "workload", "scheme", grouping.axis,
                                   "throughput ratio"], rows_out,
                 "A scheme's throughput over that of NIL (no reclamation) on the same "
                 "structure, workload and %s, and each counted variant's over its manual "
                 "counterpart's (RCEBR / RCU, RCHP / Hazard, RCIBR / Range_new, RCHyaline / "
                 "Hyaline): the median of the ratios of repetitions run in the same turn."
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
    e = html.escape
    out = ["<h2>Stalled workers</h2>",
           "<table><tr><th>structure</th><th>workload</th><th>threads</th><th>keys</th>"
           "<th>scheme</th><th>stalled</th><th>runs</th><th>throughput (Mop/s)</th>"
           "<th>average allocated nodes</th><th>peak allocated nodes</th></tr>"]
    for key in order:
        for label, by_stall in sorted(groups[key].items(), key=lambda item: (scheme_order(
                next(iter(item[1].values()))[0]["scheme"]), item[0])):
            for stall in sorted(by_stall):
                rows = by_stall[stall]
                out.append("<tr><td>%s</td><td>%s</td><td class=n>%s</td><td>%s</td><td>%s</td>"
                           "<td class=n>%d</td><td class=n>%d</td><td class=n>%s</td>"
                           "<td class=n>%s</td><td class=n>%s</td></tr>"
                           % (e(key[0]), e(key[1]), e(key[2]), e(key[3]), e(label), stall,
                              len(rows),
                              fmt(median_or_none(values_of(rows, "throughput_mops")), 3),
                              fmt(median_or_none(values_of(rows, "avg_allocated_nodes")), 1),
                              fmt(median_or_none(values_of(rows, "peak_allocated_nodes")), 0)))
    out.append("</table>")
    return out


def report(ok, failed, paths, title, files, sections, by=None, noisy=0):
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
    for name, caption in files:
        out.append("<h2>%s</h2>" % e(caption))
        out.append("<p><a href=\"%s.svg\"><img src=\"%s.svg\" alt=\"%s\"></a><br>"
                   "<a href=\"%s.png\">PNG</a> <a href=\"%s.svg\">SVG</a></p>"
                   % (e(name), e(name), e(caption), e(name), e(name)))
    if any(searches_range(r) for r in ok):
        # The footnote of the lines and table rows marked with the dagger.
        out.append("<p id=\"searches-range-note\"><small>%s</small></p>"
                   % e(SEARCHES_RANGE_NOTE))
    for section in sections:
        out += section
    if failed:
        out.append("<h2>Failed runs</h2>")
        out.append("<table><tr><th>rideable</th><th>tracker</th><th>mode</th><th>threads</th>"
                   "<th>repeat</th><th>allocator</th><th>exit status</th><th>message</th></tr>")
        for r in failed:
            out.append("<tr>%s</tr>" % "".join(
                "<td>%s</td>" % e(r.get(c, "")) for c in
                ("rideable", "tracker", "mode_name", "threads", "repeat", "allocator",
                 "exit_status", "message")))
        out.append("</table>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"
