#!/usr/bin/env bash
# The fastest way to move a 1 GiB file's data from one file system to another,
# both ways between tmpfs (/dev/shm) and the build tree's file system:
#   warm  the source in the page cache
#   cold  the page cache dropped before every run (root only; a tmpfs source is
#         memory and stays, so only the build tree's source is read cold)
# Usage: bench/datapath.sh [warm] [cold]   (both when none is named)
# Each run times, with bench/datapath.cpp, the ways it knows (read and write
# loops of 128 KiB, 256 KiB and 1 MiB, sendfile in 64 MiB and 1 GiB calls,
# splice through a pipe of 64 KiB and 1 MiB, copy_file_range, a mapped source
# written out), each after POSIX_FADV_SEQUENTIAL on the source and the 128 KiB
# loop once more without it, beside the build's cp and /bin/cp.
# Settings: BENCH_BUILD, BENCH_RUNS, BENCH_QUICK (a 64 MiB file, one run),
# BENCH_WAYS (the ways timed, e.g. "rw:1m splice:1m"; the 128 KiB loop always).
source "$(dirname "$0")/lib.sh"

bench_start
datapath=$work/datapath
g++ -O2 -std=c++20 -o "$datapath" "$root/bench/datapath.cpp"

mib=$(bench_scale 1024 64)
read -ra ways <<<"${BENCH_WAYS:-rw:128k rw:256k rw:1m sendfile:64m sendfile:1g splice:64k splice:1m cfr mmap}"
[[ " ${ways[*]} " == *" rw:128k "* ]] || ways=(rw:128k "${ways[@]}")  # the measure of the others

sources() {
    [ -e "$shm/src" ] && return
    bench_space "$shm" $((mib * 2 + 100))
    bench_space "$work" $((mib * 2 + 100))
    head -c $((mib << 20)) /dev/urandom >"$shm/src"
    cp "$shm/src" "$work/src"
}

# direction LABEL FROM TO PREPARE: every way that works, and the commands, in one run.
direction() {
    local label=$1 from=$2 to=$3 prepare=$4 json=$work/$RANDOM.json way err rc
    local cmds=() refused=()
    for way in "${ways[@]}" "-n rw:128k"; do
        rm -f "$to"
        rc=0
        err=$("$datapath" $way "$from" "$to" 2>&1) || rc=$?
        if [ "$rc" = 3 ]; then
            refused+=("$way (${err#*: })")
            continue
        fi
        [ "$rc" = 0 ] && cmp -s "$from" "$to" || { echo "datapath $way copied wrongly: $err" >&2; exit 1; }
        cmds+=(--prepare "$prepare" -n "${way/-n /no-fadvise }" "$datapath $way $from $to")
    done
    cmds+=(--prepare "$prepare" -n "ours cp" "$ours/cp $from $to")
    cmds+=(--prepare "$prepare" -n "/bin/cp" "/bin/cp $from $to")
    rm -f "$to"
    hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$json" "${cmds[@]}" >&2
    python3 - "$label" "$json" "${refused[@]}" <<'PY' | tee -a "$bench_results"
import json, sys
label, path, refused = sys.argv[1], sys.argv[2], sys.argv[3:]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
base = med["rw:128k"]
print(f"{label} (median ms, and against the 128 KiB loop):")
for name, t in sorted(med.items(), key=lambda kv: kv[1]):
    print(f"    {name:<22} {t * 1e3:8.0f} ms  {t / base:5.2f}")
for r in refused:
    print(f"    {r.split(' ')[0]:<22} refused: {r.split(' ', 1)[1].strip('()')}")
ways = {k: v for k, v in med.items() if not k.endswith(" cp") and k != "/bin/cp"}
win = sorted(ways.items(), key=lambda kv: kv[1])
(w, wt), (s, st) = win[0], win[1]
print(f"    fastest way: {w}, {100 * (1 - wt / base):.0f} % under the 128 KiB loop, "
      f"{100 * (1 - wt / st):.0f} % under the next ({s})")
PY
    rm -f "$to"
}

warm() {
    sources
    local p="bash -c 'rm -f $work/to $shm/to; sync'"
    direction "$mib MiB from tmpfs to the build tree, warm" "$shm/src" "$work/to" "$p"
    direction "$mib MiB from the build tree to tmpfs, warm" "$work/src" "$shm/to" "$p"
}

cold() {
    if [ "$(id -u)" != 0 ]; then
        echo "cold: skipped, dropping the page cache needs root" | tee -a "$bench_results"
        return
    fi
    sources
    local p="bash -c 'rm -f $work/to $shm/to; sync; echo 3 >/proc/sys/vm/drop_caches'"
    direction "$mib MiB from the build tree to tmpfs, cold" "$work/src" "$shm/to" "$p"
}

echo "kernel $(uname -r)" >>"$bench_results"
bench_main "the data path across file systems" "warm cold" "$@"
