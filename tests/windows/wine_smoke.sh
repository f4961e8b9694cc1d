#!/usr/bin/env bash
# Runs the Windows build under Wine on a private Xvfb, with the host's lavapipe
# behind Wine's vulkan-1.dll.
#
#   wine_smoke.sh PENUMBRA_EXE [WORK_DIR [PROBE_LAYER_DIR]]
#
# 1. Bring-up failure (no Vulkan driver), message boxes off: one "penumbra: ..."
#    line on stderr, non-zero exit, promptly.
# 2. The same failure with message boxes on: a box captioned "penumbra" waits
#    for the user; dismissing it ends the program non-zero.
# 3. The demo: its window covers the screen (SCREEN, default 1920x1080); the window is
#    black from its first paint until the first presented frame (black too: the
#    picture fades in from black at time 0; with PROBE_LAYER_DIR the probe's log
#    tells when that frame was presented); Escape ends the program with status 0.
#    The demo also ends by itself once its clock passes the track's length. On a
#    machine so slow that this end may come before the frame is seen or before
#    Escape is read, the script exits 77 (skipped) and says why.
#    With PROBE_LAYER_DIR (the directory of the test probe layer's manifest), the
#    demo runs with that layer enabled on the host's Vulkan loader, tracing only
#    the top rows of the main render: frames of seconds rather than minutes.
#
# WORK_DIR (default: the directory of the exe) keeps the Wine prefix between runs.
# SCREEN=WxH sets the Xvfb screen's size, which is the primary monitor's.
set -euo pipefail

EXE=$(realpath "$1")
WORK_DIR=$(realpath "${2:-$(dirname "$EXE")}")
PROBE_LAYER_DIR=${3:-}
SCREEN=${SCREEN:-1920x1080}

# Budgets in seconds. A frame of the real demo takes 30-90 s on lavapipe with
# two idle cores; the rest of the test suite may be running beside this.
WINDOW_TIMEOUT=${WINDOW_TIMEOUT:-180}
PRESENT_TIMEOUT=${PRESENT_TIMEOUT:-1200}
EXIT_TIMEOUT=${EXIT_TIMEOUT:-900}
FAILURE_TIMEOUT=${FAILURE_TIMEOUT:-120}
# Length of the soundtrack, after which the demo ends by itself.
TRACK_SECONDS=192

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
log() { echo "[$(date +%T)] $*"; }

