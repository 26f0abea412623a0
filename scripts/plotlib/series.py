"""The figures of the stall and series options: allocated nodes and
throughput over time, and the grouped bars of runs with and without
stalled workers."""

import collections
import textwrap

import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter

import sweeplib

from plotlib.common import RC_SCHEMES
from plotlib.load import number, scheme_order, workload_cell, workload_label
from plotlib.grouping import line_labeller, structure_rank, values_of
from plotlib.figures import compact, compact_tick, element_id, scheme_colour, styles
from plotlib.stats import median_ci


def variant_key(row):
    """The group of a row in the series and stall figures: structure,
    workload (the mode, and the range and prefill that override it), thread
    count and key distribution."""
    return (row["structure"], workload_cell(row), row["threads"], row["keydist"])


def series_title(rows, key, extra="", wrap=False):
    """The title of a group's panel: its workload as the runs had it; wrap
    puts the thread count and the rest on a line of their own."""
    first = next(r for r in rows if variant_key(r) == key)
    threads = key[2]
    return "%s: %s%s%s thread%s%s" % (key[0] or "?", workload_label(first),
                                      "\n" if wrap else ", ", threads,
                                      "" if str(threads) == "1" else "s", extra)


def variant_order(rows):
    """Sorting key of the groups of variant_key."""
    def order(key):
        first = [r for r in rows if variant_key(r) == key]
        w = first[0]["workload"] or {}
        return (structure_rank(key[0]), key[0], -w.get("update", -1), w.get("range") or 0,
                min(int(r["mode"]) for r in first), key[1], int(key[2]),
                key[3] != sweeplib.DEFAULT_KEYDIST, key[3])
    return order


def window_means(times, values, bins=100):
    """The mean of the values over about `bins` equal windows of the run, at
    each window's end: (times, means). The monitor's samples swing with each
    scan of a retired list and with the live set's drift; their mean over a
    window of a percent of the run keeps the level a scheme holds and its
    growth."""
    if len(times) <= bins or times[-1] <= times[0]:
        return list(times), list(values)
    width = (times[-1] - times[0]) / bins
    xs, ys, total, count, end = [], [], 0, 0, times[0] + width
    for t, v in zip(times, values):
        total += v
        count += 1
        if t >= end:
            xs.append(t)
            ys.append(total / count)
            total, count, end = 0, 0, t + width
    if count:
        xs.append(times[-1])
        ys.append(total / count)
    return xs, ys


# A line whose level (its largest window mean, the median over its
# repetitions) stays below this share of the largest level of its panel is
# drawn in a panel of its own below: under a stall the schemes that grow
# reach millions, and those that bound what they hold back would share the
# lowest part of the axis with the live set's drift.
SMALL_LEVEL_SHARE = 1 / 30
# The floor of that panel's log axis: a mean below it (a scheme that holds
# back next to nothing, the live set drifting around its prefill) is drawn
# at the floor.
SMALL_FLOOR = 10
# The groups side by side in the time series of runs without stalls.
BLOCK_GROUPS = 3


