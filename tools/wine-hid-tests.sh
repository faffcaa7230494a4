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

# The image: whole 46-byte chunks, so that no tail is written past the erased pages.
readonly kImageBytes=3680
# The output report on which the controller is pulled out: past identification and erase, in
# the middle of the image's writes (80 of them).
readonly kUnplugReport=60

source tools/wine-hid-env.sh

failures=0
keep_window=0
passed=0
failed=0
pass() { printf '  ok: %s\n' "$*"; }
fail() { printf '  FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }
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
    failed=$((failed + 1)); echo "  case failed: $name" >&2; orv_hid_where >&2; fi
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

orv_hid_start
orv_hid_step "the shipped program on Wine's HID stack"
run_case "boot-loader update, the controller there at start" case_boot_at_start
run_case "the restart after the end command shows the new version" case_restart_shows_new_version
run_case "application-mode update, the controller plugged in after the window is up" case_app_arriving
run_case "unplugged in the middle of the image: a bounded failure" case_unplugged_mid_image

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
