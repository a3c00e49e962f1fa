#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/audio/dsp/resampler_processor.h"
#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/audio/dsp/swr_resampler.h"

namespace {

using player::FFmpegResampler;
using player::ResamplerProcessor;
using player::SoxrResampler;

// A sine at a whole number of hertz, its phase reduced exactly so that long signals stay
// accurate to the last bit.
double sineAt(uint32_t hz, uint64_t i, uint32_t rate, double amplitude) {
    const uint64_t k = (static_cast<uint64_t>(hz) * i) % rate;
    return amplitude * std::sin(2.0 * M_PI * static_cast<double>(k) / rate);
}

std::vector<double> resampleMono(player::Resampler& r, const std::vector<double>& in) {
    std::vector<double> out;
    std::vector<double> buf(20000);
    for (size_t pos = 0; pos < in.size(); pos += 4096) {
        const size_t n = std::min<size_t>(4096, in.size() - pos);
        size_t k = r.processDouble(in.data() + pos, n, buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    }
    size_t k = r.flushDouble(buf.data(), buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
}

struct Measure {
    double gainDb;      // the tone's level at the output against the input's
    double spuriousDb;  // everything else (images, aliases, noise) against the tone
};

// Fits the tone over one second of the output (a whole number of periods, so the fit is
// exact) and measures what is left.
Measure measureTone(const std::vector<double>& out, uint32_t hz, uint32_t rate, double amplitude) {
    const size_t begin = rate;
    const size_t end = 2 * rate;
    double xs = 0, xc = 0;
    for (size_t i = begin; i < end; ++i) {
        const uint64_t k = (static_cast<uint64_t>(hz) * i) % rate;
        const double w = 2.0 * M_PI * static_cast<double>(k) / rate;
        xs += out[i] * std::sin(w);
        xc += out[i] * std::cos(w);
    }
    const double a = 2.0 * xs / static_cast<double>(rate);
    const double b = 2.0 * xc / static_cast<double>(rate);
    double residual = 0, tone = 0;
    for (size_t i = begin; i < end; ++i) {
        const uint64_t k = (static_cast<uint64_t>(hz) * i) % rate;
        const double w = 2.0 * M_PI * static_cast<double>(k) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        residual += (out[i] - fit) * (out[i] - fit);
        tone += fit * fit;
    }
    Measure m;
    m.gainDb = 20.0 * std::log10(std::hypot(a, b) / amplitude);
    m.spuriousDb = 10.0 * std::log10(std::max(residual, 1e-300) / tone);
    return m;
}

class SoxrQuality : public ::testing::TestWithParam<uint8_t> {};

// 44.1 → 48 kHz: the full length comes out, the pass band is flat up to its design edge
// and the images of a tone near the band edge are down by about the design attenuation.
TEST_P(SoxrQuality, MeetsItsDesignFigures) {
    const uint8_t quality = GetParam();
    const SoxrResampler::QualityDesign design = SoxrResampler::design(quality);
    const double amplitude = 0.5;
    const size_t inFrames = 3 * 44100;

    const double passbandEndHz = (1.0 - design.transitionBand) * 22050.0;
    const uint32_t passTones[] = {
        100, 1000, 5000, 10000, 15000, 20000, static_cast<uint32_t>(passbandEndHz * 0.98)};
    double worstGain = 0;
    for (uint32_t hz : passTones) {
        std::vector<double> in(inFrames);
        for (size_t i = 0; i < inFrames; ++i) in[i] = sineAt(hz, i, 44100, amplitude);
        SoxrResampler r(quality);
        ASSERT_TRUE(r.configure(44100, 1, 48000, 1, 32));
        std::vector<double> out = resampleMono(r, in);
        EXPECT_NEAR(static_cast<double>(out.size()), 3.0 * 48000, 1.0) << hz << " Hz";
        ASSERT_GE(out.size(), 2u * 48000);
        Measure m = measureTone(out, hz, 48000, amplitude);
        worstGain = std::max(worstGain, std::fabs(m.gainDb));
        EXPECT_LT(std::fabs(m.gainDb), 0.01) << hz << " Hz";
        if (hz == 21000 || hz == passTones[6]) {
            // The tone nearest the band edge has its strongest image just inside the stop band.
            EXPECT_LT(m.spuriousDb, -(design.attenuationDb - 6.0)) << hz << " Hz";
        }
        RecordProperty(("spurious_" + std::to_string(hz)).c_str(), std::to_string(m.spuriousDb));
    }
    RecordProperty("worst_passband_gain_db", std::to_string(worstGain));
}

INSTANTIATE_TEST_SUITE_P(Levels, SoxrQuality, ::testing::Values(0, 1, 2));

TEST(SoxrResampler, QualityTable) {
    EXPECT_DOUBLE_EQ(SoxrResampler::design(0).attenuationDb, 109.0);
    EXPECT_DOUBLE_EQ(SoxrResampler::design(1).attenuationDb, 136.45);
    EXPECT_DOUBLE_EQ(SoxrResampler::design(2).attenuationDb, 180.15);
    EXPECT_DOUBLE_EQ(SoxrResampler::design(7).transitionBand, 0.04);
    EXPECT_DOUBLE_EQ(SoxrResampler::design(7).attenuationDb, 109.0);
    SoxrResampler r(1);
    EXPECT_STREQ(r.name(), "soxr");
    EXPECT_EQ(r.algorithm(), 1u);
}

TEST(SoxrResampler, ChannelsMapClampAndTruncate) {
    SoxrResampler r(0);
    std::vector<double> out(8192 * 2);
    EXPECT_EQ(r.processDouble(out.data(), 10, out.data(), 10), 0u);  // not configured
    ASSERT_TRUE(r.configure(44100, 1, 48000, 2, 32));
    EXPECT_FLOAT_EQ(r.getRatio(), 48000.0f / 44100.0f);

    // Mono into stereo feeds both outputs from channel 0; far over full scale clamps.
    std::vector<double> in(4096 * 3);
    for (size_t i = 0; i < in.size(); ++i) in[i] = sineAt(1000, i, 44100, 3.0);
    size_t total = 0;
    double peak = 0;
    for (size_t pos = 0; pos < in.size(); pos += 4096) {
        size_t k = r.processDouble(in.data() + pos, 4096, out.data(), 8192);
        for (size_t i = 0; i < k; ++i) {
            EXPECT_EQ(out[2 * i], out[2 * i + 1]);
            peak = std::max(peak, std::fabs(out[2 * i]));
        }
        total += k;
    }
    EXPECT_GT(total, 4096u * 3);
    EXPECT_EQ(peak, 1.0);

    // A block takes at most 4096 frames; output beyond the room waits for the next call
    // until the store behind it overflows, and only then is cut and counted.
    EXPECT_EQ(r.truncationCount(), 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.processDouble(in.data(), 8000, out.data(), 100), 100u);
    EXPECT_GT(r.truncationCount(), 0);
}

// With the room a block's share gives (ratio + 5 % + 64 frames), nothing is lost although
// soxr releases its output in bursts larger than that. The tail is flushed into the
// chain's smallest buffer (262,144 bytes).
TEST(SoxrResampler, ChainSizedRoomLosesNothing) {
    for (uint8_t quality : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        SoxrResampler r(quality);
        ASSERT_TRUE(r.configure(44100, 2, 48000, 2, 32));
        const size_t room = static_cast<size_t>(4096 * 48000.0 / 44100.0 * 1.05) + 64;
        std::vector<double> in(4096 * 2);
        std::vector<double> out(room * 2);
        std::vector<double> all;
        const size_t blocks = 40;
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < 4096; ++i)
                in[2 * i] = in[2 * i + 1] = sineAt(1000, b * 4096 + i, 44100, 0.5);
            size_t k = r.processDouble(in.data(), 4096, out.data(), room);
            all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * k));
        }
        std::vector<double> tail(262144 / 16 * 2);
        size_t k = r.flushDouble(tail.data(), tail.size() / 2);
        out = tail;
        all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * k));
        EXPECT_EQ(r.truncationCount(), 0) << int(quality);
        EXPECT_NEAR(static_cast<double>(all.size() / 2), blocks * 4096 * 48000.0 / 44100.0, 1.0)
            << int(quality);
        std::vector<double> left(all.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) left[i] = all[2 * i];
        Measure m = measureTone(left, 1000, 48000, 0.5);
        EXPECT_LT(m.spuriousDb, -100.0) << int(quality);  // a lost stretch would show here
    }
}

