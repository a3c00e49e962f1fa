#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vtest {

// One output's capture laid on the monotonic clock: each block of the capture with the
// moment it was due on the device (a virtual device's deadline, a clocked sink's tick), and
// the device's latency, after which the block's first frame is heard. Two captures taken
// this way on one host can be compared by when their listeners heard the same music.
//
// A device plays at its own clock's pace, which is its blocks' pace on the monotonic clock:
// a frame is heard when the device would be due the frame `latency` after it, on the line
// through the blocks about it. (At the nominal rate, a card 80 ppm slow with a 50 ms latency
// would be heard 4 µs earlier than it is, and two such cards compared by a few µs that are
// not theirs.) Blocks further apart than their frames take at about the nominal rate (the
// device stopped and started again) are not joined: there the nominal rate stands.
struct HeardCapture {
    struct Block {
        uint64_t frame = 0;
        int64_t dueNs = 0;
    };
    std::vector<float> mono;  // the first channel
    std::vector<Block> blocks;
    uint32_t rate = 48000;
    uint32_t latency = 0;

    bool empty() const { return mono.empty() || blocks.empty(); }

    // Monotonic seconds at which frame `f` of the capture was heard.
    double secondsAt(double f) const {
        if (blocks.empty()) return NAN;
        const double g = f + latency;
        auto it = std::upper_bound(blocks.begin(), blocks.end(), g, [](double v, const Block& b) {
            return v < static_cast<double>(b.frame);
        });
        const size_t j = it == blocks.begin() ? 0 : static_cast<size_t>(it - blocks.begin()) - 1;
        return dueSeconds(j) + (g - static_cast<double>(blocks[j].frame)) * secondsPerFrame(j);
    }
    // The capture frame heard at monotonic `seconds` (fractional).
    double frameAt(double seconds) const {
        if (blocks.empty()) return NAN;
        auto it = std::upper_bound(
            blocks.begin(), blocks.end(), seconds,
            [](double v, const Block& b) { return v < static_cast<double>(b.dueNs) * 1e-9; });
        const size_t j = it == blocks.begin() ? 0 : static_cast<size_t>(it - blocks.begin()) - 1;
        return static_cast<double>(blocks[j].frame) +
               (seconds - dueSeconds(j)) / secondsPerFrame(j) - latency;
    }
    // The first heard second with sound (a run of 10 ms above the level) from `after` on, NaN
    // without one.
    double firstSoundSeconds(float level = 0.01f, double after = -1e300) const {
        const size_t run = rate / 100;
        size_t loud = 0;
        const double start = after > -1e300 ? std::max(0.0, std::ceil(frameAt(after))) : 0.0;
        if (std::isnan(start)) return NAN;
        for (size_t i = static_cast<size_t>(start); i < mono.size(); ++i) {
            loud = std::fabs(mono[i]) > level ? loud + 1 : 0;
            if (loud >= run / 4 && i >= run) return secondsAt(static_cast<double>(i + 1 - loud));
        }
        return NAN;
    }
    double endSeconds() const { return secondsAt(static_cast<double>(mono.size())); }

private:
    double dueSeconds(size_t j) const { return static_cast<double>(blocks[j].dueNs) * 1e-9; }
    // The pace from block j on: to the next block when it follows on, else (the last block,
    // or a device that stopped between them) the one before it, else the nominal rate.
    double secondsPerFrame(size_t j) const {
        const double nominal = 1.0 / rate;
        for (size_t k : {j, j > 0 ? j - 1 : j}) {
            if (k + 1 >= blocks.size()) continue;
            const double frames =
                static_cast<double>(blocks[k + 1].frame) - static_cast<double>(blocks[k].frame);
            const double per = (dueSeconds(k + 1) - dueSeconds(k)) / frames;
            if (frames > 0 && std::fabs(per / nominal - 1) <= 0.01) return per;
        }
        return nominal;
    }
};

struct HeardOffset {
    double ms = NAN;   // B − A: positive when B plays the music later
    double score = 0;  // normalised correlation at the peak, 1 for the same music
};

namespace heard_detail {

inline double dot(const float* a, const float* b, size_t n, size_t step = 1) {
    double s = 0;
    for (size_t i = 0; i < n; i += step) s += static_cast<double>(a[i]) * b[i];
    return s;
}

}  // namespace heard_detail

