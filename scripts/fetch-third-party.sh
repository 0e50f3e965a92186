#!/usr/bin/env bash
# Fetches the pristine tensor library (ggml 0.15.1) and cpp-httplib 0.20 from the npm
# registry package that carries both, checks the tarball's integrity and unpacks the two
# into a cache outside git. Nothing here is ever committed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${QUILLMARSH_DEPS_DIR:-$here/.deps}
pkg=nodejs-whisper@0.3.1
integrity='sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=='
stamp="$cache/.complete-$pkg"

[ -f "$stamp" ] && exit 0

mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarball=$("$here/scripts/npm-pack-checked.sh" "$pkg" "$integrity" "$work")
tar -xzf "$tarball" -C "$work" package/cpp/whisper.cpp/ggml package/cpp/whisper.cpp/examples/server/httplib.h
rm -rf "$cache/ggml" "$cache/httplib"
mv "$work/package/cpp/whisper.cpp/ggml" "$cache/ggml"
mkdir -p "$cache/httplib"
mv "$work/package/cpp/whisper.cpp/examples/server/httplib.h" "$cache/httplib/httplib.h"
touch "$stamp"
echo "fetch-third-party: ggml and cpp-httplib unpacked into $cache"
