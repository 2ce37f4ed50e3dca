#!/usr/bin/env bash
# Resident (RSS) and proportional (PSS) memory of the service right after
# start, for each binary given, started with a configuration like
# examples/tarnwell.json (both listeners, four rules) in a private network
# namespace with only loopback up: nothing leaves the machine.
#
#   scripts/start-memory.sh build/tarnwell build-release/tarnwell
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 BINARY..." >&2; exit 2; }
if [ -z "${TARNWELL_MEM_NETNS:-}" ]; then
  bins=()
  for b in "$@"; do bins+=("$(readlink -f "$b")"); done
  exec env TARNWELL_MEM_NETNS=1 unshare --net --mount --map-root-user -- "$0" "${bins[@]}"
fi

ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 30 -subj "/CN=localhost" 2>/dev/null
cat > "$work/config.json" <<JSON
{
  "smartdns_ip": "192.168.1.1",
  "smartdns_conf": "$work/smartdns.conf",
  "smartdns_reload": "true",
  "interval": "30s",
  "cert": "$work/cert.pem",
  "key": "$work/key.pem",
  "rules": [
    { "host": "nas.home.example", "target": "http://192.168.1.20:5000" },
    { "host": "*.media.example", "target": "https://192.168.1.30:8443" },
    { "host": "router.home.example", "target": "http://127.0.0.1:8080" },
    { "host": "mirror.example.org" }
  ]
}
JSON

printf '%-40s %10s %10s %10s\n' binary size_KiB RSS_KiB PSS_KiB
for bin in "$@"; do
  "$bin" -config "$work/config.json" 2> "$work/log" &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q '=== 全部服务已启动 ===' "$work/log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1  # the listeners and workers settle
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  size=$(( $(stat -c %s "$bin") / 1024 ))
  printf '%-40s %10s %10s %10s\n' "$bin" "$size" "$rss" "$pss"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
