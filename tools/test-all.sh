#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   1. Linux build, all tests (unit, whole-update against the simulated controller, the
#      end-to-end runs of the program on an emulated hidraw device, and the .deb packages)
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the same tests under ThreadSanitizer
#   4. each fuzz target for 30 s (clang, libFuzzer), from the corpus in tests/fuzz/corpus,
#      two at a time
#   5. the whole tree as users and packagers build it (Release, Debian's build flags, warnings
#      as errors), the benchmarks with it (tools/run-bench.sh runs them)
#   6. the Windows program, cross-built, with its tests and its window run under Wine + Xvfb
# Stops at the first failure, with the failing step named; ends with each step's time and one
# line that adds up every test run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
times=$(mktemp)
trap 'rm -f "$log" "$times"' EXIT
current=""
started=0
step() {
  finish_step
  current="$*"
  started=$(date +%s)
  printf '\n==== %s ====\n' "$*"
}
finish_step() {
  [ -n "$current" ] && printf '%6d s  %s\n' "$(($(date +%s) - started))" "$current" >>"$times"
  current=""
}
fail() {
  finish_step
  printf '\nFAILED: %s\n' "$*" >&2
  printf '\nStep times:\n' >&2
  cat "$times" >&2
  exit 1
}
all_started=$(date +%s)

step "installing dependencies"
bash tools/install-deps.sh test || fail "installing dependencies"

for preset in default asan tsan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null || fail "configure ($preset)"
  cmake --build --preset "$preset" -j"$jobs" || fail "build ($preset)"
  step "tests ($preset)"
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee -a "$log" || fail "tests ($preset)"
done

step "fuzzing smoke run: each target 30 s, two at a time (tools/fuzz.sh SECONDS runs longer campaigns)"
FUZZ_JOBS=$jobs bash tools/fuzz.sh 30 || fail "fuzzing smoke run (inputs in build/fuzz/findings)"

step "release build: Release, Debian's build flags, benchmarks (run them with tools/run-bench.sh)"
ctest --preset release-build 2>&1 | tee -a "$log" || fail "release build (build/default/release-scratch)"

step "Windows build and tests under Wine"
bash tools/wine-tests.sh 2>&1 | tee -a "$log" || fail "Windows build and tests under Wine"

finish_step
printf '\n==== all passed ====\n\nStep times:\n'
cat "$times"
printf '%6d s  in all\n\n' "$(($(date +%s) - all_started))"
# ctest's "N% tests passed, F tests failed out of T" lines, the skipped tests it lists, and the
# window checks' "ok:" lines.
passed=$(awk '/tests passed, [0-9]+ tests failed out of/ { s += $NF - $4 } END { print s + 0 }' "$log")
skipped=$(grep -c '\*\*\*Skipped\|\*\*\*Not Run' "$log" || true)
checks=$(grep -c '^  ok: ' "$log" || true)
printf 'Total: %d passed, 0 failed, %d skipped\n' "$((passed - skipped + checks))" "$skipped"
