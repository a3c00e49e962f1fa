/*
 * Fetches album art and loudness levels for the current track on a worker thread, for the host to
 * collect by polling. setTrack() resolves the addresses, decides under the lock what is due and
 * posts doFetchArt() or doFetchSeekprint(). These try the disk cache, then the network, and
 * publish a result only if its rating key is still the current one. A failed fetch is tried again
 * only when a later setTrack() call finds its wait over, so the host has to keep calling it for
 * the same track. takeArt() and takeSeekprint() then copy a finished result out.
 */
#include "engine/live_media/live_media_fetcher.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/analysis/loudness_analyzer.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/image/image_decoder.h"
#include "engine/live_media/live_media_rules.h"
#include "engine/plex/browse_parse.h"

namespace player {
namespace {

constexpr const char* kTag = "OsdFetch";
// Art is asked for at 512 × 512; a server's picture far beyond that is refused before it is
// decoded, so that a small compressed file cannot expand into gigabytes.
constexpr int kMaxArtSide = 4096;

// A reply that is neither an object nor an array reads as an empty object.
nlohmann::json parseReply(const std::string& body) {
    nlohmann::json value = jsonParseRaw(body);
    if (!value.is_object() && !value.is_array()) {
        return nlohmann::json::object();
    }
    return value;
}

// Appends the whole cache entry to `out`, 8192 bytes at a time. fread returns 0 at the end of the
// data and on an error alike, so ferror decides the result; after a failure `out` may hold part of
// the entry.
bool readAll(HashDirCache& cache, const std::string& key, std::string& out) {
    return cache.load(key, [&out](FILE* file) {
        char buffer[8192];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            out.append(buffer, n);
        }
        return std::ferror(file) == 0;
    });
}

}  // namespace

// The worker thread starts while the members are being initialised, before setShouldStop() is
// called below. It touches the client only through a job, and no job is posted before setTrack().
LiveMediaFetcher::LiveMediaFetcher(Resolvers resolvers, HashDirCache* artCache,
                                   HashDirCache* seekprintCache, Clock clock,
                                   std::unique_ptr<platform::HttpClient> client)
    : resolvers_(std::move(resolvers)),
      artCache_(artCache),
      seekprintCache_(seekprintCache),
      clock_(clock ? std::move(clock) : Clock(&LiveMediaFetcher::steadyNowMs)),
      client_(client ? std::move(client) : std::make_unique<platform::CurlHttpClient>()) {
    // Ends a transfer within one wait step once the fetcher is going away.
    client_->setShouldStop([this] { return stopping_.load(std::memory_order_relaxed); });
}

LiveMediaFetcher::~LiveMediaFetcher() {
    // Relaxed order is enough, as no other data is published through this flag; results pass
    // between the threads under mutex_.
    stopping_.store(true, std::memory_order_relaxed);
    // The worker (the last member) goes first: the job in progress ends with its cancelled
    // transfer, the queued ones see the flag and do nothing.
}

// Steady rather than wall-clock time, so that a change of the system clock neither shortens nor
// stretches a retry wait. The zero point is arbitrary: values only mean something against each
// other.
int64_t LiveMediaFetcher::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t LiveMediaFetcher::backoffMs(int attempts) { return fetchBackoffMs(attempts); }

int LiveMediaFetcher::artAttempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return artAttempts_;
}

int LiveMediaFetcher::seekprintAttempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seekprintAttempts_;
}

// Reads the flags that setTrack() raises before it posts a job, so a fetch still waiting in the
// queue counts as busy.
bool LiveMediaFetcher::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return artInFlight_ || seekprintInFlight_;
}

