#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The bench's rows, each defined once: where it runs (its fixtures), what it
# times, how often, its titles and its goals. bench/run.sh runs the plan
# made from this table, and bench/report.py reports by it. Not part of
# fileeq.
#
#   bench/rows.py --list            the rows, with their commands and goals
#   bench/rows.py --plan OPTION...  the shell that bench/run.sh evaluates:
#                                   the rows of the options given (cold,
#                                   reflink, slow, fuse, many), in order
#
# A row is timed by hyperfine in interleaved rounds (`group` in run.sh), or
# measured by a function of run.sh's (`measure_NAME`, which leaves its
# figures in the results file NAME). A fixture is a pair of run.sh's
# functions, `fixture_KIND ARGS` and `unfixture_KIND ARGS`: rows that share
# a fixture's prefix share its set-up; a fixture that cannot be set up (a
# tool missing) says why, and its rows are skipped.
#
# Commands are written with these peers, which run.sh expands:
#   fileeq      this build          cmp         cmp -s
#   baselines   each --baseline     yardstick   read + memcmp (bench/yardstick)
#   cats        two cats in parallel
#   statictrue  a static program that does nothing (process start)
# and an `old ` prefix runs a command as on a kernel without cachestat, an
# `eperm ` prefix under a filter that refuses cachestat with EPERM, as a
# container runtime's profile refuses calls it does not know.
#
# A goal is a ratio of two figures of the same run, or one figure; its
# peers are "fileeq", "cmp", "yardstick", "cats", "statictrue", "base" (the
# first --baseline) and "kept" (the second); "ROW:peer" takes a figure of
# another row. A goal whose peers were not measured is not checked.
import shlex
import sys
from dataclasses import dataclass, field


@dataclass
class Goal:
    over: str             # the figure's peer, or a formula's name (see report.py)
    under: str = ""       # the peer it is divided by; none: the figure alone
    limit: float = 1.0
    figure: str = "seconds"
    why: str = ""


@dataclass
class Row:
    name: str             # results file name, and the row's handle
    option: str           # the bench/run.sh option that adds it ("" always)
    title: str            # the report's heading
    fixture: tuple = ()   # fixtures, outermost first
    pair: str = ""        # the two files compared, as the commands see them
    peers: tuple = ()     # what is timed; none: measured by measure_NAME
    rounds: str = "1"     # interleaved rounds, in units of --rounds, or "=N" exactly
    runs: int = 1         # runs of each command per round
    cold: bool = False    # the page cache dropped before every run
    busy: bool = False    # two busy loops beside it
    case: object = ""     # its line in the README's figures table, if any; or
                          # lines: [(case, figure)], for figures other than time
    goals: list = field(default_factory=list)


# What the second baseline gained, kept: within 3% of it.
KEPT = [Goal("fileeq", "kept", 1.03)]


warm = [Goal("fileeq", "yardstick", 1.15,
             why="against the yardstick, which reads as fileeq does; cmp -s reads 4 KiB at a time, "
                 "so its time rests on the machine's cost of a system call"),
        Goal("fileeq", "base", 1.03)] + KEPT
SLOW_PAIR = "slow/a slow/b"
ROWS = [
    Row("warm", "", "identical {size} MiB pair, warm cache", ("pairs",), "big1 big2",
        ("fileeq", "cmp", "yardstick", "baselines"), rounds="2", runs=2, case="identical {gib} pair, warm",
        goals=warm),
    Row("small", "", "identical 100-byte pair", ("pairs",), "small1 small2",
        ("fileeq", "cmp", "yardstick", "statictrue", "baselines"), runs=100, case="identical 100-byte pair",
        goals=[Goal("fileeq", "statictrue", 1.50, why="a 100-byte pair is process start"),
               Goal("fileeq", "base", 1.03)] + KEPT),
    Row("sizes", "", "{size} MiB against {size} MiB + 1 byte (sizes differ)", ("pairs",), "big1 longer",
        ("fileeq", "cmp"), runs=50,
        goals=[Goal("fileeq", "small:fileeq", 1.50, why="answered from the sizes: no dearer than 100 bytes")]),
    Row("linked", "", "{size} MiB file against a hard link to it (one file)", ("pairs",), "big1 linked",
        ("fileeq", "cmp", "baselines"), runs=50, case="a file and a hard link to it",
        goals=[Goal("fileeq", "small:fileeq", 1.50, why="answered from the file's identity"),
               Goal("fileeq", "base", 1.03)] + KEPT),

    Row("cold", "cold", "identical {size} MiB pair, cold cache (page cache dropped before each run)",
        ("pairs", "cold"), "big1 big2", ("fileeq", "cmp", "yardstick", "baselines"), rounds="=5", cold=True),
    Row("sparse", "cold", "identical 4 GiB sparse pair, three 100 KB islands, cold cache",
        ("pairs", "cold", "sparse"), "sparse1 sparse2", ("fileeq", "cmp", "baselines"), rounds="=3", cold=True,
        case="4 GiB sparse pair, three 100 KB islands, cold",
        goals=[Goal("fileeq", "cmp", 0.05), Goal("fileeq", "base", 1.03)] + KEPT),
    Row("fincore", "cold", "the sparse pair: what is left in the page cache after one run, both files",
        ("pairs", "cold", "sparse")),

    Row("reflink", "reflink", "{size} MiB file against its reflinked copy (btrfs, warm cache)",
        ("pairs", "btrfs"), "btrfs/a btrfs/b", ("fileeq", "cmp", "baselines"), runs=5,
        case="a file and its reflinked copy (btrfs)",
        goals=[Goal("fileeq", "cmp", 0.02), Goal("fileeq", "base", 1.03)] + KEPT),
    Row("fragmented", "reflink", "80 MB file of 20,000 extents of 4 KiB against its reflinked copy (btrfs, warm cache)",
        ("pairs", "btrfs"), "btrfs/frag1 btrfs/frag2", ("fileeq", "cmp", "baselines"), runs=10),
]


