#!/usr/bin/env bash
# Lists which folder of src/ includes which, and fails when an include points upwards: each folder
# may include only itself and the folders before it in LAYERS.
# Usage: scripts/include-graph.sh   (prints "folder -> folder (count)" lines)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
LAYERS=(core config connection listen engine control)
rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}
status=0
for dir in "$root"/src/*/; do
  from=$(basename "$dir")
  from_rank=$(rank "$from")
  if [ "$from_rank" -lt 0 ]; then
    echo "src/$from is not in the layer list of $0"; status=1; continue
  fi
  while read -r count to; do
    [ -z "$to" ] && continue
    echo "$from -> $to ($count)"
    to_rank=$(rank "$to")
    if [ "$to_rank" -lt 0 ] || [ "$to_rank" -gt "$from_rank" ]; then
      echo "  upward: src/$from must not include src/$to"; status=1
    fi
  done < <(grep -ho '^#include "[a-z_]*/' "$dir"*.h "$dir"*.cpp 2>/dev/null | sed 's/#include "//; s#/##' | sort | uniq -c)
done
exit $status
