#!/usr/bin/python3
"""Paired ratios A/B (same rideable, mode, threads and repetition) from a
sweep CSV: median and a 95% percentile bootstrap interval of the median
(2000 resamples, seeded), as scripts/plot computes its ratios to NIL."""
import csv, random, statistics, sys
rows = [r for r in csv.DictReader(open(sys.argv[1])) if r["status"] == "ok"]
pairs = [p.split("/") for p in sys.argv[2:]]
t = {}
for r in rows:
    t[(r["rideable"], r["mode_name"], r["threads"], r["repeat"], r["scheme"])] = float(r["throughput_mops"])
pts = sorted({k[:3] for k in t})
def boot(v, rng):
    meds = sorted(statistics.median(rng.choice(v) for _ in v) for _ in range(2000))
    return meds[50], meds[1949]
print("| rideable | mode | threads | " + " | ".join(f"{a}/{b}" for a, b in pairs) + " |")
print("|---|---|---|" + "---|" * len(pairs))
for p in pts:
    cells = []
    for a, b in pairs:
        v = [t[p + (rep, a)] / t[p + (rep, b)] for rep in sorted({k[3] for k in t})
             if p + (rep, a) in t and p + (rep, b) in t]
        if not v:
            cells.append("refused"); continue
        lo, hi = boot(v, random.Random(20270103))
        cells.append(f"{statistics.median(v):.2f} [{lo:.2f}, {hi:.2f}]")
    upd = p[1].split(":")[1]
    print(f"| {p[0]} | {upd} {p[1].split(':')[2]} | {p[2]} | " + " | ".join(cells) + " |")
