#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times fileeq against `cmp -s` and the yardstick (bench/yardstick.cpp: two
# files read 256 KiB at a time and compared with memcmp), measured in the same
# run, rounds interleaved, and prints medians and ratios.
#
#   bench/run.sh [--size MiB] [--rounds N] [--cold] [--reflink] [--slow] [--fuse]
#                [--many] [--baseline REV]... [--results DIR] [--install]
#   bench/run.sh --windows [--size MiB] [--rounds N] [--install]
#   bench/run.sh --list
#
# Its rows (fixtures, commands, goals) are defined in bench/rows.py; --list
# shows them.
#
# --windows times the Windows build (cross-built, preset windows-bench)
# against the yardstick built for Windows (ReadFile), both under wine,
# whose cost falls on both; its pair is 256 MiB unless --size says otherwise.
#
# Needs hyperfine (Debian package `hyperfine`) and python3; --install installs
# hyperfine with apt-get, otherwise the script prints the command and stops.
# The test files live in a temporary directory that is removed at the end.
# The warm rows always run; each other option adds its rows (--list says
# which), and needs root, to drop the page cache and to mount:
#   --cold     cold rows, the page cache dropped before each run
#   --reflink  reflinked pairs on a loop-mounted btrfs image (btrfs-progs,
#              xfsprogs)
#   --slow     slow storage through bench/slowfs (libfuse3-dev), with the
#              kernel's window set per mount
#   --fuse     bindfs, fuse-overlayfs, ntfs-3g, and sshfs and rclone mount
#              (an sftp remote) through bench/relay; a row whose tool is
#              missing says so and is skipped
#   --many     many comparisons of one share, a make under a process limit,
#              and a share kept busy by other readers
# --slow, --fuse and --many mount the FUSE control file system
# (/sys/fs/fuse/connections) where it is not, as systemd does, and unmount
# it at the end.
# --baseline REV builds the release binary of git revision REV (from this
# repository, in a temporary directory) and times it beside fileeq in the
# same rounds. It may be given more than once; the goals compare with the
# first ("base") and the second ("kept").
# --traces DIR records, after each timed row, one run of the test build
# (build/test, preset test) on its pair, as the row runs it, with the facts
# the decision of when reads are kept in flight rests on, and what was
# decided (FILEEQ_READ_TRACE), in DIR/ROW.trace, up to its 700th read.
# tests/traces holds some, which the tests replay.
# --results DIR keeps what was measured in DIR, from which bench/report.py
# prints the report again. The report exits 1 naming each goal missed, and
# so does the bench.
set -euo pipefail

usage="usage: bench/run.sh [--list] [--windows] [--size MiB] [--rounds N] [--cold] [--reflink] [--slow] [--fuse] [--many] [--baseline REV]... [--results DIR] [--traces DIR] [--install]"
size_mib=
windows=no
rounds=7
want_cold=no
want_reflink=no
want_slow=no
baseline_revs=()
want_fuse=no
want_many=no
install=no
results=
traces=
while (($#)); do
  case "$1" in
    --size) size_mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cold) want_cold=yes; shift ;;
    --reflink) want_reflink=yes; shift ;;
    --slow) want_slow=yes; shift ;;
    --install) install=yes; shift ;;
    --baseline) baseline_revs+=("$2"); shift 2 ;;
    --fuse) want_fuse=yes; shift ;;
    --many) want_many=yes; shift ;;
    --windows) windows=yes; shift ;;
    --results) results=$(realpath -m "$2"); shift 2 ;;
    --traces) traces=$(realpath -m "$2"); shift 2 ;;
    --list) exec python3 "$(dirname "$0")/rows.py" --list ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

if [ "$want_cold" = yes ] && ! [ -w /proc/sys/vm/drop_caches ]; then
  echo "--cold needs root, to drop the page cache" >&2; exit 1
fi
if [ "$want_fuse" = yes ] && [ "$(id -u)" != 0 ]; then
  echo "--fuse needs root, to drop the page cache and mount" >&2; exit 1
fi
if [ "$want_slow" = yes ] && { [ "$(id -u)" != 0 ] || ! [ -e /dev/fuse ]; }; then
  echo "--slow needs root, to drop the page cache, and FUSE" >&2; exit 1
