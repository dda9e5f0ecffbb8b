#!/usr/bin/env bash
# The client against the support server over HTTPS, under Wine: the result upload (interrupted,
# resumed across a server restart, and within one run when the server goes away at the second of
# three chunks and comes back), the service-request and delta-script questions, and tools
# fetched into the download cache.
#
# A test authority made here is trusted in the Wine prefix's machine store for the length of the
# run (and removed at the end); the client itself trusts nothing of its own. Servers run with:
#   good     a certificate for "localhost" issued by the test authority
#   other    a certificate for another host name, issued by the test authority
#   unknown  a self-signed certificate for "localhost" (an authority nobody trusts)
#   expired  a certificate for "localhost" by the test authority whose validity has ended
# Every server knows the case, so a certificate wrongly accepted would show as a stored upload.
set -uo pipefail
ROOT="$1"
BUILD_ARG="$2"
source "$ROOT/scripts/env.sh"
BUILD="$BUILD_ARG"  # env.sh picks a default of its own
unset DISPLAY

SERVER="$BUILD/native/kyrserver"
TOOL="$BUILD/win32/upload_e2e.exe"
for needed in "$SERVER" "$TOOL"; do
  [ -x "$needed" ] || { echo "missing $needed (build the native and win32 trees)"; exit 1; }
done

WORK="$(mktemp -d)"
PIDS=()
TRUSTED=""
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$TRUSTED" ] && wine "$TOOL" untrust "$(winepath -w "$TRUSTED")" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 130" INT TERM

