#!/usr/bin/env bash
# Builds Fetchora and saves a PNG of each of the window's five pages, and one of the replay capture
# window beside it, under BUILD_DIR/screenshots, drawn on a virtual X display with the system's CJK
# fonts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
BUILD_DIR=$build_dir "$root/scripts/setup.sh" >/dev/null
out=${1:-$build_dir/screenshots}
# The browser engine and the X server talk a lot on a display without a GPU: what they said is
# shown only when a run failed.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() { "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }; }
quietly env QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$build_dir/tests/shell/shell_screenshots" "$out"
# The replay capture window beside the main window, after it captured a replay of a local test site.
quietly env QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$build_dir/tests/shell/shell_replay_screenshot" "$out"
