#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The bench's report: medians, ratios and goals from what bench/run.sh
# measured and left in its results directory (the hyperfine JSON of each
# group of rows, the other figures as small text files, and `args`, what
# the run was given). Not part of fileeq.
#
#   bench/report.py RESULTS_DIR [--readme README.md]
#
# Ends with the figures as a Markdown table; --readme writes it into the
# README, between its figures markers. Exits 1 when a goal is missed, and
# names each one missed.
import glob, json, re, statistics, sys

work = sys.argv[1]
readme = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--readme" else None
(size, cold, rss_f, rss_c, fileeq, yardstick, baseline, baseline_rev, reflink, slow, nocachestat, fuse, baselines,
 many) = open(f"{work}/args").read().split("\n")[:14]
baselines = [b.split("=", 1) for b in baselines.split()]

def medians(name):
    times = {}
    for path in sorted(glob.glob(f"{work}/{name}.*.json")):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return {cmd: (statistics.median(t), len(t)) for cmd, t in times.items()}

def per_command(name, figure):
    """The figures of a results file of "COMMAND FIGURE" lines, by command."""
    rows = {}
    for line in open(f"{work}/{name}"):
        cmd, value = line.rsplit(None, 1)
        rows.setdefault(label(cmd), []).append(figure(value))
    return rows

def label(cmd):
    for rev, path in baselines:
        cmd = cmd.replace(path, f"fileeq@{rev}")
    cmd = cmd.replace(fileeq, "fileeq").replace(yardstick, "yardstick").replace(nocachestat, "nocachestat")
    cmd = cmd.replace(yardstick.replace("yardstick", "statictrue"), "statictrue")
    return "two cats in parallel" if cmd.startswith("sh -c 'cat") else cmd

def show(title, name):
    m = medians(name)
    if not m:
        return {}
    cmp_key = next((c for c in m if c.startswith("cmp")), None)
    yard = next((c for c in m if c.startswith(yardstick)), None)
    print(f"\n{title}")
    print(f"  {'command':<40} {'median':>10} {'runs':>5} {'x cmp -s':>9} {'x yardstick':>12}")
    for cmd, (t, n) in m.items():
        vy = f"{t / m[yard][0]:.2f}" if yard else "-"
        vc = f"{t / m[cmp_key][0]:.2f}" if cmp_key else "-"
        print(f"  {label(cmd):<40} {t * 1000:>8.2f}ms {n:>5} {vc:>9} {vy:>12}")
    return {label(c): t for c, (t, _) in m.items()}

# The figures table: (case, {command: seconds}) in the order measured.
table = []

def row(case, figures):
    if figures:
        table.append((case, figures))
    return figures

warm = row(f"identical {int(size) // 1024 if int(size) >= 1024 else size} {'GiB' if int(size) >= 1024 else 'MiB'} pair, warm",
           show(f"identical {size} MiB pair, warm cache", "warm"))
small = row("identical 100-byte pair", show("identical 100-byte pair", "small"))
sizes = show(f"{size} MiB against {size} MiB + 1 byte (sizes differ)", "sizes")
linked = row("a file and a hard link to it", show(f"{size} MiB file against a hard link to it (one file)", "linked"))
sparse = {}
if cold == "yes":
    show(f"identical {size} MiB pair, cold cache (page cache dropped before each run)", "cold")
    sparse = row("4 GiB sparse pair, three 100 KB islands, cold",
                 show("identical 4 GiB sparse pair, three 100 KB islands, cold cache", "sparse"))
    print("  page cache after one run, both files:")
    for line in open(f"{work}/fincore"):
        name, cached = line.split()
        print(f"    {name:<10} {int(cached) / 1024:12.0f} KiB")
else:
    print("\ncold cache: not measured (bench/run.sh --cold, as root)")
shared = {}
if reflink == "yes":
    shared = row("a file and its reflinked copy (btrfs)",
                 show(f"{size} MiB file against its reflinked copy (btrfs, warm cache)", "reflink"))
    show("80 MB file of 20,000 extents of 4 KiB against its reflinked copy (btrfs, warm cache)",
         "fragmented")
else:
    print("\nreflinked pairs: not measured (bench/run.sh --reflink, as root)")
