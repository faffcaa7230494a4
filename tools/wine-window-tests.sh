#!/usr/bin/env bash
# The Windows program in a real window under Wine + Xvfb, read back and driven from outside:
#   - started without a controller, in English and in Chinese: title, disabled button,
#     instructions, hidden success label, progress at 0; a screenshot of each
#   - a whole update with a simulated controller, in boot-loader and in application mode, each
#     with the controller there at start and arriving later: the version in the title, Enter
#     (or a click) on "USB Update", the file dialog, the confirmation with the controller's
#     version beside the package's, the success box
#   - a package without an image for this controller: a box names the controller and the
#     controllers the package is for
#   - two updates in one session: after the controller restarted into its application firmware,
#     a package with only the boot loader's image is refused at the second press
#   - a package that is older: a warning before the version question, whose Enter is Cancel;
#     OK, then the version question, writes it
#   - closing the window during an update (held at a known point): Enter on the question keeps
#     the update going; OK stops it and says what the controller holds now before the window
#     goes; an update that ends under the open question closes it before its result box
#   - the shipped exe's version resource, field by field, as Explorer reads it
#   - the window centred on the work area; Enter never closes it, and on the focused button
#     presses it; the taskbar button's progress set (or left out where Wine lacks it)
#   - one set of verdicts with the Linux programs (tests/data/verdict-rows.tsv): after an update
#     the controller back as updated, in its boot loader or with another version, and a checksum
#     file beside the package that matches, does not or gives no sum
#   - the window at 144 dots per inch: 1.5 times as large, and a screenshot of it
#   - a command line the program does not take: a box says what is wrong and what it takes,
#     and the program ends (exit 64) without its window
#   - the question which of two controllers to update, in English, in Chinese and at 144 dots
#     per inch: its rows, answered with Down and Enter, or Escape; screenshots of each
#   - --record and --trace on an update: the trace file holds the diagnostic lines, and the
#     recording replays with the Linux program's --replay (the Linux build beside this one)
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

program=$build/orvane-update.exe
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

# The release version and copyright, from the header the build generates from the project's
# VERSION: the one source that the resource must show.
version=$(sed -n 's/^#define ORV_VERSION_STRING "\(.*\)"$/\1/p' "$build/generated/orv_version.h")
copyright=$(sed -n 's/^#define ORV_COPYRIGHT "\(.*\)"$/\1/p' "$build/generated/orv_version.h")
# The window's size at 96 dots per inch, measured by the first start, for the 144 dpi check.
window_size_96=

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
# The same, keeping the program's exit code in exit_code.
exit_code=
wait_exit_code() {
  local deadline=$((SECONDS + kExitS))
  while kill -0 "$running_pid" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
  exit_code=0
  wait "$running_pid" 2>/dev/null || exit_code=$?
  running_pid=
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
# The whole screen: the window and the box in front of it.
screenshot_screen() {
  if import -window root "$shots/$1.png" 2>/dev/null; then pass "screenshot $shots/$1.png"; else
    fail "screenshot $1: the screen could not be taken"; fi
}
# The keyboard as a user's: X delivers the key to the window that has the focus.
key() { xdotool key "$1"; }
# A click on button `id` of window `hwnd` (a box), where a user's mouse would click it.
click_box_button() {  # <hwnd> <id>
  local center
  center=$(probe center "$2" "$1") || return 1
  # shellcheck disable=SC2086
  xdotool mousemove $center click 1
}
box_hwnd() { printf '%s\n' "$1" | value_of hwnd; }
box_text() { printf '%s\n' "$1" | value_of text; }
report_value() { value_of "$2" <"$1" 2>/dev/null || true; }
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
  [ "$tag" = en ] && check_centred
  probe close >/dev/null || true
  if wait_exit; then pass "($tag) closing without an update ends the program"; else
    fail "($tag) the program did not end after close"; fi
  stop_leftover
}

# --- the window's place: centred on the work area (the template alone puts it at 0,0)
rect_field() { printf '%s\n' "$1" | value_of "$2" | awk -v i="$3" '{ print $i }'; }
check_centred() {
  local geometry wl wt wr wb al at ar ab dx dy
  geometry=$(probe geometry) || { fail "no window to measure"; return; }
  read -r wl wt wr wb <<<"$(printf '%s\n' "$geometry" | value_of window)"
  read -r al at ar ab <<<"$(printf '%s\n' "$geometry" | value_of work)"
  # Centres compared in doubled units: a one-pixel rounding either way is centred.
  dx=$(((wl + wr) - (al + ar))); dy=$(((wt + wb) - (at + ab)))
  if [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] && [ "$wl" -ge "$al" ] && [ "$wt" -ge "$at" ]; then
    pass "window centred on the work area: window $wl,$wt-$wr,$wb, work area $al,$at-$ar,$ab"
  else
    fail "window not centred: window $wl,$wt-$wr,$wb, work area $al,$at-$ar,$ab"
  fi
  window_size_96="$((wr - wl)) $((wb - wt))"
}

