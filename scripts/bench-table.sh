#!/usr/bin/env bash
# scripts/bench-table.sh FOLDER: the comparison table of scripts/bench.sh, made from the
# outputs it keeps in FOLDER (one <benchmark>.out each, the playback comparisons' lines, the
# load at the start and the end), so that it can be made again without running anything.
set -euo pipefail
results=$1
line() {  # line FILE PREFIX: the rest of the last line of FILE's output that starts with PREFIX
  awk -v p="$2" 'index($0, p) == 1 { v = substr($0, length(p) + 1) } END { print v }' \
    "$results/$1.out"
}
ratio() {  # ratio FILE TEXT: the figure after "TEXT: " in a benchmark's closing lines
  line "$1" "$2: "
}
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
soxr_words() {  # soxr_words QUALITY: MPD's resampler setting in words
  case $1 in
    custom:*)
      IFS=: read -r _ bits pass stop phase <<<"$1"
      [ "$phase" = 50 ] && phase="50 (linear)"
      echo "soxr custom ($bits bits, pass band $pass %, stop band $stop %, phase $phase)"
      ;;
    *) echo "soxr $1" ;;
  esac
}
player_words() {  # player_words QUALITY: the player's resampler setting in words
  case $1 in
    0) echo "its resampler at 109 dB (18.1 bits), pass band 96 %" ;;
    2) echo "its resampler at 180.15 dB (29.9 bits, its nearest to MPD's very high 28 bits), pass band 98 %" ;;
    *) echo "its resampler at 136.45 dB (22.67 bits, MPD's nearest being 24), pass band 98 %" ;;
  esac
}
field() {  # field LINE KEY: the value of KEY=... in a playback comparison's line
  tr ' |' '\n\n' <<<"$1" | sed -n "s/^$2=//p"
}
while IFS= read -r p; do
  [ -n "$p" ] || continue
  secs=$(cut -d'|' -f2 <<<"$p")
  out=$(cut -d'|' -f3 <<<"$p")
  f() { field "$p" "$1"; }
  soxr_text=$(soxr_words "$(f mpd_soxr)")
  player_text=$(player_words 1)
  case $out in
    null)
      where="ALSA's null plugin"
      mpd_out="its ALSA output to the same null plugin (which keeps no time: MPD writes as fast as it decodes, the player keeps real time by its own clock)"
      drops=""
      ;;
    sink)
      where="ALSA into the timed sink"
      mpd_out="its ALSA output into the same timed sink (bench/app/timed_sink_pcm.cpp: 3 x 2048 frames, clocked as a card is)"
      # The desktop program plays only the shorter lengths' rounds.
      drops="; dropouts: player $(f player_dropouts)$( [ -n "$(f desktop_dropouts)" ] && echo ", desktop $(f desktop_dropouts)"), MPD $(f mpd_dropouts)"
      ;;
    *)
      where="the virtual device"
      mpd_out="its null output synced to real time (each discards in-process on a timer)"
      drops=""
      ;;
  esac
  echo "| Real-time playback, $secs s track, through $where: CPU per audio second, vorlind-play ($player_text) $(f player_ms_per_s) ms, MPD $(f mpd_ms_per_s) ms, the floor $(f floor_ms_per_s) ms (medians of $(f runs) rounds in turn, load $(f load))$drops | MPD $mpd_version alone (its own process reaped by wait4) playing the same FLAC once through its protocol: $soxr_text, 48000:f:2, $mpd_out; the floor: the offline pipeline (decode, resample at the player's settings, mix, device callback) on the same file, run flat out in the same rounds | $(f player_over_mpd) of MPD; $(f player_over_floor) of the floor |"
  if [ -n "$(f desktop_ms_per_s)" ]; then
    echo "| the same, the desktop program playing the track (vorlind FILE): $(f desktop_ms_per_s) ms | the same MPD and floor runs | $(f desktop_over_mpd) of MPD; $(f desktop_over_floor) of the floor |"
  fi
  echo "| the same, peak RSS: vorlind-play $(f player_rss_mib) MiB$( [ -n "$(f desktop_rss_mib)" ] && echo ", vorlind $(f desktop_rss_mib) MiB"), MPD $(f mpd_rss_mib) MiB | the same MPD runs | $(f rss_player_over_mpd)$( [ -n "$(f rss_desktop_over_mpd)" ] && echo "; desktop $(f rss_desktop_over_mpd)") |"