TEST(SoxrResampler, FlushesOncePerReset) {
    SoxrResampler r(1);
    ASSERT_TRUE(r.configure(44100, 2, 48000, 2, 32));
    std::vector<double> in(4096 * 2, 0.25);
    std::vector<double> out(20000 * 2);
    size_t produced = r.processDouble(in.data(), 4096, out.data(), 20000);
    size_t tail = r.flushDouble(out.data(), 20000);
    EXPECT_GT(tail, 0u);
    EXPECT_NEAR(static_cast<double>(produced + tail), 4096.0 * 48000 / 44100, 1.0);
    EXPECT_EQ(r.flushDouble(out.data(), 20000), 0u);
    r.reset();
    produced = r.processDouble(in.data(), 4096, out.data(), 20000);
    tail = r.flushDouble(out.data(), 20000);
    EXPECT_NEAR(static_cast<double>(produced + tail), 4096.0 * 48000 / 44100, 1.0);
}

// soxr itself with the settings the resampler gives it, ended by its own flush (a null
// input): what the resampler's drain must reproduce.
std::vector<double> soxrReference(uint32_t inRate, uint32_t outRate, uint8_t quality,
                                  const std::vector<double>& in, size_t channels) {
    soxr_t s = SoxrResampler::createSoxr(inRate, outRate, static_cast<unsigned>(channels), quality);
    EXPECT_TRUE(s);
    std::vector<double> out;
    std::vector<double> buf(65536 * channels);
    size_t fed = 0;
    const size_t frames = in.size() / channels;
    for (;;) {
        size_t idone = 0, odone = 0;
        // Only a call with the null input flushes: the call that takes the last frames may
        // give nothing (one frame in) before the tail does.
        const bool flushing = fed >= frames;
        soxr_process(s, flushing ? nullptr : in.data() + fed * channels, frames - fed, &idone,
                     buf.data(), 65536, &odone);
        fed += idone;
        out.insert(out.end(), buf.begin(),
                   buf.begin() + static_cast<std::ptrdiff_t>(odone * channels));
        if (flushing && odone == 0) break;
    }
    soxr_delete(s);
    return out;
}

