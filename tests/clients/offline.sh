#!/bin/sh
# Runs a command with no network but this machine's loopback: in a new network namespace whose only
# interface is lo, brought up. Everything the command starts (a host CLI, its hooks, the MCP server,
# the mock model) shares that loopback and can reach nothing else.
#
#   tests/clients/offline.sh node --test tests/clients/hosts.test.mjs
#
# As root the namespace is made directly; otherwise inside a user namespace mapped to root, where
# the kernel allows one. Needs unshare (util-linux) and ip (iproute2).
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

PATH="$PATH:/usr/sbin:/sbin"
for tool in unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    case $tool in
      ip) package=iproute2 ;;
      *) package=util-linux ;;
    esac
    echo "offline.sh: '$tool' is missing; install the Debian package $package" >&2
    exit 1
  fi
done

# The inner shell brings lo up, then becomes the command: the status is the command's.
inner='ip link set lo up && exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c "$inner" offline-sh "$@"
fi
exec unshare --user --map-root-user --net -- sh -c "$inner" offline-sh "$@"
