#!/usr/bin/env bash
# Builds the Debian package tarnwell_VERSION_ARCH.deb around a router build of
# the binary (make release, make arm64) with dpkg-deb, then checks it with
# lintian when lintian is installed (errors fail the build).
#
#   scripts/build-deb.sh ARCH BINARY VERSION [OUTDIR]
#
# ARCH is Debian's name (amd64, arm64) and must match the binary. Depends is
# what dpkg-shlibdeps finds for the binary's shared libraries (the :ARCH
# library packages must be installed), plus openssl, which postinst runs to
# make the first certificate. Settings (environment): DEB_MAINTAINER;
# SOURCE_DATE_EPOCH (else the last commit's time) dates the changelog and
# clamps the files' times, so one tree gives the same package twice.
set -euo pipefail
umask 022
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
deb=$root/packaging/debian

[ $# -ge 3 ] || { echo "usage: $0 ARCH BINARY VERSION [OUTDIR]" >&2; exit 2; }
arch=$1 bin=$2 version=$3 outdir=${4:-.}
maintainer=${DEB_MAINTAINER:-tarnwell developers <tarnwell@example.org>}

case "$arch" in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  arm64) machine='AArch64' ;;
  *) echo "build-deb: no ELF machine known for architecture $arch" >&2; exit 2 ;;
esac
[ -x "$bin" ] || { echo "build-deb: no binary at $bin" >&2; exit 1; }
if ! readelf -h "$bin" | grep -q "Machine: *$machine\$"; then
  echo "build-deb: $bin is not an $arch binary ($(readelf -h "$bin" | sed -n 's/^ *Machine: *//p'))" >&2
  exit 1
fi
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || { echo "build-deb: bad version '$version'" >&2; exit 2; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
mkdir -p "$pkg/DEBIAN"

install -D -m 0755 "$bin" "$pkg/usr/sbin/tarnwell"
install -D -m 0644 "$deb/config.json" "$pkg/etc/tarnwell/config.json"
install -D -m 0644 "$deb/copyright" "$pkg/usr/share/doc/tarnwell/copyright"
install -D -m 0644 "$deb/lintian-overrides" "$pkg/usr/share/lintian/overrides/tarnwell"
install -d "$pkg/usr/share/man/man8"
gzip -9n < "$deb/tarnwell.8" > "$pkg/usr/share/man/man8/tarnwell.8.gz"

# The unit is the example one with the package's path to the binary and a
# pointer to the manual page; the example's own install notes give way to a
# note for the packaged unit.
install -d "$pkg/lib/systemd/system"
unit=$pkg/lib/systemd/system/tarnwell.service
{
  echo "# tarnwell's unit as its Debian package installs it. Change it with"
  echo "# \`systemctl edit tarnwell\`, which keeps the change over upgrades."
  sed -n '/^\[Unit\]/,$p' "$root/examples/tarnwell.service" |
    sed -e 's|/usr/local/bin/tarnwell|/usr/sbin/tarnwell|' -e '/^Description=/a Documentation=man:tarnwell(8)'
} > "$unit"
chmod 0644 "$unit"
grep -qx 'ExecStart=/usr/sbin/tarnwell -config /etc/tarnwell/config.json' "$unit" ||
  { echo "build-deb: examples/tarnwell.service no longer has the ExecStart line this script rewrites" >&2; exit 1; }

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || true)
{
  echo "tarnwell ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the tarnwell sources${commit:+ at commit $commit}."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$pkg/usr/share/doc/tarnwell/changelog.gz"

# dpkg-shlibdeps wants a debian/control naming the package. It finds the
# libraries the binary's own machine needs (/usr/lib/aarch64-linux-gnu for an
# arm64 one) and reads the symbols files of the packages holding them, so a
# cross-built binary needs the :ARCH library packages installed here.
mkdir -p "$work/src/debian"
printf 'Source: tarnwell\n\nPackage: tarnwell\nArchitecture: any\n' > "$work/src/debian/control"
shlibs=$(cd "$work/src" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$pkg/usr/sbin/tarnwell" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "build-deb: dpkg-shlibdeps found no libraries for $bin" >&2; exit 1; }

install -m 0755 "$deb/postinst" "$deb/prerm" "$deb/postrm" "$pkg/DEBIAN/"
echo /etc/tarnwell/config.json > "$pkg/DEBIAN/conffiles"
(cd "$pkg" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$pkg/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat > "$pkg/DEBIAN/control" <<EOF
Package: tarnwell
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, openssl
Suggests: smartdns
Section: net
Priority: optional
Description: host-routing HTTP/HTTPS proxy that keeps a SmartDNS address list
 tarnwell keeps a SmartDNS configuration file with one address line for
 every host its rules name, all pointing at this machine, and runs a reload
 command when that list changes. It is the reverse proxy for those names:
 plain HTTP on port 80 and HTTPS with HTTP/2 on port 443, each request
 routed by its Host to the rule's target URL or a fallback target, or, with
 no target configured, to the host's own address.
 .
 The service starts with /etc/tarnwell/config.json; SmartDNS reads the
 list once its configuration has the line
 "conf-file /etc/smartdns/tarnwell.conf".
EOF

mkdir -p "$outdir"
out=$outdir/tarnwell_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out" >/dev/null
echo "$out: Depends: $shlibs, openssl; $(stat -c %s "$out") bytes"

if command -v lintian >/dev/null; then
  lintian --fail-on error --info "$out"
else
  echo "build-deb: lintian is not installed; the package is not checked" >&2
fi