// The tail at the end of the input is what soxr's own flush gives, to the last bit and
// frame: whatever the rates, quality and length, frames held back from the last block or not,
// as doubles or floats.
TEST(SoxrResampler, DrainGivesSoxrsOwnTail) {
    struct Case {
        uint32_t inRate, outRate;
        uint8_t quality;
        size_t frames, block;
        bool tightRoom;  // each block's share of room only, so frames are held at the end
    };
    const Case cases[] = {
        {44100, 48000, 1, 882000 / 20, 2048, false}, {44100, 48000, 0, 1, 4096, false},
        {44100, 48000, 2, 30001, 4096, true},        {48000, 44100, 1, 12345, 1000, false},
        {96000, 44100, 2, 50000, 4096, true},        {22050, 96000, 1, 7777, 512, false},
        {44100, 192000, 0, 20000, 4096, true},       {192000, 48000, 1, 100000, 4096, false},
    };
    for (const Case& c : cases) {
        const size_t channels = 2;
        std::vector<double> in(c.frames * channels);
        for (size_t i = 0; i < c.frames; ++i) {
            in[2 * i] = sineAt(997, i, c.inRate, 0.5);
            in[2 * i + 1] = sineAt(211, i, c.inRate, 0.4);
        }
        // Float input reaches soxr widened from its floats; float output is soxr's narrowed.
        std::vector<double> inRounded(in.size());
        for (size_t i = 0; i < in.size(); ++i)
            inRounded[i] = static_cast<double>(static_cast<float>(in[i]));
        const std::vector<double> wantDouble =
            soxrReference(c.inRate, c.outRate, c.quality, in, channels);
        const std::vector<double> wantFloat =
            soxrReference(c.inRate, c.outRate, c.quality, inRounded, channels);
        const double ratio = static_cast<double>(c.outRate) / c.inRate;
        const size_t room = c.tightRoom ? static_cast<size_t>(c.block * ratio * 1.05) + 64 : 65536;
        for (bool asFloat : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << c.inRate << " -> " << c.outRate << " q" << int(c.quality) << ", "
                         << c.frames << " frames" << (asFloat ? ", float" : ""));
            SoxrResampler r(c.quality);
            ASSERT_TRUE(r.configure(c.inRate, 2, c.outRate, 2, 32));
            std::vector<double> got;
            std::vector<double> out(65536 * channels);
            std::vector<float> inF(c.block * channels), outF(65536 * channels);
            auto keep = [&](size_t k) {
                for (size_t i = 0; i < k * channels; ++i)
                    got.push_back(asFloat ? static_cast<double>(outF[i]) : out[i]);
            };
            for (size_t pos = 0; pos < c.frames; pos += c.block) {
                const size_t n = std::min(c.block, c.frames - pos);
                if (asFloat) {
                    for (size_t i = 0; i < n * channels; ++i)
                        inF[i] = static_cast<float>(in[pos * channels + i]);
                    keep(r.processFloat(inF.data(), n, outF.data(), room));
                } else {
                    keep(r.processDouble(in.data() + pos * channels, n, out.data(), room));
                }
            }
            keep(asFloat ? r.flushFloat(outF.data(), 65536) : r.flushDouble(out.data(), 65536));
            EXPECT_EQ(r.truncationCount(), 0);
            const std::vector<double>& want = asFloat ? wantFloat : wantDouble;
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                const double w = asFloat ? static_cast<float>(want[i]) : want[i];
                ASSERT_EQ(got[i], w) << "sample " << i;
            }
        }
    }
}

