#!/usr/bin/python3
"""Markdown tables from a sweep CSV and the plot's table-relative_cost.csv:
the ratios to NIL (median [95% interval]) as scheme rows x point columns, the
machine's state over the sweep, and the disturbed runs."""
import csv, statistics, sys
sys.path.insert(0, "scripts")
from plotlib.report import disturbance

sweep_csv, rel_csv = sys.argv[1], sys.argv[2]
rows = list(csv.DictReader(open(sweep_csv)))
ok = [r for r in rows if r["status"] == "ok"]
f = lambda c: [float(r[c]) for r in ok if r.get(c, "") not in ("",)]
print(f"runs: {len(rows)}, ok {len(ok)}, failed {len(rows) - len(ok)}")
for c in ("load1_start", "load1_end", "steal_s", "nivcsw", "ops_min_over_median"):
    v = f(c)
    if v:
        print(f"{c}: min {min(v):.2f} median {statistics.median(v):.2f} max {max(v):.2f}")
print("noisy=yes:", sum(r.get("noisy") == "yes" for r in ok))
print("\n| rideable | scheme | mode | threads | repeat | steal (s) | nivcsw | slowest/median | load start | load end | why |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for r in ok:
    why = disturbance(r)
    if r.get("noisy") == "yes" and not why:
        why = "noisy (elapsed past interval)"
    if why:
        print(f"| {r['rideable']} | {r['scheme']} | {r['mode_name']} | {r['threads']} | {r['repeat']} | "
              f"{r['steal_s']} | {r['nivcsw']} | {r['ops_min_over_median']} | {r['load1_start']} | "
              f"{r['load1_end']} | {why} |")
fails = [r for r in rows if r["status"] != "ok"]
for r in fails:
    print("FAILED", r["rideable"], r["scheme"], r["mode_name"], r["threads"], r["message"][:120])

rel = list(csv.DictReader(open(rel_csv)))
def upd(w):
    return "u50" if w.startswith("50%") else "u1" if w.startswith("1%") else w.split(",")[0]
cols = []
for r in rel:
    k = (r["structure"], upd(r["workload"]), r["threads"])
    if k not in cols:
        cols.append(k)
cols.sort(key=lambda k: (k[0], k[1] != "u1", int(k[2])))
schemes = []
for r in rel:
    if r["scheme"] not in schemes:
        schemes.append(r["scheme"])
cell = {(r["scheme"], r["structure"], upd(r["workload"]), r["threads"]): r for r in rel}
for st in sorted({c[0] for c in cols}):
    cs = [c for c in cols if c[0] == st]
    print(f"\n**{st}** (throughput / NIL's, median [95% interval], pairs)\n")
    print("| scheme | " + " | ".join(f"{u} t={t}" for _, u, t in cs) + " |")
    print("|---|" + "---|" * len(cs))
    for s in schemes:
        out = []
        for c in cs:
            r = cell.get((s,) + c)
            out.append(f"{float(r['throughput ratio']):.2f} [{float(r['95% low']):.2f}, {float(r['95% high']):.2f}]" if r else "refused")
        print(f"| {s} | " + " | ".join(out) + " |")
