"""The figures of the stall and series options: allocated nodes and
throughput over time, and the grouped bars of runs with and without
stalled workers."""

import collections
import statistics

import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter

import sweeplib

from plotlib.load import scheme_order, workload_cell, workload_label
from plotlib.grouping import line_labeller, structure_rank, values_of
from plotlib.figures import compact, compact_tick, element_id, styles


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


def thin(times, values, limit=1500):
    """At most about `limit` evenly spaced samples, the largest one kept."""
    if len(times) <= limit:
        return times, values
    step = -(-len(times) // limit)
    keep = sorted(set(range(0, len(times), step)) | {values.index(max(values))})
    return [times[i] for i in keep], [values[i] for i in keep]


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


def draw_time_series(rows, stem, out):
    """Allocated nodes, and the throughput when the files have operations,
    against time. Returns False when no row has a series."""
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
    style = styles([(l, o[0][0] == 1) for l, o in ordered])
    names = [l for l, _ in ordered]
    legend_width = 2.7
    per_group = 2 if with_ops else 1
    nrows, ncols = per_group * len(order), len(stalls)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.6 * ncols + legend_width, 3.2 * nrows),
                             squeeze=False, sharey="row")
    drawn = set()
    for group_i, key in enumerate(order):
        keydist = key[3]
        tops = [0, 0]
        for col_i, stall in enumerate(stalls):
            extra = ", %s stalled" % stall if len(stalls) > 1 or stall else ""
            if len(keydists) > 1:
                extra += ", " + keydist + " keys"
            runs = sorted(panels[key].get(stall, []),
                          key=lambda r: (scheme_order(r["scheme"]), label(r), int(r["repeat"])))
            for part in range(per_group):
                ax = axes[per_group * group_i + part][col_i]
                # Below the allocated nodes, the throughput of the same runs.
                ax.set_title(series_title(rows, key, extra, wrap=True) if part == 0 else
                             "throughput over time" + extra, fontsize=9)
                for r in runs:
                    times, nodes, ops = r["series"]
                    if part == 0:
                        if not times:
                            continue
                        xs, ys = thin(times, nodes)
                        xs = [t / 1e6 for t in xs]
                    else:
                        if ops is None:
                            continue
                        xs, ys = throughput_over_time(times, ops)
                        if not xs:
                            continue
                    tops[part] = max(tops[part], max(ys))
                    st = style[label(r)]
                    # The id names the run in the SVG: scheme, stall and repetition.
                    ax.plot(xs, ys, color=st["color"], linestyle=st["linestyle"], linewidth=1.0,
                            alpha=0.85, gid=element_id("series" if part == 0 else "throughput",
                                                       key, label(r), stall, r["repeat"]))
                    drawn.add(label(r))
                if not runs:
                    ax.text(0.5, 0.5, "no runs", ha="center", va="center",
                            transform=ax.transAxes)
                ax.set_xlabel("time since the timed phase began (s)", fontsize=8)
                ax.set_ylabel("allocated nodes" if part == 0 else "throughput (Mop/s)",
                              fontsize=8)
                ax.tick_params(labelsize=7)
                ax.grid(True, alpha=0.3)
                ax.set_xlim(left=0)
                ax.yaxis.set_major_formatter(FuncFormatter(compact_tick))
        # The panels of a row share their scale: set once, after every line.
        for part in range(per_group):
            top = tops[part]
            axes[per_group * group_i + part][0].set_ylim(0, top * 1.05 if top > 0 else 1)
    handles = [plt.Line2D([], [], color=style[l]["color"], linestyle=style[l]["linestyle"])
               for l in names if l in drawn]
    fig.legend(handles, [l for l in names if l in drawn], loc="center left", fontsize=8,
               bbox_to_anchor=(1 - legend_width / fig.get_figwidth(), 0.5), frameon=False,
               title="a line per repetition" + ("; throughput in\nwindows of 1% of the run"
                                                if with_ops else "")
               + "\nsolid: manual schemes (trackers)\ndashed: counted pointers",
               title_fontsize=7)
    fig.tight_layout(rect=(0, 0, 1 - legend_width / fig.get_figwidth(), 1))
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


