/*
 * Turns a path, an http(s) address or a ready byte source into an opened decoder stream with the
 * mixer's effect chain on top, or into null and a reason. Paths are checked with stat and access
 * before decoding; addresses go through a streaming cache source that is published in streaming_
 * so that another thread can abort it. The routes meet in finish, which opens the decoder before
 * adding the chain. When an address fails, the abort flag, the cache state and the download's
 * outcome are examined in that order to choose between stopping, fetching again and reporting.
 */
#include "app/player/track_opener.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "app/player/refusal_rules.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/foundation/logger.h"

namespace vorlind {

namespace {
constexpr const char* kTag = "TrackOpener";
constexpr const char* kStopped = "stopped";
constexpr const char* kNotAudio = "not an audio file";
}  // namespace

bool TrackOpener::isAddress(const std::string& location) {
    return player::classifyStreamUrl(location, false) == player::StreamUrlKind::Http;
}

player::DataSourceDecoderStream::Config TrackOpener::streamConfig() const {
    player::DataSourceDecoderStream::Config c;
    c.buffered.capacityBytes =
        player::decoderRingBytes(config_.decoderBufferKb, config_.mixerFormat);
    // Decoded in half-ring bursts: the mixer's own ring covers the reader meanwhile.
    c.buffered.refillMarkBytes = c.buffered.capacityBytes / 2;
    return c;
}

// The flag is set and the source looked up under the mutex that setStreaming also takes. Whichever
// of the two runs second therefore sees the other's work, and no source slips through unaborted.
void TrackOpener::abort() {
    std::lock_guard<std::mutex> lock(abortMutex_);
    aborted_.store(true);
    if (streaming_) streaming_->abort();
}

void TrackOpener::setStreaming(std::shared_ptr<player::StreamingCacheSource> source) {
    std::lock_guard<std::mutex> lock(abortMutex_);
    streaming_ = std::move(source);
    // Catches an abort that came before this source was published.
    if (streaming_ && aborted_.load()) streaming_->abort();
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::open(const std::string& location,
                                                                   std::string& error) {
    // Drops the previous track's source first, so that watchers and abort no longer see it while a
    // file is opened.
    setStreaming(nullptr);
    if (aborted_.load()) {
        error = kStopped;
        return nullptr;
    }
    if (isAddress(location)) return openAddress(location, error, false);
    if (std::string refusal = addressRefusal(location); !refusal.empty()) {
        error = std::move(refusal);
        return nullptr;
    }
    struct stat st {};
    // errno is taken only when stat fails, and before the access call below can overwrite it.
    const int statErrno = ::stat(location.c_str(), &st) == 0 ? 0 : errno;
    const bool folder = statErrno == 0 && S_ISDIR(st.st_mode);
    const bool readable = statErrno == 0 && ::access(location.c_str(), R_OK) == 0;
    const std::string refusal = fileRefusal(
        statErrno, folder, statErrno == 0 ? static_cast<int64_t>(st.st_size) : -1, readable);
    if (!refusal.empty()) {
        error = refusal;
        return nullptr;
    }
    auto stream =
        finish(player::DataSourceDecoderStream::createFromFile(location, streamConfig()), error);
    // Also covers a null effect chain, for which finish sets no text.
    if (!stream) error = kNotAudio;
    return stream;
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::openAddress(
    const std::string& location, std::string& error, bool secondTry) {
    if (!config_.curlMulti) {
        error = "no HTTP transfer engine";
        return nullptr;
    }
    player::StreamingSourceRequest request;
    // An address outside a Plex library is its own cache identity.
    request.serverId = "direct";
    request.ratingKey = location;
    request.url = location;
    request.cacheDirectory = config_.cacheDirectory;
    request.cacheManager = config_.cache;
    request.curlMulti = config_.curlMulti;
    auto source = player::makeStreamingSource(request).source;
    if (!source) {
        error = "cannot make a streaming source";
        return nullptr;
    }
    // Published before open(), so that an abort can reach the source while open() is still
    // running.
    setStreaming(source);
    if (!source->open()) {
        error = aborted_.load() ? kStopped : source->getLastError();
        return nullptr;
    }
    const auto disk = source->diskSource();
    // Noted before decoding starts, since it later decides whether a failure is blamed on the
    // stored copy.
    const bool fromCache = disk && disk->isFullyCached();
    if (!fromCache) source->startPrecaching();
    auto stream =
        finish(std::make_shared<player::DataSourceDecoderStream>(source, streamConfig()), error);
    if (stream) return stream;
    // Must come before the cache handling: an abort can also make the decoder fail, and a good
    // entry would then be discarded as undecodable.
    if (aborted_.load()) {
        error = kStopped;
        return nullptr;
    }
    const auto outcome =
        disk ? disk->downloadOutcome() : player::ActiveDiskCacheSource::DownloadOutcome{};
    const bool audioReply = outcome.reply == player::PrimaryReply::Store ||
                            outcome.reply == player::PrimaryReply::Restart;
    // In both cases the bytes themselves are at fault, not the transfer: they came from a complete
    // entry or from a reply accepted as audio.
    if (fromCache || audioReply) {
        // Bytes that do not decode are not a track: they leave the cache, and an entry that
        // was complete is fetched once more in case it went bad on disk.
        if (disk) disk->discardEntry();
        // Releases the failed source here and in streaming_ before a second attempt makes its own.
        setStreaming(nullptr);
        source.reset();
        // secondTry limits the recursion to one level; a second failure is reported even if it too
        // came from the cache.
        if (fromCache && !secondTry) {
            logWarn(kTag, "The cached copy does not decode: fetching it again");
            return openAddress(location, error, true);
        }
        error = kNotAudio;
        return nullptr;
    }
    error = downloadRefusal(outcome.curlResult, outcome.httpStatus,
                            outcome.reply == player::PrimaryReply::NotAudio, outcome.contentType);
    // A download that gave up after its retries says where and why in its own words.
    const std::string detail = disk ? disk->getLastError() : std::string();
    // Replaces the text chosen above only when curl reported no error, so a reason such as "timed
    // out" is kept.
    if (outcome.gaveUp && outcome.curlResult == 0 && !detail.empty()) error = detail;
    return nullptr;
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::open(
    std::shared_ptr<player::DataSource> source, std::string& error) {
    setStreaming(nullptr);
    auto stream =
        finish(std::make_shared<player::DataSourceDecoderStream>(std::move(source), streamConfig()),
               error);
    // finish sets the text itself when the decoder fails to open. A null chain leaves `error`
    // untouched, so this fills it in only if the caller passed an empty string.
    if (!stream && error.empty()) error = kNotAudio;
    return stream;
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::finish(
    std::shared_ptr<player::DataSourceDecoderStream> stream, std::string& error) {
    // Accepts null so that a factory's result can be passed straight in.
    if (!stream || !stream->open()) {
        error = kNotAudio;
        return nullptr;
    }
    return player::buildEffectChain(std::move(stream), config_.mixerFormat, 0,
                                    config_.resamplerQuality);
}

}  // namespace vorlind