// Where b plays the music that a plays in its window heard at `seconds`: b's frames are
// searched `maxLagMs` either way of those heard at the same moment, coarsely first (every
// fourth lag), then to the sample, and between samples by a parabola through the peak.
inline HeardOffset heardOffset(const HeardCapture& a, const HeardCapture& b, double seconds,
                               size_t window = 4096, double maxLagMs = 20) {
    HeardOffset out;
    const double fa = std::floor(a.frameAt(seconds));
    const double fb = std::floor(b.frameAt(seconds));
    const int maxLag = static_cast<int>(maxLagMs * b.rate / 1000);
    if (!(fa >= 0) || !(fb - maxLag - 4 >= 0) ||
        fa + static_cast<double>(window) > static_cast<double>(a.mono.size()) ||
        fb + maxLag + 4 + static_cast<double>(window) > static_cast<double>(b.mono.size()))
        return out;
    const float* wa = a.mono.data() + static_cast<size_t>(fa);
    const double energyA = heard_detail::dot(wa, wa, window);
    if (energyA <= 1e-9) return out;
    auto score = [&](int lag, size_t step) {
        const float* wb = b.mono.data() + static_cast<size_t>(fb + lag);
        return heard_detail::dot(wa, wb, window, step);
    };
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -maxLag; lag <= maxLag; lag += 4) {
        const double s = score(lag, 2);
        if (s > bestScore) bestScore = s, best = lag;
    }
    const int centre = best;
    bestScore = -1e300;
    for (int lag = std::max(-maxLag, centre - 4); lag <= std::min(maxLag, centre + 4); ++lag) {
        const double s = score(lag, 1);
        if (s > bestScore) bestScore = s, best = lag;
    }
    double refined = best;
    if (best > -maxLag && best < maxLag) {
        const double l = score(best - 1, 1), c = bestScore, r = score(best + 1, 1);
        const double d = l - 2 * c + r;
        if (d < 0) refined = best + 0.5 * (l - r) / d;
    }
    const float* wb = b.mono.data() + static_cast<size_t>(fb + best);
    const double energyB = heard_detail::dot(wb, wb, window);
    out.score = energyB > 0 ? bestScore / std::sqrt(energyA * energyB) : 0;
    out.ms = (b.secondsAt(fb + refined) - a.secondsAt(fa)) * 1000.0;
    return out;
}

// B − A every `step` seconds over [from, to), windows the correlation does not find (score
// below `minScore`: silence, or other music) left out.
inline std::vector<double> heardOffsets(const HeardCapture& a, const HeardCapture& b, double from,
                                        double to, double step = 0.25, double maxLagMs = 20,
                                        double minScore = 0.9) {
    std::vector<double> out;
    for (double t = from; t < to; t += step) {
        const HeardOffset o = heardOffset(a, b, t, 4096, maxLagMs);
        if (!std::isnan(o.ms) && o.score >= minScore) out.push_back(o.ms);
    }
    return out;
}

// B's pitch against A's over [from, to), in ppm: how fast B − A moves, as the median of the
// slopes between every two of its values `step` apart that no jump lies between (B − A moving
// by more than `jumpMs` from one value to the next: a step by whole frames, B following a
// move of a device, which is not a pitch). `jumps` counts those steps.
inline double heardPitchPpm(const HeardCapture& a, const HeardCapture& b, double from, double to,
                            double step = 0.05, double maxLagMs = 20, int* jumps = nullptr,
                            double jumpMs = 0.02) {
    struct Point {
        double t, ms;
        int segment;
    };
    std::vector<Point> points;
    int segment = 0;
    for (double t = from; t < to; t += step) {
        const HeardOffset o = heardOffset(a, b, t, 4096, maxLagMs);
        if (std::isnan(o.ms) || o.score < 0.9) continue;
        if (!points.empty() && std::fabs(o.ms - points.back().ms) > jumpMs) ++segment;
        points.push_back({t, o.ms, segment});
    }
    if (jumps) *jumps = segment;
    std::vector<double> slopes;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size() && points[j].segment == points[i].segment; ++j)
            slopes.push_back((points[j].ms - points[i].ms) / (points[j].t - points[i].t) * 1000.0);
    if (slopes.empty()) return NAN;
    std::nth_element(slopes.begin(),
                     slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2), slopes.end());
    return slopes[slopes.size() / 2];
}

// The q-quantile (0..1) of |values|.
inline double absQuantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    for (double& v : values) v = std::fabs(v);
    std::sort(values.begin(), values.end());
    const size_t i =
        std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
    return values[i];
}

