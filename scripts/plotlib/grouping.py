"""Grouping the rows into panels and lines: which settings tell the lines
apart, the order of structures and lines, and the values of a group."""

import collections

import sweeplib
from sweeplib import UsageError

from plotlib.common import DEFAULT_PERIODS, PROG, SEARCHES_RANGE_MARK
from plotlib.load import (
    host_of, number, scheme_order, searches_range, setting, workload_label, x_of)


def line_labeller(rows, columns=("allocator", "interval", "defines", "stall", "keydist",
                                 "series", "latency"), leave_out=("range", "prefill")):
    """A function from a row to the label of its line: the scheme, plus every
    other setting of `columns` that differs between the rows."""
    varying = [c for c in columns if len({setting(r, c, leave_out) for r in rows}) > 1]

    def label(row, scheme=None):
        parts = [scheme or row["scheme"]]
        for c in varying:
            value = setting(row, c, leave_out) or "-"
            if c == "interval":
                value = "%s s" % value
            elif c == "stall":
                value = "stall %s" % value
            parts.append(value)
        return " / ".join(parts)
    return label


def structure_rank(structure):
    return sweeplib.STRUCTURE_ORDER.index(structure) \
        if structure in sweeplib.STRUCTURE_ORDER else len(sweeplib.STRUCTURE_ORDER)


class Grouping:
    """The rows by panel, line and value on the horizontal axis:
    panels[panel][label][x] is a list of rows. A panel is (structure, title);
    its title is the workload without the axis's dimension, with the thread
    count when the axis is not threads."""

    def __init__(self, rows, axis, by=None, failed=()):
        self.axis = axis
        leave_out = ("range", "prefill") + ((axis,) if axis in DEFAULT_PERIODS else ())
        self.label = line_labeller(rows, leave_out=leave_out)
        self.panels = collections.defaultdict(lambda: collections.defaultdict(
            lambda: collections.defaultdict(list)))
        rank = {}
        skipped = 0
        for r in rows:
            x = x_of(r, axis)
            if x is None:
                skipped += 1
                continue
            title = workload_label(r, (axis,) if axis in ("update", "range") else ())
            if axis != "threads":
                title += "%s%s thread%s" % (", " if title else "", r["threads"],
                                            "" if r["threads"] == "1" else "s")
            if by == "host":
                # On a line of its own: the titles are long already.
                title += "%son %s" % ("\n" if title else "", host_of(r))
                # The tables name the machine next to the workload too.
                r["on_host"] = host_of(r)
            key = (r["structure"], title)
            label = self.label(r) + (SEARCHES_RANGE_MARK if searches_range(r) else "")
            self.panels[key][label][x].append(r)
            w = r["workload"] or {}
            order = (structure_rank(r["structure"]), r["structure"], -w.get("update", -1),
                     int(r["threads"]) if axis != "threads" else 0, w.get("range") or 0,
                     int(r["mode"]), title)
            rank[key] = min(rank.get(key, order), order)
        if not self.panels:
            raise UsageError("no successful run has a value for --x %s (%s)" % (
                axis, "the object-retire modes have update shares and key ranges"
                if axis in ("update", "range") else "a whole number"))
        if skipped:
            print("%s: note: %d runs without a value for --x %s are left out"
                  % (PROG, skipped, axis))
        self.order = sorted(self.panels, key=lambda k: rank[k])
        # failed[panel][label]: the x values at which a run of the line
        # failed, for the panels that have successful runs.
        self.failed = collections.defaultdict(lambda: collections.defaultdict(set))
        for r in failed:
            place = self.place(r, by)
            if place is not None and place[0] in self.panels:
                self.failed[place[0]][place[1]].add(place[2])

    def place(self, r, by):
        """(panel key, line label, x) of a row, or None when it has no x or
        its values cannot be read (a failed run's row may be incomplete)."""
        try:
            x = x_of(r, self.axis)
            if x is None:
                return None
            axis = self.axis
            title = workload_label(r, (axis,) if axis in ("update", "range") else ())
            if axis != "threads":
                title += "%s%s thread%s" % (", " if title else "", r["threads"],
                                            "" if r["threads"] == "1" else "s")
            if by == "host":
                title += "%son %s" % ("\n" if title else "", host_of(r))
            label = self.label(r) + (SEARCHES_RANGE_MARK if searches_range(r) else "")
            return (r["structure"], title), label, x
        except (KeyError, TypeError, ValueError):
            return None

    def lines(self, key):
        """The lines of a panel in drawing order: (label, {x: [rows]})."""
        return sorted(self.panels[key].items(), key=line_order)

    def cores(self, key):
        """The usable processing units of the panel's runs (empty when the
        rows do not say)."""
        return sorted({int(r["cores"]) for by_x in self.panels[key].values()
                       for rs in by_x.values() for r in rs if r.get("cores", "").isdigit()})


def line_order(label_and_rows):
    label, by_x = label_and_rows
    first = next(iter(by_x.values()))[0]
    return (scheme_order(first["scheme"]), label)


def values_of(rows, column, scale=1.0):
    vals = [number(r[column]) for r in rows]
    return [v * scale for v in vals if v is not None]


def has_values(rows, column):
    return any(number(r[column]) is not None for r in rows)
