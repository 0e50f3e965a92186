#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build and test the native layer.
# Idempotent: installs only what is missing and fetches the tensor library once.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(cmake ninja-build ccache g++ lld pkg-config
          libcjson-dev libyaml-dev libsoxr-dev libsoxr0 libkissfft-dev
          libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
          libespeak-ng-dev espeak-ng-data libavformat-dev libavcodec-dev libswresample-dev libavutil-dev sox
          libswscale-dev libturbojpeg0-dev curl
          # the arm64 trees (the desktop's CPU): cross compilers, the emulator that runs their
          # tests, and the engine's libraries for arm64 through multiarch
          clang g++-aarch64-linux-gnu qemu-user
          libcjson-dev:arm64 libyaml-dev:arm64 libsoxr-dev:arm64 libkissfft-dev:arm64
          libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
          # benchmark anchor only (bench_tensor_ext_flow_products opens it at run time); nothing links it
          libopenblas0-pthread)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  # packages of another architecture install once dpkg knows it (the update below reads its lists)
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo_cmd dpkg --add-architecture arm64
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/scripts/fetch-third-party.sh"
