#!/usr/bin/env bash
# Installs what is missing, builds the Linux program and runs it.
#   tools/run.sh                 a controller attached: the program on it, interactively;
#                                none attached: a whole update of the built-in simulated
#                                controller (boot-loader mode) with its demo package
#   tools/run.sh OPTIONS...      the program with these options (see --help)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j"$(nproc 2>/dev/null || echo 2)" --target orvane-update
program=build/run/orvane-update

if [ $# -gt 0 ]; then
  exec "$program" "$@"
fi

# A controller in either mode, by the identities the program accepts (default vendor IDs).
attached=0
for uevent in /sys/class/hidraw/hidraw*/device/uevent; do
  [ -r "$uevent" ] || continue
  if grep -qiE '^HID_ID=[0-9A-F]{4}:(00000483:00005750|00001209:00005750|00001209:00003002)$' "$uevent"; then
    attached=1
  fi
done

if [ "$attached" -eq 1 ]; then
  if [ -t 0 ]; then
    exec "$program"
  fi
  echo "A controller is attached. Run: $program --package FILE.dat --yes" >&2
  exit 2
fi
echo "No controller attached: updating the built-in simulated controller."
exec "$program" --simulate boot --yes
