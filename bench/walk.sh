#!/usr/bin/env bash
# The directory walks of tulk against the system's own commands, in one run:
#   wide   10,000 and 20,000 files in 100 and 200 directories: cp -r, rm -r,
#          bp -r, and mv -r from the build tree to /dev/shm (another file system)
#   flat   one directory of 100,000 empty files: cp -r, rm -r
#   deep   chains of 200, 1,000 and 2,000 directories (one file in each): cp -r, rm -r
# Usage: bench/walk.sh [wide] [flat] [deep]   (all three when none is named)
# Settings as for bench/fileops.sh: BENCH_BUILD, BENCH_RUNS, BENCH_SETTLE,
# BENCH_QUICK (a smoke run: a tenth of each tree, one run each).
# bp -r has no system command of its own: it is timed against find renaming
# every file with the system's mv, which is what a user would otherwise run.
source "$(dirname "$0")/lib.sh"

bench_start

# cp -r and rm -r of the tree at $1, labelled $2.
copy_and_remove() {
    local t=$1 label=$2
    mkdir -p "$work/o" "$work/s"
    "$ours/cp" -r "$t" "$work/o" && /bin/cp -r "$t" "$work/s" && bench_same_tree "$work/o" "$work/s"
    bench_run "cp -r of $label" "$work/cp.json" --warmup 1 \
        --prepare "rm -rf $work/o; mkdir $work/o; sync" -n ours "$ours/cp -r $t $work/o" \
        --prepare "rm -rf $work/o; mkdir $work/o; sync" -n theirs "/bin/cp -r $t $work/o"
    local fresh="rm -rf $work/r; /bin/cp -r $t $work/r"
    eval "$fresh" && "$ours/rm" -r "$work/r"
    [ ! -e "$work/r" ] || { echo "rm -r left $work/r behind" >&2; exit 1; }
    bench_run "rm -r of $label" "$work/rm.json" --warmup "$settle" \
        --prepare "$fresh; sync" -n ours "$ours/rm -r $work/r" \
        --prepare "$fresh; sync" -n theirs "/bin/rm -r $work/r"
    rm -rf "$work/o" "$work/s" "$work/r"
}

wide() {
    bench_space "$work" 400
    bench_space "$shm" 400
    local dirs
    for dirs in $(bench_scale "100 200" "10 20"); do
        local t=$work/wide$dirs label="$(bench_count $((dirs * 100))) files in $dirs directories"
        bench_make_wide "$t" "$dirs"
        copy_and_remove "$t" "$label"

        local fresh="rm -rf $work/b; /bin/cp -r $t $work/b"
        eval "$fresh" && "$ours/bp" -r "$work/b" &&
            [ -n "$(find "$work/b" -type f -name '*-' -print -quit)" ] &&
            [ -z "$(find "$work/b" -type f ! -name '*-' -print -quit)" ] ||
            { echo "bp -r did not back up every file" >&2; exit 1; }
        # The stand-in starts a process a file: two runs tell enough.
        runs=2 bench_run "bp -r of $label" "$work/bp.json" \
            --prepare "$fresh; sync" -n ours "$ours/bp -r $work/b" \
            --prepare "$fresh; sync" -n theirs "find $work/b -type f -exec /bin/mv {} {}- ';'"

        fresh="rm -rf $work/m $shm/to; /bin/cp -r $t $work/m; mkdir $shm/to"
        eval "$fresh" && "$ours/mv" -r "$work/m" "$shm/to" && bench_same_tree "$t" "$shm/to/m"
        [ ! -e "$work/m" ] || { echo "mv -r left $work/m behind" >&2; exit 1; }
        bench_run "mv -r of $label across devices" "$work/mv.json" --warmup "$settle" \
            --prepare "$fresh; sync" -n ours "$ours/mv -r $work/m $shm/to" \
            --prepare "$fresh; sync" -n theirs "/bin/mv $work/m $shm/to"
        rm -rf "$t" "$work/b" "$work/m" "$shm/to"
    done
}

flat() {
    bench_space "$work" 400
    local t=$work/flat
    mkdir -p "$t/dir"
    local files
    files=$(bench_scale 100000 10000)
    (cd "$t/dir" && seq -f 'e%06g' 1 "$files" | xargs touch)
    copy_and_remove "$t" "one directory of $(bench_count "$files") empty files"
    rm -rf "$t"
}

deep() {
    bench_space "$work" 200
    local levels
    for levels in $(bench_scale "200 1000 2000" "20 100 200"); do
        local t=$work/deep$levels
        bench_make_deep "$t" "$levels"
        copy_and_remove "$t" "a chain of $levels directories"
        rm -rf "$t"
    done
}

bench_main "ratios ours/theirs of the medians (below 1: ours is faster)" "wide flat deep" "$@"
