#!/usr/bin/env bash
# Sanitized collections end to end under Wine: the demo case with planted sensitive text (registry
# values exported as UTF-16, a UTF-8 log, an ANSI CSV, file names) and copied program files, run
# with /sanitize and with /csanitize. Each archive must be named with "Sanitize", validate, hold
# nothing planted, map every address to one mask in every file, and carry .exe/.dll unchanged.
set -uo pipefail
ROOT="$1"
BUILD="$2"

# The prefix's usual computer name ("VM") is too short to be masked, so the runs get a host name
# of their own in a private UTS namespace and a Wine prefix of their own (which also keeps them
# apart from whatever else runs in the shared prefix). Without namespaces the shared prefix is used
# and the computer-name check is left out.
COMPUTER=KYRSANHOST
if [ "${KYR_SANITIZE_NS:-}" != 1 ] && unshare -u true 2>/dev/null; then
  exec unshare -u env KYR_SANITIZE_NS=1 bash "$0" "$@"
fi
source "$ROOT/scripts/env.sh"
unset DISPLAY

WORK="$(mktemp -d)"
fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

PRIVATE=0
if [ "${KYR_SANITIZE_NS:-}" = 1 ] && hostname "$COMPUTER" 2>/dev/null; then
  PRIVATE=1
  export WINEPREFIX="$WORK/prefix" WINEARCH=win64
  wineboot -i >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1
else
  COMPUTER=""
  start_wineserver
