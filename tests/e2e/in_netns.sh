#!/usr/bin/env bash
# Runs the end-to-end suite in a private network namespace with only loopback up:
# ports 80 and 443 are free there and no packet can leave the machine.
set -euo pipefail
exec unshare --net --mount --map-root-user -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