slowrows = {}
if slow == "yes":
    for name, title in [("slow5ms", "5 ms, read-ahead 128 KiB, FUSE background limit 12 (the default)"),
                        ("slow5ms64", "5 ms, read-ahead 128 KiB, limit 64"),
                        ("slow5ms256", "5 ms, read-ahead 128 KiB, limit 256"),
                        ("slow5ms64old", "5 ms, read-ahead 128 KiB, limit 64, kernel without cachestat"),
                        ("slow1ms", "1 ms, read-ahead 1 MiB, limit 12"),
                        ("slow200us", "0.2 ms, read-ahead 128 KiB, limit 12"),
                        ("slow0", "no latency, read-ahead 128 KiB, limit 12"),
                        ("slowdio5ms", "5 ms, direct_io, limit 12"),
                        ("slowdio0", "no latency, direct_io, limit 12")]:
        slowrows[name] = row(f"slowfs, {title}",
                             show(f"identical 256 MiB pair through slowfs, {title}, cold cache", name))
    print("  bytes served by slowfs, a pair that differs in its first block (1 ms, cold):")
    for line in open(f"{work}/pastdiff"):
        who, served = line.split()
        print(f"    {who:<22} {int(served) / 1024:10.0f} KiB")
    print("  bytes served by slowfs, an identical pair opened with direct_io (no latency, cold):")
    for line in open(f"{work}/directio"):
        who, served = line.split()
        print(f"    {who:<22} {int(served) / 1024:10.0f} KiB")
    slow_rss, helper_rss = open(f"{work}/slowrss").read().split()
    print(f"  peak resident memory at 5 ms: fileeq {slow_rss} KiB, its helper process {helper_rss} KiB")
else:
    print("\nslow storage: not measured (bench/run.sh --slow, as root)")
fuserows = {}
if fuse == "yes":
    for line in open(f"{work}/fuseskipped"):
        print(f"\n{line.strip()}")
    for fs in ("bindfs", "fuse-overlayfs", "ntfs-3g"):
        fuserows[fs] = row(fs, show(f"identical 256 MiB pair through {fs} over the local disk, cold cache",
                                    f"fuse-{fs}"))
        fuserows[fs + " busy"] = row(f"{fs}, busy cores", show(f"the same, both cores kept busy by two loops",
                                                               f"fusebusy-{fs}"))
    sshfs = row("sshfs, 4 ms round trips",
                show("identical 256 MiB pair through sshfs to a local sshd, 4 ms round trips (bench/relay), cold cache",
                     "fuse-sshfs"))
else:
    print("\nlocal FUSE file systems: not measured (bench/run.sh --fuse, as root)")
manyrows, busyrows, makerows = {}, {}, {}
if many == "yes":
    runs = {}
    for line in open(f"{work}/manyruns"):
        words = line.split()
        figures = dict(zip(words[-10::2], map(float, words[-9::2])))
        runs.setdefault(label(" ".join(words[:-10])), []).append(figures)
    print("\n300 pairs of 4 MiB through slowfs at 5 ms (limit 12), xargs -P 32 -n 2, cold, no FUSE control file system")
    print(f"  {'command':<24} {'time':>8} {'peak tasks':>11} {'peak memory':>12} {'helper outlived':>16} {'runs':>5}")
    for who, rs in runs.items():
        row = {"seconds": statistics.median(r["seconds"] for r in rs),
               "tasks": max(r["tasks"] for r in rs), "memory_kib": max(r["memory_kib"] for r in rs),
               "orphan_ms_max": max(r["orphan_ms_max"] for r in rs)}
        manyrows[who] = row
        print(f"  {who:<24} {row['seconds']:>7.2f}s {row['tasks']:>11.0f} {row['memory_kib'] / 1024:>8.1f} MiB"
              f" {row['orphan_ms_max']:>13.0f} ms {len(rs):>5}")
    print("  (time: median; tasks, memory and how long a helper outlived its fileeq: the most in any run)")
    table.append(("300 pairs of 4 MiB, slowfs 5 ms, `xargs -P 32 -n 2`: time",
                  {who: r["seconds"] for who, r in manyrows.items()}))
    table.append(("the same: peak tasks", {who: ("count", r["tasks"]) for who, r in manyrows.items()}))
    table.append(("the same: longest a helper outlived its fileeq",
                  {who: r["orphan_ms_max"] / 1000 for who, r in manyrows.items()}))
    print("\nmake -j8 over 64 of those pairs, as nobody under a process limit of 14, cold")
    makerows = per_command("makeruns", int)
    for who, statuses in makerows.items():
        print(f"  {who:<24} {sum(s != 0 for s in statuses)} of {len(statuses)} runs failed")
    print("\nidentical 256 MiB pair through slowfs at 5 ms (limit 12), 12 other readers on the share, cold")
    busyrows = per_command("busyruns", float)
    for who, times in busyrows.items():
        print(f"  {who:<24} {statistics.median(times):8.2f} s  ({min(times):.2f} to {max(times):.2f}, {len(times)} runs)")
    table.insert(len(table) - 3, ("`make -j8`, 64 of those pairs, as nobody under `ulimit -u 14`: runs failed",
                                  {who: ("count", sum(s != 0 for s in st)) for who, st in makerows.items()}))
    table.append(("slowfs, 5 ms, limit 12, 12 other readers on the share",
                  {who: statistics.median(t) for who, t in busyrows.items()}))
