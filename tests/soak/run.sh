#!/usr/bin/env bash
# Runs the soak (tests/soak/soak.py) against the built binary in a private
# network namespace with only loopback up: ports 80 and 443 are free there
# and no packet can leave the machine.
#
#   tests/soak/run.sh [build/tarnwell] [outdir]
#
# SOAK_SECONDS (600), SOAK_SCALE (1: about 200 clients at once),
# SOAK_KNOWN_FAULTS=1 adds the known-fault phase.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-build/tarnwell}")
out=$(readlink -f "${2:-$(dirname "$bin")/soak}")
[ -x "$bin" ] || { echo "no tarnwell binary at $bin" >&2; exit 1; }

missing=()
for p in python3-h2 gnuplot-nox openssl iproute2 util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
mkdir -p "$out"
exec unshare --net --mount --map-root-user -- sh -c \
  'ip link set lo up && ulimit -n 65536 2>/dev/null; exec /usr/bin/python3 "$1/soak.py" "$2" "$3"' \
  sh "$here" "$bin" "$out"
