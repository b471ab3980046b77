#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The bench's table and its report, without timing anything: bench/run.py's
# own runner, on its own rows with stand-ins for what they set up and time,
# runs each row inside exactly its fixtures, sets each up once for the rows
# that share it and takes it down after them, skips the rows of a fixture
# that cannot be set up, and runs only the rows of the options given; its
# report passes a run that meets its goals and fails one that misses a
# goal, naming it.
#
#   python3 tests/bench_table.py SOURCE_DIR
import dataclasses
import json
import os
import subprocess
import sys
import tempfile

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "bench"))
import run as bench  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


# Every row is timed or measured, and names fixtures that set up.
for row in bench.ROWS:
    check(bool(row.peers) != (row.measure is not None), f"{row.name}: timed and measured, or neither")
    check(all(callable(f.setup) for f in row.fixtures), f"{row.name}: a fixture without a set-up")
    check(not row.peers or len(row.pair.split()) == 2 or row.peers == ("fileeq", "cmp", "yardstick", "statictrue",
                                                                        "baselines"), f"{row.name}: no pair")
check(len({row.name for row in bench.ROWS}) == len(bench.ROWS), "two rows of one name")
check({row.option for row in bench.ROWS} <= set(bench.OPTIONS) | {""}, "a row of an option there is not")

# The runner, on the rows with stand-ins: what is set up and taken down,
# and where each row runs; the bindfs fixture cannot be set up.
log, stubs = [], {}


def stand_in(fixture):
    if fixture not in stubs:
        def up(run, *_):
            log.append(f"up {fixture.name}")
            if fixture.name.startswith("fuse bindfs"):
                raise bench.Skip("bindfs: missing")

        def down(run, *_):
            log.append(f"down {fixture.name}")

        stubs[fixture] = bench.Fixture(fixture.name, up, down, fixture.args)
    return stubs[fixture]


held = []
real_up, real_down = bench.Fixture.up, bench.Fixture.down


def recorded_up(self, run):
    real_up(self, run)
    held.append(self.name)


def recorded_down(self, run):
    if self.name in held:
        held.remove(self.name)
    real_down(self, run)


bench.Fixture.up, bench.Fixture.down = recorded_up, recorded_down
ran = {}


def where(name):
    """A stand-in that notes which fixtures row NAME ran in."""
    def measure(run, row=None):
        ran[name] = ",".join(held)
        return {}
    return measure


rows = [dataclasses.replace(row, fixtures=tuple(stand_in(f) for f in row.fixtures),
                            measure=where(row.name) if row.measure else None) for row in bench.ROWS]
bench.timed = lambda run, row: where(row.name)(run)
bench.trace = lambda run, row: None


class Run:
    def busy_on(self):
        log.append("busy on")

    def busy_off(self):
        pass


_, skipped = bench.run_rows(Run(), rows)
check(skipped == ["bindfs: missing"], f"skipped: {skipped}")
for row in bench.ROWS:
    if any(f.name.startswith("fuse bindfs") for f in row.fixtures):
        check(row.name not in ran, f"{row.name} ran though its fixture could not be set up")
    else:
        check(ran.get(row.name) == ",".join(f.name for f in row.fixtures), f"{row.name} ran in {ran.get(row.name)}")
moves = [line for line in log if line.startswith(("up ", "down "))]
check(all(not (a.startswith("down ") and b == "up " + a[5:]) for a, b in zip(moves, moves[1:])),
      f"a fixture was taken down and set up again between rows that share it: {moves}")
check(moves.count("up pairs") == 1, f"the pairs were made {moves.count('up pairs')} times")
check(sum(m.startswith("up ") for m in moves) == sum(m.startswith("down ") for m in moves),
      "not every fixture was taken down")
check(held == [], f"left set up: {held}")

# Only the rows of the options given.
check([row.name for row in bench.selected(["slow"])] ==
      [row.name for row in bench.ROWS if row.option in ("", "slow")], "--slow ran other rows")


