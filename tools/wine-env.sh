# Sourced by the Wine scripts: one X display, one Wine prefix, both under a build folder.
#   orv_wine_start <build-dir>   starts Xvfb, makes the prefix (once), starts the Wine server
#                                (the three steps below, for a script that puts its own between)
#   orv_wine_display <build-dir> starts Xvfb
#   orv_wine_prefix              makes the prefix (once), with the .reg lines of the array
#                                ORV_WINE_EXTRA_REG added to its settings
#   orv_wine_services            starts the Wine server and its services, in this environment
#   orv_wine_stop                ends the Wine server and Xvfb started by orv_wine_start
#   orv_wine_chinese_locale      exports LOCPATH when zh_CN.UTF-8 must be built for Wine
# Every Wine call gets the same DISPLAY: one started without a display breaks later windows.

orv_wine_log() { printf '[wine] %s\n' "$*" >&2; }

# Polls `command` every 0.1 s until it succeeds or `seconds` have passed.
orv_wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

orv_wine_start() {
  orv_wine_display "$1" && orv_wine_prefix && orv_wine_services
}

orv_wine_display() {
  local build=$1
  export ORV_WINE_DIR
  ORV_WINE_DIR=$(cd "$build" && pwd)/wine
  mkdir -p "$ORV_WINE_DIR"
  export WINEPREFIX=$ORV_WINE_DIR/prefix
  export WINEARCH=win64
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installers: the program needs neither, and they would ask on screen.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export LC_ALL=${LC_ALL:-C.UTF-8}

  # A display number of our own, free of stale locks.
  local n
  for n in $(seq 91 120); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  export DISPLAY=:$n
  Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >"$ORV_WINE_DIR/xvfb.log" 2>&1 &
  ORV_XVFB_PID=$!
  if ! orv_wait_for 20 xdotool getdisplaygeometry; then
    orv_wine_log "Xvfb did not start on $DISPLAY"; cat "$ORV_WINE_DIR/xvfb.log" >&2
    return 1
  fi
}

orv_wine_prefix() {
  if [ ! -f "$WINEPREFIX/.orv-ready" ]; then
    orv_wine_log "making the Wine prefix in $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    timeout 180 wineboot -i >"$ORV_WINE_DIR/wineboot.log" 2>&1 || {
      orv_wine_log "wineboot failed"; tail -20 "$ORV_WINE_DIR/wineboot.log" >&2; return 1; }
    timeout 60 wineserver -w
    orv_wine_configure || return 1
    touch "$WINEPREFIX/.orv-ready"
  fi
}

orv_wine_services() {
  # Keep one server for the whole run: every later start is then quick.
  wineserver -p >/dev/null 2>&1 || true
  # The first Wine programs start the background services (device manager, desktop). Start them
  # here, on /dev/null: started by a test they would keep its output pipe open, and ctest would
  # wait for them until its time-out.
  timeout 60 wine wineboot </dev/null >"$ORV_WINE_DIR/services.log" 2>&1 || true
  timeout 60 wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
}

# Windows without a window manager: Wine draws the frames itself (Managed=N), and the dialog
# font "宋体" and its relatives fall back to a font that has the Chinese glyphs.
orv_wine_configure() {
  local fonts=$WINEPREFIX/drive_c/windows/Fonts
  mkdir -p "$fonts"
  cp -f /usr/share/wine/fonts/*.ttf "$fonts/" 2>/dev/null || true
  local reg=$ORV_WINE_DIR/settings.reg
  {
    printf '\xff\xfe'
    printf '%s\r\n' \
      'Windows Registry Editor Version 5.00' '' \
      '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' \
      '"Managed"="N"' '"Decorated"="Y"' '' \
      '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
      '"宋体"="WenQuanYi Micro Hei"' \
      '"新宋体"="WenQuanYi Micro Hei"' \
      '"SimSun"="WenQuanYi Micro Hei"' \
      '"NSimSun"="WenQuanYi Micro Hei"' \
      '"微软雅黑"="WenQuanYi Micro Hei"' \
      '"Microsoft YaHei"="WenQuanYi Micro Hei"' \
      '"SimHei"="WenQuanYi Micro Hei"' '' ${ORV_WINE_EXTRA_REG[@]+"${ORV_WINE_EXTRA_REG[@]}"} |
      iconv -f UTF-8 -t UTF-16LE
  } >"$reg"
  timeout 60 wine regedit /S "$(winepath -w "$reg" 2>/dev/null || echo "$reg")" \
    >>"$ORV_WINE_DIR/wineboot.log" 2>&1 || { orv_wine_log "regedit failed"; return 1; }
  timeout 60 wineserver -w
}

# Wine takes the interface language from the C library's locale; a machine without the
# zh_CN.UTF-8 locale gets one built here (the locales package carries its source).
orv_wine_chinese_locale() {
  if locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    return 0
  fi
  local dir=${ORV_WINE_DIR:-$(dirname "$WINEPREFIX")}/locale
  if [ ! -d "$dir/zh_CN.UTF-8" ]; then
    mkdir -p "$dir"
    localedef -i zh_CN -f UTF-8 "$dir/zh_CN.UTF-8" >/dev/null 2>&1 || {
      orv_wine_log "cannot build the zh_CN.UTF-8 locale (is the locales package installed?)"
      return 1; }
  fi
  export LOCPATH=$dir
}

orv_wine_stop() {
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  if [ -n "${ORV_XVFB_PID:-}" ]; then
    kill "$ORV_XVFB_PID" 2>/dev/null || true
    wait "$ORV_XVFB_PID" 2>/dev/null || true
    ORV_XVFB_PID=
  fi
}
