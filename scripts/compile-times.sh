#!/usr/bin/env bash
# Compiles the core's units afresh and prints the slowest ones, slowest first, ending with the
# line "slowest unit: SECONDS s FILE". Usage: scripts/compile-times.sh [FILTER] (a part of the
# source path, default "engine/"); BUILD_DIR (default build-compile-times), JOBS (default 4),
# TOP (default 8), BUILD_TYPE (default RelWithDebInfo) and LAUNCHER (a compiler launcher such as
# ccache, whose cache is then bypassed so that every unit is really compiled) may be set.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-compile-times}
filter=${1:-engine/}
jobs=${JOBS:-4}
top=${TOP:-8}
export CCACHE_DISABLE=1
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="${LAUNCHER:-}" >/dev/null
cd "$build_dir"
mapfile -t objects < <(ninja -t targets all | sed -n 's/^\(CMakeFiles\/fetchora_core\.dir\/[^:]*\.o\): .*/\1/p' | grep -F -- "$filter" || true)
if ((${#objects[@]} == 0)); then
  echo "no unit matches $filter" >&2
  exit 1
fi
rm -f "${objects[@]}"
ninja -j"$jobs" "${objects[@]}" >/dev/null
# .ninja_log lines: start end mtime output hash (milliseconds); the last line per output counts.
printf '%s\n' "${objects[@]}" | awk -F'\t' -v top="$top" '
  FNR == NR { want[$0] = 1; next }
  /^#/ { next }
  ($4 in want) { took[$4] = ($2 - $1) / 1000 }
  END { for (o in took) printf "%.1f\t%s\n", took[o], o }' - .ninja_log |
  sort -rn | head -n "$top" | tee /dev/stderr | head -n 1 |
  awk -F'\t' '{ name = $2; sub(/^CMakeFiles\/fetchora_core\.dir\//, "", name); sub(/\.o$/, "", name);
                printf "slowest unit: %s s %s\n", $1, name }'
