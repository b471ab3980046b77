#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The bench's report: medians, ratios and goals from what bench/run.sh
# measured and left in its results directory (the hyperfine JSON of each
# timed row, a small text file for each measured one, and `args`, what the
# run was given), row by row as bench/rows.py defines them. Not part of
# fileeq.
#
#   bench/report.py RESULTS_DIR [--readme README.md]
#
# Ends with the figures as a Markdown table; --readme writes it into the
# README, between its figures markers. Exits 1 when a goal is missed, and
# names each one missed.
import glob
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rows import OPTIONS, ROWS, describe  # noqa: E402

work = sys.argv[1]
readme = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--readme" else None
size, fileeq, yardstick, nocachestat, baselines, options = open(f"{work}/args").read().split("\n")[:6]
baselines = [b.split("=", 1) for b in baselines.split()]
options = options.split()
revs = [rev for rev, _ in baselines]
statictrue = yardstick.replace("yardstick", "statictrue")
# A goal's peers, by the names the report gives the commands.
ALIAS = {"cmp": "cmp -s", "cats": "two cats", "base": f"fileeq@{revs[0]}" if revs else None,
         "kept": f"fileeq@{revs[1]}" if len(revs) > 1 else None}
COUNTS = ("tasks", "failed", "busy")  # figures that are counts, not seconds


def label(cmd):
    """A command as the report shows it: the paths of this run replaced."""
    for rev, path in baselines:
        cmd = cmd.replace(path, f"fileeq@{rev}")
    for path, name in ((fileeq, "fileeq"), (yardstick, "yardstick"), (statictrue, "statictrue"),
                       (nocachestat, "nocachestat")):
        cmd = cmd.replace(path, name)
    return "two cats in parallel" if cmd.startswith("sh -c 'cat") else cmd


def peer(cmd):
    """The peer a command is: fileeq, fileeq@REV, cmp -s, two cats, ..."""
    words = label(cmd).removeprefix("nocachestat ").removeprefix("--eperm ").split()
    return {"cmp": "cmp -s", "two": "two cats"}.get(words[0], words[0])


def lines(name):
    """A measured row's results file as (peer, words after the command)."""
    for line in open(f"{work}/{name}"):
        words = line.split()
        at = 2 if words[:2] == ["cmp", "-s"] else 1
        yield peer(" ".join(words[:at])), words[at:]


def timed(row):
    """A timed row's medians, by peer; shown as a table of its commands."""
    times = {}
    for path in sorted(glob.glob(f"{work}/{row.name}.*.json")):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    if not times:
        return {}
    m = {cmd: (statistics.median(t), len(t)) for cmd, t in times.items()}
    by = {peer(c): t for c, (t, _) in m.items()}
    print(f"  {'command':<40} {'median':>10} {'runs':>5} {'x cmp -s':>9} {'x yardstick':>12}")
    for cmd, (t, n) in m.items():
        vc = f"{t / by['cmp -s']:.2f}" if "cmp -s" in by else "-"
        vy = f"{t / by['yardstick']:.2f}" if "yardstick" in by else "-"
        print(f"  {label(cmd):<40} {t * 1000:>8.2f}ms {n:>5} {vc:>9} {vy:>12}")
    return {p: {"seconds": t} for p, t in by.items()}


def in_kib(row, divisor):
    figures = {}
    for who, (value, *_) in lines(row.name):
        figures[who] = {"kib": int(value) / divisor, "mib": int(value) / divisor / 1024}
        print(f"  {who:<24} {figures[who]['kib']:12.0f} KiB")
    return figures


def slowrss(row):
    mine, helper = open(f"{work}/{row.name}").read().split()
    print(f"  fileeq {mine} KiB, its helper process {helper} KiB")
    return {"fileeq": {"kib": int(mine), "mib": int(mine) / 1024}, "helper": {"kib": int(helper)}}


def manyruns(row):
    runs = {}
    for who, words in lines(row.name):
        runs.setdefault(who, []).append(dict(zip(words[::2], map(float, words[1::2]))))
    print(f"  {'command':<24} {'time':>8} {'peak tasks':>11} {'peak memory':>12} {'helper outlived':>16} {'runs':>5}")
    figures = {}
    for who, rs in runs.items():
        f = figures[who] = {"seconds": statistics.median(r["seconds"] for r in rs),
                            "tasks": max(r["tasks"] for r in rs), "memory_kib": max(r["memory_kib"] for r in rs),
                            "orphan_s": max(r["orphan_ms_max"] for r in rs) / 1000}
        print(f"  {who:<24} {f['seconds']:>7.2f}s {f['tasks']:>11.0f} {f['memory_kib'] / 1024:>8.1f} MiB"
              f" {f['orphan_s'] * 1000:>13.0f} ms {len(rs):>5}")
    print("  (time: median; tasks, memory and how long a helper outlived its fileeq: the most in any run)")
    return figures