# --- the version resource of the shipped exe, as Explorer's Details tab reads it
check_version_resource() {
  local fields key expected got
  echo "version resource of $(basename "$program")"
  if ! fields=$(probe version "$(winpath "$program")"); then fail "the exe has no version resource"; return; fi
  while IFS='|' read -r key expected; do
    got=$(printf '%s\n' "$fields" | value_of "$key")
    if [ "$got" = "$expected" ]; then pass "version field $key = '$got'"; else
      fail "version field $key is '$got', expected '$expected'"; fi
  done <<EOF_FIELDS
file.fixed|$version.0
product.fixed|$version.0
ProductName|Orvane Update
FileVersion|$version
ProductVersion|$version
FileDescription|Orvane Update: firmware updater for the Orvane USB game controller
LegalCopyright|$copyright
CompanyName|Orvane
OriginalFilename|orvane-update.exe
EOF_FIELDS
}

# --- the keyboard: Enter presses the focused button and never closes the window
press_enter_on_focused_button() {  # <tag>
  local focus
  if ! focus=$(probe focus); then fail "($1) no window to press Enter in"; return 1; fi
  if [ "$(printf '%s\n' "$focus" | value_of focus.id)" != 1007 ]; then
    fail "($1) the enabled update button has no keyboard focus: $(printf '%s ' $focus)"; return 1
  fi
  # The dialog manager presses the focused button on Enter only when it is the default one.
  if [ "$(printf '%s\n' "$focus" | value_of focus.default)" != 1 ]; then
    fail "($1) the focused update button is not the default button: Enter would not press it"
  else
    pass "($1) the update button has the keyboard focus, as the default button"
  fi
  key Return
}

# --- the taskbar button's progress: set through the taskbar's interface, or left out quietly
check_taskbar() {  # <tag> <trace file>
  local tag=$1 trace=$2
  if grep -q 'taskbar progress: not available' "$trace"; then
    pass "($tag) taskbar progress skipped without a word: $(grep -m1 'taskbar progress' "$trace" | sed 's/^[^:]*: //')"
  elif grep -q 'taskbar progress: normal (0x00000000)' "$trace"; then
    if grep -A1000 'taskbar progress: normal' "$trace" | grep -q 'taskbar progress: none (0x00000000)'; then
      pass "($tag) taskbar progress shown while writing and cleared at the end"
    else
      fail "($tag) the taskbar progress was not cleared at the end"
    fi
  else
    fail "($tag) neither taskbar progress nor its absence traced: $(grep 'taskbar' "$trace" | head -3)"
  fi
}

# --- the window at 144 dots per inch (150 %): per-monitor aware, so drawn at that scale
set_dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
check_dpi_144() {
  local geometry wl wt wr wb width height width96 height96 dpi
  echo "window at 144 dots per inch"
  if [ -z "$window_size_96" ]; then fail "(144 dpi) no size at 96 dpi to compare with"; return; fi
  read -r width96 height96 <<<"$window_size_96"
  set_dpi 144
  start "$work/dpi144.log" "$program"
  if ! probe wait-state "$kWindowUpMs" title "Orvane Update v2.00" >/dev/null; then
    fail "(144 dpi) the window did not come up"; stop_leftover; set_dpi 96; return
  fi
  geometry=$(probe geometry)
  read -r wl wt wr wb <<<"$(printf '%s\n' "$geometry" | value_of window)"
  dpi=$(printf '%s\n' "$geometry" | value_of dpi)
  width=$((wr - wl)); height=$((wb - wt))
  # The dialog's units follow its font, which follows the scale: 1.5 times, give or take the
  # frame and the font's rounding (1.35 to 1.65).
  if [ $((width * 100)) -ge $((width96 * 135)) ] && [ $((width * 100)) -le $((width96 * 165)) ] &&
     [ $((height * 100)) -ge $((height96 * 135)) ] && [ $((height * 100)) -le $((height96 * 165)) ]; then
    pass "(144 dpi) window ${width}x${height}, at 96 dpi ${width96}x${height96} (program sees $dpi dpi)"
  else
    fail "(144 dpi) window ${width}x${height} is not 1.5 times ${width96}x${height96} (program sees $dpi dpi)"
  fi
  screenshot "window-en-144dpi"
  probe close >/dev/null || true
  wait_exit || fail "(144 dpi) the program did not end after close"
  stop_leftover
  set_dpi 96
}

