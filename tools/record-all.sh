#!/usr/bin/env bash
# Makes the recordings in tests/recordings again from the simulated controller, in virtual time:
# the same source gives the same files. Run it when a change to what goes on the wire is meant;
# the recordings' diff then shows the change in review, and their replays (ctest -L recordings)
# pass again.
#
#   tools/record-all.sh [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target orv_record_scenarios orvane-update
build/default/tests/recordings/orv_record_scenarios tests/recordings "$@"
