#!/usr/bin/env bash
# The Debian packages as a user gets them: built from this build with CPack into a scratch
# folder, then
#   - the packages made: orvane-update, and orvane-update-gui where the window is built (with-gui),
#     and no other
#   - their control data: name and version; the command-line package's Depends naming
#     libhidapi-hidraw0 and libudev1 and no Qt library, its post-install and post-removal
#     scripts; the window's Depends naming orvane-update of the same version and Qt 6
#   - their files: every file `cmake --install` installs is in exactly one of them, under /usr
#     (the udev rule under /usr/lib/udev/rules.d), and they hold nothing else; the window's
#     package holds the program, its desktop entry and metainfo, its copyright, and the icon as
#     SVG and as a PNG of each size desktops look up, each a PNG of that size
#   - unpacked into a scratch root, the installed programs run
#   - the maintainer scripts end cleanly where udev does not run, and reload the rules where
#     it does
# Usage: test-deb.sh <build-dir> <version> with-gui|without-gui
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
case ${3:-} in
  with-gui) gui=1 ;;
  without-gui) gui=0 ;;
  *) echo "usage: $0 <build-dir> <version> with-gui|without-gui" >&2; exit 2 ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

id=org.orvane.OrvaneUpdate
# The sizes desktops look a themed icon up at before they scale one.
icon_sizes="16 22 24 32 48 64 128 256"

# Built privately, so that the build's own package target and this test never share files.
mkdir -p "$scratch/out"
if ! (cd "$scratch/out" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the packages"; exit 1
fi
arch=$(dpkg --print-architecture)
cli_deb=$scratch/out/packages/orvane-update_${version}_$arch.deb
gui_deb=$scratch/out/packages/orvane-update-gui_${version}_$arch.deb
wanted=$(basename "$cli_deb")
[ "$gui" = 1 ] && wanted+=$'\n'$(basename "$gui_deb")
made=$(cd "$scratch/out/packages" && ls -- *.deb 2>/dev/null || true)
if [ "$(sort <<<"$made")" = "$(sort <<<"$wanted")" ]; then pass "built:" $made; else
  fail "built '$(tr '\n' ' ' <<<"$made")', not '$(tr '\n' ' ' <<<"$wanted")'"; exit 1; fi

# --- control data
field() { dpkg-deb -f "$1" "$2"; }
# The package names of a Depends, one a line: "libudev1 (>= 183)" -> "libudev1".
names_of() { tr ',' '\n' <<<"$1" | sed 's/(.*)//; s/^ *//; s/ *$//'; }
check_name_version() {  # <deb> <package name>
  [ "$(field "$1" Package)" = "$2" ] && pass "Package: $2" || fail "Package is '$(field "$1" Package)', not $2"
  [ "$(field "$1" Version)" = "$version" ] && pass "$2 Version: $version" ||
    fail "$2 Version is '$(field "$1" Version)'"
}

check_name_version "$cli_deb" orvane-update
depends=$(field "$cli_deb" Depends)
for lib in libhidapi-hidraw0 libudev1 libc6 libstdc++6; do
  if names_of "$depends" | grep -qxF "$lib"; then pass "orvane-update Depends names $lib"; else
    fail "orvane-update Depends does not name $lib: $depends"; fi
done
if names_of "$depends" | grep -q '^libqt'; then fail "orvane-update depends on Qt: $depends"; else
  pass "orvane-update needs no Qt"; fi
info=$(dpkg-deb -I "$cli_deb")
for script in postinst postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" && pass "$script, executable" ||
    fail "no executable $script in orvane-update's control data"
done

if [ "$gui" = 1 ]; then
  check_name_version "$gui_deb" orvane-update-gui
  depends=$(field "$gui_deb" Depends)
  # The window goes with the command-line package of its own version (its udev rule, the same
  # protocol code), never another.
  if tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | grep -qxF "orvane-update (= $version)"; then
    pass "orvane-update-gui Depends: orvane-update (= $version)"; else
    fail "orvane-update-gui Depends does not name orvane-update (= $version): $depends"; fi
  # Debian 12's names; distributions past the 64-bit time_t change add t64.
  for lib in libqt6widgets6 libqt6gui6 libqt6core6; do
    if names_of "$depends" | grep -Eqx "${lib}(t64)?"; then pass "orvane-update-gui Depends names $lib"; else
      fail "orvane-update-gui Depends does not name $lib: $depends"; fi
  done
fi

# --- files: what `cmake --install` installs under the packages' prefix, each in one package
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; exit 1; }
expected=$(cd "$scratch/stage" && find . -type f -o -type l | sed 's|^\.||' |
  sed 's|^/etc/udev/rules.d/|/usr/lib/udev/rules.d/|' | sort)