# --- a whole update with the simulated controller
click_update_button() {
  local center
  center=$(probe center 1007) || { fail "no update button to click"; return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove $center click 1
}

answer_file() {  # <package path>
  local dialog
  if ! dialog=$(probe wait-file-dialog "$kDialogMs"); then fail "the file dialog did not open"; return 1; fi
  probe answer-file "$(box_hwnd "$dialog")" "$(winpath "$1")" >/dev/null || {
    fail "cannot answer the file dialog"; return 1; }
}

# The confirmation shows the package's version and, beside it, the controller's.
answer_file_and_confirm() {  # <package path> [version offered]
  local box offered="New firmware ${2:-1.05} and current is 1.02"
  answer_file "$1" || return 1
  if ! box=$(probe wait-box "$kDialogMs" "$offered"); then
    fail "no confirmation '$offered'"; probe boxes >&2 || true; return 1
  fi
  pass "the confirmation offers the package's version beside the controller's: $(box_text "$box")"
  click_box_button "$(box_hwnd "$box")" 1
}

# Starts the simulated program and waits for its window with the controller identified: there
# at start, or arriving once the window is up (Enter before it arrives must not close it).
start_with_controller() {  # <tag> <boot|app> <start|arrive> <program arguments...>
  local tag=$1 mode=$2 order=$3 state
  shift 3
  local event="OrvaneSimArrival$$"
  local arrive=()
  [ "$order" = arrive ] && arrive=(--arrive "$event")
  start "$work/$tag.log" "$sim_program" "--$mode" "${arrive[@]}" "$@"
  if [ "$order" = arrive ]; then
    if ! state=$(probe wait-state "$kWindowUpMs" title "Orvane Update v2.00"); then
      fail "($tag) the window did not come up"; stop_leftover; return 1
    fi
    expect_line "$state" button.enabled 0 "($tag) button disabled before the controller arrives"
    # Enter with no button to press: the window must stay. The arrival is posted after it, so
    # the window that sees the controller has already taken the Enter.
    key Return
    probe set-event "$event" >/dev/null || { fail "($tag) cannot plug the controller"; stop_leftover; return 1; }
  fi
  if ! state=$(probe wait-state "$kWindowUpMs" button.enabled 1); then
    fail "($tag) the button was not enabled with a controller present"; printf '%s\n' "$state" >&2
    stop_leftover; return 1
  fi
  pass "($tag) controller found, button enabled"
  [ "$order" = arrive ] && pass "($tag) Enter without a button to press left the window open"
  return 0
}

# A whole update. The title shows the controller's version in both modes and both orders; the
# button is pressed by Enter (it has the focus) or by a click.
check_update() {  # <boot|app> <start|arrive> <key|click> [record]
  local mode=$1 order=$2 press=$3 tag="$1-$2" record=${4:-} box title pos report
  local recording=()
  [ -n "$record" ] && recording=(--record "$(winpath "$work/$tag.jsonl")")
  echo "update in ${mode} mode, the controller $( [ "$order" = start ] && echo there at start || echo arriving), pressed by $press"
  rm -f "$work/$tag.dat" "$work/$tag-report.txt" "$work/$tag-trace.txt" "$work/$tag.jsonl"
  start_with_controller "$tag" "$mode" "$order" --package "$(winpath "$work/$tag.dat")" \
    --report "$(winpath "$work/$tag-report.txt")" --trace "$(winpath "$work/$tag-trace.txt")" \
    "${recording[@]}" || return
  title=$(probe wait-state-has "$kDialogMs" title "(" | value_of title || true)
  if [[ "$title" == "Orvane Update v2.00("*"1.02)" ]]; then pass "($tag) title shows the version: '$title'"; else
    fail "($tag) title shows no version: '$title'"; fi
  if [ "$press" = key ]; then
    press_enter_on_focused_button "$tag" || { stop_leftover; return; }
  else
    click_update_button || { stop_leftover; return; }
  fi
  answer_file_and_confirm "$work/$tag.dat" || { stop_leftover; return; }
  if [ "$press" = key ]; then
    if probe state >/dev/null; then pass "($tag) Enter pressed the button and the window stayed open"; else
      fail "($tag) the window closed on Enter"; fi
  fi
  if box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
    pass "($tag) success box: $(box_text "$box")"
  else
    fail "($tag) no success box"; probe boxes >&2 || true; probe state >&2 || true
    stop_leftover; return
  fi
  pos=$(probe state | value_of progress.pos)
  if [ "${pos:-0}" -gt 0 ]; then pass "($tag) progress moved to $pos"; else fail "($tag) progress did not move"; fi
  screenshot_screen "update-$tag-success"
  click_box_button "$(box_hwnd "$box")" 1
  if probe wait-state "$kDialogMs" done.visible 1 >/dev/null; then pass "($tag) success label shown"; else
    fail "($tag) success label not shown"; fi
  probe wait-state "$kDialogMs" button.enabled 1 >/dev/null || fail "($tag) button not enabled after the update"
  probe close >/dev/null || true
  if ! wait_exit; then fail "($tag) the program did not end after close"; stop_leftover; return; fi
  report=$(report_value "$work/$tag-report.txt" verdict)
  if [ "$report" = ok ]; then pass "($tag) the controller holds exactly the package's image"; else
    fail "($tag) verdict: ${report:-no report}"; fi
  check_taskbar "$tag" "$work/$tag-trace.txt"
  [ -n "$record" ] && check_replay "$tag"
  stop_leftover
}

# The Linux program that replays a Windows recording: ORV_LINUX_PROGRAM, or the release or
# default build beside this one.
linux_program() {
  local candidate
  for candidate in "${ORV_LINUX_PROGRAM:-}" "$build/../release/orvane-update" "$build/../default/orvane-update"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { printf '%s\n' "$candidate"; return 0; }
  done
  return 1
}

# The recording of an update made under Wine, played by the Linux program with its package:
# the same requests, and the run's end.
check_replay() {  # <tag>
  local tag=$1 replayer output
  if ! head -1 "$work/$tag.jsonl" 2>/dev/null | grep -q '"format":"orvane-recording"'; then
    fail "($tag) no recording in $work/$tag.jsonl"; return
  fi
  pass "($tag) --record wrote a recording: $(head -c 120 "$work/$tag.jsonl")"
  if ! replayer=$(linux_program); then
    printf '  skipped: (%s) no Linux build to replay the recording with\n' "$tag"; return
  fi
  if output=$(timeout 120 "$replayer" --replay "$work/$tag.jsonl" --package "$work/$tag.dat" 2>&1); then
    pass "($tag) the Linux program replays it: $(printf '%s\n' "$output" | grep 'Replay:' | head -1)"
  else
    fail "($tag) the Linux program does not replay it:"; printf '%s\n' "$output" | tail -5 >&2
  fi
}

# --- the question which of several controllers to update
chooser_width=
check_chooser() {  # <tag> <title> <keys...>: the answer expected is the report's "chosen"
  local tag=$1 title=$2 expected=$3 box text id width
  shift 3
  echo "which of two controllers ($tag)"
  rm -f "$work/choose-$tag.txt"
  start "$work/choose-$tag.log" "$sim_program" --choose --report "$(winpath "$work/choose-$tag.txt")"
  if ! box=$(probe wait-box "$kWindowUpMs"); then
    fail "($tag) the question did not come up"; probe boxes >&2 || true; stop_leftover; return
  fi
  pass "($tag) the question: $(box_text "$box")"
  if [ "$(printf '%s\n' "$box" | value_of title)" = "$title" ]; then pass "($tag) titled '$title'"; else
    fail "($tag) titled '$(printf '%s\n' "$box" | value_of title)', expected '$title'"; fi
  id=$(xdotool search --name "^$title\$" 2>/dev/null | head -1 || true)
  width=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
  [ "$tag" = en ] && chooser_width=$width
  if [ "$tag" = en-144dpi ] && [ -n "$chooser_width" ] && [ -n "$width" ]; then
    if [ $((width * 100)) -ge $((chooser_width * 135)) ] && [ $((width * 100)) -le $((chooser_width * 165)) ]; then
      pass "($tag) the question is ${width} pixels wide, at 96 dpi $chooser_width"
    else
      fail "($tag) the question is ${width} pixels wide, not 1.5 times $chooser_width"
    fi
  fi
  screenshot_screen "choose-$tag"
  for key_name in "$@"; do key "$key_name"; done
  if ! wait_exit; then fail "($tag) the question did not close on $*"; stop_leftover; return; fi
  if [ "$(report_value "$work/choose-$tag.txt" listed)" != 2 ]; then
    fail "($tag) the question did not list the two controllers"; fi
  text=$(report_value "$work/choose-$tag.txt" chosen)
  if [ "$text" = "$expected" ]; then pass "($tag) $* answers '$expected'"; else
    fail "($tag) $* answered '${text:-nothing}', expected '$expected'"; fi
}

# --- a command line the program does not take
check_bad_arguments() {
  local box text expected code
  echo "a command line the program does not take"
  start "$work/bad-arguments.log" "$program" --record --trace "$(winpath "$work/never.txt")"
  if ! box=$(probe wait-box "$kWindowUpMs" "--record"); then
    fail "no box for a --record without its file"; probe boxes >&2 || true; stop_leftover; return
  fi
  text=$(box_text "$box")
  for expected in "--record needs a file name" "no controller was touched" "--record FILE" "--trace FILE"; do
    if [[ "$text" == *"$expected"* ]]; then pass "the box says '$expected'"; else
      fail "the box does not say '$expected': $text"; fi
  done
  if probe state >/dev/null 2>&1; then fail "the window opened despite the wrong command line"; else
    pass "no window: nothing was looked at"; fi
  screenshot_screen "bad-arguments"
  key Return
  if ! wait_exit_code; then fail "the program did not end after the box"; stop_leftover; return; fi
  if [ "$exit_code" = 64 ]; then pass "Enter closes the box and the program ends with exit 64"; else
    fail "the program ended with exit $exit_code, expected 64"; fi
  if [ -e "$work/never.txt" ]; then fail "--trace's file was made though the command line was refused"; else
    pass "no file was made"; fi
}

# A package with images for other controllers only: the window says so, names this controller
# and those the package is for, and is ready again; nothing is written.
check_no_image() {
  local tag=no-image box text
  echo "a package without an image for this controller"
  rm -f "$work/$tag.dat" "$work/$tag-report.txt"
  start_with_controller "$tag" boot start --foreign-package "$(winpath "$work/$tag.dat")" \
    --report "$(winpath "$work/$tag-report.txt")" || return
  click_update_button && answer_file "$work/$tag.dat" || { stop_leftover; return; }
  if ! box=$(probe wait-box "$kDialogMs" "holds no image for this controller"); then
    fail "($tag) no box about the package"; probe boxes >&2 || true; stop_leftover; return
  fi
  text=$(box_text "$box")
  case "$text" in
    # Refused as soon as it is chosen, before the version question, as the Linux window does.
    *"holds no image for this controller (product 0x2002, type 1); it has images for product 0x2004 type 1, product 0x2002 type 2."*"Nothing was written"*)
      pass "($tag) the box names the controller and the package's: $text" ;;
    *) fail "($tag) the box says: $text" ;;
  esac
  screenshot_screen "$tag-box"
  click_box_button "$(box_hwnd "$box")" 1
  if probe wait-state "$kDialogMs" button.enabled 1 >/dev/null; then pass "($tag) the window is ready again"; else
    fail "($tag) the button was not enabled again"; fi
  probe close >/dev/null || true
  wait_exit || fail "($tag) the program did not end after close"
  if [ "$(report_value "$work/$tag-report.txt" written)" = 0 ]; then pass "($tag) nothing was written"; else
    fail "($tag) the controller took $(report_value "$work/$tag-report.txt" written) image bytes"; fi
  stop_leftover
}

