#!/usr/bin/env bash
# The build commands the documents give are whole and agree with the scripts:
# the README's Release test line builds before it runs the suite, and the
# benchmark scripts and bench/README.md name one build directory, set by one
# variable.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Release line: configure, build, then the suite, on one directory.
line=$(tr '\n' ' ' <"$here/README.md" | grep -o 'cmake -S \. -B build/rel[^`]*`[^`]*\(`[^`]*`[^`]*\)\{0,2\}`ctest --test-dir build/rel') ||
  fail "README.md has no Release test line (cmake ... -B build/rel ... ctest --test-dir build/rel)"
grep -q '`ninja -C build/rel`' <<<"$line" || fail "README.md's Release test line lacks its build step: $line"

# Every script that builds the benchmarks: build=${VAR:-default}, the same
# variable and default in each, and the directory it names used for the
# programs.
vars=()
for script in "$here"/bench/*.sh; do
  decl=$(grep -m1 -E '^build=' "$script") || continue
  [[ $decl =~ ^build=\"?\$\{([A-Z_]+):-([^}]+)\}\"?$ ]] || fail "$script: unexpected build line: $decl"
  vars+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
done
[ ${#vars[@]} -gt 0 ] || fail "no benchmark script names its build directory"
first=${vars[0]}
for v in "${vars[@]}"; do [ "$v" = "$first" ] || fail "benchmark scripts disagree on the build directory: ${vars[*]}"; done
var=${first%% *}
dir=${first#* }
[ "$dir" = "build/bench" ] || fail "benchmark build directory is $dir, not build/bench (inside build/, which clean-ups remove)"

# bench/README.md: the directory in every command and path it gives, and the
# variable named.
readme="$here/bench/README.md"
grep -q -- "-B $dir " "$readme" || fail "bench/README.md does not configure $dir"
grep -q -- "ninja -C $dir" "$readme" || fail "bench/README.md does not build $dir"
grep -q -- "$var" "$readme" || fail "bench/README.md does not name $var"
if other=$(grep -nE -- '(-B|ninja -C) [^ ]+' "$readme" | grep -vE -- "(-B|ninja -C) $dir( |\$|\`)"); then
  fail "bench/README.md builds elsewhere than $dir: $other"
fi
if other=$(grep -nE '(^|[ `=])build[-/][A-Za-z0-9_-]*/(bench|src)/' "$readme" | grep -vE "(^|[ \`=])$dir/(bench|src)/" ); then
  fail "bench/README.md runs programs from elsewhere than $dir: $other"
fi
if other=$(grep -n 'build-bench' "$readme" "$here"/bench/*.sh); then fail "the old directory name is left: $other"; fi
echo ok
