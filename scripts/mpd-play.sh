#!/usr/bin/env bash
# scripts/mpd-play.sh FILE: plays FILE once through a private MPD (null output clocked in real
# time, soxr "very high", 48000:f:2) and exits when it has been played; the peer the playback
# benchmark compares against. Never touches a system MPD: its own socket, no database, no state.
set -euo pipefail
file=$(readlink -f "$1")
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cat >"$dir/mpd.conf" <<EOF
zeroconf_enabled "no"
bind_to_address "$dir/socket"
log_file "/dev/null"
audio_output_format "48000:f:2"
resampler {
  plugin "soxr"
  quality "very high"
}
audio_output {
  type "null"
  name "null"
  sync "yes"
  mixer_type "none"
}
EOF
mpd --no-daemon "$dir/mpd.conf" &
pid=$!
export MPD_HOST="$dir/socket"
for _ in $(seq 500); do [ -S "$dir/socket" ] && break; sleep 0.01; done
mpc -q add "file://$file"
mpc -q play
# Waits on MPD's own notifications until the player stops; no polling.
while mpc status | grep -q '^\[playing\]'; do mpc -q idle player >/dev/null; done
