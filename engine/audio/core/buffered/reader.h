#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/buffered/end_marks.h"
#include "engine/audio/core/buffered/read_diagnostics.h"
#include "engine/audio/core/buffered/reader_gate.h"
#include "engine/audio/core/buffered/ring.h"
#include "engine/audio/core/buffered/seek_fade.h"
#include "engine/audio/core/buffered/seek_handoff.h"
#include "engine/audio/core/buffered/stop_fade.h"
#include "engine/audio/core/buffered/sync_points.h"
#include "engine/audio/core/fill_task.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/lock_free_ring_buffer.h"
#include "engine/audio/core/sparse_timeline.h"
#include "engine/audio/core/stream.h"

namespace player {

// The real-time side of a buffered stream: copies frames out of the ring, fades them for a
// stop or a seek, tells which media frames they were and which sync points they reached,
// and wakes the fill thread once there is room for a refill.
//
// Threads: one reader at a time calls read; it never blocks and never allocates (it takes
// the event lock only to wake a fill thread waiting for space, and only tries the sync-point
// lock). The fades' and diagnostics' other sides are reached through their accessors, by
// the threads their own rules name.
class BufferedReader {
public:
    static constexpr size_t kMaxSpans = BufferedSyncPoints::kMaxSpans;

    // What the reader shares with its stream's fill thread and controls (all outlive it).
    struct Links {
        BufferedRing& ring;
        const SparseTimeline<uint64_t, 64>& timeline;
        BufferedEndMarks& marks;
        ReaderGate& gate;
        const BufferedSeekHandoff& seek;
        BufferedSyncPoints& syncPoints;
        const BufferedSyncPoints::Context& syncContext;
        std::atomic<uint64_t>& consumedBytes;
        FillTask& fillTask;
    };

    // `refillMark`: the free bytes at which a waiting fill thread is woken.
    BufferedReader(const Links& links, uint64_t refillMark) : l_(links), refillMark_(refillMark) {}

    PositionedReadResult read(uint8_t* buffer, size_t frames, const AudioFormat& format,
                              ConsumedSpan* spans, size_t maxSpans);
    // The reader has nothing more to give: the producer ended and the ring is played out, or
    // the reader reached a tail it dropped. Any thread.
    bool finished() const;

    BufferedStopFade& stopFade() { return stopFade_; }
    const BufferedStopFade& stopFade() const { return stopFade_; }
    // Rewritten by the fill thread only under the gate's exclusion.
    BufferedSeekFade& seekFade() { return seekFade_; }
    BufferedReadDiagnostics& diagnostics() { return diagnostics_; }

private:
    // What one read took out of the ring.
    struct RingRead {
        uint64_t readIndexBefore = 0;
        size_t got = 0;
        uint64_t leadBytes = 0;  // lead-in at its front
        uint64_t tailBytes = 0;  // the chain's audio past the end at its back
        bool cutAtTail = false;
        bool tailSeen = false;  // a tail was marked when the read began
    };

    bool readRing(uint8_t* buffer, size_t wanted, RingRead& r) noexcept;
    void account(uint8_t* buffer, const RingRead& r, size_t frames, size_t frameBytes,
                 uint32_t rate);
    PositionedReadResult mapRead(const RingRead& r, uint64_t framesOut, size_t frameBytes,
                                 ConsumedSpan* spans, size_t maxSpans);
    void wakeFillIfWaiting() noexcept;

    const Links l_;
    const uint64_t refillMark_;
    BufferedStopFade stopFade_;
    BufferedSeekFade seekFade_;
    BufferedReadDiagnostics diagnostics_;
};

}  // namespace player
