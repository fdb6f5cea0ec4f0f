#!/usr/bin/env bash
# Sets everything up, builds ferrow-runner and runs it. Arguments go to the
# runner. With no connection string (no --connect, no FERROW_CONNECT) it
# starts the local hub (ferrow-hub) on loopback with the runner against it:
# the hub prints the runner's hello, sends echo and read_file calls, prints
# the answers and stops the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One compiler cache for every clone of the tree: paths below the clone are
# hashed relative to it, so a fresh clone reuses what another one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build=${FERROW_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_TESTS=OFF >/dev/null
ninja -C "$build" ferrow-runner ferrow-hub
runner="$build/src/main/ferrow-runner"

has_connect=${FERROW_CONNECT:+yes}
for a in "$@"; do
  case "$a" in
    --connect|--connect=*|-connect|-connect=*) has_connect=yes ;;
    -h|--help|-help|--version|-version|-v) has_connect=yes ;;
  esac
done
if [ -n "${has_connect}" ]; then
  exec "$runner" "$@"
fi
echo "No connection string given: running against the local hub on loopback."
exec "$build/src/hub/ferrow-hub" --file README.md --runner "$runner" "$@"
