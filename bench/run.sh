#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times fileeq against `cmp -s` and the yardstick (bench/yardstick.cpp: two
# files read 256 KiB at a time and compared with memcmp), measured in the same
# run, rounds interleaved, and prints medians and ratios.
#
#   bench/run.sh [--size MiB] [--rounds N] [--cold] [--reflink] [--slow] [--fuse]
#                [--many] [--baseline REV]... [--results DIR] [--install]
#   bench/run.sh --windows [--size MiB] [--rounds N] [--install]
#
# --windows times the Windows build (cross-built, preset windows-bench)
# against the yardstick built for Windows (ReadFile), both under wine,
# whose cost falls on both; its pair is 256 MiB unless --size says otherwise.
#
# Needs hyperfine (Debian package `hyperfine`) and python3; --install installs
# hyperfine with apt-get, otherwise the script prints the command and stops.
# The test files live in a temporary directory that is removed at the end.
# --cold adds rows with the page cache dropped before each run (needs root:
# it writes to /proc/sys/vm/drop_caches, which slows the whole machine): the
# large pair, and a 4 GiB sparse pair with three 100 KB islands of data,
# with what each program leaves in the page cache (fincore).
# --reflink adds rows on a btrfs image that the script makes and
# loop-mounts (needs root, btrfs-progs and xfs_io from xfsprogs): the large
# pair as a reflinked copy, and an 80 MB reflinked pair of 20,000 extents of
# 4 KiB each, whose maps cost more than reading it.
# --slow adds rows on slow storage (needs root and libfuse3-dev): a 256 MiB
# pair in a tmpfs read through slowfs (bench/slowfs.cpp), which holds every
# read for a set latency, with the page cache dropped before each run: 5 ms
# with a read-ahead window of 128 KiB at FUSE's default background limit of
# 12 requests, at 64 and at 256, and at 64 on a kernel without cachestat
# (bench/nocachestat.cpp); 1 ms with a window of 1 MiB, 0.2 ms and none
# with 128 KiB, at 12; files opened with direct_io (nothing kept in the
# page cache) at 5 ms and none, with the bytes served for them. fileeq is
# timed against two `cat`s in parallel, and
# at the limit of 12 against `cmp -s` too; a pair that differs in its first
# block shows how much each program had read (slowfs counts the bytes it
# served), and the peak resident memory of fileeq and of its helper process
# is measured at 5 ms.
# --fuse adds rows on the FUSE file systems most Linux users meet, over the
# local disk, cold (needs root): bindfs, fuse-overlayfs (rootless
# containers) and ntfs-3g on a loop image (NTFS drives), a 256 MiB pair on
# each, on idle cores and beside two busy loops; and sshfs to an sshd on
# loopback through bench/relay, which holds every chunk 2 ms each way (a
# share with 4 ms round trips). A row whose tool is missing says so and is
# skipped (Debian packages bindfs, fuse-overlayfs, ntfs-3g, sshfs and
# openssh-server).
# --many adds the footprint of many comparisons of one share (needs root):
# 300 pairs of 4 MiB through slowfs at 5 ms (limit 12), compared under
# `xargs -P 32 -n 2`, cold, in interleaved rounds, with bench/footprint.py,
# without the FUSE control file system: the time, the peak tasks and
# resident memory of the whole tree, and how long a helper outlived its
# fileeq; `make -j8` over 64 of those pairs as nobody under a process
# limit of 14 (prlimit, setpriv), how many runs failed; and a 256 MiB pair
# at 5 ms while 12 other readers keep the share busy.
# --slow, --fuse and --many mount the FUSE control file system
# (/sys/fs/fuse/connections) where it is not, as systemd does, and unmount
# it at the end.
# --baseline REV builds the release binary of git revision REV (from this
# repository, in a temporary directory) and times it beside fileeq in the
# same rounds: the warm, small, hard-linked, sparse and reflinked pairs. It
# may be given more than once; the goals compare with the first.
# --results DIR keeps what was measured in DIR, from which bench/report.py
# prints the report again.
set -euo pipefail

usage="usage: bench/run.sh [--windows] [--size MiB] [--rounds N] [--cold] [--reflink] [--slow] [--fuse] [--many] [--baseline REV]... [--results DIR] [--install]"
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
print(f"  fileeq.exe / yardstick.exe {m['fileeq.exe'] / m['yardstick.exe']:.2f}  (goal <= 1.20)")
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

