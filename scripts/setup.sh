#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones), then configures and
# builds into BUILD_DIR (default: build). Prints nothing when everything is already present and
# builds; what a compiler or a failing step says still shows.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

"$root/scripts/install-packages.sh" "$root/scripts/packages.txt"

# A build that exists keeps its type unless BUILD_TYPE names one.
build_type=${BUILD_TYPE:-}
if [[ -z $build_type && -f $build_dir/CMakeCache.txt ]]; then
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" \
  ${CMAKE_ARGS:-} >/dev/null
# Ninja's progress lines and its "no work to do" say nothing when all went well; the compilers'
# own warnings and errors still show.
cmake --build "$build_dir" -j"$(nproc)" "$@" -- --quiet | { grep -v -x 'ninja: no work to do\.' || true; }
