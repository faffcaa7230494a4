#!/usr/bin/env bash
# The Windows program, cross-built and run for real under Wine + Xvfb:
#   1. builds the mingw preset (orvane-update.exe, the cross-built tests and the window tools)
#   2. runs the cross-built tests under Wine (ctest, through CMAKE_CROSSCOMPILING_EMULATOR)
#   3. runs the window tests (tools/wine-window-tests.sh); screenshots land in build/mingw/screenshots
# Needs the packages of tools/install-deps.sh test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ORV_JOBS:-2}
build=build/mingw
step() { printf '\n==== %s ====\n' "$*"; }

step "build (mingw)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$jobs"

source tools/wine-env.sh
step "Wine: display and prefix"
orv_wine_start "$build"
trap orv_wine_stop EXIT

step "cross-built tests under Wine"
ctest --preset mingw -j"$jobs" --timeout 300

step "window tests under Wine"
bash tools/wine-window-tests.sh "$build"