fails=0
passes=0
check() {  # description, command...
  local what="$1"; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# --- certificates -------------------------------------------------------------------------------
RUN_ID="$(date +%s)-$$"
cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=WebKYR upload test authority $RUN_ID" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null \
  || { echo "cannot make the test authority"; exit 1; }
openssl x509 -in ca.pem -outform DER -out ca.der

issue() {  # name, host
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null &&
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext" &&
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}
issue good localhost || { echo "cannot issue certificates"; exit 1; }
issue other wronghost.invalid || { echo "cannot issue certificates"; exit 1; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout unknown.key -out unknown.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" 2>/dev/null || { echo "cannot make a self-signed certificate"; exit 1; }
# An expired one needs explicit dates, which only the "ca" command sets.
mkdir -p ca/new && : > ca/index.txt && echo 1000 > ca/serial
cat > ca.cnf <<EOF
[ ca ]
default_ca = test
[ test ]
dir = $WORK/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
EOF
EXPIRED=0
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" 2>/dev/null &&
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z >/dev/null 2>&1 && EXPIRED=1

# --- servers ------------------------------------------------------------------------------------
CASE="E2E$RANDOM$RANDOM"
GUID="{$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)}"
declare -A PORT SERVER_PID
start_server() {  # name [certificate name [server options...]]
  local name="$1" cert="${2:-$1}" data="$WORK/data-$1" port
  shift; [ $# -gt 0 ] && shift

  "$SERVER" create-case --data "$data" --case "$CASE" --email e2e@example.invalid --guid "$GUID" >/dev/null ||
    return 1
  "$SERVER" add-delta --data "$data" --id LIVE1 --expires $(( $(date +%s) + 86400 )) >/dev/null &&
  "$SERVER" add-delta --data "$data" --id OLD1 --expires 1000 >/dev/null || return 1
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    "$SERVER" serve --data "$data" --port "$port" --bind 127.0.0.1 --cert "$cert.pem" --key "$cert.key" "$@" \
      >"$WORK/server-$name.log" 2>&1 &
    local pid=$!
    for _ in $(seq 50); do
      # Connected, and to this server: another listener on the port must not pass for it.
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && kill -0 "$pid" 2>/dev/null; then
        PIDS+=("$pid"); PORT[$name]=$port; SERVER_PID[$name]=$pid; return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  return 1
}
names=(good other unknown)
[ "$EXPIRED" = 1 ] && names+=(expired)
for name in "${names[@]}"; do
  start_server "$name" || { echo "the $name server did not start"; cat "$WORK/server-$name.log"; exit 1; }
done

uploads() {  # name -> list-uploads lines for the case; a failing listing fails the test run
  "$SERVER" list-uploads --data "$WORK/data-$1" --case "$CASE" 2>/dev/null || { echo "FAILED: list-uploads $1"; exit 1; }
}

start_wineserver
ARCHIVE_WIN="$(winepath -w "$WORK/VM_$CASE.tgz")"
check "archive made" wine "$TOOL" make-archive "$ARCHIVE_WIN" 12000000
SIZE=$(stat -c %s "$WORK/VM_$CASE.tgz")
check "archive spans three chunks" test "$SIZE" -gt $((2 * 5242880))

upload() {  # name, extra args -> exit code in $CODE
  local name="$1"; shift
  wine "$TOOL" upload "$ARCHIVE_WIN" "localhost:${PORT[$name]}" /webkyr/upload "$CASE" "$GUID" 1 "$@" \
    </dev/null >/dev/null 2>&1
  CODE=$?
}

# Without the authority in the machine's store even the good server is refused.
upload good
check "unknown authority refused before trusting" test "$CODE" = 1
check "nothing reached the server before trusting" test -z "$(uploads good)"

wine "$TOOL" trust "$(winepath -w "$WORK/ca.der")" >/dev/null 2>&1 && TRUSTED="$WORK/ca.der"
check "test authority trusted in the prefix" test -n "$TRUSTED"

# A first attempt stops after one chunk; the second resumes where the server says.
upload good --stop-after 1
check "interrupted upload fails" test "$CODE" = 1
check "server holds one chunk" grep -qP "\t5242880/$SIZE\treceiving" <<<"$(uploads good)"
# The server is stopped and started again on the same data between the attempts.
restart_good() {
  local pid="${SERVER_PID[good]}" port="${PORT[good]}"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  "$SERVER" serve --data "$WORK/data-good" --port "$port" --bind 127.0.0.1 --cert good.pem --key good.key \
    >>"$WORK/server-good.log" 2>&1 &
  SERVER_PID[good]=$!
  PIDS+=("$!")
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && kill -0 "${SERVER_PID[good]}" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
check "server restarted on the same data" restart_good
check "server still holds one chunk after the restart" grep -qP "\t5242880/$SIZE\treceiving" <<<"$(uploads good)"
upload good
check "resumed upload succeeds" test "$CODE" = 0
check "server reports the upload complete" grep -qP "\t$SIZE/$SIZE\tcomplete" <<<"$(uploads good)"
STORED="$(ls "$WORK/data-good/uploads/"*.tgz 2>/dev/null | head -1)"
check "stored archive is byte-identical" cmp -s "$STORED" "$WORK/VM_$CASE.tgz"

# One run outlives the server going away at the second of three chunks: it pauses (the program's
# own pauses), asks again where to resume and sends only what the server does not hold.
TEMP_UNIX="$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
TOOL_LOG="$TEMP_UNIX/WebKYRClient-upload-e2e.log"
tool_log() { iconv -f UTF-16LE -t UTF-8 "$TOOL_LOG" 2>/dev/null | tr -d '\r'; }
ARCHIVE2_WIN="$(winepath -w "$WORK/VM_${CASE}_2.tgz")"
check "second archive made" wine "$TOOL" make-archive "$ARCHIVE2_WIN" 12500000
SIZE2=$(stat -c %s "$WORK/VM_${CASE}_2.tgz")
mkdir -p "$WORK/hold"
rm -f "$TOOL_LOG"
wine "$TOOL" upload "$ARCHIVE2_WIN" "localhost:${PORT[good]}" /webkyr/upload "$CASE" "$GUID" 1 \
  --hold-after 1 "$(winepath -w "$WORK/hold")" </dev/null >/dev/null 2>&1 &
RUN=$!
for _ in $(seq 600); do [ -e "$WORK/hold/held" ] && break; sleep 0.1; done
check "the run held after its first chunk" test -e "$WORK/hold/held"
check "server holds the run's first chunk" grep -qP "\t5242880/$SIZE2\treceiving" <<<"$(uploads good)"
kill "${SERVER_PID[good]}" 2>/dev/null; wait "${SERVER_PID[good]}" 2>/dev/null
touch "$WORK/hold/go"
sleep 2  # the second chunk meets no server; the run pauses before it tries again
check "server restarted while the run pauses" restart_good
wait "$RUN"
CODE=$?
check "the run resumed and succeeded" test "$CODE" = 0
check "server reports the run's upload complete" grep -qP "\t$SIZE2/$SIZE2\tcomplete" <<<"$(uploads good)"
same=0
for stored in "$WORK/data-good/uploads/"*.tgz; do cmp -s "$stored" "$WORK/VM_${CASE}_2.tgz" && same=1; done
check "the run's stored archive is byte-identical" test "$same" = 1
check "the broken attempt is logged" grep -qE "Upload attempt 1 of [0-9]+ broke off" <<<"$(tool_log)"
check "the run asked again where to resume" grep -q "Upload attempt 2 of" <<<"$(tool_log)"
check "the server was asked to resume at the first chunk's end" \
  grep -q "resumes at 5242880 of $SIZE2" "$WORK/server-good.log"

# The questions asked before a run: service-request numbers and delta-script expiry.
ask() {  # name, question, value -> the tool's output line
  wine "$TOOL" "$2" "localhost:${PORT[$1]}" "$3" </dev/null 2>/dev/null | tr -d '\r'
}
check "known case number is valid" test "$(ask good validate "$CASE")" = "true 0"
check "unknown case number is denied, not failed" test "$(ask good validate "NO$CASE")" = "false 0"
check "live delta has not expired" test "$(ask good delta-expired LIVE1)" = "false 0"
check "old delta has expired" test "$(ask good delta-expired OLD1)" = "true 0"
check "unknown delta counts as expired" test "$(ask good delta-expired NOSUCH)" = "true 0"
for name in other unknown; do
  answer="$(ask "$name" validate "$CASE")"
  check "$name certificate fails the case check with an error code" grep -qE "^false [1-9][0-9]*$" <<<"$answer"
done

# Tools named by HTTPS addresses, fetched from the server's tools folder into a download cache.
TOOLS="$WORK/data-good/tools"
mkdir -p "$TOOLS" "$WORK/cache" "$WORK/kit"
cp "$TOOL" "$TOOLS/probe.exe"
cp "$TOOL" "$WORK/kit/setup.exe" && echo "kit notes" > "$WORK/kit/notes.txt"
(cd "$WORK/kit" && gcab -c -z "$TOOLS/kit.cab" setup.exe notes.txt) || echo "note: gcab could not make the cabinet"
publish_checksum() {  # file name in the tools folder
  wine "$TOOL" image-checksum "$(winepath -w "$TOOLS/$1")" </dev/null 2>/dev/null | tr -d '\r' > "$TOOLS/$1.chksum"
}
publish_checksum probe.exe
publish_checksum kit.cab
CACHE_WIN="$(winepath -w "$WORK/cache")\\"
fetch() {  # name, entry -> output in $FETCHED, exit code in $CODE
  FETCHED="$(wine "$TOOL" fetch-tool "$CACHE_WIN" "$2" </dev/null 2>/dev/null | tr -d '\r')"
  CODE=$?
}
BASE="https://localhost:${PORT[good]}/tools"
fetch good "~5 $BASE/probe.exe /x"
check "tool fetched over HTTPS" test "$CODE" = 0
check "fetched tool is the published file" cmp -s "$WORK/cache/probe.exe" "$TOOLS/probe.exe"
check "tool command names the cached program" grep -qE '^~5 "?[A-Z]:.*\\cache\\probe\.exe"? /x$' <<<"$FETCHED"
# A plain HTTP address is fetched over HTTPS from the same host and path (this port speaks TLS
# only); where HTTPS cannot be had, the tool is refused and the reason given.
rm -f "$WORK/cache/probe.exe"
fetch good "http://localhost:${PORT[good]}/tools/probe.exe /y"
check "plain HTTP tool address fetched over HTTPS" test "$CODE" = 0
check "tool of a plain HTTP address is the published file" cmp -s "$WORK/cache/probe.exe" "$TOOLS/probe.exe"
fetch good "http://localhost:1/tools/probe.exe"
check "plain HTTP tool address without HTTPS refused" test "$CODE" = 1
check "refusal names HTTPS" grep -q "HTTPS" <<<"$FETCHED"
# A tool without a published checksum is never fetched or run.
cp "$TOOL" "$TOOLS/nosum.exe"
fetch good "$BASE/nosum.exe"
check "tool without a published checksum refused" test "$CODE" = 1
check "tool without a published checksum not fetched" test ! -e "$WORK/cache/nosum.exe"
mv "$TOOLS/probe.exe" "$TOOLS/probe.exe.away"
fetch good "$BASE/probe.exe"
check "cached tool reused while its checksum matches" test "$CODE" = 0
printf 'changed' >> "$WORK/cache/probe.exe"
fetch good "$BASE/probe.exe"
check "changed cached tool is not reused when the server cannot send it again" test "$CODE" = 1
check "changed cached tool is dropped" test ! -e "$WORK/cache/probe.exe"
mv "$TOOLS/probe.exe.away" "$TOOLS/probe.exe"
printf 'changed' >> "$WORK/cache/probe.exe"
fetch good "$BASE/probe.exe"
check "changed cached tool is fetched again" cmp -s "$WORK/cache/probe.exe" "$TOOLS/probe.exe"
echo 12345 > "$TOOLS/probe.exe.chksum"
rm -f "$WORK/cache/probe.exe"
fetch good "$BASE/probe.exe"
check "tool that does not match its published checksum is refused" test "$CODE" = 1
check "refused tool is not kept" test ! -e "$WORK/cache/probe.exe"
if [ -f "$TOOLS/kit.cab" ]; then
  fetch good "~2 $BASE/kit.cab setup.exe -q"
  check "cabinet fetched over HTTPS and unpacked" cmp -s "$WORK/cache/kit/setup.exe" "$WORK/kit/setup.exe"
  check "cabinet command runs its program" grep -qE '^~2 "?[A-Z]:.*\\cache\\kit\\setup\.exe"? -q$' <<<"$FETCHED"
fi
fetch good "$BASE/probe.zip"
check "address of another kind refused" test "$CODE" = 1
fetch good "$BASE/missing.exe"
check "tool the server does not have fails" test "$CODE" = 1
cp "$TOOL" "$WORK/data-unknown/tools/probe.exe" 2>/dev/null || { mkdir -p "$WORK/data-unknown/tools"; cp "$TOOL" "$WORK/data-unknown/tools/probe.exe"; }
rm -f "$WORK/cache/probe.exe"
fetch unknown "https://localhost:${PORT[unknown]}/tools/probe.exe"
check "tool from a server of an unknown authority refused" test "$CODE" = 1
check "nothing kept from that server" test ! -e "$WORK/cache/probe.exe"

for name in other unknown expired; do
  [ -n "${PORT[$name]:-}" ] || { echo "note: no $name server (openssl could not make its certificate)"; continue; }
  upload "$name"
  check "$name certificate refused" test "$CODE" = 1
  check "$name server received nothing" test -z "$(uploads "$name")"
done

# A server with no room for another connection from this address closes it during the secure
# handshake; the run pauses and gets in once the other connection has gone.
start_server busy good --connections-per-address 1 || { echo "the busy server did not start"; exit 1; }
exec 5<>"/dev/tcp/127.0.0.1/${PORT[busy]}"
rm -f "$TOOL_LOG"
wine "$TOOL" upload "$ARCHIVE_WIN" "localhost:${PORT[busy]}" /webkyr/upload "$CASE" "$GUID" 1 --pauses 3000 \
  </dev/null >/dev/null 2>&1 5<&- &
BUSY_RUN=$!
sleep 1.5
exec 5<&-
wait "$BUSY_RUN"
CODE=$?
check "a run refused by a busy server gets in after a pause" test "$CODE" = 0
check "the busy server reports the upload complete" grep -qP "\t$SIZE/$SIZE\tcomplete" <<<"$(uploads busy)"
check "the refused attempt was logged as broken off" grep -qE "Upload attempt 1 of [0-9]+ broke off" <<<"$(tool_log)"

# A server that stays away: the run tries as often as its pauses allow, then fails with exit code 1.
kill "${SERVER_PID[good]}" 2>/dev/null; wait "${SERVER_PID[good]}" 2>/dev/null
rm -f "$TOOL_LOG"
upload good --pauses 100,200
check "a server that stays away fails the run" test "$CODE" = 1
check "every attempt was made" grep -q "The upload failed after 3 attempts" <<<"$(tool_log)"

echo "upload_https: $passes passed, $fails failed"
[ "$fails" = 0 ]
