#!/usr/bin/env bash
# DLLs planted beside the programs are never loaded. The client runs elevated from wherever the
# customer saved it, and the 64-bit resolver from the user's temporary folder; Windows searches
# a program's folder first for every DLL that is not a known DLL. Wine prefers its built-in DLLs,
# so the planted names are set native-first here, which is how Windows searches for them.
#
# What can be seen without running: the load-time import tables hold only known DLLs, and no
# source loads a DLL by a bare name other than through the DLL loader. Then a marker DLL is
# planted under the name of every system DLL the client imports, delay-loads or loads at run time
# (32-bit beside the client, 64-bit in the temporary folder beside the extracted resolver); the
# product list and a whole collection (which starts the resolver) run, and no marker may be
# loaded. A marker leaves "<name>.loaded" when loaded at run time and "<name>.static" when
# loaded with a program at start-up (tests/fixtures/planted_dll/marker.c).
#
# Where Wine differs from Windows: Wine's own built-in DLLs import other DLLs by name (its user32
# imports version.dll, its msxml3 urlmon.dll, which imports wininet.dll), and Wine looks for
# those imports along the search path the process started with, the program's folder first,
# whatever the program set later. Windows takes the dependencies of known DLLs from the known
# set, and those of a DLL loaded from the system folder with the search flags the loader uses
# from there. A planted DLL of such a name would be loaded by Wine for Wine's own DLLs, so the
# names that the built-in DLLs in the programs' processes import (found by a first run without
# planted DLLs) are left out and named in the output; the programs' own load-time imports of
# them are held by the import-table check.
set -uo pipefail
ROOT="$1"
source "$ROOT/scripts/env.sh"
BUILD="$2"  # after env.sh, which sets its own
unset DISPLAY

WORK="$(mktemp -d)"
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
PLANTED_IN_TEMP=()
cleanup() {
  for f in "${PLANTED_IN_TEMP[@]}"; do
    rm -f "$f"
    find "$(dirname "$f")" -maxdepth 1 \( -iname "$(basename "$f").loaded" -o -iname "$(basename "$f").static" \) -delete
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# Known DLLs on every Windows the programs run on (7 to 11), with the C runtime: the only DLLs a
# program may import at load time.
KNOWN="kernel32.dll user32.dll gdi32.dll advapi32.dll ole32.dll oleaut32.dll shell32.dll shlwapi.dll msvcrt.dll"
is_known() { grep -qiw -- "$1" <<<"$KNOWN"; }

# The DLLs of a program's import table (loaded with the program). Read from the programs as
# built: objdump cannot read a packaged program, whose appended data it takes for a symbol table.
load_time_imports() {  # objdump, program
  "$1" -p "$2" 2>/dev/null | awk '
    /^The Import Tables/ { reading = 1; next }
    /^The / { reading = 0 }
    reading && /DLL Name:/ { print tolower($3) }' | sort -u
}

RESOLVER="$BUILD/win64/Vd64BitResolver.exe"
MARKER32="$BUILD/win32/planted_marker32.dll"
MARKER64="$BUILD/win64/planted_marker64.dll"
for f in "$BUILD/win32/WebKYRClient.exe" "$RESOLVER" "$MARKER32" "$MARKER64"; do
  [ -f "$f" ] || { echo "$f is missing; run scripts/build"; exit 1; }
done

# The programs that go out: the client, the resolver it carries, and the demo tool kit's program.
for program in "$BUILD/win32/WebKYRClient.exe:i686" "$RESOLVER:x86_64" "$BUILD/win32/vdxepinfo.exe:i686"; do
  file="${program%:*}"
  arch="${program##*:}"
  imports="$(load_time_imports "$arch-w64-mingw32-objdump" "$file")"
  check "$(basename "$file"): import table read" grep -qx "kernel32.dll" <<<"$imports"
  unknown=""
  for dll in $imports; do
    is_known "$dll" || unknown="$unknown $dll"
  done
  check "$(basename "$file") imports only known DLLs at load time (not:$unknown)" test -z "$unknown"
done

# Every delay-loaded function the client calls has its thunk: a slot whose thunk the linker
# dropped stays zero, and the first call jumps there (cmake/delay-import.cmake).
delay_functions="$(sed -n '/^EXPORTS/,$p' "$BUILD"/win32/delay-load/*.def 2>/dev/null | grep -v '^EXPORTS')"
if [ -n "$delay_functions" ]; then
  dropped="$(i686-w64-mingw32-nm "$BUILD/win32/WebKYRClient.exe" | awk '$2 == "A" { print $3 }' | sed 's/^_//' |
    grep -xFf <(echo "$delay_functions") | tr '\n' ' ')"
  check "the client links the thunk of every delay-loaded function it calls (not: $dropped)" test -z "$dropped"
fi

# No bare-name load in the sources: run-time loads go through LoadSystemLibrary.
bare="$(grep -rnE --include='*.cpp' --include='*.h' --include='*.c' --exclude-dir=.git --exclude-dir='build*' \
  --exclude-dir=out --exclude-dir=fixtures 'LoadLibrary(Ex)?[AW]?\(\s*L?"' "$ROOT")"
check "no DLL is loaded by a bare name outside the DLL loader: $bare" test -z "$bare"

