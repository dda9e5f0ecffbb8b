#!/usr/bin/env bash
# The wizard as a customer meets it, under Xvfb: the demo case's client started without options
# opens its main window titled by string 260 on the agreement page; agreeing and running collects,
# and with uploadwithoutprompt 1 the archive reaches the support server after the case-creator page
# has checked the service request there. The automatic update check at start and the update
# command reach the server's self-update, and a cookie left by the server's /srcookie page makes a
# generic client take over that case at start. Everything is driven through the windows.
set -uo pipefail
ROOT="$1"
BUILD="$2"
source "$ROOT/scripts/env.sh"

SERVER="$BUILD/native/kyrserver"
TRUST_TOOL="$BUILD/win32/upload_e2e.exe"
DRIVER="$BUILD/win32/wizard_driver.exe"
REMOTE_CLIENT="$BUILD/win32/WebKYRClient_remotetest.exe"
for needed in "$SERVER" "$TRUST_TOOL" "$DRIVER" "$REMOTE_CLIENT"; do
  [ -x "$needed" ] || { echo "missing $needed (build the native and win32 trees)"; exit 1; }
done

WORK="$(mktemp -d)"
PIDS=()
TRUSTED=""
MACHINE="kyrwiz$$"  # the remote machine of the last part, played below the prefix's dosdevices/unc
SHARE_ROOT="$WINEPREFIX/dosdevices/unc/$MACHINE"
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$TRUSTED" ] && wine "$TRUST_TOOL" untrust "$(winepath -w "$TRUSTED")" >/dev/null 2>&1
  rm -rf "$WORK" "$SHARE_ROOT"
}
trap cleanup EXIT
trap "exit 130" INT TERM

fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# An X server of our own.
for display in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 1
  [ -e "/tmp/.X11-unix/X$display" ] && { export DISPLAY=":$display"; break; }
done
[ -n "${DISPLAY:-}" ] || { echo "no X server"; exit 1; }

# The support server over HTTPS with a test authority trusted in the prefix.
"$ROOT/scripts/test-ca" "$WORK/tls" >/dev/null
openssl x509 -in "$WORK/tls/ca.pem" -outform DER -out "$WORK/tls/ca.der"
wine "$TRUST_TOOL" trust "$(winepath -w "$WORK/tls/ca.der")" >/dev/null 2>&1 && TRUSTED="$WORK/tls/ca.der"
[ -n "$TRUSTED" ] || { echo "cannot trust the test authority"; exit 1; }
PORT=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  "$SERVER" serve --data "$WORK/data" --port "$port" --bind 127.0.0.1 \
    --cert "$WORK/tls/server.pem" --key "$WORK/tls/server.key" >"$WORK/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && kill -0 "$pid" 2>/dev/null; then PORT=$port; break 2; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
done
[ -n "$PORT" ] || { echo "the support server did not start"; cat "$WORK/server.log"; exit 1; }
PIDS+=("$pid")
CASE="4-$RANDOM$RANDOM"
GUID="$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)"
"$SERVER" create-case --data "$WORK/data" --case "$CASE" --email customer@example.com --guid "$GUID" \
  --products "Endpoint Protection,Web Gateway" --upload-server "localhost:$PORT" --https 1 >/dev/null ||
  { echo "cannot create the case"; exit 1; }
TAKEN="4-$RANDOM$RANDOM"
"$SERVER" create-case --data "$WORK/data" --case "$TAKEN" --email other@example.com \
  --products "Web Gateway" --upload-server "localhost:$PORT" --https 1 --exetype 0 >/dev/null ||
  { echo "cannot create the second case"; exit 1; }

# The demo case, pointed at this server, uploading as soon as the run has finished.
package() {  # folder, sed expressions...
  local folder="$1"; shift
  mkdir -p "$WORK/$folder"
  cp -r "$ROOT/cases/demo/." "$WORK/$folder/case"
  sed -i -e "s|<uploadserver>[^<]*</uploadserver>|<uploadserver>localhost:$PORT</uploadserver><supporthost>localhost:$PORT</supporthost>|" \
    -e "s|<ishttps>0</ishttps>|<ishttps>1</ishttps>|" \
    -e "s|<caseid>[^<]*</caseid>|<caseid>$CASE</caseid>|" -e "s|<caseguid>[^<]*</caseguid>|<caseguid>$GUID</caseguid>|" \
    -e "s|<savewithoutprompt>0</savewithoutprompt>|<savewithoutprompt>1</savewithoutprompt>|" \
    -e "s|<uploadwithoutprompt>0</uploadwithoutprompt>|<uploadwithoutprompt>1</uploadwithoutprompt>|" \
    "$@" "$WORK/$folder/case/generalconfig.xml"
  KYR_BUILD_DIR="${PACKAGE_BUILD:-$BUILD}" "$ROOT/scripts/package-case" "$WORK/$folder/case" "$WORK/$folder/out" >/dev/null
}
package full
package generic -e "s|<BaseKYRExeType>1</BaseKYRExeType>|<BaseKYRExeType>2</BaseKYRExeType>|" \
  -e "s|<KYRExeType>1</KYRExeType>|<KYRExeType>0</KYRExeType>|"

TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
LOG="$TEMP_UNIX/WebKYRClient.log"
# Answers of the support server's self-update that the client logged.
selfupdates() { iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | grep -c "check answered status" || true; }
drive() { wine "$DRIVER" "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# Waits up to a minute for a client to end; one that stays is ended and counted as a failure.
bounded_wait() {
  local pid="$1" i
  for i in $(seq 60); do kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }; sleep 1; done
  check "the client ends when its window is closed" false
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
}

# --- the full client: agreement, run, upload -----------------------------------------------------
before=$(selfupdates)
wine "$WORK/full/out/WebKYRClient.exe" >/dev/null 2>&1 &
CLIENT=$!
OUT="$(drive window page 1)"
check "the main window opens" grep -qx "title=Vardex WebKYR Client" <<<"$OUT"
check "on the agreement page" grep -qx "page=1" <<<"$OUT"
check "the automatic update check asked the server" test "$(selfupdates)" -gt "$before"
OUT="$(drive click 129 click 131 page 6 click 169 page 5 page 7 text 165 "$CASE" text 173 customer@example.com \
  click 135 page 5 msgbox ok)"
echo "$OUT" | sed 's/^/  /'
check "the run ends on the case-creator page and the upload reports success" grep -q "^msgbox=" <<<"$OUT"
uploads="$("$SERVER" list-uploads --data "$WORK/data" --case "$CASE" 2>/dev/null)"
check "the archive arrived on the support server" test -n "$uploads"
echo "$uploads" | head -3 | sed 's/^/  /'

# The update command from the case pages.
before=$(selfupdates)
OUT="$(drive click 136 page 7 command 214 page 5 msgbox ok page 7)"
echo "$OUT" | sed 's/^/  /'
check "the update command asked the server" test "$(selfupdates)" -gt "$before"
drive close >/dev/null
bounded_wait "$CLIENT"

# --- the cookie: a generic client takes over the case the support page named ---------------------
OUT="$(drive fetch "https://localhost:$PORT/srcookie?srid=$TAKEN")"
check "the support page set its cookie" grep -qx "status=200" <<<"$OUT"
wine "$WORK/generic/out/WebKYRClient.exe" >/dev/null 2>&1 &
CLIENT=$!
OUT="$(drive window page 1 click 129 click 131 page 5)"
sleep 5
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' > "$WORK/log.txt"
check "the generic client takes over case $TAKEN from the cookie" \
  grep -q "The service-request cookie hands over case $TAKEN" "$WORK/log.txt"
# The case's configuration is asked for at once (applying it needs the all-users data folder,
# which this Wine prefix may not report as reserved to administrators).
check "and asks the server for that case's configuration" \
  grep -A20 "hands over case $TAKEN" "$WORK/log.txt" | grep -q "url /webkyr/selfupdate"
# Where applying the case's configuration fails, the client offers the pull-data prompt (118):
# skip it (button 1134) and close.
if grep -q "Failed to replace config.xml" "$WORK/log.txt"; then
  check "a case pull that cannot be applied offers the pull-data prompt" drive press 120 1134
fi
drive close >/dev/null
bounded_wait "$CLIENT"

# --- remote collection: case page, toggle, remote page, progress of the started client ----------
# A test build of the client (never shipped) plays the machine typed on the remote page with the
# local stand-in transport when KYR_REMOTE_STANDIN_ROOT is set: "\\$MACHINE\ADMIN$" is a folder of
# this prefix, and the client copied there as KYR.exe runs there as a real process. Everything else
# is the client's own: the packaged case (run mode 0, uploading without a question), the pages, the
# progress records the started client writes, the hand-over and the upload.
REMOTE_CASE="4-$RANDOM$RANDOM"
REMOTE_GUID="$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)"
"$SERVER" create-case --data "$WORK/data" --case "$REMOTE_CASE" --email remote@example.com --guid "$REMOTE_GUID" \
  --products "Endpoint Protection" --upload-server "localhost:$PORT" --https 1 --exetype 0 >/dev/null ||
  { echo "cannot create the remote case"; exit 1; }
