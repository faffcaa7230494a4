#!/usr/bin/env bash
# The Windows program in a real window under Wine + Xvfb, read back and driven from outside:
#   - started without a controller, in English and in Chinese: title, disabled button,
#     instructions, hidden success label, progress at 0; a screenshot of each
#   - a whole update with a simulated controller, in boot-loader and in application mode:
#     click "USB Update", answer the file dialog and the confirmation, wait for the success box
#   - closing the window during an update asks first, then ends cleanly
# Usage: tools/wine-window-tests.sh <mingw-build-dir>   (Wine started by the caller, or here)
# Screenshots go to <build>/screenshots/. Exits non-zero on the first failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/mingw}" && pwd)
source tools/wine-env.sh

if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  orv_wine_start "$build"
  trap orv_wine_stop EXIT
fi
orv_wine_chinese_locale

program=$build/platform/win32/orvane-update.exe
sim_program=$build/tests/win32/orvane-update-sim.exe
probe_exe=$build/tests/win32/orv-window-probe.exe
shots=$build/screenshots
work=$build/wine/window-tests
mkdir -p "$shots" "$work"

# Bounds of the waits, in milliseconds for the probe and seconds for the shell.
readonly kWindowUpMs=20000
readonly kDialogMs=15000
readonly kUpdateMs=90000
readonly kExitS=20

