#!/usr/bin/env python3
"""Checks the numbered memory-ordering labels of the sources.

The comments of the lock-free code number their orderings, so that one
comment can name the other side of a pairing: "(ar:A3) Release, paired with
the acquire loads (ar:A5)". A label is a file prefix, a colon, a capital
letter and a number. The prefix says which file the ordering belongs to, so
that a label names one thing in the whole tree.

Definition and citation:
  - a definition is the label in square brackets, "[ar:A3]": the entry that
    says what the ordering is, in the file's list of orderings or, in a file
    without such a list, in the comment at the atomic operation;
  - a citation is the label in parentheses, "(ar:A3)", anywhere else: at
    the other operations of the same ordering, in the argument of a pairing,
    in another file or in a document.
  - a range "(ar:A1)-(ar:A4)" or "(ar:A1) to (ar:A4)" cites every label
    from its first to its last.

The check fails, naming file:line, when a label is defined more than once,
is defined in a file other than the one its prefix names, has a prefix the
table below does not list, is cited but never defined, when a range's ends
differ in prefix or letter or run backwards, when a prefix of the table has
no definition or names a file that is not there, and when a comment still
carries a label without a prefix, "(A3)".

Prefixes: one per file that defines orderings. A new file with orderings
adds its line here.
"""
import os
import re
import sys

PREFIXES = {
    # The library, include/orbel/internal/.
    "ar": "include/orbel/internal/smr/acquire_retire.hpp",
    "ai": "include/orbel/internal/smr/acquire_retire_ibr.hpp",
    "ep": "include/orbel/internal/epoch_tracker.hpp",
    "hl": "include/orbel/internal/hyaline_tracker.hpp",
    "mb": "include/orbel/internal/memory_manager_base.hpp",
    "mr": "include/orbel/internal/manager_registry.hpp",
    "pb": "include/orbel/internal/pass_barrier.hpp",
    "ut": "include/orbel/internal/utils.hpp",
    # The manual trackers, benchmarks/memory_reclamation/src/trackers/.
    "cc": "benchmarks/memory_reclamation/src/trackers/CopyCountedSlots.hpp",
    "db": "benchmarks/memory_reclamation/src/trackers/DEBRATracker.hpp",
    "ec": "benchmarks/memory_reclamation/src/trackers/EpochClockTracker.hpp",
    "et": "benchmarks/memory_reclamation/src/trackers/EpochTracker.hpp",
    "he": "benchmarks/memory_reclamation/src/trackers/HETracker.hpp",
    "hp": "benchmarks/memory_reclamation/src/trackers/HazardPointerTracker.hpp",
    "hs": "benchmarks/memory_reclamation/src/trackers/HyalineSTracker.hpp",
    "nb": "benchmarks/memory_reclamation/src/trackers/NBRTracker.hpp",
    "hy": "benchmarks/memory_reclamation/src/trackers/HyalineTracker.hpp",
    "it": "benchmarks/memory_reclamation/src/trackers/IntervalTracker.hpp",
    "rn": "benchmarks/memory_reclamation/src/trackers/RangeTrackerNew.hpp",
    "wf": "benchmarks/memory_reclamation/src/trackers/WFETracker.hpp",
}

# Where labels may be written, relative to the root, and in which files.
ROOTS = ["include", "benchmarks", "tests", "bench", "examples", "docs", "README.md"]
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".ipp")
DOC_SUFFIXES = (".md",)

LABEL = r"([a-z]{2}):([A-Z])([0-9]+)"
DEFINITION = re.compile(r"\[" + LABEL + r"\]")
CITATION = re.compile(r"\(" + LABEL + r"\)")
RANGE = re.compile(r"\(" + LABEL + r"\)\s*(?:-|to)\s*\(" + LABEL + r"\)")
# An old label without its prefix: "(A3)", also inside a list "(A3, A5)".
UNPREFIXED = re.compile(r"\(([A-Z][0-9]+)(?=[),])")
# Any bracket or parenthesis holding a colon label, to catch malformed ones
# such as "(AR:A3)" or "[ar:3]"; well-formed ones match LABEL exactly.
LOOSE = re.compile(r"[\[(]([A-Za-z]{1,4}):([A-Za-z]*[0-9]+)[\])]")


