#!/usr/bin/env bash
# Builds Fetchora, lays out its run directory (build/dist) and starts its window.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
BUILD_DIR=$build_dir "$root/scripts/setup.sh"
dist="$build_dir/dist"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
  echo "The run directory is ready at $dist; start $dist/fetchora on a desktop (no display here)."
  exit 0
fi
cd "$dist"
exec ./fetchora "$@"
