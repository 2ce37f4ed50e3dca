#!/usr/bin/env bash
# Builds the HTTP/2 conformance suite's command (h2spec) from a checkout of
# its public sources, which carry the command in cmd/h2spec, with Debian's Go
# packages in GOPATH mode: no module is fetched, and missing Go packages come
# from Debian's archive.
#
#   H2SPEC_SRC=/path/to/h2spec scripts/build-h2spec.sh OUT
set -euo pipefail
src=${H2SPEC_SRC:-}
out=${1:-}
[ -n "$src" ] && [ -n "$out" ] || { echo "usage: H2SPEC_SRC=/path/to/h2spec $0 OUT" >&2; exit 2; }
[ -f "$src/cmd/h2spec/h2spec.go" ] || { echo "build-h2spec: $src is not a checkout of h2spec (no cmd/h2spec/h2spec.go)" >&2; exit 1; }
out=$(readlink -f "$out")

pkgs=(golang-go golang-github-fatih-color-dev golang-github-spf13-cobra-dev golang-golang-x-net-dev)
missing=()
for p in "${pkgs[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# GOPATH mode wants the sources under their import path.
gp=$(mktemp -d)
trap 'chmod -R u+w "$gp"; rm -rf "$gp"' EXIT
pkg=$gp/src/github.com/summerwind/h2spec
mkdir -p "$(dirname "$pkg")"
cp -r "$src" "$pkg"
chmod -R u+w "$pkg"
cd "$pkg"
GO111MODULE=off GOPATH="$gp:/usr/share/gocode" GOFLAGS= GOCACHE="$gp/cache" go build -o "$out" ./cmd/h2spec
