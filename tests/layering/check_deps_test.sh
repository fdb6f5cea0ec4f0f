#!/usr/bin/env bash
# The layering check against copies of the tree: the tree as it stands passes,
# a planted reverse include and a package without a line of its own fail.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
check="$here/scripts/check_deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp -r "$here/src" "$work/src"
bash "$check" "$work/src" >/dev/null || fail "the tree as it stands is refused"

# base is the bottom of the tree: it may include no other package.
cp -r "$here/src" "$work/planted"
printf '#include "client/client.h"\n' >> "$work/planted/base/fs.h"
if out=$(bash "$check" "$work/planted" 2>&1); then fail "a reverse include passed"; fi
grep -q 'base/fs.h:[0-9]*: base must not include client/' <<<"$out" || fail "unexpected message: $out"

# An engine reaching up into the skills.
cp -r "$here/src" "$work/engine"
printf '  #  include "skills/registry.h"\n' >> "$work/engine/net/conn.cpp"
if bash "$check" "$work/engine" >/dev/null 2>&1; then fail "net including skills passed"; fi

# The MCP client reaching up into the skills that adapt it, the prompt into
# the skills for the servers' statuses, and the search engine into the
# skills it lies beneath.
for planted in "mcp/client.cpp" "prompt/mission.h" "search/grep_engine.cpp"; do
  rm -rf "$work/up" && cp -r "$here/src" "$work/up"
  printf '#include "skills/skill.h"\n' >> "$work/up/$planted"
  if out=$(bash "$check" "$work/up" 2>&1); then fail "$planted including skills passed"; fi
  grep -q "$planted:[0-9]*: [a-z]* must not include skills/" <<<"$out" || fail "unexpected message: $out"
done

# The search engine uses only base: rg's Landlock wall is the grep skill's.
rm -rf "$work/up" && cp -r "$here/src" "$work/up"
printf '#include "sandbox/landlock.h"\n' >> "$work/up/search/grep_rg.cpp"
if out=$(bash "$check" "$work/up" 2>&1); then fail "search including sandbox passed"; fi
grep -q "search/grep_rg.cpp:[0-9]*: search must not include sandbox/" <<<"$out" || fail "unexpected message: $out"

# The skills see the search engine through its one header only.
rm -rf "$work/up" && cp -r "$here/src" "$work/up"
printf '#include "search/grep_engine.h"\n' >> "$work/up/skills/grep.cpp"
if out=$(bash "$check" "$work/up" 2>&1); then fail "skills including search's own header passed"; fi
grep -q "skills/grep.cpp:[0-9]*: search/grep_engine.h is search's own; include search/search.h" <<<"$out" ||
  fail "unexpected message: $out"

# A package the allow-list does not know.
cp -r "$here/src" "$work/newpkg"
mkdir "$work/newpkg/gadget" && printf '#include "base/fs.h"\n' > "$work/newpkg/gadget/x.cpp"
if out=$(bash "$check" "$work/newpkg" 2>&1); then fail "an unknown package passed"; fi
grep -q "package 'gadget' has no line" <<<"$out" || fail "unexpected message: $out"

echo "1 passed, 0 failed"
