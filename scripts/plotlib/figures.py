"""The figures against threads (or --x): the grid of panels, a line per
scheme, and the cells of each measure (throughput, relative cost, memory
held back, latency)."""

import collections
import re
import statistics
import textwrap

import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

from plotlib.common import (
    BASELINE, LATENCY_TITLES, SEARCHES_RANGE_MARK, SEARCHES_RANGE_NOTE, X_AXES)
from plotlib.load import compact_count, host_of, number, scheme_order, unmarked
from plotlib.grouping import values_of
from plotlib.stats import median_ci


def compact_tick(value, position=None):
    return "0" if value == 0 else compact(value)


def compact(value):
    """1234567 -> '1.23M', 45600 -> '45.6K'."""
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "K")):
        if abs(value) >= limit:
            return "%.3g%s" % (value / limit, suffix)
    return "%.3g" % value


# Colours of the schemes, fixed for every figure of a plot: the schemes of
# the program's table, then the counted variants, then any other scheme of
# the files, each its own colour (set_palette). NIL, the baseline, is black.
PALETTE_COLOURS = (
    "#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
    "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#ad494a", "#637939", "#8c6d31", "#7b4173",
    "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363", "#fd8d3c", "#74c476", "#9e9ac8",
    "#e7ba52", "#d6616b", "#6baed6", "#a55194", "#b5cf6b", "#843c39", "#5254a3", "#ce6dbd",
    "#8ca252", "#bd9e39", "#de9ed6", "#9c9ede")

PALETTE = {}

# Line styles of the settings that tell the lines of one scheme apart (a
# stall, an allocator, a define set), in the order the settings come.
VARIANT_DASHES = ("-", "--", ":", "-.", (0, (5, 1, 1, 1, 1, 1)), (0, (1, 3)),
                  (0, (8, 2)), (0, (3, 1, 3, 4)))


def set_palette(schemes):
    """Gives every scheme its colour: schemes is every scheme the plot may
    draw, in the fixed order of the program's table and then the counted
    variants; colours never repeat (a scheme past the palette's end gets one
    from a colour map's even steps)."""
    PALETTE.clear()
    for i, scheme in enumerate(dict.fromkeys(schemes)):
        if i < len(PALETTE_COLOURS):
            PALETTE[scheme] = PALETTE_COLOURS[i]
        else:
            PALETTE[scheme] = plt.get_cmap("hsv")((i - len(PALETTE_COLOURS)) * 0.61803 % 1.0)


def scheme_colour(scheme):
    if scheme not in PALETTE:
        set_palette(list(PALETTE) + [scheme])
    return PALETTE[scheme]


def split_label(label):
    """(scheme, base, settings) of a line label 'scheme / setting / ...' or
    of a ratio 'scheme / base / setting ...' (base empty for a line)."""
    parts = unmarked(label).split(" / ")
    scheme, base, rest = parts[0], "", parts[1:]
    if rest and rest[0] in PALETTE and rest[0] != scheme:
        base, rest = rest[0], rest[1:]
    return scheme, base, " / ".join(rest)


def styles(labels_in_order):
    """A colour, line style and marker per line label: the colour is the
    scheme's own; squares for the counted pointers, circles for the rest;
    when settings tell lines of one scheme apart, each set of settings has a
    line style of its own (else counted pointers are dashed)."""
    labels = list(dict.fromkeys(labels_in_order))
    variants = list(dict.fromkeys(split_label(label)[2] for label, _ in labels))
    out = {}
    for label, counted in labels:
        scheme, base, variant = split_label(label)
        if len(variants) > 1:
            dash = VARIANT_DASHES[variants.index(variant) % len(VARIANT_DASHES)]
        else:
            dash = "--" if counted else "-"
        out[label] = dict(color=scheme_colour(scheme), linestyle=dash,
                          marker="s" if counted else "o", scheme=scheme, variant=variant,
                          name=scheme + (" / " + base if base else ""),
                          variant_index=variants.index(variant),
                          # A ratio's markers are filled with its base
                          # scheme's colour: the denominator at a glance.
                          face=scheme_colour(base) if base else scheme_colour(scheme),
                          variants=len(variants) > 1, counted=counted)
        if label != unmarked(label):
            # A marked line (range queries by searches) keeps the colour of
            # its scheme's unmarked line and draws diamonds.
            out[label]["marker"] = "D"
    return out


