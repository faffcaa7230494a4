#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing when it is all there.
# Usage: tools/install-deps.sh run|gui|test
#   run   the command-line program (no Qt)
#   gui   and the window, orvane-update-gui (Qt 6 Widgets)
#   test  everything the tests build and run, the window's included
set -euo pipefail

what=${1:-test}
run_pkgs=(cmake ninja-build g++ pkg-config libhidapi-dev libudev-dev)
# Qt 6 Widgets for the window; its CMake package asks for the GL headers (libgl-dev), which
# qt6-base-dev depends on, so they are not named here.
gui_pkgs=("${run_pkgs[@]}" qt6-base-dev)
test_pkgs=("${gui_pkgs[@]}" libgtest-dev libgmock-dev googletest libbenchmark-dev
  libumockdev-dev umockdev g++-mingw-w64-x86-64-posix wine wine64 xvfb xdotool
  imagemagick fonts-wqy-microhei fonts-wine x11-utils locales dpkg-dev clang libclang-rt-14-dev
  file desktop-file-utils appstream)

case "$what" in
  run) pkgs=("${run_pkgs[@]}") ;;
  gui) pkgs=("${gui_pkgs[@]}") ;;
  test) pkgs=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 run|gui|test" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "error: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
