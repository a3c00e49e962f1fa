#!/usr/bin/env bash
# scripts/bench-players-table.sh FILE: the desktop players' table from the lines
# bench/app/desktop_play_bench.py --players printed (kept by scripts/bench.sh in FILE).
set -euo pipefail
lines=$1
field() {  # field LINE KEY: the value of KEY=... in a player's line
  tr ' |' '\n\n' <<<"$1" | sed -n "s/^$2=//p"
}
version() {  # version NAME: the Debian version of the package a player comes from
  case $1 in
    audacious | audacious-headless) dpkg-query -W -f '${Version}' audacious 2>/dev/null ;;
    rhythmbox | strawberry | mpd) dpkg-query -W -f '${Version}' "$1" 2>/dev/null ;;
  esac
}
first=$(grep -m1 '^desktop players|' "$lines" || true)
[ -n "$first" ] || exit 0
echo
echo "Desktop players, one $(field "$first" seconds) s 44.1 kHz 16-bit stereo FLAC each, into the same timed sink (3 x 2048 frames at 48 kHz, behind ALSA's plug), each in a network namespace, home, session bus and Xvfb of its own, the players of a round started together in a turning order; medians of $(field "$first" runs) rounds, load $(field "$first" load). CPU and wake-ups from the first to the last audible frame over the whole process, RSS and PSS at their peak, start-up from launch to the first audible frame:"
echo
echo "| player | CPU ms per audio second | peak RSS | PSS | threads | wake-ups a second | start-up | dropouts | its work on the way to the sink |"
echo "|---|---|---|---|---|---|---|---|---|"
while IFS='|' read -r _ name label work; do
  p=$(grep -m1 "^desktop players|$name|" "$lines" || true)
  v=$(version "$name")
  [ -n "$v" ] && label="$label $v"
  if [ -z "$p" ] || [ "$(field "$p" runs)" = 0 ]; then
    echo "| $label | not heard | | | | | | | $work |"
    continue
  fi
  echo "| $label | $(field "$p" cpu_ms_per_s) | $(field "$p" rss_mib) MiB | $(field "$p" pss_mib) MiB | $(field "$p" threads) | $(field "$p" wakeups_per_s) | $(field "$p" startup_s) s | $(field "$p" dropouts) | $work |"
done < <(grep '^desktop players work|' "$lines")
echo
echo "Rows that do the same work: this app and \`vorlind FILE\` (its own resampler at 136.45 dB, 48 kHz float), MPD (soxr very high, 48 kHz float); Audacious (both), Rhythmbox and Strawberry (GStreamer's alsasink) hand 44.1 kHz to ALSA, whose plug converts with its linear rate converter: the same work as each other, less than the resampling rows'. This app alone streams over HTTP (from the stand-in, in its namespace) where the others read the file."