def legend_entries(style, drawn, rename=lambda s: s, bars=False):
    """The legend of a figure: one entry per scheme (its colour and marker)
    and, when settings tell lines apart, one per set of settings (its line
    style), instead of an entry per combination."""
    handles, names = [], []
    schemes = list(dict.fromkeys((style[l]["scheme"], style[l]["name"], style[l]["marker"],
                                  style[l]["counted"]) for l in drawn))
    varied = any(style[l]["variants"] for l in drawn)
    for scheme, name, marker, counted in schemes:
        dash = "-" if varied else ("--" if counted else "-")
        if bars:
            handles.append(plt.Rectangle((0, 0), 1, 1, facecolor=scheme_colour(scheme)))
        else:
            face = next(style[l]["face"] for l in drawn if style[l]["name"] == name)
            handles.append(plt.Line2D([], [], color=scheme_colour(scheme), linestyle=dash,
                                      marker=marker, markersize=5, markerfacecolor=face))
        names.append(" / ".join(rename(n) for n in name.split(" / "))
                     + (SEARCHES_RANGE_MARK if marker == "D" else ""))
    if varied:
        for variant in dict.fromkeys(style[l]["variant"] for l in drawn):
            first = next(l for l in drawn if style[l]["variant"] == variant)
            dash, j = style[first]["linestyle"], style[first]["variant_index"]
            if bars:
                handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="dimgrey",
                                             edgecolor="white",
                                             hatch=VARIANT_HATCHES[j % len(VARIANT_HATCHES)]))
            else:
                handles.append(plt.Line2D([], [], color="dimgrey", linestyle=dash))
            names.append(variant or "(other settings)")
    return handles, names


def scale_axis(ax, values, yscale):
    """Linear from 0; or, for counts whose spread or sign a linear axis would
    hide, a symmetric log scale that also shows 0 and small negatives."""
    positive = [v for v in values if v > 0]
    if yscale == "log" and positive and (min(values) <= 0 or max(positive) / min(positive) > 20):
        ax.set_yscale("symlog", linthresh=10, linscale=0.5)
        ax.set_ylim(bottom=min(0, min(values)), top=max(values) * 3 if max(values) > 0 else 10)
    elif yscale == "logpos" and positive:
        # Ticks at 1, 2 and 5 of every decade, so that a range of less than
        # one decade is labelled too.
        ax.set_yscale("log", nonpositive="mask")
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_minor_formatter(NullFormatter())
    elif yscale == "tight" and values:
        # Fitted to the values, so that a difference of a few percent shows;
        # the ticks then need every digit.
        spread = max(values) - min(values) or abs(max(values)) * 0.05 or 1
        ax.set_ylim(min(values) - 0.15 * spread, max(values) + 0.15 * spread)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, p=None: "{:,.0f}".format(v)
                                                   if abs(v) >= 100 else "%.3g" % v))
        return
    elif values:
        ax.set_ylim(bottom=0, top=max(max(values) * 1.08, 1e-9))
    ax.yaxis.set_major_formatter(FuncFormatter(compact_tick))


# Panels per row of a figure: wider figures (about 2000 pixels at the PNG's
# resolution) wrap into a grid.
MAX_COLUMNS = 4

# Points whose failed runs are marked sit this far above the axis's bottom.
FAILED_MARK_Y = 0.04


def wrap_cells(cells, limit=MAX_COLUMNS):
    """The rows of panels, each row of more than `limit` panels cut into
    rows of `limit`."""
    out = []
    for row in cells:
        for start in range(0, len(row), limit):
            out.append(row[start:start + limit])
    return out


def point_summary(values):
    """(median, low, high, n) of the values of a point."""
    m = median_ci(tuple(values))
    return (m[0], m[1], m[2], len(values)) if m else None


VARIANT_HATCHES = (None, "//", "xx", "..", "\\\\", "++", "oo", "--")


def bar_layout(cell, style):
    """The bars of a one-point panel: (groups, variants), a group per scheme
    (or ratio) in the lines' order, a bar in it per set of settings."""
    labels = [l for l, by_x in cell["lines"].items() if any(by_x.values())]
    groups = list(dict.fromkeys(style[l]["name"] + (SEARCHES_RANGE_MARK if l.endswith(
        SEARCHES_RANGE_MARK) else "") for l in labels))
    variants = list(dict.fromkeys(style[l]["variant"] for l in labels))
    return labels, groups, variants


