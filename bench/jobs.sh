#!/usr/bin/env bash
# Trees with and without --jobs, against the system's cp and rm, on tmpfs
# (/dev/shm) and on the build tree's file system:
#   wide10k   10,000 small files in 100 directories: cp -r, rm -r
#   wide100k  100,000 small files in 100 directories: cp -r, rm -r
#   flat      one directory of 100,000 empty files: cp -r, rm -r
#   deep      chains of 10,000 directories, a file in each made before or after
#             its subdirectory: the peak resident size of cp -r and rm -r
#   narrow    a chain of 10,000 directories, a file in each; a chain of 1,000
#             with 8 files in each; a binary tree of 8,191 directories, a file
#             in each: cp -r and rm -r, against ours without --jobs
#   across    one 1 GiB file copied from tmpfs to the build tree and back,
#             against /bin/cp
# Usage: bench/jobs.sh [wide10k] [wide100k] [flat] [deep] [narrow] [across]   (all when none is named)
# Each tree is timed for ours without --jobs, with a bare --jobs and with
# --jobs=1, 2, 4 and 8; a build whose cp does not know the option yet gives
# "n/a" for those. Settings: BENCH_BUILD, BENCH_RUNS, BENCH_SETTLE (untimed
# rounds of rm -r on the build tree's disk; one on tmpfs), BENCH_LARGE_RUNS
# (runs of each command on the 100,000-file trees, default 3, after one untimed
# round: a removal of one on the build tree's disk takes half a minute),
# BENCH_FS (the file systems, default "tmpfs build"), BENCH_QUICK (trees of
# 1,000 files, a chain of 1,000, a 64 MiB file, one run: every part in well
# under a minute).
source "$(dirname "$0")/lib.sh"

bench_start
read -ra filesystems <<<"${BENCH_FS:-tmpfs build}"
large_runs=${BENCH_LARGE_RUNS:-$(bench_scale 3 1)}
variants=(plain jobs jobs=1 jobs=2 jobs=4 jobs=8)
if bench_knows_jobs; then
    jobs_known=1
else
    jobs_known=0
    echo "the build's cp does not know --jobs: its rows are n/a" | tee -a "$bench_results"
fi

# The scratch directory on file system $1 (tmpfs or build).
place() { if [ "$1" = tmpfs ]; then echo "$shm"; else echo "$work"; fi; }
fs_label() { if [ "$1" = tmpfs ]; then echo tmpfs; else echo "the build tree"; fi; }

# option VARIANT: ours' option words for it.
option() {
    case $1 in
    plain) ;;
    jobs) echo --jobs ;;
    *) echo "--$1" ;;
    esac
}

# row LABEL JSON: theirs, then each variant's median and its ratio to theirs, n/a where missing.
row() {
    python3 - "$1" "$2" "${variants[@]}" <<'PY' | tee -a "$bench_results"
import json, sys
label, path, variants = sys.argv[1], sys.argv[2], sys.argv[3:]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
theirs = med["theirs"]
parts = [f"theirs {theirs * 1e3:.0f} ms"]
for v in variants:
    name = "ours" if v == "plain" else v
    parts.append(f"{name} {med[v] * 1e3:.0f} ms ({med[v] / theirs:.2f})" if v in med else f"{name} n/a")
print(f"{label}: " + ", ".join(parts))
PY
}

# ours_cmds TOOL ARGS: hyperfine's arguments for every variant ours runs (with the prepare in $prepare).
ours_cmds() {
    local tool=$1 args=$2 v
    for v in "${variants[@]}"; do
        [ "$v" = plain ] || [ "$jobs_known" = 1 ] || continue
        cmds+=(--prepare "$prepare" -n "$v" "$ours/$tool $(option "$v") $args")
    done
}

# copy_and_remove TREE LABEL FS [large]: cp -r and rm -r of TREE (on FS) by theirs and
# every variant of ours; a large tree gets $large_runs runs and at most one untimed round.
copy_and_remove() {
    local t=$1 label=$2 fs=$3 d v cmds prepare runs=$runs settle=$settle
    if [ "${4:-}" = large ]; then
        runs=$large_runs
        [ "$settle" -le 1 ] || settle=1
    fi
    d=$(place "$fs")
    # Each variant's copy is checked against the system's once, before anything is timed.
    rm -rf "$d/s" && mkdir "$d/s" && /bin/cp -r "$t" "$d/s"
    for v in "${variants[@]}"; do
        [ "$v" = plain ] || [ "$jobs_known" = 1 ] || continue
        rm -rf "$d/o" && mkdir "$d/o"
        "$ours/cp" $(option "$v") -r "$t" "$d/o"
        bench_same_tree "$d/o" "$d/s"
    done
    rm -rf "$d/s"
    prepare="bash -c 'rm -rf $d/o; mkdir $d/o; sync'"
    cmds=(--prepare "$prepare" -n theirs "/bin/cp -r $t $d/o")
    ours_cmds cp "-r $t $d/o"
    hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$work/cp.json" \
        "${cmds[@]}" >&2
    row "cp -r of $label, $(fs_label "$fs")" "$work/cp.json"

    local fresh="rm -rf $d/r; /bin/cp -r $t $d/r"
    for v in "${variants[@]}"; do
        [ "$v" = plain ] || [ "$jobs_known" = 1 ] || continue
        eval "$fresh" && "$ours/rm" $(option "$v") -r "$d/r"
        [ ! -e "$d/r" ] || { echo "rm -r $(option "$v") left $d/r behind" >&2; exit 1; }
    done
    # Freed blocks are discarded on the build tree's disk: untimed rounds first (see lib.sh).
    local warm=$settle
    [ "$fs" = tmpfs ] && warm=$(bench_scale 1 0)
    prepare="bash -c '$fresh; sync'"
    cmds=(--prepare "$prepare" -n theirs "/bin/rm -r $d/r")
    ours_cmds rm "-r $d/r"
    hyperfine -N --style basic --runs "$runs" --warmup "$warm" --export-json "$work/rm.json" "${cmds[@]}" >&2
    row "rm -r of $label, $(fs_label "$fs")" "$work/rm.json"
    rm -rf "$d/o" "$d/r"
}

