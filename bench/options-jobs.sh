#!/usr/bin/env bash
# Walks with the options that once kept --jobs off the lean way, with and
# without --jobs=8, on a tree of 100,000 small files in 100 directories on
# tmpfs (/dev/shm): cp -rp, cp -r +b, cp -rn, cp -r --update (onto an empty
# target), mv -r (within tmpfs), bp -r and rs -r. With BENCH_BEFORE naming a
# directory of an earlier build's commands (cp, mv, bp, rs), that build is
# timed beside this one. The runs alternate: each round runs every command
# once, in turn, so that a change in the machine's load falls on all of them.
# Settings: BENCH_BUILD, BENCH_BIN, BENCH_RUNS (rounds, default 3),
# BENCH_FILES (default 100000), BENCH_QUICK (1,000 files, one round).
source "$(dirname "$0")/lib.sh"

bench_start
files=${BENCH_FILES:-$(bench_scale 100000 1000)}
rounds=${BENCH_RUNS:-$(bench_scale 3 1)}
bench_space /dev/shm $((files * 12 / 1000 + 64))
bench_scratch dir /dev/shm
builds=(after)
declare -A bin=([after]=$ours)
if [ -n "${BENCH_BEFORE:-}" ]; then
    builds=(before after)
    bin[before]=$(cd "$BENCH_BEFORE" && pwd)
fi

# The tree every run starts from, made once; each run gets a copy of it.
python3 - "$dir/tree" "$files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
for d in range(100):
    os.makedirs(f"{top}/d{d:02}")
for i in range(n):
    with open(f"{top}/d{i % 100:02}/f{i}", "w") as f:
        f.write("x" * (i % 200))
PY

# fresh ROW BUILD: the tree as the row's run finds it: a copy of the template,
# an empty target, and for rs the backups it restores.
fresh() {
    rm -rf "$dir/src" "$dir/dst"
    /bin/cp -a "$dir/tree" "$dir/src"
    mkdir "$dir/dst"
    if [ "$1" = rs ]; then "${bin[$2]}/bp" -r "$dir/src"; fi
}

# The rows: a label and the command without the tool's directory.
labels=("cp -rp" "cp -r +b" "cp -rn" "cp -r --update" "mv -r" "bp -r" "rs -r")
commands=("cp -rp src dst" "cp -r +b src dst" "cp -rn src dst" "cp -r --update src dst" "mv -r src dst"
    "bp -r src" "rs -r src")

declare -A times
for ((round = 0; round < rounds; ++round)); do
    for i in "${!labels[@]}"; do
        for b in "${builds[@]}"; do
            for jobs in "" "--jobs=8"; do
                read -ra words <<<"${commands[$i]}"
                fresh "${words[0]}" "$b"
                cd "$dir"
                json=$(mktemp "$dir/run.XXXXXX.json")
                hyperfine -N --runs 1 --export-json "$json" \
                    "${bin[$b]}/${words[0]} $jobs ${words[*]:1}" >/dev/null 2>&1
                t=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")
                rm -f "$json"
                times["$i $b $jobs"]+="$t "
                cd - >/dev/null
            done
        done
    done
done

echo "$(bench_count "$files") files on tmpfs, medians of $rounds alternating runs (load: $(uptime | sed 's/.*load average: //'))" |
    tee -a "$bench_results"
for i in "${!labels[@]}"; do
    line="${labels[$i]}:"
    for b in "${builds[@]}"; do
        one=$(tr ' ' '\n' <<<"${times["$i $b "]}" | sort -g | grep . | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] * 1000}')
        eight=$(tr ' ' '\n' <<<"${times["$i $b --jobs=8"]}" | sort -g | grep . | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] * 1000}')
        line+=$(printf ' %s one thread %.0f ms, --jobs=8 %.0f ms;' "$b" "$one" "$eight")
    done
    echo "$line" | tee -a "$bench_results"
done
