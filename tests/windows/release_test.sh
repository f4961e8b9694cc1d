#!/usr/bin/env bash
# The Windows release, as a user makes it from a clean clone and as the options
# make it from a host build.
#
#   release_test.sh ASSET_DIR PENUMBRA_CAPTURE WINDOWS_BUILD_DIR [PROBE_LAYER_DIR]
#
# 1. With the options: scripts/release --assets ASSET_DIR --capture
#    PENUMBRA_CAPTURE --windows-build WINDOWS_BUILD_DIR --allow-dirty.
# 2. As a user types it, on a clean clone of this tree at a path with a space
#    in it: scripts/build-windows, then scripts/release, both without options. The clone's own host build
#    makes the assets and penumbra-capture, its own cross build in an empty
#    build-windows/ the exe. A tree with uncommitted changes is cloned as a
#    commit made of them (git stash create; the checkout is left as it is).
# 3. Each release: the directory holds the zip named by the build's version
#    and its .sha256 only; the .sha256 checks with sha256sum -c; the zip holds
#    exactly penumbra.exe, README.txt and contact-sheet.jpg, the exe being the
#    cross build's.
# 4. The same bytes: both cross builds made the same exe; from a clean tree
#    (one commit, one version) the two zips are equal byte for byte. A tree
#    with uncommitted changes gives two versions (<commit>-dirty and the
#    commit made of the changes): there the zip made with the options is made
#    again and compared, and the clone's differs from it only in the version
#    and the entries' times.
# 5. Unpacked into an empty directory, the exe there passes the Wine smoke test
#    (its Wine prefix kept in WINDOWS_BUILD_DIR; exit 77 from it is a skip).
# 6. The other commands of README.md and docs/ on the same clone, reusing its
#    host build:
#    the hosts' build line for render-video, scripts/build-windows build/assets,
#    the Win32 window's test under Wine as docs/windows.md gives it (with the
#    sound, on a private PulseAudio server), scripts/demo without a display
#    (its private Xvfb and screenshots; stopped after two of them, a full run
#    being the whole piece) and scripts/contact-sheet. With PROBE_LAYER_DIR the
#    last two run with the probe layer's cheap frames, as the Wine smoke test
#    does: the same commands and code, frames of milliseconds.
set -euo pipefail

