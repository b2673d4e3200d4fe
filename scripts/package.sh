#!/usr/bin/env bash
# Builds what is missing or stale into BUILD_DIR (default: build) through the set-up step of
# scripts/test.sh (FETCHORA_PACKAGE_AS_BUILT=1 skips it), then makes with CPack the Debian package
# and the portable archive into BUILD_DIR/package and checks them: lintian reports no error on the
# package, and its desktop entry and AppStream metadata validate. Prints nothing when all went
# well; exits non-zero, with what failed, on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
out=$build_dir/package

# The suite's own package step (tests/package) runs on the build it tests: rebuilding there would
# lay out the run directory again under the feet of the tests that run beside it.
if [[ -z ${FETCHORA_PACKAGE_AS_BUILT:-} ]]; then
  BUILD_DIR=$build_dir "$root/scripts/setup.sh"
fi
log=$(mktemp)
checks=$(mktemp -d)
trap 'rm -rf "$checks" "$log"' EXIT
# The tools' own chatter is shown only when one of them failed.
quietly() { "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }; }

rm -rf "$out"
(cd "$build_dir" && quietly cpack --config CPackConfig.cmake)
deb=$(ls "$out"/fetchora_*.deb)
archive=$(ls "$out"/fetchora-*-portable.tar.gz)

# lintian speaks of errors as "E:", which fail the check; its warnings and notes show only then.
quietly lintian --fail-on error --tag-display-limit 0 "$deb"

dpkg-deb -x "$deb" "$checks/root"
quietly desktop-file-validate "$checks"/root/usr/share/applications/*.desktop
quietly appstreamcli validate --no-net "$checks"/root/usr/share/metainfo/*.metainfo.xml

# The archive is a run directory: the program, the command line, Bin/ and Download/ at its top.
listing=$(tar -tzf "$archive")
for entry in fetchora fetchora-cli Bin/Haltrec Bin/rules.ini Bin/aria2c Bin/ffmpeg Bin/ffprobe Download/; do
  grep -q -E "^[^/]+/$entry\$" <<<"$listing" || { echo "package.sh: $archive lacks $entry" >&2; exit 1; }
done
