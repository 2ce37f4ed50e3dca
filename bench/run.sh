#!/usr/bin/env bash
# Side-by-side benchmark: tarnwell beside nginx, HAProxy and h2o, each routing
# Host app.lan to the same local backend with a new upstream connection per
# request and one log line per request written to a file, on ports 80 and 443.
# The backend hit directly is the baseline. Everything runs in a private
# network namespace, plus a second one joined by a veth pair that holds a
# target as a NAS on the LAN would be (the net scenario, and tarnwell's DIRECT
# scenario): no packet leaves the machine. Run as root.
#
#   bench/run.sh [build/tarnwell]
#
# Settings (environment): ROUNDS=3 DURATION=10 (seconds per wrk run)
# H2_REQUESTS=50000 BIG_BYTES=1073741824 (the downloads) UPLOAD_BYTES=134217728
# UPLOADS=4 (bodies per upload run) IDLE_CONNS=1000 SSE_SAMPLES=50
# TLS_HALF_CONNS=3000 TLS_IDLE_CONNS=1000 NET_SECONDS=60 (the net scenario, in
# 10-second windows) PROXIES="tarnwell nginx haproxy h2o". Quick check:
# ROUNDS=1 DURATION=3.
# BASE=path/to/an/earlier/tarnwell adds it as "tarnwell-base", same
# configuration, so a change is measured before and after in one run.
# FLOOR_SRC=path/to/floor.c builds the yardstick "floor" (a minimal relay in
# plain C) and adds it to the small scenario.
# Figures per round, the summary and its picture land in OUT (default:
# bench-results next to the binary).
set -euo pipefail
bin=$(readlink -f "${1:-build/tarnwell}")
here=$(cd "$(dirname "$0")" && pwd)
backend=$(dirname "$bin")/bench_backend
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-10} H2_REQUESTS=${H2_REQUESTS:-50000}
export BIG_BYTES=${BIG_BYTES:-1073741824} IDLE_CONNS=${IDLE_CONNS:-1000} SSE_SAMPLES=${SSE_SAMPLES:-50}
export UPLOAD_BYTES=${UPLOAD_BYTES:-134217728} UPLOADS=${UPLOADS:-4}
export TLS_HALF_CONNS=${TLS_HALF_CONNS:-3000} TLS_IDLE_CONNS=${TLS_IDLE_CONNS:-1000}
export NET_SECONDS=${NET_SECONDS:-60}
export PROXIES=${PROXIES:-"tarnwell nginx haproxy h2o"}
export BASE=${BASE:+$(readlink -f "$BASE")}
if [ -n "$BASE" ] && [[ " $PROXIES " != *" tarnwell-base "* ]]; then PROXIES="$PROXIES tarnwell-base"; fi
export OUT=${OUT:-$(dirname "$bin")/bench-results}
export FLOOR_SRC=${FLOOR_SRC:+$(readlink -f "$FLOOR_SRC")} FLOOR=${FLOOR_SRC:+$OUT/floor}

