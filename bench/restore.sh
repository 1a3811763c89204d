#!/usr/bin/env bash
# rs -r and bp -r of trees of small files in 100 directories, one thread and
# --jobs=8, against the same walks of another build (BENCH_BEFORE, a bin/
# directory) and the restore's floor (bench/rsfloor.cpp: the calls no restore
# can do without). The commands are timed in turns, one run of each a round, so
# that the load of a shared machine falls on all of them alike; medians.
#   rs -r: every file restored from its backup f- (the tree is made once: a
#          restore leaves it as it found it)
#   bp -r: every file moved to its first backup name (a fresh copy each run)
# Usage: bench/restore.sh [FILES ...]   (default 10000 100000)
# Settings: BENCH_BUILD, BENCH_BEFORE, BENCH_RUNS (rounds, default 7),
# BENCH_FS (default "tmpfs build").
source "$(dirname "$0")/lib.sh"

bench_build
bench_scratch work "$build/bench-tmp"
bench_scratch shm /dev/shm
bench_results=$work/results
: >"$bench_results"
rounds=${BENCH_RUNS:-7}
read -ra filesystems <<<"${BENCH_FS:-tmpfs build}"
read -ra sizes <<<"${*:-10000 100000}"
floor=$work/rsfloor
g++ -O2 -std=c++20 -o "$floor" "$root/bench/rsfloor.cpp"
before=${BENCH_BEFORE:-}

# alternate LABEL PREPARE NAME=CMD ...: rounds of every command in turn, PREPARE
# (a shell line, untimed) before each run; prints each median and its ratio to the first.
alternate() {
    python3 - "$rounds" "$@" <<'PY' | tee -a "$bench_results"
import statistics, subprocess, sys, time
rounds, label, prepare, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
times = {c.split("=", 1)[0]: [] for c in cmds}
for _ in range(rounds):
    for c in cmds:
        name, cmd = c.split("=", 1)
        if prepare:
            subprocess.run(["bash", "-c", prepare], check=True)
        t = time.perf_counter()
        subprocess.run(cmd.split(), check=True)
        times[name].append(time.perf_counter() - t)
med = {n: statistics.median(v) for n, v in times.items()}
first = next(iter(med.values()))
print(f"{label}: " + ", ".join(f"{n} {m * 1e3:.0f} ms ({m / first:.2f})" for n, m in med.items()))
PY
}

for fs in "${filesystems[@]}"; do
    if [ "$fs" = tmpfs ]; then d=$shm; else d=$work; fi
    for files in "${sizes[@]}"; do
        bench_space "$d" $((files * 12 / 1024 + 50))  # three copies of 4 KiB a file
        t=$d/t
        rm -rf "$t" "$d/tmpl"
        bench_make_wide "$d/tmpl" 100 $((files / 100))
        /bin/cp -r "$d/tmpl" "$t"
        "$ours/bp" -r "$t"
        /bin/cp -r "$d/tmpl/." "$t"  # the files again beside their backups
        sync
        label="$(bench_count "$files") files in 100 directories, $fs"
        cmds=("floor=$floor $t" "ours=$ours/rs -r $t" "ours-j8=$ours/rs --jobs=8 -r $t")
        [ -n "$before" ] && cmds+=("before=$before/rs -r $t" "before-j8=$before/rs --jobs=8 -r $t")
        alternate "rs -r of $label (ratio to the floor)" "" "${cmds[@]}"
        cmds=("ours=$ours/bp -r $t" "ours-j8=$ours/bp --jobs=8 -r $t")
        [ -n "$before" ] && cmds+=("before=$before/bp -r $t" "before-j8=$before/bp --jobs=8 -r $t")
        alternate "bp -r of $label (ratio to ours)" "rm -rf $t; /bin/cp -r $d/tmpl $t; sync" "${cmds[@]}"
        rm -rf "$t" "$d/tmpl"
    done
done
echo "== medians of $rounds rounds, each command once a round in turn (load: $(cut -d' ' -f1-3 /proc/loadavg))"
cat "$bench_results"