def split_small(levels):
    """The labels of {label: [level of each run]} that go to the panel of
    the small levels (none when every level is small or all are alike)."""
    medians = {l: sorted(v)[len(v) // 2] for l, v in levels.items() if v}
    top = max(medians.values(), default=0)
    if top <= 0:
        return set()
    return {l for l, m in medians.items() if m < top * SMALL_LEVEL_SHARE}


def throughput_over_time(times, ops, bins=100):
    """Throughput in Mop/s over about `bins` equal windows of the run, from
    the operations counted at each sample: (window ends in s, Mop/s)."""
    if len(times) < 2 or times[-1] <= times[0]:
        return [], []
    width = max((times[-1] - times[0]) / bins, 1000)
    xs, ys = [], []
    start_t, start_ops = times[0], ops[0]
    for t, n in zip(times[1:], ops[1:]):
        if t - start_t >= width:
            xs.append(t / 1e6)
            ys.append((n - start_ops) / (t - start_t))  # operations per microsecond = Mop/s
            start_t, start_ops = t, n
    return xs, ys


def read_all_series(rows):
    """Reads every series file of the rows before anything is drawn, so that
    a broken file stops the plot with nothing written."""
    for r in rows:
        if r.get("series_path"):
            r["series"] = sweeplib.read_series(r["series_path"])


def node_curve(r):
    """The allocated nodes of a run beyond the keys the prefill left (what
    the scheme holds back, and the live set's drift), as window means against
    seconds; None without samples."""
    times, nodes, _ = r["series"]
    if not times:
        return None
    xs, ys = window_means(times, nodes)
    base = number(r.get("prefilled"))
    if base is not None:
        ys = [y - base for y in ys]
    return [t / 1e6 for t in xs], ys


def draw_time_series(rows, stem, out, extra_note=""):
    """Allocated nodes, and the throughput when the files have operations,
    against time. Lines far below the largest of their panel are drawn in a
    second panel of their own (SMALL_LEVEL_SHARE). Returns False when no row
    has a series."""
    rows = [r for r in rows if r.get("series")]
    if not rows:
        return False
    label = line_labeller(rows, ("allocator", "interval", "defines"))
    panels = collections.defaultdict(lambda: collections.defaultdict(list))
    for r in rows:
        panels[variant_key(r)][int(r["stall"])].append(r)
    order = sorted(panels, key=variant_order(rows))
    stalls = sorted({int(r["stall"]) for r in rows})
    keydists = {r["keydist"] for r in rows}
    with_ops = any(r["series"][2] is not None for r in rows)
    ordered = sorted({label(r): (scheme_order(r["scheme"]), label(r)) for r in rows}.items(),
                     key=lambda item: item[1])
    style = styles([(l, l.split(" / ")[0] in RC_SCHEMES) for l, o in ordered])
    names = [l for l, _ in ordered]
    # Each run's nodes, and which lines of each panel are small.
    curves, small = {}, {}
    for key in order:
        for stall, runs in panels[key].items():
            levels = collections.defaultdict(list)
            for r in runs:
                curves[id(r)] = node_curve(r)
                if curves[id(r)] is not None:
                    levels[label(r)].append(max(curves[id(r)][1]))
            small[key, stall] = split_small(levels)
    # A block of panels side by side: a group's stalls, or, without stalls,
    # up to BLOCK_GROUPS groups (so that six thread counts make two rows of
    # three, not a column of six). Each block has a row of panels per part:
    # the nodes, the small nodes where a panel of the block has any, the
    # throughput.
    if len(stalls) > 1:
        blocks = [[(key, stall) for stall in stalls] for key in order]
    else:
        cells = [(key, stalls[0]) for key in order]
        blocks = [cells[i:i + BLOCK_GROUPS] for i in range(0, len(cells), BLOCK_GROUPS)]
    rows_at = []
    for block in blocks:
        rows_at += [(block, part) for part in
                    ["nodes"] + (["small"] if any(small[c] for c in block) else [])
                    + (["throughput"] if with_ops else [])]
    legend_width = 2.7
    nrows, ncols = len(rows_at), max(len(b) for b in blocks)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.6 * ncols + legend_width, 3.2 * nrows),
                             squeeze=False)
    drawn, split = set(), []
    for row_i, (block, part) in enumerate(rows_at):
        top, bottom = 0, float("inf")
        for ax in axes[row_i][len(block):]:
            ax.set_visible(False)
        for col_i, (key, stall) in enumerate(block):
            keydist = key[3]
            ax = axes[row_i][col_i]
            extra = ", %s stalled" % stall if len(stalls) > 1 or stall else ""
            if len(keydists) > 1:
                extra += ", " + keydist + " keys"
            # Without stalls the block's groups differ in their threads: every
            # panel says which it shows.
            also = extra if len(stalls) > 1 else ", %s thread%s%s" % (
                key[2], "" if str(key[2]) == "1" else "s", extra)
            runs = sorted(panels[key].get(stall, []),
                          key=lambda r: (scheme_order(r["scheme"]), label(r), int(r["repeat"])))
            below = small.get((key, stall), set())
            if part == "nodes":
                ax.set_title(series_title(rows, key, extra, wrap=True), fontsize=9)
                runs = [r for r in runs if label(r) not in below]
            elif part == "small":
                ax.set_title("the lines below 1/%d of the largest%s"
                             % (round(1 / SMALL_LEVEL_SHARE), also), fontsize=9)
                runs = [r for r in runs if label(r) in below]
                split.append(dict(title=series_title(rows, key, extra), lines=sorted(below)))
            else:
                ax.set_title("throughput over time" + also, fontsize=9)
            for r in runs:
                if part == "throughput":
                    if r["series"][2] is None:
                        continue
                    xs, ys = throughput_over_time(r["series"][0], r["series"][2])
                    if not xs:
                        continue
                else:
                    if curves[id(r)] is None:
                        continue
                    xs, ys = curves[id(r)]
                    if part == "small":
                        ys = [max(y, SMALL_FLOOR) for y in ys]
                top = max(top, max(ys))
                bottom = min([bottom] + ys)
                st = style[label(r)]
                # The id names the run in the SVG: scheme, stall and repetition.
                ax.plot(xs, ys, color=st["color"], linestyle=st["linestyle"], linewidth=1.0,
                        alpha=0.85, gid=element_id("throughput" if part == "throughput"
                                                   else "series", key, label(r), stall,
                                                   r["repeat"]))
                drawn.add(label(r))
            if not runs:
                ax.text(0.5, 0.5, "no runs" if part != "small" else "none", ha="center",
                        va="center", transform=ax.transAxes)
            ax.set_xlabel("time since the timed phase began (s)", fontsize=8)
            ax.set_ylabel("throughput (Mop/s)" if part == "throughput" else
                          "allocated nodes beyond the\nprefilled keys (log)" if part == "nodes"
                          else "allocated nodes beyond the\nprefilled keys (log, %d and "
                          "below\nat the floor)" % SMALL_FLOOR, fontsize=8)
            ax.tick_params(labelsize=7)
            ax.grid(True, alpha=0.3)
            ax.set_xlim(left=0)
            if part == "nodes":
                # Hundreds of nodes and millions both read on a log axis
                # (symmetric, for the live set's drift below 0).
                ax.set_yscale("symlog", linthresh=100, linscale=0.5)
            if part == "small":
                # Each panel of small lines on a scale of its own, from the
                # floor: what one bounded scheme holds against another.
                ax.set_yscale("log")
                ax.set_ylim(SMALL_FLOOR * 0.8, max([SMALL_FLOOR * 10] + [
                    max(curves[id(r)][1]) for r in runs if curves[id(r)]]) * 2)
            ax.yaxis.set_major_formatter(FuncFormatter(compact_tick))
        # The panels of the nodes' and the throughput's rows share their
        # scale: set once, after every line.
        if part != "small":
            for ax in axes[row_i][:len(block)]:
                if part == "nodes":
                    ax.set_ylim(min(0, bottom), max(top, 100) * 2)
                else:
                    ax.set_ylim(0, top * 1.05 if top > 0 else 1)
            for ax in axes[row_i][1:len(block)]:
                ax.tick_params(labelleft=False)
    handles = [plt.Line2D([], [], color=style[l]["color"], linestyle=style[l]["linestyle"])
               for l in names if l in drawn]
    fig.legend(handles, [l for l in names if l in drawn], loc="center left", fontsize=8,
               bbox_to_anchor=(1 - legend_width / fig.get_figwidth(), 0.5), frameon=False,
               title="a line per repetition; nodes: mean\nover windows of 1% of the run"
               + ("; throughput\nin windows of 1% of the run" if with_ops else "")
               + ("\nlines below 1/%d of the panel's largest\nin the panel beneath it"
                  % round(1 / SMALL_LEVEL_SHARE) if split else "")
               + "\nsolid: manual schemes (trackers)\ndashed: counted pointers"
               + ("\n" + textwrap.fill(extra_note, 44) if extra_note else ""),
               title_fontsize=7)
    fig.tight_layout(rect=(0, 0, 1 - legend_width / fig.get_figwidth(), 1))
    out.record(stem, dict(lines=sorted(drawn), colours={l: style[l]["color"] for l in drawn},
                          yscales=[ax.get_yscale() for ax in axes[:, 0]], small=split,
                          grid=[nrows, ncols]))
    out.save(fig, stem)
    return True


