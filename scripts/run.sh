#!/usr/bin/env bash
# Sets everything up, builds ferrow-runner and runs it. Arguments go to the
# runner; with no connection string (no --connect, no FERROW_CONNECT) it runs
# against the bundled local hub on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${FERROW_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_TESTS=OFF >/dev/null
ninja -C "$build" ferrow-runner
exec "$build/src/main/ferrow-runner" "$@"
