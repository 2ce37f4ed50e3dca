#!/usr/bin/env bash
# Installs a tarnwell package into a throwaway root and checks what it does
# there, then that upgrade, removal and purge leave what they should.
#
#   scripts/deb-test.sh tarnwell_VERSION_ARCH.deb     (as root; ARCH of this machine)
#
# The throwaway root is an overlay of / with its writable layer in a tmpfs,
# mounted in private mount, network, UTS and PID namespaces and entered with
# chroot: dpkg changes only that layer, never this system's /etc or package
# database, and everything the test starts ends with it. Only loopback is up
# in the network namespace. No systemd runs there, so the installed service
# is started by hand with the unit's own command line and working directory.
set -euo pipefail

if [ -z "${TARNWELL_DEB_TEST_INNER:-}" ]; then
  [ $# -eq 1 ] || { echo "usage: $0 tarnwell_VERSION_ARCH.deb" >&2; exit 2; }
  [ -f "$1" ] || { echo "deb-test: no package at $1" >&2; exit 1; }
  [ "$(id -u)" -eq 0 ] || { echo "deb-test: needs root (overlay mount, chroot, dpkg)" >&2; exit 1; }
  exec env TARNWELL_DEB_TEST_INNER=1 unshare --mount --net --uts --pid --fork --kill-child -- "$0" "$(readlink -f "$1")"
fi

# ---- inside the private namespaces -----------------------------------------
deb=$1
host=tarnwell-deb-test
step() { echo "== $*"; }
fail() { echo "deb-test: FAIL: $*" >&2; exit 1; }

mount --make-rprivate /
hostname "$host"
ip link set lo up
t=$(mktemp -d)
# The mounts end with the namespace; the folder under them is this system's.
cleanup() {
  [ -z "${service:-}" ] || kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
  umount -R "$t" 2>/dev/null || umount -R -l "$t" 2>/dev/null || true
  rmdir "$t" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$t"
mkdir "$t/upper" "$t/work" "$t/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$t/upper,workdir=$t/work" "$t/root"
r=$t/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
cp "$deb" "$r/tmp/tarnwell.deb"

in_root() {
  chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@" </dev/null
}
# dpkg with its output kept for a failure; a prompt (a conffile question)
# reads the empty input and fails rather than waiting.
dpkg_in_root() {
  in_root dpkg "$@" > "$t/dpkg.log" 2>&1 || { cat "$t/dpkg.log" >&2; fail "dpkg $*"; }
}
# The same man-db index rebuild after each dpkg run would take most of the time.
rm -f "$r/var/lib/man-db/auto-update"
if in_root dpkg-query -W -f='${Status}' tarnwell 2>/dev/null | grep -q installed; then
  fail "tarnwell is installed on this system already; the test needs a root without it"
fi
# Files of a hand-made install would change what postinst does; they go from
# the throwaway root only.
rm -rf "$r/etc/tarnwell" "$r/var/lib/tarnwell" "$r/etc/smartdns/tarnwell.conf"

etc=$r/etc/tarnwell
wants=$r/etc/systemd/system/multi-user.target.wants/tarnwell.service
pair_sums() { (cd "$etc" && sha256sum cert.pem key.pem); }
pub_of_cert() { openssl x509 -in "$etc/cert.pem" -noout -pubkey; }
pub_of_key() { openssl pkey -in "$etc/key.pem" -pubout; }

service=
log=$t/service.log
# Starts the installed binary as the installed unit would and waits until
# ports 80 and 443 accept.
start_service() {
  local unit=$r/lib/systemd/system/tarnwell.service cmd dir
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
  [ -n "$cmd" ] && [ -n "$dir" ] || fail "the unit has no ExecStart or WorkingDirectory"
  chroot "$r" /bin/sh -c "cd '$dir' && exec $cmd" 2> "$log" &
  service=$!
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then return 0; fi
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  fail "the installed service did not open ports 80 and 443"
}
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
# Any HTTP status counts as an answer; curl prints 000 when none came.
expect_answer() {
  local what=$1 code
  shift
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 10 "$@" || true)
  [ "$code" != 000 ] || { cat "$log" >&2; fail "no HTTP answer on $what"; }
  echo "$what answered $code"
}

step "install"
dpkg_in_root -i /tmp/tarnwell.deb
[ -x "$r/usr/sbin/tarnwell" ] || fail "no /usr/sbin/tarnwell"
[ "$(stat -c %a "$etc/key.pem")" = 600 ] || fail "key.pem has mode $(stat -c %a "$etc/key.pem"), not 600"
openssl x509 -in "$etc/cert.pem" -noout -subject | grep -q "CN *= *$host\$" ||
  fail "the certificate is not for $host: $(openssl x509 -in "$etc/cert.pem" -noout -subject)"
[ "$(pub_of_cert)" = "$(pub_of_key)" ] || fail "cert.pem and key.pem are not one pair"
[ "$(readlink "$wants")" = /lib/systemd/system/tarnwell.service ] || fail "the unit is not enabled"
in_root dpkg-query -W -f='${Conffiles}\n' tarnwell | grep -q '^ /etc/tarnwell/config.json ' ||
  fail "/etc/tarnwell/config.json is not a conffile"
# verify only warns about a setting it cannot parse: any word from it fails.
if [ -x "$r/usr/bin/systemd-analyze" ]; then
  said=$(in_root systemd-analyze verify /lib/systemd/system/tarnwell.service 2>&1) && [ -z "$said" ] ||
    fail "systemd-analyze verify: $said"
else
  echo "no systemd-analyze here: the unit's settings are not checked"
fi

step "start with the installed configuration"
start_service
# An address as the host: DIRECT mode needs no lookup for it.
expect_answer "port 80" http://127.0.0.1/
expect_answer "port 443" -k https://127.0.0.1/
stop_service

step "upgrade keeps the operator's configuration and certificate"
sed -i 's|"rules": \[\]|"rules": [{"host": "nas.deb-test", "target": "http://127.0.0.1:9"}]|' "$etc/config.json"
grep -q nas.deb-test "$etc/config.json" || fail "the test could not edit config.json (its rules line changed?)"
sums=$(pair_sums)
dpkg_in_root -i /tmp/tarnwell.deb
grep -q nas.deb-test "$etc/config.json" || fail "reinstalling replaced the edited config.json"
[ "$(pair_sums)" = "$sums" ] || fail "reinstalling replaced the certificate pair"

step "the edited configuration: a rule, and the SmartDNS file written"
mkdir -p "$r/etc/smartdns"
start_service
expect_answer "port 80 for the rule" -H 'Host: nas.deb-test' http://127.0.0.1/
expect_answer "port 443 for the rule" -k --resolve nas.deb-test:443:127.0.0.1 https://nas.deb-test/
grep -q '规则匹配 nas.deb-test' "$log" || { cat "$log" >&2; fail "the rule did not match"; }
grep -qx 'address /nas.deb-test/192.168.1.1' "$r/etc/smartdns/tarnwell.conf" ||
  fail "the SmartDNS file lacks the rule's address line"
stop_service

step "remove keeps the configuration and masks the unit"
dpkg_in_root -r tarnwell
[ ! -e "$r/usr/sbin/tarnwell" ] || fail "remove left /usr/sbin/tarnwell"
[ -f "$etc/config.json" ] && [ -f "$etc/key.pem" ] || fail "remove took the configuration"
[ "$(readlink "$r/etc/systemd/system/tarnwell.service")" = /dev/null ] || fail "remove did not mask the unit"

step "purge removes what the package made"
dpkg_in_root --purge tarnwell
for f in /etc/tarnwell /var/lib/tarnwell /etc/smartdns/tarnwell.conf \
         /etc/systemd/system/tarnwell.service /etc/systemd/system/multi-user.target.wants/tarnwell.service; do
  [ ! -e "$r$f" ] && [ ! -L "$r$f" ] || fail "purge left $f"
done
[ -d "$r/etc/smartdns" ] || fail "purge removed /etc/smartdns, which is not the package's"

step "a certificate that cannot be made leaves the install working; purge keeps the operator's own"
mv "$r/usr/bin/openssl" "$r/usr/bin/openssl.real"
printf '#!/bin/sh\nexit 1\n' > "$r/usr/bin/openssl"
chmod 0755 "$r/usr/bin/openssl"
dpkg_in_root -i /tmp/tarnwell.deb
mv "$r/usr/bin/openssl.real" "$r/usr/bin/openssl"
grep -q 'could not make a certificate' "$t/dpkg.log" || fail "postinst did not say the certificate failed"
[ -z "$(ls "$etc" | grep -v '^config.json$')" ] || fail "the failed certificate left files: $(ls "$etc")"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=operator \
  -keyout "$etc/key.pem" -out "$etc/cert.pem" 2>/dev/null
sums=$(pair_sums)
dpkg_in_root --purge tarnwell
[ "$(pair_sums 2>/dev/null)" = "$sums" ] || fail "purge removed the operator's certificate pair"
[ ! -e "$etc/config.json" ] || fail "purge left config.json"

echo "deb-test: all checks passed"
