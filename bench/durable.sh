#!/usr/bin/env bash
# What the durable move costs: mv -r of 10,000 small files in 100 directories
# from tmpfs (/dev/shm) to the build tree's file system, where no source is
# removed before its copy is on the disk, against the system's mv (which syncs
# nothing) and against "cp -r; sync; rm -r" (which is durable):
#   tree     10,000 files: ours serial and with --jobs=8, /bin/mv, /bin/cp -r && sync && /bin/rm -r
#   tree100k the same with 100,000 files in 1,000 directories
#   big      one file of 1 GiB, the same commands
# Usage: bench/durable.sh [tree] [tree100k] [big]
# Settings: BENCH_BUILD, BENCH_RUNS, BENCH_SETTLE (untimed runs of each command
# first), BENCH_QUICK (1,000 files, one run).
source "$(dirname "$0")/lib.sh"

bench_start
tree_dirs=$(bench_scale 100 10)

# row JSON: each command's median, and its ratio to the system's mv.
row() {
    python3 - "$1" <<'PY' | tee -a "$bench_results"
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
mv = med["mv"]
print(", ".join(f"{name} {med[name] * 1e3:.0f} ms ({med[name] / mv:.2f})" for name in med))
PY
}

# moves LABEL: each command moves a fresh copy of $shm/template to the build tree.
moves() {
    local t=$shm/template
    # Each run moves a fresh copy of the template from /dev/shm to the build tree.
    local fresh="rm -rf $shm/m $work/to; /bin/cp -r $t $shm/m; mkdir $work/to; sync"
    eval "$fresh" && "$ours/mv" -r "$shm/m" "$work/to" && bench_same_tree "$t" "$work/to/m"
    [ ! -e "$shm/m" ] || { echo "mv -r left $shm/m behind" >&2; exit 1; }
    hyperfine --style basic --runs "$runs" --warmup "$settle" --export-json "$work/durable.json" \
        --prepare "$fresh" -n ours "$ours/mv -r $shm/m $work/to" \
        --prepare "$fresh" -n jobs=8 "$ours/mv -r --jobs=8 $shm/m $work/to" \
        --prepare "$fresh" -n mv "/bin/mv $shm/m $work/to" \
        --prepare "$fresh" -n "cp;sync;rm" "/bin/cp -r $shm/m $work/to && sync && /bin/rm -r $shm/m" >&2
    echo "mv -r of $1, tmpfs to the build tree:" | tee -a "$bench_results"
    row "$work/durable.json"
    rm -rf "$t" "$shm/m" "$work/to"
}

tree() {
    bench_space "$work" 200
    bench_space "$shm" 200
    bench_make_wide "$shm/template" "$tree_dirs"
    moves "$(bench_count $((tree_dirs * 100))) files"
}

tree100k() {
    local dirs
    dirs=$(bench_scale 1000 10)
    bench_space "$work" 1000
    bench_space "$shm" 1000
    bench_make_wide "$shm/template" "$dirs"
    moves "$(bench_count $((dirs * 100))) files"
}

big() {
    local mib
    mib=$(bench_scale 1024 64)
    bench_space "$work" $((mib * 2 + 100))
    bench_space "$shm" $((mib * 2 + 100))
    mkdir -p "$shm/template"
    head -c $((mib << 20)) /dev/urandom >"$shm/template/big"
    moves "one file of $mib MiB"
}

bench_main "medians, and in brackets the ratio to the system's mv" "tree tree100k big" "$@"
