#!/usr/bin/env bash
# The layers of src/ include only downwards: app -> raytracing -> assets -> gpu,
# with platform, audio and shaders below all of them. Every quoted include of
# another layer's header is checked against what its own layer may see.
#
#   layering_test.sh [SRC_DIR]   (default: the checkout's src/)
set -uo pipefail

SRC=${1:-$(cd "$(dirname "$0")/../../src" && pwd)}
# layer | the layers its files may include
rules=(
  "app|app raytracing assets gpu platform audio shaders"
  "raytracing|raytracing assets gpu platform audio shaders"
  "assets|assets gpu platform audio shaders"
  "gpu|gpu platform audio shaders"
  "platform|platform"
  "audio|audio"
  "shaders|shaders"
)
failures=0
for rule in "${rules[@]}"; do
  IFS='|' read -r layer allowed <<<"$rule"
  [ -d "$SRC/$layer" ] || {
    echo "FAIL: no $SRC/$layer"
    failures=$((failures + 1))
    continue
  }
  while IFS=: read -r file line include; do
    target=${include#*\"}
    target=${target%%/*}
    case " $allowed " in
    *" $target "*) ;;
    *)
      echo "FAIL: ${file#"$SRC"/}:$line includes $target/ (below $layer: $allowed)"
      failures=$((failures + 1))
      ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$SRC/$layer")
done
echo "$failures failed"
[ "$failures" = 0 ]
