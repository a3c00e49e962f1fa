#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/audio/core/audio_format.h"

namespace player {

class BufferedDiscard;
class BufferedEndMarks;
class BufferedMediaPositions;
class BufferedProcessorChain;
class BufferedReader;
class BufferedRing;
class BufferedSeekHandoff;
class BufferedSyncPoints;
class ReaderGate;
class FillTask;

// The body of a buffered stream's fill thread: asks the producer for audio, runs it through
// the processor chain into the ring, waits for room, carries out the seeks handed to it and
// at the end of the data drains the chain (and the tail past it) before marking the end.
//
// Threads: run is the fill thread's; forgetFirstData may be called by a control thread that
// emptied the ring with the fill thread paused.
class BufferedFillLoop {
public:
    // The producer's side, as the loop calls it on the fill thread.
    class Producer {
    public:
        virtual size_t produce(uint8_t* buffer, size_t maxBytes) = 0;
        virtual size_t chunkBytes() const = 0;
        virtual AudioFormat format() const = 0;
        virtual std::string producerName() const = 0;
        virtual void seekTo(uint32_t ms) = 0;
        virtual void finished() = 0;
        virtual void bufferReady() = 0;
        // The stream's read position and media position restart at `ms`.
        virtual void positionAt(uint32_t ms) = 0;
        virtual void checkSyncPoints(bool decodeDone, bool bufferFull) = 0;

    protected:
        ~Producer() = default;
    };

    // What the loop shares with its stream's reader and controls (all outlive it).
    struct Links {
        BufferedRing& ring;
        BufferedProcessorChain& chain;
        BufferedSeekHandoff& seek;
        ReaderGate& gate;
        BufferedSyncPoints& syncPoints;
        BufferedEndMarks& marks;
        BufferedReader& reader;
        FillTask& fillTask;
        BufferedDiscard& discard;
        BufferedMediaPositions& positions;
        const std::string& tag;
    };

    BufferedFillLoop(const Links& links, Producer& producer) : l_(links), producer_(producer) {}

    void run();
    void forgetFirstData() { firstDataLogged_.store(false); }

private:
    enum class Pass { kNext, kStop, kAtEnd };

    // One producer pass and its writing.
    Pass pass(uint8_t* work, size_t workSize);
    // Runs the `n` bytes the producer gave through the chain into the ring; false when a
    // stop came while it waited for room.
    bool writeBlock(const uint8_t* work, size_t n, uint64_t discardSeen);
    // At the end of the data: true when the loop is to end.
    bool finishAtEnd(uint64_t reads, std::chrono::steady_clock::time_point startTime);
    bool waitForSpace(const char* what);
    void runSeek(uint32_t ms, uint64_t sequence);
    // Chain lock held (it is let go while waiting for room): writes all of the block; false
    // when a stop, a seek, a new chain or a dropped tail came first.
    bool writeEndBlock(const uint8_t* data, size_t bytes, std::unique_lock<std::mutex>& chainLock);
    // The chain's end, whole, then the tail past it; false when cut short.
    bool drainChainAtEnd();
    size_t writeBufferedBytes(const uint8_t* src, size_t bytes);

    const Links l_;
    Producer& producer_;
    std::atomic<bool> firstDataLogged_{false};
};

}  // namespace player
