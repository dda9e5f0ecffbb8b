#!/usr/bin/env bash
# Remote collection end to end under Wine. A remote machine is played on this one: its ADMIN$ share
# is a folder below the prefix's dosdevices/unc, which Wine resolves for "\\<machine>\ADMIN$".
#  1. Job kind 1 (tests/e2e/remote_tool.cpp, the stand-in transport) copies the packaged client
#     there as KYR.exe and starts it with the designed arguments; the started client collects for
#     real and writes progress records, which the job hands to its page; the archive comes back
#     and the hand-over follows savewithoutprompt and uploadwithoutprompt.
#  2. A silent run started with "/extractor <folder>\KYR.exe /type 1" leaves a progress file that
#     a reader of the record table written here (not the client's) parses.
set -uo pipefail
ROOT="$1"
BUILD="$2"
source "$ROOT/scripts/env.sh"
unset DISPLAY  # a message box must fail to open rather than wait for a click

WORK="$(mktemp -d)"
MACHINE="kyre2e$$"
SHARE_ROOT="$WINEPREFIX/dosdevices/unc/$MACHINE"
trap 'rm -rf "$WORK" "$SHARE_ROOT"' EXIT
fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
win() { winepath -w "$1" 2>/dev/null; }

# The demo case without a case number: the started client then needs no support server (with one it
# would check the number there first).
sed 's|<caseid>[^<]*</caseid>|<caseid></caseid>|' "$ROOT/cases/demo/generalconfig.xml" > "$WORK/generalconfig.xml"
KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$ROOT/cases/demo" "$WORK/case" --config "$WORK/generalconfig.xml" \
  >/dev/null || { echo "packaging failed"; exit 1; }
CLIENT="$WORK/case/WebKYRClient.exe"

# Reads a progress file by the record table alone; prints the records as "type text".
read_table() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert len(data) >= 4, "no record count"
count = struct.unpack_from("<I", data, 0)[0]
offset, records = 4, []
while offset < len(data):
    assert len(data) - offset >= 8, "a header is cut short"
    rtype, length = struct.unpack_from("<II", data, offset)
    offset += 8
    body = data[offset:offset + length]
    assert len(body) == length, "data runs past the end"
    offset += length
    if rtype in (1, 2):
        assert length >= 2 and length % 2 == 0 and body[-2:] == b"\0\0", "text without its UTF-16 zero"
        text = body[:-2].decode("utf-16-le")
    elif rtype == 3:
        assert length == 4, "a range is 4 bytes"
        text = str(struct.unpack("<i", body)[0])
    else:
        assert rtype in (4, 5, 6) and length == 0, "type %d with %d bytes" % (rtype, length)
        text = ""
    records.append((rtype, text))
assert count == len(records), "count %d for %d records" % (count, len(records))
for rtype, text in records:
    print(rtype, text)
PY
}

# 1. The remote job against the played machine.
mkdir -p "$SHARE_ROOT/ADMIN\$" "$WORK/local"
start=$(date +%s)
OUT="$(wine "$BUILD/win32/remote_e2e.exe" run "$MACHINE" "$(win "$SHARE_ROOT")\\" "$(win "$CLIENT")" \
  "$(win "$WORK/generalconfig.xml")" "$(win "$ROOT/cases/demo/English_kyrclientres.xml")" \
  "$(win "$WORK/local")\\back.tgz" 1 0 yes </dev/null 2>/dev/null | tr -d '\r')"
CODE=$?
echo "remote run took $(( $(date +%s) - start )) s"
value() { sed -n "s/^$1 //p" <<<"$OUT" | head -1; }
check "the remote run ends with code 4" test "$(value code)" = 4
check "the client was copied into the remote folder as KYR.exe" cmp -s "$CLIENT" "$SHARE_ROOT/ADMIN\$/KYR.exe"
check "started from the remote folder with the designed arguments" \
  test "$(value command)" = "\"\\\\$MACHINE\\ADMIN\$\\KYR.exe\" /detected /prods \"Endpoint Protection\"  /type 1 /silent /save \"\\\\$MACHINE\\ADMIN\$\\back.tgz\""
