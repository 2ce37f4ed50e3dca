#!/usr/bin/env bash
# HTTP/2 conformance: the built service on port 443 of a private network
# namespace (only loopback up, so nothing leaves the machine), a rule sending
# Host localhost to a local backend, and the conformance suite (h2spec) run
# against it in strict mode. Fails when any case fails.
#
#   scripts/conformance.sh [build/tarnwell]
#
# The suite: H2SPEC (a binary), else h2spec on the PATH, else built from
# H2SPEC_SRC (a checkout of github.com/summerwind/h2spec) with Debian's Go
# packages by scripts/build-h2spec.sh. Other settings (environment): RUNS (1)
# runs in a row against one service start; H2SPEC_ARGS (extra arguments,
# e.g. a section "http2/5.1"). The target is scripts/conformance_target.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-build/tarnwell}")
export RUNS=${RUNS:-1} H2SPEC_ARGS=${H2SPEC_ARGS:-}

if [ -z "${TARNWELL_CONFORMANCE_NETNS:-}" ]; then
  [ -x "$bin" ] || { echo "no tarnwell binary at $bin" >&2; exit 1; }
  built=
  trap '[ -z "$built" ] || rm -rf "$built"' EXIT
  if [ -n "${H2SPEC:-}" ]; then
    [ -x "$H2SPEC" ] || { echo "conformance: H2SPEC=$H2SPEC is not an executable file" >&2; exit 1; }
  elif command -v h2spec >/dev/null; then
    H2SPEC=$(command -v h2spec)
  elif [ -n "${H2SPEC_SRC:-}" ]; then
    built=$(mktemp -d)
    H2SPEC=$built/h2spec
    "$here/build-h2spec.sh" "$H2SPEC"
  else
    echo "conformance: no h2spec; set H2SPEC=/path/to/h2spec, put h2spec on the PATH, or set H2SPEC_SRC to a checkout of https://github.com/summerwind/h2spec to build it" >&2
    exit 1
  fi
  H2SPEC=$(readlink -f "$H2SPEC")
  export H2SPEC
  status=0
  env TARNWELL_CONFORMANCE_NETNS=1 unshare --net --map-root-user -- "$0" "$bin" || status=$?
  exit $status
fi

# ---- inside the private namespace -------------------------------------------
ip link set lo up
work=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat > "$work/config.json" <<JSON
{
  "smartdns_ip": "127.0.0.1",
  "smartdns_conf": "$work/smartdns.conf",
  "smartdns_reload": "true",
  "cert": "$work/cert.pem",
  "key": "$work/key.pem",
  "rules": [{"host": "localhost", "target": "http://127.0.0.1:8081"}]
}
JSON

/usr/bin/python3 "$here/conformance_target.py" 127.0.0.1 8081 &
"$bin" -config "$work/config.json" 2> "$work/service.log" &
service=$!
up=
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null; then up=1; break; fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$up" ]; then
  echo "the service did not start listening on 443:" >&2
  cat "$work/service.log" >&2
  exit 1
fi

status=0
for run in $(seq "$RUNS"); do
  echo "== run $run of $RUNS"
  # shellcheck disable=SC2086
  "$H2SPEC" -h localhost -p 443 -t -k -S $H2SPEC_ARGS > "$work/h2spec.out" 2>&1 || status=1
  # The per-case listing is long; failures and the summary say what matters.
  sed -n '/^Failures:/,$p' "$work/h2spec.out"
  grep -q '^Failures:' "$work/h2spec.out" || tail -n 2 "$work/h2spec.out"
  if ! kill -0 "$service" 2>/dev/null; then
    echo "the service exited during the run; last log lines:" >&2
    tail -n 20 "$work/service.log" >&2
    exit 1
  fi
done
exit $status
