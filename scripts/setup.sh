#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones), then configures and
# builds into BUILD_DIR (default: build). Quiet when everything is already present.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

"$root/scripts/install-packages.sh" "$root/scripts/packages.txt"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j"$(nproc)" "$@"