// A tail longer than the room comes out over as many calls as it takes, in order and
// whole, as soxr's own flush gives it.
TEST(SoxrResampler, DrainIntoLittleRoomGivesTheRestOverMoreCalls) {
    std::vector<double> in(20000 * 2);
    for (size_t i = 0; i < 20000; ++i) in[2 * i] = in[2 * i + 1] = sineAt(440, i, 44100, 0.5);
    const std::vector<double> want = soxrReference(44100, 48000, 2, in, 2);
    SoxrResampler r(2);
    ASSERT_TRUE(r.configure(44100, 2, 48000, 2, 32));
    std::vector<double> out(65536 * 2);
    std::vector<double> got;
    for (size_t pos = 0; pos < 20000; pos += 4096) {
        const size_t k = r.processDouble(in.data() + pos * 2, std::min<size_t>(4096, 20000 - pos),
                                         out.data(), 65536);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k * 2));
    }
    ASSERT_GT(want.size() - got.size(), 200u);
    for (size_t k; (k = r.flushDouble(out.data(), 100)) > 0;) {
        ASSERT_LE(k, 100u);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k * 2));
    }
    EXPECT_EQ(r.truncationCount(), 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

// The end comes out whole at every ratio from 1 Hz in to 768 kHz in, 8 to 384 kHz out:
// the input's whole length at the output rate, however small the room, and nothing cut.
TEST(SoxrResampler, EveryRatioDrainsWhole) {
    struct Case {
        uint32_t inRate, outRate;
        uint64_t frames;
    } cases[] = {{1, 384000, 3},         {1, 8000, 5},           {3, 44100, 7},
                 {1234, 48000, 2000},    {7350, 44100, 5000},    {8000, 48000, 8000},
                 {8000, 384000, 2000},   {44100, 48000, 30000},  {384000, 8000, 40000},
                 {768000, 8000, 100000}, {768000, 384000, 50000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
        for (uint8_t quality : {uint8_t{0}, uint8_t{1}}) {
            SoxrResampler r(quality);
            ASSERT_TRUE(r.configure(c.inRate, 1, c.outRate, 1, 32));
            std::vector<double> in(static_cast<size_t>(c.frames));
            for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 2 ? 0.25 : -0.25);
            const size_t room = 4096;
            std::vector<double> out(room);
            uint64_t total = 0;
            for (size_t pos = 0; pos < in.size();) {
                const size_t n = std::min(r.maxBlock(), in.size() - pos);
                total += r.processDouble(in.data() + pos, n, out.data(), room);
                pos += n;
            }
            size_t calls = 0;
            for (size_t k; (k = r.flushDouble(out.data(), room)) > 0; ++calls) total += k;
            EXPECT_EQ(total, SoxrResampler::framesFor(c.inRate, c.outRate, c.frames));
            EXPECT_EQ(r.truncationCount(), 0);
            EXPECT_EQ(r.flushDouble(out.data(), room), 0u) << "the end is given once";
        }
    }
}

// A run of streams at one rate comes out as the resampling of the joined signal: each
// stream's own output, the first one's ringing past its end and the next one's lead-in
// summed where they overlap, is the single converter's output to the frame, and each
// stream's share is the count the run's numbering gives it.
TEST(ResamplerProcessor, AGaplessRunContinuesAcrossStreams) {
    struct Case {
        uint32_t inRate, outRate;
    } cases[] = {{44100, 48000},  {48000, 44100}, {44100, 96000}, {96000, 44100},
                 {44100, 192000}, {88200, 48000}, {8000, 48000},  {48000, 8000}};
    auto bytes = [](const std::vector<double>& v) {
        return reinterpret_cast<const uint8_t*>(v.data());
    };
    // Everything the processor gives for `in`, flush included, and its ringing after.
    auto run = [&](ResamplerProcessor<double>& p, const std::vector<double>& in,
                   std::vector<double>* tail) {
        std::vector<double> out, buf(65536 * 2);
        for (size_t pos = 0; pos < in.size(); pos += 2 * 3000) {
            const size_t n = std::min<size_t>(2 * 3000, in.size() - pos);
            const size_t k = p.process(bytes(in) + pos * 8, n * 8,
                                       reinterpret_cast<uint8_t*>(buf.data()), buf.size() * 8);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k / 8));
        }
        for (size_t k; (k = p.flush(reinterpret_cast<uint8_t*>(buf.data()), 1000 * 16)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k / 8));
        if (tail)
            for (size_t k;
                 (k = p.flushTail(reinterpret_cast<uint8_t*>(buf.data()), 1000 * 16)) > 0;)
                tail->insert(tail->end(), buf.begin(),
                             buf.begin() + static_cast<std::ptrdiff_t>(k / 8));
        return out;
    };
    for (const auto& c : cases) {
        for (uint8_t quality : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) +
                         " quality " + std::to_string(quality));
            // Two lengths that are no multiple of the grid, and a signal loud at the join.
            const size_t n1 = c.inRate / 8 + 37, n2 = c.inRate / 11 + 11, n3 = c.inRate / 13 + 5;
            std::vector<double> all((n1 + n2 + n3) * 2);
            for (size_t i = 0; i < n1 + n2 + n3; ++i) {
                all[2 * i] = sineAt(997, i, c.inRate, 0.4) + sineAt(3001, i, c.inRate, 0.3);
                all[2 * i + 1] = sineAt(1501, i, c.inRate, 0.5);
            }
            ResamplerProcessor<double> whole(c.inRate, c.outRate, quality, 2);
            const std::vector<double> want = run(whole, all, nullptr);

            std::vector<double> mix(want.size() + 65536 * 2, 0.0);
            size_t at = 0;  // where the next stream's media begins
            uint64_t phase = 0;
            size_t from = 0;
            for (size_t len : {n1, n2, n3}) {
                ResamplerProcessor<double> p(c.inRate, c.outRate, quality, 2);
                if (from > 0) ASSERT_TRUE(p.continueRun(phase));
                std::vector<double> part(
                    all.begin() + static_cast<std::ptrdiff_t>(from * 2),
                    all.begin() + static_cast<std::ptrdiff_t>((from + len) * 2));
                std::vector<double> tail;
                const std::vector<double> out = run(p, part, &tail);
                uint64_t media = 0;
                ASSERT_TRUE(p.outputFramesFor(len, media));
                const uint64_t lead = p.leadFrames();
                EXPECT_EQ(from > 0, lead > 0);
                ASSERT_EQ(out.size() / 2, lead + media) << "the lead-in, then the media";
                ASSERT_LE(lead, at);
                const size_t begin = at - static_cast<size_t>(lead);
                for (size_t i = 0; i < out.size(); ++i) mix[begin * 2 + i] += out[i];
                for (size_t i = 0; i < tail.size(); ++i)
                    mix[(at + static_cast<size_t>(media)) * 2 + i] += tail[i];
                at += static_cast<size_t>(media);
                ASSERT_TRUE(p.gridPhaseAfter(len, phase));
                from += len;
            }
            ASSERT_EQ(at, want.size() / 2) << "the streams' shares add up to the whole";
            double worst = 0;
            for (size_t i = 0; i < want.size(); ++i)
                worst = std::max(worst, std::fabs(mix[i] - want[i]));
            // soxr runs quality 0 (109 dB) in single precision, the others in double; where a
            // converter starts moves its blocks, which shows in the last bits (a few 1e-8 at
            // most in double, below a 24-bit step).
            EXPECT_LT(worst, quality == 0 ? 2e-6 : 1e-7);
        }
    }
}