failures=0
pass() { printf '  ok: %s\n' "$*"; }
fail() { printf '  FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

probe() { wine "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
value_of() { sed -n "s/^$1=//p" | head -1; }

running_pid=
start() {
  local log=$1
  shift
  wine "$@" >"$log" 2>&1 &
  running_pid=$!
}
# Waits (bounded) for the program to end; true when it ended.
wait_exit() {
  local deadline=$((SECONDS + kExitS))
  while kill -0 "$running_pid" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
  wait "$running_pid" 2>/dev/null || true
  return 0
}
stop_leftover() {
  if [ -n "$running_pid" ] && kill -0 "$running_pid" 2>/dev/null; then
    kill "$running_pid" 2>/dev/null || true
    wait "$running_pid" 2>/dev/null || true
  fi
  running_pid=
}
screenshot() {
  local id
  id=$(xdotool search --name "Orvane Update" 2>/dev/null | head -1 || true)
  if [ -n "$id" ] && import -window "$id" "$shots/$1.png" 2>/dev/null; then
    pass "screenshot $shots/$1.png"
  else
    fail "screenshot $1: no window to take"
  fi
}
expect_line() {  # expect_line <state> <key> <value> <what>
  local got
  got=$(printf '%s\n' "$1" | value_of "$2")
  if [ "$got" = "$3" ]; then pass "$4"; else fail "$4: $2 is '$got', expected '$3'"; fi
}

# --- start without a controller
check_start_without_controller() {  # <lang-tag> <button text> <instructions, escaped>
  local tag=$1 button=$2 hint=$3 state
  echo "window without a controller ($tag)"
  start "$work/start-$tag.log" "$program"
  if ! state=$(probe wait-state "$kWindowUpMs" title "Orvane Update v2.00"); then
    fail "($tag) the window did not come up with its title"; printf '%s\n' "$state" >&2
    stop_leftover; return
  fi
  expect_line "$state" title "Orvane Update v2.00" "($tag) title is text 6"
  expect_line "$state" button.enabled 0 "($tag) button disabled without a controller"
  expect_line "$state" button.text "$button" "($tag) button shows text 12"
  expect_line "$state" hint.text "$hint" "($tag) instructions show text 14"
  expect_line "$state" done.visible 0 "($tag) success label hidden"
  expect_line "$state" progress.pos 0 "($tag) progress at 0"
  screenshot "window-$tag"
  probe close >/dev/null || true
  if wait_exit; then pass "($tag) closing without an update ends the program"; else
    fail "($tag) the program did not end after close"; fi
  stop_leftover
}

# --- a whole update with the simulated controller
click_update_button() {
  local center
  center=$(probe center 1007) || { fail "no update button to click"; return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove $center click 1
}

answer_file_and_confirm() {  # <package path>
  local dialog hwnd box
  if ! dialog=$(probe wait-file-dialog "$kDialogMs"); then fail "the file dialog did not open"; return 1; fi
  hwnd=$(printf '%s\n' "$dialog" | value_of hwnd)
  probe answer-file "$hwnd" "$(winpath "$1")" >/dev/null || { fail "cannot answer the file dialog"; return 1; }
  if ! box=$(probe wait-box "$kDialogMs" "New firmware 1.05"); then
    fail "no confirmation of version 1.05"; probe wait-box 1 >&2 || true; return 1
  fi
  pass "the confirmation offers the package's version"
  probe press "$(printf '%s\n' "$box" | value_of hwnd)" 1 >/dev/null
}

# Boot-loader mode: the controller is there at start and its identification puts the version
# into the title. Application mode: it arrives once the window is up, and the identification
# on arrival puts the version into the title (at start-up the program title stays).
check_update() {  # <--boot|--app>
  local mode=$1 tag=${1#--} state box report title pos
  local event="OrvaneSimArrival$$"
  echo "update in ${tag} mode"
  rm -f "$work/$tag.dat" "$work/$tag-report.txt"
  local arrive=()
  [ "$tag" = app ] && arrive=(--arrive "$event")
  start "$work/update-$tag.log" "$sim_program" "$mode" "${arrive[@]}" \
    --package "$(winpath "$work/$tag.dat")" --report "$(winpath "$work/$tag-report.txt")"
  if [ "$tag" = app ]; then
    if ! state=$(probe wait-state "$kWindowUpMs" title "Orvane Update v2.00"); then
      fail "($tag) the window did not come up"; stop_leftover; return
    fi
    expect_line "$state" button.enabled 0 "($tag) button disabled before the controller arrives"
    probe set-event "$event" >/dev/null || { fail "($tag) cannot plug the controller"; stop_leftover; return; }
  fi
  if ! state=$(probe wait-state "$kWindowUpMs" button.enabled 1); then
    fail "($tag) the button was not enabled with a controller present"; printf '%s\n' "$state" >&2
    stop_leftover; return
  fi
  pass "($tag) controller found, button enabled"
  title=$(probe wait-state-has "$kDialogMs" title "(" | value_of title || true)
  if [[ "$title" == "Orvane Update v2.00("*"1.02"* ]]; then pass "($tag) title shows the version: '$title'"; else
    fail "($tag) title shows no version: '$title'"; fi
  click_update_button && answer_file_and_confirm "$work/$tag.dat" || { stop_leftover; return; }
  if box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
    pass "($tag) success box: $(printf '%s\n' "$box" | value_of text)"
  else
    fail "($tag) no success box"; probe wait-box 1 >&2 || true; probe state >&2 || true
    stop_leftover; return
  fi
  pos=$(probe state | value_of progress.pos)
  if [ "${pos:-0}" -gt 0 ]; then pass "($tag) progress moved to $pos"; else fail "($tag) progress did not move"; fi
  screenshot "update-$tag-success"
  probe press "$(printf '%s\n' "$box" | value_of hwnd)" 1 >/dev/null
  if probe wait-state "$kDialogMs" done.visible 1 >/dev/null; then pass "($tag) success label shown"; else
    fail "($tag) success label not shown"; fi
  probe wait-state "$kDialogMs" button.enabled 1 >/dev/null || fail "($tag) button not enabled after the update"
  probe close >/dev/null || true
  if ! wait_exit; then fail "($tag) the program did not end after close"; stop_leftover; return; fi
  report=$(cat "$work/$tag-report.txt" 2>/dev/null || echo "verdict=no report")
  if [ "$report" = "verdict=ok" ]; then pass "($tag) the controller holds exactly the package's image"; else
    fail "($tag) $report"; fi
  stop_leftover
}

check_close_during_update() {
  local state box answered=0 deadline
  echo "closing during an update"
  start "$work/close.log" "$sim_program" --boot --package "$(winpath "$work/close.dat")" \
    --report "$(winpath "$work/close-report.txt")"
  if ! probe wait-state "$kWindowUpMs" button.enabled 1 >/dev/null; then
    fail "(close) the button was not enabled"; stop_leftover; return
  fi
  click_update_button && answer_file_and_confirm "$work/close.dat" || { stop_leftover; return; }
  probe close >/dev/null
  if box=$(probe wait-box "$kDialogMs" "The new firmware is updating"); then
    pass "(close) closing during the update asks first"
  else
    fail "(close) no question on close"; stop_leftover; return
  fi
  probe press "$(printf '%s\n' "$box" | value_of hwnd)" 1 >/dev/null
  # The update stops; whatever box its end shows is answered, and the program must end.
  deadline=$((SECONDS + kExitS))
  while kill -0 "$running_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    if box=$(probe wait-box 500); then
      probe press "$(printf '%s\n' "$box" | value_of hwnd)" 1 >/dev/null || true
      answered=$((answered + 1))
    fi
  done
  if wait_exit; then pass "(close) the program ended after the update stopped ($answered box(es) answered)"; else
    fail "(close) the program did not end"; fi
  if [ -f "$work/close-report.txt" ]; then pass "(close) the program ran its end: $(cat "$work/close-report.txt")"; else
    fail "(close) the program did not run to its end (crashed?)"; fi
  stop_leftover
}

hint_en='1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\r\n\r\n2. Click "USB Update" button and select firmware file.'
hint_zh='1. 按住 LB+RB 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。'

LC_ALL=C.UTF-8 check_start_without_controller en "USB Update" "$hint_en"
LC_ALL=zh_CN.UTF-8 check_start_without_controller zh "USB 升级" "$hint_zh"
export LC_ALL=C.UTF-8
check_update --boot
check_update --app
check_close_during_update

if [ "$failures" -ne 0 ]; then
  echo "window tests: $failures check(s) failed" >&2
  exit 1
fi
echo "window tests: all passed"
