#include "engine/audio/decode/decoder_stream.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/source/file_source.h"
#include "engine/audio/source/http_source.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

uint8_t bitsForKind(FFmpegDecoder::SampleKind kind) {
    using K = FFmpegDecoder::SampleKind;
    switch (kind) {
        case K::U8:
            return 8;
        case K::S16:
            return 16;
        case K::S32:
        case K::Float:
            return 32;
        case K::Double:
        case K::S64:
            return 64;
        default:
            return 0;
    }
}

}  // namespace

DataSourceDecoderStream::DataSourceDecoderStream(std::shared_ptr<DataSource> source,
                                                 const Config& config)
    : BufferedStream(config.buffered),
      config_(config),
      decoderTag_(streamTag("Decoder")),
      source_(std::move(source)) {
    setLogTag(streamTag("Buffer"));
}

DataSourceDecoderStream::~DataSourceDecoderStream() {
    stop();
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (decoder_) decoder_->close();
    std::lock_guard<std::mutex> pointerLock(pointerMutex_);
    decoder_.reset();
}

std::shared_ptr<DataSourceDecoderStream> DataSourceDecoderStream::createFromFile(
    const std::string& path, const Config& config) {
    auto source = std::make_shared<FileSource>();
    source->open(path);
    auto stream = std::make_shared<DataSourceDecoderStream>(source, config);
    stream->path_ = path;
    return stream;
}

std::shared_ptr<DataSourceDecoderStream> DataSourceDecoderStream::createFromFileLazy(
    const std::string& path, const Config& config) {
    auto stream = std::make_shared<DataSourceDecoderStream>(std::make_shared<FileSource>(), config);
    stream->path_ = path;
    return stream;
}

StreamingCacheSource* DataSourceDecoderStream::streamingSource() const {
    return dynamic_cast<StreamingCacheSource*>(source_.get());
}

bool DataSourceDecoderStream::streamingStats(StreamingCacheSource::Stats& out) const {
    if (!opened_.load()) return false;
    auto* streaming = streamingSource();
    if (!streaming) return false;
    out = streaming->getStats();
    return true;
}

ActiveMemoryCacheSource* DataSourceDecoderStream::readAheadHalf() const {
    // The halves exist from the source's open on, which happens before opened_ is set.
    if (!opened_.load()) return nullptr;
    auto* streaming = streamingSource();
    return streaming ? streaming->memorySource().get() : nullptr;
}

bool DataSourceDecoderStream::open() {
    if (opened_.load()) return true;
    if (aborted.load()) return false;
    if (!source_) return false;
    auto* streaming = streamingSource();
    if (streaming) {
        if (!streaming->isOpen()) {
            streaming->setStreamTag("S" + std::to_string(id));
            if (!streaming->open()) {
                logError(decoderTag_.c_str(), "Failed to open streaming cache source: %s",
                         streaming->getLastError());
                return false;
            }
        }
        // Reads past the cached bytes wait for this download.
        if (!config_.skipDiskFillOnOpen) streaming->startPrecaching();
    }
    if (aborted.load()) return false;
    if (auto* http = dynamic_cast<HttpSource*>(source_.get())) {
        if (!http->open()) {
            logError(decoderTag_.c_str(), "Failed to open HTTP source: %s", http->getLastError());
            return false;
        }
    }
    if (auto* file = dynamic_cast<FileSource*>(source_.get())) {
        if (!file->isOpen() && !file->open(path_)) {
            logError(decoderTag_.c_str(), "Failed to open file: %s", file->getLastError());
            return false;
        }
    }
    if (aborted.load()) return false;
    auto decoder = std::make_shared<FFmpegDecoder>();
    if (!decoder->openFromDataSource(source_, source_->getContentType())) {
        if (aborted.load()) return false;
        // A download that failed is the cause to name, not the decoder's view of it.
        const ActiveDiskCacheSource* disk =
            streaming && streaming->diskSource() ? streaming->diskSource().get() : nullptr;
        const std::string transfer = disk && !disk->canRetryRead() && !disk->isFullyCached()
                                         ? disk->getLastError()
                                         : std::string();
        if (!transfer.empty())
            logError(decoderTag_.c_str(), "Failed to open streaming cache source: %s",
                     transfer.c_str());
        else
            logError(decoderTag_.c_str(), "FFmpeg decoder failed: %s", decoder->getLastError());
        return false;
    }
    const AudioFormat fmt = decoder->getFormat();
    {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        std::lock_guard<std::mutex> pointerLock(pointerMutex_);
        decoder_ = decoder;
    }
    {
        std::lock_guard<std::mutex> lock(formatMutex_);
        decoderFormat_ = fmt;
        if (!hasChain_) outputFormat_ = fmt;
    }
    durationMs_.store(fmt.sampleRate
                          ? static_cast<uint32_t>(decoder->getTotalFrames() * 1000 / fmt.sampleRate)
                          : 0);
    if (streaming) {
        // The read-ahead's pre-buffer and rebuffer targets follow the track's bit rate.
        const int bitrate = getDetectedBitrate();
        if (bitrate > 0 && streaming->memorySource())
            streaming->memorySource()->detectedBitrate.store(bitrate);
        streaming->triggerRebuffer(streaming->getNetworkThroughputKbps());
    }
    opened_.store(true);
    return true;
}

