#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmark: fileeq against its peers, each row's peers measured in the
same run, rounds interleaved; medians, ratios and goals. Not part of fileeq.

  bench/run.py [--size MiB] [--rounds N] [--cold] [--reflink] [--slow] [--fuse]
               [--many] [--windows] [--baseline REV]... [--results DIR]
               [--traces DIR] [--readme README.md] [--install]
  bench/run.py --list
  bench/run.py --report DIR [--readme README.md]

Every row is defined once, in ROWS: the fixtures it runs on (each with its
set-up and take-down; rows that share a fixture share its set-up), what it
times (its peers, timed by hyperfine) or measures (a function here), its
rounds and its goals. A goal is a ratio of two figures of the same run, or
one figure; a goal whose figures were not measured is not checked. The run
ends with the report: each row's figures, the goals, and the figures table
(--readme writes it into the README, between its figures markers); it exits
1 naming each goal missed. --results DIR keeps what was measured
(results.json), from which --report reports again.

The warm rows always run; each option adds its rows (--list says which),
and needs root, to drop the page cache and to mount:
  --cold     the page cache dropped before each run
  --reflink  reflinked pairs on a loop-mounted btrfs image (btrfs-progs,
             xfsprogs)
  --slow     slow storage through bench/slowfs (libfuse3-dev), with the
             kernel's window set per mount
  --fuse     bindfs, fuse-overlayfs, ntfs-3g, and sshfs and rclone mount (an
             sftp remote) through bench/relay; a row whose tool is missing
             says so and is skipped
  --many     many comparisons of one share, a make under a process limit, and
             a share kept busy by other readers
  --windows  the Windows build (cross-built, preset windows-bench) against
             the yardstick built for Windows, both under wine
--slow, --fuse and --many mount the FUSE control file system
(/sys/fs/fuse/connections) where it is not, as systemd does, and unmount it
at the end. --baseline REV builds the release binary of git revision REV
(in a temporary directory) and times it beside fileeq; the goals compare
with the first ("base") and the second ("kept"). --traces DIR records, after
each timed row, one run of the test build (build/test) on its pair with
FILEEQ_READ_TRACE, cut before its 701st read (tests/traces holds some).

Peers: fileeq (this build), cmp (cmp -s), yardstick (bench/yardstick: read
and memcmp), statictrue (a static program that does nothing: process
start), cats (two cats in parallel), baselines (each --baseline); an
"enosys " prefix runs a peer under a seccomp filter that answers ENOSYS to
cachestat (bench/nocachestat), an "eperm " prefix under one that refuses it
with EPERM: under a filter fileeq keeps no reads in flight, so these rows
measure that it is no slower than the plain comparison there. Needs
hyperfine (Debian package `hyperfine`; --install installs it) and python3.
"""
import argparse
import glob
import json
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTIONS = ("cold", "reflink", "slow", "fuse", "many", "windows")
COUNTS = ("tasks", "failed", "busy")  # figures that are counts, not seconds
MIB = 1024 * 1024


class Skip(Exception):
    """A fixture that cannot be set up here (a tool missing): its rows are skipped."""


def sh(command, check=True, **kwargs):
    return subprocess.run(command, shell=True, check=check, **kwargs)


def progress(run, text):
    print(f"bench: {text} ({int(time.monotonic() - run.started) // 60} min "
          f"{int(time.monotonic() - run.started) % 60} s)", file=sys.stderr, flush=True)


# The fixtures: each sets up what its rows run on, in the run's work
# directory, and takes it down again (also after a set-up that failed half
# way). Rows that share a prefix of their fixtures share its set-up.

@dataclass(frozen=True)
class Fixture:
    name: str
    setup: object
    teardown: object = None
    args: tuple = ()

    def up(self, run):
        self.setup(run, *self.args)

    def down(self, run):
        if self.teardown:
            self.teardown(run, *self.args)


def unmount(path):
    """Unmounts PATH, lazily if it is still busy."""
    if subprocess.run(["mountpoint", "-q", path], stderr=subprocess.DEVNULL).returncode != 0:
        return
    if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["umount", "-l", path])


# Drops the page cache (as root): hyperfine's --prepare for cold runs, and
# before any other cold run. First it waits (10 s at most) until no FUSE
# connection has requests waiting: reads that a peer asked for ahead
# outlive it in the connection's queue, and the command timed next would
# wait behind them (on rclone mount, whatever followed 1.6.0 took 1.35
# times as long).
# The control file system is mounted for it in a mount namespace of its own,
# so that a row run without it (--condition nocontrol) is drained too and
# fileeq still finds none.
DRAIN = ("c=/sys/fs/fuse/connections; mountpoint -q $c || mount -t fusectl fusectl $c;"
         " for w in $c/*/waiting; do n=0; while [ -r $w ] && [ $(cat $w) != 0 ]"
         " && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done; done")
DROP = shlex.join(["unshare", "-m", "--propagation", "private", "sh", "-c",
                   f"{DRAIN}; sync; echo 3 > /proc/sys/vm/drop_caches"])


def drop_caches():
    sh(DROP)


def pairs_up(run):
    size = run.size_mib * MIB
    sh(f"head -c {size} /dev/urandom > big1 && cp big1 big2 && truncate -s {size + 1} longer && ln big1 linked"
       " && head -c 100 big1 > small1 && cp small1 small2 && cat big1 big2 small1 small2 > /dev/null")


def cold_up(run):
    # The first cold read after the files were written took up to four
    # times as long here, whoever made it: it is made before the clock.
    drop_caches()
    sh("cat big1 big2 > /dev/null")


def sparse_up(run):
    for f in ("sparse1", "sparse2"):
        sh(f"truncate -s 4G {f}")
        for at in (1000, 2048, 3500):
            sh(f"head -c 100000 big1 | dd of={f} bs=1M seek={at} conv=notrunc status=none")


def sparse_down(run):
    for f in ("sparse1", "sparse2"):
        if os.path.exists(f):
            os.remove(f)


def btrfs_up(run):
    # A btrfs image, loop-mounted: the large pair as a reflinked copy, and
    # an 80 MB pair of 20,000 blocks of 4 KiB, each reflinked from another
    # file in reverse order, so that no two neighbours merge, then copied.
    sh(f"truncate -s {run.size_mib * 2 + 1024}M btrfs.img && mkfs.btrfs -q -f btrfs.img >/dev/null 2>&1")
    run.loop = subprocess.run(["losetup", "--find", "--show", "btrfs.img"], capture_output=True, text=True,
                              check=True).stdout.strip()
    os.mkdir("btrfs")
    sh(f"mount {run.loop} btrfs && cp big1 btrfs/a && sync && cp --reflink=always btrfs/a btrfs/b && sync"
       f" && head -c {20000 * 4096} /dev/urandom > btrfs/x && sync")
    script = "".join(f"reflink btrfs/x {(19999 - i) * 4096} {i * 4096} 4096\n" for i in range(20000))
    subprocess.run(["xfs_io", "-f", "btrfs/frag1"], input=script, text=True, stdout=subprocess.DEVNULL, check=True)
    sh("sync && cp --reflink=always btrfs/frag1 btrfs/frag2 && sync && cat btrfs/a btrfs/frag1 > /dev/null")


def btrfs_down(run):
    unmount("btrfs")
    if run.loop:
        subprocess.run(["losetup", "-d", run.loop])
        run.loop = None
    shutil.rmtree("btrfs", ignore_errors=True)
    if os.path.exists("btrfs.img"):
        os.remove("btrfs.img")


def slowsrc_up(run):
    # Sources in memory for slowfs, so that its latency is the only wait:
    # the pair, and c, which differs from a in its first block.
    if not os.access(run.slowfs, os.X_OK):
        raise Skip("slow rows skipped: slowfs not built (apt-get install libfuse3-dev pkg-config fuse3)")
    os.makedirs("src", exist_ok=True)
    os.makedirs("slow", exist_ok=True)
    sh(f"mount -t tmpfs -o size=1G fileeq-bench src && head -c {256 * MIB} big1 > src/a && cp src/a src/b"
       " && cp src/a src/c && printf Z | dd of=src/c bs=1 seek=100 conv=notrunc status=none")


def slowsrc_down(run):
    unmount("slow")
    unmount("src")


def mount_slowfs(run, options, source="src", at="slow"):
    subprocess.run([run.slowfs, source, at, "-o", options], check=True)


def slowfs_up(run, latency, readahead, limit, more=""):
    mount_slowfs(run, f"latency={latency},readahead={readahead},max_background={limit},max_threads=64"
                      + (f",{more}" if more else ""))
    # FUSE starts every mount with a window of 128 KiB: its backing device's.
    device = subprocess.run(["mountpoint", "-d", "slow"], capture_output=True, text=True).stdout.strip()
    with open(f"/sys/class/bdi/{device}/read_ahead_kb", "w") as f:
        f.write(str(readahead // 1024))


def slowfs_down(run, *_):
    unmount("slow")


def fusesrc_up(run):
    for d in ("fuse/data", "fuse/up", "fuse/work"):
        os.makedirs(d, exist_ok=True)
    sh(f"head -c {256 * MIB} big1 > fuse/data/a && cp fuse/data/a fuse/data/b && sync")


def fusesrc_down(run):
    shutil.rmtree("fuse", ignore_errors=True)


def free_ports(n):
    ports, sockets = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        ports.append(s.getsockname()[1])
        sockets.append(s)
    for s in sockets:
        s.close()
    return ports


def start_sftp(run, hold):
    """An sftp server some way off: an sshd on loopback, reached through
    bench/relay, which holds every chunk HOLD us each way; its keys in
    fuse/ssh. Returns the relay's port."""
    sshd_port, relay_port = free_ports(2)
    os.makedirs("fuse/ssh", exist_ok=True)
    os.makedirs("/run/sshd", exist_ok=True)
    for key in ("host", "user"):
        sh(f"ssh-keygen -q -t ed25519 -N '' -f fuse/ssh/{key}")
    ssh = os.path.abspath("fuse/ssh")
    run.daemons.append(subprocess.Popen(
        ["/usr/sbin/sshd", "-D", "-f", "/dev/null", "-o", "ListenAddress=127.0.0.1", "-o", f"Port={sshd_port}",
         "-o", f"HostKey={ssh}/host", "-o", f"AuthorizedKeysFile={ssh}/user.pub",
         "-o", "PermitRootLogin=prohibit-password", "-o", "StrictModes=no", "-o", "PidFile=none",
         "-o", "UsePAM=no", "-o", "Subsystem=sftp internal-sftp"]))
    relay = subprocess.Popen([f"{run.bin}/bench/relay", str(relay_port), str(sshd_port), str(hold)],
                             stdout=subprocess.PIPE, text=True)
    run.daemons.append(relay)
    if relay.stdout.readline().strip() != "ready":
        raise Skip("the relay to sshd did not start, row skipped")
    return relay_port


