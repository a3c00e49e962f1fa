/*
 * Cross-fades a seek: capture moves the oldest audio out of the ring and ramps it down once, then
 * mix, called on reads while the fade is active, ramps the new audio up and has overlay add the
 * stored audio to it. Both ramps span the captured length, and their positions carry over from one
 * read to the next. These positions are plain fields, so capture relies on the reader being shut
 * out.
 */
#include "engine/audio/core/buffered/seek_fade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr float kHalfPi = 1.5707964f;

// Clamps before the cast, since converting an out-of-range value to int16_t is undefined.
int16_t saturate16(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(v);  // truncates towards zero
}

}  // namespace

uint64_t applyEqualPowerRamp(uint8_t* data, size_t frames, const AudioFormat& format, uint64_t pos,
                             uint64_t len, bool fadeIn) {
    const size_t ch = format.channels;
    for (size_t f = 0; f < frames; ++f) {
        uint64_t t = pos + f;
        float gain;
        if (t < len) {
            // The squares of sine and cosine add up to 1, so the summed power of two unrelated
            // signals stays level: halfway through, both gains are about 0.707, not 0.5.
            float x = static_cast<float>(t) * kHalfPi / static_cast<float>(len);
            gain = fadeIn ? std::sin(x) : std::cos(x);
        } else {
            gain = fadeIn ? 1.0f : 0.0f;
        }
        switch (format.bitsPerSample) {
            case 16: {
                int16_t* s = reinterpret_cast<int16_t*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] = saturate16(static_cast<double>(s[c]) * gain);
                break;
            }
            case 32: {
                float* s = reinterpret_cast<float*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] *= gain;
                break;
            }
            case 64: {
                double* s = reinterpret_cast<double*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] *= gain;
                break;
            }
            default:
                break;
        }
    }
    return pos + frames;
}

void BufferedSeekFade::capture(LockFreeRingBuffer<unsigned char>& ring, const AudioFormat& f,
                               uint32_t fadeMs, const char* tag) {
    if (fadeMs == 0) return;
    if (f.channels == 0 || f.bitsPerSample == 0 || f.sampleRate == 0) {
        logWarn(tag, "seekFade capture: format invalid, skipping");
        return;
    }
    const size_t frameBytes = f.bytesPerFrame();
    // Dividing by 1000 before multiplying by the frame size keeps this a whole number of frames:
    // 20 ms at 44100 Hz is 882 frames, or 3528 bytes in 16-bit stereo.
    const uint64_t want = static_cast<uint64_t>(fadeMs) * f.sampleRate / 1000 * frameBytes;
    // Rounded down to whole frames, so that what stays in the ring still starts on a frame
    // boundary.
    uint64_t got = std::min<uint64_t>(want, ring.available()) / frameBytes * frameBytes;
    if (got == 0) {
        logWarn(tag, "seekFade capture: ring empty, got=0 (wanted %d B)", static_cast<int>(want));
        return;
    }
    snapshot_.resize(static_cast<size_t>(got));
    // The reader is shut out here, so this thread may read the ring in its place.
    size_t n = ring.readExclusive(snapshot_.data(), static_cast<size_t>(got));
    snapshot_.resize(n / frameBytes * frameBytes);
    if (snapshot_.empty()) {
        logWarn(tag, "seekFade capture: ring empty, got=0 (wanted %d B)", static_cast<int>(want));
        // The resize has already given up any earlier snapshot, so a cross-fade still running ends
        // here as well.
        active_ = false;
        return;
    }
    uint64_t frames = snapshot_.size() / frameBytes;
    // The fade-out is baked into the snapshot here, which leaves the reader only an addition.
    applyEqualPowerRamp(snapshot_.data(), static_cast<size_t>(frames), f, 0, frames, false);
    snapshotPos_ = 0;
    fadeInPos_ = 0;
    // The length is what was captured, not what was asked for: if the ring held 500 of 882 frames,
    // both ramps last 500.
    fadeInLen_ = frames;
    active_ = true;
}

size_t BufferedSeekFade::mix(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
                             const AudioFormat& format) noexcept {
    const size_t frameBytes = format.bytesPerFrame();
    // The fade-in advances only by frames the ring delivered, so an empty read does not use up any
    // of it.
    if (ringBytes > 0 && fadeInPos_ < fadeInLen_) {
        fadeInPos_ = applyEqualPowerRamp(buffer, ringBytes / frameBytes, format, fadeInPos_,
                                         fadeInLen_, true);
    }
    // Runs after the fade-in, because the snapshot already carries its own ramp and must not be
    // scaled again.
    return overlay(buffer, ringBytes, wantedBytes, format);
}

size_t BufferedSeekFade::overlay(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
                                 const AudioFormat& fmt) noexcept {
    size_t remaining = static_cast<size_t>(snapshot_.size() - snapshotPos_);
    // With 300 snapshot bytes left, 400 wanted and 100 from the ring, m is 300: bytes 100 to 299
    // are zeroed, the snapshot is added to all 300, and 300 is returned.
    size_t m = std::min(remaining, wantedBytes);
    // Whatever the ring did not fill is silence under the snapshot, not the caller's stale
    // buffer contents.
    if (m > ringBytes) std::memset(buffer + ringBytes, 0, m - ringBytes);
    const uint8_t* src = snapshot_.data() + snapshotPos_;
    switch (fmt.bitsPerSample) {
        case 16: {
            auto* d = reinterpret_cast<int16_t*>(buffer);
            auto* s = reinterpret_cast<const int16_t*>(src);
            // Summed as double and then clamped: 30000 + 10000 gives 32767 instead of wrapping to
            // a negative sample.
            for (size_t i = 0; i < m / 2; ++i) d[i] = saturate16(static_cast<double>(d[i]) + s[i]);
            break;
        }
        case 32: {
            auto* d = reinterpret_cast<float*>(buffer);
            auto* s = reinterpret_cast<const float*>(src);
            for (size_t i = 0; i < m / 4; ++i) d[i] += s[i];
            break;
        }
        case 64: {
            auto* d = reinterpret_cast<double*>(buffer);
            auto* s = reinterpret_cast<const double*>(src);
            for (size_t i = 0; i < m / 8; ++i) d[i] += s[i];
            break;
        }
        default:
            break;
    }
    snapshotPos_ += m;
    if (snapshotPos_ >= snapshot_.size()) {
        snapshot_.clear();  // keeps its storage
        snapshotPos_ = 0;
        active_ = false;
    }
    // Near its end the snapshot may be shorter than the ring's data, which still counts in full.
    return std::max(m, ringBytes);
}

}  // namespace player