// A seek restarts the converter on the grid point its reach before the target, fed with
// the stream's own input from there: from the target's frame on, the output is the run's
// from the start, frame for frame, and the count from there is the run's.
TEST(ResamplerProcessor, ASeekPreRollsAndStartsOnTheTargetsFrame) {
    struct Case {
        uint32_t inRate, outRate;
    } cases[] = {{44100, 48000}, {48000, 44100}, {44100, 96000}, {96000, 44100}};
    auto run = [](ResamplerProcessor<double>& p, const double* in, size_t frames) {
        std::vector<double> out, buf(65536 * 2);
        for (size_t pos = 0; pos < frames; pos += 3000) {
            const size_t n = std::min<size_t>(3000, frames - pos);
            const size_t k = p.process(reinterpret_cast<const uint8_t*>(in + pos * 2), n * 16,
                                       reinterpret_cast<uint8_t*>(buf.data()), buf.size() * 8);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k / 8));
        }
        for (size_t k; (k = p.flush(reinterpret_cast<uint8_t*>(buf.data()), 1000 * 16)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k / 8));
        return out;
    };
    for (const auto& c : cases) {
        for (uint8_t quality : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) +
                         " quality " + std::to_string(quality));
            const size_t frames = c.inRate * 3 / 4 + 17;
            std::vector<double> all(frames * 2);
            for (size_t i = 0; i < frames; ++i) {
                all[2 * i] = sineAt(997, i, c.inRate, 0.4) + sineAt(3001, i, c.inRate, 0.3);
                all[2 * i + 1] = sineAt(1501, i, c.inRate, 0.5);
            }
            ResamplerProcessor<double> p(c.inRate, c.outRate, quality, 2);
            const std::vector<double> want = run(p, all.data(), frames);
            for (uint64_t target : {uint64_t{0}, uint64_t{1}, uint64_t{146}, uint64_t{1237},
                                    uint64_t{c.inRate / 3 + 73}, uint64_t{frames - 555}}) {
                SCOPED_TRACE("target " + std::to_string(target));
                p.reset();
                const uint64_t preroll = p.seekPrerollFrames(target);
                ASSERT_LE(preroll, target);
                const uint64_t from = target - preroll;
                uint64_t next = 0;
                ASSERT_TRUE(p.restartAt(from, target, next));
                EXPECT_EQ(next, SoxrResampler::framesFor(c.inRate, c.outRate, target));
                const std::vector<double> out = run(p, all.data() + from * 2, frames - from);
                ASSERT_EQ(out.size() / 2 + next, want.size() / 2) << "the rest of the run's count";
                double worst = 0;
                size_t worstAt = 0;
                for (size_t i = 0; i < out.size(); ++i) {
                    const double e = std::fabs(out[i] - want[next * 2 + i]);
                    if (e > worst) worst = e, worstAt = i / 2;
                }
                // As across a join: where a converter starts shows in the last bits only.
                EXPECT_LT(worst, quality == 0 ? 2e-6 : 1e-7) << "worst at " << worstAt;
            }
        }
    }
}

