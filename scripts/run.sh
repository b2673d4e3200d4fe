#!/usr/bin/env bash
# Builds Fetchora, lays out its run directory (build/dist) and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
BUILD_DIR=$build_dir "$root/scripts/setup.sh"
dist="$build_dir/dist"
if [[ ! -x $dist/fetchora ]]; then
  echo "The run directory is ready at $dist, but this build has no window program yet."
  exit 0
fi
cd "$dist"
exec ./fetchora "$@"
