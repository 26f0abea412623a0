#!/usr/bin/env python3
"""Tables of one run of orbel_compare_bench: items per second per workload,
contender and thread count, and the ratio of every other contender to a peer
at the same thread count (the faster of the two shared_ptr peers, or the one
named by --against).

    orbel_compare_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \\
        --benchmark_out=compare.json --benchmark_out_format=json
    bench/orbel/compare_ratios.py [--against boost|std] compare.json

Each figure is the median over the repetitions (the rounds), with the spread
of the rounds in brackets: (max - min) / median. A run written with
--benchmark_report_aggregates_only=true has no rounds: then its medians are
used and no spread is shown. Workloads that count failed compare-and-swaps
(the copy-on-write table) get one more column per contender: failed swaps per
write, the median over the rounds. Prints Markdown.
"""
import argparse
import json
import statistics
import sys
from collections import OrderedDict

PEERS = ("boost_atomic_shared_ptr", "std_atomic_shared_ptr")
# The order of the tables: the benchmark's workloads as it registers them (a
# run with random interleaving writes them in any order); others after.
WORKLOADS = ("read", "read99_store1", "read90_store10", "read50_store50", "store100",
             "treiber_stack", "cow_table_write1", "cow_table_write10", "cow_table_write50")


def load(path):
    """{(workload, contender, threads): {"rates": [...], "failed_per_write": [...]}}"""
    try:
        with open(path) as f:
            runs = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError) as e:
        sys.exit(f"compare_ratios: cannot read {path}: {e}")
    rounds = OrderedDict()
    medians = {}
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
                medians[key] = r
            continue
        entry = rounds.setdefault(key, {"rates": [], "failed_per_write": []})
        entry["rates"].append(r["items_per_second"])
        if r.get("writes"):
            entry["failed_per_write"].append(r["failed_cas"] / r["writes"])
    for key, r in medians.items():
        if key not in rounds:
            entry = rounds.setdefault(key, {"rates": [r["items_per_second"]], "failed_per_write": []})
            if r.get("writes"):
                entry["failed_per_write"].append(r["failed_cas"] / r["writes"])
    return rounds


def short(contender):
    """std, boost, or orbel's read and manager: snapshot/slots, load/ebr, ..."""
    for peer in PEERS:
        if contender.startswith(peer):
            return contender.split("_")[0] + contender.removeprefix(peer).replace("_", "/")
    return contender.removeprefix("orbel_").replace("_", "/")


def contender_order(contender):
    """The peers first, then the others by name."""
    for i, peer in enumerate(PEERS):
        if contender.startswith(peer):
            return (0, i, contender)
    return (1, 0, contender)


def workload_order(workload):
    return (WORKLOADS.index(workload), "") if workload in WORKLOADS else (len(WORKLOADS), workload)


def figure(rates):
    median = statistics.median(rates)
    text = f"{median / 1e6:.1f}"
    if len(rates) > 1 and median > 0:
        text += f" ({(max(rates) - min(rates)) / median * 100:.0f}%)"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", choices=("boost", "std"), help="the peer of the ratios")
    parser.add_argument("results", help="the JSON output of orbel_compare_bench")
    args = parser.parse_args()
    rounds = load(args.results)
    peers = PEERS if args.against is None else (f"{args.against}_atomic_shared_ptr",)
    workloads = OrderedDict()
    for workload, contender, threads in rounds:
        entry = workloads.setdefault(workload, (OrderedDict(), set()))
        entry[0][contender] = None
        entry[1].add(threads)
    against = "faster peer" if args.against is None else args.against
    for workload in sorted(workloads, key=workload_order):
        contenders, thread_counts = workloads[workload]
        names = sorted(contenders, key=contender_order)
        ours = [c for c in names if c not in peers]
        counted = [c for c in names if any(rounds[k]["failed_per_write"] for k in rounds
                                            if k[0] == workload and k[1] == c)]
        print(f"### {workload} (million items per second, median (spread); "
              f"ratio = contender / {against})\n")
        header = (["threads"] + [short(c) for c in names] + [f"ratio {short(c)}" for c in ours]
                  + [f"failed/write {short(c)}" for c in counted])
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for t in sorted(thread_counts):
            row = [str(t)]
            row += [figure(rounds[(workload, c, t)]["rates"]) if (workload, c, t) in rounds else ""
                    for c in names]
            best = max((statistics.median(rounds[(workload, p, t)]["rates"])
                        for p in peers if (workload, p, t) in rounds), default=0.0)
            for c in ours:
                entry = rounds.get((workload, c, t))
                row.append(f"{statistics.median(entry['rates']) / best:.2f}"
                           if entry is not None and best > 0 else "")
            for c in counted:
                entry = rounds.get((workload, c, t))
                row.append(f"{statistics.median(entry['failed_per_write']):.2f}"
                           if entry is not None and entry["failed_per_write"] else "")
            print("| " + " | ".join(row) + " |")
        print()


if __name__ == "__main__":
    main()
