#!/usr/bin/env bash
# Every command the documentation shows is run by a test as it is written:
# each command in a code block of README.md and docs/*.md (indented four
# spaces; a line ending in \ continues on the next; a trailing "# ..." is a
# comment) must stand, with its words as the page writes them, in a test
# under tests/ or in CI's script (.ci/), where that test names the line it
# runs. A command changed on a page and not in its test fails here.
#
#   documented_commands_test.sh [PROJECT_DIR]
set -uo pipefail

PROJECT_DIR=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The code blocks' commands of one page, one a line, spaces folded.
commands_of() {
  awk '
    function flush() { if (command != "") print command; command = "" }
    /^    / && (previous_blank || in_code) {
      line = $0
      sub(/^ +/, "", line)
      sub(/[ \t]+#.*$/, "", line)
      continued = line ~ /\\$/
      sub(/[ \t]*\\$/, "", line)
      command = (joining ? command " " : "") line
      joining = continued
      if (!joining) flush()
      in_code = 1
      previous_blank = 0
      next
    }
    /^[ \t]*$/ { previous_blank = 1; next }
    { flush(); in_code = 0; joining = 0; previous_blank = 0 }
    END { flush() }
  ' "$1" | tr -s ' \t' '  '
}

pages=("$PROJECT_DIR/README.md")
for page in "$PROJECT_DIR"/docs/*.md; do [ -e "$page" ] && pages+=("$page"); done
[ -f "$PROJECT_DIR/README.md" ] || fail "no README.md"
[ "${#pages[@]}" -gt 1 ] || fail "no page under docs/"

count=0
for page in "${pages[@]}"; do
  while IFS= read -r command; do
    [ -n "$command" ] || continue
    count=$((count + 1))
    if ! grep -rqFw -- "$command" "$PROJECT_DIR/tests" "$PROJECT_DIR/.ci"; then
      fail "${page#"$PROJECT_DIR"/}: no test runs '$command' as written"
    fi
  done < <(commands_of "$page")
done
[ "$count" -gt 0 ] || fail "no command found in a code block"

echo "$count commands, $failures failed"
[ "$failures" = 0 ]