def waited(test, tries=50):
    for _ in range(tries):
        if test():
            return True
        time.sleep(0.1)
    return False


def fuse_up(run, name, hold=2000):
    # fuse/mnt-NAME with the pair in it, through bindfs, fuse-overlayfs,
    # ntfs-3g on a loop image, or sshfs or rclone mount (an sftp remote,
    # read as a stream: --vfs-cache-mode off) to an sshd on loopback through
    # bench/relay, which holds every chunk HOLD us each way.
    needs = {"bindfs": ["bindfs"], "fuse-overlayfs": ["fuse-overlayfs"], "ntfs-3g": ["ntfs-3g", "mkntfs"],
             "sshfs": ["sshfs", "ssh-keygen"], "rclone": ["rclone", "ssh-keygen"], "gocryptfs": ["gocryptfs"],
             "gocryptfs-sshfs": ["gocryptfs", "sshfs", "ssh-keygen"]}[name]
    packages = {"sshfs": "sshfs openssh-server", "rclone": "rclone openssh-server",
                "gocryptfs-sshfs": "gocryptfs sshfs openssh-server"}.get(name, name)
    if not all(shutil.which(tool) for tool in needs) or (name in ("sshfs", "rclone", "gocryptfs-sshfs") and
                                                         not os.access("/usr/sbin/sshd", os.X_OK)):
        raise Skip(f"{name}: not installed (apt-get install {packages}), rows skipped")
    m = f"fuse/mnt-{name}"
    os.makedirs(m, exist_ok=True)
    data = os.path.abspath("fuse/data")
    if name == "bindfs":
        sh(f"bindfs fuse/data {m}")
    elif name == "fuse-overlayfs":
        sh(f"fuse-overlayfs -o lowerdir={data},upperdir={os.path.abspath('fuse/up')},"
           f"workdir={os.path.abspath('fuse/work')} {m}")
    elif name == "ntfs-3g":
        sh("truncate -s 700M fuse/ntfs.img && mkntfs -F -f -q fuse/ntfs.img >/dev/null")
        run.ntfsloop = subprocess.run(["losetup", "--find", "--show", "fuse/ntfs.img"], capture_output=True,
                                      text=True, check=True).stdout.strip()
        sh(f"ntfs-3g {run.ntfsloop} {m} && cp fuse/data/a fuse/data/b {m}/")
    elif name.startswith("gocryptfs"):
        # The pair written through gocryptfs into fuse/cipher on the local
        # disk, then read through gocryptfs there, or over sshfs of it.
        crypt = "gocryptfs -q -extpass 'echo bench'"
        sh(f"mkdir -p fuse/cipher fuse/plain && {crypt} -init -scryptn 10 fuse/cipher >/dev/null && "
           f"{crypt} fuse/cipher fuse/plain && cp fuse/data/a fuse/data/b fuse/plain/ && sync")
        unmount("fuse/plain")
        cipher = os.path.abspath("fuse/cipher")
        if name == "gocryptfs-sshfs":
            port = start_sftp(run, hold)
            key = os.path.abspath("fuse/ssh/user")
            os.makedirs("fuse/remote", exist_ok=True)
            if not waited(lambda: subprocess.run(
                    ["sshfs", "-o", f"port={port},IdentityFile={key}",
                     "-o", "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
                     f"root@127.0.0.1:{cipher}", "fuse/remote"], stderr=subprocess.DEVNULL).returncode == 0):
                raise Skip("gocryptfs-sshfs: the mount through the relay failed, row skipped")
            cipher = "fuse/remote"
        sh(f"{crypt} {cipher} {m}")
    elif name == "sshfs":
        port = start_sftp(run, hold)
        key = os.path.abspath("fuse/ssh/user")
        if not waited(lambda: subprocess.run(
                ["sshfs", "-o", f"port={port},IdentityFile={key}",
                 "-o", "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
                 f"root@127.0.0.1:{data}", m], stderr=subprocess.DEVNULL).returncode == 0):
            raise Skip("sshfs: the mount through the relay failed, row skipped")
    else:
        port = start_sftp(run, hold)
        with open("fuse/rclone.conf", "w") as f:
            f.write(f"[relay]\ntype = sftp\nhost = 127.0.0.1\nport = {port}\nuser = root\n"
                    f"key_file = {os.path.abspath('fuse/ssh/user')}\n")
        subprocess.run(["rclone", "--config", "fuse/rclone.conf", "mount", f"relay:{data}", m, "--read-only",
                        "--vfs-cache-mode", "off", "--daemon"], stderr=subprocess.DEVNULL)
        if not waited(lambda: subprocess.run(["mountpoint", "-q", m]).returncode == 0 and os.path.exists(f"{m}/a")):
            raise Skip("rclone: the mount through the relay failed, row skipped")
    sh("sync")


