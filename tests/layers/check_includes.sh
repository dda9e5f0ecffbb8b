#!/usr/bin/env bash
# Checks that every quoted include of the client's code goes down the layers:
#
#   core < win < base < {collect, result, net, remote, products} < app < ui
#
# A file may include its own folder and any folder of a lower layer; the five subsystems do not
# include each other. Only the program's entry point (app/main.cpp) may include anything. tools/,
# tests/, fuzz/ and server/ are programs of their own that put the layers together and are not
# checked. An include against the order fails the check unless allowed_includes.txt names it
# ("<file> -> <included path>"), and an entry there that no file needs any more fails it too, so
# the list only shrinks.
#
# Usage: check_includes.sh [source root] [allow-list]
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
ALLOW="${2:-$ROOT/tests/layers/allowed_includes.txt}"

rank() {  # folder -> layer number, or nothing for a folder outside the layers
  case "$1" in
    core) echo 0 ;; win) echo 1 ;; base) echo 2 ;;
    collect|result|net|remote|products) echo 3 ;;
    app) echo 4 ;; ui) echo 5 ;;
  esac
}

cd "$ROOT"
found=$(mktemp); allowed=$(mktemp)
trap 'rm -f "$found" "$allowed"' EXIT

for folder in core win base collect result net remote products app ui; do
  [ -d "$folder" ] || continue
  from_rank=$(rank "$folder")
  while IFS= read -r file; do
    [ "$file" = app/main.cpp ] && continue
    while IFS= read -r included; do
      case "$included" in
        */*) to="${included%%/*}" ;;
        *) continue ;;  # beside the including file (a resource script's header)
      esac
      [ "$to" = "$folder" ] && continue
      to_rank=$(rank "$to")
      if [ -n "$to_rank" ] && [ "$to_rank" -lt "$from_rank" ]; then
        continue
      fi
      echo "$file -> $included" >> "$found"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.rc' \) | sort)
done

if [ -f "$ALLOW" ]; then
  sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' "$ALLOW" | grep -v '^$' | sort -u > "$allowed" || true
fi
sort -u -o "$found" "$found"

status=0
new=$(comm -23 "$found" "$allowed")
stale=$(comm -13 "$found" "$allowed")
if [ -n "$new" ]; then
  echo "Includes against the layers (core < win < base < subsystems < app < ui):"
  sed 's/^/  /' <<<"$new"
  status=1
fi
if [ -n "$stale" ]; then
  echo "Entries of $(basename "$ALLOW") that no file needs any more (remove them):"
  sed 's/^/  /' <<<"$stale"
  status=1
fi
[ "$status" -eq 0 ] && echo "Includes follow the layers ($(wc -l < "$allowed") allowed exceptions)."
exit "$status"
