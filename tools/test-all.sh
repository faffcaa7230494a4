#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   1. the whole tree as users and packagers build it (Release, Debian's build flags, warnings
#      as errors), the benchmarks with it (tools/run-bench.sh runs them), and all tests on that
#      build (unit, whole-update against the simulated controller, the end-to-end runs of both
#      programs on an emulated hidraw device, the recordings, and the two .deb packages)
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the same tests under ThreadSanitizer
#   4. each fuzz target for 30 s (clang, libFuzzer), from the corpus in tests/fuzz/corpus,
#      two at a time
#   5. the Windows program, cross-built, with its tests and its window run under Wine + Xvfb
#   6. the shipped Windows program through Wine's own HID driver, updating the emulated hidraw
#      controller (tools/wine-hid-tests.sh)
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

# Most of the tests' time is spent waiting on controllers, simulated ones and emulated hidraw
# nodes, not on the processor (a whole run of the optimised build keeps one core about a fifth
# busy, the sanitized ones not much more): every build's run twice as many at a time as there
# are cores (on 2 cores: ASan 230 s to about 135 s, TSan 290 s to about 165 s). Their waits are
# bounded for dead controllers, many times what a busy machine adds: load makes a test slower,
# and a test that fails only under load has shown a race (in the program or the emulation) to
# mend.
test_jobs=$((jobs * 2))
# Debian's build flags (hardening, _FORTIFY_SOURCE, -Wformat-security) on the first build, so
# that a warning only they or the optimiser bring out fails here, not in a packager's build.
# All but -g: the debug information for Debian's -dbgsym packages changes no diagnostic and no
# test, and makes the optimised compile and its links about 40 % slower.
cxxflags=" $(dpkg-buildflags --get CXXFLAGS) "
cxxflags=${cxxflags// -g / }
release_flags=(
  -DCMAKE_CXX_FLAGS="$cxxflags $(dpkg-buildflags --get CPPFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
)
for preset in release asan tsan; do
  step "build ($preset)"
  extra=()
  [ "$preset" = release ] && extra=("${release_flags[@]}")
  cmake --preset "$preset" "${extra[@]}" >/dev/null || fail "configure ($preset)"
  cmake --build --preset "$preset" -j"$jobs" || fail "build ($preset)"
  step "tests ($preset)"
  ctest --preset "$preset" -j"$test_jobs" 2>&1 | tee -a "$log" || fail "tests ($preset)"
done

step "fuzzing smoke run: each target 30 s, two at a time (tools/fuzz.sh SECONDS runs longer campaigns)"
FUZZ_JOBS=$jobs bash tools/fuzz.sh 30 || fail "fuzzing smoke run (inputs in build/fuzz/findings)"

step "Windows build and tests under Wine"
bash tools/wine-tests.sh 2>&1 | tee -a "$log" || fail "Windows build and tests under Wine"

# The release build of step 1 serves the emulated controller; the exe is step 5's.
step "the Windows program through Wine's HID driver, on the emulated controller"
ORV_LINUX_PRESET=release bash tools/wine-hid-tests.sh 2>&1 | tee -a "$log" ||
  fail "the Windows program through Wine's HID driver (screenshots in build/mingw/hid/screenshots)"

finish_step
printf '\n==== all passed ====\n\nStep times:\n'
cat "$times"
printf '%6d s  in all\n\n' "$(($(date +%s) - all_started))"
# ctest's "N% tests passed, F tests failed out of T" lines, the skipped tests it lists, and the
# window checks' "ok:" lines (those of the HID cases among them).
passed=$(awk '/tests passed, [0-9]+ tests failed out of/ { s += $NF - $4 } END { print s + 0 }' "$log")
skipped=$(grep -c '\*\*\*Skipped\|\*\*\*Not Run' "$log" || true)
checks=$(grep -c '^  ok: ' "$log" || true)
printf 'Total: %d passed, 0 failed, %d skipped\n' "$((passed - skipped + checks))" "$skipped"