def fuse_down(run, name, hold=2000):
    unmount(f"fuse/mnt-{name}")
    if name == "gocryptfs-sshfs":
        unmount("fuse/remote")
    if name.startswith("gocryptfs"):
        shutil.rmtree("fuse/cipher", ignore_errors=True)
    if name == "ntfs-3g" and run.ntfsloop:
        subprocess.run(["losetup", "-d", run.ntfsloop])
        run.ntfsloop = None
    for daemon in run.daemons:
        daemon.kill()
        daemon.wait()
    run.daemons.clear()
    shutil.rmtree("fuse/ssh", ignore_errors=True)
    for path in ("fuse/rclone.conf", "fuse/ntfs.img"):
        if os.path.exists(path):
            os.remove(path)


def manysrc_up(run):
    # 600 files of 4 MiB in memory, for many comparisons of one share; the
    # make rows run as nobody.
    if not os.access(run.slowfs, os.X_OK):
        raise Skip("many rows skipped: slowfs not built (apt-get install libfuse3-dev pkg-config fuse3)")
    os.chmod(run.work, 0o755)
    for d in ("many/src", "many/slow", "many/make"):
        os.makedirs(d, exist_ok=True)
    sh(f"mount -t tmpfs -o size=3G fileeq-many many/src && head -c {4 * MIB} big1 > many/src/p0")
    for i in range(1, 600):
        shutil.copyfile("many/src/p0", f"many/src/p{i}")
    sh("chmod 644 many/src/*")
    with open("many/pairs", "w") as f:
        f.writelines(f"many/slow/p{i} many/slow/p{i + 1}\n" for i in range(0, 600, 2))


def manysrc_down(run):
    unmount("many/slow")
    unmount("many/src")
    shutil.rmtree("many", ignore_errors=True)


def manyslow_up(run):
    mount_slowfs(run, "latency=5000,max_threads=64,allow_other", "many/src", "many/slow")


def manyslow_down(run):
    unmount("many/slow")


def busyshare_up(run):
    # A share kept busy by others: a 256 MiB pair at 5 ms (limit 12) while
    # 12 other readers read files of their own there, each with the data
    # dropped behind it, so that every read of theirs goes to the share.
    manysrc_up(run)
    sh("rm -f many/src/p*")
    sh(f"head -c {256 * MIB} big1 > many/src/a && cp many/src/a many/src/b")
    for i in range(1, 13):
        sh(f"head -c {64 * MIB} /dev/urandom > many/src/other{i}")
    mount_slowfs(run, "latency=5000,max_threads=64", "many/src", "many/slow")
    for i in range(1, 13):
        run.readers.append(subprocess.Popen(
            ["sh", "-c", f"while :; do dd if=many/slow/other{i} of=/dev/null bs=1M iflag=nocache status=none; done"],
            start_new_session=True))


def busyshare_down(run):
    for reader in run.readers:
        os.killpg(reader.pid, signal.SIGKILL)
        reader.wait()
    run.readers.clear()
    manysrc_down(run)


def winpair_up(run):
    # The Windows build and its yardstick, cross-built; a 256 MiB pair,
    # warm; the prefix, its server and wine's own services up before the
    # clock starts, so that both programs are started by wine alike.
    if not (shutil.which("wine") and shutil.which("x86_64-w64-mingw32-g++")):
        raise Skip("windows: wine or the mingw-w64 cross compiler is not installed (tools/setup ci), row skipped")
    sh(f"cd {ROOT} && cmake --workflow --preset windows-bench >/dev/null")
    prefix = f"{ROOT}/build/windows-bench/wineprefix"
    os.environ.update(FILEEQ_WINEPREFIX=prefix, WINEPREFIX=prefix, WINEDEBUG="-all")
    os.makedirs("win", exist_ok=True)
    sh(f"head -c {256 * MIB} /dev/urandom > win/big1 && cp win/big1 win/big2 && cat win/big1 win/big2 > /dev/null")
    sh(f"{ROOT}/tests/wine-run {ROOT}/build/windows-bench/bench/yardstick.exe win/big1 win/big2")


def winpair_down(run):
    shutil.rmtree("win", ignore_errors=True)


PAIRS = Fixture("pairs", pairs_up)
COLD = Fixture("cold", cold_up)
SPARSE = Fixture("sparse", sparse_up, sparse_down)
BTRFS = Fixture("btrfs", btrfs_up, btrfs_down)
SLOWSRC = Fixture("slowsrc", slowsrc_up, slowsrc_down)
FUSESRC = Fixture("fusesrc", fusesrc_up, fusesrc_down)
MANYSRC = Fixture("manysrc", manysrc_up, manysrc_down)
MANYSLOW = Fixture("manyslow", manyslow_up, manyslow_down)
BUSYSHARE = Fixture("busyshare", busyshare_up, busyshare_down)
WINPAIR = Fixture("winpair", winpair_up, winpair_down)


def slowfs(latency, readahead, limit, more=""):
    return Fixture(f"slowfs {latency} {readahead} {limit} {more}".strip(), slowfs_up, slowfs_down,
                   (latency, readahead, limit, more))


def fuse(name, hold=2000):
    return Fixture(f"fuse {name} {hold}", fuse_up, fuse_down, (name, hold))


# The measures: rows that hyperfine does not time, each returning its
# figures by peer.

def fileeqs(run):
    """This build and each baseline, by peer name."""
    return [("fileeq", run.fileeq)] + [(f"fileeq@{rev}", path) for rev, path in run.baselines]


def measure_fincore(run):
    figures = {}
    for who, cmd in (("fileeq", [run.fileeq]), ("cmp -s", ["cmp", "-s"])):
        drop_caches()
        subprocess.run(cmd + ["sparse1", "sparse2"])
        held = subprocess.run(["fincore", "-b", "-n", "-o", "RES", "sparse1", "sparse2"], capture_output=True,
                              text=True).stdout.split()
        figures[who] = {"kib": sum(int(b) for b in held) / 1024}
    return figures


def slowfs_bytes(run):
    with open("slow/.slowfs") as f:
        return int(dict(line.split() for line in f)["bytes"])


def served(run, options, second, commands):
    """What each command has had slowfs serve, cold, comparing slow/a with
    slow/SECOND through slowfs mounted with OPTIONS, in KiB."""
    figures = {}
    for who, cmd in commands:
        mount_slowfs(run, options)
        drop_caches()
        subprocess.run(cmd + ["slow/a", f"slow/{second}"])
        figures[who] = {"kib": slowfs_bytes(run) / 1024}
        subprocess.run(["umount", "slow"])
    return figures