// Where in `source` (mono) each window of `capture` (mono) begins, every `step` frames from
// `from` on: the capture frame less the source frame. The first window is searched
// `firstLag` around `expected` (every fourth lag, then to the sample), each later one
// `maxLag` around the last found. Windows without sound are INT64_MIN.
inline std::vector<int64_t> sourceLags(const std::vector<float>& capture,
                                       const std::vector<float>& source, size_t from, size_t to,
                                       int64_t expected, int firstLag, size_t step = 2400,
                                       size_t window = 2048, int maxLag = 4800) {
    std::vector<int64_t> lags;
    int64_t last = expected;
    bool found = false;
    auto scoreAt = [&](const float* w, size_t at, int64_t lag) {
        const int64_t s0 = static_cast<int64_t>(at) - lag;
        if (s0 < 0 || s0 + static_cast<int64_t>(window) > static_cast<int64_t>(source.size()))
            return -1e300;
        return heard_detail::dot(w, source.data() + s0, window);
    };
    for (size_t at = from; at + window <= std::min(to, capture.size()); at += step) {
        const float* w = capture.data() + at;
        const double e = heard_detail::dot(w, w, window);
        if (e < 1e-6 * static_cast<double>(window)) {
            lags.push_back(INT64_MIN);
            continue;
        }
        int64_t best = INT64_MIN;
        double bestScore = -1e300;
        int64_t lo = last - maxLag, hi = last + maxLag;
        if (!found) {
            for (int64_t lag = last - firstLag; lag <= last + firstLag; lag += 4) {
                const double s = scoreAt(w, at, lag);
                if (s > bestScore) bestScore = s, best = lag;
            }
            if (best == INT64_MIN) {
                lags.push_back(INT64_MIN);
                continue;
            }
            lo = best - 4;
            hi = best + 4;
            bestScore = -1e300;
        }
        for (int64_t lag = lo; lag <= hi; ++lag) {
            const double s = scoreAt(w, at, lag);
            if (s > bestScore) bestScore = s, best = lag;
        }
        lags.push_back(best);
        if (best != INT64_MIN) {
            last = best;
            found = true;
        }
    }
    return lags;
}

// Where the lags of sourceLags change: the window and by how many frames (more: the capture
// put something in that is not the music, a gap or a repeat; fewer: music was lost).
struct LagBreak {
    size_t window = 0;
    int64_t frames = 0;
};
inline std::vector<LagBreak> lagBreaks(const std::vector<int64_t>& lags) {
    std::vector<LagBreak> out;
    int64_t last = INT64_MIN;
    for (size_t i = 0; i < lags.size(); ++i) {
        if (lags[i] == INT64_MIN) continue;
        if (last != INT64_MIN && lags[i] != last) out.push_back({i, lags[i] - last});
        last = lags[i];
    }
    return out;
}

// A capture's output against its music over the heard seconds [from, to): one window of
// 2048 frames every 50 ms located in `source` (a first channel, from its first frame), and
// where that location moved.
struct MusicBreaks {
    static constexpr size_t kStep = 2400;
    size_t fromFrame = 0;
    std::vector<LagBreak> breaks;
    // When the window of a break was heard.
    double secondsOf(const HeardCapture& c, const LagBreak& b) const {
        return c.secondsAt(static_cast<double>(fromFrame + b.window * kStep));
    }
};
inline MusicBreaks musicBreaks(const HeardCapture& c, const std::vector<float>& source, double from,
                               double to) {
    MusicBreaks out;
    out.fromFrame = static_cast<size_t>(std::max(0.0, c.frameAt(from)));
    const size_t end = static_cast<size_t>(std::max(0.0, c.frameAt(to)));
    out.breaks = lagBreaks(sourceLags(c.mono, source, out.fromFrame, end,
                                      static_cast<int64_t>(out.fromFrame), 96000,
                                      MusicBreaks::kStep, 2048, 48));
    return out;
}