# Two updates in one session. After a boot-loader update the controller restarts into its new
# application firmware, whose images are not the boot loader's: the same package, which holds
# only the boot loader's image, is refused at the second press and nothing is written.
check_second_update() {
  local tag=second-update box
  echo "a second update in one session, after the controller restarted into its application"
  rm -f "$work/$tag.dat" "$work/$tag-report.txt"
  start_with_controller "$tag" boot start --package "$(winpath "$work/$tag.dat")" \
    --report "$(winpath "$work/$tag-report.txt")" || return
  click_update_button && answer_file_and_confirm "$work/$tag.dat" || { stop_leftover; return; }
  if ! box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
    fail "($tag) no success box for the first update"; probe boxes >&2 || true; stop_leftover; return
  fi
  click_box_button "$(box_hwnd "$box")" 1
  if ! probe wait-state-has "$kUpdateMs" title "GamePad V1.05" >/dev/null; then
    fail "($tag) the controller was not seen back in its application firmware"; probe state >&2 || true
    stop_leftover; return
  fi
  probe wait-state "$kDialogMs" button.enabled 1 >/dev/null || { fail "($tag) button not enabled again"; stop_leftover; return; }
  click_update_button && answer_file "$work/$tag.dat" || { stop_leftover; return; }
  if box=$(probe wait-box "$kDialogMs" "holds no image for this controller"); then
    pass "($tag) the second press refuses the boot loader's package: $(box_text "$box")"
    click_box_button "$(box_hwnd "$box")" 1
  else
    fail "($tag) the second press did not refuse the boot loader's package"; probe boxes >&2 || true
  fi
  probe close >/dev/null || true
  wait_exit || fail "($tag) the program did not end after close"
  if [ "$(report_value "$work/$tag-report.txt" verdict)" = ok ]; then
    pass "($tag) the controller holds the first update's image, nothing else"
  else
    fail "($tag) verdict: $(report_value "$work/$tag-report.txt" verdict)"
  fi
  stop_leftover
}