def measure_pastdiff(run):
    # What each program has read when it stops at a difference in the
    # first block, at 1 ms.
    return served(run, "latency=1000,readahead=131072", "c",
                  [(who, [path]) for who, path in fileeqs(run)[:1]] + [("cmp -s", ["cmp", "-s"])] +
                  [(who, [path]) for who, path in fileeqs(run)[1:]])


def measure_directio(run):
    # Of an identical pair opened with direct_io, whose reads leave nothing
    # in memory, with no latency.
    return served(run, "direct_io=1,max_threads=64", "b", [(who, [path]) for who, path in fileeqs(run)])


def measure_slowrss(run):
    # Peak resident memory at 5 ms: fileeq's own, and its helper's, sampled
    # every 20 ms while it runs (the helper is the fileeq whose parent is one).
    mount_slowfs(run, "latency=5000,readahead=131072,max_threads=64")
    drop_caches()
    runner = subprocess.Popen([run.peakrss, run.fileeq, "slow/a", "slow/b"], stdout=subprocess.PIPE, text=True)
    helper_kib = 0
    while runner.poll() is None:
        for pid in subprocess.run(["pgrep", "-x", "fileeq"], capture_output=True, text=True).stdout.split():
            try:
                parent = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1]
                if open(f"/proc/{parent}/comm").read().strip() != "fileeq":
                    continue
                for line in open(f"/proc/{pid}/status"):
                    if line.startswith("VmHWM"):
                        helper_kib = max(helper_kib, int(line.split()[1]))
            except (OSError, IndexError):
                continue
        time.sleep(0.02)
    mine = int(runner.stdout.read().split()[0])
    subprocess.run(["umount", "slow"])
    return {"fileeq": {"kib": mine, "mib": mine / 1024}, "helper": {"kib": helper_kib}}


def measure_umountruns(run):
    # Each fileeq, 30 runs each, the share unmounted (never lazily) right
    # after each: how many unmounts found it busy, held by something of a
    # fileeq that had exited.
    figures = {}
    for who, path in fileeqs(run):
        busy = 0
        for _ in range(30):
            mount_slowfs(run, "latency=5000,max_threads=64")
            drop_caches()
            subprocess.run([path, "slow/a", "slow/b"])
            if subprocess.run(["umount", "slow"], stderr=subprocess.DEVNULL).returncode != 0:
                busy += 1
                subprocess.run(["umount", "-l", "slow"])
        figures[who] = {"busy": busy}
    return figures


def in_rounds(run, commands):
    """Each round with another command first."""
    for i in range(run.rounds):
        yield i, commands[i % len(commands):] + commands[:i % len(commands)]


def measure_manyruns(run):
    # 300 pairs under `xargs -P 32 -n 2`, with bench/footprint.py, without
    # the FUSE control file system, as in containers and many minimal
    # systems (1.5.0 looked there for a share's congestion).
    control = "/sys/fs/fuse/connections"
    was = subprocess.run(["mountpoint", "-q", control]).returncode == 0
    if was:
        subprocess.run(["umount", control])
    runs = {}
    for i, commands in in_rounds(run, fileeqs(run)):
        progress(run, f"many comparisons, round {i + 1} of {run.rounds}")
        for who, path in commands:
            drop_caches()
            out = subprocess.run([sys.executable, f"{ROOT}/bench/footprint.py", "sh", "-c",
                                  f"xargs -P 32 -n 2 {path} < many/pairs"], capture_output=True, text=True).stdout
            runs.setdefault(who, []).append({k: float(v) for k, v in (line.split() for line in out.splitlines())})
    if was:
        subprocess.run(["mount", "-t", "fusectl", "fusectl", control])
    return {who: {"seconds": statistics.median(r["seconds"] for r in rs), "tasks": max(r["tasks"] for r in rs),
                  "memory_kib": max(r["memory_kib"] for r in rs),
                  "orphan_s": max(r["orphan_ms_max"] for r in rs) / 1000} for who, rs in runs.items()}