if [ -z "${TARNWELL_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench/run.sh must run as root" >&2; exit 1; }
  [ -x "$bin" ] || { echo "no tarnwell binary at $bin" >&2; exit 1; }
  [ -z "$BASE" ] || [ -x "$BASE" ] || { echo "no tarnwell binary at BASE=$BASE" >&2; exit 1; }
  [ -z "$FLOOR_SRC" ] || [ -r "$FLOOR_SRC" ] || { echo "no floor source at FLOOR_SRC=$FLOOR_SRC" >&2; exit 1; }
  # Command -> Debian package; only what is missing is installed.
  declare -A pkg=([wrk]=wrk [h2load]=nghttp2-client [nginx]=nginx-light [haproxy]=haproxy
                  [h2o]=h2o [openssl]=openssl [curl]=curl [ip]=iproute2 [ss]=iproute2 [gnuplot]=gnuplot-nox)
  [ -z "$FLOOR_SRC" ] || pkg[cc]=gcc
  missing=()
  for cmd in "${!pkg[@]}"; do
    command -v "$cmd" >/dev/null || missing+=("${pkg[$cmd]}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}" >&2
    # Keep the packages from starting their services on this machine.
    guard=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && guard=1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
    [ -z "$guard" ] || rm -f /usr/sbin/policy-rc.d
  fi
  # Built (or found up to date) in the binary's build directory, so that a
  # backend older than bench/backend.cc is never used; a binary from
  # elsewhere needs a bench_backend beside it.
  if [ -e "$(dirname "$bin")/build.ninja" ]; then
    cmake --build "$(dirname "$bin")" --target bench_backend
  fi
  [ -x "$backend" ] || { echo "no bench_backend at $backend" >&2; exit 1; }
  mkdir -p "$OUT"
  [ -z "$FLOOR_SRC" ] || cc -O2 -pthread -o "$FLOOR" "$FLOOR_SRC"
  # Already root: a network and mount namespace without a user namespace,
  # since a mapped root may not call setgroups, which nginx's workers need.
  exec env TARNWELL_BENCH_NETNS=1 unshare --net --mount -- "$0" "$bin"
fi

# ---- inside the private namespace -------------------------------------------
ip link set lo up
ulimit -n "$(ulimit -Hn)"
# The kernel's defaults, stated: connect() reuses a TIME-WAIT port on loopback
# only, from the default ip_local_port_range (about 28,000 ports). A proxy
# that closes its upstream connection first keeps each port in TIME-WAIT for
# 60 s, so towards one network target it runs out of ports at about 470 new
# connections a second; the net scenario shows whether that happens. Only
# DIRECT turns reuse on, for its own runs.
sysctl -qw net.ipv4.tcp_tw_reuse=2
work=$(mktemp -d)
peerns=tarnwell-bench-peer
peer=10.203.0.2
# The net scenario's target: one address per proxy on the peer's side of the
# veth pair, so that sockets one proxy leaves in TIME-WAIT (on either side) are
# not met by the next one.
declare -A nas=([tarnwell]=10.203.0.11 [tarnwell-base]=10.203.0.12 [nginx]=10.203.0.13
                [haproxy]=10.203.0.14 [h2o]=10.203.0.15)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$peerns" 2>/dev/null || true
  umount "$work/mem" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
results=$OUT/results.txt
: > "$results"

# The second namespace, reachable only over a veth pair from this one.
mkdir -p /run/netns && mount -t tmpfs none /run/netns
ip netns add "$peerns"
ip link add tbench0 type veth peer name tbench1
ip link set tbench1 netns "$peerns"
ip addr add 10.203.0.1/24 dev tbench0 && ip link set tbench0 up
ip -n "$peerns" link set lo up
ip -n "$peerns" addr add "$peer/24" dev tbench1 && ip -n "$peerns" link set tbench1 up
for a in "${nas[@]}"; do ip -n "$peerns" addr add "$a/24" dev tbench1; done

"$backend" 127.0.0.1:8081 2 &
# One backend on the peer's side answers on all its addresses.
nsenter --net=/run/netns/$peerns "$backend" 0.0.0.0:80 2 &

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj /CN=app.lan -addext subjectAltName=DNS:app.lan \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" > "$work/pair.pem"
# The upload body and the streaming probe's in memory, so that the client
# reads them without touching a disk. The probe is PROBE_BYTES sent at
# PROBE_RATE bytes a second.
PROBE_BYTES=20000000 PROBE_RATE=10000000
mkdir "$work/mem" && mount -t tmpfs -o size=$((UPLOAD_BYTES + PROBE_BYTES + 1048576)) none "$work/mem"
head -c "$UPLOAD_BYTES" /dev/zero > "$work/mem/body"
head -c "$PROBE_BYTES" /dev/zero > "$work/mem/probe"

# Each proxy's configuration as $work/<proxy>.<json|conf|cfg>.
for p in $PROXIES; do
  case $p in
    tarnwell|tarnwell-base) conf=tarnwell.json ;; nginx) conf=nginx.conf ;; haproxy) conf=haproxy.cfg ;; h2o) conf=h2o.conf ;;
    *) echo "unknown proxy $p" >&2; exit 1 ;;
  esac
  sed -e "s|@WORK@|$work|g" -e "s|@BACKEND@|127.0.0.1:8081|g" -e "s|@PEER@|$peer|g" \
      -e "s|@NAS@|${nas[$p]}|g" -e "s|@LOG@|$work/$p.log|g" "$here/conf/$conf" > "$work/$p.${conf##*.}"