def stall_groups(rows):
    """{variant_key: {line label: {stall: [row, ...]}}}
    for the groups that hold runs without and with stalled workers."""
    label = line_labeller(rows, ("allocator", "interval", "defines"))
    groups = collections.defaultdict(lambda: collections.defaultdict(
        lambda: collections.defaultdict(list)))
    for r in rows:
        groups[variant_key(r)][label(r)][int(r["stall"])].append(r)
    out = {}
    for key, lines in groups.items():
        stalls = {s for by_stall in lines.values() for s in by_stall}
        if 0 in stalls and len(stalls) > 1:
            out[key] = lines
    return out, sorted(out, key=variant_order(rows))


# The bars of each number of stalled workers: none stalled light, then
# solid, then hatched; the colour is the scheme's.
STALL_LOOKS = ((0.35, None), (1.0, None), (1.0, "//"), (1.0, "xx"), (1.0, ".."))


def stall_measures(rows):
    """The two measures of the stall figure, (column, axis label, id
    prefix): the nodes held back (beyond the live keys), peak first, where
    the file has them; else the allocated nodes of earlier files."""
    if any(values_of([r], "held_back_peak_nodes") for r in rows):
        return (("held_back_peak_nodes", "held back: peak nodes", "peak"),
                ("held_back_avg_nodes", "held back: average nodes", "avg"))
    return (("avg_allocated_nodes", "average allocated nodes", "avg"),
            ("peak_allocated_nodes", "peak allocated nodes (series)", "peak"))


