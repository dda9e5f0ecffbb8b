#!/usr/bin/env bash
# Product detection end to end under Wine: the demo case's client, run without /prods, on a
# machine where products are planted in the 64-bit registry view, in the 32-bit view and as a
# folder. The run must collect the case's own products plus exactly the detected ones that map
# to a collection script, list the detected products in the enciphered Result.xml and record the
# engine and DAT versions in datengine.xml.
set -uo pipefail
ROOT="$1"
BUILD="$2"
source "$ROOT/scripts/env.sh"
unset DISPLAY

WORK="$(mktemp -d)"
fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# reg.exe's /reg:64 and /reg:32 name the registry view (plain "wine reg" writes the 32-bit one here).
reg64() { wine reg "$@" /reg:64; }
reg32() { wine reg "$@" /reg:32; }
VENDOR='HKLM\SOFTWARE\Vardex'
if reg64 query "$VENDOR" >/dev/null 2>&1 || reg32 query "$VENDOR" >/dev/null 2>&1; then
  echo "the prefix already holds $VENDOR; this test plants its own products there"; exit 1
fi
PF="$(winepath -u 'C:\Program Files' 2>/dev/null)"
[ -e "$PF/Vardex" ] && { echo "the prefix already holds C:\\Program Files\\Vardex"; exit 1; }
cleanup() {
  reg64 delete "$VENDOR" /f >/dev/null 2>&1
  reg32 delete "$VENDOR" /f >/dev/null 2>&1
  rm -rf "$PF/Vardex"
  [ -n "$KEEP" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
KEEP="${KYR_DETECT_KEEP:-}"

add() {  # view (reg64 or reg32), key, name, type, data
  "$1" add "$2" /v "$3" /t "$4" /d "$5" /f >/dev/null 2>&1
}
# Endpoint Protection, 64-bit view; its scanner keeps the engine and DAT versions for 32-bit readers.
add reg64 "$VENDOR\\Endpoint Protection" InstallDir REG_SZ 'C:\Program Files\Vardex\Endpoint Protection\'
add reg64 "$VENDOR\\Endpoint Protection" DisplayVersion REG_SZ '10.7.0 (Build 1234)'
add reg64 "$VENDOR\\Endpoint Protection\\Patches" Hotfix_10701 REG_SZ 'installed'
add reg32 "$VENDOR\\Endpoint Protection\\Scanner" ScannerInfo REG_SZ 'Engine=6010.8670, DAT=11021.0, Mode=on-access'
# Device Control, 32-bit view: detected, but no collection script maps to it.
add reg32 "$VENDOR\\Device Control" Version REG_SZ '3,2,0,77'
add reg32 "$VENDOR\\Device Control" InstallDir REG_SZ 'C:\Program Files (x86)\Vardex\Device Control'
# Mail Scanner: installed, but the detection document does not examine it (supportedby 1).
add reg64 "$VENDOR\\Mail Scanner" InstallDir REG_SZ 'C:\Program Files\Vardex\Mail Scanner'
# Web Gateway: only its folder, whose version.txt the product's own script reads. Its scanner
# library is signed, but under a root this program does not accept: it must not be loaded.
mkdir -p "$PF/Vardex/Web Gateway/scanner"
printf 'Vardex Web Gateway 7.4.2.1050\r\n' > "$PF/Vardex/Web Gateway/version.txt"
cp "$BUILD/win32/signing/vdscan32-signed.dll" "$PF/Vardex/Web Gateway/scanner/vdscan32.dll"
add reg32 "$VENDOR\\Web Gateway\\Scanner" EngineFolder REG_SZ 'C:\Program Files\Vardex\Web Gateway\scanner'
add reg32 "$VENDOR\\Web Gateway\\Scanner" DatFolder REG_SZ 'C:\Program Files\Vardex\Web Gateway\scanner'
reg64 query "$VENDOR\\Endpoint Protection" /v DisplayVersion >/dev/null 2>&1
check "products planted" test "$?" = 0

KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$ROOT/cases/demo" "$WORK/case" >/dev/null || { echo "packaging failed"; exit 1; }
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
LOG="$TEMP_UNIX/WebKYRClient.log"
rm -f "$LOG"
mkdir -p "$WORK/out"
wine "$WORK/case/WebKYRClient.exe" /save "$(winepath -w "$WORK/out" 2>/dev/null)\\detected" /silent </dev/null >/dev/null 2>&1
check "collection exits 0" test "$?" = 0
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' | cut -f4- > "$WORK/log.txt"
ARCHIVE="$WORK/out/detected.tgz"
check "archive delivered" test -s "$ARCHIVE"

# The products of the run: the case's Endpoint Protection (techsupport 0), and Web Gateway only
# because it was detected; Endpoint Agent (techsupport 1) is not installed.
grep "Product for collection is: " "$WORK/log.txt" | sed 's/.*Product for collection is: //' > "$WORK/products.txt"
check "collected for exactly Endpoint Protection and Web Gateway" \
  test "$(tr '\n' '|' < "$WORK/products.txt")" = "Endpoint Protection|Web Gateway|"
check "detected products are wanted" grep -q "Set to collect for detected products as well" "$WORK/log.txt"
check "no detection failure is logged" test -z "$(grep 'Failed to detect' "$WORK/log.txt")"

tar -tzf "$ARCHIVE" > "$WORK/members.txt" 2>/dev/null
check "archive holds the Endpoint Protection scripts' output" grep -q '/EP_' "$WORK/members.txt"
check "archive holds the Web Gateway scripts' output" grep -q '/WG_' "$WORK/members.txt"
check "archive holds nothing of the Endpoint Agent scripts" test -z "$(grep '/AG_' "$WORK/members.txt")"

wine "$BUILD/win32/kyrvalidate.exe" "$(winepath -w "$ARCHIVE" 2>/dev/null)" 2>/dev/null | tr -d '\r' > "$WORK/validate.txt"
python3 - "$WORK/validate.txt" > "$WORK/result.txt" <<'PY'
import sys, xml.dom.minidom
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
start = text.index("<VdProducts")
end = text.find("</VdProducts>", start)
end = text.index(">", start) + 1 if end < 0 else end + len("</VdProducts>")
doc = xml.dom.minidom.parseString(text[start:end])
for p in doc.getElementsByTagName("product"):
    print("|".join(p.getAttribute(a) for a in ("name", "version", "buildno", "pvid", "suiteid", "partnername")))
PY
check "Result.xml deciphers and lists the detected products in document order" test "$(cut -d'|' -f1 "$WORK/result.txt" | tr '\n' ',')" = \
  "Vardex Endpoint Protection,Vardex Web Gateway,Vardex Device Control,"
check "Endpoint Protection with its version, build, pvid, suite and partner" \
  grep -qx "Vardex Endpoint Protection|10.7|0.1234|3107|40|Vardex" "$WORK/result.txt"
check "the installed patch of Endpoint Protection is listed" grep -q 'name="Vardex Endpoint Protection".* hotfixes="10701"' "$WORK/validate.txt"
check "Web Gateway found by its folder, version from its script" grep -qx "Vardex Web Gateway|7.4|2.1050|4074|41|Vardex" "$WORK/result.txt"
check "Device Control found in the 32-bit view, formatted by the global script" grep -q "^Vardex Device Control|3.2|0.77|5032|" "$WORK/result.txt"

DATENGINE="$(grep '/datengine.xml$' "$WORK/members.txt" | head -1)"
check "archive holds datengine.xml" test -n "$DATENGINE"
tar -xzOf "$ARCHIVE" "$DATENGINE" 2>/dev/null | iconv -f UTF-16 -t UTF-8 > "$WORK/datengine.xml"
check "datengine.xml has the engine and DAT versions of Endpoint Protection" grep -q \
  'name="Endpoint Protection" engineversion="6010.8670" datversion="11021.0" prodversion="10.7"' "$WORK/datengine.xml"
check "the Web Gateway scanner library signed by an unknown publisher is refused" \
  grep -q 'Scanner library C:\\Program Files\\Vardex\\Web Gateway\\scanner\\vdscan32.dll refused by the signature check' "$WORK/log.txt"

echo "$passes passed, $fails failed"
test "$fails" = 0