ASSET_DIR=$1
CAPTURE=$2
WINDOWS_BUILD_DIR=$(realpath "$3")
PROBE_LAYER_DIR=${4:+$(realpath "$4")}
HERE=$(cd "$(dirname "$0")" && pwd)
PROJECT_DIR=$(cd "$HERE/../.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
log() { echo "[$(date +%T)] $*"; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# check_release DIR VERSION EXE: DIR as scripts/release leaves it for VERSION,
# the zip's exe equal to EXE; the zip unpacked into DIR.unpacked.
check_release() {
  local dir=$1 version=$2 exe=$3
  local name="penumbra-$version-windows-x64.zip"
  local found
  found=$(ls -A "$dir" | tr '\n' ' ')
  [ "$found" = "$name $name.sha256 " ] || fail "$dir holds '$found', not $name and $name.sha256"
  (cd "$dir" && sha256sum -c --strict --quiet "$name.sha256") || fail "$dir/$name.sha256 does not check"
  local listed
  listed=$(unzip -Z1 "$dir/$name" | tr '\n' ' ')
  [ "$listed" = "penumbra.exe README.txt contact-sheet.jpg " ] || fail "$name holds: $listed"

  local unpacked="$dir.unpacked"
  mkdir "$unpacked"
  (cd "$unpacked" && unzip -q "$dir/$name")
  cmp "$exe" "$unpacked/penumbra.exe" || fail "the exe in $dir/$name is not the cross build's ($exe)"
  cmp "$PROJECT_DIR/docs/contact-sheet.jpg" "$unpacked/contact-sheet.jpg" || fail "the contact sheet in $dir/$name differs"
  grep -q "Version $version" "$unpacked/README.txt" || fail "README.txt in $dir/$name does not name the version $version"
  local words
  for words in "Windows 10" "Vulkan 1.3" "Escape" "Alt-F4" "ends" "RTX 3060" "made for this project"; do
    grep -q "$words" "$unpacked/README.txt" || fail "README.txt in $dir/$name does not say '$words'"
  done
}

# ---- 1. with the options, from the given builds --------------------------------

version=$("$CAPTURE" --version | awk '{ print $2 }')
log "release with the options from $WINDOWS_BUILD_DIR"
"$PROJECT_DIR/scripts/release" --allow-dirty --assets "$ASSET_DIR" --capture "$CAPTURE" \
  --windows-build "$WINDOWS_BUILD_DIR" --out "$WORK/one"
check_release "$WORK/one" "$version" "$WINDOWS_BUILD_DIR/penumbra.exe"
log "ok: the files, the checksum, the info"

# ---- 2. as README.md gives it, on a clean clone at a path with a space --------

commit=$(git -C "$PROJECT_DIR" stash create)
[ -n "$commit" ] || commit=$(git -C "$PROJECT_DIR" rev-parse HEAD)
# A path with a space, as a user's may be: every script and the cross build's
# flags must keep it whole.
clone="$WORK/two dir/clone"
mkdir -p "$(dirname "$clone")"
git clone -q --shared --no-checkout "$PROJECT_DIR" "$clone"
git -C "$clone" checkout -q --detach "$commit"
log "clean clone of $commit: scripts/build-windows"
(cd "$clone" && scripts/build-windows) || fail "scripts/build-windows failed on a clean clone"
[ -f "$clone/build-windows/penumbra.exe" ] || fail "scripts/build-windows made no build-windows/penumbra.exe"
log "clean clone: scripts/release"
(cd "$clone" && scripts/release) || fail "scripts/release failed on a clean clone"
check_release "$clone/release" "$commit" "$clone/build-windows/penumbra.exe"
log "ok: the clone's release, its files, checksum and info"

# ---- 4. the same bytes (3 is check_release) ----------------------------------

cmp "$WINDOWS_BUILD_DIR/penumbra.exe" "$clone/build-windows/penumbra.exe" || fail "the two cross builds made different exes"
one="$WORK/one/penumbra-$version-windows-x64.zip"
theirs="$clone/release/penumbra-$commit-windows-x64.zip"
if [ "$version" = "$commit" ]; then
  cmp "$one" "$theirs" || fail "the release made with the options and the clone's differ"
  log "ok: two builds, the same $(stat -c %s "$one") bytes"
else
  log "uncommitted changes: the release with the options again, to compare"
  "$PROJECT_DIR/scripts/release" --allow-dirty --assets "$ASSET_DIR" --capture "$CAPTURE" \
    --windows-build "$WINDOWS_BUILD_DIR" --out "$WORK/two"
  cmp "$one" "$WORK/two/penumbra-$version-windows-x64.zip" || fail "the two releases made with the options differ"
  # Names, order, sizes and permissions; the times are each commit's own, and
  # README.txt's size follows the version's length.
  entries() { unzip -Z "$1" | awk '/^-/ { print $1, $2, $3, ($NF == "README.txt" ? "-" : $4), $5, $6, $NF }'; }
  [ "$(entries "$one")" = "$(entries "$theirs")" ] || fail "the zips' entries differ: $(entries "$one") / $(entries "$theirs")"
  sed "s/$commit/$version/" "$clone/release.unpacked/README.txt" | cmp - "$WORK/one.unpacked/README.txt" ||
    fail "README.txt differs in more than the version"
  log "ok: two builds, the same exe; the zips differ only in the version and the times"
fi

# ---- 6. the documentation's other commands on the clone -----------------------

log "clean clone: source scripts/lib.sh && configure_and_build penumbra-capture"
(cd "$clone" && bash -c 'source scripts/lib.sh && configure_and_build penumbra-capture') >/dev/null ||
  fail "'source scripts/lib.sh && configure_and_build penumbra-capture' failed on a clean clone"

# The other form, with the assets of the clone's host build: nothing to build again.
log "clean clone: scripts/build-windows build/assets"
(cd "$clone" && scripts/build-windows build/assets) >/dev/null || fail "'scripts/build-windows build/assets' failed on a clean clone"
cmp "$WINDOWS_BUILD_DIR/penumbra.exe" "$clone/build-windows/penumbra.exe" || fail "scripts/build-windows build/assets made another exe"

# The Win32 window's test as docs/windows.md shows it, from the clone's own
# builds (a Wine prefix of its own in its build-windows/).
log "clean clone: the Win32 window's test under Wine"
(cd "$clone" && tests/audio/with-pulseaudio bash tests/windows/wine_platform.sh build-windows/penumbra_platform_test.exe build-windows build/assets/soundtrack.mp3) >"$WORK/platform.log" 2>&1 ||
  fail "the Win32 window's test failed on a clean clone: $(tail -n 3 "$WORK/platform.log")"
log "ok: the Win32 window's test passed on the clone"

# Without the layer (which the loader skips quietly when it is not found) the
# contact sheet alone would be 25 full frames.
cheap_frames=()
if [ -n "$PROBE_LAYER_DIR" ]; then
  [ -f "$PROBE_LAYER_DIR/penumbra_frame_probe.json" ] || fail "no probe layer manifest in $PROBE_LAYER_DIR"
  cheap_frames=(VK_LAYER_PATH="$PROBE_LAYER_DIR" VK_INSTANCE_LAYERS=VK_LAYER_PENUMBRA_frame_probe
    PENUMBRA_PROBE_FAST_FRAMES=1 PENUMBRA_PROBE_LOG="$WORK/probe.log")
fi

# scripts/demo with no display: its own Xvfb, a screenshot a second (its
# SHOT_INTERVAL), stopped with SIGTERM once two are there.
log "clean clone: scripts/demo without a display"
(cd "$clone" && exec env -u DISPLAY "${cheap_frames[@]}" SHOT_INTERVAL=1 scripts/demo) >"$WORK/demo.log" 2>&1 &
demo_script=$!
for _ in $(seq 600); do
  [ -f "$clone/out/screen-0001.png" ] || ! kill -0 "$demo_script" 2>/dev/null && break
  sleep 0.5
done
kill -0 "$demo_script" 2>/dev/null || fail "scripts/demo ended before its second screenshot: $(tail -n 3 "$WORK/demo.log")"
sleep 1 # the second screenshot written whole
kill -TERM "$demo_script"
demo_status=0
wait "$demo_script" || demo_status=$?
grep -q "^demo: no display; playing on a private Xvfb" "$WORK/demo.log" || fail "scripts/demo did not say it plays on a private Xvfb: $(head -n 5 "$WORK/demo.log")"
for _ in $(seq 20); do
  left=$(pgrep -f "^$clone/build/penumbra\$" || true)
  [ -n "$left" ] || break
  sleep 0.5
done
[ -z "$left" ] || fail "the demo is still running after scripts/demo was stopped (pids $left)"
for shot in screen-0000.png screen-0001.png; do
  size=$(identify -format '%m %wx%h' "$clone/out/$shot" 2>&1) || true
  [ "$size" = "PNG 1920x1080" ] || fail "scripts/demo's out/$shot is not a 1920x1080 PNG ($size)"
done
if [ -n "$PROBE_LAYER_DIR" ]; then
  grep -q '^present 0$' "$WORK/probe.log" || fail "the demo presented no frame (probe log: $(head -n 3 "$WORK/probe.log"))"
fi
log "ok: scripts/demo played on its own Xvfb, screenshots in out/ (stopped with status $demo_status)"

log "clean clone: scripts/contact-sheet"
(cd "$clone" && env "${cheap_frames[@]}" scripts/contact-sheet) >"$WORK/contact-sheet.log" 2>&1 ||
  fail "scripts/contact-sheet failed on a clean clone: $(tail -n 3 "$WORK/contact-sheet.log")"
made=$(identify -format '%m %wx%h' "$clone/docs/contact-sheet.jpg")
committed=$(git -C "$clone" show HEAD:docs/contact-sheet.jpg | identify -format '%m %wx%h' -)
[ "$made" = "$committed" ] || fail "scripts/contact-sheet made a $made sheet; the committed one is $committed"
log "ok: scripts/contact-sheet made docs/contact-sheet.jpg, $made like the committed one"

# ---- 5. the exe from the zip under Wine ----------------------------------------

log "the Wine smoke test from the unpacked directory"
bash "$HERE/wine_smoke.sh" "$WORK/one.unpacked/penumbra.exe" "$WINDOWS_BUILD_DIR" "$PROBE_LAYER_DIR"
