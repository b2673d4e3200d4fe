#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60), then prints
# each target's executions and peak memory. An input that takes over 5 seconds, asks for over
# 256 MB at once or grows the process past 1 GB fails the run at once, left as an artifact in the
# fuzz build directory (its path printed); copied into fuzz/seeds/TARGET it becomes a regression case.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFETCHORA_FUZZ=ON >/dev/null
cmake --build "$fuzz_dir" -j"$(nproc)" >/dev/null
shopt -s nullglob
targets=("$fuzz_dir"/fuzz/fuzz_*)
figures=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$fuzz_dir/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [[ -d $seeds ]] || seeds=""
  echo "fuzzing $name for ${seconds}s"
  log="$fuzz_dir/$name.log"
  # A regex input is a pattern of at most 1 KB and a text: a longer text only repeats per byte the
  # work that the search's step budget bounds, and makes each run slower.
  max_len=65536
  [[ $name == fuzz_regex ]] && max_len=8192
  if ! "$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=5 -malloc_limit_mb=256 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$fuzz_dir/$name-" "$corpus" $seeds >"$log" 2>&1; then
    tail -40 "$log"
    grep -h '^artifact_prefix=\|Test unit written to' "$log" || true
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  figures+=("$(printf '%-16s %12s executions  peak %5s MB  %ss' "$name" "${runs:-?}" "${peak:-?}" "$seconds")")
done
echo "fuzz targets survived: ${#targets[@]}"
printf '%s\n' "${figures[@]}"