work=$(mktemp -d)
loop=
srcmounted=
ntfsloop=
busy=
sshd=
fusectl=
slowfs=$bin/slowfs
cleanup() {
  if [ -n "$loop" ]; then umount "$work/btrfs" 2>/dev/null; losetup -d "$loop"; fi
  if mountpoint -q "$work/slow" 2>/dev/null; then umount "$work/slow" || umount -l "$work/slow"; fi
  if [ -n "$srcmounted" ]; then umount "$work/src" || umount -l "$work/src"; fi
  for m in "$work/many/slow" "$work/many/src"; do mountpoint -q "$m" 2>/dev/null && { umount "$m" || umount -l "$m"; }; done
  for m in "$work"/fuse/mnt-*; do mountpoint -q "$m" 2>/dev/null && { umount "$m" || umount -l "$m"; }; done
  if [ -n "$ntfsloop" ]; then losetup -d "$ntfsloop"; fi
  [ -z "$busy" ] || kill $busy 2>/dev/null
  [ -z "$sshd" ] || kill $sshd 2>/dev/null
  [ -z "$fusectl" ] || umount /sys/fs/fuse/connections
  rm -rf "$work"
}
trap cleanup EXIT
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
  for b in "${baselines[@]}"; do P+=("${prefix:-}${b#*=} $*"); done
}
cd "$work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > big1
cp big1 big2
truncate -s $((size_mib * 1024 * 1024 + 1)) longer   # sparse, one byte longer
ln big1 linked                                       # a second name of big1
head -c 100 big1 > small1
cp small1 small2
cat big1 big2 small1 small2 > /dev/null              # warm the page cache

# Drops the page cache (as root): hyperfine's --prepare for cold runs, and
# `eval "$drop"` before any other.
drop="sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"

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
      ${prepare:+--prepare "$prepare"} --export-json "$work/$name.$i.json" "${commands[@]}" \
      >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
    commands=("${commands[@]:1}" "${commands[0]}")
  done
}

peers big1 big2
group warm $((rounds * 2)) 2 "" "$fileeq big1 big2" "cmp -s big1 big2" "$yardstick big1 big2" \
  "${P[@]}"
peers small1 small2
group small "$rounds" 100 "" "$fileeq small1 small2" "cmp -s small1 small2" "$yardstick small1 small2" "$statictrue" \
  "${P[@]}"
group sizes "$rounds" 50 "" "$fileeq big1 longer" "cmp -s big1 longer"
peers big1 linked
group linked "$rounds" 50 "" "$fileeq big1 linked" "cmp -s big1 linked" "${P[@]}"
cold=no
if [ "$want_cold" = yes ]; then
  cold=yes
  # The first cold read after the files were written took up to four times
  # as long here, whoever made it: it is made before the clock starts.
  eval "$drop"; cat big1 big2 > /dev/null
  peers big1 big2
  group cold 5 1 "$drop" "$fileeq big1 big2" "cmp -s big1 big2" "$yardstick big1 big2" \
    "${P[@]}"
  # 4 GiB each, holes but for three islands of 100 KB.
  for f in sparse1 sparse2; do
    truncate -s 4G $f
    for at in 1000 2048 3500; do
      head -c 100000 big1 | dd of=$f bs=1M seek=$at conv=notrunc status=none
    done
  done
  peers sparse1 sparse2
  group sparse 3 1 "$drop" "$fileeq sparse1 sparse2" "cmp -s sparse1 sparse2" \
    "${P[@]}"
  for cmd in "$fileeq" "cmp -s"; do
    eval "$drop"
    $cmd sparse1 sparse2
    echo "$(basename "${cmd%% *}") $(fincore -b -n -o RES sparse1 sparse2 | awk '{s += $1} END {printf "%d", s}')"
  done > "$work/fincore"
  rm sparse1 sparse2
fi