# A package older than the controller's firmware: a warning of its own before the version
# question, whose Enter is Cancel (nothing written); answered OK, the version question follows
# and the package is written.
check_not_newer() {  # <enter|ok>
  local answer=$1 tag="not-newer-$1" box report written
  echo "a package that is not newer, the warning answered $( [ "$answer" = enter ] && echo by Enter || echo OK)"
  rm -f "$work/$tag.dat" "$work/$tag-report.txt"
  start_with_controller "$tag" boot start --old-package "$(winpath "$work/$tag.dat")" \
    --report "$(winpath "$work/$tag-report.txt")" || return
  click_update_button && answer_file "$work/$tag.dat" || { stop_leftover; return; }
  if ! box=$(probe wait-box "$kDialogMs" "is older than the controller's 1.02"); then
    fail "($tag) no warning"; probe boxes >&2 || true; stop_leftover; return
  fi
  pass "($tag) warned before the version question: $(box_text "$box")"
  if [ "$answer" = enter ]; then
    screenshot_screen "$tag-warning"
    key Return
    if probe wait-no-box "$kDialogMs" "is older than" >/dev/null &&
       probe wait-state "$kDialogMs" button.enabled 1 >/dev/null; then
      pass "($tag) Enter answered Cancel: the window is ready again"
    else
      fail "($tag) the warning did not end on Enter"; stop_leftover; return
    fi
  else
    click_box_button "$(box_hwnd "$box")" 1
    if ! box=$(probe wait-box "$kDialogMs" "New firmware 1.00 and current is 1.02"); then
      fail "($tag) no version question after the warning"; probe boxes >&2 || true; stop_leftover; return
    fi
    click_box_button "$(box_hwnd "$box")" 1
    if box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then pass "($tag) written after OK"; else
      fail "($tag) no success after OK"; stop_leftover; return; fi
    click_box_button "$(box_hwnd "$box")" 1
    probe wait-state "$kDialogMs" button.enabled 1 >/dev/null || fail "($tag) button not enabled after the update"
  fi
  probe close >/dev/null || true
  wait_exit || fail "($tag) the program did not end after close"
  report=$(report_value "$work/$tag-report.txt" verdict)
  written=$(report_value "$work/$tag-report.txt" written)
  if [ "$answer" = enter ]; then
    if [ "$written" = 0 ]; then pass "($tag) nothing was written"; else fail "($tag) $written image bytes written"; fi
  elif [ "$report" = ok ]; then pass "($tag) the controller holds the package's image"; else
    fail "($tag) verdict: ${report:-no report}"; fi
  stop_leftover
}

