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
# BENCH_BIG_DIR (where the 1 GiB file goes, default /dev/shm), BENCH_QUICK (a
# smoke run: a 64 MiB file, 1,000 files, 100 copies, one run each).
source "$(dirname "$0")/lib.sh"

bench_start
big_mib=$(bench_scale 1024 64)
tree_dirs=$(bench_scale 100 10)
loop_copies=$(bench_scale 1000 100)

big() {
    local dir
    bench_scratch dir "${BENCH_BIG_DIR:-/dev/shm}"
    bench_space "$dir" $((big_mib * 2 + 150))
    head -c $((big_mib << 20)) /dev/urandom >"$dir/big"
    "$ours/cp" "$dir/big" "$dir/copy" && cmp "$dir/big" "$dir/copy"
    bench_run "copy of one $big_mib MiB file" "$work/big.json" --warmup 1 \
        --prepare "rm -f $dir/copy; sync" -n ours "$ours/cp $dir/big $dir/copy" \
        --prepare "rm -f $dir/copy; sync" -n theirs "/bin/cp $dir/big $dir/copy"
    rm -rf "$dir"
}

tree() {
    bench_space "$work" 200
    bench_space "$shm" 200
    local t=$work/template
    bench_make_wide "$t" "$tree_dirs"

    mkdir -p "$work/o" "$work/s"
    "$ours/cp" -r "$t" "$work/o" && /bin/cp -r "$t" "$work/s" && bench_same_tree "$work/o" "$work/s"
    bench_run "cp -r of $(bench_count $((tree_dirs * 100))) files in $tree_dirs directories" "$work/cp.json" --warmup 1 \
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
    local body='for i in $(seq '"$loop_copies"'); do "$0" '"$l/f $l/to/f\$i"'; done'
    bench_run "$(bench_count "$loop_copies") single-file copies in a loop" "$work/loop.json" --warmup 1 \
        --prepare "rm -f $l/to/*; sync" -n ours "bash -c '$body' $ours/cp" \
        --prepare "rm -f $l/to/*; sync" -n theirs "bash -c '$body' /bin/cp"
    [ "$(ls "$l/to" | wc -l)" -eq "$loop_copies" ] || { echo "the loop made no $loop_copies copies" >&2; exit 1; }
    rm -rf "$l"
}

bench_main "ratios ours/theirs of the medians (below 1: ours is faster)" "big tree loop" "$@"