// Made to be called repeatedly for one track: only a changed rating key resets the state, while
// each call with a track looks again at what is due. A thumb or server address that becomes known
// late is thus picked up by the next call. The resolvers are called before the lock is taken, so
// that their code does not run under mutex_.
void LiveMediaFetcher::setTrack(const std::string& ratingKey, const std::string& thumb,
                                const std::string& source, const std::string& companionId) {
    std::string serverBase;
    std::string token;
    if (!source.empty() && resolvers_.serverUrlFor) {
        serverBase = resolvers_.serverUrlFor(source);
        if (resolvers_.tokenFor) {
            token = resolvers_.tokenFor(source);
        }
    }
    std::string artUrl;
    std::string artKey;
    // Art comes from the server alone, so without its address there is no art fetch; levels may
    // still come from the companion.
    if (!thumb.empty() && !serverBase.empty()) {
        artUrl = artUrlFor(serverBase, thumb, token);
        // The token is left out of the key, so a picture cached under one token is found again
        // under another.
        artKey = artKeyFor(serverBase, thumb);
    }
    std::string companionLevelsUrl;
    if (!ratingKey.empty() && resolvers_.companionUrlFor) {
        const std::string companionBase = resolvers_.companionUrlFor(companionId);
        if (!companionBase.empty()) {
            companionLevelsUrl = companionLevelsUrlFor(companionBase, source, ratingKey);
        }
    }
    const std::string seekprintKey = seekprintKeyFor(source, ratingKey);
    const int64_t now = clock_();

    bool artDue = false;
    bool seekprintDue = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new track drops the old results and failure counts, and a retry time of 0 lets its
        // first fetches start without a wait.
        if (ratingKey != currentRatingKey_) {
            currentRatingKey_ = ratingKey;
            artRgba_.clear();
            artWidth_ = artHeight_ = 0;
            artReady_ = artTaken_ = artInFlight_ = false;
            seekprint_.clear();
            seekprintReady_ = seekprintTaken_ = seekprintInFlight_ = false;
            artAttempts_ = seekprintAttempts_ = 0;
            artRetryAtMs_ = seekprintRetryAtMs_ = 0;
            logInfo(kTag,
                    "mesh track ratingKey='%s' source='%s' companionId='%s' server=%s "
                    "companion=%s",
                    ratingKey.c_str(), source.c_str(), companionId.c_str(),
                    serverBase.empty() ? "(none)" : serverBase.c_str(),
                    companionLevelsUrl.empty() ? "(none)" : "(set)");
        }
        // No track: the reset above has already dropped the results of the last one.
        if (currentRatingKey_.empty()) {
            return;
        }
        // Counts of 0 to 4 failures pass the limit; the fifth failure ends the attempts until the
        // rating key changes. A missing address uses up no attempt.
        artDue = !artReady_ && !artInFlight_ && !artUrl.empty() && artAttempts_ < kMaxAttempts &&
                 now >= artRetryAtMs_;
        if (artDue) {
            // Raised under the same lock as the test above, so that another call for this track
            // does not post the job again while it is pending.
            artInFlight_ = true;
        }
        // Either address will do, since the job asks the server first and falls back to the
        // companion.
        seekprintDue = !seekprintReady_ && !seekprintInFlight_ &&
                       (!serverBase.empty() || !companionLevelsUrl.empty()) &&
                       seekprintAttempts_ < kMaxAttempts && now >= seekprintRetryAtMs_;
        if (seekprintDue) {
            seekprintInFlight_ = true;
        }
    }
    // Posted after the lock is released. The lambdas hold copies of the strings, because the
    // caller's arguments may be gone when the worker gets to the job.
    if (artDue) {
        worker_.post([this, ratingKey, artKey, artUrl] { doFetchArt(ratingKey, artKey, artUrl); });
    }
    if (seekprintDue) {
        worker_.post([this, ratingKey, seekprintKey, serverBase, token, companionLevelsUrl] {
            // The rating key goes in twice: first as the track to publish for, then as the item to
            // ask the server about.
            doFetchSeekprint(ratingKey, seekprintKey, serverBase, token, ratingKey,
                             companionLevelsUrl);
        });
    }
}

bool LiveMediaFetcher::get(const std::string& url, std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    // Checked before each request because one job can make several: a levels fetch makes up to
    // three, for the metadata, the server's levels and the companion's.
    if (stopping_.load(std::memory_order_relaxed)) {
        return false;
    }
    platform::HttpRequest request;
    request.url = url;
    request.headers = headers;
    platform::HttpResponse response;
    return client_->executeRequest(request, response, body);
}

// The caller holds mutex_. A failure of a track that is no longer current is not counted, since
// the counters now belong to another one. For example, a second failure at clock time 10000 makes
// attempts 2 and sets the next try to 10000 + 5000 = 15000.
void LiveMediaFetcher::countFailureLocked(const std::string& ratingKey, int& attempts,
                                          int64_t& retryAtMs) {
    if (currentRatingKey_ != ratingKey) {
        return;
    }
    attempts += 1;
    // The clock is read here on the worker under the lock, and in setTrack() on the host's thread,
    // so a clock passed in has to bear calls from both.
    retryAtMs = clock_() + backoffMs(attempts);
}