def measure_makeruns(run):
    # make -j8 over 64 of the pairs, as an unprivileged user (nobody) under
    # a process limit of 14: a run fails where a fork of make's fails.
    makefiles = {}
    for who, path in fileeqs(run):
        text = "all:" + "".join(f" t{i}" for i in range(64)) + "\n.PHONY: all\n"
        text += "".join(f"t{i}:\n\t{path} {run.work}/many/slow/p{2 * i} {run.work}/many/slow/p{2 * i + 1}\n"
                        for i in range(64))
        makefiles[who] = f"many/make/{who.replace('@', '-')}"
        with open(makefiles[who], "w") as f:
            f.write(text)
    failed = {}
    for i, commands in in_rounds(run, fileeqs(run)):
        progress(run, f"make -j8 under a process limit, round {i + 1} of {run.rounds}")
        for who, _ in commands:
            # What an earlier run left (a helper still ending) is not this one's.
            waited(lambda: subprocess.run(["pgrep", "-u", "65534"], stdout=subprocess.DEVNULL).returncode != 0, 100)
            drop_caches()
            status = subprocess.run(["prlimit", "--nproc=14", "setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "make", "-s", "-j8", "-k", "-f", makefiles[who]],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            failed[who] = failed.get(who, 0) + (status != 0)
    return {who: {"failed": n} for who, n in failed.items()}


def measure_busyruns(run):
    times = {}
    for i, commands in in_rounds(run, fileeqs(run)):
        progress(run, f"a share kept busy by others, round {i + 1} of {run.rounds}")
        for who, path in commands:
            drop_caches()
            start = time.monotonic()
            subprocess.run([path, "many/slow/a", "many/slow/b"])
            times.setdefault(who, []).append(time.monotonic() - start)
    return {who: {"seconds": statistics.median(t)} for who, t in times.items()}


def measure_memory(run):
    # Peak resident memory on the large warm pair: fileeq's and cmp -s's.
    figures = {}
    for who, cmd in (("fileeq", [run.fileeq]), ("cmp -s", ["cmp", "-s"])):
        kib = int(subprocess.run([run.peakrss] + cmd + ["big1", "big2"], capture_output=True, text=True).stdout)
        figures[who] = {"kib": kib, "mib": kib / 1024}
    return figures


# The rows.

@dataclass
class Goal:
    over: str        # the figure's peer, or a formula's name (FORMULAS)
    under: str = ""  # the peer it is divided by; none: the figure alone
    limit: float = 1.0
    figure: str = "seconds"
    why: str = ""


@dataclass
class Row:
    name: str           # its handle, in the results
    option: str         # the option that adds it ("": always)
    title: str          # the report's heading
    fixtures: tuple = ()  # outermost first
    pair: str = ""      # the two files compared, as the commands see them
    peers: tuple = ()   # what is timed; none: measured by `measure`
    measure: object = None
    rounds: str = "1"   # interleaved rounds, in units of --rounds, or "=N" exactly
    runs: int = 1       # runs of each command per round
    cold: bool = False  # the page cache dropped before every run
    busy: bool = False  # two busy loops beside it
    case: object = ""   # its line in the README's figures table, if any; or
                        # [(case, figure)], for figures other than time
    goals: list = field(default_factory=list)


KEPT = [Goal("fileeq", "kept", 1.03)]  # what the second baseline gained, kept
WARM = [Goal("fileeq", "yardstick", 1.15, why="against the yardstick, which reads as fileeq does; cmp -s reads 4 "
                                              "KiB at a time, so its time rests on the machine's cost of a system "
                                              "call"), Goal("fileeq", "base", 1.03)] + KEPT
SLOW_PAIR = "slow/a slow/b"
ROWS = [
    Row("warm", "", "identical {size} MiB pair, warm cache", (PAIRS,), "big1 big2",
        ("fileeq", "cmp", "yardstick", "baselines"), rounds="2", runs=2, case="identical {gib} pair, warm", goals=WARM),
    Row("small", "", "identical 100-byte pair", (PAIRS,), "small1 small2",
        ("fileeq", "cmp", "yardstick", "statictrue", "baselines"), runs=100, case="identical 100-byte pair",
        goals=[Goal("fileeq", "statictrue", 1.50, why="a 100-byte pair is process start"),
               Goal("fileeq", "base", 1.03)] + KEPT),
    Row("sizes", "", "{size} MiB against {size} MiB + 1 byte (sizes differ)", (PAIRS,), "big1 longer",
        ("fileeq", "cmp"), runs=50,
        goals=[Goal("fileeq", "small:fileeq", 1.50, why="answered from the sizes: no dearer than 100 bytes")]),
    Row("linked", "", "{size} MiB file against a hard link to it (one file)", (PAIRS,), "big1 linked",
        ("fileeq", "cmp", "baselines"), runs=50, case="a file and a hard link to it",
        goals=[Goal("fileeq", "small:fileeq", 1.50, why="answered from the file's identity"),
               Goal("fileeq", "base", 1.03)] + KEPT),

    Row("cold", "cold", "identical {size} MiB pair, cold cache (page cache dropped before each run)",
        (PAIRS, COLD), "big1 big2", ("fileeq", "cmp", "yardstick", "baselines"), rounds="=5", cold=True),
    Row("sparse", "cold", "identical 4 GiB sparse pair, three 100 KB islands, cold cache", (PAIRS, COLD, SPARSE),
        "sparse1 sparse2", ("fileeq", "cmp", "baselines"), rounds="=3", cold=True,
        case="4 GiB sparse pair, three 100 KB islands, cold",
        goals=[Goal("fileeq", "cmp", 0.05), Goal("fileeq", "base", 1.03)] + KEPT),
    Row("fincore", "cold", "the sparse pair: what is left in the page cache after one run, both files",
        (PAIRS, COLD, SPARSE), measure=measure_fincore),

    Row("reflink", "reflink", "{size} MiB file against its reflinked copy (btrfs, warm cache)", (PAIRS, BTRFS),
        "btrfs/a btrfs/b", ("fileeq", "cmp", "baselines"), runs=5, case="a file and its reflinked copy (btrfs)",
        goals=[Goal("fileeq", "cmp", 0.02), Goal("fileeq", "base", 1.03)] + KEPT),
    Row("fragmented", "reflink", "80 MB file of 20,000 extents of 4 KiB against its reflinked copy (btrfs, warm "
        "cache)", (PAIRS, BTRFS), "btrfs/frag1 btrfs/frag2", ("fileeq", "cmp", "baselines"), runs=10),
]


def slow(name, latency, readahead, limit, title, peers, goals, more=""):
    """A row through slowfs: the 5 ms rows take 10 to 20 s a round (cmp -s
    alone 7 s), the others a second or two, so they take twice the rounds."""
    return Row(name, "slow", f"identical 256 MiB pair through slowfs, {title}, cold cache",
               (PAIRS, SLOWSRC, slowfs(latency, readahead, limit, more)), SLOW_PAIR, peers,
               rounds="1" if latency == 5000 else "2", cold=True, case=f"slowfs, {title}", goals=goals)


ALL, FEW = ("fileeq", "cmp", "cats", "baselines"), ("fileeq", "cats", "baselines")
ENOSYS, EPERM = ("enosys fileeq", "enosys baselines"), ("eperm fileeq", "eperm baselines")
# Under a seccomp filter fileeq makes only the calls of the plain comparison.
FILTERED = [Goal("fileeq", "base", 1.05, why="under a filter, the plain comparison")]
ROWS += [
    slow("slow5ms", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, FUSE background limit 12 (the default)", ALL,
         [Goal("fileeq", "base", 0.60), Goal("fileeq", "cats", 0.85), Goal("fileeq", "kept", 1.05)]),
    slow("slow5ms64", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64", FEW,
         [Goal("fileeq", "cats", 1.10), Goal("fileeq", "kept", 1.10)]),
    slow("slow5ms256", 5000, 131072, 256, "5 ms, read-ahead 128 KiB, limit 256", FEW,
         [Goal("fileeq", "base", 1.03), Goal("fileeq", "cats", 1.10)] + KEPT),
    slow("slow5msenosys", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, limit 12, a seccomp filter answering "
         "ENOSYS to cachestat", ENOSYS, FILTERED),
    slow("slow5mseperm", 5000, 131072, 12, "5 ms, read-ahead 128 KiB, limit 12, a seccomp filter refusing "
         "cachestat (EPERM)", EPERM, FILTERED),
    slow("slow5ms64enosys", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64, a seccomp filter answering "
         "ENOSYS to cachestat", ENOSYS, FILTERED),
    slow("slow5ms64eperm", 5000, 131072, 64, "5 ms, read-ahead 128 KiB, limit 64, a seccomp filter refusing "
         "cachestat (EPERM)", EPERM, FILTERED),
    slow("slow1ms", 1000, 1048576, 12, "1 ms, read-ahead 1 MiB, limit 12", ALL,
         [Goal("fileeq", "base", 1.03), Goal("fileeq", "cats", 1.10)] + KEPT),
    slow("slow200us", 200, 131072, 12, "0.2 ms, read-ahead 128 KiB, limit 12", ALL, [Goal("fileeq", "cats", 1.10)]),
    slow("slow0", 0, 131072, 12, "no latency, read-ahead 128 KiB, limit 12", ALL, [Goal("fileeq", "base", 1.03)]),
    slow("slowdio5ms", 5000, 131072, 12, "5 ms, direct_io, limit 12", FEW, [], "direct_io=1"),
    slow("slowdio0", 0, 131072, 12, "no latency, direct_io, limit 12", FEW, [Goal("fileeq", "base", 1.03)],
         "direct_io=1"),
    Row("pastdiff", "slow", "bytes served by slowfs, a pair that differs in its first block (1 ms, cold)",
        (PAIRS, SLOWSRC), measure=measure_pastdiff),
    Row("directio", "slow", "bytes served by slowfs, an identical pair opened with direct_io (no latency, cold)",
        (PAIRS, SLOWSRC), measure=measure_directio),
    Row("slowrss", "slow", "peak resident memory at 5 ms: fileeq, and its helper process", (PAIRS, SLOWSRC),
        measure=measure_slowrss, goals=[Goal("fileeq", limit=4.00, figure="mib")]),
    Row("umountruns", "slow", "the share unmounted right after each of 30 runs (slowfs at 5 ms, cold): unmounts "
        "that found it busy", (PAIRS, SLOWSRC), measure=measure_umountruns,
        case=[("`fileeq a b; umount`, slowfs at 5 ms: of 30 unmounts, found busy", "busy")],
        goals=[Goal("fileeq", limit=0, figure="busy", why="nothing of fileeq holds the files once it has exited")]),
]
for fs in ("bindfs", "fuse-overlayfs", "ntfs-3g"):
    ROWS += [
        Row(f"fuse-{fs}", "fuse", f"identical 256 MiB pair through {fs} over the local disk, cold cache",
            (PAIRS, FUSESRC, fuse(fs)), f"fuse/mnt-{fs}/a fuse/mnt-{fs}/b", FEW, cold=True, case=fs,
            goals=[Goal("fileeq", "base", 1.05)]),
        Row(f"fusebusy-{fs}", "fuse", "the same, both cores kept busy by two loops", (PAIRS, FUSESRC, fuse(fs)),
            f"fuse/mnt-{fs}/a fuse/mnt-{fs}/b", ("fileeq", "baselines"), cold=True, busy=True,
            case=f"{fs}, busy cores", goals=[Goal("fileeq", "base", 1.10)]),
    ]
# Real clients of a share some way off: sshfs, which sends each read as it
# comes, and rclone mount, which serves each open file as one stream and
# reopens it for a read out of its order; an sftp server on loopback
# through bench/relay, which holds each chunk 2 ms (or 0.5 ms) each way.
NET = "through {client} to a local sshd, {rtt} round trips (bench/relay), cold cache"
NEVER_HURT = [Goal("fileeq", "base", 1.02, why="never hurt a real share")]
ROWS += [
    Row("fuse-sshfs", "fuse", "identical 256 MiB pair " + NET.format(client="sshfs", rtt="4 ms"),
        (PAIRS, FUSESRC, fuse("sshfs")), "fuse/mnt-sshfs/a fuse/mnt-sshfs/b", FEW, cold=True,
        case="sshfs, 4 ms round trips",
        goals=[Goal("fileeq", "base", 0.75, why="reads kept in flight pay there"), Goal("fileeq", "cats", 1.10)]),
    Row("fuse-sshfseperm", "fuse", "the same, under a seccomp filter refusing cachestat (EPERM)",
        (PAIRS, FUSESRC, fuse("sshfs")), "fuse/mnt-sshfs/a fuse/mnt-sshfs/b", EPERM, cold=True,
        case="sshfs, 4 ms round trips, a seccomp filter refusing cachestat (EPERM)", goals=FILTERED),
    Row("fuse-sshfs1ms", "fuse", "the same, 1 ms round trips", (PAIRS, FUSESRC, fuse("sshfs", 500)),
        "fuse/mnt-sshfs/a fuse/mnt-sshfs/b", FEW, cold=True, case="sshfs, 1 ms round trips", goals=NEVER_HURT),
    Row("fuse-gocryptfs", "fuse", "identical 256 MiB pair through gocryptfs (an encrypted overlay) over the local "
        "disk, cold cache", (PAIRS, FUSESRC, fuse("gocryptfs")), "fuse/mnt-gocryptfs/a fuse/mnt-gocryptfs/b", FEW,
        cold=True, case="gocryptfs", goals=NEVER_HURT),
    Row("fuse-gocryptfs-sshfs", "fuse", "the same through gocryptfs over sshfs, 4 ms round trips",
        (PAIRS, FUSESRC, fuse("gocryptfs-sshfs")), "fuse/mnt-gocryptfs-sshfs/a fuse/mnt-gocryptfs-sshfs/b", FEW,
        cold=True, case="gocryptfs over sshfs, 4 ms round trips",
        goals=[Goal("fileeq", "base", 0.75, why="reads kept in flight pay there")]),
    Row("fuse-rclone", "fuse", "identical 256 MiB pair " + NET.format(
        client="rclone mount (sftp remote, --vfs-cache-mode off)", rtt="4 ms"), (PAIRS, FUSESRC, fuse("rclone")),
        "fuse/mnt-rclone/a fuse/mnt-rclone/b", FEW, cold=True, case="rclone mount, 4 ms round trips",
        goals=NEVER_HURT),
    Row("fuse-rclone1ms", "fuse", "the same, 1 ms round trips", (PAIRS, FUSESRC, fuse("rclone", 500)),
        "fuse/mnt-rclone/a fuse/mnt-rclone/b", FEW, cold=True, case="rclone mount, 1 ms round trips",
        goals=NEVER_HURT),

    Row("manyruns", "many", "300 pairs of 4 MiB through slowfs at 5 ms (limit 12), xargs -P 32 -n 2, cold, "
        "no FUSE control file system", (PAIRS, MANYSRC, MANYSLOW), measure=measure_manyruns,
        case=[("300 pairs of 4 MiB, slowfs 5 ms, `xargs -P 32 -n 2`: time", "seconds"),
              ("the same: peak tasks", "tasks"), ("the same: longest a helper outlived its fileeq", "orphan_s")],
        goals=[Goal("fileeq", limit=0.10, figure="orphan_s", why="a helper outlives its fileeq briefly"),
               Goal("fileeq", "base", 1.05), Goal("fileeq", "base", 1.50, figure="tasks"),
               Goal("fileeq", "base", 1.50, figure="memory_kib")]),
    Row("makeruns", "many", "make -j8 over 64 pairs of 4 MiB through slowfs at 5 ms, as nobody under a process "
        "limit of 14, cold: runs failed", (PAIRS, MANYSRC, MANYSLOW), measure=measure_makeruns,
        case=[("`make -j8`, 64 of those pairs, as nobody under `ulimit -u 14`: runs failed", "failed")],
        goals=[Goal("fileeq", limit=0, figure="failed")]),
    Row("busyruns", "many", "identical 256 MiB pair through slowfs at 5 ms (limit 12), 12 other readers on the "
        "share, cold", (PAIRS, BUSYSHARE), measure=measure_busyruns,
        case="slowfs, 5 ms, limit 12, 12 other readers on the share",
        goals=[Goal("fileeq", "base", 1.00),
               Goal("gain given up", limit=0.50, why="of the second baseline's gain over the first, "
                                                     "at most half given up")]),

    Row("memory", "", "peak resident memory, {size} MiB pair", (PAIRS,), measure=measure_memory,
        goals=[Goal("fileeq", "cmp", 1.00, figure="kib"), Goal("fileeq", limit=4.00, figure="mib")]),

    Row("windows", "windows", "identical 256 MiB pair, warm cache, under wine (the Windows build)", (WINPAIR,),
        "win/big1 win/big2", ("fileeq.exe", "yardstick.exe"), rounds="2", runs=3,
        goals=[Goal("fileeq.exe", "yardstick.exe", 1.20, why="wine's cost falls on both")]),
]


# Running the rows.

# What a peer's figures are kept and shown under, where that is not its name.
SHOWN = {"cmp": "cmp -s", "cats": "two cats"}

class Run:
    """What a run holds: its options, its binaries, its fixtures' state."""

    def __init__(self, args):
        self.started = time.monotonic()
        self.size_mib = args.size or 1024
        self.rounds = args.rounds
        self.options = [o for o in OPTIONS if getattr(args, o)]
        self.bin = f"{ROOT}/build/bench"
        self.fileeq = f"{self.bin}/fileeq"
        self.slowfs = f"{self.bin}/slowfs"
        self.nocachestat = f"{self.bin}/nocachestat"
        self.peakrss = f"{self.bin}/bench/peakrss"
        self.faulty = f"{ROOT}/build/test/tests/fileeq_faulty"
        self.traces = os.path.realpath(args.traces) if args.traces else None
        self.condition = args.condition or ""
        self.baselines = []  # (rev, binary)
        self.loop = self.ntfsloop = None
        self.daemons, self.readers, self.busy = [], [], []
        self.work = None

    def commands(self, row):
        """Each peer of the row as (peer, command)."""
        a, b = row.pair.split() if row.pair else ("", "")
        out = []
        for peer in row.peers:
            first = peer.split()[0]
            launcher = {"enosys": [self.nocachestat], "eperm": [self.nocachestat, "--eperm"]}.get(first, [])
            name = peer.split()[-1]
            prefix = first + " " if launcher else ""
            if self.condition == "filter" and not launcher:
                launcher = [self.nocachestat, "--eperm"]
            if name == "baselines":
                for rev, path in self.baselines:
                    out.append((f"{prefix}fileeq@{rev}", launcher + [path, a, b]))
                continue
            fileeq = [self.fileeq] if self.condition not in ("nocachestat", "neither") else [
                "env", "FILEEQ_FAULTS=1:cachestat:error=38", self.faulty]
            argv = {"fileeq": fileeq + [a, b], "cmp": ["cmp", "-s", a, b],
                    "yardstick": [f"{self.bin}/bench/yardstick", a, b], "statictrue": [f"{self.bin}/bench/statictrue"],
                    "cats": ["sh", "-c", f"cat {a} > /dev/null & cat {b} > /dev/null; wait"],
                    "fileeq.exe": ["wine", f"{ROOT}/build/windows-bench/fileeq.exe", a, b],
                    "yardstick.exe": ["wine", f"{ROOT}/build/windows-bench/bench/yardstick.exe", a, b]}[name]
            out.append((f"{prefix}{SHOWN.get(name, name)}", launcher + argv))
        return out

    def busy_on(self):
        self.busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2)]

    def busy_off(self):
        for loop in self.busy:
            loop.kill()
            loop.wait()
        self.busy = []