reflink=no
if [ "$want_reflink" = yes ]; then
  reflink=yes
  truncate -s $((size_mib * 2 + 1024))M btrfs.img
  mkfs.btrfs -q -f btrfs.img >/dev/null 2>&1
  loop=$(losetup --find --show btrfs.img)
  mkdir btrfs && mount "$loop" btrfs
  cp big1 btrfs/a && sync && cp --reflink=always btrfs/a btrfs/b && sync
  # 20,000 blocks of 4 KiB, each reflinked from another file in reverse
  # order, so that no two neighbours merge; then a reflinked copy of it.
  head -c $((20000 * 4096)) big1 > btrfs/x && sync
  awk 'BEGIN { for (i = 0; i < 20000; i++) printf "reflink %s %d %d 4096\n", ARGV[1], (19999 - i) * 4096, i * 4096; ARGV[1] = "" }' \
    btrfs/x | xfs_io -f btrfs/frag1 >/dev/null
  sync && cp --reflink=always btrfs/frag1 btrfs/frag2 && sync
  cat btrfs/a btrfs/frag1 > /dev/null
  peers btrfs/a btrfs/b
  group reflink "$rounds" 5 "" "$fileeq btrfs/a btrfs/b" "cmp -s btrfs/a btrfs/b" \
    "${P[@]}"
  peers btrfs/frag1 btrfs/frag2
  group fragmented "$rounds" 10 "" "$fileeq btrfs/frag1 btrfs/frag2" "cmp -s btrfs/frag1 btrfs/frag2" \
    "${P[@]}"
fi

slow=no
if [ "$want_slow" = yes ]; then
  [ -x "$slowfs" ] || { echo "--slow needs slowfs: apt-get install libfuse3-dev pkg-config fuse3" >&2; exit 1; }
  slow=yes
  # The sources live in memory, so that slowfs's latency is the only wait.
  mkdir -p src slow
  mount -t tmpfs -o size=1G fileeq-bench src && srcmounted=yes
  head -c $((256 * 1024 * 1024)) big1 > src/a
  cp src/a src/b
  cp src/a src/c && printf Z | dd of=src/c bs=1 seek=100 conv=notrunc status=none
  cats="sh -c 'cat slow/a > /dev/null & cat slow/b > /dev/null; wait'"
  old=$bin/nocachestat # runs a command as on a kernel without cachestat (before 6.5)
  # name latency(us) read-ahead(bytes) FUSE background limit, what is
  # timed, and more slowfs options: FUSE's default limit (12) with every
  # peer; raised limits, the older kernel and files opened with direct_io
  # against the baseline and the cats.
  for row in "slow5ms 5000 131072 12 all" "slow5ms64 5000 131072 64 few" "slow5ms256 5000 131072 256 few" \
             "slow5ms64old 5000 131072 64 old" "slow1ms 1000 1048576 12 all" "slow200us 200 131072 12 all" \
             "slow0 0 131072 12 all" "slowdio5ms 5000 131072 12 few direct_io=1" \
             "slowdio0 0 131072 12 few direct_io=1"; do
    set -- $row
    "$slowfs" src slow -o latency=$2,readahead=$3,max_background=$4,max_threads=64${6:+,$6}
    # FUSE starts every mount with a window of 128 KiB: its backing device's.
    echo $(($3 / 1024)) > "/sys/class/bdi/$(mountpoint -d slow)/read_ahead_kb"
    # The 5 ms rows take 10 to 20 s a round (cmp -s alone 7 s); the others
    # a second or two, so they take twice the rounds.
    n=$((rounds * 2)); [ "$2" = 5000 ] && n=$rounds
    peers slow/a slow/b
    case $5 in
      all) group "$1" "$n" 1 "$drop" "$fileeq slow/a slow/b" "cmp -s slow/a slow/b" "$cats" \
             "${P[@]}" ;;
      few) group "$1" "$n" 1 "$drop" "$fileeq slow/a slow/b" "$cats" "${P[@]}" ;;
      old) prefix="$old " peers slow/a slow/b
           group "$1" "$n" 1 "$drop" "$old $fileeq slow/a slow/b" "${P[@]}" ;;
    esac
    umount slow
  done
  # What each command given has had slowfs serve, cold, comparing slow/a
  # with slow/SECOND through slowfs mounted with OPTIONS.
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
  peers; P=("${P[@]% }")
  served latency=1000,readahead=131072 c "$fileeq" "cmp -s" "${P[@]}" > "$work/pastdiff"
  served direct_io=1,max_threads=64 b "$fileeq" "${P[@]}" > "$work/directio"
  # Peak resident memory at 5 ms: fileeq's own, and its helper's, sampled
  # every 20 ms while it runs (the helper is the fileeq whose parent is one).
  "$slowfs" src slow -o latency=5000,readahead=131072,max_threads=64
  eval "$drop"
  "$peakrss" "$fileeq" slow/a slow/b > "$work/slowrss" &
  runner=$! helper_kib=0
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
  echo "$helper_kib" >> "$work/slowrss"
  umount slow
