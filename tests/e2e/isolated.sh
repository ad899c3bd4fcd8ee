#!/bin/sh
# Runs one end-to-end test file (the command in "$@") on a loopback of its own.
#
# Where this process may make a network namespace (as root), the command runs in a fresh
# anonymous one with only its loopback (127.0.0.1 and ::1) up: no other test file and no other
# checkout's suite on this host can take its ports, and /proc/net/udp lists only its own
# sockets. The namespace has no name and ends with its last process, so there is nothing to
# clean up, also after a kill. `unshare` and `sh` exec the command in place, so the PID ctest
# watches (and kills at its time-out) is the test runner's own.
#
# Elsewhere (not root, or no namespaces here) the command runs in the host's namespace as it
# is; each file then keeps to the block of ports ctest hands it in ECHOVANE_E2E_PORTS. Inside a
# namespace the block stays too, keeping the tests' ports below the kernel's automatic range.
set -eu
# ctest may run with a PATH that lacks the system directories (sudo, CI images).
PATH=$PATH:/usr/sbin:/sbin
if command -v ip >/dev/null 2>&1 && unshare --net -- true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' isolated.sh "$@"
fi
exec "$@"
