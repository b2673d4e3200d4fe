#!/usr/bin/env bash
# Builds everything and runs the whole test suite; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
BUILD_DIR=$build_dir "$root/scripts/setup.sh"
cd "$build_dir"
# Fixture servers written in Python end with the test that started them (see the file).
export PYTHONPATH="$root/tests/support/python${PYTHONPATH:+:$PYTHONPATH}"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# A short run of each fuzz target over the parsers that take outside input.
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$root/scripts/fuzz.sh"
