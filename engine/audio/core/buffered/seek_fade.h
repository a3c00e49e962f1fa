#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/lock_free_ring_buffer.h"

namespace player {

// Multiplies frames [pos, pos + frames) of an equal-power ramp over len frames into the
// interleaved audio: sin for a fade-in, cos for a fade-out, 1 / 0 past len. 16-bit samples
// are truncated and saturated; widths other than 16, 32 and 64 are left alone. Returns
// pos + frames.
uint64_t applyEqualPowerRamp(uint8_t* data, size_t frames, const AudioFormat& format, uint64_t pos,
                             uint64_t len, bool fadeIn);

// The cross-fade of a seek: the audio that was about to play at the old position (the
// oldest bytes of the ring) falls along a cosine on top of the new audio, which rises along
// a sine over the same length.
//
// Threads: the reader mixes; the fill thread captures, and only while the reader is shut
// out (the reader gate's exclusion), so the two never overlap. The snapshot keeps its
// storage once used: the reader never frees or allocates.
class BufferedSeekFade {
public:
    // Fill thread, reader shut out: moves up to `fadeMs` of the ring's oldest audio into the
    // snapshot and starts the cross-fade. Logs under `tag` why it did not.
    void capture(LockFreeRingBuffer<unsigned char>& ring, const AudioFormat& format,
                 uint32_t fadeMs, const char* tag);

    // Reader.
    bool active() const noexcept { return active_; }
    // Fades in the `ringBytes` just read and overlays the snapshot onto them; returns the
    // bytes of output, which may run past what the ring gave (up to `wantedBytes`).
    size_t mix(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
               const AudioFormat& format) noexcept;

private:
    size_t overlay(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
                   const AudioFormat& format) noexcept;

    bool active_ = false;
    std::vector<uint8_t> snapshot_;
    uint64_t snapshotPos_ = 0;
    uint64_t fadeInPos_ = 0;
    uint64_t fadeInLen_ = 0;
};

}  // namespace player
