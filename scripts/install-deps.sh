#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: asks apt only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bison flex
  libuv1-dev libcurl4-openssl-dev libssl-dev libnghttp2-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libsamplerate0-dev libebur128-dev libsoxr-dev
  nlohmann-json3-dev libstb-dev libhttp-parser-dev libwslay-dev libasound2-dev
  alsa-utils iproute2
  ffmpeg flac sox python3 python3-websockets openssl ca-certificates
  wrk nginx-light
  glslang-tools spirv-cross libegl-dev libgles-dev libgl-dev libegl1-mesa-dev libgl1-mesa-dri libopengl-dev
  libfontconfig-dev fonts-dejavu-core fonts-noto-cjk
  # The desktop app: GTK 3 through gtkmm, GLib's main loop and session bus (the tray item,
  # the media controls, one instance per user), the keyring through libsecret, the sign-in
  # QR code through libqrencode. Its tests start a private session bus with a keyring on it
  # (gnome-keyring and its prompter, secret-tool), windows under Xvfb, a tray of their own
  # on python3-gi and an X11 tray (trayer), and drive it with xdotool and playerctl.
  libgtkmm-3.0-dev libglib2.0-dev libsecret-1-dev dbus dbus-daemon gnome-keyring gcr xvfb
  libqrencode-dev libsecret-tools python3-gi gir1.2-gtk-3.0 trayer xdotool playerctl
  # The package (scripts/package.sh) and the checks of what installs: debhelper and lintian,
  # the validators of the desktop entry and the AppStream metainfo, and X11 tools that look
  # at the installed program's window.
  dpkg-dev debhelper lintian desktop-file-utils appstream x11-utils
  # Peers of scripts/bench.sh; it starts MPD privately (scripts/mpd-play.py), never the
  # package's own system service.
  mpd curl
  # Peer of the live-audio pair benchmark (bench/engine/ovra/ovra_pair_bench): it starts one
  # snapserver and two snapclients privately on loopback, never the packages' own services.
  snapserver snapclient
  # Faults between the test hosts of the rooms benchmark: delay and jitter on a link
  # (vde_switch and wirefilter, as this kernel has no netem) and loss (nftables).
  vde2 nftables
  # The load the playback-under-load benchmark (bench/app/player_load_bench.sh) puts on every
  # core while this player and MPD play side by side.
  stress-ng
  # What reads the visualizer's now-playing overlay in its legibility try
  # (bench/app/overlay_legibility_try.py).
  tesseract-ocr tesseract-ocr-eng
  # What a test binary that hangs calls to report its threads' stacks (cmake/test_main.cpp).
  gdb
  # The assembler of FFmpeg's own build (scripts/slim-ffmpeg.sh).
  nasm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The FFmpeg the programs link: built once per machine, kept while its version and options
# stay the same.
bash "$(dirname "$0")/slim-ffmpeg.sh"
