#!/usr/bin/env bash
# Eight threads' copies and removals of 100,000 small files in 100 directories,
# by way of the descriptors they open (bench/fdtable.cpp), beside one system
# command a directory under xargs -P8 and tulk with --jobs=8:
#   tmpfs  the tree on /dev/shm
#   build  the tree on the build tree's file system
# Usage: bench/fdtable.sh [tmpfs] [build]   (both when none is named)
# Every command is timed in each of BENCH_ROUNDS hyperfine runs (default 3) of
# BENCH_RUNS runs each (default 3), the commands taking turns from round to
# round; the row gives each command's median over all its runs, its fastest
# and slowest, and the median against xargs. The load (uptime) is recorded
# before and after each part. BENCH_BEFORE names a directory of another
# build's commands, timed beside as "before". BENCH_WAYS: the prototype's ways
# (default "shared own ring ringmk"; the ring ways copy only). BENCH_FILES:
# files a directory (default 1000; 100 in a smoke run).
source "$(dirname "$0")/lib.sh"

bench_start
proto=$work/fdtable
g++ -O2 -std=c++20 -pthread -o "$proto" "$root/bench/fdtable.cpp"
rounds=${BENCH_ROUNDS:-$(bench_scale 3 1)}
per_dir=${BENCH_FILES:-$(bench_scale 1000 100)}
read -ra ways <<<"${BENCH_WAYS:-shared own ring ringmk}"
before=${BENCH_BEFORE:-}
[ -z "$before" ] || before=$(cd "$before" && pwd)

place() { if [ "$1" = tmpfs ]; then echo "$shm"; else echo "$work"; fi; }

# make_tree DIR: 100 directories of $per_dir small files.
make_tree() {
    python3 - "$1" "$per_dir" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(1, 101):
    d = os.path.join(root, "d%03d" % i)
    os.mkdir(d)
    for j in range(1, files + 1):
        with open(os.path.join(d, "f%04d" % j), "w") as f:
            f.write("file %03d/%04d\n" % (i, j))
PY
}

# timed LABEL JSON...: each command's median, fastest and slowest over all rounds, and against xargs.
timed() {
    local label=$1
    shift
    python3 - "$label" "$@" <<'PY' | tee -a "$bench_results"
import json, statistics, sys
label, paths = sys.argv[1], sys.argv[2:]
times = {}
for p in paths:
    for r in json.load(open(p))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
base = statistics.median(times["xargs"])
print(f"{label} (median [fastest-slowest] ms, median/xargs):")
for name, t in times.items():
    m = statistics.median(t)
    print(f"    {name:<14} {m * 1e3:7.0f} [{min(t) * 1e3:.0f}-{max(t) * 1e3:.0f}]  {m / base:5.2f}  ({len(t)} runs)")
PY
}

load() { echo "    load: $(uptime | sed 's/.*load average/load average/')" | tee -a "$bench_results"; }

part() {
    local fs=$1 d t
    d=$(place "$fs")
    bench_space "$d" $((per_dir * 100 * 3 * 4 / 1024 + 100))
    t=$d/src
    make_tree "$t"
    # Each way's copy checked once against the system's, and each removal, before anything is timed.
    rm -rf "$d/s" && mkdir "$d/s" && /bin/cp -r "$t" "$d/s"
    local w
    for w in "${ways[@]}"; do
        rm -rf "$d/o" && mkdir "$d/o" && "$proto" "$w" cp "$t" "$d/o" 8 && bench_same_tree "$d/o" "$d/s"
    done
    rm -rf "$d/o" && mkdir -p "$d/o/src" && (cd "$t" && ls | xargs -P8 -n1 /bin/cp -r -t "$d/o/src/") &&
        bench_same_tree "$d/o" "$d/s"
    rm -rf "$d/o" && mkdir "$d/o" && "$ours/cp" --jobs=8 -r "$t" "$d/o" && bench_same_tree "$d/o" "$d/s"
    rm -rf "$d/s"

    local prep="bash -c 'rm -rf $d/o; mkdir $d/o; sync'"
    local cmds=(--prepare "bash -c 'rm -rf $d/o; mkdir -p $d/o/src; sync'" -n xargs
        "bash -c 'cd $t && ls | xargs -P8 -n1 /bin/cp -r -t $d/o/src/'"
        --prepare "$prep" -n "tulk" "$ours/cp --jobs=8 -r $t $d/o")
    [ -z "$before" ] || cmds+=(--prepare "$prep" -n "before" "$before/cp --jobs=8 -r $t $d/o")
    for w in "${ways[@]}"; do cmds+=(--prepare "$prep" -n "$w" "$proto $w cp $t $d/o 8"); done
    local jsons=() r
    load
    for r in $(seq 1 "$rounds"); do
        hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$work/cp$r.json" \
            "${cmds[@]}" >&2
        jsons+=("$work/cp$r.json")
        # The next round starts with another command.
        cmds=("${cmds[@]:5}" "${cmds[@]:0:5}")
    done
    timed "cp -r of $(bench_count $((per_dir * 100))) files in 100 directories, $fs, 8 at once" "${jsons[@]}"
    load

    local fresh="rm -rf $d/r; /bin/cp -r $t $d/r"
    eval "$fresh" && (cd "$d/r" && ls | xargs -P8 -n1 /bin/rm -r) && rmdir "$d/r"
    eval "$fresh" && "$ours/rm" --jobs=8 -r "$d/r" && [ ! -e "$d/r" ]
    prep="bash -c '$fresh; sync'"
    cmds=(--prepare "$prep" -n xargs "bash -c 'cd $d/r && ls | xargs -P8 -n1 /bin/rm -r && rmdir $d/r'"
        --prepare "$prep" -n "tulk" "$ours/rm --jobs=8 -r $d/r")
    [ -z "$before" ] || cmds+=(--prepare "$prep" -n "before" "$before/rm --jobs=8 -r $d/r")
    for w in "${ways[@]}"; do
        [[ $w == ring* ]] || cmds+=(--prepare "$prep" -n "$w" "$proto $w rm $d/r 8")
    done
    jsons=()
    # The build tree's disk discards what is freed: untimed rounds first (see lib.sh).
    local warm=1
    [ "$fs" = tmpfs ] || warm=$settle
    [ "$quick" = 0 ] || warm=0
    load
    for r in $(seq 1 "$rounds"); do
        hyperfine -N --style basic --runs "$runs" --warmup "$warm" --export-json "$work/rm$r.json" "${cmds[@]}" >&2
        jsons+=("$work/rm$r.json")
        cmds=("${cmds[@]:5}" "${cmds[@]:0:5}")
        warm=$(bench_scale 1 0)
    done
    timed "rm -r of the same, $fs, 8 at once" "${jsons[@]}"
    load
    rm -rf "$t" "$d/o" "$d/r"
}
tmpfs() { part tmpfs; }
build() { part build; }

bench_main "medians over all rounds, fastest and slowest, and median/xargs (below 1: faster)" "tmpfs build" "$@"
