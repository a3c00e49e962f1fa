#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; arguments go to each benchmark binary.
# Ends with one table of side-by-side comparisons against the peers it can start, each row
# saying what the peer ran: MPD with a private configuration (real-time playback and playback
# under load, MPD's own process timed alone), ffmpeg (the offline pipeline and decoding, whole processes, per CPU
# second), libcurl against nginx (loopback downloads, like for like), nginx (the web layer),
# snapcast (live audio to two receivers) and, for the visualizer, the trivial textured draw
# on the same GL stack. Every comparison runs its two sides in turn. VORLIND_BENCH_SECONDS
# sets the lengths of the played tracks (default 20,60,300), VORLIND_BENCH_RUNS the rounds
# per playback comparison (default 3). The machine's load is printed at the start and the end:
# the figures are medians of pairs, but a loaded machine still moves them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh release -DVORLIND_BENCH=ON
# Benchmarks that start the loopback stand-in find it, and the modules it loads from the
# source tree, here, wherever they run from.
export VORLIND_STANDIN="$root/tests/standin/standin.py" VORLIND_SOURCE_DIR="$root"
# The visualizer benchmark draws on Mesa's software rasteriser.
export LIBGL_ALWAYS_SOFTWARE=1 EGL_PLATFORM=surfaceless GALLIUM_DRIVER=llvmpipe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

for b in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" "$@" | tee "$work/$(basename "$b").out"
done

# Real-time playback, this player against MPD doing the same work and both against the
# floor of that work (the offline pipeline on the same file), in rounds: the same 44.1 kHz
# 16-bit stereo FLAC resampled to 48 kHz float by soxr at matched settings, through ALSA's
# null plugin, through ALSA into the same timed sink with the same buffer, and into each
# one's own timer-clocked output (the virtual device; MPD's null output synced), for each
# length; the desktop program playing the same track is a fourth command of the 20 s and 60 s
# rounds. At the default lengths and rounds this part takes about two and a half hours.
seconds=${VORLIND_BENCH_SECONDS:-20,60,300}
runs=${VORLIND_BENCH_RUNS:-3}
echo "== real-time playback, $seconds s tracks, $runs rounds"
python3 scripts/bench-playback.py --runs "$runs" --seconds "$seconds" --work "$work/playback" \
  --player "$root/build/release/app/vorlind-play" --desktop "$root/build/release/app/vorlind" \
  --floor "$root/build/release/bench/engine/audio/pipeline_bench" \
  --sink-lib "$root/build/release/bench/app/libvorlind_timed_sink_pcm.so"
cp "$work/playback/playback.lines" "$work/playback.lines"
# The desktop program signed in against the stand-in, playing its queue's one track from the
# stand-in over loopback HTTP into the timed sink, against MPD streaming the same address.
desktop_seconds=${VORLIND_BENCH_DESKTOP_SECONDS:-60}
echo "== the desktop program while it plays, $desktop_seconds s track, $runs pairs"
sh tests/app/support/with_display.sh /usr/bin/python3 bench/app/desktop_play_bench.py \
  --program "$root/build/release/app/vorlind" --runs "$runs" --seconds "$desktop_seconds" \
  --sink-lib "$root/build/release/bench/app/libvorlind_timed_sink_pcm.so" --threads |
  tee "$work/desktop.out"
# The other way round: the player at its nearest to MPD's precision (its preference
# audio.resamplerQuality at 2, 180.15 dB) against MPD at 28 bits with the player's pass band.
echo "== the same at MPD's precision, $desktop_seconds s track, $runs pairs"
sh tests/app/support/with_display.sh /usr/bin/python3 bench/app/desktop_play_bench.py \
  --program "$root/build/release/app/vorlind" --runs "$runs" --seconds "$desktop_seconds" \
  --sink-lib "$root/build/release/bench/app/libvorlind_timed_sink_pcm.so" \
  --quality 2 --mpd-soxr custom:28:98:100:50 | tee -a "$work/desktop.out"
grep '^desktop while playing|' "$work/desktop.out" >"$work/desktop.lines" || true
# The desktop players side by side, each in a namespace, home, bus and X server of its own,
# into the same timed sink behind ALSA's plug (bench/app/desktop_players.py; the peers are
# installed from Debian's packages there).
players_seconds=${VORLIND_BENCH_PLAYERS_SECONDS:-60}
echo "== the desktop players, $players_seconds s track, $runs rounds"
sh tests/app/support/with_display.sh /usr/bin/python3 bench/app/desktop_play_bench.py \
  --program "$root/build/release/app/vorlind" --runs "$runs" --seconds "$players_seconds" \
  --sink-lib "$root/build/release/bench/app/libvorlind_timed_sink_pcm.so" \
  --players desktop,vorlind-file,audacious,audacious-headless,rhythmbox,strawberry,mpd |
  tee "$work/players.out"
grep '^desktop players' "$work/players.out" >"$work/players.lines" || true
echo "$load_start" >"$work/load.start"
cut -d' ' -f1-3 /proc/loadavg >"$work/load.end"
echo "${LP_NUM_THREADS:-unset}" >"$work/lp_threads"
# Kept for scripts/bench-table.sh, which makes the table from them.
mkdir -p build/release/bench-results
cp "$work"/*.out "$work"/playback.lines "$work"/desktop.lines "$work"/players.lines \
  "$work"/load.* "$work/lp_threads" \
  build/release/bench-results/
echo
bash scripts/bench-table.sh build/release/bench-results

