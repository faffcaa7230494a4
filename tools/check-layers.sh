#!/usr/bin/env bash
# The house's layers, read from the includes: the platform layer at the ground includes nothing
# above it; the core (and the simulated controller) includes no front end; no front end includes
# another (nor its .cpp logic). And one truth for every front end: no front end judges a verdict
# (run/ does) or recognises a box by its text (its kind says what it is). Prints each line that
# breaks a rule and exits 1 if there is one.
#
#   tools/check-layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

core="app device package boot appmode run res sim"
frontends="terminal windows gui"
broken=0

# Quoted includes of FOLDER's sources, as "file:line:included".
includes() {
  grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$1" |
    sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1:\2:\3/'
}
breaks() {  # <what the rule is> <file:line:included>...
  local rule=$1 entry
  shift
  for entry in "$@"; do
    printf '%s: %s\n' "${entry%:*}" "includes ${entry##*:}: $rule"
    broken=1
  done
}

finds() {  # <what the rule is> <file:line>...
  local rule=$1 entry
  shift
  for entry in "$@"; do
    printf '%s: %s\n' "$entry" "$rule"
    broken=1
  done
}

mapfile -t found < <(includes platform | awk -F: '$3 ~ /\// && $3 !~ /^platform\//')
breaks "the platform layer includes nothing above it" "${found[@]}"
for folder in $core; do
  [ -d "$folder" ] || continue
  for front in $frontends; do
    mapfile -t found < <(includes "$folder" | awk -F: -v f="$front/" 'index($3, f) == 1')
    breaks "the core includes no front end" "${found[@]}"
  done
done
for folder in $frontends; do
  [ -d "$folder" ] || continue
  for other in $frontends; do
    [ "$other" = "$folder" ] && continue
    mapfile -t found < <(includes "$folder" | awk -F: -v f="$other/" 'index($3, f) == 1')
    breaks "a front end includes no other front end" "${found[@]}"
  done
done
# A verdict is judged in one place: run/ judges how an update ended and the controller's return;
# a front end asks run::UpdateRun and only says what it decided.
for folder in $frontends; do
  [ -d "$folder" ] || continue
  mapfile -t found < <(grep -rnE --include='*.h' --include='*.cpp' \
    'JudgeEndedUpdate\(|JudgeReturn\(|run::ReturnWatch [A-Za-z_]|run::EndedUpdate [A-Za-z_]' "$folder" |
    sed -E 's/^([^:]+):([0-9]+):.*/\1:\2/')
  finds "a verdict is judged in run/ only (through run::UpdateRun)" "${found[@]}"
  # A box is told by its kind: no front end loads the texts of the dialog's questions, its
  # success box or its instructions to recognise them (2, 4 only for the label, 5, 14).
  mapfile -t found < <(grep -rnE --include='*.h' --include='*.cpp' \
    'LoadText\((kTextStopQuestion|kTextConfirmStop|kTextNewFirmware|kTextInstructions|2|5|14)\)' "$folder" |
    sed -E 's/^([^:]+):([0-9]+):.*/\1:\2/')
  finds "a box is recognised by its kind (plat::BoxKind), never by its text" "${found[@]}"
done
[ "$broken" = 0 ] && echo "layers: every include keeps to its layer, and every verdict is judged in run/"
exit "$broken"
