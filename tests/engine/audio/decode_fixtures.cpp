/*
 * Synthesizes known sine tones and writes them as WAV or DSF, then measures how much of such a
 * tone is present in a block of float samples. The two writers build the whole file in a byte
 * vector with little-endian helpers before a single write to disk. ffmpeg, run through the shell,
 * converts files to other formats. Success is reported as a bool, and no state is kept between
 * calls.
 */
#include "tests/engine/audio/decode_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dtest {

namespace {

// Low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

bool writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may reach
    // the disk only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::vector<int16_t> makePcm(size_t frames, int channels, uint32_t rate) {
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    uint32_t lcg = 12345;
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Unsigned wraparound is the modulus, and the fixed seed makes each run give identical
            // samples. The state advances per channel, so channels get different noise.
            lcg = lcg * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 0.01;
            const double tone =
                kToneAmplitude * std::sin(2.0 * M_PI * toneHz(c) * static_cast<double>(i) / rate);
            // The peak is about (0.4 + 0.005) * 32767 = 13270, well inside the 16-bit range.
            pcm[i * channels + c] = static_cast<int16_t>(std::lround((tone + noise) * 32767.0));
        }
    }
    return pcm;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& pcm, int channels,
              uint32_t rate) {
    std::vector<uint8_t> b;
    const uint32_t dataBytes = static_cast<uint32_t>(pcm.size() * 2);
    putTag(b, "RIFF");
    // The RIFF size omits its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the data
    // header make 36.
    put32(b, 36 + dataBytes);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, static_cast<uint16_t>(channels));
    put32(b, rate);
    put32(b, rate * static_cast<uint32_t>(channels) * 2);
    put16(b, static_cast<uint16_t>(channels * 2));
    put16(b, 16);
    putTag(b, "data");
    put32(b, dataBytes);
    for (int16_t s : pcm) put16(b, static_cast<uint16_t>(s));
    return writeAll(path, b);
}

bool writeDsf(const std::string& path, int channels, double seconds, double toneHz,
              double amplitude) {
    const uint32_t bitRate = 2822400;
    const uint64_t samples = static_cast<uint64_t>(seconds * bitRate);  // 1-bit samples per channel
    const size_t block = 4096;
    // Rounds up to whole blocks: one second is 352800 bytes per channel, so 87 blocks, the last
    // padded with zeros.
    const size_t blocks = static_cast<size_t>((samples / 8 + block - 1) / block);
    std::vector<std::vector<uint8_t>> ch(static_cast<size_t>(channels),
                                         std::vector<uint8_t>(blocks * block, 0));
    for (int c = 0; c < channels; ++c) {
        double i1 = 0, i2 = 0, y = 0;
        for (uint64_t n = 0; n < samples; ++n) {
            const double x =
                amplitude * std::sin(2.0 * M_PI * toneHz * static_cast<double>(n) / bitRate);
            // y still holds the previous output bit here, which both integrators subtract as
            // feedback. With zero input the bits begin 1, 0, 0, 1.
            i1 += x - y;
            i2 += i1 - y;
            y = i2 >= 0 ? 1.0 : -1.0;
            // Sample 10 lands in bit 2 of byte 1.
            if (y > 0) ch[c][n / 8] |= static_cast<uint8_t>(1u << (n % 8));  // LSB first
        }
    }
    const uint64_t dataBytes =
        static_cast<uint64_t>(blocks) * block * static_cast<uint64_t>(channels);
    std::vector<uint8_t> b;
    putTag(b, "DSD ");
    put64(b, 28);
    put64(b, 28 + 52 + 12 + dataBytes);
    put64(b, 0);
    putTag(b, "fmt ");
    put64(b, 52);
    put32(b, 1);                      // format version
    put32(b, 0);                      // DSD raw
    put32(b, channels == 1 ? 1 : 2);  // channel type: mono or stereo
    put32(b, static_cast<uint32_t>(channels));
    put32(b, bitRate);
    put32(b, 1);  // bits per sample: LSB first
    // Counts samples per channel without the block padding, so a reader can tell where the audio
    // ends.
    put64(b, samples);
    put32(b, static_cast<uint32_t>(block));
    put32(b, 0);
    putTag(b, "data");
    // Unlike in the WAV, the chunk size includes its own 12-byte header.
    put64(b, 12 + dataBytes);
    // Channels alternate by whole block, not by sample.
    for (size_t k = 0; k < blocks; ++k) {
        for (int c = 0; c < channels; ++c)
            b.insert(b.end(), ch[c].begin() + k * block, ch[c].begin() + (k + 1) * block);
    }
    return writeAll(path, b);
}

bool ffmpegRun(const std::string& args) {
    // The paths come from the test's own temporary folder and carry no quotes.
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args;
    return std::system(cmd.c_str()) == 0;
}

// args is unquoted so the shell splits it into options; placed after the input, they apply to the
// output.
bool ffmpegConvert(const std::string& in, const std::string& args, const std::string& out) {
    return ffmpegRun("-i '" + in + "' " + args + " '" + out + "'");
}

// The phase refers to frame 0, not begin, because i is the absolute frame index. The range must
// hold enough frames to tell sine from cosine, or det is zero.
ToneFit fitTone(const float* x, int channels, int channel, size_t begin, size_t end, double hz,
                double rate) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        const double v = x[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += v * s;
        xc += v * c;
        xx += v * v;
    }
    // Solve [ss sc; sc cc] [a b]' = [xs xc]' for x ≈ a sin + b cos.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    ToneFit fit;
    fit.amplitude = std::hypot(a, b);
    // a sin w + b cos w equals hypot(a, b) sin(w + atan2(b, a)): a = 0, b = 0.4 gives amplitude
    // 0.4 and phase pi/2.
    fit.phase = std::atan2(b, a);
    const double toneEnergy = a * xs + b * xc;
    const double residual = xx - toneEnergy;
    // Rounding can push the residual of a near-perfect fit to zero or below, so it is clamped
    // before the logarithm. A millionth of the tone's energy gives -60 dB.
    fit.residualDb = 10.0 * std::log10((residual > 1e-30 ? residual : 1e-30) / toneEnergy);
    return fit;
}

}  // namespace dtest