def comment_text(path, line):
    """The part of a line the check reads: a source file's comment, or a
    document's whole line."""
    if path.endswith(DOC_SUFFIXES):
        return line
    at = line.find("//")
    if at >= 0:
        return line[at:]
    stripped = line.lstrip()
    if stripped.startswith("*") or stripped.startswith("/*"):
        return line
    return ""


def files_under(root):
    for top in ROOTS:
        full = os.path.join(root, top)
        if os.path.isfile(full):
            yield top
            continue
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES + DOC_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def check(root, prefixes=PREFIXES):
    """Returns the list of problems, each "file:line: what is wrong", of the
    tree at root under the table prefixes."""
    problems = []
    definitions = {}  # (prefix, letter, number) -> [where]
    citations = []  # (key, where)
    unprefixed = {}  # "E1" -> files where "(E1)" is written

    for rel in files_under(root):
        try:
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except (OSError, UnicodeDecodeError) as e:
            problems.append(f"{rel}: cannot read: {e}")
            continue
        for number, line in enumerate(lines, 1):
            text = comment_text(rel, line)
            if not text:
                continue
            where = f"{rel}:{number}"
            for m in LOOSE.finditer(text):
                if not re.fullmatch(LABEL, m.group(1) + ":" + m.group(2)):
                    problems.append(f"{where}: malformed label {m.group(0)!r}: "
                                    "want a two-letter prefix, a colon, a capital and a number")
            for m in UNPREFIXED.finditer(text):
                problems.append(f"{where}: label ({m.group(1)}) has no file prefix")
                unprefixed.setdefault(m.group(1), []).append(rel)
            for m in DEFINITION.finditer(text):
                key = (m.group(1), m.group(2), int(m.group(3)))
                definitions.setdefault(key, []).append(where)
                owner = prefixes.get(key[0])
                if owner is None:
                    problems.append(f"{where}: [{name(key)}]: prefix {key[0]!r} is not in "
                                    "the table of scripts/check_labels.py")
                elif owner != rel:
                    problems.append(f"{where}: [{name(key)}] defined here, but prefix "
                                    f"{key[0]!r} belongs to {owner}")
            for m in CITATION.finditer(text):
                citations.append(((m.group(1), m.group(2), int(m.group(3))), where))
            for m in RANGE.finditer(text):
                first = (m.group(1), m.group(2), int(m.group(3)))
                last = (m.group(4), m.group(5), int(m.group(6)))
                if first[:2] != last[:2] or first[2] >= last[2]:
                    problems.append(f"{where}: range ({name(first)}) to ({name(last)}) "
                                    "does not run up within one prefix and letter")
                    continue
                for i in range(first[2] + 1, last[2]):
                    citations.append(((first[0], first[1], i), where))

    for key, wheres in sorted(definitions.items()):
        if len(wheres) > 1:
            for where in wheres:
                problems.append(f"{where}: [{name(key)}] is defined {len(wheres)} times "
                                f"({', '.join(wheres)})")
    for label, rels in sorted(unprefixed.items()):
        rels = sorted(set(rels))
        if len(rels) > 1:
            problems.append(f"({label}) is written in {len(rels)} files ({', '.join(rels)}): "
                            "without a prefix it cannot say which file's ordering it names")
    for key, where in citations:
        if key not in definitions:
            problems.append(f"{where}: ({name(key)}) is cited but defined nowhere")
    used = {key[0] for key in definitions}
    for prefix, path in sorted(prefixes.items()):
        if not os.path.isfile(os.path.join(root, path)):
            problems.append(f"scripts/check_labels.py: prefix {prefix!r} names {path}, "
                            "which is not in the tree")
        elif prefix not in used:
            problems.append(f"{path}: prefix {prefix!r} of the table has no definition")
    return problems


def name(key):
    return f"{key[0]}:{key[1]}{key[2]}"


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(f"usage: {argv[0]} [SOURCE_ROOT]  (default: the tree this script is in)",
              file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "include", "orbel")):
        print(f"{argv[0]}: {root} is not the source tree (no include/orbel)", file=sys.stderr)
        return 2
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} problem(s) with ordering labels", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
