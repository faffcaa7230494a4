#!/usr/bin/env bash
# The shipped orvane-update.exe (not the simulated build) through Wine's own HID stack: Wine's
# winebus.sys finds the emulated hidraw controller (tests/e2e/HidBusServer.cpp, under umockdev's
# preload) through libudev, and the program's SetupDi search, HidD calls and overlapped reports
# reach it as they would a controller on Windows. Each case is driven as a user would (clicks;
# the window and its boxes read back by the window probe), keeps its screenshots and checks the
# controller's flash byte for byte:
#   - a boot-loader update, the controller there at start
#   - the restart after the end command: back in its application firmware, the title showing
#     the new version
#   - an application-mode update, the controller plugged in once the window is up
#   - the controller unplugged in the middle of the image: a failure box saying what the
#     controller holds and what to do, the window ready again, nothing hanging
# Builds what it needs (the mingw exe and the window probe; orv-hid-bus on the Linux preset
# ORV_LINUX_PRESET, default "default"), starts its own display, prefix (under
# build/mingw/hid) and Wine server. Screenshots go to build/mingw/hid/screenshots.
# Ends with "N passed, M failed" (cases), non-zero when M > 0.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ORV_JOBS:-2}
linux_preset=${ORV_LINUX_PRESET:-default}
build=build/mingw
linux_build=build/$linux_preset
step() { printf '\n==== %s ====\n' "$*"; }

step "build (mingw: orvane-update.exe, the window probe; $linux_preset: orv-hid-bus)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$jobs" --target orvane-update orv-window-probe
cmake --preset "$linux_preset" >/dev/null
cmake --build --preset "$linux_preset" -j"$jobs" --target orv-hid-bus

build=$(cd "$build" && pwd)
hid=$build/hid
program=$build/orvane-update.exe
probe_exe=$build/tests/win32/orv-window-probe.exe
shots=$hid/screenshots
work=$hid/cases
rm -rf "$work"
mkdir -p "$shots" "$work"

# Bounds of the waits, in milliseconds for the probe and seconds for the shell.
readonly kWindowUpMs=30000
readonly kDialogMs=15000
readonly kUpdateMs=90000
readonly kBackMs=20000
readonly kBusS=30
readonly kExitS=20
# The image: whole 46-byte chunks, so that no tail is written past the erased pages.
readonly kImageBytes=3680
# The output report on which the controller is pulled out: past identification and erase, in
# the middle of the image's writes (80 of them).
readonly kUnplugReport=60

source tools/wine-env.sh

