#!/usr/bin/env bash
# The Debian package as a user gets it: built from this build with CPack into a scratch
# folder, then
#   - its control data: name, version, Depends naming libhidapi-hidraw0 and libudev1, the
#     post-install and post-removal scripts
#   - its files: every file `cmake --install` installs, under /usr (the udev rule under
#     /usr/lib/udev/rules.d), so the man page and the completion come along where the build
#     installs them
#   - unpacked into a scratch root, the installed program runs
#   - the maintainer scripts end cleanly where udev does not run, and reload the rules where
#     it does
# Usage: test-deb.sh <build-dir> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

# Built privately, so that the build's own package target and this test never share files.
mkdir -p "$scratch/out"
if ! (cd "$scratch/out" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the package"; exit 1
fi
deb=$scratch/out/packages/orvane-update_${version}_$(dpkg --print-architecture).deb
if [ -f "$deb" ]; then pass "built $(basename "$deb")"; else
  fail "no $(basename "$deb"): $(ls -R "$scratch/out" | head)"; exit 1; fi

# --- control data
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvane-update ] && pass "Package: orvane-update" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version: $version" || fail "Version is '$(field Version)'"
depends=$(field Depends)
# The package names alone, one a line: "libudev1 (>= 183)" -> "libudev1".
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//')
for lib in libhidapi-hidraw0 libudev1 libc6 libstdc++6; do
  if grep -qxF "$lib" <<<"$depends_names"; then pass "Depends names $lib"; else
    fail "Depends does not name $lib: $depends"; fi
done
for script in postinst postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" && pass "$script, executable" ||
    fail "no executable $script in the control data"
done

# --- files: what `cmake --install` installs under the package's prefix
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; exit 1; }
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|')
expected=$(cd "$scratch/stage" && find . -type f -o -type l | sed 's|^\.||' |
  sed 's|^/etc/udev/rules.d/|/usr/lib/udev/rules.d/|' | sort)
while read -r file; do
  if grep -qxF "$file" <<<"$contents"; then pass "in the package: $file"; else
    fail "installed by cmake --install but not in the package: $file"; fi
done <<<"$expected"
for file in /usr/bin/orvane-update /usr/lib/udev/rules.d/70-orvane-update.rules \
  /usr/share/doc/orvane-update/copyright; do
  grep -qxF "$file" <<<"$contents" || fail "missing from the package: $file"
done
if grep -q '^/usr/local\|^/etc/udev' <<<"$contents"; then fail "files outside /usr: $contents"; fi

# --- unpacked into a scratch root: the installed program runs
root=$scratch/root
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/orvane-update
if ! help=$("$program" --help 2>&1); then
  fail "the installed orvane-update --help: $help"
elif grep -q -- '--version' <<<"$help"; then
  # The program names --version: it must print the package's version.
  if out=$("$program" --version 2>&1) && grep -qF "$version" <<<"$out"; then
    pass "the installed program runs: $(head -1 <<<"$out")"
  else
    fail "the installed orvane-update --version: $out"
  fi
else
  # A program without --version yet: its help must come up.
  if grep -q '^Usage: orvane-update' <<<"$help"; then
    pass "the installed program runs: $(head -1 <<<"$help")"
  else
    fail "the installed orvane-update --help: $help"
  fi
fi
if grep -q 'vid_\|idVendor' "$root/usr/lib/udev/rules.d/70-orvane-update.rules"; then
  pass "the udev rule names the controller"; else fail "the udev rule is empty"; fi

# --- maintainer scripts: no udev (a chroot, a container), and a udev that answers
dpkg-deb -e "$deb" "$scratch/control"
mkdir -p "$scratch/bin"
cat >"$scratch/bin/udevadm" <<'FAKE'
#!/bin/sh
echo "udevadm $*" >>"$UDEVADM_LOG"
exit 1
FAKE
chmod +x "$scratch/bin/udevadm"
export UDEVADM_LOG=$scratch/udevadm.log
for script in postinst postrm; do
  arg=configure; [ "$script" = postrm ] && arg=remove
  if PATH=$scratch/bin:$PATH sh "$scratch/control/$script" "$arg" >"$scratch/$script.log" 2>&1; then
    pass "$script $arg ends cleanly (udev here: $([ -S /run/udev/control ] && echo running || echo none))"
  else
    fail "$script $arg failed: $(cat "$scratch/$script.log")"
  fi
done
if [ -S /run/udev/control ] && ! ischroot 2>/dev/null; then
  grep -q 'control --reload-rules' "$UDEVADM_LOG" && pass "postinst reloads the udev rules" ||
    fail "postinst did not reload the udev rules"
else
  [ ! -s "$UDEVADM_LOG" ] && pass "no udev running here: the scripts left udevadm alone" ||
    fail "udevadm called with no udev running: $(cat "$UDEVADM_LOG")"
fi

[ "$failures" -eq 0 ]
