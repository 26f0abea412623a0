"""The summary figure: each scheme's throughput relative to NIL's, as the
geometric mean across the workloads (structures and workloads) of the
median paired ratios at one thread count, with its interval."""

import collections

import matplotlib.pyplot as plt

from plotlib.common import BASELINE, PROG
from plotlib.figures import baseline_pairs, relative_lines, rename_label, svg_id
from plotlib.stats import geomean_ci

STEM = "summary"


def summary_points(grouping, threads=None):
    """(thread count, {machine: {line name: (geometric mean, low, high,
    workloads)}}), or None when the axis is not the thread count or no
    scheme has a ratio to NIL. Without threads, the largest count at which
    NIL ran."""
    if grouping.axis != "threads":
        return None
    pairs = baseline_pairs(grouping)
    ratios = collections.defaultdict(lambda: collections.defaultdict(dict))
    for key in grouping.order:
        machine = key[1].split("\non ")[1] if "\non " in key[1] else ""
        for name, by_x in relative_lines(grouping, key, pairs).items():
            ratios[machine][name][key] = by_x
    nil_threads = {x for key in grouping.order for label, by_x in grouping.lines(key)
                   if label.split(" / ")[0] == BASELINE for x in by_x}
    if not ratios or not nil_threads:
        return None
    if threads is None:
        threads = max(nil_threads)
    out = {}
    for machine, by_name in ratios.items():
        for name, by_key in by_name.items():
            groups = [by_x[threads] for by_x in by_key.values() if by_x.get(threads)]
            g = geomean_ci(groups)
            if g is not None:
                out.setdefault(machine, {})[name] = g + (len(groups),)
    return threads, out


def draw_summary(grouping, style, out, threads, note, rename=lambda s: s):
    """Draws the summary figure; returns its (stem, caption), or None when
    there is nothing to summarise."""
    found = summary_points(grouping, threads)
    if found is None:
        return None
    threads, by_machine = found
    if not by_machine:
        print("%s: note: no scheme has a ratio to NIL at %d threads; no summary figure"
              % (PROG, threads))
        return None
    print("%s: drawing %s" % (PROG, out.out_dir + "/" + STEM + ".{%s}" % ",".join(out.formats)))
    machines = sorted(by_machine)
    width = max(5.0, 0.45 * max(len(v) for v in by_machine.values()) + 1.5)
    fig, axes = plt.subplots(1, len(machines), figsize=(width * len(machines), 3.8),
                             squeeze=False)
    data = []
    for ax, machine in zip(axes[0], machines):
        points = by_machine[machine]
        names = list(points)
        for i, name in enumerate(names):
            m, lo, hi, n = points[name]
            st = style.get(name, {})
            ax.bar(i, m, 0.7, yerr=[[m - lo], [hi - m]], color=st.get("color", "grey"),
                   hatch="//" if st.get("counted") else None, edgecolor="white",
                   error_kw=dict(elinewidth=0.9, capsize=3), gid=svg_id("summary", machine,
                                                                        name))
        ax.axhline(1.0, color="black", linewidth=0.8, alpha=0.6)
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels([rename_label(n, rename) for n in names], rotation=35, ha="right",
                           fontsize=7)
        ax.set_ylabel("throughput / NIL's\n(geometric mean across workloads)", fontsize=8)
        ax.tick_params(axis="y", labelsize=7)
        ax.grid(True, axis="y", alpha=0.3)
        workloads = max(p[3] for p in points.values())
        ax.set_title("%d threads, %d workload%s%s" % (threads, workloads,
                                                     "" if workloads == 1 else "s",
                                                     ", on " + machine if machine else ""),
                     fontsize=9)
        data.append(dict(machine=machine, threads=threads,
                         bars={n: dict(color=style.get(n, {}).get("color"),
                                       value=list(points[n][:3]), workloads=points[n][3])
                               for n in names}))
    fig.text(0.0, -0.02, "whisker: " + note + " (geometric mean resampled per workload)",
             fontsize=7, ha="left", va="top")
    fig.tight_layout()
    out.record(STEM, dict(panels=data))
    out.save(fig, STEM)
    return STEM, "Summary: throughput relative to NIL, geometric mean across workloads at " \
        "%d threads" % threads