done <"$results/playback.lines"
while IFS= read -r p; do
  [ -n "$p" ] || continue
  secs=$(cut -d'|' -f2 <<<"$p")
  f() { field "$p" "$1"; }
  echo "| The desktop program while it plays ($(player_words "$(f desktop_quality)")): signed in, its queue's one $secs s FLAC streamed from the stand-in Plex server over loopback HTTP into the timed sink, CPU per audio second from its Play to the track's end $(f desktop_ms_per_s) ms against MPD's $(f mpd_ms_per_s) ms (medians of $(f runs) pairs in turn, load $(f load)); dropouts: desktop $(f desktop_dropouts), MPD $(f mpd_dropouts) | MPD $mpd_version streaming the same address from its play command to the end, $(soxr_words "$(f mpd_soxr)"), 48000:f:2, its ALSA output into the same kind of sink | $(f desktop_over_mpd) |"
  echo "| the same, peak RSS: desktop $(f desktop_rss_mib) MiB, MPD $(f mpd_rss_mib) MiB | the same MPD runs | $(f rss_desktop_over_mpd) |"
done < <(cat "$results/desktop.lines" 2>/dev/null)
echo "| Playback under load ($(line player_load_bench 'playback under load (') | MPD at the same time, the same 60 s FLAC and soxr settings, through ALSA into a timed sink of its own with the same buffer, its start treated as the player's; a dropout is a stretch of silence the sink filled, counted once | counts side by side (no ratio) |"
echo "| Offline pipeline CPU, whole process ($(line pipeline_bench 'offline CPU per process: ')) | ffmpeg decoding the same five-minute FLAC and resampling with soxr at the pipeline's settings (22.67 bits, passband 0.98, double inside) to 48 kHz float, null muxer; a process each, in turn | $(ratio pipeline_bench 'offline CPU, pipeline / ffmpeg with the same soxr settings and float out') |"
echo "| Decoding FLAC, audio seconds per CPU second ($(line decode_bench 'decode FLAC, audio seconds per CPU second: ')) | ffmpeg -threads 1 decoding the same 30 s file 20 times over to its null muxer (child CPU time), in turn | $(ratio decode_bench 'decode FLAC speed per CPU second, decoder / ffmpeg') (higher is faster) |"
echo "| Decoding MP3 (256 kb/s), audio seconds per CPU second ($(line decode_bench 'decode MP3, audio seconds per CPU second: ')) | the same for the MP3 | $(ratio decode_bench 'decode MP3 speed per CPU second, decoder / ffmpeg') (higher is faster) |"
echo "| 1 MiB loopback download on a warm connection, time ($(line curl_uv_multi_bench '1 MiB loopback download (warm): ')) | $nginx_version on loopback sending the file with sendfile; libcurl's easy interface in the same process on a thread of its own (as the engine's loop has one), one handle keeping its connection, the same transfer options, each chunk counted by a callback as the engine's; in turn | $(ratio curl_uv_multi_bench '1 MiB loopback download (warm), engine / libcurl'); CPU $(ratio curl_uv_multi_bench '1 MiB loopback download (warm), CPU, engine / libcurl') |"
echo "| 64 MiB loopback download on a warm connection ($(line curl_uv_multi_bench '64 MiB loopback download (warm): ')) | the same for 64 MiB | $(ratio curl_uv_multi_bench '64 MiB loopback download (warm), engine / libcurl'); CPU $(ratio curl_uv_multi_bench '64 MiB loopback download (warm), CPU, engine / libcurl') |"
echo "| 64 concurrent 256 KiB downloads, warm connections ($(line curl_uv_multi_bench '64 concurrent downloads (warm connections): ')) | the same nginx; libcurl's multi interface on its own curl_multi_poll loop on a thread of its own, same transfer options, each handle freed as it finishes, connections kept from its previous run | $(ratio curl_uv_multi_bench '64 concurrent downloads (warm connections), engine / libcurl multi'); CPU $(ratio curl_uv_multi_bench '64 concurrent downloads (warm connections), CPU, engine / libcurl multi') |"
echo "| 64 concurrent 256 KiB downloads, new connections ($(line curl_uv_multi_bench '64 concurrent downloads (new connections): ')) | the same with fresh connections that are not kept, as the engine's | $(ratio curl_uv_multi_bench '64 concurrent downloads (new connections), engine / libcurl multi'); CPU $(ratio curl_uv_multi_bench '64 concurrent downloads (new connections), CPU, engine / libcurl multi') |"
echo "| Web layer, bare route, requests per second ($(line foundation_net_bench 'wrk bare route: ')) | $nginx_version, one worker, return 200 of the same 64-byte body, access log off; wrk -t2 -c64 against each in turn | $(ratio foundation_net_bench 'wrk bare route, requests per second, ours / nginx') (higher is faster) |"
echo "| Web layer, served like the companion ($(line foundation_net_bench 'wrk served (16 routes, nginx from a file, no request log): ours ')) | nginx with 16 locations, the body read from a file, access log off (the companion's route logs no request either) | $(ratio foundation_net_bench 'wrk served (16 routes, nginx from a file, no request log), requests per second, ours / nginx') (higher is faster) |"
echo "| Live audio to two receivers over loopback ($(line ovra_pair_bench 'engine: ')) | $snap_version: snapserver from a pipe, two snapclients playing through ALSA into cards clocked by the benchmark, measured from the same kind of capture: $(line ovra_pair_bench 'snapcast: ') | offsets and first sound side by side (no single ratio) |"
echo "| Live audio between two rooms, each its own process in its own network namespace, B − A where the listeners hear it over 5 minutes after lock ($(line rooms_pair_bench 'rooms vorlind: ')) | $snap_version in the same namespaces at the same time: snapserver from a pipe beside room A, a snapclient in each room playing through ALSA into a card clocked by the benchmark, measured the same way: $(line rooms_pair_bench 'rooms snapcast: ') | offsets side by side (no single ratio) |"
echo "| Expression engine, 65 x 65 per-vertex mesh, CPU | the tree evaluator (same programs) | $(ratio visualizer_expr_bench '65 x 65 per-vertex mesh, CPU, register machine / tree') |"
echo "| Loudness analysis of a 5-minute 44.1 kHz FLAC, CPU per process ($(line analysis_bench 'loudness analysis CPU per process: ')) | ffmpeg -threads 1 doing the same work at the same rate: decode, aresample to 11025 Hz (libswresample at its defaults, as the analyzer), ebur128 with sample peak, null muxer; a process each, in turn | $(ratio analysis_bench 'loudness analysis CPU, analyzer / ffmpeg at 11025 Hz') |"
for size in 640x360 1280x720 1920x1080; do
  for corpus in "shipped pack" "tests' corpus" "benchmark corpus"; do
    figures=$(line visualizer_gl_bench "frame at $size, $corpus: ")
    [ -n "$figures" ] || continue
    echo "| Visualizer frame at $size, $corpus ($figures) | a full-target textured draw with read-back on the same GL context (llvmpipe), in turn with every preset frame, CPU counted over all threads on both sides | $(ratio visualizer_gl_bench "median preset / reference at $size, $corpus") |"
  done
done
if [ -f "$results/players.lines" ]; then
  bash "$(dirname "$0")/bench-players-table.sh" "$results/players.lines"
fi
