#!/usr/bin/env bash
# scripts/slim-ffmpeg.sh: builds the FFmpeg the player links, once per machine, from the
# source of Debian's own ffmpeg package (the version of the installed libavcodec-dev, with
# Debian's patches). FFmpeg's configuration keeps only the demuxers, decoders, parsers and
# protocol the engine uses and no external library but zlib, so the programs no longer map
# the 80-odd codec and hardware libraries Debian's full libavcodec brings. The result is
# static (position-independent) libraries with their headers in a prefix outside the build
# trees, which CMake takes when it is there (cmake/Dependencies.cmake).
#
# The prefix is $VORLIND_FFMPEG_PREFIX, by default ~/.cache/vorlind/ffmpeg. A prefix made
# from the same version with the same options is kept (its vorlind-build.txt says which);
# VORLIND_SYSTEM_FFMPEG=1 skips the build, and the programs then link Debian's libraries.
# scripts/install-deps.sh runs it after the packages it needs (dpkg-dev, nasm) are there.
set -euo pipefail

if [ "${VORLIND_SYSTEM_FFMPEG:-0}" = 1 ]; then exit 0; fi

prefix=${VORLIND_FFMPEG_PREFIX:-${XDG_CACHE_HOME:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache}/vorlind/ffmpeg}
version=$(dpkg-query -W -f='${Version}' libavcodec-dev)

# What the engine opens (engine/audio/decode): these containers, their decoders and parsers,
# from files or its own read callbacks. mp3float, aac and ac3 are the decoders Debian's
# build picks first for those codecs; the null filter is what every decoder runs its packets
# through.
options=(
  --disable-everything --disable-autodetect
  --disable-programs --disable-doc --disable-network --disable-debug
  --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
  --enable-static --disable-shared --enable-pic
  --enable-zlib
  --enable-protocol=file
  --enable-demuxer=aac,ac3,aiff,ape,dsf,dts,dtshd,eac3,flac,iff,mov,mp3,mpc,mpc8,ogg,wav,wv
  --enable-decoder='aac,ac3,alac,ape,dca,dsd_*,eac3,flac,mp3float,mpc7,mpc8,opus,vorbis,wavpack,pcm_*'
  --enable-parser=aac,ac3,dca,flac,mpegaudio,opus,vorbis
  --enable-bsf=null
)
stamp="ffmpeg $version; ${options[*]}"

if [ -f "$prefix/vorlind-build.txt" ] && [ "$(cat "$prefix/vorlind-build.txt")" = "$stamp" ]; then
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
# Several checkouts on one machine may run this at once: one builds, the others wait for it.
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/vorlind-build.txt" ] && [ "$(cat "$prefix/vorlind-build.txt")" = "$stamp" ]; then
  exit 0
fi

echo "Building the player's FFmpeg ($version) into $prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlind-ffmpeg.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The machine's apt sources as source entries, in a configuration of this build's own, so
# that the system's apt setup and package lists stay as they are. apt checks what it fetches
# against the signed archive index, and dpkg-source the files against the .dsc.
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$work/apt/sources.list"
done
touch "$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o Debug::NoLocking=1 -o "APT::Sandbox::User=$(id -un)"
)
# Without the source (no archive in reach, or the installed version no longer in it) the
# programs link what there is: an earlier build in the prefix, else Debian's libraries.
if ! apt-get "${apt_options[@]}" -qq update ||
  ! (cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only "ffmpeg=$version"); then
  echo "slim-ffmpeg.sh: the source of ffmpeg $version could not be fetched; the programs" \
    "link $( [ -f "$prefix/vorlind-build.txt" ] && echo "the earlier build in $prefix" ||
      echo "the system's FFmpeg")" >&2
  exit 0
fi
rm -rf "$work/apt"
# Without debian-keyring it cannot check the uploader's signature and says so; the files'
# checksums it checks all the same, against a .dsc apt checked against the signed index.
dpkg-source -x "$work"/ffmpeg_*.dsc "$work/src" >"$work/unpack.log" 2>&1 ||
  { cat "$work/unpack.log" >&2; exit 1; }
rm -f "$work"/ffmpeg_*

stage=$prefix.new
rm -rf "$stage"
started=$SECONDS
(
  cd "$work/src"
  ./configure --prefix="$stage" "${options[@]}" >"$work/configure.log" ||
    { tail -n 30 ffbuild/config.log >&2; exit 1; }
  echo "configured in $((SECONDS - started)) s"
  # The compiler's warnings about FFmpeg's own code are of no use here; a failure shows them.
  make -j "${VORLIND_JOBS:-$(nproc)}" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
  make install >/dev/null
)
echo "built in $((SECONDS - started)) s"
# The prefix the libraries were configured for is the staging one: the pkg-config files
# name the final one.
sed -i "s|$stage|$prefix|g" "$stage"/lib/pkgconfig/*.pc
rm -rf "$stage/share"
echo "$stamp" >"$stage/vorlind-build.txt"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "FFmpeg $version installed in $prefix"