done

tick=$(getconf CLK_TCK)
calc() { awk "BEGIN {printf \"%.6f\", $*}"; }
record() { echo "$1 $2 $3 $round ${4:-NA}" >> "$results"; }
say() { printf '[round %s/%s %s] %s\n' "$round" "$ROUNDS" "$proxy" "$*"; }

# A proxy's processes: the one started and every descendant.
tree() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done
}
cpu_ticks() {  # "user system": utime and stime of all the proxy's processes
  local u=0 s=0 p v
  for p in $(tree "$pid"); do
    v=$(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null | awk '{print $12, $13}') || v=""
    set -- $v
    u=$((u + ${1:-0})); s=$((s + ${2:-0}))
  done
  echo "$u $s"
}
cpu_seconds() {  # "u0 s0" "u1 s1": CPU seconds between two cpu_ticks readings
  local u0 s0 u1 s1; read -r u0 s0 <<< "$1"; read -r u1 s1 <<< "$2"
  calc "($u1 + $s1 - $u0 - $s0) / $tick"
}
# CPU per request from two cpu_ticks readings: total, user and system.
record_cpu() {  # scenario proxy "u0 s0" "u1 s1" requests
  local u0 s0 u1 s1; read -r u0 s0 <<< "$3"; read -r u1 s1 <<< "$4"
  record "$1" cpu_us "$2" "$(calc "($u1 + $s1 - $u0 - $s0) / $tick * 1e6 / $5")"
  record "$1" cpu_user_us "$2" "$(calc "($u1 - $u0) / $tick * 1e6 / $5")"
  record "$1" cpu_sys_us "$2" "$(calc "($s1 - $s0) / $tick * 1e6 / $5")"
}
status_sum() {  # sum of one /proc/PID/status field (kB) over the processes
  local p; for p in $(tree "$pid"); do cat /proc/"$p"/status 2>/dev/null || true; done | awk -v k="$1:" '$1 == k {s += $2} END {print s + 0}'
}
pss_kib() {
  local p; for p in $(tree "$pid"); do cat /proc/"$p"/smaps_rollup 2>/dev/null || true; done | awk '$1 == "Pss:" {s += $2} END {print s + 0}'
}
reset_peak_rss() { local p; for p in $(tree "$pid"); do echo 5 > /proc/"$p"/clear_refs 2>/dev/null || true; done; }

# Backend counters: connections, requests, upload body bytes; the /stats
# request itself adds one connection and one request.
stats() { curl -s --max-time 5 "http://$1/stats" | sed 's/[a-z]*=//g'; }
conns_per_request() {  # before-stats after-stats
  local c0 r0 c1 r1; read -r c0 r0 _ <<< "$1"; read -r c1 r1 _ <<< "$2"
  if [ "$((r1 - r0 - 1))" -gt 0 ]; then calc "($c1 - $c0 - 1) / ($r1 - $r0 - 1)"; fi
}
log_lines() { [ "$proxy" = backend ] && echo 0 || wc -l < "$work/$proxy.log"; }
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
  f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 0; printf "%.3f", n * f }'; }

listening() { ss -Hltn "sport = :$1" | grep -q .; }
start_proxy() {
  : > "$work/$proxy.log"
  case $proxy in
    tarnwell) "$bin" -config "$work/tarnwell.json" 2>> "$work/tarnwell.log" & ;;
    tarnwell-base) "$BASE" -config "$work/tarnwell-base.json" 2>> "$work/tarnwell-base.log" & ;;
    nginx) nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" & ;;
    haproxy) haproxy -db -f "$work/haproxy.cfg" 2>> "$work/haproxy.log" & ;;
    h2o) h2o -c "$work/h2o.conf" > /dev/null 2>> "$work/h2o-error.log" & ;;
    # Plain HTTP only, so port 80 alone; as many threads as the peers'.
    floor) "$FLOOR" 80 127.0.0.1 8081 2 2>> "$work/floor.log" & ;;
  esac
  pid=$!
  local _
  for _ in $(seq 100); do
    listening 80 && { [ "$proxy" = floor ] || listening 443; } && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  listening 80 || { say "did not start listening on port 80"; return 1; }
  [ "$proxy" = floor ] || say "port 443 not listening"
}
stop_proxy() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local _
  for _ in $(seq 100); do listening 80 || listening 443 || break; sleep 0.05; done
  # Access logs of full runs are large; keep the end of each for a look.
  tail -n 3 "$work/$proxy.log" > "$OUT/$proxy.log.tail" 2>/dev/null || true
  : > "$work/$proxy.log"
}