def rounds_of(row, run):
    if row.rounds.startswith("="):
        return int(row.rounds[1:])
    return run.rounds * int(row.rounds)


def timed(run, row):
    """The row's peers timed by hyperfine in interleaved rounds: each round
    runs every command, so that drift on a shared machine touches them all
    alike, and each round starts with another command, since the first one
    timed after a pause runs slower here. Medians, by peer."""
    commands = run.commands(row)
    names = {shlex.join(argv): peer for peer, argv in commands}
    times = {}
    for i in range(rounds_of(row, run)):
        progress(run, f"{row.name}, round {i + 1} of {rounds_of(row, run)}")
        turn = commands[i % len(commands):] + commands[:i % len(commands)]
        export = os.path.join(run.work, "hyperfine.json")
        argv = ["hyperfine", "-N", "-i", "--style", "none", "--warmup", "0" if row.cold else "1", "--runs",
                str(row.runs), "--export-json", export] + (["--prepare", DROP] if row.cold else [])
        done = subprocess.run(argv + [shlex.join(c) for _, c in turn], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"hyperfine failed on {row.name}:\n{done.stderr}")
        for result in json.load(open(export))["results"]:
            times.setdefault(names[result["command"]], []).extend(result["times"])
    return {peer: {"seconds": statistics.median(t), "runs": len(t)} for peer, t in times.items()}


