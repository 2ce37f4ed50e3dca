#!/usr/bin/env bash
# Runs the end-to-end suite in a private network namespace with only loopback up:
# ports 80 and 443 are free there and no packet can leave the machine. A private
# /run/netns lets tests make further namespaces without leaving files behind.
set -euo pipefail
mkdir -p /run/netns
exec unshare --net --mount --map-root-user -- sh -c \
  'ip link set lo up && mount -t tmpfs tmpfs /run/netns && exec "$@"' sh "$@"