def draw_stall_comparison(groups, order, stem, out, note=""):
    """Grouped bars of the memory held back per scheme (in its colour), a
    bar per number of stalled workers, on a log axis when the bars span
    more than a decade and a half."""
    keydists = {k[3] for k in order}
    stalls = sorted({s for lines in groups.values() for by in lines.values() for s in by})
    all_rows = [r for lines in groups.values() for by in lines.values() for rs in by.values()
                for r in rs]
    measures = stall_measures(all_rows)
    # A panel per group and measure, one above the other; a bar group per scheme.
    width_per_scheme = max(0.38 * len(stalls), 0.7)
    nschemes = max(len(lines) for lines in groups.values())
    fig, axes = plt.subplots(2 * len(order), 1, squeeze=False,
                             figsize=(max(5.0, 1.2 + width_per_scheme * nschemes),
                                      3.3 * 2 * len(order)))
    data = []
    for row_i, key in enumerate(order):
        lines = groups[key]
        labels = sorted(lines, key=lambda l: (scheme_order(
            next(iter(lines[l].values()))[0]["scheme"]), l))
        for col_i, (column, ylabel, prefix) in enumerate(measures):
            ax = axes[2 * row_i + col_i][0]
            bar_width = 0.8 / len(stalls)
            heights = []
            panel = dict(title=series_title(all_rows, key), column=column, bars=[])
            data.append(panel)
            for j, stall in enumerate(stalls):
                alpha, hatch = STALL_LOOKS[min(j, len(STALL_LOOKS) - 1)]
                for i, l in enumerate(labels):
                    rows = lines[l].get(stall, [])
                    vals = values_of(rows, column)
                    if not vals:
                        continue
                    m, lo, hi = median_ci(vals)
                    x = i - 0.4 + bar_width * (j + 0.5)
                    colour = scheme_colour(rows[0]["scheme"])
                    bar = ax.bar([x], [m], bar_width * 0.92, yerr=[[m - lo], [hi - m]],
                                 color=colour, alpha=alpha, hatch=hatch, edgecolor="black",
                                 linewidth=0.4, error_kw=dict(elinewidth=0.8, capsize=2))[0]
                    bar.set_gid(element_id(prefix, key, l, stall))
                    # The value above the whisker, turned upright, so that
                    # neither hides the other.
                    ax.annotate(compact(m), (x, max(hi, m)), xytext=(0, 3),
                                textcoords="offset points", ha="center", va="bottom",
                                fontsize=6, rotation=90)
                    heights += [m, hi]
                    panel["bars"].append(dict(label=l, stall=stall, color=colour,
                                              value=[m, lo, hi], runs=len(vals)))
            extra = ", " + key[3] + " keys" if len(keydists) > 1 else ""
            ax.set_title(series_title(all_rows, key, extra), fontsize=9)
            ax.set_xticks(range(len(labels)))
            ax.set_xticklabels(labels, rotation=30 if len(labels) > 4 else 0, ha="right"
                               if len(labels) > 4 else "center", fontsize=7)
            ax.set_ylabel(ylabel, fontsize=8)
            ax.tick_params(axis="y", labelsize=7)
            ax.grid(True, axis="y", alpha=0.3)
            positive = [h for h in heights if h > 0]
            if positive and max(positive) / min(positive) > 30:
                ax.set_yscale("log")
                # Room above the tallest bar for its upright label.
                ax.set_ylim(min(positive) / 3, max(positive) * 12)
            elif positive:
                ax.set_ylim(0, max(positive) * 1.45)
            ax.yaxis.set_major_formatter(FuncFormatter(compact_tick))
            if not heights:
                ax.text(0.5, 0.5, "no series recorded" if column == "peak_allocated_nodes"
                        else "no values", ha="center", va="center", transform=ax.transAxes)
            else:
                handles = [plt.Rectangle((0, 0), 1, 1, facecolor="dimgrey", alpha=look[0],
                                         hatch=look[1], edgecolor="black", linewidth=0.4)
                           for look in (STALL_LOOKS[min(j, len(STALL_LOOKS) - 1)]
                                        for j in range(len(stalls)))]
                ax.legend(handles, ["%d stalled" % st if st else "none stalled" for st in stalls],
                          fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0),
                          frameon=False, title="bar: median of repetitions;\nwhisker: " +
                          note.replace("; ", "\n"), title_fontsize=7)
    fig.tight_layout()
    out.record(stem, dict(panels=data))
    out.save(fig, stem)
