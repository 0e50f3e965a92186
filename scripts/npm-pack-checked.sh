#!/usr/bin/env bash
# Packs one npm package into a directory and checks the tarball against its registry integrity
# hash; prints the tarball's path. Usage: npm-pack-checked.sh <package@version> <sha512-...> <dir>
set -euo pipefail
pkg=${1:?package} integrity=${2:?integrity} dir=${3:?directory}
tarball="$dir/$(cd "$dir" && npm pack --silent "$pkg" | tail -n 1)"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "$(basename "$0"): integrity mismatch for $pkg: $actual" >&2
  exit 1
fi
echo "$tarball"