# One wrk run: requests/s, p50, p99, CPU per request, upstream connections per
# request (from the backend at backend-addr) and log lines per request.
wrk_run() {  # scenario name-in-results url host-header backend-addr
  local s0 s1 c0="0 0" c1="0 0" l0 l1 out n rps errors
  s0=$(stats "$5"); [ "$proxy" = backend ] || c0=$(cpu_ticks); l0=$(log_lines)
  out=$(wrk -t2 -c64 -d"${DURATION}s" --latency -H "Host: $4" "$3/small")
  [ "$proxy" = backend ] || c1=$(cpu_ticks); l1=$(log_lines); s1=$(stats "$5")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<< "$out")
  n=$(awk '/requests in/ {print $1}' <<< "$out")
  errors=$(awk '/Non-2xx/ {e += $NF} /Socket errors/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} END {print e + 0}' <<< "$out")
  record "$1" rps "$2" "$rps"
  record "$1" p50_ms "$2" "$(to_ms "$(awk '$1 == "50%" {print $2}' <<< "$out")")"
  record "$1" p99_ms "$2" "$(to_ms "$(awk '$1 == "99%" {print $2}' <<< "$out")")"
  [ "$proxy" = backend ] || record_cpu "$1" "$2" "$c0" "$c1" "$n"
  record "$1" conns "$2" "$(conns_per_request "$s0" "$s1")"
  [ "$proxy" = backend ] || record "$1" logs "$2" "$(calc "($l1 - $l0) / $n")"
  record "$1" errors "$2" "$errors"
  say "$1 via $2: $rps req/s, $errors errors"
}

