#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the built-in grep against rg and
# find_files against find on one tree in the same run, then prints the
# ratios of wall times (ours / theirs; the target is 1.5 or less).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON -DFERROW_TESTS=OFF >/dev/null
ninja -C "$build" -j4 search_bench >/dev/null
out=$(mktemp)
"$build/bench/search_bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
b = {x["name"].split("/")[0]: x["real_time"] for x in json.load(open(sys.argv[1]))["benchmarks"]}
for ours, theirs in (("BM_GrepBuiltin", "BM_GrepRg"), ("BM_FindFiles", "BM_Find")):
    print(f"{ours:16s} {b[ours]:9.1f} ms   {theirs:10s} {b[theirs]:9.1f} ms   ratio {b[ours] / b[theirs]:.2f}")
PY
rm -f "$out"
