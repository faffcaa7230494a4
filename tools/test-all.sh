#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   1. Linux build, all tests (unit, whole-update against the simulated controller, and the
#      end-to-end runs of the program on an emulated hidraw device)
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the same tests under ThreadSanitizer
#   3a. each fuzz target for 30 s (clang, libFuzzer), from the corpus in tests/fuzz/corpus
#   4. the benchmarks, built (not run: tools/run-bench.sh runs them)
#   5. the Windows program, cross-built, with its tests and its window run under Wine + Xvfb
# Stops at the first failure, with the failing step named; ends with one line that adds up
# every test run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() { printf '\n==== %s ====\n' "$*"; }
fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }

step "installing dependencies"
bash tools/install-deps.sh test || fail "installing dependencies"

for preset in default asan tsan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null || fail "configure ($preset)"
  cmake --build --preset "$preset" -j"$jobs" || fail "build ($preset)"
  step "tests ($preset)"
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee -a "$log" || fail "tests ($preset)"
done

step "fuzzing smoke run: each target 30 s (tools/fuzz.sh SECONDS runs longer campaigns)"
bash tools/fuzz.sh 30 || fail "fuzzing smoke run (inputs in build/fuzz/findings)"

step "benchmarks build (run them with tools/run-bench.sh)"
cmake --preset bench >/dev/null || fail "configure (bench)"
cmake --build --preset bench -j"$jobs" || fail "build (bench)"

step "Windows build and tests under Wine"
bash tools/wine-tests.sh 2>&1 | tee -a "$log" || fail "Windows build and tests under Wine"

step "all passed"
# ctest's "N% tests passed, F tests failed out of T" lines, and the window checks' "ok:" lines.
passed=$(awk '/tests passed, [0-9]+ tests failed out of/ { s += $NF - $4 } END { print s + 0 }' "$log")
checks=$(grep -c '^  ok: ' "$log" || true)
printf 'Total: %d passed, 0 failed\n' "$((passed + checks))"
