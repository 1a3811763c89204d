#!/usr/bin/env bash
# The data copy of tulk's cp against /bin/cp and a bare kernel copy, in one run:
#   big     one 1 GiB file of random bytes: on tmpfs (/dev/shm), on the build
#           tree's file system, and from tmpfs to the build tree
#   sparse  a 4 GiB sparse file holding 4 MiB of data, on the build tree: the
#           time, and the blocks the copy takes
#   move    mv of the 1 GiB file from tmpfs to the build tree, against /bin/mv
#   rss     the maximum resident size of the 1 GiB copy, on tmpfs and from
#           tmpfs to the build tree
# Usage: bench/copy.sh [big] [sparse] [move] [rss]   (all when none is named)
# Beside ours (the build's cp) and theirs (/bin/cp) each run times
#   kernel  bench/kcopy.cpp: copy_file_range, or sendfile where it is refused
#   engine  bench/enginecopy.cpp: the copy engine of the build alone
#   loop    (across file systems only) kcopy -r: read and write, 128 KiB
# Settings: BENCH_BUILD (build directory, default build-release, built in
# Release mode when missing), BENCH_RUNS (runs per command, default 5),
# BENCH_QUICK (a smoke run: a 64 MiB file, one run each).
source "$(dirname "$0")/lib.sh"

bench_start

# The two helpers, built for this run from the sources beside this script.
tools=$work/tools
mkdir -p "$tools"
g++ -O2 -std=c++20 -o "$tools/kcopy" "$root/bench/kcopy.cpp"
# Linked as the product is, so that start-up and resident size compare.
g++ -O2 -std=c++20 -static-libstdc++ -static-libgcc -I "$root/src" -o "$tools/enginecopy" \
    "$root/bench/enginecopy.cpp" "$build/libtulktrace.a"
kcopy=$tools/kcopy
big_mib=$(bench_scale 1024 64)
if [ "$big_mib" -ge 1024 ]; then big="$((big_mib / 1024)) GiB"; else big="$big_mib MiB"; fi
engine=$tools/enginecopy

# ratios LABEL JSON: every command's median against theirs and the kernel's.
ratios() {
    python3 - "$1" "$2" <<'PY' | tee -a "$bench_results"
import json, sys
label, path = sys.argv[1], sys.argv[2]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
parts = [f"{name} {med[name] * 1e3:.0f} ms" for name in med]
print(f"{label}: " + ", ".join(parts))
for name in ("ours", "engine", "loop"):
    if name in med:
        vs = [f"{name}/{other} {med[name] / med[other]:.2f}" for other in ("theirs", "kernel") if other in med]
        print("    " + ", ".join(vs))
PY
}

# same_copy FROM TO [NAME...]: one file copied by each command (all four when
# none is named), once, and checked before anything is timed.
same_copy() {
    local from=$1 to=$2 name cmd names=("${@:3}")
    [ ${#names[@]} -gt 0 ] || names=(ours theirs kernel engine)
    for name in "${names[@]}"; do
        case $name in
        ours) cmd=("$ours/cp" "$from" "$to") ;;
        theirs) cmd=(/bin/cp "$from" "$to") ;;
        kernel) cmd=("$kcopy" "$from" "$to") ;;
        engine) cmd=("$engine" "$from" "$to") ;;
        esac
        rm -f "$to"
        "${cmd[@]}"
        cmp "$from" "$to" || { echo "$name copied $from wrongly" >&2; exit 1; }
    done
    rm -f "$to"
}

# time_copy LABEL FROM TO [loop]: the four commands (five with the loop) in one run.
time_copy() {
    local label=$1 from=$2 to=$3 json=$work/$RANDOM.json
    local extra=()
    [ "${4:-}" = loop ] && extra=(--prepare "bash -c 'rm -f $to; sync'" -n loop "$kcopy -r $from $to")
    same_copy "$from" "$to"
    hyperfine -N --style basic --runs "$runs" --warmup 1 --export-json "$json" \
        --prepare "bash -c 'rm -f $to; sync'" -n ours "$ours/cp $from $to" \
        --prepare "bash -c 'rm -f $to; sync'" -n theirs "/bin/cp $from $to" \
        --prepare "bash -c 'rm -f $to; sync'" -n kernel "$kcopy $from $to" \
        --prepare "bash -c 'rm -f $to; sync'" -n engine "$engine $from $to" \
        "${extra[@]}" >&2
    ratios "$label" "$json"
    rm -f "$to"
}

