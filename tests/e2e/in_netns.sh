#!/usr/bin/env bash
# Runs the end-to-end suite in a private network namespace with only loopback up:
# ports 80 and 443 are free there and no packet can leave the machine. Named
# namespaces that tests add live on a tmpfs of this mount namespace, so none
# outlives the run or collides with another run's.
set -euo pipefail
exec unshare --net --mount --map-root-user -- sh -c 'ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && exec "$@"' sh "$@"
