#!/usr/bin/env bash
# cp, mv and rm of tulk against /bin/cp, /bin/mv and /bin/rm, in one run:
#   big   one 1 GiB file copied
#   tree  10,000 small files in 100 directories: cp -r, mv -r across devices
#         (build tree to /dev/shm), rm -r
#   loop  1,000 single-file copies in a shell loop (start-up cost per file)
# Usage: bench/fileops.sh [big] [tree] [loop]   (all three when none is named)
# Settings: BENCH_BUILD (build directory, default build-release, built in
# Release mode when missing), BENCH_RUNS (runs per command, default 5),
# BENCH_SETTLE (untimed runs before the timed ones of rm -r and mv -r, default 5),
# BENCH_BIG_DIR (where the 1 GiB file goes, default /dev/shm).
source "$(dirname "$0")/lib.sh"

bench_start

big() {
    local dir
    bench_scratch dir "${BENCH_BIG_DIR:-/dev/shm}"
    bench_space "$dir" 2200
    head -c $((1 << 30)) /dev/urandom >"$dir/big"
    "$ours/cp" "$dir/big" "$dir/copy" && cmp "$dir/big" "$dir/copy"
    bench_run "copy of one 1 GiB file" "$work/big.json" --warmup 1 \
        --prepare "rm -f $dir/copy; sync" -n ours "$ours/cp $dir/big $dir/copy" \
        --prepare "rm -f $dir/copy; sync" -n theirs "/bin/cp $dir/big $dir/copy"
    rm -rf "$dir"
}

tree() {
    bench_space "$work" 200
    bench_space "$shm" 200
    local t=$work/template
    bench_make_wide "$t" 100

    mkdir -p "$work/o" "$work/s"
    "$ours/cp" -r "$t" "$work/o" && /bin/cp -r "$t" "$work/s" && bench_same_tree "$work/o" "$work/s"
    bench_run "cp -r of 10,000 files in 100 directories" "$work/cp.json" --warmup 1 \
        --prepare "rm -rf $work/o; mkdir $work/o; sync" -n ours "$ours/cp -r $t $work/o" \
        --prepare "rm -rf $work/o; mkdir $work/o; sync" -n theirs "/bin/cp -r $t $work/o"

    # Each run moves a fresh copy of the template from the build tree to /dev/shm.
    local fresh="rm -rf $work/m $shm/to; /bin/cp -r $t $work/m; mkdir $shm/to"
    eval "$fresh" && "$ours/mv" -r "$work/m" "$shm/to" && bench_same_tree "$t" "$shm/to/m"
    [ ! -e "$work/m" ] || { echo "mv -r left $work/m behind" >&2; exit 1; }
    bench_run "mv -r of the tree across devices" "$work/mv.json" --warmup "$settle" \
        --prepare "$fresh; sync" -n ours "$ours/mv -r $work/m $shm/to" \
        --prepare "$fresh; sync" -n theirs "/bin/mv $work/m $shm/to"

    fresh="rm -rf $work/r; /bin/cp -r $t $work/r"
    eval "$fresh" && "$ours/rm" -r "$work/r"
    [ ! -e "$work/r" ] || { echo "rm -r left $work/r behind" >&2; exit 1; }
    bench_run "rm -r of the tree" "$work/rm.json" --warmup "$settle" \
        --prepare "$fresh; sync" -n ours "$ours/rm -r $work/r" \
        --prepare "$fresh; sync" -n theirs "/bin/rm -r $work/r"
    rm -rf "$t" "$work/o" "$work/s" "$work/m" "$work/r" "$shm/to"
}

loop() {
    local l=$work/loop
    mkdir -p "$l/to"
    printf 'one small file\n' >"$l/f"
    local body='for i in $(seq 1000); do "$0" '"$l/f $l/to/f\$i"'; done'
    bench_run "1,000 single-file copies in a loop" "$work/loop.json" --warmup 1 \
        --prepare "rm -f $l/to/*; sync" -n ours "bash -c '$body' $ours/cp" \
        --prepare "rm -f $l/to/*; sync" -n theirs "bash -c '$body' /bin/cp"
    [ "$(ls "$l/to" | wc -l)" -eq 1000 ] || { echo "the loop made no 1000 copies" >&2; exit 1; }
    rm -rf "$l"
}

bench_main "ratios ours/theirs of the medians (below 1: ours is faster)" "big tree loop" "$@"
