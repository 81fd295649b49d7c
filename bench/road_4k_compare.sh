#!/usr/bin/env bash
# Runs the 4K host road in process and through the worker, alternating a few
# rounds so both see the same machine, and prints the medians and their ratio.
set -euo pipefail
bin="${1:-${KESTO_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/bin}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for round in 1 2 3; do
  "$bin/bench_road_4k_inprocess" --benchmark_format=json --benchmark_out="$out/in_$round.json" >/dev/null 2>&1
  "$bin/bench_road_4k_remote" --benchmark_format=json --benchmark_out="$out/remote_$round.json" >/dev/null 2>&1
done
python3 - "$out" <<'PY'
import json, statistics, sys, glob
def times(kind):
    values = []
    for path in sorted(glob.glob(f"{sys.argv[1]}/{kind}_*.json")):
        for b in json.load(open(path))["benchmarks"]:
            values.append(b["real_time"])
    return values
inp, rem = times("in"), times("remote")
mi, mr = statistics.median(inp), statistics.median(rem)
print(f"in process (libengine_full):      median {mi:.1f} ms  {['%.1f' % v for v in inp]}")
print(f"through the worker (slim+worker): median {mr:.1f} ms  {['%.1f' % v for v in rem]}")
print(f"remote / in process: {mr / mi:.2f}")
PY
