#!/usr/bin/env bash
# The shipped orvane-update.exe, through Wine's own HID driver, against the Linux command line
# on the same emulated controller: a boot-loader update of a 128 KiB image with the same reply
# latency, each program a few times in turn, and the ratio of their medians (exe / Linux).
# An update's time is taken on the controller's side: from its first output report of the update
# to its last one, once it is back from its restart and the program has read its new version (a
# window that does not look at the returned controller ends its span at the restart).
#
#   tools/wine-hid-bench.sh            3 rounds; ORV_HID_BENCH_ROUNDS=N for more
# Builds and starts what it needs as tools/wine-hid-tests.sh does (same prefix and bus).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly kBenchBytes=$((128 * 1024))
readonly kLatencyUs=1000
readonly kCliLimitS=300
rounds=${ORV_HID_BENCH_ROUNDS:-3}

pass() { :; }
fail() { echo "wine-hid-bench: $*" >&2; exit 1; }
source tools/wine-hid-env.sh
orv_hid_start >&2

package=$work/bench.dat
bus package "$package" "$kBenchBytes" boot || fail "$reply"

# The Linux program gets a bus of its own, the same emulation with the same controller: on Wine's
# bus, Wine's device host holds every node open as a second reader, and the emulated node's one
# doorbell rings for one reader at a time (hidraw's files each have their own).
linux_bus_dir=$(mktemp -d /tmp/orv-hid-bench-XXXXXX)
mkfifo "$linux_bus_dir/in" "$linux_bus_dir/out"
env -u LD_PRELOAD -u UMOCKDEV_DIR "$(dirname "$linux_program")/tests/e2e/orv-hid-bus" \
  <"$linux_bus_dir/in" >"$linux_bus_dir/out" 2>"$hid/bench-bus.log" &
linux_bus_pid=$!
exec {linux_in}>"$linux_bus_dir/in" {linux_out}<"$linux_bus_dir/out"
stop_linux_bus() {
  { echo quit >&"$linux_in"; } 2>/dev/null || true
  wait "$linux_bus_pid" 2>/dev/null || true
  rm -rf "$linux_bus_dir"
  orv_hid_stop
}
trap stop_linux_bus EXIT
linux_bus() {
  echo "$*" >&"$linux_in"
  read -t "$kBusS" -r reply <&"$linux_out" || { reply="error: no answer to '$*'"; return 1; }
  [[ "$reply" == ok* ]]
}
read -t "$kBusS" -r line <&"$linux_out" && [[ "$line" == "root "* ]] || fail "the Linux program's bus did not start"
linux_testbed=${line#root }
linux_bus package "$package" "$kBenchBytes" boot || fail "$reply"

# One update by the Linux command line: its time in ms in $took.
took=
run_cli() {
  linux_bus plug boot "$kLatencyUs" && linux_bus mark || fail "$reply"
  UMOCKDEV_DIR=$linux_testbed timeout "$kCliLimitS" "$linux_program" --package "$package" --yes \
    >"$work/bench-cli.log" 2>&1 || fail "the Linux program failed: $(tail -3 "$work/bench-cli.log")"
  linux_bus check || fail "$reply"
  [ "$(field flash)" = same ] && [ "$(field mode)" = app ] || fail "after the Linux program: $reply"
  took=$(field span_ms)
}

# One update by the window, clicked through: its time in ms in $took.
run_exe() {
  local dialog box
  bus plug boot "$kLatencyUs" || fail "$reply"
  start_program bench-exe
  wait_identified bench "Orvane Update v2.00(Fw v1.02)"
  click 1007 || fail "no update button"
  dialog=$(probe wait-file-dialog "$kDialogMs") || fail "no file dialog"
  probe answer-file "$(box_hwnd "$dialog")" "$(winpath "$package")" >/dev/null || fail "file dialog"
  box=$(probe wait-box "$kDialogMs" "New firmware 1.10") || fail "no version question"
  bus mark || fail "$reply"
  click 1 "$(box_hwnd "$box")"
  box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!") || fail "no success box"
  click 1 "$(box_hwnd "$box")"
  # Back from its restart: the window's own look at it, where it takes one, ends the span.
  bus wait-back app "$kBackMs" || fail "$reply"
  probe wait-state-has "$kBackMs" title "GamePad V1.10" >/dev/null ||
    echo "wine-hid-bench: the window did not show the new version (its span ends at the restart)" >&2
  bus check || fail "$reply"
  [ "$(field flash)" = same ] || fail "after the exe: $reply"
  took=$(field span_ms)
  probe close >/dev/null || true
  wait_exit || stop_leftover
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cli_times=()
exe_times=()
for round in $(seq 1 "$rounds"); do
  run_cli
  cli_times+=("$took")
  run_exe
  exe_times+=("$took")
  echo "round $round: Linux ${cli_times[-1]} ms, exe ${exe_times[-1]} ms" >&2
done
cli=$(printf '%s\n' "${cli_times[@]}" | median)
exe=$(printf '%s\n' "${exe_times[@]}" | median)
echo "## The shipped exe through Wine's HID driver against the Linux command line"
echo
echo "Boot-loader update of a $((kBenchBytes / 1024)) KiB image, the same emulated controller, $((kLatencyUs / 1000)) ms per report each way; $rounds rounds, medians (controller's side: first to last output report, the restart and the new version's check included)."
echo
echo "| program | median ms | runs (ms) |"
echo "| --- | ---: | --- |"
echo "| orvane-update (Linux command line) | $cli | ${cli_times[*]} |"
echo "| orvane-update.exe (Wine 8, winebus over hidraw) | $exe | ${exe_times[*]} |"
echo
echo "exe / Linux: $(awk -v a="$exe" -v b="$cli" 'BEGIN { printf "%.3f", a / b }')"
