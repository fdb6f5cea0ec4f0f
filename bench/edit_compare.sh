#!/usr/bin/env bash
# The edit skills beside reference tools, both sides in the same run:
#  1. patch: a 200-hunk unified diff applied to a 100,000-line file, beside GNU
#     patch applying the same diff to a copy (target: within 1.5x);
#  2. search_replace of one unique line in a 10 MiB file, beside a plain read,
#     find and write of the same file (target: within 3x);
#  3. two hostile search_replace requests, answered alone: a batch of
#     replace_all edits that multiplies the file's line feeds (refused at the
#     growth bound) and a 20,000-character search line against a file of long
#     lines (answered without the closest-line hint once its budget is spent).
# Every side runs as its own process, one edit per process; the script reports
# the median wall time of RUNS runs, the ratio, and the peak resident memory.
#
# usage: bench/edit_compare.sh   (FERROW_BENCH_BUILD_DIR: the Release build
#        with -DFERROW_BENCH=ON, build/bench by default, relative to the tree;
#        built here when its driver is missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${FERROW_BENCH_BUILD_DIR:-build/bench}
build=$(realpath -m "$build")  # the script works in a directory of its own below
runs=${RUNS:-9}
if [ ! -x "$build/bench/edit_driver" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON -DFERROW_TESTS=OFF >/dev/null
  ninja -C "$build" -j3 edit_driver >/dev/null
fi
driver=$build/bench/edit_driver
command -v patch >/dev/null || { echo "GNU patch is missing"; exit 1; }
work=$(mktemp -d /tmp/ferrow-edit-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
import random
random.seed(7)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
old = [f"{i:06d} " + " ".join(random.choice(words) for _ in range(8)) for i in range(100000)]
open("orig.txt", "w").write("\n".join(old) + "\n")
# One changed and one added line per place, 500 lines apart: 200 hunks.
out = []
for i, l in enumerate(old):
    if i >= 250 and (i - 250) % 500 == 0 and i < 250 + 200 * 500:
        out.append(l.upper())
        out.append(f"    added line {i}")
    else:
        out.append(l)
open("want.txt", "w").write("\n".join(out) + "\n")
row = "row {:08d} " + "x" * 100
lines = [row.format(i) for i in range(10 * 1024 * 1024 // 113)]
lines[len(lines) // 2] = "UNIQUE-NEEDLE-LINE = 42"
open("big.txt", "w").write("\n".join(lines) + "\n")
import json, os, string
here = os.getcwd()
open("grow.txt", "w").write("a\n" * 64)
edits = [{"search": "\n", "replace": "\n\n\n\n", "replace_all": True}] * 20
json.dump({"file": here + "/grow.txt", "edits": edits}, open("grow.json", "w"))
noise = lambda n: "".join(random.choice(string.ascii_lowercase) for _ in range(n))
open("long.txt", "w").write("".join(noise(20000) + "\n" for _ in range(100)))
json.dump({"file": here + "/long.txt", "search": noise(20000) + "\nnext", "replace": "x"}, open("long.json", "w"))
PY
diff -u orig.txt want.txt > raw.diff || true
hunks=$(grep -c '^@@' raw.diff)
# Our side names its target in the headers.
{ echo "--- $work/ours.txt"; echo "+++ $work/ours.txt"; tail -n +3 raw.diff; } > ours.diff

now() { date +%s%N; }
# median_ms <setup> <cmd...>: runs setup (untimed) then cmd, RUNS times.
median_ms() {
  local setup=$1; shift
  local ts=()
  for _ in $(seq "$runs"); do
    eval "$setup"
    local t0; t0=$(now)
    "$@" >/dev/null
    local t1; t1=$(now)
    ts+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${ts[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
peak_kb() {
  local setup=$1; shift
  eval "$setup"
  /usr/bin/time -f %M -o "$work/mem" "$@" >/dev/null
  cat "$work/mem"
}

gnu_setup='cp orig.txt gnu.txt'
our_setup='cp orig.txt ours.txt'
gnu_ms=$(median_ms "$gnu_setup" patch -s --no-backup-if-mismatch gnu.txt -i raw.diff)
our_ms=$(median_ms "$our_setup" "$driver" patch ours.diff)
gnu_kb=$(peak_kb "$gnu_setup" patch -s --no-backup-if-mismatch gnu.txt -i raw.diff)
our_kb=$(peak_kb "$our_setup" "$driver" patch ours.diff)
cmp -s gnu.txt want.txt || { echo "GNU patch result differs"; exit 1; }
cmp -s ours.txt want.txt || { echo "patch skill result differs"; exit 1; }

sr_setup='cp big.txt sr.txt'
sr_ms=$(median_ms "$sr_setup" "$driver" search_replace sr.txt "UNIQUE-NEEDLE-LINE = 42" "UNIQUE-NEEDLE-LINE = 43")
sr_kb=$(peak_kb "$sr_setup" "$driver" search_replace sr.txt "UNIQUE-NEEDLE-LINE = 42" "UNIQUE-NEEDLE-LINE = 43")
cp sr.txt sr_result.txt
rw_ms=$(median_ms "$sr_setup" "$driver" rewrite sr.txt "UNIQUE-NEEDLE-LINE = 42" "UNIQUE-NEEDLE-LINE = 43")
rw_kb=$(peak_kb "$sr_setup" "$driver" rewrite sr.txt "UNIQUE-NEEDLE-LINE = 42" "UNIQUE-NEEDLE-LINE = 43")
cmp -s sr.txt sr_result.txt || { echo "search_replace result differs from the plain rewrite"; exit 1; }

grow_ms=$(median_ms "" "$driver" request search_replace grow.json "edit refused")
grow_kb=$(peak_kb "" "$driver" request search_replace grow.json "edit refused")
long_ms=$(median_ms "" "$driver" request search_replace long.json "Search text not found")
long_kb=$(peak_kb "" "$driver" request search_replace long.json "Search text not found")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf 'patch: %d hunks, 100000 lines (median of %d runs)\n' "$hunks" "$runs"
printf '  patch skill   %8s ms  peak %6s KiB\n' "$our_ms" "$our_kb"
printf '  GNU patch     %8s ms  peak %6s KiB\n' "$gnu_ms" "$gnu_kb"
printf '  ratio         %8s x   (target <= 1.5)\n' "$(ratio "$our_ms" "$gnu_ms")"
printf 'search_replace: one unique line in %s MiB (median of %d runs)\n' "$(( $(stat -c %s big.txt) / 1048576 ))" "$runs"
printf '  search_replace %7s ms  peak %6s KiB\n' "$sr_ms" "$sr_kb"
printf '  plain rewrite  %7s ms  peak %6s KiB\n' "$rw_ms" "$rw_kb"
printf '  ratio          %7s x   (target <= 3)\n' "$(ratio "$sr_ms" "$rw_ms")"
printf 'hostile requests (median of %d runs)\n' "$runs"
printf '  replace_all growth batch %7s ms  peak %6s KiB  (refused at the bound)\n' "$grow_ms" "$grow_kb"
printf '  20,000-char search line  %7s ms  peak %6s KiB  (no hint past the budget)\n' "$long_ms" "$long_kb"
