#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFETCHORA_FUZZ=ON >/dev/null
cmake --build "$fuzz_dir" -j"$(nproc)" >/dev/null
shopt -s nullglob
targets=("$fuzz_dir"/fuzz/fuzz_*)
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$fuzz_dir/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [[ -d $seeds ]] || seeds=""
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$fuzz_dir/$name-" "$corpus" $seeds >"$fuzz_dir/$name.log" 2>&1 || { tail -40 "$fuzz_dir/$name.log"; exit 1; }
done
echo "fuzz targets survived: ${#targets[@]}"