# One h2load run over TLS to port 443 (HTTP/2, or HTTP/1.1 with --h1).
h2load_run() {  # scenario extra-args...
  local scenario=$1 s0 s1 c0 c1 l0 l1 out rps ok; shift
  s0=$(stats 127.0.0.1:8081); c0=$(cpu_ticks); l0=$(log_lines)
  out=$(h2load "$@" -n"$H2_REQUESTS" -c16 --connect-to=127.0.0.1:443 https://app.lan/small 2>&1) || true
  c1=$(cpu_ticks); l1=$(log_lines); s1=$(stats 127.0.0.1:8081)
  rps=$(awk '/^finished in/ {print $4}' <<< "$out")
  ok=$(awk '/^status codes:/ {print $3}' <<< "$out")
  record "$scenario" rps "$proxy" "$rps"
  record_cpu "$scenario" "$proxy" "$c0" "$c1" "$H2_REQUESTS"
  record "$scenario" conns "$proxy" "$(conns_per_request "$s0" "$s1")"
  record "$scenario" logs "$proxy" "$(calc "($l1 - $l0) / $H2_REQUESTS")"
  record "$scenario" errors "$proxy" "$((H2_REQUESTS - ${ok:-0}))"
  say "$scenario: ${rps:-?} req/s, ${ok:-0} of $H2_REQUESTS answered 2xx"
}

check() {  # curl arguments...; true when the answer is 200
  [ "$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$@")" = 200 ]
}

# Connections held by a bench/clients.py mode (idle or tls) and the proxy's
# PSS around them: pss0 once the client has loaded (its shared libraries
# lower the proxy's share of theirs, which must not count against the
# connections), pss1 half a second after it holds all of them, and held, the
# proxy's established connections on PORT at that moment. False when the
# client did not get its connections into place.
held_pss() {  # port clients.py-arguments... (its READY_FILE is $work/held.ready)
  local port=$1 ready=$work/held.ready client status=0 _; shift
  rm -f "$ready" "$ready.loaded" "$ready.go"
  /usr/bin/python3 "$here/clients.py" "$@" &
  client=$!
  for _ in $(seq 300); do [ -e "$ready.loaded" ] && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
  pss0=$(pss_kib)
  touch "$ready.go"
  for _ in $(seq 900); do [ -e "$ready" ] && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
  if [ -e "$ready" ]; then
    sleep 0.5
    pss1=$(pss_kib)
    held=$(ss -Htn state established "( sport = :$port )" | wc -l)
  else
    status=1
  fi
  kill $client 2>/dev/null || true
  wait $client 2>/dev/null || true
  return $status
}

# One idle measurement: IDLE_CONNS connections held open after one request
# each, the PSS growth per connection recorded as KEY.
idle_run() {  # key [serial]
  local key=$1 pss0 pss1 held
  if ! held_pss 80 idle 127.0.0.1 80 app.lan "$IDLE_CONNS" "$work/held.ready" ${2:-}; then
    say "idle${2:+ ($2)}: the client did not get its $IDLE_CONNS answers"
  elif [ "$held" -lt "$IDLE_CONNS" ]; then
    say "idle${2:+ ($2)}: the proxy holds only $held of $IDLE_CONNS connections"
  else
    if [ -n "${2:-}" ]; then record idle pss_idle_kib "$proxy" "$pss1"; fi
    record idle "$key" "$proxy" "$(calc "($pss1 - $pss0) / $IDLE_CONNS")"
    say "idle${2:+ ($2)}: PSS $pss0 KiB -> $pss1 KiB with $IDLE_CONNS connections"
  fi
  sleep 0.5
}

# What an idle connection costs (connections opened one after another), then
# what 1000 requests at once leave behind besides (heap freed by the burst but
# kept by the allocator, split by the connections still open). The burst
# meets a proxy started anew: what the first connections left in its heap
# would otherwise take part of it.
scenario_idle() {
  record idle pss_start_kib "$proxy" "$(pss_kib)"
  check -H 'Host: app.lan' http://127.0.0.1/small || true
  idle_run kib_per_conn serial
  kill -0 "$pid" 2>/dev/null || return 0
  stop_proxy
  start_proxy || return 0
  check -H 'Host: app.lan' http://127.0.0.1/small || true
  idle_run kib_per_conn_burst
}

# TLS memory: one state per connection (half a ClientHello; HTTP/1.1 idle
# after one answer; HTTP/2 idle after the SETTINGS exchange), each measured on
# a proxy started anew, which the client's own first connection of the same
# kind warms, as PSS growth per connection while all of them are held.
scenario_tlsmem() {
  local kind count pss0 pss1 held
  for kind in half h1 h2; do
    count=$TLS_IDLE_CONNS; [ "$kind" != half ] || count=$TLS_HALF_CONNS
    start_proxy || { stop_proxy; return 0; }
    if ! held_pss 443 tls 127.0.0.1 443 app.lan "$count" "$work/held.ready" "$kind"; then
      record tlsmem "${kind}_kib" "$proxy"
      say "tls $kind: the client did not get its $count connections into place"
    elif [ "$held" -lt "$count" ]; then
      record tlsmem "${kind}_kib" "$proxy"
      say "tls $kind: the proxy holds only $held of $count connections"
    else
      record tlsmem "${kind}_kib" "$proxy" "$(calc "($pss1 - $pss0) / $count")"
      say "tls $kind: PSS $pss0 KiB -> $pss1 KiB with $count connections"
    fi
    alive "tls-$kind" || { stop_proxy; return 0; }
    stop_proxy
  done
}

scenario_sse() {  # addr port
  local ms
  ms=$(/usr/bin/python3 "$here/clients.py" sse "$1" "$2" app.lan "$SSE_SAMPLES") || ms=
  record sse first_ms "$proxy" "$ms"
  say "sse: first event after ${ms:-?} ms"
}

# TIME-WAIT sockets between this namespace and a target address, counted on
# the proxy's side and on the target's.
tw_here() { ss -Htan state time-wait dst "$1" | wc -l; }
tw_there() { nsenter --net=/run/netns/$peerns ss -Htan state time-wait src "$1" | wc -l; }
# The target's counters read inside its own namespace, so that the reading
# adds no connection, and no TIME-WAIT, across the veth pair.
stats_there() { nsenter --net=/run/netns/$peerns curl -s --max-time 5 http://127.0.0.1/stats | sed 's/[a-z]*=//g'; }

# The net scenario: Host nas.lan through port 80 to the proxy's target
# address on the far side of the veth pair, at full load for NET_SECONDS in
# back-to-back 10-second wrk runs (each a window: 200 answers a second).
scenario_net() {
  local addr=${nas[$proxy]} windows=$(( (NET_SECONDS + 9) / 10 )) w out n secs bad sock
  local non200=0 errors=0 rates=() s0 s1 i here there
  [ "$windows" -ge 2 ] || windows=2  # the steady rate needs windows after the first
  # Ports this proxy left in TIME-WAIT in an earlier round expire within 60 s;
  # the target's own TIME-WAIT does not hold the proxy's ports.
  for i in $(seq 140); do
    [ "$(tw_here "$addr")" = 0 ] && break
    [ "$i" = 1 ] && say "net: waiting for earlier TIME-WAIT towards $addr to expire"
    sleep 0.5
  done
  if ! check -H 'Host: nas.lan' http://127.0.0.1/small; then
    say "net: port 80 does not answer 200 for nas.lan"; record net w1 "$proxy"
    return
  fi
  s0=$(stats_there)
  for w in $(seq "$windows"); do
    out=$(wrk -t2 -c64 -d10s -H "Host: nas.lan" http://127.0.0.1/small) || true
    n=$(awk '/requests in/ {print $1}' <<< "$out")
    secs=$(to_ms "$(awk '/requests in/ {sub(/,$/, "", $4); print $4}' <<< "$out")")
    bad=$(awk '/Non-2xx/ {e += $NF} END {print e + 0}' <<< "$out")
    sock=$(awk '/Socket errors/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} END {print e + 0}' <<< "$out")
    rates+=("$(calc "(${n:-0} - $bad) / ($secs > 0 ? $secs / 1000 : 10)")")
    record net "w$w" "$proxy" "${rates[-1]}"
    non200=$((non200 + bad)); errors=$((errors + sock))
  done
  s1=$(stats_there); here=$(tw_here "$addr"); there=$(tw_there "$addr")
  record net non200 "$proxy" "$non200"
  record net sock_errors "$proxy" "$errors"
  record net conns "$proxy" "$(conns_per_request "$s0" "$s1")"
  record net tw_proxy "$proxy" "$here"
  record net tw_target "$proxy" "$there"
  say "net: 200 answers/s per window ${rates[*]}; $non200 non-200, $errors socket errors;" \
      "TIME-WAIT $here on the proxy's side, $there on the target's"
}

scenario_big() {  # url host
  local rss0 c0 c1 out speed size
  [ "$proxy" = backend ] || { rss0=$(status_sum VmRSS); reset_peak_rss; c0=$(cpu_ticks); }
  out=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' -H "Host: $2" "$1/big?n=$BIG_BYTES") || true
  [ "$proxy" = backend ] || c1=$(cpu_ticks)
  read -r speed size <<< "$out"
  if [ "${size:-0}" != "$BIG_BYTES" ]; then
    say "big: got ${size:-0} of $BIG_BYTES bytes"
    record big mbps "$proxy"
    return
  fi
  record big mbps "$proxy" "$(calc "$speed / 1e6")"
  if [ "$proxy" != backend ]; then
    local hwm; hwm=$(status_sum VmHWM)
    record big rss_growth_kib "$proxy" "$((hwm - rss0))"
    record big peak_rss_kib "$proxy" "$hwm"
    record big cpu_s_per_gib "$proxy" "$(calc "$(cpu_seconds "$c0" "$c1") * 1073741824 / $BIG_BYTES")"
  fi
  say "big: $(calc "$speed / 1e6") MB/s"
}

# One bulk transfer with h2load over a single connection (one stream or
# request at a time): UPLOADS bodies of UPLOAD_BYTES posted to /upload, or one
# BIG_BYTES download. MB/s over h2load's own time, the proxy's CPU per GiB
# moved, and the bytes checked: the backend's count of body bytes for an
# upload, h2load's count of answer body bytes for a download.
bulk_run() {  # upload|download h2|h1tls|h1
  local dir=$1 kind=$2 url args=() n=1 bytes s0 s1 c0 c1 out secs ok got
  case $kind in
    h1) url=http://app.lan; args=(--h1 --connect-to=127.0.0.1:80)
        [ "$proxy" != backend ] || args=(--h1 --connect-to=127.0.0.1:8081) ;;
    h1tls) url=https://app.lan; args=(--h1 --connect-to=127.0.0.1:443) ;;
    h2) url=https://app.lan; args=(--connect-to=127.0.0.1:443) ;;
  esac
  if [ "$dir" = upload ]; then
    n=$UPLOADS; bytes=$((UPLOADS * UPLOAD_BYTES)); url=$url/upload; args+=(-d "$work/mem/body")
  else
    bytes=$BIG_BYTES; url="$url/big?n=$BIG_BYTES"
  fi
  s0=$(stats 127.0.0.1:8081); [ "$proxy" = backend ] || c0=$(cpu_ticks)
  out=$(h2load "${args[@]}" -n"$n" -c1 -m1 "$url" 2>&1) || true
  [ "$proxy" = backend ] || c1=$(cpu_ticks); s1=$(stats 127.0.0.1:8081)
  secs=$(awk '/^finished in/ {sub(/,$/, "", $3); print $3}' <<< "$out")  # 1.81s or 535.07ms
  [ -z "$secs" ] || secs=$(calc "$(to_ms "$secs") / 1000")
  ok=$(awk '/^status codes:/ {print $3}' <<< "$out")
  if [ "$dir" = upload ]; then
    got=$(( $(awk '{print $3}' <<< "$s1") - $(awk '{print $3}' <<< "$s0") ))
  else
    got=$(awk '/^traffic:/ {gsub(/[()]/, "", $(NF-1)); print $(NF-1)}' <<< "$out")
  fi
  if [ "${ok:-0}" != "$n" ] || [ "${got:-0}" != "$bytes" ] || [ -z "$secs" ]; then
    say "$dir $kind: ${ok:-0} of $n answered 2xx, ${got:-0} of $bytes body bytes arrived"
    record "$dir" "${kind}_mbps" "$proxy"
    return
  fi
  record "$dir" "${kind}_mbps" "$proxy" "$(calc "$bytes / $secs / 1e6")"
  [ "$proxy" = backend ] ||
    record "$dir" "${kind}_cpu_s_per_gib" "$proxy" "$(calc "$(cpu_seconds "$c0" "$c1") * 1073741824 / $bytes")"
  say "$dir $kind: $(calc "$bytes / $secs / 1e6") MB/s"
}

