#!/usr/bin/env bash
# The Windows download as a user gets it: built from this build with CPack into a scratch
# folder and unpacked there. One folder orvane-update-<version>-win64 holding exactly the
# shipped exe (the stripped one, byte for byte), README.txt in English and Chinese and
# LICENSE.txt, both with Windows line ends, the README marked as UTF-8 for older Notepads.
# Usage: test-zip.sh <build-dir> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$scratch/out"
if ! (cd "$scratch/out" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the zip"; exit 1
fi
name=orvane-update-$version-win64
zip=$scratch/out/packages/$name.zip
if [ -f "$zip" ]; then pass "built $name.zip"; else fail "no $name.zip"; exit 1; fi

mkdir -p "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
listing=$(cd "$scratch/unpacked" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf '%s\n' "$name/LICENSE.txt" "$name/README.txt" "$name/orvane-update.exe")
if [ "$listing" = "$expected" ]; then pass "holds exactly: $(tr '\n' ' ' <<<"$listing")"; else
  fail "holds $(tr '\n' ' ' <<<"$listing"), expected $(tr '\n' ' ' <<<"$expected")"; fi

dir=$scratch/unpacked/$name
if cmp -s "$dir/orvane-update.exe" "$build/orvane-update.exe"; then pass "the exe is the stripped build"; else
  fail "the exe differs from $build/orvane-update.exe"; fi
for text in "Orvane Update $version for Windows" "Orvane Update $version（Windows 版）" "orvane-update.exe" \
  "--record FILE" "--trace FILE" '--trace "%USERPROFILE%\Desktop\orvane-trace.txt"'; do
  grep -qF -- "$text" "$dir/README.txt" && pass "README.txt: '$text'" || fail "README.txt lacks '$text'"
done
grep -q 'MIT License' "$dir/LICENSE.txt" && pass "LICENSE.txt is the MIT licence" || fail "LICENSE.txt is not the licence"
# Without the byte-order mark, the Notepad of older Windows shows the Chinese half in the ANSI
# code page, garbled. One mark, at the very start, and UTF-8 behind it.
bom=$(head -c 3 "$dir/README.txt" | od -An -tx1 | tr -d ' \n')
if [ "$bom" = efbbbf ]; then pass "README.txt starts with the UTF-8 byte-order mark"; else
  fail "README.txt starts with bytes $bom, not the UTF-8 byte-order mark efbbbf"; fi
if tail -c +4 "$dir/README.txt" | iconv -f UTF-8 -t UTF-16LE >/dev/null 2>&1; then
  pass "README.txt is UTF-8 throughout"; else fail "README.txt is not valid UTF-8"; fi
marks=$(LC_ALL=C grep -ao $'\xef\xbb\xbf' "$dir/README.txt" | wc -l)
if [ "$marks" -eq 1 ]; then pass "README.txt: one byte-order mark"; else
  fail "README.txt carries $marks byte-order marks"; fi
for text in README.txt LICENSE.txt; do
  if grep -qv $'\r$' "$dir/$text"; then fail "$text has lines without CRLF"; else pass "$text: CRLF line ends"; fi
done

[ "$failures" -eq 0 ]