// The cache holds the compressed bytes as they were received, so a cached picture goes through the
// same decoding and size check as a fresh one.
void LiveMediaFetcher::doFetchArt(const std::string& ratingKey, const std::string& artKey,
                                  const std::string& artUrl) {
    if (stopping_.load(std::memory_order_relaxed)) {
        return;
    }
    std::string bytes;
    bool fromCache = false;
    if (artCache_ != nullptr && !artKey.empty() && artCache_->exists(artKey)) {
        fromCache = readAll(*artCache_, artKey, bytes) && !bytes.empty();
        if (!fromCache) {
            // A read that fails half way leaves its first part behind, which must not be taken for
            // the start of the reply.
            bytes.clear();
        }
    }
    bool ok = fromCache || (get(artUrl, bytes, {}) && !bytes.empty());
    image::Decoded decoded;
    if (ok) {
        image::Bounds bounds;
        bounds.maxSide = kMaxArtSide;
        ok = image::decode(bytes, bounds, decoded);
    }
    // Saved only after it has decoded, so a reply that is not a picture does not become a cache
    // entry.
    if (ok && !fromCache && artCache_ != nullptr && !artKey.empty()) {
        artCache_->save(artKey, [&bytes](FILE* file) {
            return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    artInFlight_ = false;
    if (!ok) {
        countFailureLocked(ratingKey, artAttempts_, artRetryAtMs_);
        return;
    }
    // The track may have changed during the download. The picture is then dropped here, while a
    // saved cache entry stays for the next time.
    if (currentRatingKey_ == ratingKey) {
        artRgba_ = std::move(decoded.rgba);
        artWidth_ = decoded.width;
        artHeight_ = decoded.height;
        artReady_ = true;
        artTaken_ = false;
    }
}

// The cache holds the processed values, not the raw levels, so a hit skips both the requests and
// processSeekprintData().
void LiveMediaFetcher::doFetchSeekprint(const std::string& trackRatingKey,
                                        const std::string& seekprintKey,
                                        const std::string& serverBase, const std::string& token,
                                        const std::string& ratingKey,
                                        const std::string& companionLevelsUrl) {
    if (stopping_.load(std::memory_order_relaxed)) {
        return;
    }
    std::vector<float> values;
    bool cached = false;
    if (seekprintCache_ != nullptr && !seekprintKey.empty()) {
        nlohmann::json entry;
        if (seekprintCache_->loadJson(seekprintKey, entry) && entry.is_array() && !entry.empty()) {
            bool numbers = true;
            // All elements are tested before the first is converted: get<float>() throws on a
            // string or null, and a job must not let an exception escape. One bad element rejects
            // the whole entry, and fresh values then go under the same key.
            for (const auto& v : entry) numbers = numbers && v.is_number();
            if (numbers) {
                for (const auto& v : entry) values.push_back(v.get<float>());
                cached = true;
            }
        }
    }
    if (!cached) {
        std::vector<float> levels = fetchServerLevels(serverBase, token, ratingKey);
        // The companion is asked whenever the server gave no levels, be it for want of an address,
        // a failed request or a track without an audio stream.
        if (levels.empty()) {
            levels = fetchCompanionLevels(companionLevelsUrl);
        }
        if (!levels.empty()) {
            values = LoudnessAnalyzer::processSeekprintData(levels);
        }
        // An empty result is not saved, so that a later attempt asks again.
        if (seekprintCache_ != nullptr && !seekprintKey.empty() && !values.empty()) {
            seekprintCache_->saveJson(seekprintKey, nlohmann::json(values));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seekprintInFlight_ = false;
    // Counts as one failure however many requests were made, so the server and the companion share
    // one set of attempts.
    if (values.empty()) {
        countFailureLocked(trackRatingKey, seekprintAttempts_, seekprintRetryAtMs_);
        return;
    }
    if (currentRatingKey_ == trackRatingKey) {
        seekprint_ = std::move(values);
        seekprintReady_ = true;
        seekprintTaken_ = false;
    }
}

// Takes two requests: the track's metadata gives the id of its audio stream, and that id addresses
// the levels. An empty vector is the only sign of failure the caller gets.
std::vector<float> LiveMediaFetcher::fetchServerLevels(const std::string& serverBase,
                                                       const std::string& token,
                                                       const std::string& ratingKey) {
    if (serverBase.empty() || ratingKey.empty()) {
        return {};
    }
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Accept", "application/json"}};
    std::string body;
    std::string streamId;
    if (get(metadataUrlFor(serverBase, ratingKey, token), body, headers) && !body.empty()) {
        streamId = audioStreamIdOf(parseReply(body));
    }
    if (streamId.empty()) {
        return {};
    }
    std::string levelsBody;
    const bool ok = get(streamLevelsUrlFor(serverBase, streamId, token), levelsBody, headers);
    std::vector<float> levels = parsePlexLevels(parseReply(levelsBody));
    logInfo(kTag, "server levels streamId=%s httpOk=%d rawDb=%d", streamId.c_str(), ok ? 1 : 0,
            static_cast<int>(levels.size()));
    return levels;
}

// The companion takes the source and rating key in its address, so one request does where the
// server needs two.
std::vector<float> LiveMediaFetcher::fetchCompanionLevels(const std::string& url) {
    if (url.empty()) {
        return {};
    }
    std::string body;
    const bool ok = get(url, body, {});
    std::vector<float> levels = parsePlexLevels(parseReply(body));
    logInfo(kTag, "companion levels httpOk=%d rawDb=%d", ok ? 1 : 0,
            static_cast<int>(levels.size()));
    return levels;
}

// Copies the pixels instead of moving them, so that reofferArt() can offer the same picture again
// without a fetch. When the answer is false, the arguments keep their values.
bool LiveMediaFetcher::takeArt(std::vector<uint8_t>& rgba, int& width, int& height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!artReady_ || artTaken_) {
        return false;
    }
    rgba = artRgba_;
    width = artWidth_;
    height = artHeight_;
    artTaken_ = true;
    return true;
}

// Clears only the taken mark; before the art is ready there is nothing to offer, and the call
// changes nothing.
void LiveMediaFetcher::reofferArt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (artReady_) {
        artTaken_ = false;
    }
}

// Follows takeArt(), but levels have no counterpart to reofferArt(), so the caller has to keep the
// values it gets.
bool LiveMediaFetcher::takeSeekprint(std::vector<float>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seekprintReady_ || seekprintTaken_) {
        return false;
    }
    values = seekprint_;
    seekprintTaken_ = true;
    return true;
}

}  // namespace player
