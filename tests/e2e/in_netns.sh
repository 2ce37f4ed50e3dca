#!/usr/bin/env bash
# Runs the end-to-end suite in a private network namespace with only loopback up:
# ports 80 and 443 are free there and no packet can leave the machine. A private
# /run/netns lets tests make further namespaces without leaving files behind.
# The suite's own /etc/hosts, resolv.conf and nsswitch.conf are bound over the
# machine's in its private mount namespace, from a private tmpfs, so name
# lookups (the service's and curl's) never depend on how this machine is set
# up; a test may bind a file of its own over one of them.
set -euo pipefail
mkdir -p /run/netns /run/tarnwell-e2e
exec unshare --net --mount --map-root-user -- sh -c '
  ip link set lo up && mount -t tmpfs tmpfs /run/netns && mount -t tmpfs tmpfs /run/tarnwell-e2e || exit 1
  own() {  # own FILE TEXT
    [ -e "$1" ] || return 0  # none (or a dangling link): the service takes its defaults
    f=/run/tarnwell-e2e/${1##*/}
    printf "%s" "$2" > "$f" && chmod 644 "$f" && mount --bind "$f" "$1" || exit 1
  }
  own /etc/hosts "127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
"
  own /etc/resolv.conf "nameserver 127.0.0.1
options timeout:1 attempts:1
"
  own /etc/nsswitch.conf "passwd: files
group: files
shadow: files
hosts: files dns
networks: files
protocols: files
services: files
"
  exec "$@"' sh "$@"