fi

fuse=no
if [ "$want_fuse" = yes ]; then
  fuse=yes
  mkdir -p fuse/data fuse/up fuse/work
  head -c $((256 * 1024 * 1024)) big1 > fuse/data/a
  cp fuse/data/a fuse/data/b
  # mount NAME: mounts fuse/mnt-NAME with the pair in it; false, saying
  # why, where its tool is missing.
  mount_fuse() {
    local m=fuse/mnt-$1
    mkdir -p "$m"
    case $1 in
      bindfs) command -v bindfs >/dev/null || { echo "bindfs: not installed (apt-get install bindfs), row skipped"; return 1; }
              bindfs fuse/data "$m" ;;
      fuse-overlayfs) command -v fuse-overlayfs >/dev/null ||
                        { echo "fuse-overlayfs: not installed (apt-get install fuse-overlayfs), row skipped"; return 1; }
              fuse-overlayfs -o "lowerdir=$work/fuse/data,upperdir=$work/fuse/up,workdir=$work/fuse/work" "$m" ;;
      ntfs-3g) command -v ntfs-3g mkntfs >/dev/null ||
                 { echo "ntfs-3g: not installed (apt-get install ntfs-3g), row skipped"; return 1; }
              truncate -s 700M fuse/ntfs.img
              mkntfs -F -f -q fuse/ntfs.img >/dev/null
              ntfsloop=$(losetup --find --show fuse/ntfs.img)
              ntfs-3g "$ntfsloop" "$m" && cp fuse/data/a fuse/data/b "$m/" ;;
      sshfs) { command -v sshfs ssh-keygen >/dev/null && [ -x /usr/sbin/sshd ]; } ||
               { echo "sshfs: not installed (apt-get install sshfs openssh-server), row skipped"; return 1; }
              local try ports
              ports=$(python3 -c 'import socket
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
              set -- $ports
              mkdir -p fuse/ssh /run/sshd
              ssh-keygen -q -t ed25519 -N '' -f fuse/ssh/host
              ssh-keygen -q -t ed25519 -N '' -f fuse/ssh/user
              /usr/sbin/sshd -D -f /dev/null -o ListenAddress=127.0.0.1 -o "Port=$1" -o "HostKey=$work/fuse/ssh/host" \
                -o "AuthorizedKeysFile=$work/fuse/ssh/user.pub" -o PermitRootLogin=prohibit-password \
                -o StrictModes=no -o PidFile=none -o UsePAM=no -o "Subsystem=sftp internal-sftp" &
              sshd=$!
              "$bin/bench/relay" "$2" "$1" 2000 > fuse/relay.ready &
              sshd="$sshd $!"
              for try in $(seq 50); do
                [ -s fuse/relay.ready ] && sshfs -o "port=$2,IdentityFile=$work/fuse/ssh/user" \
                  -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes \
                  "root@127.0.0.1:$work/fuse/data" "$m" 2>/dev/null && return 0
                sleep 0.1
              done
              echo "sshfs: the mount through the relay failed, row skipped"; return 1 ;;
    esac
  }
  unmount_fuse() {
    umount "fuse/mnt-$1"
    if [ "$1" = ntfs-3g ]; then losetup -d "$ntfsloop"; ntfsloop=; rm -f fuse/ntfs.img; fi
    if [ "$1" = sshfs ]; then kill $sshd; sshd=; fi
  }
  for fs in bindfs fuse-overlayfs ntfs-3g sshfs; do
    mount_fuse "$fs" >> "$work/fuseskipped" || continue
    m=fuse/mnt-$fs
    sync
    peers $m/a $m/b
    group "fuse-$fs" "$rounds" 1 "$drop" "$fileeq $m/a $m/b" "sh -c 'cat $m/a > /dev/null & cat $m/b > /dev/null; wait'" "${P[@]}"
    # Both cores kept busy by two loops beside it (not the share).
    [ "$fs" = sshfs ] && { unmount_fuse "$fs"; continue; }
    (while :; do :; done) & busy=$!
    (while :; do :; done) & busy="$busy $!"
    group "fusebusy-$fs" "$rounds" 1 "$drop" "$fileeq $m/a $m/b" "${P[@]}"
    kill $busy; busy=
    unmount_fuse "$fs"
  done
  touch "$work/fuseskipped"
