#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn, one process on one core, for SECONDS each
# (default 30), starting from the corpus in tests/fuzz/corpus/<target>.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]
#
# FUZZ_JOBS=N runs N targets at once (default 1: a campaign's figures are per core).
#
# New inputs go to build/fuzz/corpus/<target>. A failing input (a crash, a sanitizer report, a
# failed check, a hang) is written to build/fuzz/findings/ and the script fails after the
# target that found it; copy the input into tests/fuzz/corpus/<target> once it is mended, so
# that every test run tries it again. Each target's log is build/fuzz/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_package_update fuzz_app_receive fuzz_boot_replies fuzz_command_line
           fuzz_recording_reader)
fi
case "$seconds" in
  ''|*[!0-9]*) echo "usage: tools/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 64 ;;
esac

# No allocation stacks in the sanitizer's bookkeeping: recording one for every allocation was a
# fifth of a run. A finding replayed (build/fuzz/fuzz/TARGET INPUT) still shows them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

# A real-time limit well above the slowest input's run: a session ends within its bounds in
# virtual time, so an input that takes this long has hung.
timeout_s=30
jobs=${FUZZ_JOBS:-1}
case "$jobs" in ''|*[!0-9]*|0) echo "FUZZ_JOBS must be a positive number" >&2; exit 64 ;; esac

# One target's run; its exit status lands in build/fuzz/<target>.status.
run_target() {
  local target=$1 status=0
  local corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus" build/fuzz/findings
  # Quick inputs get more turns: a session that waits out its bounds reads thousands of times.
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2048 \
    -entropic_scale_per_exec_time=1 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" >"build/fuzz/$target.log" 2>&1 || status=$?
  echo "$status" >"build/fuzz/$target.status"
}

rm -f build/fuzz/*.status
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  printf '\n==== %s: %s s\n' "$target" "$seconds"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units|^stat::average_exec_per_sec|fuzz check failed|ERROR:|SUMMARY:' \
    "build/fuzz/$target.log" || true
  status=$(cat "build/fuzz/$target.status" 2>/dev/null || echo "unknown")
  if [ "$status" != 0 ]; then
    failed+=("$target")
    echo "FAILED: $target (exit $status); input in build/fuzz/findings/, log in build/fuzz/$target.log" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no failures in ${#targets[@]} targets"