big_source() {
    [ -e "$shm/big" ] && return
    bench_space "$shm" $((big_mib * 2 + 150))
    head -c $((big_mib << 20)) /dev/urandom >"$shm/big"
}

big() {
    big_source
    time_copy "$big copy on tmpfs" "$shm/big" "$shm/copy"
    bench_space "$work" $((big_mib * 2 + 150))
    cp "$shm/big" "$work/big"
    time_copy "$big copy on the build tree" "$work/big" "$work/copy"
    rm -f "$work/big"
    time_copy "$big copy from tmpfs to the build tree" "$shm/big" "$work/copy" loop
}

sparse() {
    # Room for a copy that fills every hole, should one of them do so.
    bench_space "$work" 4400
    local src=$work/sparse to=$work/sparse-copy i
    truncate -s 4G "$src"
    for i in 0 1024 2048 4095; do  # 1 MiB of data at these MiB offsets
        head -c $((1 << 20)) /dev/urandom | dd of="$src" bs=1M seek="$i" conv=notrunc status=none
    done
    same_copy "$src" "$to" ours theirs engine
    local json=$work/sparse.json
    hyperfine -N --style basic --runs "$runs" --warmup 1 --export-json "$json" \
        --prepare "bash -c 'rm -f $to; sync'" -n ours "$ours/cp $src $to" \
        --prepare "bash -c 'rm -f $to; sync'" -n theirs "/bin/cp $src $to" \
        --prepare "bash -c 'rm -f $to; sync'" -n engine "$engine $src $to" >&2
    ratios "4 GiB sparse file with 4 MiB of data, build tree" "$json"
    local name cmd
    printf '    blocks of 512 bytes: source %s' "$(stat -c %b "$src")" | tee -a "$bench_results"
    for name in ours theirs engine; do
        case $name in
        ours) cmd=("$ours/cp") ;;
        theirs) cmd=(/bin/cp) ;;
        engine) cmd=("$engine") ;;
        esac
        rm -f "$to"
        "${cmd[@]}" "$src" "$to"
        printf ', %s %s' "$name" "$(stat -c %b "$to")" | tee -a "$bench_results"
    done
    echo | tee -a "$bench_results"
    rm -f "$src" "$to"
}

# A move of the 1 GiB file from tmpfs to the build tree, with everything kept,
# against the system's mv; each run moves a fresh copy of the file.
move() {
    big_source
    bench_space "$work" $((big_mib + 100))
    local src=$shm/moved to=$work/moved json=$work/move.json
    local fresh="rm -f $to; /bin/cp $shm/big $src"
    eval "$fresh" && "$ours/mv" "$src" "$to" && cmp "$shm/big" "$to" && [ ! -e "$src" ] ||
        { echo "mv did not move the file whole" >&2; exit 1; }
    hyperfine -N --style basic --runs "$runs" --export-json "$json" \
        --prepare "bash -c '$fresh; sync'" -n ours "$ours/mv $src $to" \
        --prepare "bash -c '$fresh; sync'" -n theirs "/bin/mv $src $to" >&2
    ratios "mv of $big from tmpfs to the build tree" "$json"
    rm -f "$src" "$to"
}

# The largest resident size of each command's 1 GiB copy, in KiB.
rss() {
    big_source
    local to name cmd
    for to in "$shm/copy" "$work/copy"; do
        [ "$to" = "$work/copy" ] && bench_space "$work" $((big_mib + 100))
        printf 'max resident KiB, %s copy to %s:' "$big" "$(dirname "$to" | sed "s|$work|the build tree|; s|$shm|tmpfs|")" |
            tee -a "$bench_results"
        for name in ours theirs kernel engine; do
            rm -f "$to"
            case $name in
            ours) cmd=("$ours/cp") ;;
            theirs) cmd=(/bin/cp) ;;
            kernel) cmd=("$kcopy") ;;
            engine) cmd=("$engine") ;;
            esac
            printf ' %s %s' "$name" "$(/usr/bin/time -f %M "${cmd[@]}" "$shm/big" "$to" 2>&1 >/dev/null | tail -1)" |
                tee -a "$bench_results"
        done
        echo | tee -a "$bench_results"
        rm -f "$to"
    done
}

bench_main "medians and ratios (below 1: the first is faster)" "big sparse move rss" "$@"
