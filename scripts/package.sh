#!/usr/bin/env bash
# Makes, with CPack, the Debian package and the portable archive of the build in BUILD_DIR (default:
# build) into BUILD_DIR/package, then checks them: lintian reports no error on the package, and
# its desktop entry and AppStream metadata validate. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
out=$build_dir/package

rm -rf "$out"
(cd "$build_dir" && cpack --config CPackConfig.cmake >/dev/null)
deb=$(ls "$out"/fetchora_*.deb)
archive=$(ls "$out"/fetchora-*-portable.tar.gz)

# lintian speaks of errors as "E:"; warnings and notes stay as hints.
lintian --fail-on error --tag-display-limit 0 "$deb"

checks=$(mktemp -d)
trap 'rm -rf "$checks"' EXIT
dpkg-deb -x "$deb" "$checks/root"
desktop-file-validate "$checks"/root/usr/share/applications/*.desktop
appstreamcli validate --no-net "$checks"/root/usr/share/metainfo/*.metainfo.xml >/dev/null

# The archive is a run directory: the program, the command line, Bin/ and Download/ at its top.
listing=$(tar -tzf "$archive")
for entry in fetchora fetchora-cli Bin/Haltrec Bin/rules.ini Bin/aria2c Bin/ffmpeg Bin/ffprobe Download/; do
  grep -q -E "^[^/]+/$entry\$" <<<"$listing" || { echo "package.sh: $archive lacks $entry" >&2; exit 1; }
done
echo "$deb"
echo "$archive"