// After a seek the converter starts again on the next grid point: the count from there is
// exact, and the rest of the stream makes the frames its numbering leaves.
TEST(ResamplerProcessor, ARestartLandsOnTheGrid) {
    ResamplerProcessor<double> p(44100, 48000, 1, 2);
    const size_t frames = 44100;
    std::vector<double> in(frames * 2, 0.1);
    uint64_t total = 0;
    ASSERT_TRUE(p.outputFramesFor(frames, total));
    for (uint64_t seekTo : {uint64_t{0}, uint64_t{1}, uint64_t{146}, uint64_t{147}, uint64_t{22050},
                            uint64_t{44000}}) {
        SCOPED_TRACE(seekTo);
        p.reset();
        uint64_t next = 0;
        ASSERT_TRUE(p.restartAt(seekTo, seekTo, next));
        std::vector<double> out(70000 * 2);
        size_t given = p.process(reinterpret_cast<const uint8_t*>(in.data() + seekTo * 2),
                                 (frames - seekTo) * 16, reinterpret_cast<uint8_t*>(out.data()),
                                 out.size() * 8) /
                       16;
        for (size_t k; (k = p.flush(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8)) > 0;)
            given += k / 16;
        EXPECT_EQ(next + given, total);
        EXPECT_LE(next, (seekTo + 146) * 48000 / 44100 + 1);
    }
    // A grid longer than the seek may move the start by: no exact count.
    ResamplerProcessor<double> long_(44101, 48000, 1, 2);
    uint64_t next = 0;
    EXPECT_FALSE(long_.restartAt(1, 1, next));
}

