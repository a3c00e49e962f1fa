#include "engine/audio/core/buffered/processor_chain.h"

#include <algorithm>

#include "engine/foundation/logger.h"

namespace player {

namespace {

// The largest block any stage of `chain` makes for `frames` input frames.
uint64_t largestBlock(const std::vector<std::unique_ptr<AudioProcessor>>& chain,
                      const AudioFormat& inFormat, uint64_t frames) {
    uint64_t size = frames * inFormat.bytesPerFrame();
    uint64_t largest = size;
    AudioFormat format = inFormat;
    for (const auto& p : chain) {
        AudioFormat out = p->getOutputFormat(format);
        const uint64_t frameBytes = format.bytesPerFrame();
        if (frameBytes != 0) {
            const double ratio = (out.sampleRate == format.sampleRate || format.sampleRate == 0)
                                     ? 1.0
                                     : static_cast<double>(out.sampleRate) / format.sampleRate;
            size = static_cast<uint64_t>(
                out.bytesPerFrame() * (static_cast<double>(size / frameBytes) * ratio * 1.05 + 64));
            largest = std::max(largest, size);
        }
        format = out;
    }
    return largest;
}

}  // namespace

void BufferedProcessorChain::install(std::vector<std::unique_ptr<AudioProcessor>> chain,
                                     const AudioFormat& inFormat, size_t chunkBytes) {
    std::vector<std::unique_ptr<AudioProcessor>> old;
    std::lock_guard<std::mutex> lock(runMutex_);
    if (!chain.empty()) {
        const uint64_t inFrameBytes = inFormat.bytesPerFrame();
        const uint64_t chunk = chunkBytes;
        uint64_t frames = inFrameBytes ? std::max<uint64_t>(1, chunk / inFrameBytes) : 0;
        uint64_t maxSize = inFrameBytes ? largestBlock(chain, inFormat, frames) : chunk;
        if (inFrameBytes && maxSize > kMaxPingPongBytes) {
            // A chain that multiplies its input thousands of times takes fewer frames a pass,
            // so that a pass's output stays within bounds.
            frames = std::max<uint64_t>(1, frames * kMaxPingPongBytes / maxSize);
            maxSize = largestBlock(chain, inFormat, frames);
        }
        inputBytes_.store(inFrameBytes ? static_cast<size_t>(frames * inFrameBytes) : 0);
        const uint64_t bytes = std::max<uint64_t>(maxSize, kMinPingPongBytes);
        if (bytes > size_) {
            if (ping_.assign(bytes) && pong_.assign(bytes)) {
                size_ = bytes;
                logInfo(tag_.c_str(), "Allocated processor ping-pong buffers: 2 x %d KB",
                        static_cast<int>(bytes / 1024));
            } else {
                ping_.assign(0);
                pong_.assign(0);
                size_ = 0;
                logError(tag_.c_str(), "Failed to allocate processor buffers (2 x %d KB)",
                         static_cast<int>(bytes / 1024));
            }
        }
    } else {
        inputBytes_.store(0);
    }
    flushStage_ = 0;
    // The new chain's lead-in (a resampler continuing another stream's run) comes first.
    unmappedLead_.store(chain.empty() ? 0 : chain.back()->leadFrames());
    std::lock_guard<std::mutex> listLock(listMutex_);
    old.swap(processors_);
    processors_ = std::move(chain);
    ++version_;
}

void BufferedProcessorChain::reset() {
    std::lock_guard<std::mutex> lock(runMutex_);
    for (auto& p : processors_) p->reset();
    flushStage_ = 0;
    unmappedLead_.store(0);
}

bool BufferedProcessorChain::hasProcessors() const {
    std::lock_guard<std::mutex> lock(runMutex_);
    return !processors_.empty();
}

bool BufferedProcessorChain::outputFrames(uint64_t inputFrames, uint64_t& outputFrames) const {
    // Control threads ask this while the fill thread may wait for ring space under the run
    // lock: the list's own lock keeps them from waiting on the device. A processor's count
    // reads only what it was built with.
    std::lock_guard<std::mutex> lock(listMutex_);
    uint64_t frames = inputFrames;
    for (const auto& p : processors_) {
        if (!p->outputFramesFor(frames, frames)) return false;
    }
    outputFrames = frames;
    return true;
}

void BufferedProcessorChain::appendStages(std::vector<AudioStage>& stages) const {
    std::lock_guard<std::mutex> lock(runMutex_);
    for (const auto& p : processors_) p->appendAudioStage(stages);
}

uint64_t BufferedProcessorChain::bufferBytes() const {
    std::lock_guard<std::mutex> lock(runMutex_);
    return size_;
}

uint64_t BufferedProcessorChain::seekPreroll(uint64_t targetFrame) const {
    std::lock_guard<std::mutex> lock(listMutex_);
    // The links before the last keep the rate and hold no history worth a pre-roll: the last
    // one's (the resampler's) counts in the stream's own frames.
    return processors_.empty() ? 0 : processors_.back()->seekPrerollFrames(targetFrame);
}

bool BufferedProcessorChain::restartAt(uint64_t inputFrame, uint64_t targetFrame,
                                       uint64_t& outputFrame) {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (processors_.empty()) {
        outputFrame = inputFrame;
        return inputFrame == targetFrame;
    }
    // The pre-roll passes through the links before the last as it is.
    uint64_t frame = inputFrame;
    for (size_t i = 0; i + 1 < processors_.size(); ++i) {
        if (!processors_[i]->restartAt(frame, frame, frame)) return false;
    }
    const uint64_t target = frame + (targetFrame - inputFrame);
    return processors_.back()->restartAt(frame, target, outputFrame);
}

uint64_t BufferedProcessorChain::leadFrames() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return processors_.empty() ? 0 : processors_.back()->leadFrames();
}