fi
if [ "$want_many" = yes ] && { [ "$(id -u)" != 0 ] || ! [ -e /dev/fuse ]; }; then
  echo "--many needs root, to drop the page cache, and FUSE" >&2; exit 1
fi
if [ "$want_reflink" = yes ] && { [ "$(id -u)" != 0 ] || ! command -v mkfs.btrfs xfs_io >/dev/null; }; then
  echo "--reflink needs root, mkfs.btrfs (btrfs-progs) and xfs_io (xfsprogs)" >&2; exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v hyperfine >/dev/null; then
  if [ "$install" = yes ]; then
    apt-get update -qq && apt-get install -y -qq hyperfine >/dev/null
  else
    echo "bench/run.sh needs hyperfine: apt-get install hyperfine (or run with --install)" >&2
    exit 1
  fi
fi
command -v python3 >/dev/null || { echo "bench/run.sh needs python3" >&2; exit 1; }

if [ "$windows" = yes ]; then
  size_mib=${size_mib:-256}
  (cd "$root" && cmake --workflow --preset windows-bench >/dev/null)
  export FILEEQ_WINEPREFIX=$root/build/windows-bench/wineprefix WINEPREFIX=$root/build/windows-bench/wineprefix
  export WINEDEBUG=-all
  fileeq=$root/build/windows-bench/fileeq.exe
  yardstick=$root/build/windows-bench/bench/yardstick.exe
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom > big1
  cp big1 big2
  cat big1 big2 > /dev/null
  # Prefix, server and wine's own services up before the clock starts; then
  # both programs are started by wine alike.
  "$root/tests/wine-run" "$yardstick" big1 big2
  for ((i = 1; i <= rounds * 2; i++)); do # interleaved rounds, as below
    hyperfine -N -i --style none --warmup 1 --runs 3 --export-json "$work/w.$i.json" \
      "wine $fileeq big1 big2" "wine $yardstick big1 big2" >/dev/null 2>"$work/hyperfine.log"
  done
  python3 - "$work" "$size_mib" <<'PY'
import glob, json, statistics, sys
times = {}
for path in glob.glob(f"{sys.argv[1]}/w.*.json"):
    for r in json.load(open(path))["results"]:
        name = "fileeq.exe" if "fileeq" in r["command"] else "yardstick.exe"
        times.setdefault(name, []).extend(r["times"])
m = {name: statistics.median(t) for name, t in times.items()}
print(f"\nidentical {sys.argv[2]} MiB pair, warm cache, under wine ({len(times['fileeq.exe'])} runs each)")
for name, t in m.items():
    print(f"  {name:<16} {t * 1000:8.1f} ms")
ratio = m['fileeq.exe'] / m['yardstick.exe']
print(f"  fileeq.exe / yardstick.exe {ratio:.2f}  (goal <= 1.20) {'met' if ratio <= 1.20 else 'NOT MET'}")
if ratio > 1.20:
    sys.exit(f"\ngoals missed:\n  under wine: fileeq.exe / yardstick.exe: {ratio:.2f}, goal <= 1.20")
PY
  exit 0
fi
size_mib=${size_mib:-1024}

(cd "$root" && cmake --workflow --preset bench >/dev/null)
bin=$root/build/bench
fileeq=$bin/fileeq
yardstick=$bin/bench/yardstick
peakrss=$bin/bench/peakrss
statictrue=$bin/bench/statictrue
faulty=$root/build/test/tests/fileeq_faulty
if [ -n "$traces" ]; then
  mkdir -p "$traces"
  (cd "$root" && cmake --preset test >/dev/null && cmake --build build/test --target fileeq_faulty >/dev/null)
fi
slowfs=$bin/slowfs
old=$bin/nocachestat # runs a command as on a kernel without cachestat (before 6.5)

options=()
for o in cold reflink slow fuse many; do
  v=want_$o; [ "${!v}" = no ] || options+=("$o")
done
plan=$(python3 "$root/bench/rows.py" --plan "${options[@]}")