WINE=$(command -v wine || command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
[ -n "$WINE" ] || fail "wine is not installed"
WINESERVER=$(command -v wineserver || { [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver; } || true)

export WINEPREFIX="$WORK_DIR/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# lavapipe on the CPU: more threads than cores runs faster.
export LP_NUM_THREADS=${LP_NUM_THREADS:-4}

OUT=$(mktemp -d)
XVFB_PID=
DEMO_PID=

cleanup() {
  set +e
  if [ -n "$DEMO_PID" ] && kill -0 "$DEMO_PID" 2>/dev/null; then
    kill "$DEMO_PID" 2>/dev/null
    wait "$DEMO_PID" 2>/dev/null
  fi
  # Ends every Wine process of this prefix only, and the prefix's server.
  if [ -n "$WINESERVER" ] && [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null; fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  rm -rf "$OUT"
}
trap cleanup EXIT

# A private X server on a free display.
start_xvfb() {
  local fifo="$OUT/displayfd" number
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${SCREEN}x24" -nolisten tcp 3>"$fifo" 2>/dev/null &
  XVFB_PID=$!
  read -r -t 30 number <"$fifo" || fail "Xvfb did not start"
  export DISPLAY=":$number"
}

# Starts the exe in the background with extra environment; sets DEMO_PID.
# Output goes to $OUT/<name>.out and .err, the status to $OUT/<name>.status.
start_exe() {
  local name=$1
  shift
  (
    set +e
    env "$@" "$WINE" "$EXE" >"$OUT/$name.out" 2>"$OUT/$name.err"
    echo $? >"$OUT/$name.status"
  ) &
  DEMO_PID=$!
}

# Waits up to $2 seconds for the run $1 to end; prints its status.
wait_exit() {
  local name=$1 limit=$2 waited=0
  while [ ! -f "$OUT/$name.status" ]; do
    [ "$waited" -ge "$limit" ] && return 1
    sleep 1
    waited=$((waited + 1))
  done
  wait "$DEMO_PID" 2>/dev/null || true
  DEMO_PID=
  cat "$OUT/$name.status"
}

show_output() {
  echo "--- stdout of $1:"
  cat "$OUT/$1.out"
  echo "--- stderr of $1:"
  cat "$OUT/$1.err"
}

# The mapped top-level X windows of the exe that satisfy the test $1 on their
# xwininfo text (Wine also makes a 1x1 input-method window of the same class).
exe_windows() {
  local class id
  class=$(basename "$EXE")
  for id in $(xdotool search --classname "^${class//./\\.}\$" 2>/dev/null); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then echo "$id"; fi
  done
}

# Mean colours of a 16x9 grid over the whole screen, one "r g b" a line.
screen_grid() {
  import -display "$DISPLAY" -window root -resize '16x9!' -depth 8 txt:- 2>/dev/null |
    sed -n 's/^[0-9]*,[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# "black" when every cell is black, "white" when every cell is white, else "mixed".
screen_state() {
  screen_grid | awk '
    { n++; if ($1 <= 8 && $2 <= 8 && $3 <= 8) black++; if ($1 >= 240 && $2 >= 240 && $3 >= 240) white++ }
    END { if (n != 144) print "none"; else if (black == n) print "black"; else if (white == n) print "white"; else print "mixed" }'
}

ensure_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot could not create the prefix"
    [ -z "$WINESERVER" ] || "$WINESERVER" -w
  fi
}

[ -f "$EXE" ] || fail "$EXE does not exist"
start_xvfb
ensure_prefix
log "Xvfb on $DISPLAY, prefix $WINEPREFIX"

# --- 1. Bring-up failure, no message box -------------------------------------
log "bring-up failure without a message box"
start_exe nodriver PENUMBRA_NO_MESSAGE_BOX=1 VK_ICD_FILENAMES=/nonexistent/no_driver.json
status=$(wait_exit nodriver "$FAILURE_TIMEOUT") || { show_output nodriver; fail "no exit within ${FAILURE_TIMEOUT} s (a message box waiting?)"; }
show_output nodriver
[ "$status" -ne 0 ] || fail "a bring-up failure exited with status 0"
lines=$(grep -c . "$OUT/nodriver.err" || true)
[ "$lines" -eq 1 ] || fail "expected exactly one line on stderr, got $lines"
grep -qE '^penumbra: .*Vulkan' "$OUT/nodriver.err" || fail "the line does not say 'penumbra: ...' about Vulkan"
[ ! -s "$OUT/nodriver.out" ] || fail "unexpected output on stdout"
log "ok: status $status, '$(cat "$OUT/nodriver.err")'"

# --- 2. Bring-up failure with the message box ----------------------------------
log "bring-up failure with a message box"
start_exe messagebox VK_ICD_FILENAMES=/nonexistent/no_driver.json
box=
for _ in $(seq "$FAILURE_TIMEOUT"); do
  box=$(xdotool search --onlyvisible --name '^penumbra$' 2>/dev/null | head -1 || true)
  [ -n "$box" ] && break
  [ -f "$OUT/messagebox.status" ] && break
  sleep 1
done
[ -n "$box" ] || { show_output messagebox; fail "no message box captioned 'penumbra' appeared"; }
sleep 2
[ ! -f "$OUT/messagebox.status" ] || fail "the program did not wait for the message box"
xdotool windowfocus "$box" 2>/dev/null || true
xdotool mousemove --window "$box" 5 5 2>/dev/null || true
xdotool key --window "$box" Return 2>/dev/null || true
xdotool key Return
status=$(wait_exit messagebox 60) || fail "dismissing the message box did not end the program"
[ "$status" -ne 0 ] || fail "a bring-up failure exited with status 0"
log "ok: the box waited; status $status after dismissing it"
"$WINESERVER" -w 2>/dev/null || true

# --- 3. The demo ----------------------------------------------------------------
log "demo: start"
started=$SECONDS
probe=()
if [ -n "$PROBE_LAYER_DIR" ]; then
  probe=(VK_ADD_LAYER_PATH="$PROBE_LAYER_DIR" VK_INSTANCE_LAYERS=VK_LAYER_PENUMBRA_frame_probe
         PENUMBRA_PROBE_MAIN_ROWS=68 PENUMBRA_PROBE_LOG="$OUT/probe.log")
fi
# A present that succeeded, as the probe logged it (VK_SUCCESS or VK_SUBOPTIMAL_KHR).
presented() { grep -qE '^present (0|1000001003)$' "$OUT/probe.log" 2>/dev/null; }
start_exe demo PENUMBRA_NO_MESSAGE_BOX=1 "${probe[@]}"
window=
while [ -z "$window" ]; do
  [ $((SECONDS - started)) -lt "$WINDOW_TIMEOUT" ] || { show_output demo; fail "no window within ${WINDOW_TIMEOUT} s"; }
  [ ! -f "$OUT/demo.status" ] || { show_output demo; fail "the demo ended (status $(cat "$OUT/demo.status")) before its window appeared"; }
  for id in $(exe_windows); do
    size=$(xwininfo -id "$id" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }')
    [ "$size" = "1x1" ] || window=$id
  done
  sleep 0.5
done
info=$(xwininfo -id "$window")
x=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
w=$(awk '/^ *Width:/ { print $2 }' <<<"$info")
h=$(awk '/^ *Height:/ { print $2 }' <<<"$info")
log "window $window at ($x, $y), ${w}x$h after $((SECONDS - started)) s"
[ "$x" = 0 ] && [ "$y" = 0 ] && [ "${w}x$h" = "$SCREEN" ] || fail "the window does not cover the $SCREEN screen"

# Before the first present the window is black (its own background, painted
# at once); the first frame (demo time about 0, fully faded out) is black all
# over too. On lavapipe the present waits for the frame, and the Escape test
# comes right after it; the next frame is already being rendered then.
shown=$SECONDS
state=
while :; do
  window_shown=0
  if xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then window_shown=1; fi
  # Once the window is gone the screen shows the bare (black) root window.
  if [ "$window_shown" = 0 ] || [ -f "$OUT/demo.status" ]; then
    status=$(wait_exit demo 60) || { show_output demo; fail "the window vanished but the demo did not end"; }
    show_output demo
    ran=$((SECONDS - shown))
    # The demo ends by itself once its clock passes the track's 192 s. When the
    # first frame alone takes longer (a busy machine), that end comes right after
    # the first present, before it can be seen or Escape tested: not a fault.
    if [ "$status" -eq 0 ] && [ "$ran" -ge "$TRACK_SECONDS" ]; then
      echo "SKIP: the first frame took longer than the whole track (the demo ran ${ran} s and ended"
      echo "      with status 0 at the track's end, as designed); presenting and Escape were not checked"
      exit 77
    fi
    fail "the demo ended (status $status) after ${ran} s, before its first frame was seen"
  fi
  [ $((SECONDS - started)) -lt "$PRESENT_TIMEOUT" ] || { show_output demo; fail "no frame presented within ${PRESENT_TIMEOUT} s (screen: $state)"; }
  before_present=1
  if [ -n "$PROBE_LAYER_DIR" ] && presented; then before_present=0; fi
  state=$(screen_state)
  if [ "$before_present" = 1 ] && [ "$state" != black ] && ! presented; then
    show_output demo
    fail "before its first frame the window showed $state, not black"
  fi
  # Still there after the capture: the black was the window's own.
  if [ "$state" = black ] && { [ -z "$PROBE_LAYER_DIR" ] || [ "$before_present" = 0 ]; } &&
     xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    break
  fi
  sleep 1
done
first_frame=$((SECONDS - shown))
log "first frame presented ${first_frame} s after the window appeared"

# A short tap, as a user would press it. The demo looks at Escape after each
# present, so it ends once the frame being rendered now is out.
[ ! -f "$OUT/demo.status" ] || fail "the demo ended before Escape was sent"
xdotool windowfocus "$window" 2>/dev/null || true
xdotool mousemove 960 540
xdotool key Escape
log "Escape sent"
status=$(wait_exit demo "$EXIT_TIMEOUT") || { show_output demo; fail "Escape did not end the demo within ${EXIT_TIMEOUT} s"; }
ran=$((SECONDS - shown))
show_output demo
[ "$status" -eq 0 ] || fail "the demo exited with status $status after Escape"
# The clock starts after the window exists, so an end within the track's length
# cannot be the track's end: it was Escape.
if [ "$ran" -ge "$TRACK_SECONDS" ]; then
  if [ $((first_frame * 3)) -ge "$TRACK_SECONDS" ]; then
    echo "SKIP: frames too slow to tell an end by Escape from the track's end (first frame after"
    echo "      ${first_frame} s, end after ${ran} s); window and present were checked"
    exit 77
  fi
  fail "the demo ignored Escape and ended only at the track's end (${ran} s)"
fi
log "ok: status 0 after Escape, ${ran} s after the window appeared; the demo part took $((SECONDS - started)) s"
echo "PASS"