# --- one set of verdicts for every front end (tests/data/verdict-rows.tsv): how the controller
# comes back after a boot-loader update, and the checksum file beside the package. The run's
# verdict is read from the trace (its outcome's name), and what the user sees from the window.
write_sums() {  # <package> <none|right|wrong|unusable>
  local dir name
  dir=$(dirname "$1") name=$(basename "$1")
  rm -f "$1.sha256"
  case $2 in
    right) (cd "$dir" && sha256sum "$name" >"$name.sha256") ;;
    wrong) printf '%064d  %s\n' 0 "$name" >"$1.sha256" ;;
    unusable) printf 'no sum here\n' >"$1.sha256" ;;
  esac
}
# Polls the trace file (bounded) for a line that contains `text`.
wait_trace() {  # <file> <seconds> <text>
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$3" "$1" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
readonly kReturnS=60  # the run's own bound on the return is 30 s
check_verdict() {  # <tag> <after-end> <sums> <outcome>
  local tag="verdict-$1" after=$2 sums=$3 outcome=$4 box visible written
  local after_args=()
  echo "verdict row $1: the controller back $after, checksum file $sums: $outcome"
  [ "$after" = updated ] || after_args=(--after-end "$after")
  rm -f "$work/$tag.dat" "$work/$tag-report.txt" "$work/$tag-trace.txt"
  start_with_controller "$tag" boot start --package "$(winpath "$work/$tag.dat")" "${after_args[@]}" \
    --report "$(winpath "$work/$tag-report.txt")" --trace "$(winpath "$work/$tag-trace.txt")" || return
  write_sums "$work/$tag.dat" "$sums"
  click_update_button || { stop_leftover; return; }
  case $outcome in
    checksum_mismatch | checksum_file_unusable)
      answer_file "$work/$tag.dat" || { stop_leftover; return; }
      if box=$(probe wait-box "$kDialogMs" "Nothing was written to the controller"); then
        pass "($tag) the package is refused before anything is sent: $(box_text "$box")"
      else
        fail "($tag) no refusal box"; probe boxes >&2 || true; stop_leftover; return
      fi
      screenshot_screen "$tag-box"
      click_box_button "$(box_hwnd "$box")" 1
      if wait_trace "$work/$tag-trace.txt" 10 "package refused: $outcome"; then
        pass "($tag) the run's verdict: $outcome"
      else
        fail "($tag) the trace holds no 'package refused: $outcome'"
      fi
      ;;
    *)
      answer_file_and_confirm "$work/$tag.dat" || { stop_leftover; return; }
      if box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
        click_box_button "$(box_hwnd "$box")" 1
      else
        fail "($tag) no success box"; probe boxes >&2 || true; stop_leftover; return
      fi
      if wait_trace "$work/$tag-trace.txt" "$kReturnS" "the controller's return: $outcome"; then
        pass "($tag) the run's verdict on the return: $outcome"
      else
        fail "($tag) the trace holds no 'the controller's return: $outcome'"
        grep -F "return:" "$work/$tag-trace.txt" >&2 || true
      fi
      if [ "$outcome" = updated ]; then
        visible=$(probe state | value_of done.visible)
        if [ "$visible" = 1 ] && ! probe boxes | grep -q '^hwnd='; then
          pass "($tag) the success label stays, and no box"
        else
          fail "($tag) after a good return: label visible '$visible', boxes: $(probe boxes | tr '\n' ' ')"
        fi
        title=$(probe state | value_of title)
        if [[ "$title" == *"1.05"* ]]; then pass "($tag) the title shows the new firmware: $title"; else
          fail "($tag) the title does not show 1.05: $title"; fi
      else
        # Every such warning ends with what to do: press the button again.
        if box=$(probe wait-box "$kDialogMs" "USB Update"); then
          pass "($tag) a warning says so: $(box_text "$box")"
          screenshot_screen "$tag-box"
          click_box_button "$(box_hwnd "$box")" 1
        else
          fail "($tag) no warning box"
        fi
        if [ "$(probe state | value_of done.visible)" = 0 ]; then pass "($tag) the success label is taken back"; else
          fail "($tag) the success label still says the firmware was upgraded"; fi
      fi
      ;;
  esac
  probe close >/dev/null || true
  wait_exit || fail "($tag) the program did not end after close"
  written=$(report_value "$work/$tag-report.txt" written)
  case $outcome in
    checksum_*) if [ "$written" = 0 ]; then pass "($tag) nothing was written"; else
                  fail "($tag) the controller took $written image bytes"; fi ;;
  esac
  stop_leftover
}
check_verdict_rows() {
  local tag after sums outcome
  while IFS=$'\t' read -r tag after sums outcome; do
    case $tag in '#'* | '') continue ;; esac
    check_verdict "$tag" "$after" "$sums" "$outcome"
  done <tests/data/verdict-rows.tsv
}