work=$(mktemp -d)
out=$work/results # what the report reads: hyperfine's JSON, the measures, args
mkdir "$out"
busy= fusectl= loop= ntfsloop= sshd=
cleanup() {
  busy_off
  while ((${#teardown[@]})); do unfixture || true; done
  [ -z "$fusectl" ] || umount /sys/fs/fuse/connections
  rm -rf "$work"
}
trap cleanup EXIT
# unmount DIR: lazily if it is still busy.
unmount() { mountpoint -q "$1" 2>/dev/null || return 0; umount "$1" || umount -l "$1"; }
if [ "$want_slow$want_fuse$want_many" != nonono ] && ! mountpoint -q /sys/fs/fuse/connections; then
  mount -t fusectl fusectl /sys/fs/fuse/connections && fusectl=yes
fi
baseline=        # the first baseline, which the goals compare with
baseline_rev=
baselines=()     # REV=BINARY of each
for rev in "${baseline_revs[@]}"; do
  mkdir "$work/baseline-$rev"
  git -C "$root" archive "$rev" | tar -x -C "$work/baseline-$rev"
  (cd "$work/baseline-$rev" && cmake --workflow --preset release >/dev/null)
  baselines+=("$rev=$work/baseline-$rev/build/release/fileeq")
  [ -n "$baseline" ] || { baseline=$work/baseline-$rev/build/release/fileeq; baseline_rev=$rev; }
done
# peers ARGS...: sets P to each baseline's command with ARGS; $prefix, if
# set, goes before each.
peers() {
  local b; P=()
  for b in "${baselines[@]}"; do P+=("${prefix:-}${b#*=}${*:+ $*}"); done
}
cd "$work"

# Drops the page cache (as root): hyperfine's --prepare for cold runs, and
# `eval "$drop"` before any other. First it waits (10 s at most) until no
# FUSE connection has requests waiting: reads that a peer asked for ahead
# outlive it in the connection's queue, and the command timed next would
# wait behind them (on rclone mount, whatever followed 1.6.0 took 1.35
# times as long).
drop="sh -c 'for w in /sys/fs/fuse/connections/*/waiting; do n=0; while [ -r \$w ] && [ \$(cat \$w) != 0 ] && [ \$n -lt 1000 ]; do sleep 0.01; n=\$((n + 1)); done; done; sync; echo 3 > /proc/sys/vm/drop_caches'"

# Where a long run stands, on standard error, with the time since it began.
progress() {
  echo "bench: $1 ($((SECONDS / 60)) min $((SECONDS % 60)) s)" >&2
}

# One group of commands, timed in interleaved rounds: each round runs every
# command, so that drift on a shared machine touches them all alike, and
# each round starts with another command, since the first one timed after a
# pause runs slower here.
group() { # name rounds runs-per-round prepare command...
  local name=$1 n=$2 runs=$3 prepare=$4; shift 4
  local i warmup=1 commands=("$@")
  [ -z "$prepare" ] || warmup=0
  for ((i = 1; i <= n; i++)); do
    progress "$name, round $i of $n"
    hyperfine -N -i --style none --warmup "$warmup" --runs "$runs" \
      ${prepare:+--prepare "$prepare"} --export-json "$out/$name.$i.json" "${commands[@]}" \
      >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
    commands=("${commands[@]:1}" "${commands[0]}")
  done
}

# A run of the test build on the pair, cold or warm as the row runs, with
# its reads recorded (--traces).
trace() { # name prepare file1 file2
  [ -n "$traces" ] || return 0
  [ -z "$2" ] || eval "$2"
  FILEEQ_READ_TRACE="$work/trace" "$faulty" "$3" "$4" || true
  awk '/^read/ { n++ } n > 700 { exit } { print }' "$work/trace" > "$traces/$1.trace"
}

# Two busy loops beside a row, one for each core.
busy_on() { (while :; do :; done) & busy=$!; (while :; do :; done) & busy="$busy $!"; }
busy_off() { [ -z "$busy" ] || kill $busy 2>/dev/null; busy=; }

# The fixtures, which bench/rows.py names and its plan nests: `fixture KIND
# ARGS...` sets one up with fixture_KIND, which sets $skip to the reason
# where it cannot (a tool missing), and `unfixture` takes down the last one
# set up with unfixture_KIND, which also clears what a set-up left half
# done. Whatever is still set up is taken down at exit.
teardown=()
fixture() {
  skip=
  teardown+=("unfixture_$*")
  "fixture_$1" "${@:2}"
  if [ -n "$skip" ]; then
    echo "$skip" | tee -a "$out/skipped" >&2
    unfixture
  fi
}
unfixture() {
  local last=${teardown[-1]}
  unset 'teardown[-1]'
  eval "$last"
}

# The pairs every row starts from, in the page cache.
fixture_pairs() {
  head -c $((size_mib * 1024 * 1024)) /dev/urandom > big1
  cp big1 big2
  truncate -s $((size_mib * 1024 * 1024 + 1)) longer   # sparse, one byte longer
  ln big1 linked                                       # a second name of big1
  head -c 100 big1 > small1
  cp small1 small2
  cat big1 big2 small1 small2 > /dev/null
}
unfixture_pairs() { :; }

# The first cold read after the files were written took up to four times
# as long here, whoever made it: it is made before the clock starts.
fixture_cold() { eval "$drop"; cat big1 big2 > /dev/null; }
unfixture_cold() { :; }

# 4 GiB each, holes but for three islands of 100 KB.
fixture_sparse() {
  local f at
  for f in sparse1 sparse2; do
    truncate -s 4G $f
    for at in 1000 2048 3500; do
      head -c 100000 big1 | dd of=$f bs=1M seek=$at conv=notrunc status=none
    done
  done
}
unfixture_sparse() { rm -f sparse1 sparse2; }

# A btrfs image, loop-mounted: the large pair as a reflinked copy, and an
# 80 MB pair of 20,000 blocks of 4 KiB, each reflinked from another file in
# reverse order, so that no two neighbours merge, then copied by reflink.
fixture_btrfs() {
  truncate -s $((size_mib * 2 + 1024))M btrfs.img
  mkfs.btrfs -q -f btrfs.img >/dev/null 2>&1
  loop=$(losetup --find --show btrfs.img)
  mkdir btrfs && mount "$loop" btrfs
  cp big1 btrfs/a && sync && cp --reflink=always btrfs/a btrfs/b && sync
  head -c $((20000 * 4096)) /dev/urandom > btrfs/x && sync
  awk 'BEGIN { for (i = 0; i < 20000; i++) printf "reflink %s %d %d 4096\n", ARGV[1], (19999 - i) * 4096, i * 4096; ARGV[1] = "" }' \
    btrfs/x | xfs_io -f btrfs/frag1 >/dev/null
  sync && cp --reflink=always btrfs/frag1 btrfs/frag2 && sync
  cat btrfs/a btrfs/frag1 > /dev/null
}
unfixture_btrfs() { unmount btrfs; [ -z "$loop" ] || losetup -d "$loop"; loop=; rm -rf btrfs btrfs.img; }

# Sources in memory for slowfs, so that its latency is the only wait: the
# pair, and c, which differs from a in its first block.
fixture_slowsrc() {
  [ -x "$slowfs" ] || { skip="slow rows skipped: slowfs not built (apt-get install libfuse3-dev pkg-config fuse3)"; return; }
  mkdir -p src slow
  mount -t tmpfs -o size=1G fileeq-bench src
  head -c $((256 * 1024 * 1024)) big1 > src/a
  cp src/a src/b
  cp src/a src/c && printf Z | dd of=src/c bs=1 seek=100 conv=notrunc status=none
}
unfixture_slowsrc() { unmount slow; unmount src; }

# slow/ through slowfs: latency (us), read-ahead (bytes), FUSE background
# limit, more slowfs options.
fixture_slowfs() {
  "$slowfs" src slow -o "latency=$1,readahead=$2,max_background=$3,max_threads=64${4:+,$4}"
  # FUSE starts every mount with a window of 128 KiB: its backing device's.
  echo $(($2 / 1024)) > "/sys/class/bdi/$(mountpoint -d slow)/read_ahead_kb"
}
unfixture_slowfs() { unmount slow; }

# A 256 MiB pair on the local disk, for the FUSE file systems over it.
fixture_fusesrc() {
  mkdir -p fuse/data fuse/up fuse/work
  head -c $((256 * 1024 * 1024)) big1 > fuse/data/a
  cp fuse/data/a fuse/data/b
  sync
}
unfixture_fusesrc() { rm -rf fuse; }

# An sftp server some way off: an sshd on loopback, reached through
# bench/relay, which holds every chunk HOLD us each way; its keys in
# fuse/ssh. Sets $sftp_port, or $skip.
start_sftp() { # HOLD
  local try ports
  ports=$(python3 -c 'import socket
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  set -- "$1" $ports
  mkdir -p fuse/ssh /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f fuse/ssh/host
  ssh-keygen -q -t ed25519 -N '' -f fuse/ssh/user
  /usr/sbin/sshd -D -f /dev/null -o ListenAddress=127.0.0.1 -o "Port=$2" -o "HostKey=$work/fuse/ssh/host" \
    -o "AuthorizedKeysFile=$work/fuse/ssh/user.pub" -o PermitRootLogin=prohibit-password \
    -o StrictModes=no -o PidFile=none -o UsePAM=no -o "Subsystem=sftp internal-sftp" &
  sshd=$!
  "$bin/bench/relay" "$3" "$2" "$1" > fuse/relay.ready &
  sshd="$sshd $!"
  sftp_port=$3
  for try in $(seq 50); do [ -s fuse/relay.ready ] && return 0; sleep 0.1; done
  skip="the relay to sshd did not start, row skipped"
}

# fuse/mnt-NAME with the pair in it, through bindfs, fuse-overlayfs,
# ntfs-3g on a loop image, or sshfs or rclone mount (an sftp remote, read
# as a stream: --vfs-cache-mode off) to an sshd on loopback through
# bench/relay, which holds every chunk HOLD us each way (2000 unless given).
fixture_fuse() { # NAME [HOLD]
  local m=fuse/mnt-$1 missing= hold=${2:-2000} try
  case $1 in
    bindfs|fuse-overlayfs) command -v "$1" >/dev/null || missing=$1 ;;
    ntfs-3g) command -v ntfs-3g mkntfs >/dev/null || missing=ntfs-3g ;;
    sshfs) { command -v sshfs ssh-keygen >/dev/null && [ -x /usr/sbin/sshd ]; } || missing="sshfs openssh-server" ;;
    rclone) { command -v rclone ssh-keygen >/dev/null && [ -x /usr/sbin/sshd ]; } || missing="rclone openssh-server" ;;
  esac
  [ -z "$missing" ] || { skip="$1: not installed (apt-get install $missing), rows skipped"; return; }
  mkdir -p "$m"
  case $1 in
    bindfs) bindfs fuse/data "$m" ;;
    fuse-overlayfs) fuse-overlayfs -o "lowerdir=$work/fuse/data,upperdir=$work/fuse/up,workdir=$work/fuse/work" "$m" ;;
    ntfs-3g) truncate -s 700M fuse/ntfs.img
             mkntfs -F -f -q fuse/ntfs.img >/dev/null
             ntfsloop=$(losetup --find --show fuse/ntfs.img)
             ntfs-3g "$ntfsloop" "$m" && cp fuse/data/a fuse/data/b "$m/" ;;
    sshfs) start_sftp "$hold"
           [ -z "$skip" ] || return 0
           for try in $(seq 50); do
             sshfs -o "port=$sftp_port,IdentityFile=$work/fuse/ssh/user" \
               -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes \
               "root@127.0.0.1:$work/fuse/data" "$m" 2>/dev/null && return 0
             sleep 0.1
           done
           skip="sshfs: the mount through the relay failed, row skipped"; return ;;
    rclone) start_sftp "$hold"
            [ -z "$skip" ] || return 0
            printf '[relay]\ntype = sftp\nhost = 127.0.0.1\nport = %s\nuser = root\nkey_file = %s\n' \
              "$sftp_port" "$work/fuse/ssh/user" > fuse/rclone.conf
            rclone --config fuse/rclone.conf mount "relay:$work/fuse/data" "$m" --read-only \
              --vfs-cache-mode off --daemon 2>/dev/null || true
            for try in $(seq 50); do mountpoint -q "$m" && [ -e "$m/a" ] && return 0; sleep 0.1; done
            skip="rclone: the mount through the relay failed, row skipped"; return ;;
  esac
  sync
}
unfixture_fuse() {
  unmount "fuse/mnt-$1"
  if [ "$1" = ntfs-3g ] && [ -n "$ntfsloop" ]; then losetup -d "$ntfsloop"; ntfsloop=; rm -f fuse/ntfs.img; fi
  if [ -n "$sshd" ]; then kill $sshd 2>/dev/null; sshd=; fi
  rm -rf fuse/ssh fuse/relay.ready fuse/rclone.conf
}

