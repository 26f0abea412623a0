#!/usr/bin/env python3
"""Cases of scripts/check_labels.py, each a small tree of its own: what the
check must refuse, naming the file and line, and what it must accept."""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "check_labels.py")
_spec = importlib.util.spec_from_file_location("check_labels", SCRIPT)
check_labels = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_labels)

PREFIXES = {"ar": "include/orbel/ar.hpp", "et": "benchmarks/Epoch.hpp", "he": "benchmarks/HE.hpp"}

# The defining files of every case, to which a case adds or replaces files.
BASE = {
    "include/orbel/ar.hpp": ("// Orderings:\n"
                             "//   [ar:A1] announce\n"
                             "//   [ar:A2] load, after (ar:A1)\n"
                             "//   [ar:A3] clear, read by (ar:A2)\n"
                             "x.store(1);  // (ar:A1)\n"),
    "benchmarks/Epoch.hpp": "// [et:E1] start_op announces; pairs with (et:E2).\n"
                            "// [et:E2] a pass loads the announcements.\n",
    "benchmarks/HE.hpp": "// [he:E1] a pass begins with its barrier, as (et:E1).\n",
}

# (case, files added or replaced, the file:line and words expected; None: clean)
CASES = [
    ("the base tree", {}, None),
    ("a range citing every label it spans", {"docs/a.md": "See (ar:A1)-(ar:A3) and (ar:A1) to (ar:A2).\n"}, None),
    ("a label in code, not in a comment, is not read", {"tests/t.cpp": "int v = f(A1) + g[he:E9];\n"}, None),
    ("the same label defined in two files",
     {"benchmarks/Other.hpp": "// [et:E1] something else entirely.\n"},
     ["benchmarks/Other.hpp:1: [et:E1] is defined 2 times", "benchmarks/Epoch.hpp:1: [et:E1] is defined 2 times",
      "benchmarks/Other.hpp:1: [et:E1] defined here, but prefix 'et' belongs to benchmarks/Epoch.hpp"]),
    ("the same label defined twice in its own file",
     {"benchmarks/HE.hpp": "// [he:E1] one.\n  // [he:E1] again.\n"},
     ["benchmarks/HE.hpp:2: [he:E1] is defined 2 times"]),
    ("a citation of a label defined nowhere",
     {"tests/t.cpp": "a.load();  // (ar:A4)\n"}, ["tests/t.cpp:1: (ar:A4) is cited but defined nowhere"]),
    ("a range over a label defined nowhere",
     {"docs/a.md": "the orderings (et:E1) to (et:E3)\n"}, ["docs/a.md:1: (et:E3) is cited but defined nowhere"]),
    ("a range that runs backwards",
     {"docs/a.md": "the orderings (ar:A3)-(ar:A1)\n"}, ["docs/a.md:1: range (ar:A3) to (ar:A1) does not run up"]),
    ("a range across two prefixes",
     {"docs/a.md": "the orderings (ar:A1) to (et:E2)\n"}, ["docs/a.md:1: range (ar:A1) to (et:E2)"]),
    ("a prefix the table does not list",
     {"benchmarks/Q.hpp": "// [qs:Q1] announce.\n"}, ["benchmarks/Q.hpp:1: [qs:Q1]: prefix 'qs' is not in the table"]),
    ("a label left without its prefix",
     {"benchmarks/Q.hpp": "  // pairs with (E1) of Epoch.hpp, and (A2, A3)\n"},
     ["benchmarks/Q.hpp:1: label (E1) has no file prefix", "benchmarks/Q.hpp:1: label (A2) has no file prefix"]),
    ("the same unprefixed label in two files",
     {"benchmarks/Q.hpp": "// (E1) one thing\n", "tests/t.cpp": "// (E1) another\n"},
     ["(E1) is written in 2 files (benchmarks/Q.hpp, tests/t.cpp)"]),
    ("a malformed label", {"tests/t.cpp": "// see (AR:A3) and [ar:3]\n"},
     ["tests/t.cpp:1: malformed label '(AR:A3)'", "tests/t.cpp:1: malformed label '[ar:3]'"]),
    ("a prefix whose file defines nothing",
     {"benchmarks/HE.hpp": "// Orderings: see Epoch.hpp.\n"},
     ["benchmarks/HE.hpp: prefix 'he' of the table has no definition"]),
    ("a prefix whose file is not in the tree", {"benchmarks/HE.hpp": None},
     ["prefix 'he' names benchmarks/HE.hpp, which is not in the tree"]),
]


def write_tree(root, files):
    for rel, text in files.items():
        if text is None:
            continue
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLabelsTest(unittest.TestCase):
    def test_cases(self):
        for case, files, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**BASE, **files})
                problems = check_labels.check(root, PREFIXES)
                if expected is None:
                    self.assertEqual(problems, [])
                    continue
                for words in expected:
                    self.assertTrue(any(p.startswith(words) or words in p for p in problems),
                                    f"{words!r} not among {problems}")

    def test_command_line_prints_each_problem_and_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"include/orbel/x.hpp": "// pairs with (E1)\n"})
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("include/orbel/x.hpp:1: label (E1) has no file prefix", run.stderr)
        self.assertIn("problem(s) with ordering labels", run.stderr)

    def test_command_line_refuses_a_directory_that_is_not_the_tree(self):
        with tempfile.TemporaryDirectory() as root:
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("is not the source tree", run.stderr)


if __name__ == "__main__":
    unittest.main()
