#!/bin/sh
# in_own_network.sh COMMAND [ARGS...]: runs the command in a network namespace of its own,
# where only loopback is up, so that what it asks of the network never leaves the machine.
# Exits 77 (ctest's "skipped") where this machine cannot make one.
if ! unshare -n true 2>/dev/null; then
  echo "in_own_network.sh: no network namespaces here (needs root): skipped"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_own_network "$@"
