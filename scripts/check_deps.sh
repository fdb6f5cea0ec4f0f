#!/usr/bin/env bash
# Checks that packages include only the packages below them. Each folder under
# src/ is one package; a quoted include "pkg/..." of a package not on its line
# below fails the check. A new package needs a line of its own. Of a package
# listed in `front`, the others include only its one header.
#   bash scripts/check_deps.sh [SRC_DIR]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# package: the packages it may include (base is always allowed)
declare -A allowed=(
  [base]=""
  [net]=""
  [config]=""
  [ydoc]=""
  [exec]=""
  [tray]=""
  [updater]=""
  [profiling]=""
  [sandbox]=""
  [plugins]=""
  [image]=""
  [search]=""
  [lsp]="sandbox"
  [mcp]="net"
  [overlay]="sandbox"
  [worktree]="sandbox"
  [treesitter]="plugins"
  [browser]="net sandbox"
  [tunnel]="net"
  [shutdown]="profiling"
  [prompt]="config mcp"
  [skills]="browser config image lsp mcp net overlay plugins sandbox search treesitter worktree"
  [client]="browser config mcp net overlay skills worktree ydoc"
  [hub]="client net"
  [main]="browser client config exec lsp mcp net overlay plugins profiling prompt sandbox shutdown skills tray treesitter tunnel updater worktree ydoc"
)

status=0
packages=" $(cd "$src" && for d in */; do printf '%s ' "${d%/}"; done)"
# file:line:path of every quoted include "pkg/..." below directory $1.
includes() {
  grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/[^"]*"' "$1" \
    --include='*.h' --include='*.cpp' --include='*.c' --include='*.inc' |
    sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)"$/\1:\2:\3/'
}
for dir in "$src"/*/; do
  pkg=$(basename "$dir")
  if [[ ! -v "allowed[$pkg]" ]]; then
    echo "check_deps: package '$pkg' has no line in scripts/check_deps.sh" >&2
    status=1
    continue
  fi
  ok=" base $pkg ${allowed[$pkg]} "
  while IFS=: read -r file line path; do
    dep=${path%%/*}
    [[ "$packages" == *" $dep "* ]] || continue  # not one of ours (e.g. wabt/)
    if [[ "$ok" != *" $dep "* ]]; then
      echo "check_deps: ${file#"$src"/}:$line: $pkg must not include $dep/" >&2
      status=1
    fi
  done < <(includes "$dir")
done

# A package that shows the others one header: its other headers are its own.
declare -A front=(
  [search]="search.h"
)
while IFS=: read -r file line path; do
  pkg=${path%%/*}
  [[ -v "front[$pkg]" ]] || continue
  [[ "$file" == "$src/$pkg/"* ]] && continue
  if [[ "$path" != "$pkg/${front[$pkg]}" ]]; then
    echo "check_deps: ${file#"$src"/}:$line: $path is $pkg's own; include $pkg/${front[$pkg]}" >&2
    status=1
  fi
done < <(includes "$src")
[ "$status" -eq 0 ] && echo "check_deps: every package includes only what it may"
exit "$status"
