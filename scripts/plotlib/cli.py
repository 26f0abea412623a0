"""The command line: the options, the choice of rows, and the figures and
report drawn from them."""

import argparse
import os
import textwrap

import matplotlib.pyplot as plt

import sweeplib
from sweeplib import UsageError

from plotlib.common import DEFAULT_PERIODS, LINE_KEY, PAIRS, PROG, RC_SCHEMES, X_AXES
from plotlib.load import describe_run, host_of, load, load_schemes, scheme_order
from plotlib.grouping import Grouping, has_values
from plotlib.output import Output, WriteFailed
from plotlib.figures import (
    baseline_pairs, draw_grid, latency_cells, measure_cells, relative_cells, relative_lines,
    styles)
from plotlib.series import draw_stall_comparison, draw_time_series, read_all_series, stall_groups
from plotlib.report import (
    IMBALANCE_LIMIT, STEAL_SHARE_LIMIT, Table, caption_note, disturbance, disturbed_table,
    failed_table, held_back_table, latency_table, medians_table, overhead_table, relative_table,
    report, stall_table)
from plotlib import load as loadlib
from plotlib.figures import set_palette
from plotlib.summary import draw_summary
from plotlib.latency import draw_latency_cdf


def parse_args(argv, doc):
    """The options; doc, the help of scripts/plot: its first paragraph
    describes the program, the rest follows the options."""
    p = argparse.ArgumentParser(
        prog="scripts/plot", description=doc.split("\n\n")[0],
        epilog="\n\n".join(doc.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("csv", nargs="+", help="results file(s) written by scripts/sweep")
    p.add_argument("-o", "--out-dir",
                   help="directory for the figures and report.html (default: next to the first "
                   "file, named after it, e.g. results/quick/ for results/quick.csv)")
    p.add_argument("--title", help="title of the report (default: the file names)")
    p.add_argument("--x", default="threads", choices=sorted(X_AXES),
                   help="the horizontal axis of the figures: threads (default), update (the "
                   "update share of the mode), range (the key range, from the mode or -d "
                   "range=), epochf or emptyf (the trackers' periods, from -d or their "
                   "defaults %s and %s)" % (DEFAULT_PERIODS["epochf"], DEFAULT_PERIODS["emptyf"]))
    p.add_argument("--exclude-noisy", action="store_true",
                   help="leave out the runs that were held up: their elapsed time passed the "
                   "interval by more than %g s or %d%%%% of it, whichever is more (the noisy "
                   "column; judged from elapsed_s in files written before it), and those disturbed "
                   "past --steal-limit or --imbalance-limit"
                   % (sweeplib.NOISY_MARGIN_S, 100 * sweeplib.NOISY_MARGIN_SHARE))
    p.add_argument("--by", choices=["host"],
                   help="host: a panel per machine (the rows' host column) for every panel, "
                   "and the provenance of each machine in the report; rows of several "
                   "machines are drawn so without it too (never merged)")
    p.add_argument("--format", default="png,svg",
                   help="the figures' file formats, comma-separated among png, svg and pdf "
                   "(default png,svg)")
    p.add_argument("--schemes",
                   help="the schemes to draw, in the order of the legends, comma-separated "
                   "(default: every scheme of the files, in the program's order)")
    p.add_argument("--label", action="append", default=[], metavar="OLD=NEW",
                   help="shows scheme OLD as NEW in the legends (repeatable)")
    p.add_argument("--summary-threads", type=int, metavar="N",
                   help="the thread count of the summary figure (default: the largest count "
                   "that NIL ran at)")
    p.add_argument("--note", default="", metavar="TEXT",
                   help="a line added to the note of every figure's legend, after the "
                   "interval and repetitions (say: \"short run on a shared machine: noisy\")")
    p.add_argument("--dump-data", action="store_true",
                   help="also writes figures.json: the points, intervals, colours and failed "
                   "marks that every figure draws")
    p.add_argument("--steal-limit", type=float, default=STEAL_SHARE_LIMIT, metavar="SHARE",
                   help="a run whose steal time passes this share of its interval is listed "
                   "as disturbed, and left out by --exclude-noisy (default %g)"
                   % STEAL_SHARE_LIMIT)
    p.add_argument("--imbalance-limit", type=float, default=IMBALANCE_LIMIT, metavar="SHARE",
                   help="a run whose slowest worker did less than this share of the median "
                   "worker's operations is listed as disturbed, and left out by "
                   "--exclude-noisy (default %g)" % IMBALANCE_LIMIT)
    args = p.parse_args(argv)
    args.formats = [f.strip() for f in args.format.split(",") if f.strip()]
    bad = [f for f in args.formats if f not in FORMATS]
    if bad or not args.formats:
        raise UsageError("--format %s: the formats are png, svg and pdf, comma-separated"
                         % args.format)
    args.formats = list(dict.fromkeys(args.formats))
    args.rename = {}
    for item in args.label:
        old, sep, new = item.partition("=")
        if not sep or not old or not new:
            raise UsageError("--label %s: give OLD=NEW, a scheme and its name in the legends"
                             % item)
        args.rename[old] = new
    for name, value in (("--steal-limit", args.steal_limit),
                        ("--imbalance-limit", args.imbalance_limit)):
        if not 0 <= value <= 1:
            raise UsageError("%s %g: give a share between 0 and 1" % (name, value))
    if args.summary_threads is not None and args.summary_threads < 1:
        raise UsageError("--summary-threads %d: give a thread count of 1 or more"
                         % args.summary_threads)
    return args


FORMATS = ("png", "svg", "pdf")


LIMITS = {"steal": STEAL_SHARE_LIMIT, "imbalance": IMBALANCE_LIMIT}


def is_noisy(row):
    """Whether a successful run was held up (as its noisy column says, or, in
    a file written before that column, as its elapsed time tells) or
    disturbed (steal time or an imbalance of its workers past the limits)."""
    if disturbance(row, LIMITS["steal"], LIMITS["imbalance"]):
        return True
    if row.get("noisy") in ("yes", "no"):
        return row["noisy"] == "yes"
    return bool(sweeplib.noisy(row))


def split_noisy(ok, exclude):
    """The runs to draw, and how many noisy ones were left out; without
    exclude, says how many there are."""
    noisy = [r for r in ok if is_noisy(r)]
    if not noisy:
        return ok, 0
    if not exclude:
        print("%s: note: %d of the %d successful runs are noisy (held up past their interval); "
              "--exclude-noisy leaves them out" % (PROG, len(noisy), len(ok)))
        return ok, 0
    kept = [r for r in ok if not is_noisy(r)]
    print("%s: left out %d noisy runs of %d (held up past their interval): %s%s"
          % (PROG, len(noisy), len(ok), "; ".join(describe_run(r) for r in noisy[:5]),
             "; ..." if len(noisy) > 5 else ""))
    if not kept:
        raise UsageError("every successful run in %s is noisy; nothing is left to plot without "
                         "--exclude-noisy" % ", ".join(sorted({r["source"] for r in ok})))
    return kept, len(noisy)


def line_styles(grouping):
    """The colour, dash and marker of every line of every figure: a line per
    scheme (manual or counted), the lines that only failed, and a line per
    pair of the relative figures (in its scheme's colour)."""
    labels = [(label, by_x[next(iter(by_x))][0]["scheme"] in RC_SCHEMES)
              for key in grouping.order for label, by_x in grouping.lines(key)]
    labels += [(label, label.split(" / ")[0] in RC_SCHEMES)
               for key in grouping.order for label in grouping.failed.get(key, {})]
    style = styles(labels)
    ratio_labels = [(name, name.split(" / ")[0] in RC_SCHEMES) for key in grouping.order
                    for pairs in (baseline_pairs(grouping), PAIRS)
                    for name in relative_lines(grouping, key, pairs)]
    style.update({k: v for k, v in styles(ratio_labels).items() if k not in style})
    return style


def measure_figures(rows):
    """The figures of one measure each, as (file stem, column, axis label,
    scale, axis scale, caption): throughput, and the memory measures the
    file has (files written before the held-back and baseline columns get
    the older ones). Held-back bytes come first among the memory figures."""
    figures = [("throughput", "throughput_mops", "throughput (Mop/s)", 1.0, "linear",
                "Throughput")]
    if has_values(rows, "held_back_avg_bytes"):
        figures.append(("held_back_bytes", "held_back_avg_bytes", "held back: average KiB",
                        1 / 1024, "log", "Memory held back: average KiB of the nodes beyond "
                        "the live keys"))
    if has_values(rows, "held_back_avg_nodes"):
        figures += [
            ("held_back_nodes", "held_back_avg_nodes", "held back: average nodes", 1.0, "log",
             "Memory held back: average nodes beyond the live keys"),
            ("held_back_peak_nodes", "held_back_peak_nodes", "held back: peak nodes", 1.0,
             "log", "Memory held back: peak nodes beyond the live keys")]
    else:
        figures.append(("allocated_nodes", "avg_allocated_nodes", "average allocated nodes",
                        1.0, "tight", "Average allocated nodes"))
    if has_values(rows, "rss_above_baseline_kib"):
        figures.append(("memory_above_baseline", "rss_above_baseline_kib",
                        "peak resident memory above\nthe run's baseline (MiB, log)", 1 / 1024,
                        "logpos", "Peak resident memory above the run's baseline after the "
                        "prefill{x} (it includes the allocator's own growth: its arenas and "
                        "caches, not only the nodes held back; runs at or below the baseline "
                        "are not drawn on the log axis)"))
    else:
        figures.append(("peak_memory", "peak_rss_kib", "peak resident memory (MiB)", 1 / 1024,
                        "linear", "Peak resident memory"))
    return figures


def announce(out, stem):
    print("%s: drawing %s" % (PROG, os.path.join(out.out_dir, stem + ".{%s}"
                                                 % ",".join(out.formats))))


def draw_figures(ok, grouping, x, out, rename, summary_threads=None, extra_note=""):
    """Draws every figure the rows allow into out; returns the figures (stem
    and caption) and the report's tables, in the report's order. extra_note
    ends the note of every figure."""
    style = line_styles(grouping)
    against = " against " + X_AXES[x][0]
    # The legends are narrow: a long note takes several lines.
    note = caption_note(ok) + ("; " + textwrap.fill(extra_note, 44) if extra_note else "")
    key = "marker: circles for manual schemes (trackers),\nsquares for counted pointers" \
        if any(st["variants"] for st in style.values()) else LINE_KEY
    legend = "line: median of repetitions;\nband: " + note.replace("; ", "\n") + "\n" + key
    files = []
    for name, column, ylabel, scale, yscale, caption in measure_figures(ok):
        announce(out, name)
        draw_grid(measure_cells(grouping, column, ylabel, scale, yscale), style, name, out, x,
                  legend, rename=rename)
        files.append((name, caption.format(x=against) if "{x}" in caption
                      else caption + against))
    for name, pairs, ylabel, caption in (
            ("relative_to_nil", baseline_pairs(grouping), "throughput / NIL's",
             "Throughput relative to NIL (no reclamation)"),
            ("counted_vs_manual", PAIRS, "throughput / manual scheme's",
             "Counted variants against their manual counterparts")):
        cells = relative_cells(grouping, pairs, ylabel)
        if cells:
            announce(out, name)
            draw_grid(cells, style, name, out, x,
                      "line: median of the ratios of repetitions\nrun in the same turn on one "
                      "machine;\nband: " + note.replace("; ", "\n") + ",\nresampling the "
                      "pairs\n" + key + ("\nmarker fill: the base scheme's colour"
                                            if pairs is PAIRS else ""), rename=rename)
            files.append((name, caption + against))
    kinds = [k for k in sweeplib.LATENCY_KINDS if has_values(ok, "latency_%s_p999_ns" % k)]
    # How many operations a timed one stood for (files written before the
    # column do not say).
    every = " or ".join(sorted({r["latency_every"] for r in ok if r["latency_every"]},
                               key=int)) or "some"
    if kinds:
        announce(out, "tail_latency")
        draw_grid(latency_cells(grouping, kinds), style, "tail_latency", out, x,
                  legend, "one operation in %s timed" % every, rename=rename)
        files.append(("tail_latency", "Tail latency (p99 and p99.9)" + against))
        cdf = draw_latency_cdf(grouping, kinds, style, out, summary_threads, note, rename)
        if cdf:
            files.append(cdf)
    summary = draw_summary(grouping, style, out, summary_threads, note, rename)
    if summary:
        files.insert(0, summary)
    sections = [medians_table(grouping), held_back_table(grouping),
                relative_table(grouping), latency_table(grouping, kinds, every),
                overhead_table(ok)]
    groups, stall_order = stall_groups(ok)
    if groups:
        stem = "stall_comparison"
        announce(out, stem)
        draw_stall_comparison(groups, stall_order, stem, out, note)
        files.append((stem, "Memory held back with and without stalled workers"))
        sections.append(stall_table(groups, stall_order))
    if any(r.get("series") for r in ok):
        announce(out, "time_series")
        draw_time_series(ok, "time_series", out, extra_note)
        files.append(("time_series", "Allocated nodes (log axis) and throughput against time"))
    sections.append(disturbed_table(ok, LIMITS["steal"], LIMITS["imbalance"]))
    return files, sections


def choose_schemes(ok, failed, chosen):
    """The rows of the schemes --schemes names, which also orders them; an
    unknown name is refused."""
    if not chosen:
        return ok, failed
    names = [n.strip() for n in chosen.split(",") if n.strip()]
    present = {r["scheme"] for r in ok + failed}
    unknown = [n for n in names if n not in present]
    if unknown or not names:
        raise UsageError("--schemes %s: no run of %s in the files (their schemes: %s)"
                         % (chosen, ", ".join(unknown) or "any scheme",
                            ", ".join(sorted(present))))
    loadlib.CHOSEN = tuple(names)
    keep = lambda rows: [r for r in rows if r["scheme"] in names]  # noqa: E731
    if not keep(ok):
        raise UsageError("--schemes %s: none of these schemes has a successful run" % chosen)
    return keep(ok), keep(failed)


def main(argv, doc):
    args = parse_args(argv, doc)
    load_schemes()
    LIMITS.update(steal=args.steal_limit, imbalance=args.imbalance_limit)
    ok, failed = load(args.csv)
    ok, failed = choose_schemes(ok, failed, args.schemes)
    ok, noisy = split_noisy(ok, args.exclude_noisy)
    read_all_series(ok)
    # Each scheme its colour in every figure: from the program's table of
    # schemes, whatever this file holds.
    set_palette([s for s in loadlib.TRACKERS] + list(RC_SCHEMES) +
                sorted({r["scheme"] for r in ok + failed}, key=scheme_order))
    out_dir = args.out_dir or os.path.splitext(args.csv[0])[0]
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise UsageError("%s exists and is not a directory" % out_dir)
    hosts = {host_of(r) for r in ok}
    by = args.by
    if len(hosts) > 1 and by != "host":
        # Repetitions of two machines are not repetitions of one: a panel per
        # machine, never one line of both.
        by = "host"
        print("%s: note: the rows come from %d machines (%s): each is drawn in panels of its "
              "own, as with --by host, never merged" % (PROG, len(hosts),
                                                        ", ".join(sorted(hosts))))
    grouping = Grouping(ok, args.x, by, failed)
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as err:
        raise WriteFailed("cannot create the folder %s: %s" % (out_dir, err.strerror))
    plt.rcParams["svg.hashsalt"] = "reclaimbench-sweep"
    out = Output(out_dir, args.formats, args.dump_data)
    rename = lambda name: args.rename.get(name, name)  # noqa: E731
    try:
        files, sections = draw_figures(ok, grouping, args.x, out, rename,
                                       args.summary_threads, " ".join(args.note.split()))
        title = args.title or "Sweep results: " + ", ".join(os.path.basename(p)
                                                            for p in args.csv)
        sections = [t for t in sections if t]
        # The failed runs' table closes the report; it is written beside it too.
        for t in sections + ([failed_table(failed)] if failed else []):
            if isinstance(t, Table):
                out.write_text("table-%s.csv" % t.name, t.csv())
                out.write_text("table-%s.tex" % t.name, t.latex())
        out.write_text("report.html", report(ok, failed, args.csv, title, files, sections,
                                             by, noisy, args.formats))
        out.write_data()
        out.commit()
    except OSError as err:
        # A read-only folder, a full disk: the temporary files go, the
        # figures of an earlier plot stay as they were.
        raise WriteFailed("cannot write the figures in %s: %s%s; nothing was written"
                          % (out_dir, err.strerror or err,
                             " (%s)" % os.path.basename(err.filename) if err.filename else ""))
    finally:
        out.discard()
    print("%s: report in %s" % (PROG, os.path.join(out_dir, "report.html")))
    return 0
