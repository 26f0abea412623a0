#!/usr/bin/env python3
"""Ours against libcds, alternating: every repetition runs every configuration
once, in a shuffled order of its own (seeded), under the caller's CPU binding.
One CSV row per run, with the machine's state around it."""
import csv, os, random, re, resource, subprocess, sys, time

RB = "build/release/benchmarks/memory_reclamation/src/reclaimbench"
PB = "build/release/benchmarks/memory_reclamation/src/peers/peerbench"
SEED, REPS, INTERVAL = 20270104, 10, 2
OURS = ["RCU", "DEBRA", "QSBR", "Hazard", "HazardOpt"]
configs = []
for mode in (3, 13):
    for t in (5,):
        for tr in OURS:
            configs.append((f"EllenTree/{tr}", [RB, "-r", "20", "-d", "tracker=" + tr], mode, t))
        for r, name in ((7, "CdsEllenBinTreeHP"), (9, "CdsEllenBinTreeRCU")):
            configs.append((name, [PB, "-r", str(r)], mode, t))
cpus = sorted(os.sched_getaffinity(0))

def steal():
    tot = 0
    with open("/proc/stat") as f:
        for line in f:
            p = line.split()
            if p[0].startswith("cpu") and p[0] != "cpu" and int(p[0][3:]) in cpus:
                tot += int(p[8])
    return tot / os.sysconf("SC_CLK_TCK")

out = open(sys.argv[1], "w", newline="")
w = csv.writer(out)
w.writerow(["pos", "rep", "name", "mode", "threads", "mops", "rc", "elapsed_s",
            "load1_start", "load1_end", "steal_s", "nivcsw"])
rng = random.Random(SEED)
pos = 0
for rep in range(REPS):
    order = configs[:]
    rng.shuffle(order)
    for name, cmd, mode, t in order:
        pos += 1
        l0 = os.getloadavg()[0]; s0 = steal()
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nivcsw
        t0 = time.monotonic()
        p = subprocess.run(cmd + ["-m", str(mode), "-t", str(t), "-i", str(INTERVAL)],
                           capture_output=True, text=True)
        el = time.monotonic() - t0
        m = re.search(r"Throughput: ([0-9.]+) Mop/s", p.stdout)
        w.writerow([pos, rep, name, mode, t, m.group(1) if m else "", p.returncode, f"{el:.2f}",
                    l0, os.getloadavg()[0], f"{steal() - s0:.2f}",
                    resource.getrusage(resource.RUSAGE_CHILDREN).ru_nivcsw - r0])
        out.flush()
        print(pos, rep, name, mode, t, m.group(1) if m else "FAIL", flush=True)
