# Shared by scripts/demo-cluster and scripts/bench-cluster (sourced, after env.sh): a throw-away
# PostgreSQL, kyrserver instances on one database and one data folder, nginx in front, and a load
# client made of curl requests.
#
# Expects: SERVER (kyrserver), WORK (a scratch folder), ROOT.

CLUSTER_PG="$WORK/pg"
CLUSTER_DATA="$WORK/data"
CLUSTER_NGINX="$WORK/nginx"
declare -A INSTANCE_PID=()
declare -A INSTANCE_PORT=()
DB_URL=""
NGINX_PORT=""

cluster_stop() {
  local name
  for name in "${!INSTANCE_PID[@]}"; do
    kill "${INSTANCE_PID[$name]}" 2>/dev/null
    wait "${INSTANCE_PID[$name]}" 2>/dev/null || true
  done
  INSTANCE_PID=()
  [ -f "$CLUSTER_NGINX/nginx.pid" ] && kill "$(cat "$CLUSTER_NGINX/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  "$ROOT/scripts/pg-throwaway" stop "$CLUSTER_PG" >/dev/null 2>&1
  true
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

wait_port() {  # port, pid
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

cluster_database() {
  rm -rf "$CLUSTER_PG"
  local admin
  admin="$("$ROOT/scripts/pg-throwaway" start "$CLUSTER_PG")" || { echo "PostgreSQL did not start"; return 1; }
  DB_URL="${admin%/*}/kyr"
  psql -q "$admin" -c "CREATE DATABASE kyr" >/dev/null
  export KYRSERVER_DB="$DB_URL"
}

instance_start() {  # name [port]
  local name="$1" port="${2:-$(free_port)}"
  "$SERVER" serve --data "$CLUSTER_DATA" --db "$DB_URL" --instance "$name" --port "$port" --bind 127.0.0.1 \
    --by-number-per-minute 100000 >>"$WORK/$name.log" 2>&1 &
  INSTANCE_PID[$name]=$!
  INSTANCE_PORT[$name]=$port
  wait_port "$port" "${INSTANCE_PID[$name]}" || { echo "instance $name did not start"; tail -5 "$WORK/$name.log"; return 1; }
}

instance_kill() {  # name: as a crash would, with no chance to finish anything
  kill -KILL "${INSTANCE_PID[$1]}" 2>/dev/null || true
  wait "${INSTANCE_PID[$1]}" 2>/dev/null || true
  unset "INSTANCE_PID[$1]"
}

nginx_start() {  # listen port, certificate folder, instance names...
  local port="$1" tls="$2" upstreams="" name user="nobody nogroup"
  shift 2
  for name in "$@"; do
    upstreams+="server 127.0.0.1:${INSTANCE_PORT[$name]} max_fails=1 fail_timeout=5s; "
  done
  rm -rf "$CLUSTER_NGINX"
  mkdir -p "$CLUSTER_NGINX"/{body,proxy,fastcgi,uwsgi,scgi}
  [ "$(id -u)" = 0 ] && chown nobody "$CLUSTER_NGINX"/{body,proxy,fastcgi,uwsgi,scgi}
  [ "$(id -u)" = 0 ] || user="$(id -un) $(id -gn)"
  sed -e "s|@PREFIX@|$CLUSTER_NGINX|g" -e "s|@USER@|$user|" -e "s|@LISTEN@|127.0.0.1:$port|" \
      -e "s|@CERT@|$tls/server.pem|" -e "s|@KEY@|$tls/server.key|" -e "s|@UPSTREAMS@|$upstreams|" \
      "$ROOT/server/nginx/kyrserver.conf" >"$CLUSTER_NGINX/nginx.conf"
  nginx -q -c "$CLUSTER_NGINX/nginx.conf" -p "$CLUSTER_NGINX" -e "$CLUSTER_NGINX/error.log" ||
    { echo "nginx did not start"; cat "$CLUSTER_NGINX/error.log"; return 1; }
  NGINX_PORT="$port"
  wait_port "$port"
}

# The archives of the load clients: one result archive made by the client's own code (under
# Wine), behind gzip headers with comments of different lengths, so that every client's bytes
# differ from every other's at every offset.
make_load_archives() {  # folder, count, MB each, make-archive tool (win32 upload_e2e.exe)
  local folder="$1" count="$2" mb="$3" tool="$4" base
  mkdir -p "$folder"
  base="$folder/base-${mb}MB.tgz"
  if [ ! -f "$base" ]; then
    wine "$tool" make-archive "$(winepath -w "$base" 2>/dev/null)" $((mb * 1000000)) </dev/null >/dev/null 2>&1 ||
      { echo "make-archive failed"; return 1; }
  fi
  rm -f "$folder"/load-*.tgz
  python3 - "$base" "$folder" "$count" <<'PY'
import os, sys, zlib
base, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(base, "rb").read()
if data[:3] != b"\x1f\x8b\x08" or data[3] != 0:
    sys.exit("unexpected gzip header in %s" % base)
for i in range(1, count + 1):
    comment = ("load client %d of %d " % (i, count) + "." * i).encode()
    body = data[:3] + bytes([0x10]) + data[4:10] + comment + b"\0" + data[10:]
    name = os.path.join(folder, "load-%02d.tgz" % i)
    open(name, "wb").write(body)
    open(name + ".crc", "w").write("%d\n" % zlib.crc32(body))
PY
}

# One upload through nginx with the client's protocol, by curl: pre-upload, 5 MiB chunks from where
# the server says, completion. Whatever fails (an instance that dies under a request, a refused
# chunk) is taken up again from the pre-upload, as the client does on its next attempt. Writes
# "<seconds> <attempts> <casestatus>" to <result file>.
load_client() {  # archive, case, guid, source address, result file
  local archive="$1" case="$2" guid="$3" source="$4" result="$5"
  local size crc name chunk=5242880 attempts=0 start reply startloc status seqno at code
  size=$(stat -c %s "$archive")
  crc=$(cat "$archive.crc")
  name="$(basename "$archive")"
  start=$(date +%s.%N)
  local url="https://localhost:$NGINX_PORT/webkyr/upload"
  local common=(-s --interface "$source" --cacert "$TLS/ca.pem" --resolve "localhost:$NGINX_PORT:127.0.0.1"
                -H "Expect:" -H "Content-Type: application/octet-stream" -H "case: $case" -H "caseguid: $guid")
  status=""
  while [ "$attempts" -lt 20 ]; do
    attempts=$((attempts + 1))
    [ "$attempts" -gt 1 ] && sleep 1
    reply="$(curl "${common[@]}" -H "exetype: 1" -H "command: 1" -H "uploadtype: 1" -H "emailid: load@example.com" \
      -H "resultsize: $size" -H "filename: $name" -H "checksum: $crc" -X POST --data-binary "" "$url")" || continue
    status="$(grep -o 'casestatus="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
    startloc="$(grep -o 'startloc="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
    seqno="$(grep -o 'seqno="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
    [ "$status" = 5 ] && break
    [ "$status" = 0 ] && [ -n "$startloc" ] || continue
    at="$startloc"
    while [ "$at" -lt "$size" ]; do
      reply="$(dd if="$archive" bs=1M iflag=skip_bytes,count_bytes skip="$at" count="$chunk" status=none |
        curl "${common[@]}" -H "uploadtype: 1" -H "command: 2" -H "seqno: $seqno" -H "startloc: $at" \
          --data-binary @- "$url")" || break
      code="$(grep -o 'result="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
      [ "$code" = 0 ] || break
      at="$(grep -o 'startloc="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
    done
    [ "$at" = "$size" ] || continue
    reply="$(printf "<upload result='0'/>" | iconv -f ASCII -t UTF-16LE |
      curl "${common[@]}" -H "caseid: $case" -H "uploadtype: 1" -H "command: 3" -H "seqno: $seqno" \
        --data-binary @- "$url")" || continue
    status="$(grep -o 'casestatus="[0-9]*"' <<<"$reply" | tr -dc 0-9)"
    [ "$status" = 5 ] && break
  done
  echo "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}') $attempts ${status:-none}" >"$result"
}