else:
    print("\nmany comparisons of one share: not measured (bench/run.sh --many, as root)")
print(f"\npeak resident memory, {size} MiB pair: fileeq {rss_f} KiB, cmp -s {rss_c} KiB")

missed = []

def goal(text, value, limit):
    print(f"  {text:<44} {value:6.2f}  (goal <= {limit:.2f}) {'met' if value <= limit else 'NOT MET'}")
    if value > limit:
        missed.append(f"{text}: {value:.2f}, goal <= {limit:.2f}")
print("\ngoals")
f = lambda d, k: next(v for c, v in d.items() if c.startswith(k))
# Against cmp -s only where cmp reads too: what it costs on a warm pair
# rests on the machine's cost of a system call (cmp reads 4 KiB at a
# time), and the yardstick, which reads as fileeq does, is the measure.
goal("warm pair: fileeq / yardstick", f(warm, "fileeq") / f(warm, "yardstick"), 1.15)
if baseline:
    goal(f"warm pair: fileeq / fileeq@{baseline_rev}", f(warm, "fileeq ") / f(warm, "fileeq@"), 1.03)
if shared:
    goal("reflinked pair: fileeq / cmp -s", f(shared, "fileeq") / f(shared, "cmp"), 0.02)
if sparse:
    goal("cold sparse pair: fileeq / cmp -s", f(sparse, "fileeq") / f(sparse, "cmp"), 0.05)
# A 100-byte pair is process start: against a static program that does
# nothing.
if any(c.startswith("statictrue") for c in small):
    goal("100-byte pair: fileeq / static true", f(small, "fileeq") / f(small, "statictrue"), 1.50)
if baseline:
    goal(f"100-byte pair: fileeq / fileeq@{baseline_rev}", f(small, "fileeq ") / f(small, "fileeq@"), 1.03)
if slowrows:
    ratio = lambda name, peer: f(slowrows[name], "fileeq ") / f(slowrows[name], peer)
    if baseline:
        goal(f"slow 5 ms, limit 12: fileeq / fileeq@{baseline_rev}", ratio("slow5ms", "fileeq@"), 0.60)
        goal(f"slow 5 ms, limit 64, no cachestat: / @{baseline_rev}",
             f(slowrows["slow5ms64old"], "nocachestat fileeq ") / f(slowrows["slow5ms64old"], "nocachestat fileeq@"),
             0.50)
        for name in ("slow5ms64", "slow5ms256", "slow1ms", "slow0", "slowdio0"):
            goal(f"{name}: fileeq / fileeq@{baseline_rev}", ratio(name, "fileeq@"), 1.03)
    goal("slow5ms, limit 12: fileeq / two cats", ratio("slow5ms", "two cats"), 0.85)
    for name in ("slow5ms64", "slow5ms256", "slow1ms", "slow200us"):
        goal(f"{name}: fileeq / two cats in parallel", ratio(name, "two cats"), 1.10)
    goal("peak memory at 5 ms: fileeq (MiB)", int(slow_rss) / 1024, 4.00)
if baseline:
    for name, rows in fuserows.items():
        if rows:
            goal(f"{name}: fileeq / fileeq@{baseline_rev}", f(rows, "fileeq ") / f(rows, "fileeq@"),
                 1.10 if name.endswith("busy") else 1.05)
if fuse == "yes" and sshfs:
    goal("sshfs, 4 ms round trips: fileeq / two cats", f(sshfs, "fileeq ") / f(sshfs, "two cats"), 1.10)
if manyrows:
    mine = manyrows["fileeq"]
    goal("many comparisons: helper outlived fileeq (s)", mine["orphan_ms_max"] / 1000, 0.10)
    failed = lambda who: sum(s != 0 for s in makerows[who])
    goal("make -j8 under a process limit: runs failed", failed("fileeq"), 0)
    busy = {who: statistics.median(t) for who, t in busyrows.items()}
    if baseline:
        theirs = manyrows[f"fileeq@{baseline_rev}"]
        goal(f"many comparisons: time / @{baseline_rev}", mine["seconds"] / theirs["seconds"], 1.05)
        goal(f"many comparisons: peak tasks / @{baseline_rev}", mine["tasks"] / theirs["tasks"], 1.50)
        goal(f"many comparisons: peak memory / @{baseline_rev}", mine["memory_kib"] / theirs["memory_kib"], 1.50)
        goal(f"busy share: fileeq / fileeq@{baseline_rev}", busy["fileeq"] / busy[f"fileeq@{baseline_rev}"], 1.00)
    if len(baselines) > 1:
        # Of the second baseline's gain over the first, at most half given up.
        first, second = busy[f"fileeq@{baseline_rev}"], busy[f"fileeq@{baselines[1][0]}"]
        if first > second:
            goal(f"busy share: @{baselines[1][0]}'s gain given up", (busy["fileeq"] - second) / (first - second), 0.50)