# Whether a proxy passes a request body on while it is still coming: an h2
# upload paced by the client to take two seconds, and the share of it the
# backend has after one (about half when streamed, none when held whole).
stream_probe() {
  local u0 u1 client
  u0=$(stats 127.0.0.1:8081 | awk '{print $3}')
  curl -s -k -o /dev/null --max-time 20 --http2 -H 'Expect:' -X POST -T "$work/mem/probe" --limit-rate "$PROBE_RATE" \
    --connect-to app.lan:443:127.0.0.1:443 https://app.lan/upload &
  client=$!
  sleep 1
  u1=$(stats 127.0.0.1:8081 | awk '{print $3}')
  wait $client || true
  record upload h2_streamed "$proxy" "$(calc "($u1 - $u0) / $PROBE_BYTES")"
}

scenario_bulk() {
  local kind
  stream_probe
  for kind in h2 h1tls h1; do bulk_run upload $kind; done
  for kind in h2 h1tls; do bulk_run download $kind; done
}

# The backends hit directly: the baseline of every plain-HTTP scenario.
turn_backend() {
  wrk_run small backend http://127.0.0.1:8081 app.lan 127.0.0.1:8081
  wrk_run direct backend "http://$peer" "$peer" "$peer"
  scenario_sse 127.0.0.1 8081
  scenario_big http://127.0.0.1:8081 app.lan
  bulk_run upload h1  # the client's own ceiling for a plain upload
}

