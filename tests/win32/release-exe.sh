#!/usr/bin/env bash
# The shipped orvane-update.exe as a user downloads it: stripped, its debug data in the file
# beside it (named by the exe's debug link), and no DLL to carry along: it imports only what
# every Windows has.
# Usage: release-exe.sh <exe> <objdump>
set -euo pipefail
exe=$1
objdump=$2
debug=${exe%.exe}.debug
failures=0
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

sections=$("$objdump" -h "$exe")
if grep -q ' \.debug_' <<<"$sections"; then fail "the exe carries debug sections"; else pass "no debug sections in the exe"; fi
if grep -q ' \.gnu_debuglink' <<<"$sections"; then pass "the exe names its debug file"; else fail "no debug link in the exe"; fi
if [ -f "$debug" ] && "$objdump" -h "$debug" | grep -q ' \.debug_info'; then
  pass "debug data in $(basename "$debug")"
else
  fail "no debug data in $debug"
fi

# The system's own DLLs; a runtime DLL (libstdc++, libgcc, libwinpthread) would be missing on
# the user's machine and the exe would not start. cfgmgr32.dll (the device tree, for a
# controller's place) is in every Windows since 2000.
system_dlls=' advapi32.dll cfgmgr32.dll comctl32.dll comdlg32.dll gdi32.dll hid.dll kernel32.dll msvcrt.dll ole32.dll setupapi.dll shell32.dll user32.dll '
while read -r dll; do
  if [[ "$system_dlls" == *" ${dll,,} "* ]]; then pass "imports $dll (part of Windows)"; else
    fail "imports $dll, which Windows does not have"; fi
done < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')

[ "$failures" -eq 0 ]