# 600 files of 4 MiB in memory, for many comparisons of one share; the
# make rows run as nobody.
fixture_manysrc() {
  [ -x "$slowfs" ] || { skip="many rows skipped: slowfs not built (apt-get install libfuse3-dev pkg-config fuse3)"; return; }
  chmod 755 "$work"
  mkdir -p many/src many/slow many/make
  mount -t tmpfs -o size=3G fileeq-many many/src
  head -c $((4 * 1024 * 1024)) big1 > many/src/p0
  for i in $(seq 1 599); do cp many/src/p0 "many/src/p$i"; done
  chmod 644 many/src/*
  for i in $(seq 0 2 598); do echo "many/slow/p$i many/slow/p$((i + 1))"; done > many/pairs
}
unfixture_manysrc() { unmount many/slow; unmount many/src; rm -rf many; }
fixture_manyslow() { "$slowfs" many/src many/slow -o latency=5000,max_threads=64,allow_other; }
unfixture_manyslow() { unmount many/slow; }

# A share kept busy by others: a 256 MiB pair at 5 ms (limit 12) while 12
# other readers read files of their own there, each with the data dropped
# behind it, so that every read of theirs goes to the share. The FUSE
# control file system is mounted, as systemd mounts it.
fixture_busyshare() {
  fixture_manysrc
  [ -z "$skip" ] || return 0
  rm -f many/src/p*
  head -c $((256 * 1024 * 1024)) big1 > many/src/a
  cp many/src/a many/src/b
  for i in $(seq 1 12); do head -c $((64 * 1024 * 1024)) /dev/urandom > "many/src/other$i"; done
  "$slowfs" many/src many/slow -o latency=5000,max_threads=64
  for i in $(seq 1 12); do
    (while :; do dd if="many/slow/other$i" of=/dev/null bs=1M iflag=nocache status=none; done) & busy="$busy $!"
  done
}
unfixture_busyshare() {
  busy_off
  pkill -f "dd if=many/slow/other" || true
  wait 2>/dev/null || true
  unfixture_manysrc
}

# The measures: rows that hyperfine does not time, each leaving its figures
# in the results file of its name, a line "COMMAND FIGURE..." each.

# Each fileeq and its baselines, alternating.
commands_in_rounds() { peers; P=("${P[@]% }"); commands=("$fileeq" "${P[@]}"); }

measure_fincore() {
  local cmd
  for cmd in "$fileeq" "cmp -s"; do
    eval "$drop"
    $cmd sparse1 sparse2
    echo "$(basename "${cmd%% *}") $(fincore -b -n -o RES sparse1 sparse2 | awk '{s += $1} END {printf "%d", s}')"
  done > "$out/fincore"
}

# What each command has had slowfs serve, cold, comparing slow/a with
# slow/SECOND through slowfs mounted with OPTIONS.
served() { # options second command...
  local options=$1 second=$2 cmd name b; shift 2
  for cmd in "$@"; do
    "$slowfs" src slow -o "$options"
    eval "$drop"
    $cmd slow/a "slow/$second" || true
    name=$(basename "${cmd%% *}")
    for b in "${baselines[@]}"; do [ "$cmd" = "${b#*=}" ] && name="fileeq@${b%%=*}"; done
    echo "$name $(awk '$1 == "bytes" {print $2}' slow/.slowfs)"
    umount slow
  done
}
# What each program has read when it stops at a difference in the first
# block, at 1 ms; and of an identical pair opened with direct_io, whose
# reads leave nothing in memory, with no latency.
measure_pastdiff() { peers; served latency=1000,readahead=131072 c "$fileeq" "cmp -s" "${P[@]}" > "$out/pastdiff"; }
measure_directio() { peers; served direct_io=1,max_threads=64 b "$fileeq" "${P[@]}" > "$out/directio"; }

# Peak resident memory at 5 ms: fileeq's own, and its helper's, sampled
# every 20 ms while it runs (the helper is the fileeq whose parent is one).
measure_slowrss() {
  local runner helper_kib=0 p parent kib
  "$slowfs" src slow -o latency=5000,readahead=131072,max_threads=64
  eval "$drop"
  "$peakrss" "$fileeq" slow/a slow/b > "$out/slowrss" &
  runner=$!
  while kill -0 "$runner" 2>/dev/null; do
    for p in $(pgrep -x fileeq); do
      parent=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null) || continue
      [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = fileeq ] || continue
      kib=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null) || continue
      [ -n "$kib" ] && [ "$kib" -gt "$helper_kib" ] && helper_kib=$kib
    done
    sleep 0.02
  done
  wait "$runner"
  echo "$helper_kib" >> "$out/slowrss"
  umount slow
}

# Each fileeq and its baselines, 30 runs each, the share unmounted (never
# lazily) right after each: how many unmounts found it busy, held by
# something of a fileeq that had exited.
measure_umountruns() {
  local cmd i busy commands
  commands_in_rounds
  for cmd in "${commands[@]}"; do
    busy=0
    for ((i = 1; i <= 30; i++)); do
      "$slowfs" src slow -o latency=5000,max_threads=64
      eval "$drop"
      $cmd slow/a slow/b || true
      umount slow 2>/dev/null || { busy=$((busy + 1)); umount -l slow; }
    done
    echo "$cmd $busy"
  done > "$out/umountruns"
}

# 300 pairs under `xargs -P 32 -n 2`, with bench/footprint.py, without
# the FUSE control file system, as in containers and many minimal systems
# (1.5.0 looked there for a share's congestion).
measure_manyruns() {
  local i cmd ctl_was=no commands
  commands_in_rounds
  if mountpoint -q /sys/fs/fuse/connections; then umount /sys/fs/fuse/connections && ctl_was=yes; fi
  for ((i = 1; i <= rounds; i++)); do
    progress "many comparisons, round $i of $rounds"
    for cmd in "${commands[@]}"; do
      eval "$drop"
      echo "$cmd $(python3 "$root/bench/footprint.py" sh -c "xargs -P 32 -n 2 $cmd < many/pairs" | tr '\n' ' ')"
    done >> "$out/manyruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
  [ "$ctl_was" = no ] || mount -t fusectl fusectl /sys/fs/fuse/connections
}

# make -j8 over 64 of the pairs, as an unprivileged user (nobody) under a
# process limit of 14: a run fails where a fork of make's fails.
measure_makeruns() {
  local i cmd tries status commands
  commands_in_rounds
  for cmd in "${commands[@]}"; do
    {
      printf 'all:'; for i in $(seq 0 63); do printf ' t%d' "$i"; done; printf '\n.PHONY: all\n'
      for i in $(seq 0 63); do printf 't%d:\n\t%s %s/many/slow/p%d %s/many/slow/p%d\n' \
        "$i" "$cmd" "$work" $((2 * i)) "$work" $((2 * i + 1)); done
    } > "many/make/$(echo "$cmd" | md5sum | cut -c1-8)"
  done
  for ((i = 1; i <= rounds; i++)); do
    progress "make -j8 under a process limit, round $i of $rounds"
    for cmd in "${commands[@]}"; do
      # What an earlier run left (a helper still ending) is not this one's.
      for ((tries = 0; tries < 100; tries++)); do pgrep -u 65534 >/dev/null || break; sleep 0.1; done
      eval "$drop"
      status=0
      prlimit --nproc=14 setpriv --reuid=65534 --regid=65534 --clear-groups \
        make -s -j8 -k -f "many/make/$(echo "$cmd" | md5sum | cut -c1-8)" >/dev/null 2>&1 || status=$?
      echo "$cmd $status"
    done >> "$out/makeruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
}

measure_busyruns() {
  local i cmd start commands
  commands_in_rounds
  for ((i = 1; i <= rounds; i++)); do
    progress "a share kept busy by others, round $i of $rounds"
    for cmd in "${commands[@]}"; do
      eval "$drop"
      start=$(date +%s.%N)
      $cmd many/slow/a many/slow/b
      echo "$cmd $(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(date +%s.%N)")"
    done >> "$out/busyruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
}

# Peak resident memory on the large warm pair: fileeq's and cmp -s's.
measure_memory() {
  echo "fileeq $("$peakrss" "$fileeq" big1 big2)" > "$out/memory"
  echo "cmp -s $("$peakrss" cmp -s big1 big2)" >> "$out/memory"
}

eval "$plan"

printf '%s\n' "$size_mib" "$fileeq" "$yardstick" "$old" "${baselines[*]}" "${options[*]}" > "$out/args"
if [ -n "$results" ]; then
  mkdir -p "$results"
  cp "$out"/* "$results"
fi
python3 "$root/bench/report.py" "$out"
