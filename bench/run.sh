#!/usr/bin/env bash
# Relays small answers and a 1 GiB answer through port 80 and prints the
# figures beside the same load sent to the backend directly. Everything runs
# in a private network namespace: no packet leaves the machine.
#   bench/run.sh build/tarnwell [seconds]
set -euo pipefail
bin=$(readlink -f "${1:-build/tarnwell}")
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
backend=$(dirname "$bin")/bench_backend
if [ -z "${TARNWELL_BENCH_NETNS:-}" ]; then
  command -v wrk >/dev/null || { echo "bench needs wrk (apt-get install wrk)" >&2; exit 1; }
  [ -x "$backend" ] || cmake --build "$(dirname "$bin")" --target bench_backend
  exec env TARNWELL_BENCH_NETNS=1 unshare --net --mount --map-root-user -- "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$backend" 127.0.0.1:8081 2 &
cat > "$work/config.json" <<JSON
{"smartdns_ip": "127.0.0.1", "smartdns_conf": "$work/smartdns.conf", "smartdns_reload": "true",
 "rules": [{"host": "app.lan", "target": "http://127.0.0.1:8081"}]}
JSON
"$bin" -config "$work/config.json" 2> "$work/tarnwell.log" &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8081/stats && curl -s -o /dev/null -H 'Host: app.lan' http://127.0.0.1/small && break; sleep 0.1; done

rss() { awk '/^VmRSS/ {print $2}' /proc/$pid/status; }
hwm() { awk '/^VmHWM/ {print $2}' /proc/$pid/status; }
cpu() { awk '{print $14 + $15}' /proc/$pid/stat; }
reqs() { awk '/Requests\/sec/ {print $2}'; }

echo "tarnwell start: RSS $(rss) KiB"
direct_small=$(wrk -t2 -c64 -d${secs}s http://127.0.0.1:8081/small | reqs)
c0=$(cpu)
out=$(wrk -t2 -c64 -d${secs}s --latency -H 'Host: app.lan' http://127.0.0.1/small)
c1=$(cpu)
proxy_small=$(echo "$out" | reqs)
p50=$(echo "$out" | awk '$1=="50%" {print $2}')
p99=$(echo "$out" | awk '$1=="99%" {print $2}')
total=$(echo "$out" | awk '/requests in/ {print $1}')
tick=$(getconf CLK_TCK)
cpu_us=$(awk -v c=$((c1 - c0)) -v t="$tick" -v n="$total" 'BEGIN {printf "%.1f", c / t * 1e6 / n}')
printf 'small  direct %10.0f req/s | via tarnwell %10.0f req/s (%.2fx), p50 %s p99 %s, %s us CPU/request\n' \
  "$direct_small" "$proxy_small" "$(awk -v a="$proxy_small" -v b="$direct_small" 'BEGIN {print a/b}')" "$p50" "$p99" "$cpu_us"

rss0=$(rss)
direct_big=$(curl -s -o /dev/null -w '%{speed_download}' http://127.0.0.1:8081/big)
c0=$(cpu)
proxy_big=$(curl -s -o /dev/null -w '%{speed_download}' -H 'Host: app.lan' http://127.0.0.1/big)
c1=$(cpu)
printf 'big    direct %10.0f MB/s  | via tarnwell %10.0f MB/s  (%.2fx), RSS %s -> %s KiB (peak %s), %.2f CPU s/GiB\n' \
  "$(awk -v s="$direct_big" 'BEGIN {print s/1e6}')" "$(awk -v s="$proxy_big" 'BEGIN {print s/1e6}')" \
  "$(awk -v a="$proxy_big" -v b="$direct_big" 'BEGIN {print a/b}')" "$rss0" "$(rss)" "$(hwm)" \
  "$(awk -v c=$((c1 - c0)) -v t="$tick" 'BEGIN {print c / t}')"
echo "backend $(curl -s http://127.0.0.1:8081/stats)"
