#!/usr/bin/env bash
# Where tarnwell spends its time relaying small answers on port 80: a short
# wrk load (keep-alive clients, Host app.lan, the bench backend) in a private
# network namespace, profiled with perf (sampling, kernel included) or
# callgrind (instructions, user space only). Run as root.
#
#   bench/profile.sh [build/tarnwell] [perf|callgrind]    DURATION=10 OUT=...
#
# Writes the report to OUT (default: bench-results next to the binary) as
# profile-perf.txt or profile-callgrind.txt and prints its head.
set -euo pipefail
bin=$(readlink -f "${1:-build/tarnwell}")
tool=${2:-perf}
here=$(cd "$(dirname "$0")" && pwd)
backend=$(dirname "$bin")/bench_backend
export DURATION=${DURATION:-10} OUT=${OUT:-$(dirname "$bin")/bench-results}

if [ -z "${TARNWELL_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench/profile.sh must run as root" >&2; exit 1; }
  case $tool in
    perf) command -v perf >/dev/null || { echo "needs perf (apt-get install linux-perf)" >&2; exit 1; } ;;
    callgrind) command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; } ;;
    *) echo "tool is perf or callgrind" >&2; exit 2 ;;
  esac
  command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
  [ -x "$backend" ] || cmake --build "$(dirname "$bin")" --target bench_backend
  mkdir -p "$OUT"
  exec env TARNWELL_BENCH_NETNS=1 unshare --net --mount -- "$0" "$bin" "$tool"
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$backend" 127.0.0.1:8081 2 &
cat > "$work/config.json" <<JSON
{"smartdns_ip": "127.0.0.1", "smartdns_conf": "$work/smartdns.conf", "smartdns_reload": "true",
 "rules": [{"host": "app.lan", "target": "http://127.0.0.1:8081"}]}
JSON

if [ "$tool" = callgrind ]; then
  valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" \
    "$bin" -config "$work/config.json" 2> "$work/tarnwell.log" &
else
  "$bin" -config "$work/config.json" 2> "$work/tarnwell.log" &
fi
pid=$!
for _ in $(seq 200); do
  [ "$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' -H 'Host: app.lan' http://127.0.0.1/small)" = 200 ] && break
  sleep 0.1
done

if [ "$tool" = perf ]; then
  perf record -q -F 1999 -g -p "$pid" -o "$OUT/perf.data" -- sleep "$DURATION" 2>/dev/null &
  rec=$!
  wrk -t2 -c64 -d"${DURATION}s" -H 'Host: app.lan' http://127.0.0.1/small | awk '/Requests\/sec/'
  wait $rec
  {
    echo "== by function, self time (perf, cpu-clock)"
    perf report -i "$OUT/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null | grep -v '^#' | grep . | head -60 || true
    echo
    echo "== by library (perf, cpu-clock)"
    perf report -i "$OUT/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep . | head -20
    echo
    echo "== by function, with callees (perf, cpu-clock)"
    perf report -i "$OUT/perf.data" --children --sort sym --stdio -g none 2>/dev/null | grep -v '^#' | grep . | head -60 || true
  } > "$OUT/profile-perf.txt"
  head -70 "$OUT/profile-perf.txt"
else
  wrk -t2 -c16 -d"${DURATION}s" -H 'Host: app.lan' http://127.0.0.1/small | awk '/Requests\/sec/'
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  {
    echo "== inclusive (callgrind, instructions)"
    callgrind_annotate --inclusive=yes "$OUT/callgrind.out" 2>/dev/null | head -70 || true
    echo
    echo "== self (callgrind, instructions)"
    callgrind_annotate "$OUT/callgrind.out" 2>/dev/null | head -60 || true
  } > "$OUT/profile-callgrind.txt"
  head -80 "$OUT/profile-callgrind.txt"
fi