uint64_t BufferedProcessorChain::takeLead(uint64_t frames) {
    const uint64_t owed = unmappedLead_.load();
    if (owed == 0) return 0;
    const uint64_t lead = std::min(owed, frames);
    unmappedLead_.store(owed - lead);
    return lead;
}

const uint8_t* BufferedProcessorChain::apply(const uint8_t* in, size_t bytes, size_t& outBytes) {
    const uint8_t* input = in;
    size_t size = bytes;
    bool toPing = true;
    for (auto& p : processors_) {
        uint8_t* target = toPing ? ping_.data() : pong_.data();
        size = p->process(input, size, target, size_);
        if (size == 0) {
            outBytes = 0;
            return nullptr;
        }
        input = target;
        toPing = !toPing;
    }
    outBytes = size;
    return input;
}

const uint8_t* BufferedProcessorChain::flush(size_t& outBytes) {
    outBytes = 0;
    // One piece at a time from the first processor that still holds some, on through the ones
    // after it: a piece that a later processor swallows whole gives nothing yet, and the next
    // call asks again.
    while (flushStage_ < processors_.size()) {
        const size_t first = flushStage_;
        bool toPing = true;
        uint8_t* target = ping_.data();
        size_t n = processors_[first]->flush(target, size_);
        if (n == 0) {
            ++flushStage_;
            continue;
        }
        const uint8_t* pending = target;
        toPing = false;
        for (size_t i = first + 1; i < processors_.size() && n > 0; ++i) {
            target = toPing ? ping_.data() : pong_.data();
            n = processors_[i]->process(pending, n, target, size_);
            pending = target;
            toPing = !toPing;
        }
        if (n > 0) {
            outBytes = n;
            return pending;
        }
    }
    return nullptr;
}

size_t BufferedProcessorChain::flushTail(const uint8_t*& out) {
    out = ping_.data();
    return processors_.empty() ? 0 : processors_.back()->flushTail(ping_.data(), size_);
}

}  // namespace player