# Starts an update that the simulated controller holds in the middle of its image until `hold`
# is set: the test acts on the window at a known point of the update.
start_held_update() {  # <tag> <boot|app> <hold event>
  local tag=$1 mode=$2 hold=$3
  rm -f "$work/$tag.dat" "$work/$tag-report.txt"
  start_with_controller "$tag" "$mode" start --hold "$hold" --package "$(winpath "$work/$tag.dat")" \
    --report "$(winpath "$work/$tag-report.txt")" || return 1
  click_update_button && answer_file_and_confirm "$work/$tag.dat" || { stop_leftover; return 1; }
  if ! probe wait-event "$kUpdateMs" "$hold-held" >/dev/null; then
    fail "($tag) the update did not reach its held point"; stop_leftover; return 1
  fi
  pass "($tag) the update is held in the middle of the image"
}

# Closing during an update: the question's Enter is Cancel and the update goes on; OK stops it,
# and before the window goes a box says what the controller holds now and what to do.
check_close_during_update() {  # <boot|app>
  local mode=$1 tag="close-$1" hold="OrvaneSimHold$$$1" box text expected written
  echo "closing during an update ($mode mode)"
  start_held_update "$tag" "$mode" "$hold" || return
  key Escape
  if box=$(probe wait-box "$kDialogMs" "The new firmware is updating"); then
    pass "($tag) Escape during the update asks first"
  else
    fail "($tag) no question on Escape"; stop_leftover; return
  fi
  screenshot_screen "$tag-question"
  key Return
  if probe wait-no-box "$kDialogMs" "The new firmware is updating" >/dev/null &&
     [ "$(probe state | value_of button.enabled)" = 0 ]; then
    pass "($tag) Enter on the question is Cancel: the window and the update go on"
  else
    fail "($tag) Enter on the question did not keep the update going"; stop_leftover; return
  fi
  probe close >/dev/null
  if ! box=$(probe wait-box "$kDialogMs" "The new firmware is updating"); then
    fail "($tag) no question on close"; stop_leftover; return
  fi
  pass "($tag) closing during the update asks first"
  click_box_button "$(box_hwnd "$box")" 1
  probe wait-no-box "$kDialogMs" "The new firmware is updating" >/dev/null || true
  probe set-event "$hold" >/dev/null
  if ! box=$(probe wait-box "$kUpdateMs" "The update was"); then
    fail "($tag) the window did not say what the stop left behind"; probe boxes >&2 || true
    stop_leftover; return
  fi
  text=$(box_text "$box")
  if [ "$mode" = boot ]; then
    expected="The update was stopped before it finished. The controller stays in its boot loader without a complete firmware: run the update again"
  else
    expected="The update was stopped before it finished. The controller keeps the firmware it had."
  fi
  case "$text" in
    "$expected"*"Hold START 8 seconds can reset controller"*) pass "($tag) before closing: $text" ;;
    *) fail "($tag) the closing box says: $text" ;;
  esac
  screenshot_screen "$tag-stopped"
  if probe state >/dev/null; then pass "($tag) the window waits until the box is read"; else
    fail "($tag) the window went before its last box"; fi
  click_box_button "$(box_hwnd "$box")" 1
  if wait_exit; then pass "($tag) the program ended after the update stopped"; else
    fail "($tag) the program did not end"; fi
  written=$(report_value "$work/$tag-report.txt" written)
  if [ -n "$written" ] && [ "$written" -gt 0 ] && [ "$(report_value "$work/$tag-report.txt" verdict)" != ok ]; then
    pass "($tag) the controller took part of the image ($written bytes) and no more"
  else
    fail "($tag) report: $(tr '\n' ' ' <"$work/$tag-report.txt" 2>/dev/null || echo none)"
  fi
  stop_leftover
}