# False once the proxy has exited: the rest of its turn is skipped, and the
# exit is counted and shown in the summary.
alive() {  # what-just-ran
  kill -0 "$pid" 2>/dev/null && return 0
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  say "EXITED (status $status) during $1; last log lines:"
  tail -n 5 "$work/$proxy.log" | sed 's/^/    /'
  record exit during_"$1" "$proxy" 1
  return 1
}

turn_scenarios() {
  start_proxy || { stop_proxy; return 0; }
  scenario_idle
  alive idle || { stop_proxy; return 0; }
  if check -H 'Host: app.lan' http://127.0.0.1/small; then
    wrk_run small "$proxy" http://127.0.0.1 app.lan 127.0.0.1:8081
  else
    say "small: port 80 does not answer 200 for app.lan"; record small rps "$proxy"
  fi
  alive small || { stop_proxy; return 0; }
  if check -k --http2 --connect-to app.lan:443:127.0.0.1:443 https://app.lan/small; then
    h2load_run h2 -m10
    h2load_run h1tls --h1
  else
    say "h2: port 443 does not answer 200 for app.lan"; record h2 rps "$proxy"
  fi
  alive h2 || { stop_proxy; return 0; }
  scenario_sse 127.0.0.1 80
  alive sse || { stop_proxy; return 0; }
  scenario_big http://127.0.0.1 app.lan
  alive big || { stop_proxy; return 0; }
  scenario_bulk
  alive bulk || { stop_proxy; return 0; }
  scenario_net
  alive net || { stop_proxy; return 0; }
  if [ "$proxy" = tarnwell ]; then
    # DIRECT compares two paths inside tarnwell; running out of ports is the
    # net scenario's question, so here connect() may reuse TIME-WAIT ports.
    sysctl -qw net.ipv4.tcp_tw_reuse=1
    wrk_run direct tarnwell-rule http://127.0.0.1 peer.lan "$peer"
    alive direct-rule || { sysctl -qw net.ipv4.tcp_tw_reuse=2; stop_proxy; return 0; }
    if check -H "Host: $peer" http://127.0.0.1/small; then
      wrk_run direct tarnwell-direct http://127.0.0.1 "$peer" "$peer"
    else
      say "direct: Host $peer does not answer 200"; record direct rps tarnwell-direct
    fi
    sysctl -qw net.ipv4.tcp_tw_reuse=2
    alive direct || { stop_proxy; return 0; }
  fi
  stop_proxy
}

