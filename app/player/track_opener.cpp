#include "app/player/track_opener.h"

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/decode/decoder_stream_rules.h"

namespace vorlind {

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

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::open(const std::string& location,
                                                                   std::string& error) {
    streaming_.reset();
    if (!isAddress(location)) {
        return finish(player::DataSourceDecoderStream::createFromFile(location, streamConfig()),
                      error);
    }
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
    if (!source || !source->open()) {
        error = source ? source->getLastError() : "cannot make a streaming source";
        return nullptr;
    }
    if (!source->diskSource() || !source->diskSource()->isFullyCached()) source->startPrecaching();
    streaming_ = source;
    return finish(std::make_shared<player::DataSourceDecoderStream>(source, streamConfig()), error);
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::open(
    std::shared_ptr<player::DataSource> source, std::string& error) {
    streaming_.reset();
    return finish(
        std::make_shared<player::DataSourceDecoderStream>(std::move(source), streamConfig()),
        error);
}

std::shared_ptr<player::DataSourceDecoderStream> TrackOpener::finish(
    std::shared_ptr<player::DataSourceDecoderStream> stream, std::string& error) {
    if (!stream || !stream->open()) {
        error = "cannot open or decode it";
        return nullptr;
    }
    return player::buildEffectChain(std::move(stream), config_.mixerFormat, 0,
                                    config_.resamplerQuality);
}

}  // namespace vorlind
