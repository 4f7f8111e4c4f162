#!/bin/sh
# Installs a built engine under a prefix (default ~/.quarn) as an installed engine:
#
#   PREFIX/lib/quarn/quarn                                  the engine
#   PREFIX/lib/quarn/_internal/quarn/data/build.txt         its build stamp, "<version>-<UTC time>"
#   PREFIX/bin/quarn                                        the launcher hooks and MCP entries run
#
# Installing a newer build over it replaces the engine and the stamp by renames and writes the
# launcher again for the same path, so no project file changes.
#
# usage: cmake/install.sh BUILT_ENGINE [PREFIX]
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILT_ENGINE [PREFIX]" >&2
  exit 2
fi
src=$1
prefix=${2:-}
[ -n "$prefix" ] || prefix="$HOME/.quarn"
case "$prefix" in
  "~") prefix=$HOME ;;
  "~/"*) prefix="$HOME/${prefix#"~/"}" ;;
esac
case "$prefix" in
  /*) ;;
  *) prefix="$(pwd)/$prefix" ;;
esac

if [ ! -f "$src" ] || [ ! -x "$src" ]; then
  echo "install: $src is not a built engine; build it first (make build)" >&2
  exit 1
fi

lib="$prefix/lib/quarn"
data="$lib/_internal/quarn/data"
mkdir -p "$data" "$prefix/bin"

# The stamp ends in the build time, 14 digits of UTC most significant first, after a hyphen: the
# launcher and the engine's self-upgrade order installed engines by it.
version=$("$src" version 2>/dev/null | sed -n 's/^ *"engine_version": *"\([^"]*\)".*/\1/p' | head -n 1)
[ -n "$version" ] || version=0.0.0
stamp="$version-$(date -u +%Y%m%d%H%M%S)"

# Written beside and renamed into place: a running engine keeps the file it started from, and a
# launcher started meanwhile finds the old engine or the new one, never a part of one.
engine_tmp="$lib/.quarn.$$.tmp"
stamp_tmp="$data/.build.txt.$$.tmp"
trap 'rm -f "$engine_tmp" "$stamp_tmp"' EXIT
cp "$src" "$engine_tmp"
chmod 755 "$engine_tmp"
mv -f "$engine_tmp" "$lib/quarn"
printf '%s\n' "$stamp" > "$stamp_tmp"
mv -f "$stamp_tmp" "$data/build.txt"

QUARN_LAUNCHER="$prefix/bin/quarn" "$lib/quarn" launcher --engine "$lib/quarn" >/dev/null

echo "installed $lib/quarn (build $stamp)"
echo "launcher  $prefix/bin/quarn"
if [ "$prefix" != "$HOME/.quarn" ]; then
  echo "this is not the default launcher path: set QUARN_LAUNCHER=$prefix/bin/quarn where you run quarn install"
fi
case ":${PATH:-}:" in
  *":$prefix/bin:"*) echo "next, in a project: quarn install" ;;
  *) echo "next: add $prefix/bin to your PATH, then in a project: quarn install" ;;
esac
