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

# A store without generalconfig.xml (and no appended configuration): start-up stops, and the log
# says why.
mkdir -p "$WORK/noconfig"
cp "$ROOT"/cases/demo/English_kyrclientres.xml "$ROOT"/cases/demo/CommonProductScript.xml "$WORK/noconfig/"
KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$WORK/noconfig" "$WORK/noconfigprog" >/dev/null
rm -f "$LOG"
wine "$WORK/noconfigprog/WebKYRClient.exe" /listproducts </dev/null >/dev/null 2>&1
check "a store without generalconfig.xml exits 3" test "$?" = 3
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' > "$WORK/noconfig.txt"
check "the log says start-up stops for want of generalconfig.xml" \
  grep -q "Start-up stops:.*generalconfig.xml" "$WORK/noconfig.txt"

# A whole collection of the demo case, delivered by copy to the /save path.
mkdir -p "$WORK/out"
OUT_WIN="$(winepath -w "$WORK/out" 2>/dev/null)"
rm -f "$TEMP_UNIX"/*.tgz
client /save "$OUT_WIN\\result" /silent
check "collection exits 0" test "$CODE" = 0
ARCHIVE="$WORK/out/result.tgz"
check "archive delivered to the /save path with .tgz added" test -s "$ARCHIVE"
check "no copy of the archive stays in the temporary folder" \
  test -z "$(find "$TEMP_UNIX" -maxdepth 1 -name '*.tgz' -print -quit)"
if [ -s "$ARCHIVE" ]; then
  check "GNU tar lists the archive" tar -tzf "$ARCHIVE" >"$WORK/members.txt"
  mkdir -p "$WORK/x" && tar -xzf "$ARCHIVE" -C "$WORK/x"
  for member in FileList.csv Metadata.xml Result.xml; do
    check "archive holds $member" grep -qx "$member" "$WORK/members.txt"
  done
  for member in KYRStatistics.xml "Activity Log.csv" Process_List.txt; do
    check "archive holds the case folder's $member" grep -q "/$member\$" "$WORK/members.txt"
  done
  for member in ApplicationLog.csv SystemLog.csv SecurityLog.csv; do
    check "archive holds the case folder's $member" grep -q "/$member\$" "$WORK/members.txt"
  done
  check "command output written into the data folder is collected" grep -q "/OS_IpConfig.txt\$" "$WORK/members.txt"
  # A command that merely mentions http is run like any other, not taken for a tool address.
  PROXY_OUT="$(find "$WORK/x" -name OS_InternetSettings.txt | head -1)"
  check "a command mentioning http ran and its output is collected" \
    grep -q "^Proxy settings for http and https traffic:" "${PROXY_OUT:-/nonexistent}"
  check "every FileList.csv line matches its member's CRC-32" python3 - "$WORK/x" <<'PY'
import sys, zlib, os
root = sys.argv[1]
lines = open(os.path.join(root, "FileList.csv"), encoding="latin-1").read().split("\n")
assert lines[0] == "Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime", lines[0]
rows = [l for l in lines[1:] if l]
assert rows, "no file lines"
for row in rows:
    crc, name = row.split(",")[0:2]
    path = os.path.join(root, *[p for p in name.split("\\") if p])
    data = open(path, "rb").read()
    assert int(crc, 16) == zlib.crc32(data), (name, crc, hex(zlib.crc32(data)))
PY
  VALIDATE="$BUILD/win32/kyrvalidate.exe"
  wine "$VALIDATE" "$(winepath -w "$ARCHIVE" 2>/dev/null)" >"$WORK/validate.txt" 2>/dev/null
  check "the client's validator accepts the archive" test "$?" = 0
  check "Metadata.xml deciphers with the designed fields" grep -q "<filelistchecksum>" "$WORK/validate.txt"
  check "Result.xml deciphers to the detection result" grep -q "VdProducts" "$WORK/validate.txt"
  # One changed byte in one member must make validation fail.
  gzip -dc "$ARCHIVE" > "$WORK/raw.tar"
  python3 - "$WORK/raw.tar" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
i = data.find(b"Time,Date,Type,Description")
assert i > 0
data[i] ^= 0x20
open(sys.argv[1], "wb").write(bytes(data))
PY
  gzip -c "$WORK/raw.tar" > "$WORK/changed.tgz"
  wine "$VALIDATE" "$(winepath -w "$WORK/changed.tgz" 2>/dev/null)" >/dev/null 2>&1
  check "a changed byte fails validation" test "$?" = 1
fi

# Cancelling through the named event: a case whose files take long to gather is stopped
# by another process; the run ends with exit code 1 and delivers nothing.
mkdir -p "$WORK/bigcase" "$WORK/bigout"
cp "$ROOT"/cases/demo/generalconfig.xml "$ROOT"/cases/demo/English_kyrclientres.xml "$WORK/bigcase/"
printf '\xef\xbb\xbf<kyrscript><Files AllShared="Z:\\usr\\share\\*.* /s"/></kyrscript>' > "$WORK/bigcase/CommonProductScript.xml"
KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$WORK/bigcase" "$WORK/bigprog" >/dev/null
KYR_SET_CANCEL_EVENT=1500 wine "$BUILD/win32/app_tests.exe" --gtest_filter=CancelEvent.* --gtest_brief=1 >"$WORK/cancel.txt" 2>&1 &
canceller=$!
timeout 300 wine "$WORK/bigprog/WebKYRClient.exe" /save "$(winepath -w "$WORK/bigout" 2>/dev/null)\\big" /silent </dev/null >/dev/null 2>&1
code=$?
wait "$canceller"
check "the cancel event was set by another process" grep -q "PASSED  ] 1 test" "$WORK/cancel.txt"
check "a cancelled collection exits 1" test "$code" = 1
check "a cancelled collection delivers no archive" test ! -e "$WORK/bigout/big.tgz"
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' > "$WORK/log2.txt"
check "the cancel is logged" grep -q "Cancel requested through the cancel event" "$WORK/log2.txt"

# Single instance: while the test program holds the machine-wide guard, the client refuses to run.
KYR_PACKAGED_CLIENT="$(winepath -w "$CLIENT" 2>/dev/null)" wine "$BUILD/win32/app_tests.exe" \
  --gtest_filter=SingleInstance.* --gtest_brief=1 >"$WORK/instance.txt" 2>&1
check "second instance is refused" grep -q "PASSED  ] 1 test" "$WORK/instance.txt"

check "no unpacked client data store stays in the temporary folder" \
  test -z "$(find "$TEMP_UNIX" -maxdepth 1 -name '*.kyrstore' -print -quit)"

echo "$passes passed, $fails failed"
test "$fails" = 0