def slow(name, latency, readahead, limit, title, peers, goals, options=""):
    """A row through slowfs: the 5 ms rows take 10 to 20 s a round (cmp -s
    alone 7 s), the others a second or two, so they take twice the rounds."""
    fixture = f"slowfs {latency} {readahead} {limit}" + (f" {options}" if options else "")
    return Row(name, "slow", f"identical 256 MiB pair through slowfs, {title}, cold cache",
               ("pairs", "slowsrc", fixture), SLOW_PAIR, peers, rounds="1" if latency == 5000 else "2",
               cold=True, case=f"slowfs, {title}", goals=goals)


ALL, FEW = ("fileeq", "cmp", "cats", "baselines"), ("fileeq", "cats", "baselines")
ROWS += [
    slow("slow5ms", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, FUSE background limit 12 (the default)", ALL,
         [Goal("fileeq", "base", 0.60), Goal("fileeq", "cats", 0.85), Goal("fileeq", "kept", 1.05)]),
    slow("slow5ms64", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64", FEW,
         [Goal("fileeq", "cats", 1.10), Goal("fileeq", "kept", 1.10)]),
    slow("slow5ms256", 5000, 131072, 256, "5 ms, read-ahead 128 KiB, limit 256", FEW,
         [Goal("fileeq", "base", 1.03), Goal("fileeq", "cats", 1.10)] + KEPT),
    slow("slow5msold", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, limit 12, kernel without cachestat",
         ("old fileeq", "old baselines"), [Goal("fileeq", "base", 0.60), Goal("fileeq", "kept", 1.05)]),
    slow("slow5mseperm", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, limit 12, cachestat refused (EPERM)",
         ("eperm fileeq", "eperm baselines"), [Goal("fileeq", "base", 0.60), Goal("fileeq", "kept", 1.05)]),
    slow("slow5ms64old", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64, kernel without cachestat",
         ("old fileeq", "old baselines"), [Goal("fileeq", "base", 0.50), Goal("fileeq", "kept", 1.10)]),
    slow("slow5ms64eperm", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64, cachestat refused (EPERM)",
         ("eperm fileeq", "eperm baselines"), [Goal("fileeq", "base", 0.50), Goal("fileeq", "kept", 1.10)]),
    slow("slow1ms", 1000, 1048576, 12, "1 ms, read-ahead 1 MiB, limit 12", ALL,
         [Goal("fileeq", "base", 1.03), Goal("fileeq", "cats", 1.10)] + KEPT),
    slow("slow200us", 200, 131072, 12, "0.2 ms, read-ahead 128 KiB, limit 12", ALL,
         [Goal("fileeq", "cats", 1.10)]),
    slow("slow0", 0, 131072, 12, "no latency, read-ahead 128 KiB, limit 12", ALL, [Goal("fileeq", "base", 1.03)]),
    slow("slowdio5ms", 5000, 131072, 12, "5 ms, direct_io, limit 12", FEW, [], "direct_io=1"),
    slow("slowdio0", 0, 131072, 12, "no latency, direct_io, limit 12", FEW, [Goal("fileeq", "base", 1.03)],
         "direct_io=1"),
    Row("pastdiff", "slow", "bytes served by slowfs, a pair that differs in its first block (1 ms, cold)",
        ("pairs", "slowsrc")),
    Row("directio", "slow", "bytes served by slowfs, an identical pair opened with direct_io (no latency, cold)",
        ("pairs", "slowsrc")),
    Row("slowrss", "slow", "peak resident memory at 5 ms: fileeq, and its helper process",
        ("pairs", "slowsrc"), goals=[Goal("fileeq", limit=4.00, figure="mib")]),
    Row("umountruns", "slow", "the share unmounted right after each of 30 runs (slowfs at 5 ms, cold): "
        "unmounts that found it busy", ("pairs", "slowsrc"),
        case=[("`fileeq a b; umount`, slowfs at 5 ms: of 30 unmounts, found busy", "busy")],
        goals=[Goal("fileeq", limit=0, figure="busy", why="nothing of fileeq holds the files once it has exited")]),
]
for fs in ("bindfs", "fuse-overlayfs", "ntfs-3g"):
    ROWS += [
        Row(f"fuse-{fs}", "fuse", f"identical 256 MiB pair through {fs} over the local disk, cold cache",
            ("pairs", "fusesrc", f"fuse {fs}"), f"fuse/mnt-{fs}/a fuse/mnt-{fs}/b", FEW, cold=True, case=fs,
            goals=[Goal("fileeq", "base", 1.05)]),
        Row(f"fusebusy-{fs}", "fuse", "the same, both cores kept busy by two loops",
            ("pairs", "fusesrc", f"fuse {fs}"), f"fuse/mnt-{fs}/a fuse/mnt-{fs}/b", ("fileeq", "baselines"),
            cold=True, busy=True, case=f"{fs}, busy cores", goals=[Goal("fileeq", "base", 1.10)]),
    ]
