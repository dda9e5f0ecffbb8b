#!/usr/bin/env bash
# The client end to end under Wine: a program packaged with the demo case, run from the
# command line. Checks what it prints, its exit codes, its log and its single-instance guard.
set -uo pipefail
ROOT="$1"
BUILD="$2"
source "$ROOT/scripts/env.sh"
unset DISPLAY  # a message box must fail to open rather than wait for a click

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$ROOT/cases/demo" "$WORK/case" >/dev/null || { echo "packaging failed"; exit 1; }
CLIENT="$WORK/case/WebKYRClient.exe"
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
LOG="$TEMP_UNIX/WebKYRClient.log"
rm -f "$LOG"

client() {  # runs the client with stdin at end of file; output in $OUT, exit code in $CODE
  OUT="$(wine "$CLIENT" "$@" </dev/null 2>/dev/null | tr -d '\r')"
  CODE=${PIPESTATUS[0]}
}

client /help
check "help exits 0" test "$CODE" = 0
check "help banner carries the tool version" grep -q "5.2.0.118" <<<"$OUT"
check "help lists /save with its description after a tab" grep -qP '^/save[^\t]*\t\S' <<<"$OUT"
check "help lists all options" test "$(grep -cP '^/\S+.*\t' <<<"$OUT")" -ge 16

client /listproducts
check "product list exits 0" test "$CODE" = 0
for product in "Endpoint Protection" "Endpoint Agent" "Web Gateway"; do
  check "product list names $product" grep -qx "$product" <<<"$OUT"
done

client /logs 7 7
check "bad /logs exits 2" test "$CODE" = 2
check "bad /logs prints its message" test -n "$(sed -n 1p <<<"$OUT")"

client /prods Nonexistent /save 'C:\out\r'
check "unknown product exits 2" test "$CODE" = 2

client /listproducts /silent
check "silent prints nothing" test -z "$OUT"

# The log: UTF-16LE without BOM, every line in the designed layout.
check "log written" test -s "$LOG"
if [ -s "$LOG" ]; then
  check "log has no byte-order mark" test "$(head -c2 "$LOG" | xxd -p)" != "fffe"
  iconv -f UTF-16LE -t UTF-8 "$LOG" | tr -d '\r' > "$WORK/log.txt"
  check "every log line has the designed prefix" \
    test "$(grep -cvP '^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\t\d+\t(InformationLog|WarningLog|ErrorLog)\t' "$WORK/log.txt")" = 0
  check "start-up is logged" grep -q "Starting logged WebKYRClient" "$WORK/log.txt"
fi

# The store can come from another file given with /extractor; a program without one fails.
cp "$BUILD/win32/WebKYRClient.exe" "$WORK/bare.exe"
OUT="$(wine "$WORK/bare.exe" /listproducts /extractor "$(winepath -w "$CLIENT" 2>/dev/null)" </dev/null 2>/dev/null | tr -d '\r')"
check "store read through /extractor" grep -qx "Web Gateway" <<<"$OUT"
wine "$WORK/bare.exe" /listproducts </dev/null >/dev/null 2>&1
check "no client data store exits 3" test "$?" = 3

# Single instance: while the test program holds the machine-wide guard, the client refuses to run.
KYR_PACKAGED_CLIENT="$(winepath -w "$CLIENT" 2>/dev/null)" wine "$BUILD/win32/app_tests.exe" \
  --gtest_filter=SingleInstance.* --gtest_brief=1 >"$WORK/instance.txt" 2>&1
check "second instance is refused" grep -q "PASSED  ] 1 test" "$WORK/instance.txt"

echo "$passes passed, $fails failed"
test "$fails" = 0
