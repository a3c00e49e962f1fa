#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; arguments go to each benchmark binary.
# Ends with one table of side-by-side ratios against the peers it can start: ffmpeg (the
# offline pipeline), MPD with a private configuration (real-time playback, whole process)
# and curl (loopback downloads). VORLIND_BENCH_SECONDS sets the length of the played track
# (default 20), VORLIND_BENCH_RUNS the pairs per comparison (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh release -DVORLIND_BENCH=ON
# Benchmarks that start the loopback stand-in find it here, wherever they run from.
export VORLIND_STANDIN="$root/tests/standin/standin.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for b in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" "$@" | tee "$work/$(basename "$b").out"
done

# Real-time playback of the same 44.1 kHz 16-bit stereo FLAC, resampled to 48 kHz float by
# both: this player's command-line program (vorlind-play: the player without the desktop's
# libraries, as MPD runs without a client's) on the virtual device (named, as MPD is named
# its one output, so that no sound card is probed) against MPD with a null output clocked in
# real time.
seconds=${VORLIND_BENCH_SECONDS:-20}
runs=${VORLIND_BENCH_RUNS:-3}
ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:r=44100:d=$seconds" \
  -f lavfi -i "anoisesrc=r=44100:d=$seconds:a=0.1" \
  -filter_complex "[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo" \
  -c:a flac "$work/track.flac"
echo "== real-time playback, $seconds s track, $runs pairs"
playback=$(python3 scripts/bench-pair.py --runs "$runs" --label playback \
  --a "$root/build/release/app/vorlind-play $work/track.flac --device virtual:default" \
  --b "bash $root/scripts/mpd-play.sh $work/track.flac")
echo "$playback"

ratio() {  # ratio FILE TEXT: the figure after "TEXT: " in a benchmark's closing lines
  sed -n "s/^$2: //p" "$work/$1.out" | tail -1
}
IFS='|' read -r _ a_cpu b_cpu cpu_ratio a_rss b_rss rss_ratio <<<"$playback"
echo
echo "512-frame render (two inputs, ten equaliser bands), median CPU: $(ratio mixer_bench '512-frame render, two inputs, ten bands, median CPU us') us; allocations: $(ratio mixer_bench '512-frame render, allocations')"
echo
echo "| Work | Peer | Ratio (this player / peer) |"
echo "|---|---|---|"
echo "| Real-time playback, CPU per run ($a_cpu s / $b_cpu s) | MPD, soxr very high, null output, 48000:f:2 | $cpu_ratio |"
echo "| Real-time playback, peak RSS ($a_rss MiB / $b_rss MiB) | MPD | $rss_ratio |"
same='ffmpeg with the same soxr settings and float out'
p28='ffmpeg soxr precision 28'
echo "| Offline pipeline CPU, same soxr settings, float out | $same | $(ratio pipeline_bench "offline CPU, pipeline \/ $same") |"
echo "| the same, ffmpeg's process start taken off | $same | $(ratio pipeline_bench "offline CPU, pipeline \/ $same without its process start") |"
echo "| Offline pipeline CPU | $p28 | $(ratio pipeline_bench "offline CPU, pipeline \/ $p28") |"
echo "| the same, ffmpeg's process start taken off | $p28 | $(ratio pipeline_bench "offline CPU, pipeline \/ $p28 without its process start") |"
echo "| 1 MiB loopback download, time | curl (reused connection) | $(ratio curl_uv_multi_bench '1 MiB loopback download, engine \/ curl') |"
echo "| 64 concurrent downloads, time | curl --parallel (whole process) | $(ratio curl_uv_multi_bench '64 concurrent downloads, engine \/ curl --parallel') |"
echo "| Expression engine, 65 x 65 per-vertex mesh, CPU | the tree evaluator (same programs) | $(ratio visualizer_expr_bench '65 x 65 per-vertex mesh, CPU, register machine \/ tree') |"
echo "| Loudness analysis of a 5-minute FLAC, speed ($(ratio analysis_bench 'loudness analysis, multiple of real time')x / $(ratio analysis_bench 'ffmpeg -af ebur128, multiple of real time')x real time) | ffmpeg -af ebur128 to a null sink | $(ratio analysis_bench 'loudness analysis speed, analyzer \/ ffmpeg -af ebur128') |"