// A 32-bit float or 16-bit PCM WAV file's first channel, with its rate and channel count.
inline bool readWavMono(const std::string& path, std::vector<float>& mono, uint32_t& rate,
                        uint16_t* channelsOut = nullptr) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char riff[12];
    bool ok = std::fread(riff, 1, 12, f) == 12 && std::memcmp(riff, "RIFF", 4) == 0;
    uint16_t format = 0, channels = 0, bits = 0;
    while (ok) {
        char id[4];
        uint32_t size = 0;
        if (std::fread(id, 1, 4, f) != 4 || std::fread(&size, 4, 1, f) != 1) {
            ok = false;
            break;
        }
        if (std::memcmp(id, "fmt ", 4) == 0) {
            std::vector<uint8_t> fmt(size);
            if (std::fread(fmt.data(), 1, size, f) != size || size < 16) {
                ok = false;
                break;
            }
            std::memcpy(&format, &fmt[0], 2);
            std::memcpy(&channels, &fmt[2], 2);
            std::memcpy(&rate, &fmt[4], 4);
            std::memcpy(&bits, &fmt[14], 2);
            // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format's first bytes.
            if (format == 0xFFFE && size >= 26) std::memcpy(&format, &fmt[24], 2);
            continue;
        }
        if (std::memcmp(id, "data", 4) != 0) {
            std::fseek(f, size, SEEK_CUR);
            continue;
        }
        if (channels == 0) {
            ok = false;
            break;
        }
        const size_t bytes = bits / 8;
        std::vector<uint8_t> data(size);
        const size_t got = std::fread(data.data(), 1, size, f);
        const size_t frames = got / (bytes * channels);
        mono.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            const uint8_t* p = data.data() + i * bytes * channels;
            if (format == 3 && bits == 32) {
                std::memcpy(&mono[i], p, 4);
            } else if (bits == 16) {
                int16_t v;
                std::memcpy(&v, p, 2);
                mono[i] = static_cast<float>(v) / 32768.0f;
            } else {
                ok = false;
                break;
            }
        }
        break;
    }
    std::fclose(f);
    if (channelsOut) *channelsOut = channels;
    return ok && !mono.empty();
}

// Writes `capture` as readHeardCapture reads it: a mono 32-bit float WAV file and its block
// record beside it.
inline bool writeHeardCapture(const std::string& wav, const HeardCapture& capture) {
    FILE* f = std::fopen(wav.c_str(), "wb");
    if (!f) return false;
    const uint32_t data = static_cast<uint32_t>(capture.mono.size() * 4);
    const uint32_t riffSize = 36 + data, fmtSize = 16, byteRate = capture.rate * 4;
    const uint16_t format = 3, channels = 1, align = 4, bits = 32;
    bool ok = std::fwrite("RIFF", 1, 4, f) == 4 && std::fwrite(&riffSize, 4, 1, f) == 1 &&
              std::fwrite("WAVEfmt ", 1, 8, f) == 8 && std::fwrite(&fmtSize, 4, 1, f) == 1 &&
              std::fwrite(&format, 2, 1, f) == 1 && std::fwrite(&channels, 2, 1, f) == 1 &&
              std::fwrite(&capture.rate, 4, 1, f) == 1 && std::fwrite(&byteRate, 4, 1, f) == 1 &&
              std::fwrite(&align, 2, 1, f) == 1 && std::fwrite(&bits, 2, 1, f) == 1 &&
              std::fwrite("data", 1, 4, f) == 4 && std::fwrite(&data, 4, 1, f) == 1 &&
              std::fwrite(capture.mono.data(), 4, capture.mono.size(), f) == capture.mono.size();
    ok = std::fclose(f) == 0 && ok;
    FILE* b = std::fopen((wav + ".blocks").c_str(), "w");
    if (!b) return false;
    std::fprintf(b, "# rate %u latency %u\n", capture.rate, capture.latency);
    for (const auto& block : capture.blocks)
        std::fprintf(b, "%llu %lld\n", static_cast<unsigned long long>(block.frame),
                     static_cast<long long>(block.dueNs));
    return std::fclose(b) == 0 && ok;
}

// A capture written by a virtual device: "<wav>" and its block record "<wav>.blocks".
inline bool readHeardCapture(const std::string& wav, HeardCapture& out) {
    if (!readWavMono(wav, out.mono, out.rate)) return false;
    FILE* f = std::fopen((wav + ".blocks").c_str(), "r");
    if (!f) return false;
    unsigned rate = 0, latency = 0;
    if (std::fscanf(f, "# rate %u latency %u", &rate, &latency) != 2) {
        std::fclose(f);
        return false;
    }
    out.latency = latency;
    unsigned long long frame = 0;
    long long due = 0;
    while (std::fscanf(f, "%llu %lld", &frame, &due) == 2) out.blocks.push_back({frame, due});
    std::fclose(f);
    return !out.blocks.empty();
}

}  // namespace vtest
