/*
 * Hands out and empties a transport's stream records. The functions given a Records argument take
 * no lock and rely on the caller's view, while the others lock the mutex themselves; since it is
 * not recursive, a thread must not call those with a view still open. Streams taken out go back to
 * the caller, so their last reference is not dropped under the lock.
 */
#include "engine/playback/controller/stream_slots.h"

namespace player {

std::shared_ptr<Stream> StreamSlots::positionStream(const Records& r) {
    if (r.crossoverStream) return r.crossoverStream;
    if (r.currentInput) return r.currentInput;
    return r.currentStream;
}

std::vector<std::shared_ptr<DataSourceDecoderStream>> StreamSlots::decoders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {records_.currentStream, records_.nextStream, records_.deferredNextStream};
}

std::shared_ptr<DataSourceDecoderStream> StreamSlots::next() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.nextStream;
}

void StreamSlots::setOpening(std::shared_ptr<DataSourceDecoderStream> stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.openingStream = std::move(stream);
}

std::shared_ptr<DataSourceDecoderStream> StreamSlots::takeDeferred() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto deferred = std::move(records_.deferredNextStream);
    records_.deferredNextStream.reset();
    return deferred;
}

void StreamSlots::applyLooping(Records& r, bool repeatOne) {
    if (r.currentStream) r.currentStream->looping.store(repeatOne);
    if (r.nextStream) r.nextStream->looping.store(false);
}

void StreamSlots::applyLooping(bool repeatOne) {
    std::lock_guard<std::mutex> lock(mutex_);
    applyLooping(records_, repeatOne);
}

std::vector<std::shared_ptr<Stream>> StreamSlots::takeForRelease() {
    std::vector<std::shared_ptr<Stream>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& r = records_;
    // Decoders are moved out, while the inputs and the crossover stream below are only copied, so
    // a stream held in both kinds of slot is listed twice.
    for (auto* s : {&r.currentStream, &r.nextStream, &r.deferredNextStream}) {
        if (*s) out.push_back(std::move(*s));
        s->reset();
    }
    for (auto* s : {&r.crossoverStream, &r.currentInput, &r.nextInput})
        if (*s) out.push_back(*s);
    return out;
}

std::vector<std::shared_ptr<Stream>> StreamSlots::abortAndTakeAll() {
    std::vector<std::shared_ptr<Stream>> old;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& r = records_;
    // The stream still being opened is included here, unlike in takeForRelease, and abort comes
    // before the move because the slot is null afterwards.
    for (auto* s : {&r.currentStream, &r.nextStream, &r.deferredNextStream, &r.openingStream})
        if (*s) {
            (*s)->abort();
            old.push_back(std::move(*s));
            s->reset();
        }
    for (auto* s : {&r.currentInput, &r.nextInput, &r.crossoverStream})
        if (*s) {
            old.push_back(std::move(*s));
            s->reset();
        }
    return old;
}

}  // namespace player
