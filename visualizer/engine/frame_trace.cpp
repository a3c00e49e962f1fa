/*
 * Formats the audio analysis, the per-frame variables and the random values as trace text.
 * traceAudioInputs hands its numbers to traceWaveStats together with both waveform channels, while
 * traceFrameVariables prints two tab-separated lines itself. Both carry the frame count, time and
 * frame rate, so lines of the same frame can be matched. Neither function tests here whether
 * tracing is on.
 */
#include "visualizer/engine/frame_trace.h"

#include <cstdio>

#include "visualizer/engine/diagnostics.h"

namespace visualizer {

void traceAudioInputs(const AudioInputsFeed& feed, uint32_t frameCount, double time, float fps) {
    // The analyzer may be null while the frame is still there; its fields are then printed as 0,
    // so the line keeps the same keys.
    const AudioAnalyzer* a = feed.analyzer();
    const AudioFrame& f = feed.frame();
    char extra[1024];
    // Nine significant digits are enough to recover a float exactly. At about 15 characters a
    // number, the 17 floats and two offsets with their names fit well within the buffer; snprintf
    // would cut off anything longer.
    std::snprintf(extra, sizeof extra,
                  "bass=%.9g mid=%.9g treb=%.9g bass_att=%.9g mid_att=%.9g treb_att=%.9g "
                  "vol=%.9g vol_att=%.9g imm0=%.9g imm1=%.9g imm2=%.9g avg0=%.9g avg1=%.9g "
                  "avg2=%.9g long0=%.9g long1=%.9g long2=%.9g align_l=%d align_r=%d",
                  double(f.bass), double(f.mid), double(f.treb), double(f.bass_att),
                  double(f.mid_att), double(f.treb_att), double(f.vol), double(f.vol_att),
                  a ? double(a->immediate[0]) : 0.0, a ? double(a->immediate[1]) : 0.0,
                  a ? double(a->immediate[2]) : 0.0, a ? double(a->shortAverage[0]) : 0.0,
                  a ? double(a->shortAverage[1]) : 0.0, a ? double(a->shortAverage[2]) : 0.0,
                  a ? double(a->longAverage[0]) : 0.0, a ? double(a->longAverage[1]) : 0.0,
                  a ? double(a->longAverage[2]) : 0.0, a ? a->lastAlignOffset[0] : 0,
                  a ? a->lastAlignOffset[1] : 0);
    traceWaveStats("portable", "audio", frameCount, time, fps, f.waveform[0].data(),
                   f.waveform[1].data(), kWaveformSamples, extra);
}

void traceFrameVariables(const FrameVars& v, const FrameInputs& in, const FrameRandoms& randoms,
                         uint32_t frameCount, float fps) {
    const double t = in.engineTime;
    // The rate printed is the caller's, not the one in the inputs.
    const double f = fps;
    // Arguments are matched to the format by position alone, so a new value needs its name and its
    // argument at the same place in both lists. Some keys differ from their fields: gamma is
    // gammaadj, vol_pf is vol2, and pf_time and pf_fps are the preset's own variables beside the
    // engine's time and rate in the leading columns. The text ends without a newline because the q
    // values continue the line.
    milkdropTracePrintf(
        "portable\tframevars\t%u\t%.9g\t%.9g\tbass=%.9g mid=%.9g treb=%.9g bass_att=%.9g "
        "mid_att=%.9g treb_att=%.9g zoom=%.9g zoomexp=%.9g rot=%.9g warp=%.9g cx=%.9g cy=%.9g "
        "dx=%.9g dy=%.9g sx=%.9g sy=%.9g decay=%.9g gamma=%.9g wrap=%.9g wave_a=%.9g "
        "wave_r=%.9g wave_g=%.9g wave_b=%.9g wave_x=%.9g wave_y=%.9g wave_mode=%.9g "
        "wave_mystery=%.9g mv_x=%.9g mv_y=%.9g mv_dx=%.9g mv_dy=%.9g mv_l=%.9g mv_r=%.9g "
        "mv_g=%.9g mv_b=%.9g mv_a=%.9g pf_time=%.9g pf_fps=%.9g beat=%.9g avg=%.9g "
        "peak=%.9g t0=%.9g t1=%.9g index=%.9g index2=%.9g index3=%.9g dec_med=%.9g "
        "dec_slow=%.9g is_beat=%.9g is_beat2=%.9g vol_pf=%.9g p2=%.9g",
        frameCount, t, f, in.bands[0], in.bands[1], in.bands[2], in.bands[3], in.bands[4],
        in.bands[5], traceValue(v.zoom), traceValue(v.zoomexp), traceValue(v.rot),
        traceValue(v.warp), traceValue(v.cx), traceValue(v.cy), traceValue(v.dx), traceValue(v.dy),
        traceValue(v.sx), traceValue(v.sy), traceValue(v.decay), traceValue(v.gammaadj),
        traceValue(v.wrap), traceValue(v.wave_a), traceValue(v.wave_r), traceValue(v.wave_g),
        traceValue(v.wave_b), traceValue(v.wave_x), traceValue(v.wave_y), traceValue(v.wave_mode),
        traceValue(v.wave_mystery), traceValue(v.mv_x), traceValue(v.mv_y), traceValue(v.mv_dx),
        traceValue(v.mv_dy), traceValue(v.mv_l), traceValue(v.mv_r), traceValue(v.mv_g),
        traceValue(v.mv_b), traceValue(v.mv_a), traceValue(v.time), traceValue(v.fps),
        traceValue(v.beat), traceValue(v.avg), traceValue(v.peak), traceValue(v.t0),
        traceValue(v.t1), traceValue(v.index), traceValue(v.index2), traceValue(v.index3),
        traceValue(v.dec_med), traceValue(v.dec_slow), traceValue(v.is_beat),
        traceValue(v.is_beat2), traceValue(v.vol2), traceValue(v.p2));
    // Names count from 1 while the array counts from 0: q[0] is printed as q1 and q[31] as q32.
    for (std::size_t i = 0; i < 32; ++i)
        milkdropTracePrintf(" q%zu=%.9g", i + 1, traceValue(v.q[i]));
    // Ends the line begun above; another trace print before this point would land in the middle of
    // it.
    milkdropTracePrintf("\n");
    const auto& p = randoms.preset();
    const auto& fr = randoms.frame();
    const auto& s = randoms.start();
    // Repeats the frame, time and rate columns of the variables' line, so the two can be joined on
    // them.
    milkdropTracePrintf(
        "portable\trandom\t%u\t%.9g\t%.9g\trand_preset=%.9g,%.9g,%.9g,%.9g "
        "rand_frame=%.9g,%.9g,%.9g,%.9g rand_start=%.9g,%.9g,%.9g,%.9g\n",
        frameCount, t, f, double(p[0]), double(p[1]), double(p[2]), double(p[3]), double(fr[0]),
        double(fr[1]), double(fr[2]), double(fr[3]), double(s[0]), double(s[1]), double(s[2]),
        double(s[3]));
}

}  // namespace visualizer