# The update ends while the stop question is open: the question goes, then the result box
# comes; the window stays.
check_question_withdrawn() {  # <boot|app>
  local mode=$1 tag="withdrawn-$1" hold="OrvaneSimHold$$w$1" box boxes
  echo "an update that ends while the stop question is open ($mode mode)"
  start_held_update "$tag" "$mode" "$hold" || return
  key Escape
  if ! probe wait-box "$kDialogMs" "The new firmware is updating" >/dev/null; then
    fail "($tag) no question on Escape"; stop_leftover; return
  fi
  probe set-event "$hold" >/dev/null
  if ! box=$(probe wait-box "$kUpdateMs" "Firmware upgraded!"); then
    fail "($tag) no success box"; probe boxes >&2 || true; stop_leftover; return
  fi
  boxes=$(probe boxes)
  if [[ "$boxes" == *"The new firmware is updating"* ]]; then
    fail "($tag) the stop question still stands beside the result: $boxes"
  else
    pass "($tag) the question was closed before the result box: $(tr '\n' ' ' <<<"$boxes")"
  fi
  screenshot_screen "$tag-result"
  click_box_button "$(box_hwnd "$box")" 1
  if probe wait-state "$kDialogMs" done.visible 1 >/dev/null && probe state >/dev/null; then
    pass "($tag) the window stays, with the success label"
  else
    fail "($tag) the window did not stay with its success label"
  fi
  probe close >/dev/null || true
  if wait_exit; then pass "($tag) closing once idle ends the program"; else fail "($tag) the program did not end"; fi
  if [ "$(report_value "$work/$tag-report.txt" verdict)" = ok ]; then pass "($tag) the controller holds the image"; else
    fail "($tag) verdict: $(report_value "$work/$tag-report.txt" verdict)"; fi
  stop_leftover
}

hint_en='1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\r\n\r\n2. Click "USB Update" button and select firmware file.'
hint_zh='1. 按住 LB+RB 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。'

check_version_resource
LC_ALL=C.UTF-8 check_start_without_controller en "USB Update" "$hint_en"
LC_ALL=zh_CN.UTF-8 check_start_without_controller zh "USB 升级" "$hint_zh"
export LC_ALL=C.UTF-8
check_bad_arguments
check_chooser en "Choose a controller" 1 Down Return
LC_ALL=zh_CN.UTF-8 check_chooser zh "选择手柄" none Escape
set_dpi 144
check_chooser en-144dpi "Choose a controller" 0 Return
set_dpi 96
check_update boot start key record
check_update app start key
check_update app arrive key
check_update boot arrive click
check_no_image
check_second_update
check_not_newer enter
check_not_newer ok
check_close_during_update boot
check_close_during_update app
check_question_withdrawn app
check_verdict_rows
check_dpi_144

if [ "$failures" -ne 0 ]; then
  echo "window tests: $failures check(s) failed" >&2
  exit 1
fi
echo "window tests: all passed"
