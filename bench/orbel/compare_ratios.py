#!/usr/bin/env python3
"""Tables of one run of orbel_compare_bench: items per second per workload,
contender and thread count, and the ratio of every orbel contender to the
faster of the two shared_ptr peers at the same thread count.

    orbel_compare_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \\
        --benchmark_out=compare.json --benchmark_out_format=json
    bench/orbel/compare_ratios.py compare.json

With repetitions the median of each is used, otherwise the mean of the runs.
Prints Markdown.
"""
import json
import statistics
import sys
from collections import OrderedDict

PEERS = ("std_atomic_shared_ptr", "boost_atomic_shared_ptr")


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    medians = {}
    plain = {}
    for r in runs:
        if r.get("error_occurred"):
            sys.exit(f"compare_ratios: {r['name']} failed: {r.get('error_message', '')}")
        if "items_per_second" not in r:
            continue
        # run_name: <workload>/<contender>/real_time/threads:<n>
        workload, contender = r["run_name"].split("/")[:2]
        key = (workload, contender, int(r["threads"]))
        if r.get("run_type") == "aggregate":
            if r.get("aggregate_name") == "median":
                medians[key] = r["items_per_second"]
        else:
            plain.setdefault(key, []).append(r["items_per_second"])
    rates = dict(medians)
    for key, values in plain.items():
        rates.setdefault(key, statistics.mean(values))
    return rates


def short(contender):
    """std, boost, or orbel's read and manager: snapshot/slots, load/ebr, ..."""
    if contender in PEERS:
        return contender.split("_")[0]
    return contender.removeprefix("orbel_").replace("_", "/")


def mega(x):
    return f"{x / 1e6:.1f}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rates = load(sys.argv[1])
    workloads = OrderedDict()
    for workload, contender, threads in rates:
        entry = workloads.setdefault(workload, (OrderedDict(), set()))
        entry[0][contender] = None
        entry[1].add(threads)
    for workload, (contenders, thread_counts) in workloads.items():
        names = list(contenders)
        ours = [c for c in names if c not in PEERS]
        print(f"### {workload} (million items per second; ratio = orbel / faster peer)\n")
        header = ["threads"] + [short(c) for c in names] + [f"ratio {short(c)}" for c in ours]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for t in sorted(thread_counts):
            row = [str(t)]
            row += [mega(rates[(workload, c, t)]) if (workload, c, t) in rates else "" for c in names]
            best = max((rates.get((workload, p, t), 0.0) for p in PEERS), default=0.0)
            for c in ours:
                value = rates.get((workload, c, t))
                row.append(f"{value / best:.2f}" if value is not None and best > 0 else "")
            print("| " + " | ".join(row) + " |")
        print()


if __name__ == "__main__":
    main()