fi

many=no
if [ "$want_many" = yes ]; then
  [ -x "$slowfs" ] || { echo "--many needs slowfs: apt-get install libfuse3-dev pkg-config fuse3" >&2; exit 1; }
  many=yes
  chmod 755 "$work" # the make row runs as nobody
  mkdir -p many/src many/slow many/make
  mount -t tmpfs -o size=3G fileeq-many many/src
  head -c $((4 * 1024 * 1024)) big1 > many/src/p0
  for i in $(seq 1 599); do cp many/src/p0 "many/src/p$i"; done
  chmod 644 many/src/*
  for i in $(seq 0 2 598); do echo "many/slow/p$i many/slow/p$((i + 1))"; done > many/pairs
  "$slowfs" many/src many/slow -o latency=5000,max_threads=64,allow_other
  peers; P=("${P[@]% }")
  commands=("$fileeq" "${P[@]}")
  # Without the FUSE control file system, as in containers and many
  # minimal systems (1.5.0 looked there for a share's congestion).
  ctl_was=no
  if mountpoint -q /sys/fs/fuse/connections; then umount /sys/fs/fuse/connections && ctl_was=yes; fi
  for ((i = 1; i <= rounds; i++)); do
    progress "many comparisons, round $i of $rounds"
    for cmd in "${commands[@]}"; do
      eval "$drop"
      echo "$cmd $(python3 "$root/bench/footprint.py" sh -c "xargs -P 32 -n 2 $cmd < many/pairs" | tr '\n' ' ')"
    done >> "$work/manyruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
  [ "$ctl_was" = no ] || mount -t fusectl fusectl /sys/fs/fuse/connections
  # make -j8 over 64 of the pairs, as an unprivileged user (nobody) under
  # a process limit of 14: a run fails where a fork of make's fails.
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
    done >> "$work/makeruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
  umount many/slow
  # A share kept busy by others: a 256 MiB pair at 5 ms (limit 12) while 12
  # other readers read files of their own there, each with the data
  # dropped behind it, so that every read of theirs goes to the share.
  # The FUSE control file system is mounted, as systemd mounts it.
  rm -f many/src/p*
  head -c $((256 * 1024 * 1024)) big1 > many/src/a
  cp many/src/a many/src/b
  for i in $(seq 1 12); do head -c $((64 * 1024 * 1024)) /dev/urandom > "many/src/other$i"; done
  "$slowfs" many/src many/slow -o latency=5000,max_threads=64
  for i in $(seq 1 12); do
    (while :; do dd if="many/slow/other$i" of=/dev/null bs=1M iflag=nocache status=none; done) & busy="$busy $!"
  done
  for ((i = 1; i <= rounds; i++)); do
    progress "a share kept busy by others, round $i of $rounds"
    for cmd in "${commands[@]}"; do
      eval "$drop"
      start=$(date +%s.%N)
      $cmd many/slow/a many/slow/b
      echo "$cmd $(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(date +%s.%N)")"
    done >> "$work/busyruns"
    commands=("${commands[@]:1}" "${commands[0]}")
  done
  kill $busy; busy=
  pkill -f "dd if=many/slow/other" || true
  wait 2>/dev/null || true
  umount many/slow || umount -l many/slow
  umount many/src
fi

rss_fileeq=$("$peakrss" "$fileeq" big1 big2)
rss_cmp=$("$peakrss" cmp -s big1 big2)

printf '%s\n' "$size_mib" "$cold" "$rss_fileeq" "$rss_cmp" "$fileeq" "$yardstick" "$baseline" "$baseline_rev" \
  "$reflink" "$slow" "$bin/nocachestat" "$fuse" "${baselines[*]}" "$many" > "$work/args"
if [ -n "$results" ]; then
  mkdir -p "$results"
  find "$work" -maxdepth 1 -type f \( -name '*.json' -o -name args -o -name '*runs' -o -name fincore \
    -o -name pastdiff -o -name directio -o -name slowrss -o -name fuseskipped \) -exec cp {} "$results" \;
fi
python3 "$root/bench/report.py" "$work"
