#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The bench's table, run without timing anything: the plan made from
# bench/rows.py runs each row inside exactly its fixtures, sets each up once
# for the rows that share it and takes it down after them, skips the rows
# of a fixture that cannot be set up, and names nothing bench/run.sh lacks;
# bench/report.py passes a run that meets its goals and fails one that
# misses a goal, naming it.
#
#   python3 tests/bench_table.py SOURCE_DIR
import json
import os
import re
import subprocess
import sys
import tempfile

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "bench"))
from rows import OPTIONS, ROWS, plan  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


every = plan(list(OPTIONS))
check(subprocess.run(["bash", "-n"], input=every, text=True).returncode == 0, "the plan is not valid shell")

# Every fixture and measure the plan calls is defined in bench/run.sh.
script = open(os.path.join(root, "bench", "run.sh")).read()
defined = set(re.findall(r"^(\w+)\(\) \{", script, re.M))
for kind in set(re.findall(r"^fixture ([\w-]+)", every, re.M)):
    check({f"fixture_{kind}", f"unfixture_{kind}"} <= defined, f"fixture {kind} is not in bench/run.sh")
for name in set(re.findall(r"^(measure_\S+)", every, re.M)):
    check(name in defined, f"{name} is not in bench/run.sh")

# The plan run with stand-ins that record what is set up, and where each
# row runs; the bindfs fixture cannot be set up.
STUBS = r'''
held=() rounds=3 fileeq=fileeq yardstick=yardstick statictrue=statictrue old=nocachestat drop=drop P=()
fixture() { skip=; held+=("$*"); echo "up $*"; [ "$*" != "fuse bindfs" ] || { skip=missing; unfixture; }; }
unfixture() { echo "down ${held[-1]}"; unset 'held[-1]'; }
row() { local IFS=,; echo "row $1 in ${held[*]}"; }
group() { row "$1"; }
trace() { :; }
peers() { :; }
busy_on() { :; }
busy_off() { :; }
'''
measures = {row.name for row in ROWS if not row.peers}
STUBS += "".join(f"measure_{name}() {{ row {name}; }}\n" for name in measures)
done = subprocess.run(["bash", "-euc", STUBS + every], capture_output=True, text=True)
check(done.returncode == 0, f"the plan failed: {done.stderr}")
log = done.stdout.splitlines()
ran = {line.split()[1]: line.split(" in ", 1)[1] for line in log if line.startswith("row ")}
for row in ROWS:
    if row.fixture[-1:] == ("fuse bindfs",):
        check(row.name not in ran, f"{row.name} ran though its fixture could not be set up")
    else:
        check(ran.get(row.name) == ",".join(row.fixture), f"{row.name} ran in {ran.get(row.name)}")
teardowns = [line for line in log if not line.startswith("row ")]
check(all(not (down.startswith("down ") and up == "up " + down[5:]) for down, up in zip(teardowns, teardowns[1:])),
      f"a fixture was taken down and set up again between rows that share it: {teardowns}")
check(teardowns.count("up pairs") == 1, "the pairs were made more than once")
check(sum(line.startswith("up ") for line in log) == sum(line.startswith("down ") for line in log),
      "not every fixture was taken down")
check(log[-1] == "down pairs", f"the outermost fixture was not taken down last: {log[-1]}")

# Only the rows of the options given.
only = subprocess.run(["bash", "-euc", STUBS + plan(["slow"])], capture_output=True, text=True).stdout
ran_slow = {line.split()[1] for line in only.splitlines() if line.startswith("row ")}
check(ran_slow == {row.name for row in ROWS if row.option in ("", "slow")}, f"--slow ran {sorted(ran_slow)}")


# A run of the warm rows, from hyperfine-like results: met, then missed.
def results(directory, warm_fileeq):
    def timed(name, figures):
        data = {"results": [{"command": command, "times": [seconds] * 3} for command, seconds in figures]}
        with open(os.path.join(directory, f"{name}.1.json"), "w") as f:
            json.dump(data, f)
    timed("warm", [("/b/fileeq big1 big2", warm_fileeq), ("cmp -s big1 big2", 1.0), ("/b/bench/yardstick big1 big2", 0.1)])
    timed("small", [("/b/fileeq small1 small2", 0.0010), ("cmp -s small1 small2", 0.002),
                    ("/b/bench/statictrue", 0.0008)])
    timed("sizes", [("/b/fileeq big1 longer", 0.0011), ("cmp -s big1 longer", 0.002)])
    timed("linked", [("/b/fileeq big1 linked", 0.0012), ("cmp -s big1 linked", 0.002)])
    with open(os.path.join(directory, "memory"), "w") as f:
        f.write("fileeq 1100\ncmp -s 1600\n")
    with open(os.path.join(directory, "args"), "w") as f:
        f.write("\n".join(["1024", "/b/fileeq", "/b/bench/yardstick", "/b/nocachestat", "", ""]) + "\n")


report = os.path.join(root, "bench", "report.py")
for warm_fileeq, status in ((0.11, 0), (0.12, 1)):
    with tempfile.TemporaryDirectory() as directory:
        results(directory, warm_fileeq)
        out = subprocess.run([sys.executable, report, directory], capture_output=True, text=True)
        check(out.returncode == status, f"report exit {out.returncode}, not {status}: {out.stdout}{out.stderr}")
        named = "warm: fileeq / yardstick: 1.20, goal <= 1.15" in out.stdout.split("goals missed:")[-1]
        check(named == (status == 1), f"the missed goal named: {named}\n{out.stdout}")
        check(out.stdout.count(" met\n") == (5 if status else 6), f"goals met:\n{out.stdout}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