# --- the emulated bus, one for the whole run: Wine's services read its folder once
coproc BUS { exec "$linux_build/tests/e2e/orv-hid-bus" 2>"$hid/bus.log"; }
bus_pid=$BUS_PID
cleanup() {
  orv_wine_stop
  if kill -0 "$bus_pid" 2>/dev/null; then
    { echo quit >&"${BUS[1]}"; } 2>/dev/null || kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
reply=
bus() {
  echo "$*" >&"${BUS[1]}"
  if ! read -t "$kBusS" -r reply <&"${BUS[0]}"; then
    reply="error: no answer from orv-hid-bus within $kBusS s to '$*'"
    return 1
  fi
  [[ "$reply" == ok* ]]
}
if ! read -t "$kBusS" -r line <&"${BUS[0]}" || [[ "$line" != "root "* ]]; then
  echo "orv-hid-bus did not start: $(cat "$hid/bus.log")" >&2
  exit 1
fi
testbed=${line#root }

step "Wine: display, prefix and services on the emulated bus"
# Wine 8's winebus starts its udev bus only when its SDL bus is off or loads: off here.
ORV_WINE_EXTRA_REG=('[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\winebus]'
                    '"Enable SDL"=dword:00000000' '')
orv_wine_display "$hid"
timeout 20 wineserver -k >/dev/null 2>&1 || true
orv_wine_prefix
export LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=$testbed
# winedevice.exe opens hidraw nodes without O_NOCTTY, as a session leader, and the emulated
# node is a pseudo-terminal: the emulation gives each node a session of its own before it is
# announced (HidrawBus.cpp, HoldTerminal), so that it never becomes Wine's controlling terminal
# and its hang-up at the controller's restart sends Wine's HID host no SIGHUP. (Ignoring SIGHUP
# here would not do: Wine's services do not keep an ignored SIGHUP.)
orv_wine_services

# --- driving the window
failures=0
keep_window=0
passed=0
failed=0
pass() { printf '  ok: %s\n' "$*"; }
fail() { printf '  FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }
probe() { wine "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
value_of() { sed -n "s/^$1=//p" | head -1; }
field() { printf '%s\n' "$reply" | tr ' ' '\n' | value_of "$1"; }

running_pid=
start_program() {
  wine "$program" >"$work/$1.log" 2>&1 &
  running_pid=$!
}
wait_exit() {
  local deadline=$((SECONDS + kExitS))
  while kill -0 "$running_pid" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
  wait "$running_pid" 2>/dev/null || true
}
stop_leftover() {
  if [ -n "$running_pid" ] && kill -0 "$running_pid" 2>/dev/null; then
    kill "$running_pid" 2>/dev/null || true
    wait "$running_pid" 2>/dev/null || true
  fi
  running_pid=
}
close_window() {  # <tag>
  probe close >/dev/null || true
  if wait_exit; then pass "($1) the program ended on close"; else fail "($1) the program did not end on close"; fi
  stop_leftover
}
screenshot_screen() {
  if import -window root "$shots/$1.png" 2>/dev/null; then pass "screenshot $shots/$1.png"; else
    fail "screenshot $1: the screen could not be taken"; fi
}
click() {  # <id> [box hwnd]
  local center
  center=$(probe center "$@") || return 1
  # shellcheck disable=SC2086
  xdotool mousemove $center click 1
}
box_hwnd() { printf '%s\n' "$1" | value_of hwnd; }
box_text() { printf '%s\n' "$1" | value_of text; }

# Runs one case: passed when none of its checks failed. The program is ended after it unless the
# case leaves its window to the next one (keep_window=1).
run_case() {  # <name> <function> [arguments...]
  local name=$1 before=$failures
  shift
  echo "case: $name"
  keep_window=0
  "$@" || keep_window=0
  [ "$keep_window" = 1 ] || stop_leftover
  if [ "$failures" -eq "$before" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "  case failed: $name" >&2; fi
}

# The program's window up with the controller identified: its version in the title, the button
# enabled.
wait_identified() {  # <tag> <title>
  local state
  if ! state=$(probe wait-state "$kWindowUpMs" title "$2"); then
    fail "($1) the controller was not identified as '$2'"; probe state >&2 || true; return 1
  fi
  if ! probe wait-state "$kDialogMs" button.enabled 1 >/dev/null; then
    fail "($1) the button was not enabled with the controller there"; return 1
  fi
  pass "($1) the controller found: '$2', button enabled"
}

# Presses "USB Update", picks the package in the file dialog and answers OK to the version
# question.
choose_package() {  # <tag> <package>
  local dialog box
  click 1007 || { fail "($1) no update button to click"; return 1; }
  if ! dialog=$(probe wait-file-dialog "$kDialogMs"); then fail "($1) the file dialog did not open"; return 1; fi
  probe answer-file "$(box_hwnd "$dialog")" "$(winpath "$2")" >/dev/null || {
    fail "($1) cannot answer the file dialog"; return 1; }
  if ! box=$(probe wait-box "$kDialogMs" "New firmware 1.10 and current is 1.02"); then
    fail "($1) no version question"; probe boxes >&2 || true; return 1
  fi
  pass "($1) the version question: $(box_text "$box")"
  click 1 "$(box_hwnd "$box")"
}

# The success box, and the controller's flash holding the image byte for byte.
expect_success() {  # <tag>
  local box
  if ! box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
    fail "($1) no success box"; probe boxes >&2 || true; probe state >&2 || true; return 1
  fi
  pass "($1) success box: $(box_text "$box")"
  screenshot_screen "$1-success"
  click 1 "$(box_hwnd "$box")"
  bus check || { fail "($1) $reply"; return 1; }
  if [ "$(field flash)" = same ] && [ "$(field violations)" = 0 ]; then
    pass "($1) the controller's flash holds the image byte for byte ($(field reports) reports)"
  else
    fail "($1) the controller: $reply"
  fi
}

case_boot_at_start() {
  local tag=boot-start package=$work/boot-start.dat
  bus package "$package" "$kImageBytes" && bus plug boot || { fail "($tag) $reply"; return 1; }
  start_program "$tag"
  wait_identified "$tag" "Orvane Update v2.00(Fw v1.02)" || return 1
  choose_package "$tag" "$package" || return 1
  expect_success "$tag" && keep_window=1
}

# Follows the boot-loader case, whose window is still up: the controller restarted after the
# end command and is back, in its new application firmware.
case_restart_shows_new_version() {
  local tag=restart state
  [ -n "$running_pid" ] || { fail "($tag) no window left by the boot-loader update"; return 1; }
  bus wait-back app "$kBackMs" || { fail "($tag) $reply"; return 1; }
  if state=$(probe wait-state-has "$kBackMs" title "GamePad V1.10"); then
    pass "($tag) the title shows the new version: '$(printf '%s\n' "$state" | value_of title)'"
  else
    fail "($tag) the title does not show the new version"; probe state >&2 || true; return 1
  fi
  bus check || { fail "($tag) $reply"; return 1; }
  if [ "$(field mode)" = app ] && [ "$(field version)" = 0x0000006e ] && [ "$(field flash)" = same ]; then
    pass "($tag) the controller runs firmware 1.10 and still holds the image"
  else
    fail "($tag) the controller: $reply"
  fi
  probe wait-state "$kDialogMs" button.enabled 1 >/dev/null || fail "($tag) the button is not enabled again"
  screenshot_screen "$tag-new-version"
  close_window "$tag"
}

case_app_arriving() {
  local tag=app-arrive package=$work/app-arrive.dat state
  bus package "$package" "$kImageBytes" && bus unplug || { fail "($tag) $reply"; return 1; }
  start_program "$tag"
  if ! state=$(probe wait-state "$kWindowUpMs" title "Orvane Update v2.00"); then
    fail "($tag) the window did not come up"; return 1
  fi
  if [ "$(printf '%s\n' "$state" | value_of button.enabled)" = 0 ]; then
    pass "($tag) no controller yet: the button is disabled"
  else
    fail "($tag) the button is enabled without a controller"
  fi
  bus plug app || { fail "($tag) $reply"; return 1; }
  wait_identified "$tag" "Orvane Update v2.00(GamePad V1.02)" || return 1
  choose_package "$tag" "$package" || return 1
  expect_success "$tag" || return 1
  close_window "$tag"
}

case_unplugged_mid_image() {
  local tag=unplugged package=$work/unplugged.dat box text
  bus package "$package" "$kImageBytes" && bus plug boot && bus unplug-at "$kUnplugReport" ||
    { fail "($tag) $reply"; return 1; }
  start_program "$tag"
  wait_identified "$tag" "Orvane Update v2.00(Fw v1.02)" || return 1
  choose_package "$tag" "$package" || return 1
  if ! box=$(probe wait-box "$kUpdateMs" "Firmware update failure"); then
    fail "($tag) no failure box"; probe boxes >&2 || true; probe state >&2 || true; return 1
  fi
  text=$(box_text "$box")
  case "$text" in
    "Firmware update failure"*"unplugged during the update"*"try the update again"*)
      pass "($tag) the failure box: $text" ;;
    *) fail "($tag) the failure box does not say the state and what to do: $text" ;;
  esac
  screenshot_screen "$tag-failure"
  click 1 "$(box_hwnd "$box")"
  if probe wait-state "$kDialogMs" title "Orvane Update v2.00" >/dev/null &&
     probe wait-state "$kDialogMs" button.enabled 0 >/dev/null; then
    pass "($tag) the window is back without a controller"
  else
    fail "($tag) the window did not come back to no controller"; probe state >&2 || true
  fi
  bus check || { fail "($tag) $reply"; return 1; }
  if [ "$(field plugged)" = 0 ] && [ "$(field flash)" != same ] && [ "$(field reports)" = "$kUnplugReport" ]; then
    pass "($tag) the controller took the image up to report $kUnplugReport and no more ($(field flash))"
  else
    fail "($tag) the controller: $reply"
  fi
  close_window "$tag"
}

step "the shipped program on Wine's HID stack"
run_case "boot-loader update, the controller there at start" case_boot_at_start
run_case "the restart after the end command shows the new version" case_restart_shows_new_version
run_case "application-mode update, the controller plugged in after the window is up" case_app_arriving
run_case "unplugged in the middle of the image: a bounded failure" case_unplugged_mid_image

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
