#!/usr/bin/env bash
# Installs what `make arm64` needs: Debian's cross compiler for aarch64, the
# arm64 development packages beside the native ones (multiarch), and qemu to
# run arm64 programs here. Does nothing when all are present.
set -euo pipefail
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
pkgs=(
  crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libboost-url1.81-dev:arm64 libboost-json1.81-dev:arm64
  libnghttp2-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libldns-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2

# libldns-dev's HTML documentation differs between architectures, so the
# arm64 copy could not be unpacked over the native one; leave it out.
exclude=/etc/dpkg/dpkg.cfg.d/tarnwell-arm64-docs
if [ ! -e "$exclude" ]; then
  echo 'path-exclude=/usr/share/doc/libldns-dev/*' | $sudo tee "$exclude" >/dev/null
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
# Another build on this machine may hold the package database for a while.
for try in $(seq 1 30); do
  if $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "apt busy or failed; trying again in 20 s ($try/30)" >&2
  sleep 20
done
exit 1