void DataSourceDecoderStream::abort() {
    aborted.store(true);
    // Stops the download and wakes a decoder probe waiting in a read, also while open
    // runs on another thread.
    if (auto* streaming = streamingSource()) streaming->abort();
    std::shared_ptr<Decoder> d = decoder();
    if (d) d->requestInterrupt();
}

std::shared_ptr<Decoder> DataSourceDecoderStream::decoder() const {
    // Not decoderMutex_: a decode blocked in a read holds that, and the interrupt that
    // frees it must not wait for it.
    std::lock_guard<std::mutex> lock(pointerMutex_);
    return decoder_;
}

AudioFormat DataSourceDecoderStream::decoderFormat() const {
    std::lock_guard<std::mutex> lock(formatMutex_);
    return decoderFormat_;
}

bool DataSourceDecoderStream::setOutputChannels(uint8_t channels) {
    std::lock_guard<std::mutex> lock(decoderMutex_);
    auto* ff = dynamic_cast<FFmpegDecoder*>(decoder_.get());
    if (!ff) return false;
    if (!ff->setOutputChannels(channels)) return false;
    std::lock_guard<std::mutex> formatLock(formatMutex_);
    decoderFormat_.channels = channels;
    if (!hasChain_) outputFormat_ = decoderFormat_;
    return true;
}

void DataSourceDecoderStream::setProcessors(std::vector<std::unique_ptr<AudioProcessor>> chain) {
    AudioFormat in = decoderFormat();
    AudioFormat out = in;
    for (const auto& p : chain) out = p->getOutputFormat(out);
    const bool any = !chain.empty();
    BufferedStream::setProcessors(std::move(chain));
    {
        std::lock_guard<std::mutex> lock(formatMutex_);
        outputFormat_ = out;
        hasChain_ = any;
    }
    logInfo(decoderTag_.c_str(), "Processors set: %d Hz %d-bit \xE2\x86\x92 %d Hz %d-bit",
            static_cast<int>(in.sampleRate), in.bitsPerSample, static_cast<int>(out.sampleRate),
            out.bitsPerSample);
}

AudioFormat DataSourceDecoderStream::getFormat() const {
    std::lock_guard<std::mutex> lock(formatMutex_);
    return hasChain_ ? outputFormat_ : decoderFormat_;
}

AudioFormat DataSourceDecoderStream::preProcessorFormat() const { return decoderFormat(); }