# wide FILES: FILES small files in 100 directories, on each file system.
wide() {
    local files=$1 fs t label
    label="$(bench_count "$files") files in 100 directories"
    for fs in "${filesystems[@]}"; do
        bench_space "$(place "$fs")" $((files / 100 * 3 + 50))
        t=$(place "$fs")/wide
        bench_make_wide "$t" 100 $((files / 100))
        copy_and_remove "$t" "$label" "$fs" "$( [ "$files" -ge 100000 ] && echo large)"
        rm -rf "$t"
    done
}
wide10k() { wide "$(bench_scale 10000 1000)"; }
wide100k() { wide "$(bench_scale 100000 1000)"; }

flat() {
    local files fs t
    files=$(bench_scale 100000 1000)
    for fs in "${filesystems[@]}"; do
        bench_space "$(place "$fs")" $((files / 100 * 3 + 50))
        t=$(place "$fs")/flat
        mkdir -p "$t/dir"
        (cd "$t/dir" && seq -f 'e%06g' 1 "$files" | xargs touch)
        copy_and_remove "$t" "one directory of $(bench_count "$files") empty files" "$fs" large
        rm -rf "$t"
    done
}

# peak LABEL CMD...: the command's maximum resident size and time, or how it failed.
peak() {
    local label=$1 out rc=0
    shift
    out=$(/usr/bin/time -f '%M %e' "$@" 2>&1) || rc=$?
    local last=${out##*$'\n'} first=${out%%$'\n'*}
    if [ "$rc" = 0 ]; then
        printf ', %s %s KiB in %s s' "$label" "${last% *}" "${last#* }"
    else
        # The reason alone: the tool's "[Err ...]" (its message names a long path), or the last field.
        local why=${first##*: }
        [[ $first == *"[Err "* ]] && why="[Err ${first##*\[Err }"
        printf ', %s failed (status %s: %s)' "$label" "$rc" "$why"
    fi
}

deep() {
    local levels fs d v line op name order
    levels=$(bench_scale 10000 1000)
    for fs in "${filesystems[@]}"; do
      d=$(place "$fs")
      bench_space "$d" 200
      for order in before after; do
        bench_make_deep "$d/deep" "$levels" "$order"
        for op in cp rm; do
            line="peak resident size, $op -r of a chain of $(bench_count "$levels") directories"
            line+=" (each file made $order its subdirectory), $(fs_label "$fs")"
            rm -rf "$d/c" && mkdir "$d/c"
            [ "$op" = rm ] && bench_make_deep "$d/c/deep" "$levels" "$order"
            if [ "$op" = cp ]; then line+=$(peak theirs /bin/cp -r "$d/deep" "$d/c"); else line+=$(peak theirs /bin/rm -r "$d/c/deep"); fi
            for v in "${variants[@]}"; do
                if [ "$v" != plain ] && [ "$jobs_known" = 0 ]; then line+=", $v n/a"; continue; fi
                [ "$v" = plain ] && name=ours || name=$v
                rm -rf "$d/c" && mkdir "$d/c"
                [ "$op" = rm ] && bench_make_deep "$d/c/deep" "$levels" "$order"
                if [ "$op" = cp ]; then
                    line+=$(peak "$name" "$ours/cp" $(option "$v") -r "$d/deep" "$d/c")
                else
                    line+=$(peak "$name" "$ours/rm" $(option "$v") -r "$d/c/deep")
                fi
            done
            echo "$line" | sed 's/), /): /' | tee -a "$bench_results"
            rm -rf "$d/c"
        done
        rm -rf "$d/deep"
      done
    done
}

# narrow_row LABEL JSON: each variant's median and its ratio to ours without --jobs.
narrow_row() {
    python3 - "$1" "$2" "${variants[@]}" <<'PY' | tee -a "$bench_results"
import json, sys
label, path, variants = sys.argv[1], sys.argv[2], sys.argv[3:]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
ours = med["plain"]
parts = [f"ours {ours * 1e3:.0f} ms"]
for v in variants[1:]:
    parts.append(f"{v} {med[v] * 1e3:.0f} ms ({med[v] / ours:.2f})" if v in med else f"{v} n/a")
print(f"{label}: " + ", ".join(parts))
PY
}

# bench_make_binary DIR LEVELS: a directory holding a file and, LEVELS times down, two such directories.
bench_make_binary() {
    python3 - "$1" "$2" <<'PY'
import os, sys
def make(d, levels):
    os.mkdir(d)
    with open(d + "/f", "w") as f:
        f.write(d + "\n")
    if levels:
        make(d + "/a", levels - 1)
        make(d + "/b", levels - 1)
make(sys.argv[1], int(sys.argv[2]))
PY
}

# Trees that leave the workers little to share: the system's cp stops at the
# path limit in the chain, so each variant is timed against ours without
# --jobs, and each copy is checked by its count of names.
narrow() {
    local levels fs d t label what cmds prepare v n want
    levels=$(bench_scale 10000 1000)
    for fs in "${filesystems[@]}"; do
        d=$(place "$fs")
        bench_space "$d" 300
        for what in chain chain8 binary; do
            t=$d/narrow
            rm -rf "$t"
            case $what in
            chain)
                bench_make_deep "$t" "$levels"
                label="a chain of $(bench_count "$levels") directories, a file in each" ;;
            chain8)
                n=$(bench_scale 1000 100)
                python3 - "$t" "$n" <<'PY'
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
os.mkdir(root)
fd = os.open(root, os.O_RDONLY)
for i in range(depth + 1):
    for k in range(8):
        f = os.open("f%d" % k, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"level %d\n" % i)
        os.close(f)
    if i == depth:
        break
    os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
PY
                label="a chain of $(bench_count "$n") directories, 8 files in each" ;;
            binary)
                n=$(bench_scale 12 6)
                bench_make_binary "$t" "$n"
                label="a binary tree of $(bench_count $(((2 << n) - 1))) directories, a file in each" ;;
            esac
            want=$(du -s --inodes "$t" | cut -f1)
            for v in "${variants[@]}"; do
                [ "$v" = plain ] || [ "$jobs_known" = 1 ] || continue
                rm -rf "$d/o" && mkdir "$d/o"
                "$ours/cp" $(option "$v") -r "$t" "$d/o"
                [ "$(du -s --inodes "$d/o/narrow" | cut -f1)" = "$want" ] || { echo "cp -r $(option "$v") of $label lost names" >&2; exit 1; }
            done
            prepare="bash -c 'rm -rf $d/o; mkdir $d/o; sync'"
            cmds=()
            ours_cmds cp "-r $t $d/o"
            hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$work/narrow.json" \
                "${cmds[@]}" >&2
            narrow_row "cp -r of $label, $(fs_label "$fs")" "$work/narrow.json"
            prepare="bash -c 'rm -rf $d/r; mkdir $d/r; $ours/cp -r $t $d/r; sync'"
            cmds=()
            ours_cmds rm "-r $d/r"
            hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$work/narrow.json" \
                "${cmds[@]}" >&2
            narrow_row "rm -r of $label, $(fs_label "$fs")" "$work/narrow.json"
            rm -rf "$t" "$d/o" "$d/r"
        done
    done
}

