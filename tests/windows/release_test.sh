#!/usr/bin/env bash
# The Windows release, as a user gets it and as a second build makes it again.
#
#   release_test.sh ASSET_DIR PENUMBRA_CAPTURE WINDOWS_BUILD_DIR [PROBE_LAYER_DIR]
#
# 1. scripts/release from the cross build in WINDOWS_BUILD_DIR, then again from
#    a cross build of its own in a new, empty directory: the same zip, byte for
#    byte, and the same exe.
# 2. The name carries the build's version; the .sha256 beside it checks with
#    sha256sum -c; the zip holds exactly penumbra.exe, README.txt and
#    contact-sheet.jpg, the exe being the cross build's.
# 3. Unpacked into an empty directory, the exe there passes the Wine smoke test
#    (its Wine prefix kept in WINDOWS_BUILD_DIR; exit 77 from it is a skip).
set -euo pipefail

ASSET_DIR=$1
CAPTURE=$2
WINDOWS_BUILD_DIR=$(realpath "$3")
PROBE_LAYER_DIR=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
PROJECT_DIR=$(cd "$HERE/../.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
log() { echo "[$(date +%T)] $*"; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

version=$("$CAPTURE" --version | awk '{ print $2 }')
name="penumbra-$version-windows-x64.zip"

log "release from $WINDOWS_BUILD_DIR"
"$PROJECT_DIR/scripts/release" --allow-dirty --assets "$ASSET_DIR" --capture "$CAPTURE" \
  --windows-build "$WINDOWS_BUILD_DIR" --out "$WORK/one"
log "release again from a new cross build"
"$PROJECT_DIR/scripts/release" --allow-dirty --assets "$ASSET_DIR" --capture "$CAPTURE" \
  --windows-build "$WORK/second-build" --out "$WORK/two"

[ -f "$WORK/one/$name" ] || fail "no $name (made: $(ls "$WORK/one"))"
[ "$(ls "$WORK/one" | sort | tr '\n' ' ')" = "$name $name.sha256 " ] || fail "other files beside the zip: $(ls "$WORK/one")"
cmp "$WINDOWS_BUILD_DIR/penumbra.exe" "$WORK/second-build/penumbra.exe" || fail "the two cross builds made different exes"
cmp "$WORK/one/$name" "$WORK/two/$name" || fail "the two releases differ"
log "ok: two builds, the same $(stat -c %s "$WORK/one/$name") bytes"

(cd "$WORK/one" && sha256sum -c --strict "$name.sha256") || fail "the .sha256 does not check"
listed=$(unzip -Z1 "$WORK/one/$name" | tr '\n' ' ')
[ "$listed" = "penumbra.exe README.txt contact-sheet.jpg " ] || fail "the zip holds: $listed"

mkdir "$WORK/unpacked"
[ -z "$(ls -A "$WORK/unpacked")" ] || fail "the directory to unpack into is not empty"
(cd "$WORK/unpacked" && unzip -q "$WORK/one/$name")
cmp "$WINDOWS_BUILD_DIR/penumbra.exe" "$WORK/unpacked/penumbra.exe" || fail "the zip's exe is not the cross build's"
cmp "$PROJECT_DIR/docs/contact-sheet.jpg" "$WORK/unpacked/contact-sheet.jpg" || fail "the contact sheet differs"
grep -q "Version $version" "$WORK/unpacked/README.txt" || fail "README.txt does not name the version"
for words in "Windows 10" "Vulkan 1.3" "Escape" "Alt-F4" "ends" "RTX 3060" "made for this project"; do
  grep -q "$words" "$WORK/unpacked/README.txt" || fail "README.txt does not say '$words'"
done
log "ok: the files, the checksum, the info"

log "the Wine smoke test from the unpacked directory"
bash "$HERE/wine_smoke.sh" "$WORK/unpacked/penumbra.exe" "$WINDOWS_BUILD_DIR" "$PROBE_LAYER_DIR"
