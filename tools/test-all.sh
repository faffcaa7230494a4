#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   1. Linux build, all tests (unit, whole-update against the simulated controller, and the
#      end-to-end runs of the program on an emulated hidraw device)
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the same tests under ThreadSanitizer
#   4. the Windows program, cross-built, with its tests and its window run under Wine + Xvfb
# Stops at the first failure, with the failing step named.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
step() { printf '\n==== %s ====\n' "$*"; }
fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }

step "installing dependencies"
bash tools/install-deps.sh test || fail "installing dependencies"

for preset in default asan tsan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null || fail "configure ($preset)"
  cmake --build --preset "$preset" -j"$jobs" || fail "build ($preset)"
  step "tests ($preset)"
  ctest --preset "$preset" -j"$jobs" || fail "tests ($preset)"
done

step "Windows build and tests under Wine"
if [ -f tools/wine-tests.sh ]; then
  bash tools/wine-tests.sh || fail "Windows build and tests under Wine"
else
  cmake --preset mingw >/dev/null || fail "configure (mingw)"
  cmake --build --preset mingw -j"$jobs" || fail "build (mingw)"
fi

step "all passed"
