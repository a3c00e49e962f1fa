#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"

namespace player {

// The streams one transport holds: the decoders of the current and next tracks, the next
// one waiting for its open, the one being opened, their inputs on the mixer and the stream
// a crossover plays as the transport's position.
//
// Threads: the engine loop writes the records; any thread may read them under the lock
// (position queries take it with tryLock, so they never wait). No call out and no other
// lock is taken under it, except the mixer's own calls a record change goes with.
class StreamSlots {
public:
    struct Records {
        std::shared_ptr<DataSourceDecoderStream> currentStream;
        std::shared_ptr<DataSourceDecoderStream> nextStream;
        std::shared_ptr<DataSourceDecoderStream> deferredNextStream;
        std::shared_ptr<Stream> currentInput;
        std::shared_ptr<Stream> nextInput;
        std::shared_ptr<Stream> crossoverStream;
        std::shared_ptr<DataSourceDecoderStream> openingStream;
    };

    // The records while the lock is held; the lock goes with the view.
    template <typename R>
    class View {
    public:
        View(std::mutex& mutex, R& records) : lock_(mutex), records_(&records) {}
        View(std::mutex& mutex, R& records, std::try_to_lock_t)
            : lock_(mutex, std::try_to_lock), records_(&records) {}
        bool ownsLock() const { return lock_.owns_lock(); }
        R* operator->() const { return records_; }
        R& operator*() const { return *records_; }

    private:
        std::unique_lock<std::mutex> lock_;
        R* records_;
    };
    using Locked = View<Records>;
    using ConstLocked = View<const Records>;

    Locked lock() { return Locked(mutex_, records_); }
    ConstLocked lock() const { return ConstLocked(mutex_, records_); }
    // May fail (ownsLock() false): then the records must not be touched.
    ConstLocked tryLock() const { return ConstLocked(mutex_, records_, std::try_to_lock); }

    // The stream whose position is the transport's: the crossover's, else the current input,
    // else the current decoder.
    static std::shared_ptr<Stream> positionStream(const Records& r);
    // The decoders held for the current, next and deferred next tracks (any of them null).
    std::vector<std::shared_ptr<DataSourceDecoderStream>> decoders() const;
    std::shared_ptr<DataSourceDecoderStream> next() const;
    void setOpening(std::shared_ptr<DataSourceDecoderStream> stream);
    // Takes the deferred next stream out of its slot.
    std::shared_ptr<DataSourceDecoderStream> takeDeferred();
    // Sets the looping flags of the current and next decoders.
    static void applyLooping(Records& r, bool repeatOne);
    void applyLooping(bool repeatOne);
    // Empties the decoder slots and lists them with the inputs and the crossover stream
    // (which stay held): what a stop hands to the reaper.
    std::vector<std::shared_ptr<Stream>> takeForRelease();
    // Aborts every decoder and empties every slot; returns what they held.
    std::vector<std::shared_ptr<Stream>> abortAndTakeAll();

private:
    mutable std::mutex mutex_;
    Records records_;
};

}  // namespace player
