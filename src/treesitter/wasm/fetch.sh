#!/usr/bin/env bash
# Fetches the pinned packages of packages.lock with `npm pack` (no install,
# so no package script ever runs), checks each against its integrity, and
# unpacks it under OUT/<name>. Packs are kept in CACHE: a rebuild reuses them.
# The runtime gets our patches (patches/*.patch) after unpacking.
#
# usage: fetch.sh LOCK PATCHDIR CACHE OUT STAMP
set -euo pipefail
lock=$1 patches=$2 cache=$3 out=$4 stamp=$5
mkdir -p "$cache" "$out"

integrity() {
  python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$1"
}

while read -r name version want; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  tgz="$cache/$name-$version.tgz"
  if [[ ! -f "$tgz" || "$(integrity "$tgz")" != "$want" ]]; then
    rm -f "$tgz"
    tmp=$(mktemp -d "$cache/.pack.XXXXXX")
    (cd "$tmp" && npm pack --ignore-scripts --silent "$name@$version" >/dev/null)
    mv "$tmp/$name-$version.tgz" "$tgz.part"
    rmdir "$tmp"
    got=$(integrity "$tgz.part")
    if [[ "$got" != "$want" ]]; then
      rm -f "$tgz.part"
      echo "fetch.sh: $name@$version: integrity $got, expected $want" >&2
      exit 1
    fi
    mv "$tgz.part" "$tgz"
  fi
  rm -rf "$out/$name"
  mkdir -p "$out/$name"
  # --touch: the unpacked files are newer than this script's inputs.
  tar -xzf "$tgz" -C "$out/$name" --strip-components=1 --touch --no-same-owner
done <"$lock"

for p in "$patches"/*.patch; do
  [[ -e "$p" ]] || continue
  patch -s -p1 -d "$out" <"$p"
done
touch "$stamp"