TEST(FFmpegResampler, ConvertsAndDrainsOnce) {
    FFmpegResampler r;
    EXPECT_STREQ(r.name(), "FFmpeg SWR");
    EXPECT_EQ(r.algorithm(), 2u);
    std::vector<double> out(20000 * 2);
    EXPECT_EQ(r.processDouble(out.data(), 10, out.data(), 10), 0u);
    ASSERT_TRUE(r.configure(44100, 2, 48000, 2, 32));
    std::vector<double> in(44100 * 2);
    for (size_t i = 0; i < 44100; ++i) in[2 * i] = in[2 * i + 1] = sineAt(1000, i, 44100, 0.5);
    size_t total = 0;
    for (size_t pos = 0; pos < 44100; pos += 4410)
        total += r.processDouble(in.data() + 2 * pos, 4410, out.data(), 20000);
    size_t tail = r.flushDouble(out.data(), 20000);
    EXPECT_NEAR(static_cast<double>(total + tail), 48000.0, 2.0);
    EXPECT_EQ(r.flushDouble(out.data(), 20000), 0u);

    std::vector<int16_t> s16(4410 * 2, 1000);
    std::vector<int16_t> o16(8000 * 2);
    EXPECT_GT(r.process(s16.data(), 4410, o16.data(), 8000), 0u);
}

