# shellcheck shell=bash
# Sourced by the scripts that run the shipped orvane-update.exe through Wine's own HID driver
# (tools/wine-hid-tests.sh, tools/wine-hid-bench.sh): one emulated hidraw bus for the whole run
# (orv-hid-bus, under umockdev's preload), Wine's display, prefix and services on it, and the
# user's side of the window. The caller defines pass and fail (fail returns 1 or ends the run).
#   orv_hid_start     builds what is needed, starts the bus and Wine on it; ends both at exit
#   bus <command>     one command to the bus; its answer in $reply, true when it starts "ok"
#   field <name>      the value of name=value in the bus's last answer
# The Linux side is built on the preset ORV_LINUX_PRESET ("default" unless set).

# Bounds of the waits, in milliseconds for the probe and seconds for the shell.
readonly kWindowUpMs=30000
readonly kDialogMs=15000
readonly kUpdateMs=120000
readonly kBackMs=20000
readonly kBusS=30
readonly kExitS=20

source tools/wine-env.sh

orv_hid_step() { printf '\n==== %s ====\n' "$*"; }

# One command to the bus, its answer bounded.
reply=
bus() {
  echo "$*" >&"${BUS[1]}"
  if ! read -t "$kBusS" -r reply <&"${BUS[0]}"; then
    reply="error: no answer from orv-hid-bus within $kBusS s to '$*'"
    return 1
  fi
  [[ "$reply" == ok* ]]
}

orv_hid_stop() {
  orv_wine_stop
  if [ -n "${ORV_HID_BUS_PID:-}" ] && kill -0 "$ORV_HID_BUS_PID" 2>/dev/null; then
    { echo quit >&"${BUS[1]}"; } 2>/dev/null || kill "$ORV_HID_BUS_PID" 2>/dev/null || true
    wait "$ORV_HID_BUS_PID" 2>/dev/null || true
  fi
}

orv_hid_start() {
  local jobs=${ORV_JOBS:-2} linux_preset=${ORV_LINUX_PRESET:-default} line
  local linux_build=build/$linux_preset
  orv_hid_step "build (mingw: orvane-update.exe, the window probe; $linux_preset: orv-hid-bus)"
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j"$jobs" --target orvane-update orv-window-probe
  # A build folder already configured keeps its settings (test-all.sh's release build has flags
  # of its own).
  [ -f "$linux_build/CMakeCache.txt" ] || cmake --preset "$linux_preset" >/dev/null
  cmake --build --preset "$linux_preset" -j"$jobs" --target orv-hid-bus orvane-update
  linux_program=$(pwd)/$linux_build/orvane-update
  build=$(cd build/mingw && pwd)
  hid=$build/hid
  program=$build/orvane-update.exe
  probe_exe=$build/tests/win32/orv-window-probe.exe
  shots=$hid/screenshots
  work=$hid/cases
  rm -rf "$work"
  mkdir -p "$shots" "$work"

  # The bus, one for the whole run: Wine's services read its folder once, when they start.
  coproc BUS { exec "$linux_build/tests/e2e/orv-hid-bus" 2>"$hid/bus.log"; }
  ORV_HID_BUS_PID=$BUS_PID
  trap orv_hid_stop EXIT
  if ! read -t "$kBusS" -r line <&"${BUS[0]}" || [[ "$line" != "root "* ]]; then
    echo "orv-hid-bus did not start: $(cat "$hid/bus.log")" >&2
    return 1
  fi

  orv_hid_step "Wine: display, prefix and services on the emulated bus"
  # Wine 8's winebus starts its udev bus only when its SDL bus is off or loads: off here.
  ORV_WINE_EXTRA_REG=('[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\winebus]'
                      '"Enable SDL"=dword:00000000' '')
  orv_wine_display "$hid"
  # A server left running on this prefix would keep its services on another bus.
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  orv_wine_prefix
  export LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=${line#root }
  # winedevice.exe opens hidraw nodes without O_NOCTTY, as a session leader, and the emulated
  # node is a pseudo-terminal: the emulation gives each node a session of its own before it is
  # announced (HidrawBus.cpp, HoldTerminal), so that it never becomes Wine's controlling terminal
  # and its hang-up at the controller's restart sends Wine's HID host no SIGHUP. (Ignoring SIGHUP
  # here would not do: Wine's services do not keep an ignored SIGHUP.)
  # ORV_HID_DEBUG=+hid traces Wine's HID stack (services.log beside the prefix).
  WINEDEBUG=${ORV_HID_DEBUG:-$WINEDEBUG} orv_wine_services
}

# Where Wine's side stands after a failed case: its device hosts, and the last lines its services
# logged (ORV_HID_DEBUG=+hid makes them tell more).
orv_hid_where() {
  local pid hosts=0
  # This prefix's hosts only: other Wine prefixes may run on the machine.
  for pid in $(pgrep -f 'winedevice.exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      hosts=$((hosts + 1))
  done
  echo "  Wine's device hosts running: $hosts"
  echo "  last lines of $ORV_WINE_DIR/services.log:"
  tail -5 "$ORV_WINE_DIR/services.log" 2>/dev/null | sed 's/^/    /'
}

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

# The program's window up with the controller identified: its version in the title, the button
# enabled.
wait_identified() {  # <tag> <title>
  if ! probe wait-state "$kWindowUpMs" title "$2" >/dev/null; then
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

