#!/usr/bin/env bash
# Installs the Debian packages of scripts/bench-packages.txt that are missing; the benchmarks in
# bench/ are not run by CI, so the build's own setup does not install them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-packages.sh" "$root/scripts/bench-packages.txt"