goal("peak memory: fileeq / cmp -s", int(rss_f) / int(rss_c), 1.00)
goal("peak memory: fileeq (MiB)", int(rss_f) / 1024, 4.00)
if baseline:
    goal(f"hard-linked pair: fileeq / fileeq@{baseline_rev}", f(linked, "fileeq ") / f(linked, "fileeq@"), 1.03)
    if shared:
        goal(f"reflinked pair: fileeq / fileeq@{baseline_rev}", f(shared, "fileeq ") / f(shared, "fileeq@"), 1.03)
    if sparse:
        goal(f"cold sparse pair: fileeq / fileeq@{baseline_rev}", f(sparse, "fileeq ") / f(sparse, "fileeq@"), 1.03)
if len(baselines) > 1:
    # What the second baseline gained, kept: within 3% of it.
    kept = f"fileeq@{baselines[1][0]}"
    rows = {"warm pair": warm, "100-byte pair": small, "hard-linked pair": linked, "reflinked pair": shared,
            "cold sparse pair": sparse}
    for name in ("slow5ms", "slow5ms64", "slow5ms256", "slow1ms"):
        rows[name] = slowrows.get(name, {})
    if fuse == "yes":
        rows["sshfs"] = sshfs
    for name, r in rows.items():
        if r and any(c.startswith(kept) for c in r):
            goal(f"{name}: fileeq / {kept}", f(r, "fileeq ") / f(r, kept), 1.03)
    if slowrows.get("slow5ms64old"):
        r = slowrows["slow5ms64old"]
        goal(f"slow5ms64old: fileeq / {kept}", f(r, "nocachestat fileeq ") / f(r, f"nocachestat {kept}"), 1.03)
goal("sizes differ: fileeq / fileeq on 100 bytes", f(sizes, "fileeq") / f(small, "fileeq"), 1.50)
goal("hard-linked pair: fileeq / fileeq on 100 bytes", f(linked, "fileeq") / f(small, "fileeq"), 1.50)

# The figures table: fileeq, each baseline, cmp -s and two cats, and
# fileeq's ratio to each.
peers = ["fileeq"] + [f"fileeq@{rev}" for rev, _ in baselines] + ["cmp -s", "two cats"]

def figure(value):
    if isinstance(value, tuple):
        return f"{value[1]:.0f}"
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.2f} ms" if value < 0.001 else f"{value * 1000:.1f} ms"

def find(figures, who):
    for cmd, value in figures.items():
        if cmd == who or cmd.startswith(who + " ") or (who == "two cats" and cmd.startswith("two cats")) \
                or (who == "fileeq" and cmd.startswith("nocachestat fileeq ")) \
                or (who.startswith("fileeq@") and cmd.startswith(f"nocachestat {who} ")):
            return value
    return None

lines = ["| Case | " + " | ".join(f"`{p}`" for p in peers) + " | "
         + " | ".join(f"/ {p}" for p in peers[1:]) + " |",
         "|---" * (2 * len(peers)) + "|"]
for case, figures in table:
    values = [find(figures, p) for p in peers]
    mine = values[0]
    ratios = []
    for v in values[1:]:
        if mine is None or v is None or isinstance(v, tuple) or isinstance(mine, tuple) or v == 0:
            ratios.append("")
        else:
            ratios.append(f"{mine / v:.2f}")
    cells = [figure(v) if v is not None else "" for v in values]
    lines.append(f"| {case} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
markdown = "\n".join(lines) + "\n"
print("\nfigures table (bench/report.py --readme README.md writes it there)\n")
print(markdown)
if readme:
    text = open(readme).read()
    begin, end = "<!-- figures: bench/report.py -->\n", "<!-- end of figures -->\n"
    if begin not in text or end not in text:
        sys.exit(f"{readme} has no figures markers")
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    open(readme, "w").write(head + begin + markdown + end + tail)

if missed:
    print("\ngoals missed:")
    for m in missed:
        print(f"  {m}")
    sys.exit(1)
