#!/usr/bin/env bash
# Runs the service on examples/tarnwell.json from the repository root: the
# SmartDNS file, the reload log and a self-signed certificate pair go to run/.
# Ports 80 and 443 need root or CAP_NET_BIND_SERVICE, e.g.
#   sudo setcap cap_net_bind_service=+ep build/tarnwell
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/tarnwell}"
mkdir -p run
if [ ! -s run/cert.pem ] || [ ! -s run/key.pem ]; then
  echo "creating a self-signed certificate in run/" >&2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout run/key.pem -out run/cert.pem -days 365 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >&2 2>/dev/null
fi
exec "$bin" -config examples/tarnwell.json
