#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback carries the two hotspot
# addresses 192.168.49.1/24 and 192.168.49.2/24, so that hotspot sockets bind and connect as on a
# real hotspot without touching the machine's network. Where namespaces are refused, the program
# runs outside one and its namespace tests skip with the reason.
#
# usage: in_hotspot_namespace.sh PROGRAM [ARGUMENTS...]
set -u
setup='ip link set lo up && ip addr add 192.168.49.1/24 dev lo && ip addr add 192.168.49.2/24 dev lo'
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  WENDL_HOTSPOT_NAMESPACE_REFUSED="unshare or ip (util-linux, iproute2) is not installed" exec "$@"
fi
for flags in "--net" "--net --map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $flags sh -c "$setup" >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    exec unshare $flags sh -c "$setup && WENDL_HOTSPOT_NAMESPACE=1 exec \"\$@\"" sh "$@"
  fi
done
WENDL_HOTSPOT_NAMESPACE_REFUSED="network namespaces are refused on this machine" exec "$@"
