#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and `make run` need; does nothing when all are present.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build make pkg-config openssl curl iproute2 util-linux procps
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev libssl-dev zlib1g-dev libldns-dev libgtest-dev libgmock-dev
  nghttp2-client wrk python3
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
