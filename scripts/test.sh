#!/usr/bin/env bash
# Sets everything up, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One compiler cache for every clone of the tree: paths below the clone are
# hashed relative to it, so a fresh clone reuses what another one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build=${FERROW_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)
# The extractor's npm packs are kept across build directories.
cmake -S . -B "$build" -G Ninja -DFERROW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DFERROW_PACK_CACHE="${FERROW_PACK_CACHE:-$HOME/.cache/ferrow/npm-packs}" >/dev/null
ninja -C "$build" -j "$jobs"
# Real peers of the interop tests, pinned by tests/interop/package-lock.json.
# Install scripts never run; without npm the interop tests skip with the reason.
if command -v npm >/dev/null 2>&1; then
  (cd tests/interop && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
    echo "warning: npm ci in tests/interop failed; the interop tests will skip" >&2
else
  echo "warning: npm not found; the interop tests will skip" >&2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Many tests run real sockets and child processes with shortened timings
# under the sanitizers; more than four at once on a small machine only adds
# scheduling noise.
test_jobs=$(( jobs < 4 ? jobs : 4 ))
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300