def single_point(cell):
    """Whether every line of a panel of several lines has its one point at
    the same x: drawn as bars, not as dots without lines."""
    xs = {x for by_x in cell["lines"].values() for x, v in by_x.items() if v}
    return len(xs) == 1 and len(cell["lines"]) > 1


def draw_bars(ax, cell, style, drawn, rename):
    """A panel whose lines have one point each (the same x): grouped bars, a
    group per scheme in its colour, a bar per set of settings (hatched), the
    whisker its interval."""
    labels, groups, variants = bar_layout(cell, style)
    width = 0.8 / len(variants)
    values = []
    for label in labels:
        by_x = cell["lines"][label]
        x = next(x for x in sorted(by_x) if by_x[x])
        m, lo, hi, _ = point_summary(by_x[x])
        st = style[label]
        group = st["name"] + (SEARCHES_RANGE_MARK if label.endswith(SEARCHES_RANGE_MARK) else "")
        j = variants.index(st["variant"])
        pos = groups.index(group) - 0.4 + width * (j + 0.5)
        ax.bar(pos, m, width * 0.9, yerr=[[m - lo], [hi - m]], color=st["color"],
               hatch=VARIANT_HATCHES[st["variant_index"] % len(VARIANT_HATCHES)],
               edgecolor="white", linewidth=0.3, error_kw=dict(elinewidth=0.9, capsize=2),
               gid=svg_id("bar", cell["title"], label))
        values += [lo, hi, m]
        if label not in drawn:
            drawn.append(label)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([rename_label(g, rename) for g in groups], rotation=35 if len(groups) > 3
                       else 0, ha="right" if len(groups) > 3 else "center", fontsize=7)
    return values


def rename_label(label, rename):
    return " / ".join(rename(p) for p in label.split(" / "))


