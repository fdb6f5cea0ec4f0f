#!/usr/bin/env bash
# Installs what building, running and testing ferrow-runner needs on Debian 12.
# Safe to run again: installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libcli11-dev libre2-dev libfmt-dev libexpected-dev libpng-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  libseccomp-dev libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev libdw-dev
  ripgrep patch golang-go gopls fuse-overlayfs fuse3 chromium
  nodejs
  wabt clang lld wasi-libc libclang-rt-dev-wasm32 python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The interop tests install their npm peers with npm; some nodejs builds carry
# npm themselves, so the Debian package is only added when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
