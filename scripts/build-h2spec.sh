#!/usr/bin/env bash
# Builds the conformance suite from ../shared/tools/h2spec/src with Debian's Go
# packages (installed when missing; nothing else is fetched) and our own
# command in scripts/h2spec, which the shared copy lacks.
# Usage: scripts/build-h2spec.sh [OUT]   (default OUT: /tmp/h2spec)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${H2SPEC_SRC:-$(cd "$here/.." && pwd)/../shared/tools/h2spec/src}
[ -d "$src" ] || src=/work/shared/tools/h2spec/src
out=${1:-/tmp/h2spec}
pkgs=(golang-go golang-github-fatih-color-dev golang-github-spf13-cobra-dev golang-golang-x-net-dev)
missing=()
for p in "${pkgs[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
gp=$(mktemp -d)
trap 'chmod -R u+w "$gp"; rm -rf "$gp"' EXIT
pkg=$gp/src/github.com/summerwind/h2spec
mkdir -p "$(dirname "$pkg")"
cp -r "$src" "$pkg"
chmod -R u+w "$pkg"
mkdir -p "$pkg/cmd/h2spec"
cp "$here/h2spec/main.go" "$pkg/cmd/h2spec/main.go"
cd "$pkg"
GO111MODULE=off GOPATH="$gp:/usr/share/gocode" GOFLAGS= GOCACHE="$gp/cache" go build -o "$out" ./cmd/h2spec
echo "$out"
