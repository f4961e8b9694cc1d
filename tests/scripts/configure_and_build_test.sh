#!/usr/bin/env bash
# configure_and_build (scripts/lib.sh) takes target names alone and hands them
# to cmake after one --target; a leading option is refused before cmake runs.
# And every call of it in the scripts, README.md and docs/ gives names alone.
#
#   configure_and_build_test.sh   (cmake is replaced by a recorder on PATH)
set -uo pipefail

PROJECT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir "$WORK/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$WORK/calls" >"$WORK/bin/cmake"
printf '#!/bin/sh\necho 2\n' >"$WORK/bin/nproc"
chmod +x "$WORK/bin/cmake" "$WORK/bin/nproc"

build="$PROJECT_DIR/build"
# arguments | status | the build call cmake gets ("" for no call at all)
cases=(
  "|0|--build $build -j2"
  "penumbra|0|--build $build -j2 --target penumbra"
  "embedded_files penumbra-capture|0|--build $build -j2 --target embedded_files penumbra-capture"
  "--target embedded_files penumbra-capture|2|"
  "embedded_files --target penumbra-capture|2|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments want_status want_build <<<"$entry"
  rm -f "$WORK/calls"
  status=0
  # shellcheck disable=SC2086 # the names are split as a caller's words are
  (PATH="$WORK/bin:$PATH" && source "$PROJECT_DIR/scripts/lib.sh" && configure_and_build $arguments) \
    >/dev/null 2>"$WORK/err" || status=$?
  got_build=$(grep '^--build' "$WORK/calls" 2>/dev/null || true)
  [ "$status" = "$want_status" ] || fail "configure_and_build $arguments: status $status, want $want_status"
  [ "$got_build" = "$want_build" ] || fail "configure_and_build $arguments: cmake $got_build, want '$want_build'"
  if [ "$want_status" != 0 ]; then
    [ ! -e "$WORK/calls" ] || fail "configure_and_build $arguments: cmake ran ($(cat "$WORK/calls"))"
    [ "$(wc -l <"$WORK/err")" = 1 ] || fail "configure_and_build $arguments: not one line on stderr: $(cat "$WORK/err")"
  fi
done

# Every call in the scripts, README.md and docs/: names only.
pattern='configure_and_build( [^;&|)`]*)?'
calls=$({
  grep -rhoE "$pattern" "$PROJECT_DIR/scripts"
  grep -rhoE --include='*.md' "$pattern" "$PROJECT_DIR/README.md" "$PROJECT_DIR/docs"
} | grep -v '^configure_and_build()' | sort -u)
[ -n "$calls" ] || fail "no call of configure_and_build found"
while IFS= read -r call; do
  case " $call " in
  *" -"*) fail "a call gives an option: $call" ;;
  esac
done <<<"$calls"

echo "$failures failed"
[ "$failures" = 0 ]
