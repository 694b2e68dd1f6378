#!/bin/bash
# Runs COMMAND (as root) in a network namespace of its own with only loopback up:
#   private-netns.sh COMMAND [ARGS]
# The host's fixed ports 47900 and 47901 are kept out of the namespace's ephemeral range. They lie
# inside it (32768-60999), and a connection to one of them while nothing listens there may be
# given that very port as its own: it then connects to itself, looks like a host that answers,
# and its TIME-WAIT keeps the port from every listener for a minute.
set -euo pipefail
# shellcheck disable=SC2016
exec unshare --net bash -c '
  set -e
  ip link set dev lo up
  echo 47900-47901 >/proc/sys/net/ipv4/ip_local_reserved_ports
  exec "$@"' _ "$@"