turn_proxy() {
  turn_scenarios
  scenario_tlsmem  # each figure on a process of its own
}

# The yardstick: the small scenario only (plain HTTP, no Host routing).
turn_floor() {
  start_proxy || { stop_proxy; return 0; }
  if check -H 'Host: app.lan' http://127.0.0.1/small; then
    wrk_run small floor http://127.0.0.1 app.lan 127.0.0.1:8081
  else
    say "small: port 80 does not answer 200"; record small rps floor
  fi
  alive small || true
  stop_proxy
}

for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:8081/stats && curl -s -o /dev/null "http://$peer/stats" && break
  sleep 0.05
done
[ -z "$BASE" ] || echo "tarnwell-base $BASE"
[ -z "$FLOOR" ] || echo "floor built from $FLOOR_SRC"
echo "tarnwell $bin; rounds $ROUNDS, wrk ${DURATION}s, h2load $H2_REQUESTS requests, big $BIG_BYTES bytes," \
     "uploads $UPLOADS x $UPLOAD_BYTES bytes, TLS connections $TLS_HALF_CONNS half / $TLS_IDLE_CONNS idle, net ${NET_SECONDS}s"
echo "tcp_tw_reuse $(sysctl -n net.ipv4.tcp_tw_reuse), ip_local_port_range $(sysctl -n net.ipv4.ip_local_port_range | tr '\t' -)," \
     "tcp_max_tw_buckets $(sysctl -n net.ipv4.tcp_max_tw_buckets)"
echo "nginx $(nginx -v 2>&1 | sed 's|.*/||'), HAProxy $(haproxy -v | awk 'NR == 1 {print $3}'), h2o $(h2o -v | awk 'NR == 1 {print $3}')"
all=(backend $PROXIES ${FLOOR:+floor})
for round in $(seq "$ROUNDS"); do
  # Each round starts one further along the list, so no proxy always runs first.
  shift_by=$(( (round - 1) % ${#all[@]} ))
  order=("${all[@]:shift_by}" "${all[@]:0:shift_by}")
  for proxy in "${order[@]}"; do
    case $proxy in
      backend) turn_backend ;;
      floor) turn_floor ;;
      *) turn_proxy ;;
    esac
  done
done
/usr/bin/python3 "$here/summary.py" "$results" "$OUT/summary.png" | tee "$OUT/summary.txt"
echo "per-round figures: $results; picture: $OUT/summary.png"