# One big file from one file system to the other, both ways.
across() {
    local mib json from to label
    mib=$(bench_scale 1024 64)
    bench_space "$shm" $((mib * 2 + 100))
    bench_space "$work" $((mib * 2 + 100))
    head -c $((mib << 20)) /dev/urandom >"$shm/big"
    cp "$shm/big" "$work/big"
    for from in "$shm" "$work"; do
        if [ "$from" = "$shm" ]; then to=$work; label="tmpfs to the build tree"; else to=$shm; label="the build tree to tmpfs"; fi
        "$ours/cp" "$from/big" "$to/copy" && cmp "$from/big" "$to/copy"
        local prepare="bash -c 'rm -f $to/copy; sync'" cmds=()
        cmds=(--prepare "$prepare" -n ours "$ours/cp $from/big $to/copy"
            --prepare "$prepare" -n theirs "/bin/cp $from/big $to/copy")
        json=$work/across.json
        hyperfine -N --style basic --runs "$runs" --warmup "$(bench_scale 1 0)" --export-json "$json" "${cmds[@]}" >&2
        python3 - "copy of $mib MiB from $label" "$json" <<'PY' | tee -a "$bench_results"
import json, sys
label, path = sys.argv[1:3]
med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
o, t = med["ours"], med["theirs"]
print(f"{label}: ours {o * 1e3:.0f} ms, theirs {t * 1e3:.0f} ms (ratio {o / t:.2f})")
PY
        rm -f "$to/copy"
    done
    rm -f "$shm/big" "$work/big"
}

bench_main "medians, and in brackets ours/theirs (below 1: ours is faster; narrow: against ours without --jobs)" \
    "wide10k wide100k flat deep narrow across" "$@"
