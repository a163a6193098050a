#!/bin/sh
# Runs a test program in a network namespace of its own with nothing but its loopback up, so
# that whatever it reaches over the network stays on this machine. Where namespaces are refused
# it exits 77, which its CTest entry counts as skipped.
#
# usage: without_network.sh PROGRAM [ARGUMENTS...]
set -u
setup='ip link set lo up'
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  echo "unshare or ip (util-linux, iproute2) is not installed" >&2
  exit 77
fi
for flags in "--net" "--net --map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $flags sh -c "$setup" >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    exec unshare $flags sh -c "$setup && exec \"\$@\"" sh "$@"
  fi
done
echo "network namespaces are refused on this machine" >&2
exit 77