def by_peer(row, convert):
    """A measured row's first figure of each line, converted, by peer."""
    figures = {}
    for who, (value, *_) in lines(row.name):
        figures.setdefault(who, []).append(convert(value))
    return figures


def makeruns(row):
    statuses = by_peer(row, int)
    for who, st in statuses.items():
        print(f"  {who:<24} {sum(s != 0 for s in st)} of {len(st)} runs failed")
    return {who: {"failed": sum(s != 0 for s in st)} for who, st in statuses.items()}


def busyruns(row):
    times = by_peer(row, float)
    for who, t in times.items():
        print(f"  {who:<24} {statistics.median(t):8.2f} s  ({min(t):.2f} to {max(t):.2f}, {len(t)} runs)")
    return {who: {"seconds": statistics.median(t)} for who, t in times.items()}


def umountruns(row):
    busy = by_peer(row, int)
    for who, b in busy.items():
        print(f"  {who:<24} {b[0]} of 30 unmounts found the share busy")
    return {who: {"busy": b[0]} for who, b in busy.items()}


MEASURED = {"umountruns": umountruns, "fincore": lambda row: in_kib(row, 1024), "pastdiff": lambda row: in_kib(row, 1024),
            "directio": lambda row: in_kib(row, 1024), "memory": lambda row: in_kib(row, 1),
            "slowrss": slowrss, "manyruns": manyruns, "makeruns": makeruns, "busyruns": busyruns}

gib = f"{int(size) // 1024} GiB" if int(size) >= 1024 else f"{size} MiB"
results = {}
for option in OPTIONS:
    if option not in options:
        print(f"\n--{option} rows: not measured (bench/run.sh --{option}, as root)")
if os.path.exists(f"{work}/skipped"):
    print("\n" + open(f"{work}/skipped").read().rstrip())
for row in ROWS:
    if row.option and row.option not in options:
        continue
    if not (glob.glob(f"{work}/{row.name}.*.json") or os.path.exists(f"{work}/{row.name}")):
        continue
    print(f"\n{row.title.format(size=size, gib=gib)}")
    results[row.name] = timed(row) if row.peers else MEASURED[row.name](row)


def figure_of(row, who, figure):
    """The figure of peer WHO (or "ROW:peer") in ROW; None if not measured."""
    name, _, who = who.rpartition(":")
    who = ALIAS.get(who, who)
    return results.get(name or row.name, {}).get(who, {}).get(figure) if who else None


def gain_given_up(row):
    """Of the second baseline's gain over the first, the part given up."""
    mine, first, second = (figure_of(row, p, "seconds") for p in ("fileeq", "base", "kept"))
    if None in (mine, first, second) or first <= second:
        return None
    return (mine - second) / (first - second)


FORMULAS = {"gain given up": gain_given_up}
missed = []
print("\ngoals")
for row in ROWS:
    if row.name not in results:
        continue
    for goal in row.goals:
        if goal.over in FORMULAS:
            value = FORMULAS[goal.over](row)
        else:
            over = figure_of(row, goal.over, goal.figure)
            under = figure_of(row, goal.under, goal.figure) if goal.under else 1
            value = None if over is None or not under else over / under
        if value is None:
            continue
        under = ALIAS.get(goal.under, goal.under)
        text = f"{row.name}: " + describe(goal).replace(f"/ {goal.under}", f"/ {under}")
        met = value <= goal.limit
        print(f"  {text:<52} {value:6.2f}  (goal <= {goal.limit:.2f}) {'met' if met else 'NOT MET'}")
        if not met:
            missed.append(f"{text}: {value:.2f}, goal <= {goal.limit:.2f}")

# The figures table: fileeq, each baseline, cmp -s and two cats, and
# fileeq's ratio to each.
peers = ["fileeq"] + [f"fileeq@{rev}" for rev in revs] + ["cmp -s", "two cats"]


def cell(value, figure):
    if value is None:
        return ""
    if figure in COUNTS:
        return f"{value:.0f}"
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.2f} ms" if value < 0.001 else f"{value * 1000:.1f} ms"


table = ["| Case | " + " | ".join(f"`{p}`" for p in peers) + " | " + " | ".join(f"/ {p}" for p in peers[1:]) + " |",
         "|---" * (2 * len(peers)) + "|"]
for row in ROWS:
    if row.name not in results or not row.case:
        continue
    for case, figure in [(row.case, "seconds")] if isinstance(row.case, str) else row.case:
        values = [results[row.name].get(p, {}).get(figure) for p in peers]
        mine = values[0]
        ratios = ["" if figure in COUNTS or not mine or not v else f"{mine / v:.2f}" for v in values[1:]]
        table.append(f"| {case.format(gib=gib)} | " + " | ".join(cell(v, figure) for v in values) + " | "
                     + " | ".join(ratios) + " |")
markdown = "\n".join(table) + "\n"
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
