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
# A smoke run: every part once, on small files and trees, one run each and no
# untimed rounds, to see that the scripts work; its numbers mean nothing.
quick=${BENCH_QUICK:-0}
if [ "$quick" != 0 ]; then
    runs=${BENCH_RUNS:-1}
    settle=${BENCH_SETTLE:-0}
fi

# bench_scale FULL SMALL: FULL, or SMALL in a smoke run.
bench_scale() {
    if [ "$quick" != 0 ]; then echo "$2"; else echo "$1"; fi
}

# A Release build of the tool, brought up to date with the sources first; or,
# with BENCH_BIN set, the commands in that directory as they are.
bench_build() {
    if [ -n "${BENCH_BIN:-}" ]; then
        ours=$(cd "$BENCH_BIN" && pwd)
        return
    fi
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

# bench_count N: N with a comma between each three digits (100,000).
bench_count() {
    sed -E ':a;s/([0-9])([0-9]{3})($|,)/\1,\2\3/;ta' <<<"$1"
}

# bench_knows_jobs: whether the build's cp and rm take --jobs=N. A tool
# without the option ends with status 22 and "Unknown option".
bench_knows_jobs() {
    local d err rc=0
    d=$(mktemp -d "$work/jobs-probe.XXXXXX")
    : >"$d/f"
    err=$("$ours/cp" --jobs=1 -r "$d/f" "$d/g" 2>&1) || rc=$?
    rm -rf "$d"
    ! { [ "$rc" = 22 ] && [[ $err == *"Unknown option"* ]]; }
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

# bench_make_wide DIR DIRS [FILES]: DIRS directories of FILES (default 100) small files each.
bench_make_wide() {
    local i j
    for i in $(seq -w 1 "$2"); do
        mkdir -p "$1/d$i"
        for j in $(seq -w 1 "${3:-100}"); do printf 'file %s/%s\n' "$i" "$j" >"$1/d$i/f$j"; done
    done
}

# bench_make_deep DIR LEVELS [after]: a chain of LEVELS directories named d below DIR, a
# file f in each, made by descriptors (the paths grow past the system's limit);
# with "after" each directory's file is made after its subdirectory (the order
# a listing gives them in may follow: tmpfs lists the newest first).
bench_make_deep() {
    python3 - "$1" "$2" "${3:-}" <<'PY'
import os, sys
root, depth, after = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "after"
os.mkdir(root)
fd = os.open(root, os.O_RDONLY)
for i in range(depth + 1):
    if after and i < depth:
        os.mkdir("d", dir_fd=fd)
    f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, b"level %d\n" % i)
    os.close(f)
    if i == depth:
        break
    if not after:
        os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
PY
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
