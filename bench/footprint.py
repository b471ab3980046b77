#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# footprint: what a command and everything it starts hold at the peak, and
# how long a process outlives its parent. Samples the command's process
# tree every 2 ms: the most tasks (threads) at once, the most resident
# memory at once (summed), and, for each process whose parent exited before
# it (it becomes this script's child: a subreaper), how long it lived on.
# Not part of fileeq.
#
#   bench/footprint.py COMMAND [ARG...]
#
# Prints "tasks N", "memory_kib N", "orphans N", "orphan_ms_max N" and
# "seconds N" (from the start of the command to the end of its last
# process).
import ctypes
import os
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tasks_and_kib(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/statm") as f:
            resident = int(f.read().split()[1])
    except (OSError, IndexError):
        return 0, 0
    if fields[0] == "Z":
        return 0, 0
    return int(fields[17]), resident * os.sysconf("SC_PAGE_SIZE") // 1024


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    start = time.monotonic()
    root = subprocess.Popen(sys.argv[1:])
    me = os.getpid()
    peak_tasks = peak_kib = 0
    orphaned = {}  # pid -> when first seen as this script's child
    lived = []
    root_done = False
    while True:
        tree, todo = [], [root.pid] if not root_done else []
        for pid in children(me):
            if pid != root.pid:
                orphaned.setdefault(pid, time.monotonic())
                todo.append(pid)
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo += children(pid)
        counts = [tasks_and_kib(pid) for pid in tree]
        peak_tasks = max(peak_tasks, sum(c[0] for c in counts))
        peak_kib = max(peak_kib, sum(c[1] for c in counts))
        # Reap what has ended: the command, and the orphans.
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                pid = 0
            if pid == 0:
                break
            if pid == root.pid:
                root_done = True
                root.returncode = 0
            elif pid in orphaned:
                lived.append(time.monotonic() - orphaned.pop(pid))
        if root_done and not orphaned and not children(me):
            break
        time.sleep(0.002)
    print(f"tasks {peak_tasks}")
    print(f"memory_kib {peak_kib}")
    print(f"orphans {len(lived)}")
    print(f"orphan_ms_max {max(lived) * 1000 if lived else 0:.0f}")
    print(f"seconds {time.monotonic() - start:.3f}")


main()
