# Shared by the project's scripts.

PROJECT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$PROJECT_DIR/build"

# lavapipe runs 10-15 % faster with more threads than this machine's 2 cores.
export LP_NUM_THREADS=${LP_NUM_THREADS:-4}

ensure_setup() {
  "$PROJECT_DIR/scripts/setup"
}

# Builds everything, or the targets named (names only: configure_and_build
# penumbra penumbra-capture); cmake takes them after one --target.
configure_and_build() {
  local name
  for name in "$@"; do
    case "$name" in
    -*) echo "configure_and_build: '$name' is not a target name (give the names alone)" >&2; return 2 ;;
    esac
  done
  # PENUMBRA_ASSET_DIR= resets a cached asset directory: this build generates its own.
  cmake -S "$PROJECT_DIR" -B "$BUILD_DIR" -G Ninja -DPENUMBRA_ASSET_DIR= >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
}

# Starts a private Xvfb on a free display; sets XVFB_PID and DISPLAY.
start_xvfb() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  XVFB_PID=$!
  local number
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}