fi
cleanup() {
  # The planted key and folder go first: in the shared prefix nothing of this run may stay.
  if [ -n "${KEY:-}" ]; then wine reg delete "$KEY" /f >/dev/null 2>&1; fi
  if [ -n "${PLANT:-}" ]; then rm -rf "$PLANT"; fi
  if [ "$PRIVATE" = 1 ]; then wineserver -k >/dev/null 2>&1; fi
  if [ -n "${KYR_E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

TAG="kyrsan$(cat /proc/sys/kernel/random/uuid | tr -d '-' | cut -c1-12)"
KEY="HKEY_CURRENT_USER\\Software\\$TAG"
DRIVE_C="$(winepath -u 'C:\' 2>/dev/null)"
PLANT="$DRIVE_C/$TAG"
PLANT_WIN="C:\\$TAG"
mkdir -p "$PLANT" "$WORK/out"
OUT_WIN="$(winepath -w "$WORK/out" 2>/dev/null)"

# Planted text, one item a line: the addresses are masked, the number right after the version word
# on the last line is kept.
HOSTLINE=""
[ -n "$COMPUTER" ] && HOSTLINE="host ${COMPUTER} here"
python3 - "$PLANT" "$WORK/planted.reg" "$KEY" "$HOSTLINE" <<'PY'
import sys
plant, regfile, key, hostline = sys.argv[1:5]
lines = ["user root logged on", "IP=10.1.2.3; first", "IP2=192.168.7.40; second",
         "fqdn srv01.corp.com end", "mac 00-1A-2B-3C-4D-5E end", "custom Alpha42 and OMEGA",
         "name MÜLLER end", "ProductVersion 5.6.7.8"]
if hostline:
    lines.insert(0, hostline)
text = "\r\n".join(lines) + "\r\n"
open(plant + "/app.log", "wb").write(b"\xef\xbb\xbf" + text.encode("utf-8"))
open(plant + "/users.csv", "wb").write(("Field,Value\r\n" + text).encode("cp1252"))
open(plant + "/omega-notes.txt", "wb").write(b"nothing here\r\n")
open(plant + "/srv01.corp.com_10.1.2.3.log", "wb").write(b"IP=10.1.2.3; again\r\n")
# Registry values, exported by the collector as UTF-16: names sort in this order.
reg = "Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n" % key
for n, line in enumerate(lines):
    reg += '"V%02d"="%s"\r\n' % (n, line)
open(regfile, "wb").write(b"\xff\xfe" + reg.encode("utf-16-le"))
PY
planted_program() {  # source, target: a real program file with planted text at its end
  cp "$1" "$2" && printf 'IP=10.1.2.3; root Alpha42 OMEGA %s\r\n' "$COMPUTER" >> "$2"
}
planted_program "$BUILD/win32/kyrvalidate.exe" "$PLANT/tool.exe"
planted_program "$DRIVE_C/windows/system32/version.dll" "$PLANT/helper.dll"
cp -r "$PLANT" "$WORK/pristine"
wine reg import "$(winepath -w "$WORK/planted.reg" 2>/dev/null)" >/dev/null 2>&1
check "planted registry values" wine reg query "$KEY" /v V01 >/dev/null 2>&1

# The demo case, collecting the planted key and folder as well.
cp -r "$ROOT/cases/demo" "$WORK/case-src"
python3 - "$WORK/case-src/CommonProductScript.xml" "$KEY" "$PLANT_WIN" <<'PY'
import sys
path, key, folder = sys.argv[1:4]
text = open(path, encoding="utf-8-sig").read()
# Into the script's first Registry and Files sections, which every run carries out.
for section, entry in (("<Registry", 'SAN_Planted="%s"' % key), ("<Files", 'SAN_Files="%s\\*.*"' % folder)):
    at = text.index(section + "\n")
    text = text[:at] + section + " " + entry + text[at + len(section):]
assert "SAN_Planted" in text and "SAN_Files" in text
open(path, "w", encoding="utf-8-sig").write(text)
PY
KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$WORK/case-src" "$WORK/case" >/dev/null || { echo "packaging failed"; exit 1; }
CLIENT="$WORK/case/WebKYRClient.exe"
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
printf '\xef\xbb\xbfalpha\\d+\r\nomega\r\nm\xc3\xbcller\r\n' > "$WORK/rules.txt"
RULES_WIN="$(winepath -w "$WORK/rules.txt" 2>/dev/null)"

client() {  # runs the client; output in $OUT, exit code in $CODE
  OUT="$(wine "$CLIENT" "$@" </dev/null 2>/dev/null | tr -d '\r')"
  CODE=${PIPESTATUS[0]}
}

# A list that does not compile is refused before anything is collected.
client /save "$OUT_WIN\\bad" /csanitize 2 'alpha,(unclosed'
check "a list that does not compile exits 2" test "$CODE" = 2
check "the refusal says why" grep -qx "One of the regular expression is not proper." <<<"$OUT"
check "nothing is delivered for a refused list" test ! -e "$WORK/out/bad.tgz"

# Checks one delivered archive; $1 names the run, $2 is "engine" and/or "custom".
check_archive() {
  local run="$1" mode="$2" archive="$WORK/out/$1.tgz"
  check "$run: collection exits 0" test "$CODE" = 0
  check "$run: archive delivered" test -s "$archive"
  [ -s "$archive" ] || return
  # The archive was built under the Sanitize name and moved to the save path: none stays behind.
  check "$run: the built archive is named with Sanitize" \
    grep -q 'Result moved from .*\\Sanitize_4-1234567\.tgz to ' <(iconv -f UTF-16LE -t UTF-8 "$TEMP_UNIX/WebKYRClient.log")
  check "$run: no built archive stays in the temporary folder" test ! -e "$TEMP_UNIX/Sanitize_4-1234567.tgz"
  if [ -n "$COMPUTER" ]; then
    check "$run: no archive named with the computer name" test ! -e "$TEMP_UNIX/${COMPUTER}_4-1234567.tgz"
  fi
  wine "$BUILD/win32/kyrvalidate.exe" "$(winepath -w "$archive" 2>/dev/null)" >"$WORK/$run-validate.txt" 2>/dev/null
  check "$run: the client's validator accepts the archive" test "$?" = 0
  check "$run: metadata names the machine Sanitize" grep -q "<machinename>Sanitize</machinename>" "$WORK/$run-validate.txt"
  mkdir -p "$WORK/$run" && tar -xzf "$archive" -C "$WORK/$run" 2>/dev/null
  check "$run: archive extracts" test -s "$WORK/$run/FileList.csv"
  check "$run: planted data masked, programs unchanged" python3 - "$WORK/$run" "$WORK/pristine" "$mode" "$COMPUTER" <<'PY'
import os, re, sys
root, pristine, mode, computer = sys.argv[1:5]
members = {}
for folder, _, files in os.walk(root):
    for name in files:
        path = os.path.join(folder, name)
        members[os.path.relpath(path, root)] = open(path, "rb").read()

def text_of(data):
    if data[:2] == b"\xff\xfe":
        return data[2:].decode("utf-16-le", "replace")
    if data[:3] == b"\xef\xbb\xbf":
        return data[3:].decode("utf-8", "replace")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", "replace")

problems = []
programs = {n: d for n, d in members.items() if n.lower().endswith((".exe", ".dll"))}
for name in ("tool.exe", "helper.dll"):
    found = [d for n, d in programs.items() if os.path.basename(n) == name]
    if len(found) != 1 or found[0] != open(os.path.join(pristine, name), "rb").read():
        problems.append("%s is not byte-identical to its source" % name)

gone = []
if "engine" in mode:
    gone += ["10.1.2.3", "192.168.7.40", "srv01", "corp.com", "00-1A-2B-3C-4D-5E", "root"]
    if computer:
        gone.append(computer)
if "custom" in mode:
    gone += ["Alpha42", "OMEGA", "MÜLLER"]
texts = {n: text_of(d) for n, d in members.items() if n not in programs}
for name, text in list(texts.items()) + [("member name " + n, n) for n in members]:
    for word in gone:
        if word.lower() in text.lower():
            problems.append("%r survives in %s" % (word, name))

def planted(name):
    hits = [t for n, t in texts.items() if os.path.basename(n) == name]
    return hits[0] if len(hits) == 1 else None
log, csv = planted("app.log"), planted("users.csv")
regs = [t for t in texts.values() if "V01" in t and "V02" in t]
if log is None or csv is None or len(regs) != 1:
    problems.append("planted files missing: log %s csv %s registry exports %d" % (log is not None, csv is not None, len(regs)))
else:
    if "engine" in mode:
        for label in ("IP", "IP2"):
            seen = {re.search(r"\b%s=([^;]*);" % label, t).group(1) for t in (log, csv, regs[0])}
            if len(seen) != 1 or not re.fullmatch(r"\d\.\d\.\d\.\d *", seen.pop()):
                problems.append("%s not masked alike in every file" % label)
        if "^" * 17 not in log or "ProductVersion 5.6.7.8" not in csv:
            problems.append("MAC or version line not as designed")
    if "custom" in mode:
        for t in (log, csv, regs[0]):
            if "custom %%%% and %%%%" not in t or "name %%%% end" not in t:
                problems.append("custom expressions not applied: " + t.replace("\r\n", " | ")[:300])
if problems:
    print("\n".join(problems[:20]))
    sys.exit(1)
PY
  check "$run: planted source files left as they were" diff -r "$PLANT" "$WORK/pristine"
}

rm -f "$TEMP_UNIX"/Sanitize_*.tgz "$TEMP_UNIX/WebKYRClient.log"
client /save "$OUT_WIN\\engine" /silent /sanitize
check_archive engine engine

rm -f "$TEMP_UNIX"/Sanitize_*.tgz "$TEMP_UNIX/WebKYRClient.log"
client /save "$OUT_WIN\\custom" /silent /csanitize 1 "$RULES_WIN"
check_archive custom custom

echo "$passes passed, $fails failed"
test "$fails" = 0
