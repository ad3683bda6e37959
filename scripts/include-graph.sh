#!/usr/bin/env bash
# Lists which folder of src/ includes which, and fails when an include points upwards: each folder
# may include only itself and the folders before it in LAYERS. Every file under src/ counts,
# subfolders included, and every include the compiler would follow: "# include" with spaces, a
# <...> include that names a project folder, and a path relative to the including file.
# Usage: scripts/include-graph.sh [SRC_DIR]
#   prints the layer order, then "folder -> folder (count)" lines in that order; SRC_DIR (default
#   the project's src/) lets a check of the check run on a copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$(realpath "${1:-$root/src}")
# The public header sits below every layer; the compiler finds it through include/.
public=$(realpath -m "$src/../include")
# The engine accepts for itself and so sits beside listen, above it: it takes listen's accept
# rule and its refusal at max_connections.
LAYERS=(core http transport session listen engine config control)

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

# Sets folder to the top folder of src/ that an absolute, normalised path lies in; empty for a
# path outside src/ or a file directly in it.
folder_of() {
  folder=""
  local rest=${1#"$src"/}
  [ "$rest" = "$1" ] && return
  case $rest in */*) folder=${rest%%/*} ;; esac
  return 0
}

# Sets folder to the folder of src/ that one include of file names, or empty for a system or
# library header. kind is the opening delimiter: a quoted name is looked up next to the file
# first, as the compiler does; both kinds then in src/ and include/ (the -I folders).
include_target() {
  local file=$1 kind=$2 name=$3 candidate
  local candidates=("$src/$name" "$public/$name")
  [ "$kind" = '"' ] && candidates=("${file%/*}/$name" "${candidates[@]}")
  for candidate in "${candidates[@]}"; do
    if [ -e "$candidate" ]; then
      case $name in *..*|./*) candidate=$(realpath -m "$candidate") ;; esac
      folder_of "$candidate"
      return 0
    fi
  done
  folder=""
  # A header that does not exist (yet) still counts by the folder it names.
  case $kind$name in
    '"./'*|'"../'*) folder_of "$(realpath -m "${file%/*}/$name")"; return 0 ;;
  esac
  local first=${name%%/*}
  if [ "$first" != "$name" ] && { [ "$(rank "$first")" -ge 0 ] || [ -d "$src/$first" ]; }; then
    folder=$first
  fi
  return 0
}

status=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  folder_of "$file"
  from=$folder
  if [ -z "$from" ]; then
    echo "src/$relative is in no layer folder"; status=1; continue
  fi
  if [ "$(rank "$from")" -lt 0 ]; then
    echo "src/$relative: src/$from is not in the layer list of $0"; status=1; continue
  fi
  while IFS= read -r directive; do
    [[ $directive =~ ([<\"])([^\">]+) ]] || continue
    include_target "$file" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    [ -n "$folder" ] && echo "$from $folder $relative ${BASH_REMATCH[2]}" >>"$edges"
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$file" || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)

echo "layers: ${LAYERS[*]}"
# Folders that are in no layer show after the known ones.
targets=("${LAYERS[@]}")
while read -r unknown; do
  [ "$(rank "$unknown")" -lt 0 ] && targets+=("$unknown")
done < <(cut -d' ' -f2 "$edges" | sort -u)
for from in "${LAYERS[@]}"; do
  from_rank=$(rank "$from")
  for to in "${targets[@]}"; do
    count=$(awk -v f="$from" -v t="$to" '$1 == f && $2 == t' "$edges" | wc -l)
    [ "$count" -eq 0 ] && continue
    echo "$from -> $to ($count)"
    to_rank=$(rank "$to")
    if [ "$to_rank" -lt 0 ] || [ "$to_rank" -gt "$from_rank" ]; then
      awk -v f="$from" -v t="$to" '$1 == f && $2 == t { print "  upward: src/" $3 " includes " $4 }' "$edges"
      status=1
    fi
  done
done
exit $status
