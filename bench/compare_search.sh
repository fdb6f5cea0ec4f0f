#!/usr/bin/env bash
# Builds the benchmarks (release) and runs grep (the rg hand-off and the
# built-in search) against rg, and find_files against find -name, on one tree
# in the same run, then prints the ratios of wall times (ours / theirs; the
# target is 1.5 or less). Twice: on the tree as it is, and on a copy (hard
# links) with a ".gitignore" of 30 rules at its root, which rg reads too.
# The tree is /usr/include unless FERROW_BENCH_TREE names another. Each
# figure is the median of FERROW_BENCH_REPS runs (5); FERROW_BENCH_CPUS pins
# both sides to the same CPUs (taskset -c), which steadies the ratios on a
# shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FERROW_BENCH_BUILD_DIR:-build/bench}
tree=${FERROW_BENCH_TREE:-/usr/include}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON -DFERROW_TESTS=OFF >/dev/null
ninja -C "$build" -j3 search_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -al "$tree" "$work/tree" 2>/dev/null || cp -a "$tree" "$work/tree"
cat > "$work/tree/.gitignore" <<'RULES'
*.o
*.a
*.so
*.pyc
*.log
!keep.log
*.swp
*~
*.tmp
*.bak
*.orig
*.rej
*.class
*.tcc
.DS_Store
Thumbs.db
build/
/dist
tmp/
.cache/
coverage/
target/
out/
bin/
obj/
vendor/
*.egg-info/
**/generated/
doc/**/*.html
asm-generic/
RULES
# Warm the cache.
find "$tree" "$work/tree" -type f -exec cat {} + >/dev/null 2>&1 || true

rg=$(command -v rg)
find=$(command -v find)
export FERROW_BENCH_TREE="$tree" FERROW_BENCH_IGNORED_TREE="$work/tree" FERROW_BENCH_RG="$rg" FERROW_BENCH_FIND="$find"
a=$work/a.json b=$work/b.json
pin=()
[ -n "${FERROW_BENCH_CPUS:-}" ] && pin=(taskset -c "$FERROW_BENCH_CPUS")
reps=(--benchmark_repetitions="${FERROW_BENCH_REPS:-5}" --benchmark_report_aggregates_only=true)
"${pin[@]}" "$build/bench/search_bench" "${reps[@]}" --benchmark_out="$a" --benchmark_out_format=json >/dev/null
# No rg on PATH: the built-in search.
"${pin[@]}" env PATH=/nonexistent FERROW_BENCH_MODE=builtin "$build/bench/search_bench" "${reps[@]}" \
  --benchmark_out="$b" --benchmark_out_format=json >/dev/null
python3 - "$a" "$b" <<'PY'
import json, sys
t, failed = {}, {}
for f in sys.argv[1:]:
    for x in json.load(open(f))["benchmarks"]:
        name = x["name"].split("/min_time")[0]
        if x.get("error_occurred"):
            # A call that failed (an answer past grep's 4 MiB bound on
            # another tree, say) has no time to compare.
            failed[name] = x.get("error_message", "failed")
        elif x.get("aggregate_name", "median") == "median":
            t[name] = x["real_time"]
pats = {"re0": r"\bsize_t\b", "re1": "EXIT_FAILURE"}
def fails(*names):
    for n in names:
        if n not in t:
            print(f"{n:30s} failed: {failed.get(n, 'no figure')}")
            return True
    return False
for kind, label in (("plain", "without .gitignore"), ("ignore", "with a 30-rule .gitignore")):
    print(f"-- {label}")
    for re, text in pats.items():
        if fails(f"rg/{kind}/{re}"):
            continue
        ref = t[f"rg/{kind}/{re}"]
        for ours in ("grep_handoff", "grep_builtin"):
            if fails(f"{ours}/{kind}/{re}"):
                continue
            v = t[f"{ours}/{kind}/{re}"]
            print(f"{ours:13s} {text:14s} {v:8.1f} ms   rg   {ref:8.1f} ms   ratio {v / ref:.2f}")
        if fails(f"rg_pipe/{kind}/{re}", f"grep_handoff/{kind}/{re}"):
            continue
        piped = t[f"rg_pipe/{kind}/{re}"]
        v = t[f"grep_handoff/{kind}/{re}"]
        print(f"{'':13s} {'':14s} {'':11s} rg|cat {piped:6.1f} ms   ratio {v / piped:.2f}  (rg itself {piped / ref:.2f})")
    if not fails(f"find_files/{kind}", f"find/{kind}"):
        v, ref = t[f"find_files/{kind}"], t[f"find/{kind}"]
        print(f"{'find_files':13s} {'*stdio*':14s} {v:8.1f} ms   find {ref:8.1f} ms   ratio {v / ref:.2f}")
PY
