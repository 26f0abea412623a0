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
from plotlib.load import compact_count, number, scheme_order, unmarked
from plotlib.grouping import values_of


def compact_tick(value, position=None):
    return "0" if value == 0 else compact(value)


def compact(value):
    """1234567 -> '1.23M', 45600 -> '45.6K'."""
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "K")):
        if abs(value) >= limit:
            return "%.3g%s" % (value / limit, suffix)
    return "%.3g" % value


def styles(labels_in_order):
    """A colour, line style and marker per line label: dashed squares for
    the counted pointers, solid circles for the rest."""
    labels = list(dict.fromkeys(labels_in_order))
    # A marked line (range queries by searches) keeps the colour of its
    # scheme's unmarked line and draws diamonds.
    plain = list(dict.fromkeys((unmarked(label), counted) for label, counted in labels))
    colours = plt.get_cmap("tab20").colors
    colours = colours[0::2] + colours[1::2] if len(plain) > 10 else plt.get_cmap("tab10").colors
    out = {}
    for i, (label, counted) in enumerate(plain):
        out[label] = dict(color=colours[i % len(colours)], linestyle="--" if counted else "-",
                          marker="s" if counted else "o")
    for label, counted in labels:
        if label != unmarked(label):
            out[label] = dict(out[unmarked(label)], marker="D")
    return out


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
        ax.set_yscale("log")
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


def draw_grid(cells, style, stem, out, axis, legend_title, note=None):
    """A figure of panels: cells is a list of rows of panels, each a dict with
    title, ylabel, yscale, lines ({label: {x: [values]}}), optional cores (the
    units to mark) and hline (a reference value)."""
    nrows = len(cells)
    ncols = max(len(r) for r in cells)
    legend_width = 2.7
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.3 * ncols + legend_width, 3.3 * nrows),
                             squeeze=False)
    xlabel, xlog = X_AXES[axis]
    drawn = []
    shared = {}  # share key -> the axes of the panels that share a scale
    for row_i, row in enumerate(cells):
        for col_i in range(ncols):
            ax = axes[row_i][col_i]
            if col_i >= len(row):
                ax.set_visible(False)
                continue
            cell = row[col_i]
            all_values, all_x = [], set()
            for label, by_x in cell["lines"].items():
                xs, med, lo, hi, dots_x, dots_y = [], [], [], [], [], []
                for x in sorted(by_x):
                    vals = by_x[x]
                    if not vals:
                        continue
                    xs.append(x)
                    med.append(statistics.median(vals))
                    lo.append(min(vals))
                    hi.append(max(vals))
                    dots_x += [x] * len(vals)
                    dots_y += vals
                if not xs:
                    continue
                st = style[label]
                ax.plot(xs, med, label=label, color=st["color"], linestyle=st["linestyle"],
                        marker=st["marker"], markersize=4, linewidth=1.5,
                        gid=svg_id("line", cell["title"], label))
                ax.fill_between(xs, lo, hi, color=st["color"], alpha=0.15, linewidth=0)
                ax.scatter(dots_x, dots_y, color=st["color"], s=6, alpha=0.45, linewidths=0)
                if label not in drawn:
                    drawn.append(label)
                all_values += dots_y
                all_x.update(xs)
            ax.set_title(cell["title"], fontsize=9)
            ax.set_xlabel(xlabel, fontsize=8)
            ax.set_ylabel(cell["ylabel"], fontsize=8)
            ax.tick_params(labelsize=7)
            ax.grid(True, alpha=0.3)
            if xlog and all_x and min(all_x) > 0:
                ax.set_xscale("log")
            elif axis == "threads" and all_x and min(all_x) > 0 and max(all_x) >= 8 * min(all_x):
                # Thread counts that double: evenly spaced on a base-2 axis.
                ax.set_xscale("log", base=2)
            if all_x:
                ax.set_xticks(sorted(all_x))
                ax.set_xticklabels([compact_count(int(x)) if float(x).is_integer() else str(x)
                                    for x in sorted(all_x)], fontsize=7)
                ax.minorticks_off()
            if cell.get("hline") is not None and all_values:
                ax.axhline(cell["hline"], color="black", linewidth=0.8, alpha=0.6)
                all_values.append(cell["hline"])
            scale_axis(ax, all_values, cell["yscale"])
            for cores in cell.get("cores", []):
                if all_x and min(all_x) <= cores < max(all_x):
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
    handles = [plt.Line2D([], [], color=style[l]["color"], linestyle=style[l]["linestyle"],
                          marker=style[l]["marker"], markersize=4) for l in drawn]
    title = legend_title + ("\n" + note if note else "")
    fig.legend(handles, drawn, loc="center left", fontsize=8,
               bbox_to_anchor=(1 - legend_width / fig.get_figwidth(), 0.5), frameon=False,
               title=title, title_fontsize=7)
    bottom = 0
    if any(l.endswith(SEARCHES_RANGE_MARK) for l in drawn):
        # The footnote of the marked lines, under the panels.
        text = textwrap.fill(SEARCHES_RANGE_NOTE, int(fig.get_figwidth() * 15))
        bottom = (0.15 + 0.13 * (text.count("\n") + 1)) / fig.get_figheight()
        fig.text(0.01, bottom / 2, text, fontsize=7, ha="left", va="center",
                 gid="footnote-searches-range")
    fig.tight_layout(rect=(0, bottom, 1 - legend_width / fig.get_figwidth(), 1))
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
                    cores=grouping.cores(key) if grouping.axis == "threads" else [])
    return panel_cells(grouping, True, make)


def ratio_values(rows, base_rows, column="throughput_mops"):
    """Ratios of a line's values to the base line's at one point: the
    ratios of the repetitions run in the same turn (their repeat numbers
    match), or, when no turn matches, of the medians."""
    mine = {r["repeat"]: number(r[column]) for r in rows}
    base = {r["repeat"]: number(r[column]) for r in base_rows}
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


def relative_cells(grouping, pairs, ylabel):
    def make(key):
        lines = relative_lines(grouping, key, pairs)
        if not lines:
            return None
        return dict(title=panel_title(*key), ylabel=ylabel, yscale="linear", lines=lines,
                    hline=1.0, cores=grouping.cores(key) if grouping.axis == "threads" else [])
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
                                cores=grouping.cores(key) if grouping.axis == "threads" else []))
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
