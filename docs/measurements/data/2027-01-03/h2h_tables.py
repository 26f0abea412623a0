#!/usr/bin/python3
"""Tables of the alternating ours-against-libcds runs (h2h.py's CSV)."""
import csv, random, statistics, sys
rows = [r for r in csv.DictReader(open(sys.argv[1]))]
bad = [r for r in rows if r["rc"] != "0" or not r["mops"]]
ok = [r for r in rows if r not in bad]
v = {}
for r in ok:
    v.setdefault((r["mode"], r["threads"], r["name"]), {})[r["rep"]] = float(r["mops"])
def boot(x):
    rng = random.Random(20270103)
    m = sorted(statistics.median(rng.choice(x) for _ in x) for _ in range(2000))
    return statistics.median(x), m[50], m[1949]
def fmt(t): return f"{t[0]:.2f} [{t[1]:.2f}, {t[2]:.2f}]"
def ratio(a, b):
    da, db = v[a], v[b]
    return boot([da[q] / db[q] for q in da if q in db])
W = {"3": "u50", "13": "u1"}
print(f"runs {len(rows)}, failed {len(bad)}")
for f in ("load1_start", "load1_end", "steal_s", "nivcsw", "elapsed_s"):
    x = [float(r[f]) for r in ok]
    print(f"{f}: min {min(x):.2f} median {statistics.median(x):.2f} max {max(x):.2f}")
held = [r for r in ok if float(r["elapsed_s"]) > float(1) + 3 or float(r["steal_s"]) > 0.05]
print("disturbed (steal > 0.05 s or elapsed > 4 s):", [(r["name"], r["mode"], r["threads"], r["rep"], r["steal_s"], r["elapsed_s"]) for r in held])
for st, fam in (("EllenTree", ("CdsEllenBinTreeRCU", "CdsEllenBinTreeHP", "CdsEllenBinTreeDHP")),
                ("SkipList", ("CdsSkipListRCU", "CdsSkipListHP", "CdsSkipListDHP"))):
    print(f"\n**{st}**: Mop/s, median of 5 [95% interval]\n")
    names = [f"{st}/{s}" for s in ("RCU", "DEBRA", "QSBR", "Hazard", "HazardOpt")] + list(fam)
    pts = [("13", "1"), ("13", "5"), ("3", "1"), ("3", "5")]
    print("| | " + " | ".join(f"{W[m]} t={t}" for m, t in pts) + " |")
    print("|---|" + "---|" * len(pts))
    for n in names:
        print(f"| {n} | " + " | ".join(fmt(boot(list(v[(m, t, n)].values()))) for m, t in pts) + " |")
    print(f"\n**{st}** against libcds, paired by repetition: ratio [95% interval]\n")
    print("| workload | threads | best epoch / Cds RCU | Hazard / Cds HP | HazardOpt / Cds HP | our fastest / their fastest |")
    print("|---|---|---|---|---|---|")
    for m, t in pts:
        med = lambda n: statistics.median(v[(m, t, n)].values())
        ep = max((f"{st}/{s}" for s in ("RCU", "DEBRA", "QSBR")), key=med)
        ours = max((f"{st}/{s}" for s in ("RCU", "DEBRA", "QSBR", "Hazard", "HazardOpt")), key=med)
        theirs = max(fam, key=med)
        print(f"| {W[m]} | {t} | {fmt(ratio((m, t, ep), (m, t, fam[0])))} ({ep.split('/')[1]}) | "
              f"{fmt(ratio((m, t, st + '/Hazard'), (m, t, fam[1])))} | {fmt(ratio((m, t, st + '/HazardOpt'), (m, t, fam[1])))} | "
              f"{fmt(ratio((m, t, ours), (m, t, theirs)))} ({ours.split('/')[1]} / {theirs[len('Cds'):]}) |")