# Real clients of a share some way off: sshfs, which sends each read as
# it comes, and rclone mount, which serves each open file as one stream
# and reopens it for a read out of its order; an sftp server on loopback
# through bench/relay, which holds each chunk 2 ms (or 0.5 ms) each way.
NET = "through {client} to a local sshd, {rtt} round trips (bench/relay), cold cache"
ROWS += [
    Row("fuse-sshfs", "fuse", "identical 256 MiB pair " + NET.format(client="sshfs", rtt="4 ms"),
        ("pairs", "fusesrc", "fuse sshfs"), "fuse/mnt-sshfs/a fuse/mnt-sshfs/b", FEW, cold=True,
        case="sshfs, 4 ms round trips",
        goals=[Goal("fileeq", "base", 0.75, why="reads kept in flight pay there"), Goal("fileeq", "cats", 1.10)]),
    Row("fuse-sshfs1ms", "fuse", "the same, 1 ms round trips", ("pairs", "fusesrc", "fuse sshfs 500"),
        "fuse/mnt-sshfs/a fuse/mnt-sshfs/b", FEW, cold=True, case="sshfs, 1 ms round trips",
        goals=[Goal("fileeq", "base", 1.02)]),
    Row("fuse-rclone", "fuse", "identical 256 MiB pair " + NET.format(client="rclone mount (sftp remote, "
                                                                      "--vfs-cache-mode off)", rtt="4 ms"),
        ("pairs", "fusesrc", "fuse rclone"), "fuse/mnt-rclone/a fuse/mnt-rclone/b", FEW, cold=True,
        case="rclone mount, 4 ms round trips", goals=[Goal("fileeq", "base", 1.02, why="never hurt a real share")]),
    Row("fuse-rclone1ms", "fuse", "the same, 1 ms round trips", ("pairs", "fusesrc", "fuse rclone 500"),
        "fuse/mnt-rclone/a fuse/mnt-rclone/b", FEW, cold=True, case="rclone mount, 1 ms round trips",
        goals=[Goal("fileeq", "base", 1.02, why="never hurt a real share")]),

    Row("manyruns", "many", "300 pairs of 4 MiB through slowfs at 5 ms (limit 12), xargs -P 32 -n 2, cold, "
        "no FUSE control file system", ("pairs", "manysrc", "manyslow"),
        case=[("300 pairs of 4 MiB, slowfs 5 ms, `xargs -P 32 -n 2`: time", "seconds"),
              ("the same: peak tasks", "tasks"), ("the same: longest a helper outlived its fileeq", "orphan_s")],
        goals=[Goal("fileeq", limit=0.10, figure="orphan_s", why="a helper outlives its fileeq briefly"),
               Goal("fileeq", "base", 1.05), Goal("fileeq", "base", 1.50, figure="tasks"),
               Goal("fileeq", "base", 1.50, figure="memory_kib")]),
    Row("makeruns", "many", "make -j8 over 64 pairs of 4 MiB through slowfs at 5 ms, as nobody under a process "
        "limit of 14, cold: runs failed", ("pairs", "manysrc", "manyslow"),
        case=[("`make -j8`, 64 of those pairs, as nobody under `ulimit -u 14`: runs failed", "failed")],
        goals=[Goal("fileeq", limit=0, figure="failed")]),
    Row("busyruns", "many", "identical 256 MiB pair through slowfs at 5 ms (limit 12), 12 other readers on "
        "the share, cold", ("pairs", "busyshare"), case="slowfs, 5 ms, limit 12, 12 other readers on the share",
        goals=[Goal("fileeq", "base", 1.00),
               Goal("gain given up", limit=0.50, why="of the second baseline's gain over the first, "
                                                     "at most half given up")]),

    Row("memory", "", "peak resident memory, {size} MiB pair", ("pairs",),
        goals=[Goal("fileeq", "cmp", 1.00, figure="kib"), Goal("fileeq", limit=4.00, figure="mib")]),
]
OPTIONS = ("cold", "reflink", "slow", "fuse", "many")

