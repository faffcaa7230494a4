#!/usr/bin/env bash
# The window's desktop files as a desktop and a software centre read them, installed as
# `cmake --install --component gui` installs them:
#   - the desktop entry passes desktop-file-validate, and names the program and the icon
#   - the AppStream metainfo passes appstreamcli validate --no-net, launches the entry, and
#     lists the project's version as its release
#   - the icon is in the hicolor theme under the name the entry gives
#   - a plain `cmake --install` installs them too, and the command-line component (the
#     orvane-update package) leaves them all out, so that it stays without Qt
# Skipped (exit 77) where the validators are not installed.
# Usage: desktop-files.sh <build-dir> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (tools/install-deps.sh test)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

id=org.orvane.OrvaneUpdate
DESTDIR=$scratch/gui cmake --install "$build" --prefix /usr --component gui >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install --component gui failed"; exit 1; }
root=$scratch/gui/usr/share
entry=$root/applications/$id.desktop
metainfo=$root/metainfo/$id.metainfo.xml
icon=$root/icons/hicolor/scalable/apps/$id.svg
for file in "$entry" "$metainfo" "$icon" "$scratch/gui/usr/bin/orvane-update-gui"; do
  [ -f "$file" ] && pass "installed: ${file#"$scratch"/gui}" || fail "not installed: ${file#"$scratch"/gui}"
done

if out=$(desktop-file-validate "$entry" 2>&1); then pass "desktop-file-validate"; else
  fail "desktop-file-validate: $out"; fi
grep -qx "Exec=orvane-update-gui" "$entry" && pass "the entry starts orvane-update-gui" ||
  fail "the entry does not start orvane-update-gui"
grep -qx "Icon=$id" "$entry" && pass "the entry's icon is $id" || fail "the entry names another icon"

if out=$(appstreamcli validate --no-net "$metainfo" 2>&1); then pass "appstreamcli validate"; else
  fail "appstreamcli validate: $out"; fi
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" &&
  pass "the metainfo launches the entry" || fail "the metainfo names another entry"
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"" "$metainfo" &&
  pass "the metainfo's release is $version, dated" || fail "the metainfo lists no dated release $version"
grep -q "<svg" "$icon" && pass "the icon is an SVG" || fail "the icon is no SVG"

window_files() { (cd "$1" && find . -name "$id*" -o -name orvane-update-gui | sed 's|^\.||' | sort); }
DESTDIR=$scratch/all cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; exit 1; }
if [ -n "$(window_files "$scratch/gui")" ] &&
  [ "$(window_files "$scratch/all")" = "$(window_files "$scratch/gui")" ]; then
  pass "the full installation carries the window's files"
else
  fail "the full installation differs from --component gui: $(window_files "$scratch/all")"
fi
DESTDIR=$scratch/cli cmake --install "$build" --prefix /usr --component cli >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install --component cli failed"; exit 1; }
if [ -n "$(window_files "$scratch/cli")" ]; then
  fail "the command-line component carries the window: $(window_files "$scratch/cli")"
elif [ ! -f "$scratch/cli/usr/bin/orvane-update" ]; then
  fail "the command-line component has no orvane-update"
else
  pass "the command-line component leaves the window out"
fi

[ "$failures" -eq 0 ]
