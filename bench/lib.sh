# Shared by the file-operation benchmarks (sourced, not run): the build under
# test, hyperfine, scratch space with a free-space check, and the ratio of medians.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-release}
runs=${BENCH_RUNS:-5}
# Untimed runs of each command before its timed ones where a run removes many
# files from the disk: hyperfine times one command's runs before the other's,
# and on a disk that discards what is freed the first rounds after a fresh tree
# was written are slower, whichever command they belong to.
settle=${BENCH_SETTLE:-5}

# A Release build of the tool, brought up to date with the sources first.
bench_build() {
    if [ ! -f "$build/CMakeCache.txt" ]; then
        echo "configuring $build (Release) ..." >&2
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    fi
    cmake --build "$build" >/dev/null
    ours=$build/bin
}

bench_hyperfine() {
    command -v hyperfine >/dev/null && return
    echo "installing hyperfine ..." >&2
    apt-get install -y hyperfine >/dev/null
}

# bench_space DIR MIB: stop unless DIR's file system has MIB mebibytes free.
bench_space() {
    local free
    free=$(df -Pm "$1" | awk 'NR == 2 { print $4 }')
    if [ "$free" -lt "$2" ]; then
        echo "not enough room in $1: $free MiB free, $2 MiB needed" >&2
        exit 1
    fi
}

# bench_scratch VAR DIR: VAR names a fresh directory below DIR, removed when the script ends.
bench_scratches=()
bench_scratch() {
    mkdir -p "$2"
    local d
    d=$(mktemp -d "$2/tulk-bench.XXXXXX")
    bench_scratches+=("$d")
    printf -v "$1" '%s' "$d"
}
bench_cleanup() {
    local d
    for d in "${bench_scratches[@]}"; do rm -rf "$d"; done
}
trap bench_cleanup EXIT

# bench_ratio LABEL JSON: the medians of the commands named ours and theirs.
bench_ratio() {
    python3 - "$1" "$2" <<'PY'
import json, sys
label, path = sys.argv[1], sys.argv[2]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
ours, theirs = med["ours"], med["theirs"]
print(f"{label}: ours {ours * 1e3:.1f} ms, theirs {theirs * 1e3:.1f} ms, ratio {ours / theirs:.2f}")
PY
}

# bench_run LABEL JSON [hyperfine arguments]: time, then print the ratio.
bench_run() {
    local label=$1 json=$2
    shift 2
    hyperfine --style basic --runs "$runs" --export-json "$json" "$@" >&2
    bench_ratio "$label" "$json" | tee -a "$bench_results"
}

# bench_start: the build under test, hyperfine, the scratch directories $work
# (in the build tree) and $shm (tmpfs, another file system), an empty results file.
bench_start() {
    bench_build
    bench_hyperfine
    bench_scratch work "$build/bench-tmp"
    bench_scratch shm /dev/shm
    bench_results=$work/results
    : >"$bench_results"
}

# bench_make_wide DIR DIRS: DIRS directories of 100 small files each.
bench_make_wide() {
    local i j
    for i in $(seq -w 1 "$2"); do
        mkdir -p "$1/d$i"
        for j in $(seq -w 1 100); do printf 'file %s/%s\n' "$i" "$j" >"$1/d$i/f$j"; done
    done
}

# bench_same_tree A B: stop unless both trees hold the same; checked once, before anything is timed.
bench_same_tree() {
    if ! diff -r "$1" "$2" >/dev/null; then
        echo "ours and theirs differ: $1 $2" >&2
        exit 1
    fi
}

# bench_main TITLE "PART ..." [NAMED ...]: runs the parts named on the command
# line (every part when none is), each a function of the script, then prints
# the results under TITLE.
bench_main() {
    local title=$1 all=$2 p
    shift 2
    local named=("$@")
    [ ${#named[@]} -gt 0 ] || read -ra named <<<"$all"
    for p in "${named[@]}"; do
        if [[ " $all " != *" $p "* ]]; then
            echo "unknown benchmark $p (${all// /, })" >&2
            exit 2
        fi
        "$p"
    done
    echo "== $title"
    cat "$bench_results"
}