# A package's files and links, without its folders: "-rw-r--r-- root/root 12 date time ./path".
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort; }
cli_files=$(files_of "$cli_deb")
gui_files=
[ "$gui" = 1 ] && gui_files=$(files_of "$gui_deb")
has() { grep -qxF "$2" <<<"$1"; }
while read -r file; do
  in=()
  has "$cli_files" "$file" && in+=(orvane-update)
  has "$gui_files" "$file" && in+=(orvane-update-gui)
  case ${#in[@]} in
    1) pass "in ${in[0]}: $file" ;;
    0) fail "installed by cmake --install but in no package: $file" ;;
    *) fail "in both packages (dpkg refuses the second): $file" ;;
  esac
done <<<"$expected"
while read -r file; do
  [ -n "$file" ] && ! has "$expected" "$file" && fail "packaged but not installed by cmake --install: $file"
done <<<"$cli_files"$'\n'"$gui_files"
for file in /usr/bin/orvane-update /usr/lib/udev/rules.d/70-orvane-update.rules \
  /usr/share/doc/orvane-update/copyright; do
  has "$cli_files" "$file" || fail "missing from orvane-update: $file"
done
if [ "$gui" = 1 ]; then
  gui_wanted=(/usr/bin/orvane-update-gui /usr/share/applications/$id.desktop
    /usr/share/metainfo/$id.metainfo.xml /usr/share/icons/hicolor/scalable/apps/$id.svg
    /usr/share/doc/orvane-update-gui/copyright)
  for size in $icon_sizes; do gui_wanted+=("/usr/share/icons/hicolor/${size}x$size/apps/$id.png"); done
  for file in "${gui_wanted[@]}"; do
    has "$gui_files" "$file" && pass "orvane-update-gui holds $file" ||
      fail "missing from orvane-update-gui: $file"
  done
else
  if grep -q 'orvane-update-gui\|/icons/\|/applications/\|/metainfo/' <<<"$cli_files$expected"; then
    fail "the window's files without the window: $cli_files"; else
    pass "without the window, none of its files"; fi
fi
if grep -q '^/usr/local\|^/etc' <<<"$cli_files"$'\n'"$gui_files"; then
  fail "files outside /usr: $(grep '^/usr/local\|^/etc' <<<"$cli_files"$'\n'"$gui_files")"; fi

# --- unpacked into a scratch root, as installing both does: the installed programs run
root=$scratch/root
dpkg-deb -x "$cli_deb" "$root"
[ "$gui" = 1 ] && dpkg-deb -x "$gui_deb" "$root"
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

if [ "$gui" = 1 ]; then
  # The stripped window from the package, on the system's Qt: the loader finds every library
  # before --version is answered.
  window=$root/usr/bin/orvane-update-gui
  if out=$(QT_QPA_PLATFORM=offscreen "$window" --version 2>&1) && grep -qF "$version" <<<"$out"; then
    pass "the installed window runs: $out"
  else
    fail "the installed orvane-update-gui --version: $out $(ldd "$window" 2>&1 | grep 'not found' || true)"
  fi
  # Each PNG as a desktop reads it: the PNG signature, then the IHDR chunk with the width and
  # height as 32-bit big-endian numbers (bytes 16 to 23).
  png_size() {
    local b
    read -r -a b <<<"$(od -An -tu1 -N24 "$1" | tr -s ' \n' '  ')"
    [ "${#b[@]}" -eq 24 ] && [ "${b[*]:0:8}" = "137 80 78 71 13 10 26 10" ] &&
      [ "${b[*]:12:4}" = "73 72 68 82" ] || { echo "no PNG"; return; }
    echo "$(((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]))x$(((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23]))"
  }
  for size in $icon_sizes; do
    png=$root/usr/share/icons/hicolor/${size}x$size/apps/$id.png
    [ -f "$png" ] || continue  # told above
    got=$(png_size "$png")
    [ "$got" = "${size}x$size" ] && pass "the ${size}x$size icon is a PNG of $got pixels" ||
      fail "the ${size}x$size icon is $got"
  done
fi

# --- maintainer scripts: no udev (a chroot, a container), and a udev that answers
dpkg-deb -e "$cli_deb" "$scratch/control"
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