def trace(run, row):
    """One run of the test build on the row's pair, its read trace cut
    before its 701st read (--traces)."""
    if not run.traces or not row.pair:
        return
    if row.cold:
        drop_caches()
    full = os.path.join(run.work, "trace")
    subprocess.run([run.faulty] + row.pair.split(), env=dict(os.environ, FILEEQ_READ_TRACE=full))
    reads, kept = 0, []
    for line in open(full):
        reads += line.startswith("read ")
        if reads > 700:
            break
        kept.append(line)
    with open(os.path.join(run.traces, f"{row.name}.trace"), "w") as f:
        f.writelines(kept)


def selected(options):
    """The rows of OPTIONS, in order."""
    return [row for row in ROWS if not row.option or row.option in options]


def run_rows(run, rows):
    """Runs ROWS, each inside its fixtures: a fixture is set up once for the
    rows that share it, and taken down after the last of them; one that
    cannot be set up is taken down at once (what it left half done), and
    its rows are skipped. Returns the figures by row, and the reasons of
    what was skipped."""
    results, skipped = {}, []
    held = []  # (fixture, whether its set-up held), outermost first
    try:
        for row in rows:
            keep = 0
            while keep < min(len(held), len(row.fixtures)) and held[keep][0] == row.fixtures[keep]:
                keep += 1
            while len(held) > keep:
                fixture, up = held.pop()
                if up:
                    fixture.down(run)
            if not all(up for _, up in held):
                continue
            for fixture in row.fixtures[keep:]:
                try:
                    fixture.up(run)
                    held.append((fixture, True))
                except Skip as reason:
                    skipped.append(str(reason))
                    print(reason, file=sys.stderr)
                    fixture.down(run)
                    held.append((fixture, False))
                    break
            if not all(up for _, up in held):
                continue
            if row.busy:
                run.busy_on()
            try:
                results[row.name] = timed(run, row) if row.peers else row.measure(run)
            finally:
                run.busy_off()
            if row.peers:
                trace(run, row)
    finally:
        run.busy_off()
        while held:
            fixture, up = held.pop()
            if up:
                fixture.down(run)
    return results, skipped


def build_baselines(run, revs):
    for rev in revs:
        where = os.path.join(run.work, f"baseline-{rev}")
        os.mkdir(where)
        sh(f"git -C {ROOT} archive {rev} | tar -x -C {where}")
        sh(f"cd {where} && cmake --workflow --preset release >/dev/null")
        run.baselines.append((rev, f"{where}/build/release/fileeq"))


def measure(args):
    if args.install and not shutil.which("hyperfine"):
        sh("apt-get update -qq && apt-get install -y -qq hyperfine >/dev/null")
    if not shutil.which("hyperfine"):
        sys.exit("bench/run.py needs hyperfine: apt-get install hyperfine (or run with --install)")
    needs_root = [o for o in ("cold", "reflink", "slow", "fuse", "many") if getattr(args, o)]
    if needs_root and os.geteuid() != 0:
        sys.exit(f"--{needs_root[0]} needs root, to drop the page cache and mount")
    if (args.slow or args.many) and not os.path.exists("/dev/fuse"):
        sys.exit("--slow and --many need FUSE (/dev/fuse)")
    if args.reflink and not (shutil.which("mkfs.btrfs") and shutil.which("xfs_io")):
        sys.exit("--reflink needs mkfs.btrfs (btrfs-progs) and xfs_io (xfsprogs)")
    run = Run(args)
    sh(f"cd {ROOT} && cmake --workflow --preset bench >/dev/null")
    if run.traces:
        os.makedirs(run.traces, exist_ok=True)
    if run.traces or run.condition in ("nocachestat", "neither"):
        sh(f"cd {ROOT} && cmake --preset test >/dev/null && cmake --build build/test --target fileeq_faulty >/dev/null")
    control, mounted_control = "/sys/fs/fuse/connections", False
    with tempfile.TemporaryDirectory() as work:
        run.work = work
        os.chdir(work)
        try:
            if run.condition in ("nocontrol", "neither") and \
                    not subprocess.run(["mountpoint", "-q", control]).returncode:
                sys.exit(f"--condition {run.condition}: {control} is mounted; unmount it first")
            if (args.slow or args.fuse or args.many) and run.condition not in ("nocontrol", "neither") and \
                    subprocess.run(["mountpoint", "-q", control]).returncode:
                mounted_control = sh(f"mount -t fusectl fusectl {control}", check=False).returncode == 0
            build_baselines(run, args.baseline)
            rows = [row for row in selected(run.options) if not args.rows or row.name in args.rows.split(",")]
            results, skipped = run_rows(run, rows)
        finally:
            os.chdir(ROOT)
            if mounted_control:
                subprocess.run(["umount", control])
    return {"size_mib": run.size_mib, "options": run.options, "condition": run.condition,
            "baselines": [rev for rev, _ in run.baselines],
            "skipped": skipped, "rows": results}