# The names to plant: what the client delay-loads, what the sources load at run time, and what
# the programs imported before; known DLLs aside (Windows never searches for those).
names="$(
  {
    # GNU ld leaves the delay-import directory of the header empty: the build's list instead.
    sed -n 's/^LIBRARY "\(.*\)"/\1/p' "$BUILD"/win32/delay-load/*.def 2>/dev/null
    grep -rhoP --include='*.cpp' --exclude-dir=.git --exclude-dir='build*' --exclude-dir=tests \
      'LoadSystemLibrary\(L"\K[^"]+' "$ROOT"
    printf '%s\n' version.dll wtsapi32.dll mpr.dll msi.dll psapi.dll comdlg32.dll wininet.dll crypt32.dll \
      wintrust.dll setupapi.dll imagehlp.dll netapi32.dll userenv.dll rpcrt4.dll comctl32.dll
  } | tr 'A-Z' 'a-z' | sort -u | while read -r dll; do is_known "$dll" || echo "$dll"; done
)"
check "there are names to plant" test -n "$names"

KYR_BUILD_DIR="$BUILD" "$ROOT/scripts/package-case" "$ROOT/cases/demo" "$WORK/case" >/dev/null || { echo "packaging failed"; exit 1; }
CLIENT="$WORK/case/WebKYRClient.exe"
LOG="$TEMP_UNIX/WebKYRClient.log"
mkdir -p "$WORK/out"
collect() {  # the demo case's collection, delivered to $WORK/out/result.tgz; the exit code
  rm -f "$WORK/out/result.tgz" "$LOG"
  wine "$CLIENT" /save "$(winepath -w "$WORK/out" 2>/dev/null)\\result" /silent </dev/null >/dev/null 2>>"$WORK/trace.txt"
}

# The first run, without planted DLLs: which built-in DLLs Wine loads into the programs' processes.
WINEDEBUG=+loaddll wine "$CLIENT" /listproducts </dev/null >/dev/null 2>"$WORK/trace.txt"
WINEDEBUG=+loaddll collect
check "collection without planted DLLs exits 0" test "$?" = 0
wine_imports() {  # program name, objdump, folder of the prefix holding that program's DLLs
  local processes module file
  processes="$(grep -F "$1" "$WORK/trace.txt" | grep -o '^[0-9a-f]*:' | sort -u | tr '\n' '|')"
  [ -n "$processes" ] || return 0
  grep -E "^(${processes%|})trace:loaddll" "$WORK/trace.txt" | grep 'builtin$' |
    sed -n 's/.*Loaded L"\(.*\)" at .*/\1/p' | sed 's/.*\\//' | sort -u | while read -r module; do
      file="$(find "$3" -maxdepth 1 -iname "$module" 2>/dev/null | head -1)"
      [ -n "$file" ] && load_time_imports "$2" "$file"
    done
}
WINE_IMPORTS="$(wine_imports WebKYRClient.exe i686-w64-mingw32-objdump "$WINEPREFIX/drive_c/windows/syswow64"
wine_imports Vd64BitResolver.exe x86_64-w64-mingw32-objdump "$WINEPREFIX/drive_c/windows/system32")"
check "the built-in DLLs of the client's process are read" grep -qx "ntdll.dll" <<<"$WINE_IMPORTS"
check "the built-in DLLs of the resolver's process are read" \
  test "$(grep -c "Vd64BitResolver.exe" "$WORK/trace.txt")" -gt 0
not_plantable="$(for dll in $names; do grep -qx -- "$dll" <<<"$WINE_IMPORTS" && echo "$dll"; done)"
names="$(for dll in $names; do grep -qx -- "$dll" <<<"$WINE_IMPORTS" || echo "$dll"; done)"
[ -z "$not_plantable" ] || echo "note: not planted, Wine's own DLLs import them:" $not_plantable
check "there are names left to plant" test -n "$names"
for dll in $names; do
  cp "$MARKER32" "$WORK/case/$dll"
  cp "$MARKER64" "$TEMP_UNIX/$dll"
  PLANTED_IN_TEMP+=("$TEMP_UNIX/$dll")
done
export WINEDLLOVERRIDES="$(tr '\n' ',' <<<"$names" | sed 's/\.dll//g; s/,$//')=n,b;mscoree,mshtml="

# Markers loaded so far: "<folder>/<marker file>" for each, one a line.
markers() {  # suffix
  find "$WORK/case" "$TEMP_UNIX" -maxdepth 1 -iname "*.dll.$1" 2>/dev/null | sed "s|^$WORK/||; s|^$TEMP_UNIX/|%TEMP%/|"
}
check_markers() {  # what ran
  check "$1 loads no planted DLL at run time: $(markers loaded | tr '\n' ' ')" test -z "$(markers loaded)"
  check "$1 loads no planted DLL at start-up: $(markers static | tr '\n' ' ')" test -z "$(markers static)"
}

OUT="$(wine "$CLIENT" /listproducts </dev/null 2>/dev/null | tr -d '\r')"
check "product list runs beside the planted DLLs" grep -qx "Web Gateway" <<<"$OUT"
check_markers "product list"

collect
check "collection exits 0 beside the planted DLLs" test "$?" = 0
check "collection delivers its archive" test -s "$WORK/out/result.tgz"
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' > "$WORK/log.txt"
check "the collection started the 64-bit resolver" grep -q "Vd64BitResolverProcess created successfully" "$WORK/log.txt"
check_markers "collection"

echo "$passes passed, $fails failed"
test "$fails" = 0