mkdir -p "$WORK/rbuild/win32" "$WORK/rbuild/native" "$WORK/rbuild/win64" "$SHARE_ROOT/ADMIN\$"
ln -s "$REMOTE_CLIENT" "$WORK/rbuild/win32/WebKYRClient.exe"
ln -s "$BUILD/win32/kyrstamp.exe" "$WORK/rbuild/win32/kyrstamp.exe"
ln -s "$BUILD/native/kyrstore" "$WORK/rbuild/native/kyrstore"
[ -f "$BUILD/win64/Vd64BitResolver.exe" ] && ln -s "$BUILD/win64/Vd64BitResolver.exe" "$WORK/rbuild/win64/"
PACKAGE_BUILD="$WORK/rbuild" package remote -e "s|<KYRExeType>1</KYRExeType>|<KYRExeType>0</KYRExeType>|" \
  -e "s|<caseid>$CASE</caseid>|<caseid>$REMOTE_CASE</caseid>|" -e "s|<caseguid>$GUID</caseguid>|<caseguid>$REMOTE_GUID</caseguid>|" \
  -e "s|<email>[^<]*</email>|<email>remote@example.com</email>|"
# Named apart from WebKYRClient.exe, the process name a cancel ends on the remote machine (here: this one).
cp "$WORK/remote/out/WebKYRClient.exe" "$WORK/remote/out/RemoteWizard.exe"
KYR_REMOTE_STANDIN_ROOT="$(winepath -w "$SHARE_ROOT")\\" wine "$WORK/remote/out/RemoteWizard.exe" >/dev/null 2>&1 &
CLIENT=$!
OUT="$(drive window page 1 click 129 click 131 page 2 command 208 page 3 text 141 "\\\\$MACHINE" \
  text 142 administrator text 143 e2e-Secret-42 click 131 page 5 follow 138 msgbox ok)"
echo "$OUT" | grep -v '^seen=\|^range=' | sed 's/^/  /'
echo "  page 5 showed $(grep -c '^seen=' <<<"$OUT") titles and $(grep -c '^range=[1-9]' <<<"$OUT") progress ranges"
iconv -f UTF-16LE -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' > "$WORK/log.txt"
check "the remote page's Next ran the remote collection to its end (code 4)" \
  grep -q "Remote collection on $MACHINE ended with code 4" "$WORK/log.txt"
check "the client was copied into the remote folder as KYR.exe" cmp -s "$WORK/remote/out/RemoteWizard.exe" "$SHARE_ROOT/ADMIN\$/KYR.exe"
launched="$(grep -F "Launching executable \"\\\\$MACHINE\\ADMIN\$\\KYR.exe\"" "$WORK/log.txt" | head -1)"
check "and started there as a silent run for this side" grep -qF "/sr \"$REMOTE_CASE\" /type 1 /silent" <<<"$launched"
# Titles of the started client's progress file, read by its record table.
titles="$(python3 - "$SHARE_ROOT/ADMIN\$/VdRemoteKYRProgress.txt" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
offset = 4
while offset + 8 <= len(data):
    rtype, length = struct.unpack_from("<II", data, offset)
    body = data[offset + 8:offset + 8 + length]
    offset += 8 + length
    if rtype == 2:
        print(body[:-2].decode("utf-16-le")[:75])
PY
)"
shown_remote=0
while IFS= read -r title; do
  [ -n "$title" ] && grep -qxF "seen=$title" <<<"$OUT" && shown_remote=$((shown_remote + 1))
done <<<"$titles"
check "page 5 showed the titles the started client wrote ($shown_remote of $(grep -c . <<<"$titles"))" test "$shown_remote" -ge 2
check "and its progress range" grep -q '^range=[1-9]' <<<"$OUT"
check "the hand-over uploaded the archive without a question and the upload reports success" grep -q "^msgbox=" <<<"$OUT"
uploads="$("$SERVER" list-uploads --data "$WORK/data" --case "$REMOTE_CASE" 2>/dev/null)"
check "the remote archive arrived on the support server" test -n "$uploads"
echo "$uploads" | head -3 | sed 's/^/  /'
check "the password is in no log" bash -c "! grep -q e2e-Secret-42 '$WORK/log.txt'"
drive close >/dev/null
wait "$CLIENT" 2>/dev/null

echo "wizard end to end: $passes passed, $fails failed"
[ "$fails" = 0 ]
