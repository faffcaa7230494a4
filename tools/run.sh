#!/usr/bin/env bash
# Installs what is missing, builds the Linux program and runs it.
#   tools/run.sh                 a controller attached: the program on it, interactively;
#                                none attached: a whole update of the built-in simulated
#                                controller (boot-loader mode) with its demo package
#   tools/run.sh OPTIONS...      the program with these options (see --help)
#   tools/run.sh --gui [OPTIONS...]
#                                the window, orvane-update-gui (Qt 6), with these options;
#                                without any, on the controller attached, or on the built-in
#                                simulated controller (--simulate boot) when none is
set -euo pipefail
cd "$(dirname "$0")/.."

# A controller in either mode, by the identities the program accepts (default vendor IDs).
controller_attached() {
  local uevent
  for uevent in /sys/class/hidraw/hidraw*/device/uevent; do
    [ -r "$uevent" ] || continue
    if grep -qiE '^HID_ID=[0-9A-F]{4}:(00000483:00005750|00001209:00005750|00001209:00003002)$' "$uevent"; then
      return 0
    fi
  done
  return 1
}

if [ "${1:-}" = --gui ]; then
  shift
  bash tools/install-deps.sh gui
  cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_GUI=ON >/dev/null
  cmake --build build/run -j"$(nproc 2>/dev/null || echo 2)" --target orvane-update-gui
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs a desktop." >&2
    echo "Without one, run the command-line program: bash tools/run.sh" >&2
    exit 2
  fi
  if [ $# -eq 0 ] && ! controller_attached; then
    echo "No controller attached: the window on the built-in simulated controller."
    set -- --simulate boot
  fi
  exec build/run/orvane-update-gui "$@"
fi

bash tools/install-deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j"$(nproc 2>/dev/null || echo 2)" --target orvane-update
program=build/run/orvane-update

if [ $# -gt 0 ]; then
  exec "$program" "$@"
fi

if controller_attached; then
  if [ -t 0 ]; then
    exec "$program"
  fi
  echo "A controller is attached. Run: $program --package FILE.dat --yes" >&2
  exit 2
fi
echo "No controller attached: updating the built-in simulated controller."
exec "$program" --simulate boot --yes
