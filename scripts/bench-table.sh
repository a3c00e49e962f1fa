#!/usr/bin/env bash
# scripts/bench-table.sh FOLDER: the comparison table of scripts/bench.sh, made from the
# outputs it keeps in FOLDER (one <benchmark>.out each, the playback pair's line, the load
# at the start and the end), so that it can be made again without running anything.
set -euo pipefail
results=$1
line() {  # line FILE PREFIX: the rest of the last line of FILE's output that starts with PREFIX
  awk -v p="$2" 'index($0, p) == 1 { v = substr($0, length(p) + 1) } END { print v }' \
    "$results/$1.out"
}
ratio() {  # ratio FILE TEXT: the figure after "TEXT: " in a benchmark's closing lines
  line "$1" "$2: "
}
IFS='|' read -r _ a_cpu b_cpu cpu_ratio a_rss b_rss rss_ratio <"$results/playback.line"
runs=$(cat "$results/playback.runs" 2>/dev/null || echo 3)
load_start=$(cat "$results/load.start")
load_end=$(cat "$results/load.end")
mpd_version=$(mpd --version | head -1 | sed 's/^Music Player Daemon //')
nginx_version=$(nginx -v 2>&1 | sed 's/^nginx version: //')
snap_version=$(snapclient --version 2>/dev/null | head -1)
echo
echo "Load average (1, 5, 15 min): $load_start at the start, $load_end at the end; LP_NUM_THREADS=$(cat "$results/lp_threads")"
echo
echo "512-frame render (two inputs, ten equaliser bands), median CPU: $(ratio mixer_bench '512-frame render, two inputs, ten bands, median CPU us') us; allocations: $(ratio mixer_bench '512-frame render, allocations')"
echo
echo "| Work | Peer, and what it did | Ratio (this player / peer) |"
echo "|---|---|---|"
echo "| Real-time playback, CPU per run ($a_cpu s / $b_cpu s, medians of $runs pairs in turn) | MPD $mpd_version alone (its own process reaped by wait4), the same FLAC played once through MPD's protocol: soxr very high, 48000:f:2, null output synced to real time | $cpu_ratio |"
echo "| Real-time playback, peak RSS ($a_rss MiB / $b_rss MiB) | the same MPD runs | $rss_ratio |"
echo "| Offline pipeline CPU, whole process ($(line pipeline_bench 'offline CPU per process: ')) | ffmpeg decoding the same five-minute FLAC and resampling with soxr at the pipeline's settings (22.67 bits, passband 0.98, double inside) to 48 kHz float, null muxer; a process each, in turn | $(ratio pipeline_bench 'offline CPU, pipeline / ffmpeg with the same soxr settings and float out') |"
echo "| the same | ffmpeg with soxr at precision 28, its own choices otherwise | $(ratio pipeline_bench 'offline CPU, pipeline / ffmpeg soxr precision 28') |"
echo "| Decoding FLAC, audio seconds per CPU second ($(line decode_bench 'decode FLAC, audio seconds per CPU second: ')) | ffmpeg -threads 1 decoding the same 30 s file 20 times over to its null muxer (child CPU time), in turn | $(ratio decode_bench 'decode FLAC speed per CPU second, decoder / ffmpeg') (higher is faster) |"
echo "| Decoding MP3 (256 kb/s), audio seconds per CPU second ($(line decode_bench 'decode MP3, audio seconds per CPU second: ')) | the same for the MP3 | $(ratio decode_bench 'decode MP3 speed per CPU second, decoder / ffmpeg') (higher is faster) |"
echo "| 1 MiB loopback download on a warm connection, time ($(line curl_uv_multi_bench '1 MiB loopback download (warm): ')) | curl command line, its own %{time_total} of transfers that reuse its connection, in turn | $(ratio curl_uv_multi_bench '1 MiB loopback download (warm), engine / curl') |"
echo "| 64 MiB loopback download on a warm connection ($(line curl_uv_multi_bench '64 MiB loopback download (warm): ')) | the same for 64 MiB | $(ratio curl_uv_multi_bench '64 MiB loopback download (warm), engine / curl') |"
echo "| 64 concurrent 256 KiB downloads, warm connections ($(line curl_uv_multi_bench '64 concurrent downloads (warm connections): ')) | libcurl's multi interface on its own curl_multi_poll loop, same transfer options, connections kept from its previous run | $(ratio curl_uv_multi_bench '64 concurrent downloads (warm connections), engine / libcurl multi') |"
echo "| 64 concurrent 256 KiB downloads, new connections ($(line curl_uv_multi_bench '64 concurrent downloads (new connections): ')) | the same with fresh connections that are not kept, as the engine's | $(ratio curl_uv_multi_bench '64 concurrent downloads (new connections), engine / libcurl multi') |"
echo "| Web layer, bare route, requests per second ($(line foundation_net_bench 'wrk bare route: ')) | $nginx_version, one worker, return 200 of the same 64-byte body, access log off; wrk -t2 -c64 against each in turn | $(ratio foundation_net_bench 'wrk bare route, requests per second, ours / nginx') (higher is faster) |"
echo "| Web layer, served like the companion ($(line foundation_net_bench 'wrk served (16 routes, logged, nginx from a file): ours '); $(line foundation_net_bench 'wrk served logging: ')) | nginx with 16 locations, the body read from a file, every request in its access log | $(ratio foundation_net_bench 'wrk served (16 routes, logged, nginx from a file), requests per second, ours / nginx') (higher is faster) |"
echo "| Live audio to two receivers over loopback ($(line ovra_pair_bench 'engine: ')) | $snap_version: snapserver from a pipe, two snapclients playing through ALSA into cards clocked by the benchmark, measured from the same kind of capture: $(line ovra_pair_bench 'snapcast: ') | offsets and first sound side by side (no single ratio) |"
echo "| Expression engine, 65 x 65 per-vertex mesh, CPU | the tree evaluator (same programs) | $(ratio visualizer_expr_bench '65 x 65 per-vertex mesh, CPU, register machine / tree') |"
echo "| Loudness analysis of a 5-minute FLAC, speed ($(ratio analysis_bench 'loudness analysis, multiple of real time')x / $(ratio analysis_bench 'ffmpeg -af ebur128, multiple of real time')x real time) | ffmpeg -af ebur128 to a null sink | $(ratio analysis_bench 'loudness analysis speed, analyzer / ffmpeg -af ebur128') |"
for size in 640x360 1280x720 1920x1080; do
  echo "| Visualizer frame at $size ($(line visualizer_gl_bench "frame at $size: ")) | a full-target textured draw with read-back on the same GL context (llvmpipe), in turn with every preset frame | $(ratio visualizer_gl_bench "median preset / reference at $size") |"
done