check "the page was shown the started client's titles" test "$(grep -c '^title ' <<<"$OUT")" -ge 3
check "the page was shown a progress range" grep -q '^range [1-9]' <<<"$OUT"
check "the page was shown progress steps" test "$(grep -c '^step$' <<<"$OUT")" -ge 3
check "the last record read was 5" test "$(value status)" = 5
check "the archive came back" tar -tzf "$WORK/local/back.tgz" >"$WORK/members.txt"
check "the archive is a result" grep -qx "FileList.csv" "$WORK/members.txt"
check "the archive also stays in the remote folder" test -s "$SHARE_ROOT/ADMIN\$/back.tgz"
# savewithoutprompt 1, uploadwithoutprompt 0: the question, Yes, the upload prepared; the demo
# case's KYRExeType 1 goes to the case-creator page.
check "the hand-over asked with string 258" grep -qx "ask Do you want to upload the result to the support server now?" <<<"$OUT"
check "no save-as offer for savewithoutprompt 1" test -z "$(grep '^saveas' <<<"$OUT")"
check "the hand-over moves to page 7" test "$(value page)" = 7
check "the upload job is next" test "$(value prop1)" = 3
check "the upload takes the archive" test "$(value prop5)" = "$(win "$WORK/local")\\back.tgz"
check "a failed upload offers to save" test "$(value prop10)" = 1
check "the page reported success" grep -qx succeeded <<<"$OUT"
if [ -f "$SHARE_ROOT/ADMIN\$/VdRemoteKYRProgress.txt" ]; then
  check "the remote progress file reads by the record table" read_table "$SHARE_ROOT/ADMIN\$/VdRemoteKYRProgress.txt" >/dev/null
fi
echo "page shown: $(grep -c '^title ' <<<"$OUT") titles, $(grep -c '^range ' <<<"$OUT") ranges, $(grep -c '^step$' <<<"$OUT") steps"
[ "$CODE" = 0 ] || echo "$OUT" | tail -20
# The password the remote page took is in no log and no file on either side.
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
SECRET_UTF16="$(printf 'e2e-Secret-42' | iconv -f UTF-8 -t UTF-16LE | xxd -p | tr -d '\n')"
no_secret() {  # files...
  local file
  for file in "$@"; do
    grep -qa "e2e-Secret-42" "$file" && return 1
    xxd -p "$file" | tr -d '\n' | grep -q "$SECRET_UTF16" && return 1
  done
  return 0
}
check "the password is in no log" no_secret "$TEMP_UNIX/WebKYRClient.log"
check "the password is in no file of the remote folder or the local result" \
  no_secret $(find "$SHARE_ROOT" "$WORK/local" -type f)
check "the password is not on the remote command line" test -z "$(grep -F 'e2e-Secret-42' <<<"$(value command)")"

# 2. A silent run for a remote controller, started with /extractor.
mkdir -p "$WORK/folder" "$WORK/out"
cp "$CLIENT" "$WORK/folder/KYR.exe"
wine "$BUILD/win32/WebKYRClient.exe" /extractor "$(win "$WORK/folder")\\KYR.exe" /type 1 \
  /save "$(win "$WORK/out")\\silent" /silent </dev/null >/dev/null 2>&1
PROGRESS="$WORK/folder/VdRemoteKYRProgress.txt"
check "the progress file is beside the extractor" test -s "$PROGRESS"
check "the archive went to the /save path" test -s "$WORK/out/silent.tgz"
if [ -s "$PROGRESS" ]; then
  if read_table "$PROGRESS" >"$WORK/records.txt" 2>"$WORK/reader.txt"; then
    passes=$((passes + 1))
    check "the table holds titles" grep -q '^2 .' "$WORK/records.txt"
    check "the table holds a range and steps" grep -q '^3 ' "$WORK/records.txt"
    check "the last record is 5" test "$(tail -1 "$WORK/records.txt")" = "5 "
    check "5 is the only end record" test "$(grep -c '^[56] ' "$WORK/records.txt")" = 1
  else
    echo "FAILED: the record table reader: $(cat "$WORK/reader.txt" | tail -1)"
    fails=$((fails + 1))
  fi
fi

echo "remote_run: $passes passed, $fails failed"
[ "$fails" = 0 ]