TEST(ResamplerProcessor, PassesThroughEqualRates) {
    for (uint32_t target : {44100u, 0u}) {
        ResamplerProcessor<double> p(44100, target, 1, 2);
        std::vector<double> in(200);
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.001 * static_cast<double>(i);
        std::vector<double> out(200);
        const size_t bytes = p.process(reinterpret_cast<const uint8_t*>(in.data()), 1600,
                                       reinterpret_cast<uint8_t*>(out.data()), 1600);
        EXPECT_EQ(bytes, 1600u);
        EXPECT_EQ(out, in);
        EXPECT_EQ(p.resampler(), nullptr);
        std::vector<player::AudioStage> stages(1);
        p.appendAudioStage(stages);
        EXPECT_EQ(stages.size(), 1u);
        EXPECT_EQ(p.flush(reinterpret_cast<uint8_t*>(out.data()), 1600), 0u);
        EXPECT_EQ(p.getOutputFormat({44100, 2, 64}),
                  (player::AudioFormat{target ? target : 44100, 2, 64}));
    }
}

TEST(ResamplerProcessor, ConvertsInBlocksAndDescribesItself) {
    for (uint8_t quality : {uint8_t{1}, uint8_t{255}}) {
        ResamplerProcessor<double> p(44100, 48000, quality, 2);
        const size_t frames = 10000;
        std::vector<double> in(frames * 2);
        for (size_t i = 0; i < frames; ++i) in[2 * i] = in[2 * i + 1] = sineAt(440, i, 44100, 0.5);
        std::vector<double> out(12000 * 2);
        size_t bytes = p.process(reinterpret_cast<const uint8_t*>(in.data()), in.size() * 8,
                                 reinterpret_cast<uint8_t*>(out.data()), out.size() * 8);
        size_t tail = p.flush(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8);
        EXPECT_EQ(p.flush(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8), 0u);
        EXPECT_NEAR(static_cast<double>((bytes + tail) / 16), frames * 48000.0 / 44100.0, 2.0);
        ASSERT_NE(p.resampler(), nullptr);
        EXPECT_STREQ(p.resampler()->name(), quality == 255 ? "FFmpeg SWR" : "soxr");

        std::vector<player::AudioStage> stages(1);
        stages[0].output = player::StageFormat::from({44100, 2, 64});
        p.appendAudioStage(stages);
        ASSERT_EQ(stages.size(), 2u);
        EXPECT_EQ(stages[1].type, player::kStageResampler);
        EXPECT_EQ(stages[1].input.sampleRate, 44100u);
        EXPECT_EQ(stages[1].output.sampleRate, 48000u);
        EXPECT_EQ(stages[1].resamplerKind, quality == 255 ? 2 : 1);

        p.reset();
        EXPECT_GT(p.process(reinterpret_cast<const uint8_t*>(in.data()), in.size() * 8,
                            reinterpret_cast<uint8_t*>(out.data()), out.size() * 8),
                  0u);
        EXPECT_GT(p.flush(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8), 0u);
        // Less than one frame of room or input produces nothing.
        EXPECT_EQ(p.process(reinterpret_cast<const uint8_t*>(in.data()), 8,
                            reinterpret_cast<uint8_t*>(out.data()), 1600),
                  0u);
    }
}

}  // namespace