PEERS = {"fileeq": '"$fileeq {pair}"', "cmp": '"cmp -s {pair}"', "yardstick": '"$yardstick {pair}"',
         "statictrue": '"$statictrue"', "cats": shlex.quote("sh -c 'cat {a} > /dev/null & cat {b} > /dev/null; wait'"),
         "baselines": '"${{P[@]}}"'}


# Prefixes that run a peer through bench/nocachestat ($old in run.sh).
LAUNCHERS = {"old ": "$old ", "eperm ": "$old --eperm "}


def launcher(peer):
    """PEER's launcher prefix (as run.sh expands it) and PEER without it."""
    for prefix, words in LAUNCHERS.items():
        if peer.startswith(prefix):
            return words, peer.removeprefix(prefix)
    return "", peer


def command(peer, pair):
    """PEER's command on PAIR, as shell words; the baselines are the array
    that run.sh's `peers` fills."""
    words, peer = launcher(peer)
    a, b = pair.split() if pair else ("", "")
    text = PEERS[peer].format(pair=pair, a=a, b=b)
    return text.replace('"$', '"' + words + '$', 1) if words and peer != "baselines" else text


def plan(options):
    """The shell that runs the rows of OPTIONS: fixtures set up and torn down
    around the rows that share them, each row a `group` or a `measure`."""
    out, held = [], []
    for row in ROWS:
        if row.option and row.option not in options:
            continue
        keep = 0
        while keep < min(len(held), len(row.fixture)) and held[keep] == row.fixture[keep]:
            keep += 1
        while len(held) > keep:
            held.pop()
            out.append("unfixture; fi")
        for f in row.fixture[keep:]:
            out.append(f'fixture {f}; if [ -z "$skip" ]; then')
            held.append(f)
        if not row.peers:
            out.append(f"measure_{row.name}")
            continue
        for p in row.peers:
            if p.endswith("baselines"):
                words = launcher(p)[0]
                out.append(f'prefix="{words}" peers {row.pair}' if words else f"peers {row.pair}")
        rounds = row.rounds[1:] if row.rounds.startswith("=") else \
            "$rounds" if row.rounds == "1" else f"$((rounds * {row.rounds}))"
        commands = " ".join(command(p, row.pair) for p in row.peers)
        prepare = '"$drop"' if row.cold else '""'
        line = f"group {row.name} {rounds} {row.runs} {prepare} {commands}; trace {row.name} {prepare} {row.pair}"
        out.append(f"busy_on; {line}; busy_off" if row.busy else line)
    out += ["unfixture; fi"] * len(held)
    return "\n".join(out) + "\n"


def listing():
    out = []
    for row in ROWS:
        title = row.title.format(size=1024, gib="1 GiB")
        out.append(f"{row.name}  [{('--' + row.option) if row.option else 'always'}]  {title}")
        if row.fixture:
            out.append(f"    on: {', '.join(row.fixture)}")
        if row.peers:
            rounds = row.rounds[1:] if row.rounds.startswith("=") else f"{row.rounds} x --rounds"
            out.append(f"    times: {', '.join(row.peers)} on {row.pair}: {rounds} rounds of {row.runs} run(s)"
                       + (", cold" if row.cold else "") + (", beside two busy loops" if row.busy else ""))
        else:
            out.append("    measured by run.sh's measure_" + row.name)
        for g in row.goals:
            out.append(f"    goal: {describe(g)} <= {g.limit:g}" + (f"  ({g.why})" if g.why else ""))
    return "\n".join(out) + "\n"


def describe(goal):
    what = f"{goal.over} / {goal.under}" if goal.under else goal.over
    return what if goal.figure == "seconds" else f"{what} ({goal.figure})"


if __name__ == "__main__":
    if sys.argv[1:2] == ["--list"]:
        sys.stdout.write(listing())
    elif sys.argv[1:2] == ["--plan"] and all(o in OPTIONS for o in sys.argv[2:]):
        sys.stdout.write(plan(sys.argv[2:]))
    else:
        sys.exit("usage: bench/rows.py --list | --plan [" + "|".join(OPTIONS) + "]...")