std::string DataSourceDecoderStream::name() const {
    if (path_.empty()) return "DataSourceStream";
    auto slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

uint64_t DataSourceDecoderStream::getDurationSamples() const {
    // The frames the mixer will get, counted through the chain (a resampler's own rounding
    // included), so that a track scheduled after this one starts on the frame after its
    // last. A length the decoder only guesses is no length: 0.
    auto d = decoder();
    if (!d || !d->isLengthExact()) return 0;
    uint64_t frames = 0;
    return chainOutputFrames(d->getTotalFrames(), frames) ? frames : 0;
}

bool DataSourceDecoderStream::isSeekable() const {
    return decoder() && source_ && source_->isSeekable();
}

void DataSourceDecoderStream::onSourceReady(std::function<void()> ready) {
    if (source_)
        source_->onReady(std::move(ready));
    else if (ready)
        ready();
}

uint32_t DataSourceDecoderStream::getPositionMs() const {
    const AudioFormat out = getFormat();
    const uint64_t frameBytes = out.bytesPerFrame();
    if (frameBytes == 0 || out.sampleRate == 0) return 0;
    return static_cast<uint32_t>(consumedBytes() / frameBytes * 1000 / out.sampleRate);
}

void DataSourceDecoderStream::syncAfterSeek() {
    if (!seekSyncPending_.exchange(false)) return;
    auto* ff = dynamic_cast<FFmpegDecoder*>(decoder_.get());
    const uint64_t old = playbackBase_.load();
    const uint64_t base = ff ? ff->getSeekSyncPosition() : playbackBase_.load();
    // The decoder started the chain's pre-roll before the target (none without a chain that
    // asks for one); one that landed past the target plays from where it landed.
    const bool restarted = chainRestarted_.exchange(false);
    const uint64_t target = restarted ? std::max(base, seekTargetFrame_.load()) : base;
    playbackBase_.store(target);
    logDebug(decoderTag_.c_str(), "Seek sync: playback_base %d -> %d", static_cast<int>(old),
             static_cast<int>(base));
    AudioFormat in, out;
    bool chain = false;
    {
        std::lock_guard<std::mutex> lock(formatMutex_);
        in = decoderFormat_;
        chain = hasChain_;
        out = hasChain_ ? outputFormat_ : decoderFormat_;
    }
    uint64_t media = base;
    uint64_t next = 0;
    if (restarted && chain && restartProcessorsAt(base, target, next)) {
        // The chain starts again where its own numbering of the stream gives an exact frame.
        media = next;
    } else if (in.sampleRate && out.sampleRate != in.sampleRate) {
        media = uint64_t{out.sampleRate} * (base / in.sampleRate) +
                uint64_t{out.sampleRate} * (base % in.sampleRate) / in.sampleRate;
        // The chain starts afresh here and hands out its own count for the rest: numbered
        // back from the stream's exact end, the last frame still lands on the length the
        // next track was scheduled against.
        uint64_t total = 0, rest = 0;
        const uint64_t frames = decoder_->getTotalFrames();
        if (decoder_->isLengthExact() && base <= frames && chainOutputFrames(frames, total) &&
            chainOutputFrames(frames - base, rest) && rest <= total)
            media = total - rest;
    }
    publishMediaDiscontinuity(media);
}

size_t DataSourceDecoderStream::fillBuffer(uint8_t* buffer, size_t maxBytes) {
    if (!opened_.load()) {
        setEnded(true);
        return 0;
    }
    std::unique_lock<std::mutex> lock(decoderMutex_);
    if (!decoder_) {
        setEnded(true);
        return 0;
    }
    const size_t frameBytes = decoderFormat().bytesPerFrame();
    if (frameBytes == 0) {
        setEnded(true);
        return 0;
    }
    const size_t n = decoder_->decode(buffer, maxBytes / frameBytes);
    if (n > 0) {
        syncAfterSeek();
        setRetryLater(false);
        emptyDecodes_ = 0;
        return n * frameBytes;
    }
    if (decoder_->hasFailed()) {
        // Retrying would only wait in silence for data that cannot come: the track ends
        // here, short of its length, and says why.
        const uint32_t rate = decoderFormat().sampleRate;
        const uint64_t ms = rate ? decoder_->getPosition() * 1000 / rate : 0;
        logError(decoderTag_.c_str(), "Decoding stopped at %llu ms: %s",
                 static_cast<unsigned long long>(ms), decoder_->getLastError());
        decodeFailed_.store(true);
        setEnded(true);
        return 0;
    }
    if (decoder_->isEof()) {
        emptyDecodes_ = 0;
        if (looping.load() && decoder_->seek(0)) {
            playbackBase_.store(0);
            chainRestarted_.store(false);
            seekSyncPending_.store(true);
            setRetryLater(true);
            lock.unlock();
            if (onLoop) onLoop();
            return 0;
        }
        // The fill thread marks the end once the chain's tail (the resampler's last frames)
        // is in the ring. Marked here, the stream would count as finished while that tail is
        // still to come, and a reader that had drained the ring would drop it.
        setRetryLater(false);
        return 0;
    }
    // Nothing now, neither the end nor a failure: a read the interrupt of a seek or stop
    // refused, which that seek or stop answers at once. An aborted stream gets no more.
    if (aborted.load()) {
        setEnded(true);
        return 0;
    }
    // Answered by nobody, a decoder that keeps giving nothing would leave the track silent
    // for good and the fill thread polling: it is reported, and given up as a failure.
    const uint32_t rate = decoderFormat().sampleRate;
    const uint64_t ms = rate ? decoder_->getPosition() * 1000 / rate : 0;
    ++emptyDecodes_;
    if (emptyDecodes_ == kEmptyDecodesReported) {
        logWarn(decoderTag_.c_str(),
                "No audio from the decoder at %llu ms after %u tries; retrying",
                static_cast<unsigned long long>(ms), emptyDecodes_);
    }
    if (emptyDecodes_ >= kMaxEmptyDecodes) {
        logError(decoderTag_.c_str(),
                 "Decoding stopped at %llu ms: no audio, end or failure after %u tries",
                 static_cast<unsigned long long>(ms), emptyDecodes_);
        decodeFailed_.store(true);
        setEnded(true);
        return 0;
    }
    setRetryLater(true);
    return 0;
}

void DataSourceDecoderStream::interruptFillTask() {
    auto d = decoder();
    if (d) d->requestInterrupt();
    // A read waiting for the read-ahead to refill returns, so that the fill thread takes
    // the seek or stop now rather than when the network delivers.
    if (auto* half = readAheadHalf()) half->wakeReader();
}

void DataSourceDecoderStream::logLowWater() {
    BufferedStream::logLowWater();
    auto* half = readAheadHalf();
    if (!half) return;
    const uint64_t low = half->lowWaterBytes.load();
    const uint64_t ahead = half->aheadCapacity();
    if (low != std::numeric_limits<uint64_t>::max() && ahead != 0) {
        logInfo(half->logTag().c_str(), "low-water: %d%% (%d/%d KB)",
                static_cast<int>(low * 100 / ahead), static_cast<int>(low / 1024),
                static_cast<int>(ahead / 1024));
    }
    half->lowWaterBytes.store(std::numeric_limits<uint64_t>::max());
    half->fillLogLevel.store(100);
}

bool DataSourceDecoderStream::seek(uint32_t ms, uint32_t fadeMs, uint32_t sequence) {
    (void)fadeMs;
    (void)sequence;
    auto d = decoder();
    if (!d) return false;
    const uint32_t duration = durationMs_.load();
    if (duration > 0 && ms >= duration) {
        logInfo(decoderTag_.c_str(),
                "Seek to %u ms is at/past the end (%u ms) \xE2\x80\x94 finishing", ms, duration);
        // The fill thread is held and what it holds dropped: all it could still add is
        // audio from before the seek.
        flush(duration);
        setEnded(true);
        return true;
    }
    flush(ms);
    resetProcessors();
    d->clearInterrupt();
    if (auto* half = readAheadHalf()) half->clearWake();
    const uint64_t target = uint64_t{ms} * decoderFormat().sampleRate / 1000;
    const uint64_t preroll = std::min(target, chainSeekPreroll(target));
    bool ok;
    {
        // Held so that a fill thread that did not acknowledge the pause cannot decode meanwhile.
        std::lock_guard<std::mutex> lock(decoderMutex_);
        ok = d->seek(target - preroll);
        emptyDecodes_ = 0;
    }
    if (ok) {
        playbackBase_.store(target);
        seekTargetFrame_.store(target);
        chainRestarted_.store(true);
        seekSyncPending_.store(true);
        logDebug(decoderTag_.c_str(), "Seek: target_frame=%d, playback_base=%d",
                 static_cast<int>(target), static_cast<int>(target));
    }
    resumeFillTask();
    return ok;
}

void DataSourceDecoderStream::performSeek(uint32_t ms) {
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (!decoder_) return;
    const uint32_t duration = durationMs_.load();
    if (duration > 0 && ms >= duration) {
        // Past the end there is nothing to play: the track ends here, as at its end. The
        // ring holds nothing of before the seek any more.
        logInfo(decoderTag_.c_str(),
                "Seek to %u ms is at/past the end (%u ms) \xE2\x80\x94 finishing", ms, duration);
        setEnded(true);
        return;
    }
    resetProcessors();
    decoder_->clearInterrupt();
    if (auto* half = readAheadHalf()) half->clearWake();
    const uint64_t target = uint64_t{ms} * decoderFormat().sampleRate / 1000;
    // The chain's converter settles on input before the target, whose output it drops.
    const uint64_t preroll = std::min(target, chainSeekPreroll(target));
    emptyDecodes_ = 0;
    if (decoder_->seek(target - preroll)) {
        playbackBase_.store(target);
        seekTargetFrame_.store(target);
        chainRestarted_.store(true);
        seekSyncPending_.store(true);
        decodeFailed_.store(false);
        logDebug(decoderTag_.c_str(), "Async seek: target_frame=%d", static_cast<int>(target));
    } else {
        logWarn(decoderTag_.c_str(), "Seek to %u ms failed: %s", ms, decoder_->getLastError());
    }
}

int DataSourceDecoderStream::getDetectedBitrate() const {
    auto d = decoder();
    auto* ff = dynamic_cast<const FFmpegDecoder*>(d.get());
    if (!ff) return 0;
    const auto details = ff->codecDetails();
    if (details.streamBitRate > 0) return static_cast<int>(details.streamBitRate);
    if (details.containerBitRate > 0) return static_cast<int>(details.containerBitRate);
    const uint64_t frames = ff->getTotalFrames();
    const uint32_t rate = ff->getFormat().sampleRate;
    if (details.inputSize > 0 && frames > 0 && rate > 0) {
        const double seconds = static_cast<double>(frames) / rate;
        if (seconds > 0)
            return static_cast<int>(static_cast<double>(details.inputSize) * 8 / seconds);
    }
    return 0;
}

void DataSourceDecoderStream::appendAudioStages(std::vector<AudioStage>& stages) const {
    auto d = decoder();
    auto* ff = dynamic_cast<const FFmpegDecoder*>(d.get());
    if (!opened_.load() || !d) return;
    const AudioFormat fmt = decoderFormat();
    const auto details = ff ? ff->codecDetails() : FFmpegDecoder::CodecDetails{};
    const uint8_t codec = ff ? ff->getCodecType() : 0;

    AudioStage src;
    src.type = kStageSource;
    src.source.url = path_;
    src.source.contentType = source_ ? source_->getContentType() : std::string();
    src.source.sizeBytes = source_ ? source_->size() : -1;
    if (auto* streaming = streamingSource()) src.source.transcoded = streaming->config().transcoded;
    src.source.codec = codec;
    src.decoderCodec = codec;
    src.source.container = ff ? ff->getContainerType() : 0;
    src.source.bitrate = getDetectedBitrate();
    src.decoderName = "FFmpeg";
    src.lossless = details.lossless >= 0 ? details.lossless == 1 : codecIsLossless(codec);
    using K = FFmpegDecoder::SampleKind;
    const uint8_t channels =
        details.channels > 0 ? static_cast<uint8_t>(details.channels) : fmt.channels;
    uint8_t bits = details.bitsPerRawSample > 0 ? static_cast<uint8_t>(details.bitsPerRawSample)
                                                : bitsForKind(details.sampleKind);
    uint8_t encoding = kEncodingUnknown;
    switch (details.sampleKind) {
        case K::S32:
            encoding = (details.bitsPerRawSample >= 1 && details.bitsPerRawSample <= 24)
                           ? kEncodingInt24
                           : kEncodingInt32;
            break;
        case K::Float:
            encoding = kEncodingFloat32;
            break;
        case K::Double:
            encoding = kEncodingFloat64;
            break;
        case K::U8:
        case K::S16:
            encoding = kEncodingInt16;
            break;
        default:
            break;
    }
    src.output = StageFormat{fmt.sampleRate, channels, bits, encoding, channelLayoutCode(channels)};
    src.input = src.output;
    stages.push_back(src);

    if (ff && ff->hasConverter()) {
        AudioStage conv;
        conv.type = kStageFormatConversion;
        conv.input = stages.back().output;
        const uint8_t enc = fmt.bitsPerSample == 32
                                ? kEncodingFloat32
                                : (fmt.bitsPerSample == 16 ? kEncodingInt16 : kEncodingInt32);
        conv.output = StageFormat{fmt.sampleRate, fmt.channels, fmt.bitsPerSample, enc,
                                  channelLayoutCode(fmt.channels)};
        conv.conversionNote = fmt.channels == conv.input.channels
                                  ? "Codec output normalization"
                                  : "Channel downmix + codec normalization";
        conv.conversionActive = true;
        stages.push_back(conv);
    }
    appendProcessorStages(stages);
    const float gain = levelingGainDb.load();
    if (gain > 0.05f || gain < -0.05f) {
        AudioStage lv;
        lv.type = kStageProcessing;
        lv.processing.kind = kProcessingLeveling;
        lv.processing.name = "Volume Leveling";
        lv.processing.gainDb = gain;
        lv.input = lv.output = stages.back().output;
        stages.push_back(lv);
    }
}

}  // namespace player
