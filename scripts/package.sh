#!/usr/bin/env bash
# scripts/package.sh: builds the release program (scripts/build.sh release) and makes the
# Debian packages from it in build/package/: vorlind_<version>_<arch>.deb with the stripped
# programs and what they install under /usr/share, and vorlind-dbgsym_<version>_<arch>.deb
# with their debug information. The version is the program's own (vorlind --version).
# lintian checks the result and the script fails when lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release

build=$PWD/build/release
out=$PWD/build/package
# "vorlind 1.0.0 (commit 3f2a9c1d0b7e)"
read -r _ version _ < <("$build/app/vorlind" --version)
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
if [[ ! "$version" =~ ^[0-9][0-9A-Za-z.+~]*$ ]]; then
  echo "package.sh: '$version' from vorlind --version is no package version" >&2
  exit 1
fi

# The package is made in a folder of its own, from a copy of packaging/debian with a
# changelog entry for this build, so that nothing of the packaging run lands in the tree.
rm -rf "$out"
tree=$out/vorlind-$version
mkdir -p "$tree"
cp -r packaging/debian "$tree/debian"
# The commit's date, so that the same commit makes the same package.
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control)
cat >"$tree/debian/changelog" <<EOF
vorlind ($version) unstable; urgency=medium

  * Built from commit $commit.

 -- $maintainer  $date
EOF

(cd "$tree" && VORLIND_BUILD_DIR=$build dpkg-buildpackage --build=binary --no-sign)
rm -rf "$tree"

# A build with FFmpeg inside needs none of Debian's FFmpeg libraries, and with them the
# codec libraries they bring: the package must not pull them in.
deb=$(ls "$out"/vorlind_"$version"_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if grep -q '^VORLIND_FFMPEG_SLIM:INTERNAL=ON' "$build/CMakeCache.txt" &&
  grep -Eq 'libav(codec|format|util)|libswresample' <<<"$depends"; then
  echo "package.sh: the programs carry their own FFmpeg, yet the package depends on Debian's" >&2
  exit 1
fi

changes=$(ls "$out"/vorlind_"$version"_*.changes)
echo
echo "lintian:"
lintian --display-info --fail-on error "$changes"
echo
ls -l "$out"/*.deb
