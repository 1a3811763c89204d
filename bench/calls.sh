#!/usr/bin/env bash
# System calls a file: strace -f -c of each walk over a tree of 1,000 small
# files in 10 directories, divided by the 1,000 files (the start-up's few dozen
# calls and the 11 directories' are in the count):
#   cp -r within the build tree, cp -r from the build tree to tmpfs,
#   bp -r on the build tree, rs -r there (every file beside its backup f-),
#   mv -r from the build tree to tmpfs (every file copied, then removed)
# beside the system's cp -r and mv for the same work, and ours with --jobs=4
# where the build knows the option. Under each: the calls a file of each kind,
# the most frequent first.
# Usage: bench/calls.sh   Settings: BENCH_BUILD; BENCH_CALLS_TOP (kinds shown, default 10).
source "$(dirname "$0")/lib.sh"

bench_build
command -v strace >/dev/null || { echo "installing strace ..." >&2; apt-get install -y strace >/dev/null; }
bench_scratch work "$build/bench-tmp"
bench_scratch shm /dev/shm
bench_results=$work/results
: >"$bench_results"
top=${BENCH_CALLS_TOP:-10}
files=1000
t=$work/template
bench_make_wide "$t" 10
jobs=()
bench_knows_jobs && jobs=(--jobs=4)

# count NAME FRESH CMD...: FRESH (a shell line) untraced, then CMD under strace; the summary goes to $work/NAME.calls.
count() {
    local name=$1 fresh=$2
    shift 2
    bash -c "$fresh"
    strace -f -c -o "$work/$name.calls" "$@"
}

# table LABEL NAME...: calls a file of each command, and of each kind of call.
table() {
    python3 - "$top" "$files" "$work" "$@" <<'PY' | tee -a "$bench_results"
import sys
top, files, work, label, names = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
counts, failed = {}, {}
for n in names:
    calls, errs = {}, {}
    for line in open(f"{work}/{n}.calls"):
        f = line.split()  # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
            calls[f[-1]] = int(f[3])
            errs[f[-1]] = int(f[4]) if len(f) == 6 else 0
    counts[n], failed[n] = calls, errs
print(f"{label}: " + ", ".join(f"{n} {sum(counts[n].values()) / files:.1f} a file "
                               f"({sum(counts[n].values()):,}, {sum(failed[n].values()):,} failed)" for n in names))
kinds = sorted({k for c in counts.values() for k in c}, key=lambda k: -max(c.get(k, 0) for c in counts.values()))
print("    " + f"{'a file (failed)':<18}" + "".join(f"{n:>16}" for n in names))
for k in kinds[:top]:
    cells = [f"{counts[n].get(k, 0) / files:.2f} ({failed[n].get(k, 0) / files:.2f})" for n in names]
    print("    " + f"{k:<18}" + "".join(f"{c:>16}" for c in cells))
PY
}

for d in "$work/d" "$shm/d"; do
    count ours "rm -rf $d; mkdir $d" "$ours/cp" -r "$t" "$d"
    count theirs "rm -rf $d; mkdir $d" /bin/cp -r "$t" "$d"
    names=(ours theirs)
    [ ${#jobs[@]} -gt 0 ] && count jobs "rm -rf $d; mkdir $d" "$ours/cp" "${jobs[@]}" -r "$t" "$d" && names+=(jobs)
    if [ "$d" = "$shm/d" ]; then table "cp -r from the build tree to tmpfs" "${names[@]}"; else table "cp -r within the build tree" "${names[@]}"; fi
    rm -rf "$d"
done

d=$work/b
count ours "rm -rf $d; /bin/cp -r $t $d" "$ours/bp" -r "$d"
names=(ours)
[ ${#jobs[@]} -gt 0 ] && count jobs "rm -rf $d; /bin/cp -r $t $d" "$ours/bp" "${jobs[@]}" -r "$d" && names+=(jobs)
table "bp -r on the build tree (no system command)" "${names[@]}"

d=$work/r
fresh="rm -rf $d; /bin/cp -r $t $d; $ours/bp -r $d; /bin/cp -r $t/. $d"
count ours "$fresh" "$ours/rs" -r "$d"
names=(ours)
[ ${#jobs[@]} -gt 0 ] && count jobs "$fresh" "$ours/rs" "${jobs[@]}" -r "$d" && names+=(jobs)
table "rs -r on the build tree, every file beside its backup (no system command)" "${names[@]}"

d=$work/m
fresh="rm -rf $d $shm/to; /bin/cp -r $t $d; mkdir $shm/to"
count ours "$fresh" "$ours/mv" -r "$d" "$shm/to"
count theirs "$fresh" /bin/mv "$d" "$shm/to"
names=(ours theirs)
[ ${#jobs[@]} -gt 0 ] && count jobs "$fresh" "$ours/mv" "${jobs[@]}" -r "$d" "$shm/to" && names+=(jobs)
table "mv -r from the build tree to tmpfs" "${names[@]}"

echo "== system calls a file (1,000 files in 10 directories; jobs: ours with --jobs=4)"
cat "$bench_results"
