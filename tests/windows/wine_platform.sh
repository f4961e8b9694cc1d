#!/usr/bin/env bash
# Runs the Win32 window's test program under Wine on a private Xvfb with a
# window manager (openbox), as a desktop has one.
#
#   wine_platform.sh PLATFORM_TEST_EXE [WORK_DIR [SOUNDTRACK_MP3]]
#
# WORK_DIR (default: the directory of the exe) keeps the Wine prefix between runs.
# With SOUNDTRACK_MP3 the test also moves the music to a new WASAPI device.
set -euo pipefail

EXE=$(realpath "$1")
WORK_DIR=$(realpath "${2:-$(dirname "$EXE")}")
SOUNDTRACK=${3:+$(realpath "$3")}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
WINE=$(command -v wine || command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
[ -n "$WINE" ] || fail "wine is not installed"
WINESERVER=$(command -v wineserver || { [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver; } || true)
[ -f "$EXE" ] || fail "$EXE does not exist"

export WINEPREFIX="$WORK_DIR/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

OUT=$(mktemp -d)
XVFB_PID=
WM_PID=
cleanup() {
  set +e
  if [ -n "$WINESERVER" ] && [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null; fi
  [ -z "$WM_PID" ] || { kill "$WM_PID" 2>/dev/null; wait "$WM_PID" 2>/dev/null; }
  [ -z "$XVFB_PID" ] || { kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; }
  rm -rf "$OUT"
}
trap cleanup EXIT

mkfifo "$OUT/displayfd"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$OUT/displayfd" 2>/dev/null &
XVFB_PID=$!
read -r -t 30 number <"$OUT/displayfd" || fail "Xvfb did not start"
export DISPLAY=":$number"
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  WM_PID=$!
  # Managing windows once it has announced itself on the root window.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot could not create the prefix"
  [ -z "$WINESERVER" ] || "$WINESERVER" -w
fi

set +e
timeout 120 "$WINE" "$EXE" ${SOUNDTRACK:+"$SOUNDTRACK"}
status=$?
set -e
[ "$status" -eq 0 ] || fail "the Win32 window's test ended with status $status"
echo "PASS"