# The report.

def describe(goal):
    what = f"{goal.over} / {goal.under}" if goal.under else goal.over
    return what if goal.figure == "seconds" else f"{what} ({goal.figure})"


def cell(value, figure):
    if value is None:
        return ""
    if figure in COUNTS:
        return f"{value:.0f}"
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.2f} ms" if value < 0.001 else f"{value * 1000:.1f} ms"


def report(measured, readme=None):
    """Prints each row's figures, the goals and the figures table; writes
    the table into README between its figures markers; returns the goals
    missed."""
    revs = measured["baselines"]
    rows = measured["rows"]
    alias = {**SHOWN, "base": f"fileeq@{revs[0]}" if revs else None,
             "kept": f"fileeq@{revs[1]}" if len(revs) > 1 else None}
    size = measured["size_mib"]
    gib = f"{size // 1024} GiB" if size >= 1024 else f"{size} MiB"
    for option in OPTIONS:
        if option not in measured["options"]:
            print(f"\n--{option} rows: not measured (bench/run.py --{option})")
    for reason in measured["skipped"]:
        print(reason)
    for row in ROWS:
        if row.name not in rows:
            continue
        print(f"\n{row.title.format(size=size, gib=gib)}")
        for who, figures in rows[row.name].items():
            print(f"  {alias.get(who, who):<28} " + "  ".join(
                f"{k} {cell(v, k) if k in COUNTS or k == 'seconds' else f'{v:.1f}'}" for k, v in figures.items()))

    def figures_of(row, who):
        """WHO's figures in ROW, as the row ran it (an "enosys " or "eperm "
        row runs every peer so)."""
        first = row.peers[0].split()[0] if row.peers else ""
        prefix = first + " " if first in ("enosys", "eperm") else ""
        return rows.get(row.name, {}).get(who) or rows.get(row.name, {}).get(prefix + who) or {}

    by_name = {row.name: row for row in ROWS}

    def figure_of(row, who, figure):
        name, _, who = who.rpartition(":")
        who = alias.get(who, who)
        return figures_of(by_name.get(name, row), who).get(figure) if who else None

    def gain_given_up(row):
        mine, first, second = (figure_of(row, p, "seconds") for p in ("fileeq", "base", "kept"))
        if None in (mine, first, second) or first <= second:
            return None
        return (mine - second) / (first - second)

    formulas = {"gain given up": gain_given_up}
    missed = []
    print("\ngoals")
    for row in ROWS:
        if row.name not in rows:
            continue
        for goal in row.goals:
            if goal.over in formulas:
                value = formulas[goal.over](row)
            else:
                over = figure_of(row, goal.over, goal.figure)
                under = figure_of(row, goal.under, goal.figure) if goal.under else 1
                value = None if over is None or not under else over / under
            if value is None:
                continue
            text = f"{row.name}: " + describe(goal).replace(f"/ {goal.under}", f"/ {alias.get(goal.under, goal.under)}")
            met = value <= goal.limit
            print(f"  {text:<52} {value:6.2f}  (goal <= {goal.limit:.2f}) {'met' if met else 'NOT MET'}")
            if not met:
                missed.append(f"{text}: {value:.2f}, goal <= {goal.limit:.2f}")

    peers = ["fileeq"] + [f"fileeq@{rev}" for rev in revs] + ["cmp -s", "two cats"]
    table = ["| Case | " + " | ".join(f"`{p}`" for p in peers) + " | " + " | ".join(f"/ {p}" for p in peers[1:])
             + " |", "|---" * (2 * len(peers)) + "|"]
    for row in ROWS:
        if row.name not in rows or not row.case:
            continue
        for case, figure in [(row.case, "seconds")] if isinstance(row.case, str) else row.case:
            values = [figures_of(row, p).get(figure) for p in peers]
            mine = values[0]
            ratios = ["" if figure in COUNTS or not mine or not v else f"{mine / v:.2f}" for v in values[1:]]
            table.append(f"| {case.format(gib=gib)} | " + " | ".join(cell(v, figure) for v in values) + " | "
                         + " | ".join(ratios) + " |")
    markdown = "\n".join(table) + "\n"
    print("\nfigures table (--readme README.md writes it there)\n")
    print(markdown)
    if readme:
        text = open(readme).read()
        begin, end = "<!-- figures: bench/run.py -->\n", "<!-- end of figures -->\n"
        if begin not in text or end not in text:
            sys.exit(f"{readme} has no figures markers")
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        open(readme, "w").write(head + begin + markdown + end + tail)
    if missed:
        print("\ngoals missed:")
        for m in missed:
            print(f"  {m}")
    return missed


def listing():
    out = []
    for row in ROWS:
        out.append(f"{row.name}  [{('--' + row.option) if row.option else 'always'}]  "
                   f"{row.title.format(size=1024, gib='1 GiB')}")
        if row.fixtures:
            out.append(f"    on: {', '.join(f.name for f in row.fixtures)}")
        if row.peers:
            rounds = row.rounds[1:] if row.rounds.startswith("=") else f"{row.rounds} x --rounds"
            out.append(f"    times: {', '.join(row.peers)} on {row.pair}: {rounds} rounds of {row.runs} run(s)"
                       + (", cold" if row.cold else "") + (", beside two busy loops" if row.busy else ""))
        else:
            out.append(f"    measured by {row.measure.__name__}")
        for g in row.goals:
            out.append(f"    goal: {describe(g)} <= {g.limit:g}" + (f"  ({g.why})" if g.why else ""))
    return "\n".join(out) + "\n"


def main(argv):
    # A run ended by a signal still takes down what it set up (mounts, loop
    # devices, daemons): the signal unwinds through the fixtures' finally.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda sig, _: sys.exit(128 + sig))
    parser = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, help="MiB of the warm and cold pairs (1024)")
    parser.add_argument("--rounds", type=int, default=7)
    for option in OPTIONS:
        parser.add_argument(f"--{option}", action="store_true")
    parser.add_argument("--baseline", action="append", default=[], metavar="REV")
    parser.add_argument("--results", metavar="DIR")
    parser.add_argument("--traces", metavar="DIR")
    parser.add_argument("--readme", metavar="README")
    parser.add_argument("--install", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--rows", metavar="NAME,...", help="only these rows of the options given (--list names them)")
    parser.add_argument("--condition", choices=("nocontrol", "filter", "nocachestat", "neither"),
                        help="every row as users meet it: without the FUSE control file system (not mounted); "
                             "every peer under a seccomp filter refusing cachestat (EPERM); or fileeq as on a kernel "
                             "without cachestat, no filter in force (the test build, its cachestat answering ENOSYS); "
                             "or neither cachestat nor the control file system")
    parser.add_argument("--report", metavar="DIR")
    args = parser.parse_args(argv)
    if args.list:
        sys.stdout.write(listing())
        return 0
    readme = os.path.realpath(args.readme) if args.readme else None
    if args.report:
        measured = json.load(open(os.path.join(args.report, "results.json")))
    else:
        results = os.path.realpath(args.results) if args.results else None
        measured = measure(args)
        if results:
            os.makedirs(results, exist_ok=True)
            with open(os.path.join(results, "results.json"), "w") as f:
                json.dump(measured, f, indent=1)
    return 1 if report(measured, readme) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