def draw_grid(cells, style, stem, out, axis, legend_title, note=None, rename=lambda s: s):
    """A figure of panels: cells is a list of rows of panels, each a dict with
    title, ylabel, yscale, lines ({label: {x: [values]}}), optional cores (the
    units to mark), hline (a reference value) and failed ({label: [x, ...]}
    of the points with a failed run). A line joins the medians; its band is
    the interval of each median. A panel whose lines have one point each is
    drawn as bars. What each panel draws is recorded in out's data."""
    cells = wrap_cells(cells)
    nrows = len(cells)
    ncols = max(len(r) for r in cells)
    # A panel of bars widens with its bars (up to the width of the grid's
    # limit, where the labels would no longer fit).
    bars = max([len(bar_layout(c, style)[0]) for r in cells for c in r if single_point(c)] or [0])
    # Narrower panels in a row of three or four: with the legend the figure
    # stays about 2000 pixels wide.
    base = 4.3 if ncols < 3 else 4.0
    panel_width = min(max(base, 1.2 + 0.22 * bars), base * MAX_COLUMNS / ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(panel_width * ncols, 3.3 * nrows),
                             squeeze=False)
    xlabel, xlog = X_AXES[axis]
    drawn = []
    shared = {}  # share key -> the axes of the panels that share a scale
    data = []
    for row_i, row in enumerate(cells):
        for col_i in range(ncols):
            ax = axes[row_i][col_i]
            if col_i >= len(row):
                ax.set_visible(False)
                continue
            cell = row[col_i]
            panel = dict(title=cell["title"], ylabel=cell["ylabel"], lines={}, failed={},
                         bars=False)
            data.append(panel)
            all_values, all_x = [], set()
            xs_of = {x for by_x in cell["lines"].values() for x, v in by_x.items() if v}
            if single_point(cell):
                panel["bars"] = True
                all_values = draw_bars(ax, cell, style, drawn, rename)
                for label, by_x in cell["lines"].items():
                    pts = [[x] + list(point_summary(v)) for x, v in sorted(by_x.items()) if v]
                    if pts:
                        panel["lines"][label] = dict(color=style[label]["color"], points=pts)
                ax.set_xlabel("%s %s" % (xlabel, compact_count(int(next(iter(xs_of))))
                                         if float(next(iter(xs_of))).is_integer()
                                         else next(iter(xs_of))), fontsize=8)
            else:
                for label, by_x in cell["lines"].items():
                    points = [(x,) + point_summary(by_x[x]) for x in sorted(by_x) if by_x[x]]
                    if not points:
                        continue
                    xs = [p[0] for p in points]
                    st = style[label]
                    ax.plot(xs, [p[1] for p in points], label=label, color=st["color"],
                            linestyle=st["linestyle"], marker=st["marker"], markersize=5,
                            markerfacecolor=st["face"], linewidth=1.5,
                            gid=svg_id("line", cell["title"], label))
                    lows = [p[2] for p in points]
                    if cell["yscale"] == "logpos":
                        # A log axis has no 0: a band reaching it (a run at
                        # or below the baseline) stops at the lowest value
                        # drawn instead of falling off the panel.
                        floor = min([v for p in points for v in p[1:4] if v > 0] or [1])
                        lows = [max(v, floor) for v in lows]
                    ax.fill_between(xs, lows, [p[3] for p in points],
                                    color=st["color"], alpha=0.15, linewidth=0)
                    dots_x = [x for x in xs for _ in by_x[x]]
                    dots_y = [v for x in xs for v in by_x[x]]
                    ax.scatter(dots_x, dots_y, color=st["color"], s=6, alpha=0.45, linewidths=0)
                    panel["lines"][label] = dict(color=st["color"], linestyle=str(st["linestyle"]),
                                                 points=[list(p) for p in points])
                    if label not in drawn:
                        drawn.append(label)
                    all_values += dots_y + [p[2] for p in points] + [p[3] for p in points]
                    all_x.update(xs)
                ax.set_xlabel(xlabel, fontsize=8)
            for label, xs in sorted(cell.get("failed", {}).items()):
                if not xs or panel["bars"]:
                    continue
                colour = style[label]["color"] if label in style else "red"
                # A cross at the x of each point with a failed run, near the
                # bottom of the panel: the line does not hide that a run is
                # missing there.
                ax.scatter(sorted(xs), [FAILED_MARK_Y] * len(xs), marker="x", s=40,
                           color=colour, linewidths=1.6, transform=ax.get_xaxis_transform(),
                           zorder=5, gid=svg_id("failed", cell["title"], label), clip_on=False)
                panel["failed"][label] = sorted(xs)
                all_x.update(xs)
                if label not in drawn and label in style:
                    drawn.append(label)
            ax.set_title(cell["title"], fontsize=9)
            ax.set_ylabel(cell["ylabel"], fontsize=8)
            ax.tick_params(labelsize=7)
            ax.grid(True, alpha=0.3)
            if not panel["bars"]:
                if xlog and all_x and min(all_x) > 0:
                    ax.set_xscale("log")
                elif axis == "threads" and all_x and min(all_x) > 0 and \
                        max(all_x) >= 8 * min(all_x):
                    # Thread counts that double: evenly spaced on a base-2 axis.
                    ax.set_xscale("log", base=2)
                if all_x:
                    ax.set_xticks(sorted(all_x))
                    ax.set_xticklabels([compact_count(int(x)) if float(x).is_integer()
                                        else str(x) for x in sorted(all_x)], fontsize=7)
                    ax.minorticks_off()
            if cell.get("hline") is not None and all_values:
                ax.axhline(cell["hline"], color="black", linewidth=0.8, alpha=0.6)
                all_values.append(cell["hline"])
            scale_axis(ax, all_values, cell["yscale"])
            panel["yscale"] = ax.get_yscale()
            for cores in cell.get("cores", []):
                if not panel["bars"] and all_x and min(all_x) <= cores < max(all_x):
                    ax.axvline(cores, color="grey", linestyle=":", linewidth=1.2,
                               gid="cores-%d" % cores)
                    ax.text(cores, 0.98, " %d units" % cores, transform=ax.get_xaxis_transform(),
                            fontsize=7, color="dimgrey", ha="left", va="top")
            if not all_values:
                ax.text(0.5, 0.5, "no values", ha="center", va="center", transform=ax.transAxes)
            elif cell.get("share") is not None:
                shared.setdefault(cell["share"], []).append(ax)
    for group in shared.values():
        if len(group) > 1:
            bottom_y = min(ax.get_ylim()[0] for ax in group)
            top_y = max(ax.get_ylim()[1] for ax in group)
            for ax in group:
                ax.set_ylim(bottom_y, top_y)
    handles, names = legend_entries(style, drawn, rename,
                                    bars=any(p["bars"] for p in data))
    if any(cell.get("failed") for row in cells for cell in row):
        handles.append(plt.Line2D([], [], color="dimgrey", linestyle="", marker="x",
                                  markersize=6, markeredgewidth=1.6))
        names.append("a failed run at this x")
    title = legend_title + ("\n" + note if note else "")
    if data and all(p["bars"] for p in data):
        title = title.replace("line: ", "bar: ").replace("band: ", "whisker: ")
        title = "\n".join(l for l in title.split("\n") if not l.startswith(
            ("marker: ", "squares for", "solid, circles", "dashed, squares")))
    bottom = 0
    if any(l.endswith(SEARCHES_RANGE_MARK) for l in drawn):
        # The footnote of the marked lines, under the panels.
        text = textwrap.fill(SEARCHES_RANGE_NOTE, int(fig.get_figwidth() * 15))
        bottom = (0.15 + 0.13 * (text.count("\n") + 1)) / fig.get_figheight()
        fig.text(0.01, bottom / 2, text, fontsize=7, ha="left", va="center",
                 gid="footnote-searches-range")
    fig.tight_layout(rect=(0, bottom, 1, 1))
    # Outside the panels, right of them; the figure is saved with a tight
    # bounding box, so that the legend is never cut, however long.
    fig.legend(handles, names, loc="center left", fontsize=8, bbox_to_anchor=(1.0, 0.5),
               frameon=False, title=title, title_fontsize=7,
               ncol=max(1, -(-len(names) // max(12, int(4.5 * nrows)))))
    out.record(stem, dict(panels=data, legend=names, grid=[nrows, ncols],
                          pixels=[round(v * 110) for v in fig.get_size_inches()]))
    out.save(fig, stem)


def panel_cells(grouping, by_structure_rows, make_cell):
    """Cells laid out a row per structure, a column per panel of it; make_cell
    returns a cell for a panel, or None to leave it out."""
    rows = collections.OrderedDict()
    for key in grouping.order:
        cell = make_cell(key)
        if cell is not None:
            # The panels of one workload on several machines (--by host: the
            # machine on the title's last line) share their vertical scale,
            # so that the machines compare at a glance.
            if "\non " in key[1]:
                cell.setdefault("share", (key[0], key[1].split("\non ")[0]))
            rows.setdefault(key[0] if by_structure_rows else "", []).append(cell)
    return list(rows.values())


def panel_title(structure, title):
    return "%s: %s" % (structure or "?", title)


def measure_cells(grouping, column, ylabel, scale, yscale):
    def make(key):
        lines = {label: {x: values_of(rs, column, scale) for x, rs in by_x.items()}
                 for label, by_x in grouping.lines(key)}
        return dict(title=panel_title(*key), ylabel=ylabel, yscale=yscale, lines=lines,
                    cores=grouping.cores(key) if grouping.axis == "threads" else [],
                    failed=grouping.failed.get(key, {}))
    return panel_cells(grouping, True, make)


def ratio_values(rows, base_rows, column="throughput_mops"):
    """Ratios of a line's values to the base line's at one point: the
    ratios of the repetitions run in the same turn on the same machine
    (their host and repeat number match: the same repeat number on another
    machine is another run), or, when no turn matches, of the medians."""
    def by_turn(rs):
        return {(host_of(r), r["repeat"]): number(r[column]) for r in rs}
    mine, base = by_turn(rows), by_turn(base_rows)
    paired = [mine[k] / base[k] for k in mine if k in base and mine[k] is not None
              and base[k] is not None and base[k] > 0]
    if paired:
        return paired
    a, b = values_of(rows, column), values_of(base_rows, column)
    if a and b and statistics.median(b) > 0:
        return [statistics.median(a) / statistics.median(b)]
    return []


def relative_lines(grouping, key, pairs):
    """{label: {x: [ratios]}} of a panel for the given (scheme, base scheme)
    pairs; a line is labelled 'scheme / base' with the line's settings."""
    by_label = dict(grouping.lines(key))
    out = {}
    for label, by_x in by_label.items():
        scheme = next(iter(by_x.values()))[0]["scheme"]
        for counted, base in pairs:
            if scheme != counted:
                continue
            settings = unmarked(label)[len(scheme):]
            # The base line may be marked when the line is not (RCHP over
            # Hazard in a range-query workload), and the other way round (a
            # marked line over NIL); the ratio is marked if either is.
            base_label = next((b for b in (base + settings, base + settings + SEARCHES_RANGE_MARK)
                               if b in by_label), None)
            if base_label is None:
                continue
            mark = SEARCHES_RANGE_MARK if label.endswith(SEARCHES_RANGE_MARK) or \
                base_label.endswith(SEARCHES_RANGE_MARK) else ""
            name = "%s / %s%s%s" % (counted, base, settings, mark) if base != BASELINE \
                else unmarked(label) + mark
            ratios = {x: ratio_values(rows, by_label[base_label].get(x, []))
                      for x, rows in by_x.items()}
            if any(ratios.values()):
                out[name] = ratios
    return out


def relative_failed(grouping, key, pairs):
    """{ratio name: [x, ...]} of the points of a ratio figure's panel where a
    run of the ratio's scheme failed (named as relative_lines names them)."""
    out = {}
    for label, xs in grouping.failed.get(key, {}).items():
        scheme = unmarked(label).split(" / ")[0]
        settings = unmarked(label)[len(scheme):]
        mark = label[len(unmarked(label)):]
        # Over NIL, a scheme whose every run failed has its marks too.
        extra = [(scheme, BASELINE)] if scheme != BASELINE and pairs and all(
            b == BASELINE for _, b in pairs) and scheme not in dict(pairs) else []
        for counted, base in list(pairs) + extra:
            if counted == scheme:
                name = label if base == BASELINE else "%s / %s%s%s" % (counted, base, settings,
                                                                      mark)
                out[name] = sorted(xs)
    return out


def relative_cells(grouping, pairs, ylabel):
    def make(key):
        lines = relative_lines(grouping, key, pairs)
        if not lines:
            return None
        return dict(title=panel_title(*key), ylabel=ylabel, yscale="linear", lines=lines,
                    hline=1.0, cores=grouping.cores(key) if grouping.axis == "threads" else [],
                    failed=relative_failed(grouping, key, pairs))
    return panel_cells(grouping, True, make)


def baseline_pairs(grouping):
    schemes = {r["scheme"] for lines in grouping.panels.values() for by_x in lines.values()
               for rs in by_x.values() for r in rs}
    return [(s, BASELINE) for s in sorted(schemes, key=scheme_order) if s != BASELINE]


def latency_cells(grouping, kinds):
    """A row per kind of operation; per workload panel, one cell of p99 and one
    of p99.9."""
    cells = []
    for kind in kinds:
        row = []
        for key in grouping.order:
            for stat, name in (("p99_ns", "p99"), ("p999_ns", "p99.9")):
                column = "latency_%s_%s" % (kind, stat)
                lines = {label: {x: values_of(rs, column, 1e-3) for x, rs in by_x.items()}
                         for label, by_x in grouping.lines(key)}
                if not any(v for by_x in lines.values() for v in by_x.values()):
                    continue
                row.append(dict(title="%s, %s" % (panel_title(*key), LATENCY_TITLES[kind]),
                                ylabel="%s latency (us)" % name, yscale="logpos", lines=lines,
                                cores=grouping.cores(key) if grouping.axis == "threads" else [],
                                failed=grouping.failed.get(key, {})))
        if row:
            cells.append(row)
    return cells


def svg_id(*parts):
    text = "-".join(str(p) for p in parts).replace("\u2020", "dagger")
    return re.sub(r"[^A-Za-z0-9._:-]+", "_", text)


def element_id(kind, key, label, stall, repeat=None):
    """The id of a drawn series line or bar in the SVG, which tells what it
    shows; key is a variant_key."""
    parts = [kind, key[0], key[1], "t" + str(key[2]), key[3], label, "stall%s" % stall]
    if repeat is not None:
        parts.append("r%s" % repeat)
    return svg_id(*parts)
