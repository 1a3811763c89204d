#!/usr/bin/env bash
# Start-up cost: tulk started as rm with no arguments against /bin/true.
# Usage: bench/startup.sh [build-dir]   (default: build-release, built here in Release mode)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
command -v hyperfine >/dev/null || apt-get install -y hyperfine >/dev/null
if [ ! -x "$dir/bin/rm" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" >/dev/null
fi
json=$(mktemp)
hyperfine -N --warmup 50 --runs 2000 --export-json "$json" "$dir/bin/rm" /bin/true
python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ours, theirs = [v for k, v in r.items() if not k.endswith("true")][0], r["/bin/true"]
print(f"start-up: rm {ours*1e6:.0f} us, /bin/true {theirs*1e6:.0f} us, ratio {ours/theirs:.2f}")
PY
rm -f "$json"
