#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; arguments go to each benchmark binary.
# Ends with one table of side-by-side comparisons against the peers it can start, each row
# saying what the peer ran: MPD with a private configuration (real-time playback, MPD's own
# process timed alone), ffmpeg (the offline pipeline and decoding, whole processes, per CPU
# second), curl and libcurl (loopback downloads, like for like), nginx (the web layer),
# snapcast (live audio to two receivers) and, for the visualizer, the trivial textured draw
# on the same GL stack. Every comparison runs its two sides in turn. VORLIND_BENCH_SECONDS
# sets the length of the played track (default 20), VORLIND_BENCH_RUNS the pairs per
# playback comparison (default 3). The machine's load is printed at the start and the end:
# the figures are medians of pairs, but a loaded machine still moves them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh release -DVORLIND_BENCH=ON
# Benchmarks that start the loopback stand-in find it here, wherever they run from.
export VORLIND_STANDIN="$root/tests/standin/standin.py"
# The visualizer benchmark draws on Mesa's software rasteriser.
export LIBGL_ALWAYS_SOFTWARE=1 EGL_PLATFORM=surfaceless GALLIUM_DRIVER=llvmpipe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

for b in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" "$@" | tee "$work/$(basename "$b").out"
done

# Real-time playback of the same 44.1 kHz 16-bit stereo FLAC, resampled to 48 kHz float by
# both: this player's command-line program (vorlind-play: the player without the desktop's
# libraries, as MPD runs without a client's) on the virtual device (named, as MPD is named
# its one output, so that no sound card is probed) against MPD with a null output clocked in
# real time, played through MPD's own protocol and timed as MPD's process alone.
seconds=${VORLIND_BENCH_SECONDS:-20}
runs=${VORLIND_BENCH_RUNS:-3}
ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:r=44100:d=$seconds" \
  -f lavfi -i "anoisesrc=r=44100:d=$seconds:a=0.1" \
  -filter_complex "[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo" \
  -c:a flac "$work/track.flac"
echo "== real-time playback, $seconds s track, $runs pairs"
playback=$(python3 scripts/bench-pair.py --runs "$runs" --label playback \
  --a "$root/build/release/app/vorlind-play $work/track.flac --device virtual:default" \
  --b "python3 $root/scripts/mpd-play.py $work/track.flac" --b-reports)
echo "$playback"
echo "$playback" >"$work/playback.line"
echo "$runs" >"$work/playback.runs"
echo "$load_start" >"$work/load.start"
cut -d' ' -f1-3 /proc/loadavg >"$work/load.end"
echo "${LP_NUM_THREADS:-unset}" >"$work/lp_threads"
# Kept for scripts/bench-table.sh, which makes the table from them.
mkdir -p build/release/bench-results
cp "$work"/*.out "$work"/*.line "$work"/playback.runs "$work"/load.* "$work/lp_threads" \
  build/release/bench-results/
echo
bash scripts/bench-table.sh build/release/bench-results