# A run of the warm rows, reported from its results: met, then missed.
def results(directory, warm_fileeq):
    rows = {"warm": {"fileeq": {"seconds": warm_fileeq}, "cmp -s": {"seconds": 1.0}, "yardstick": {"seconds": 0.1}},
            "small": {"fileeq": {"seconds": 0.0010}, "cmp -s": {"seconds": 0.002},
                      "statictrue": {"seconds": 0.0008}},
            "sizes": {"fileeq": {"seconds": 0.0011}, "cmp -s": {"seconds": 0.002}},
            "linked": {"fileeq": {"seconds": 0.0012}, "cmp -s": {"seconds": 0.002}},
            "memory": {"fileeq": {"kib": 1100, "mib": 1100 / 1024}, "cmp -s": {"kib": 1600, "mib": 1600 / 1024}}}
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump({"size_mib": 1024, "options": [], "baselines": [], "skipped": [], "rows": rows}, f)


for warm_fileeq, status in ((0.11, 0), (0.12, 1)):
    with tempfile.TemporaryDirectory() as directory:
        results(directory, warm_fileeq)
        out = subprocess.run([sys.executable, os.path.join(root, "bench", "run.py"), "--report", directory],
                             capture_output=True, text=True)
        check(out.returncode == status, f"report exit {out.returncode}, not {status}: {out.stdout}{out.stderr}")
        named = "warm: fileeq / yardstick: 1.20, goal <= 1.15" in out.stdout.split("goals missed:")[-1]
        check(named == (status == 1), f"the missed goal named: {named}\n{out.stdout}")
        check(out.stdout.count(" met\n") == (5 if status else 6), f"goals met:\n{out.stdout}")

# Peers are kept under the names the report shows, and a row run through
# nocachestat ("enosys ") or under a filter that refuses cachestat ("eperm ")
# is checked and tabled by its own peers, in the columns of the others.
class Named:
    fileeq, bin, nocachestat, baselines = "fileeq", "bin", "nocachestat", [("abc1234", "built/fileeq")]
    condition, faulty = "", "faulty"


by_name = {row.name: row for row in bench.ROWS}
check([p for p, _ in bench.Run.commands(Named(), by_name["slow5ms"])] ==
      ["fileeq", "cmp -s", "two cats", "fileeq@abc1234"], "slow5ms's peers misnamed")
check([p for p, _ in bench.Run.commands(Named(), by_name["slow5msenosys"])] == ["enosys fileeq", "enosys fileeq@abc1234"],
      "slow5msenosys's peers misnamed")
with tempfile.TemporaryDirectory() as directory:
    slow_rows = {"slow5ms": {"fileeq": {"seconds": 1.0}, "cmp -s": {"seconds": 5.0}, "two cats": {"seconds": 2.0},
                             "fileeq@abc1234": {"seconds": 3.0}},
                 "slow5msenosys": {"enosys fileeq": {"seconds": 1.0}, "enosys fileeq@abc1234": {"seconds": 4.0}}}
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump({"size_mib": 1024, "options": ["slow"], "baselines": ["abc1234"], "skipped": [],
                   "rows": slow_rows}, f)
    out = subprocess.run([sys.executable, os.path.join(root, "bench", "run.py"), "--report", directory],
                         capture_output=True, text=True).stdout
    for line in ("slow5ms: fileeq / two cats", "slow5msenosys: fileeq / fileeq@abc1234"):
        check(any(l.startswith("  " + line) for l in out.splitlines()), f"goal not checked: {line}\n{out}")
    table = {l.split(" | ")[0][2:]: l for l in out.splitlines() if l.startswith("| slowfs")}
    check(" | 1.00 s | 3.00 s | 5.00 s | 2.00 s | 0.33 | 0.20 | 0.50 |" in table.get(
        "slowfs, 5 ms, read-ahead 128 KiB, FUSE background limit 12 (the default)", ""), f"table: {table}")
    check(" | 1.00 s | 4.00 s |  |  | 0.25 |  |  |" in table.get(
        "slowfs, 5 ms, read-ahead 128 KiB, limit 12, a seccomp filter answering ENOSYS to cachestat", ""),
          f"table: {table}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