def draw_stall_comparison(groups, order, stem, out):
    """Grouped bars of average and peak allocated nodes per scheme, a bar per
    number of stalled workers."""
    keydists = {k[3] for k in order}
    stalls = sorted({s for lines in groups.values() for by in lines.values() for s in by})
    all_rows = [r for lines in groups.values() for by in lines.values() for rs in by.values()
                for r in rs]
    colours = {s: c for s, c in zip(stalls, ("#4c72b0", "#dd8452", "#c44e52", "#8172b2",
                                             "#937860", "#55a868"))}
    measures = (("avg_allocated_nodes", "average allocated nodes"),
                ("peak_allocated_nodes", "peak allocated nodes (series)"))
    # A panel per group and measure, one above the other; a bar group per scheme.
    width_per_scheme = max(0.38 * len(stalls), 0.7)
    nschemes = max(len(lines) for lines in groups.values())
    fig, axes = plt.subplots(2 * len(order), 1, squeeze=False,
                             figsize=(max(5.0, 1.2 + width_per_scheme * nschemes),
                                      3.3 * 2 * len(order)))
    for row_i, key in enumerate(order):
        lines = groups[key]
        labels = sorted(lines, key=lambda l: (scheme_order(
            next(iter(lines[l].values()))[0]["scheme"]), l))
        for col_i, (column, ylabel) in enumerate(measures):
            ax = axes[2 * row_i + col_i][0]
            bar_width = 0.8 / len(stalls)
            heights = []
            for j, stall in enumerate(stalls):
                xs, meds, lo, hi = [], [], [], []
                for i, l in enumerate(labels):
                    vals = values_of(lines[l].get(stall, []), column)
                    if not vals:
                        continue
                    xs.append(i - 0.4 + bar_width * (j + 0.5))
                    meds.append(statistics.median(vals))
                    lo.append(meds[-1] - min(vals))
                    hi.append(max(vals) - meds[-1])
                if not xs:
                    continue
                bars = ax.bar(xs, meds, bar_width * 0.92, yerr=[lo, hi], color=colours.get(stall),
                              error_kw=dict(elinewidth=0.8, capsize=2),
                              label="%d stalled" % stall if stall else "none stalled")
                shown = [l for l in labels if values_of(lines[l].get(stall, []), column)]
                for bar, l in zip(bars, shown):
                    bar.set_gid(element_id(column.split("_")[0], key, l, stall))
                for x, m, h in zip(xs, meds, hi):
                    ax.text(x, m + h, compact(m), ha="center", va="bottom", fontsize=6,
                            rotation=90 if len(stalls) * len(labels) > 12 else 0)
                heights += meds
            extra = ", " + key[3] + " keys" if len(keydists) > 1 else ""
            ax.set_title(series_title(all_rows, key, extra), fontsize=9)
            ax.set_xticks(range(len(labels)))
            ax.set_xticklabels(labels, rotation=30 if len(labels) > 4 else 0, ha="right"
                               if len(labels) > 4 else "center", fontsize=7)
            ax.set_ylabel(ylabel, fontsize=8)
            ax.tick_params(axis="y", labelsize=7)
            ax.grid(True, axis="y", alpha=0.3)
            positive = [h for h in heights if h > 0]
            if positive and max(positive) / min(positive) > 50:
                ax.set_yscale("log")
                ax.set_ylim(top=max(positive) * 4)
            elif positive:
                ax.set_ylim(0, max(positive) * 1.3)
            ax.yaxis.set_major_formatter(FuncFormatter(compact_tick))
            if not heights:
                ax.text(0.5, 0.5, "no series recorded" if column == "peak_allocated_nodes"
                        else "no values", ha="center", va="center", transform=ax.transAxes)
            else:
                ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0),
                          frameon=False, title="median of repetitions;\nwhisker: min to max",
                          title_fontsize=7)
    fig.tight_layout()
    out.save(fig, stem)
