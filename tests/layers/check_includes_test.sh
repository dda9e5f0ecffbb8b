#!/usr/bin/env bash
# Runs check_includes.sh on small trees: it must pass downward includes and the entry point, and
# fail on an upward or sideways include that is not allowed and on an allow-list entry left over.
set -uo pipefail
CHECK="$(cd "$(dirname "$0")" && pwd)/check_includes.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

# case name, expected status, allow-list lines, then "file:included" pairs
expect() {
  local name="$1" want="$2" allow="$3"; shift 3
  local tree="$WORK/$name"
  mkdir -p "$tree"
  for pair in "$@"; do
    local file="${pair%%:*}" included="${pair#*:}"
    mkdir -p "$tree/$(dirname "$file")"
    echo "#include \"$included\"" >> "$tree/$file"
  done
  printf '%s' "$allow" > "$tree/allow.txt"
  "$CHECK" "$tree" "$tree/allow.txt" > "$tree/out.txt" 2>&1
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: status $got, expected $want"; sed 's/^/  /' "$tree/out.txt"
    failures=$((failures + 1))
  fi
}

expect downward 0 "" win/fs.cpp:core/crc32.h base/log.cpp:win/fs.h net/upload.cpp:base/log.h \
  app/startup.cpp:net/upload.h ui/msgbox.cpp:app/resource.h collect/a.cpp:collect/b.h
expect entry_point 0 "" app/main.cpp:ui/wizard.h
expect upward 1 "" base/log.cpp:app/startup.h
expect sideways 1 "" net/upload.cpp:result/simple_tgz.h
expect core_to_win 1 "" core/crc32.cpp:win/fs.h
expect unknown_folder 1 "" collect/a.cpp:tests/support/x.h
expect allowed 0 $'# why\nnet/upload.cpp -> result/simple_tgz.h  # because\n' net/upload.cpp:result/simple_tgz.h
expect stale_entry 1 $'net/upload.cpp -> result/simple_tgz.h\n' net/upload.cpp:base/log.h

[ "$failures" -eq 0 ] && echo "check_includes.sh: all cases behave"
exit "$failures"
