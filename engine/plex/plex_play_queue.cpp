/*
 * Turns a queue uri or a reply text into a server-backed play queue: load picks the client call
 * for the uri's prefix, and the JSON it returns becomes the run of items, the current index and
 * the window. Both load and loadFromJson hand their text to parsePlayQueueResponse, which also
 * applies insertion replies and builds the items through parseMetadataItems and parseTrackItem.
 * The server queue id and machine identifier must be set before that parse, since each item copies
 * them. Queue positions are absolute: items_[i] is queue entry itemsOffset_ + i.
 */
#include "engine/plex/plex_play_queue.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"

namespace player {
namespace {

bool endsWith(const std::string& s, const char* suffix) {
    const std::string t(suffix);
    // The size test must come first: the sizes are unsigned, so for a shorter text the subtraction
    // would wrap to a huge position.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Writes rest only on a match, which lets load try one prefix after another with the same
// variable.
bool takePrefix(const std::string& uri, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (uri.compare(0, p.size(), p) != 0) return false;
    rest = uri.substr(p.size());
    return true;
}

// "key?startKey=77" into the key and the start key.
void splitStartKey(const std::string& text, std::string& key, std::string& startKey) {
    static const std::string kMarker = "?startKey=";
    const size_t at = text.find(kMarker);
    if (at == std::string::npos) {
        key = text;
        startKey.clear();
    } else {
        key = text.substr(0, at);
        startKey = text.substr(at + kMarker.size());
    }
}

// The container of a reply: an object or array, else an empty object.
nlohmann::json replyContainer(const std::string& text) {
    // Anything but a container becomes an empty object, so the caller's single root.empty() test
    // covers unreadable text and empty replies alike.
    nlohmann::json parsed = jsonParseRaw(text);
    if (parsed.is_object() || parsed.is_array()) return parsed;
    return nlohmann::json::object();
}

// Numbers, and texts by their leading number as the server sometimes sends them.
float jsonFloat(const nlohmann::json& object, const char* key) {
    // A missing value reads as 0, and the gain, loudness and peak tests below take 0 to mean "not
    // given".
    return static_cast<float>(jsonDouble(object, key, 0.0));
}

// The peak the levelling cap holds the gain under, in dB, for the server's loudness figures;
// 0 (no cap) without a peak. The server's peaks are linear sample peaks, and a waveform's
// true peak lies up to a few tenths of a dB above them (a click more): the margin keeps a
// gain capped to -1 dB under it rather than on it. An album gain is capped by the album's
// peak, so that every track of the album is held alike and their levels stay apart as
// mastered.
float serverPeakDb(const PlexPlayQueueItem& item) {
    constexpr float kSamplePeakMarginDb = 1.0f;
    const float linear =
        item.albumGain != 0.0f && item.albumPeak > 0.0f ? item.albumPeak : item.peak;
    // Written as a negated comparison so that NaN is refused along with zero and negative peaks;
    // log10 would turn a zero into minus infinity.
    if (!(linear > 0.0f) || !std::isfinite(linear)) return 0.0f;
    // A linear peak of 1.0 gives 0 + 1 = 1 dB, and 0.5 gives about -6.02 + 1 = -5.02 dB.
    return 20.0f * std::log10(linear) + kSamplePeakMarginDb;
}

}  // namespace

// Reads number pairs with strtof, stepping p past each number. "-20 0; -14.5 2.5" yields the
// points (0 s, -20 dB) and (2.5 s, -14.5 dB): the text has the level first, RampPoint the time. A
// level without a time after it adds no point, and the pairs read before it are kept.
std::vector<RampPoint> parseLoudnessRamp(const std::string& text) {
    std::vector<RampPoint> points;
    const char* p = text.c_str();
    auto skipSeparators = [&] {
        while (*p == ' ' || *p == ';' || *p == '\t') ++p;
    };
    for (;;) {
        skipSeparators();
        if (*p == '\0') break;
        char* end = nullptr;
        const float db = std::strtof(p, &end);
        // strtof leaves end at p when it finds no number; without this exit the loop would never
        // advance.
        if (end == p) break;
        p = end;
        skipSeparators();
        const float t = std::strtof(p, &end);
        if (end == p) break;
        p = end;
        points.push_back(RampPoint{t, db});
    }
    return points;
}

PlexPlayQueue::PlexPlayQueue(std::shared_ptr<PlexMediaBrowser> browser)
    : PlayQueueBase(kWindowSize), browser_(std::move(browser)) {}

PlexPlayQueue::~PlexPlayQueue() { closed_.store(true); }

const char* PlexPlayQueue::getLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorText_;
}

std::string PlexPlayQueue::serverQueueId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverQueueId_;
}

std::string PlexPlayQueue::rawJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rawJson_;
}

// The caller holds mutex_, which guards errorText_. vsnprintf cuts text that is too long and still
// terminates it. Callers limit the inserted reason to 470 characters so that it fits behind their
// own wording: load's 34 characters and 470 make 504 of the 512 bytes.
void PlexPlayQueue::setErrorLocked(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText_, sizeof errorText_, format, args);
    va_end(args);
}

// The inner block releases mutex_ before the base's close runs. closed_ is atomic and can be set
// ahead of the lock.
void PlexPlayQueue::close() {
    closed_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wrapFetchPending_ = false;
    }
    PlayQueueBase::close();
}

// The uri's prefix selects the request, and a uri with none of the prefixes goes whole to
// createPlayQueueFull. The shuffle flag reaches the playlist, key and unprefixed requests; the
// other kinds only have the suffix removed. A request that yields no body, or is never sent, ends
// in the empty-body branch below.
bool PlexPlayQueue::load(const std::string& uri) {
    logInfo("PlayQueue", "load: uri=%s", uri.c_str());
    std::string rest = uri;
    bool shuffle = false;
    // The suffix is 10 characters long and must go before the start key is split off:
    // "key:K?startKey=77&shuffle=1" becomes "key:K?startKey=77", where otherwise the start key
    // would read "77&shuffle=1". The size test keeps a uri that is nothing but the suffix from
    // becoming empty.
    if (rest.size() > 10 && (endsWith(rest, "?shuffle=1") || endsWith(rest, "&shuffle=1"))) {
        rest.resize(rest.size() - 10);
        shuffle = true;
    }

    // The requests run without the queue lock: a slow server must not stall every other
    // user of the queue (the controller, the window, observers).
    std::string queueId;
    std::string body;
    std::string remainder;
    if (browser_) {
        if (takePrefix(rest, "queue:", remainder)) {
            queueId = remainder;
            body = browser_->getPlayQueue(remainder);
        } else if (takePrefix(rest, "playlist:", remainder)) {
            std::string key, startKey;
            splitStartKey(remainder, key, startKey);
            body = browser_->createPlayQueueFromPlaylistFull(key, shuffle, startKey);
        } else if (takePrefix(rest, "albumradio:", remainder)) {
            // The two parts are passed in reverse: "albumradio:12/34" calls the client with "34",
            // then "12". Without a slash no request is made and body stays empty.
            const size_t slash = remainder.find('/');
            if (slash != std::string::npos) {
                body = browser_->createPlayQueueFromAlbumRadioFull(remainder.substr(slash + 1),
                                                                   remainder.substr(0, slash));
            }
        } else if (takePrefix(rest, "trackradio:", remainder)) {
            body = browser_->createPlayQueueFromTrackRadioFull(remainder);
        } else if (takePrefix(rest, "radio:", remainder)) {
            // This call returns a queue id rather than a reply body, so a second request fetches
            // the queue itself.
            queueId = browser_->createPlayQueueFromArtistRadio(remainder);
            if (!queueId.empty()) body = browser_->getPlayQueue(queueId);
        } else if (takePrefix(rest, "key:", remainder)) {
            std::string key, startKey;
            splitStartKey(remainder, key, startKey);
            body = browser_->createPlayQueueFromKeyFull(key, shuffle, startKey);
        } else {
            body = browser_->createPlayQueueFull(rest, shuffle);
        }
    }
    // Read before the lock is taken, together with the machine identifier, so that no client call
    // runs under mutex_.
    const std::string clientError = browser_ ? browser_->getLastError() : "no server client";
    const std::string machineId =
        browser_ && !body.empty() ? browser_->getMachineIdentifier() : std::string();

    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so mutex_
    // is already released when notify is destroyed. Swapping the two lines would run its
    // destructor under the lock.
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // Apart from the error text nothing has changed yet, so a failed request leaves the queue that
    // was loaded before in place.
    if (body.empty()) {
        setErrorLocked("Failed to create/load play queue: %.470s", clientError.c_str());
        return false;
    }
    if (!queueId.empty() && serverQueueId_.empty()) serverQueueId_ = queueId;
    if (serverQueueId_.empty()) {
        const nlohmann::json parsed = jsonParseRaw(body);
        if (parsed.is_object() || parsed.is_array())
            serverQueueId_ = extractRatingKey(parsed, "playQueueID");
    }
    rawJson_ = body;
    // Must precede the parse: parseTrackItem stamps this value and serverQueueId_ on the items it
    // builds.
    machineIdentifier_ = machineId;
    if (!parsePlayQueueResponse(notify, body, false)) return false;
    queueId_ = "plex:" + serverQueueId_;
    loaded_ = true;
    logInfo("PlayQueue", "Loaded play queue: %d tracks, loaded [0,%d), starting at track %d",
            static_cast<int>(totalCount_), static_cast<int>(items_.size()),
            static_cast<int>(currentIndex_ + 1));
    notify.loadedQueueId = queueId_;
    return true;
}

// Fills the queue from a reply the caller already holds; the client is asked only for its machine
// identifier. Unlike load, it takes the queue id from the text alone, stores rawJson_ only after a
// successful parse, and gives notify no loadedQueueId.
bool PlexPlayQueue::loadFromJson(const std::string& text) {
    const std::string machineId = browser_ ? browser_->getMachineIdentifier() : std::string();
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    const nlohmann::json parsed = jsonParseRaw(text);
    serverQueueId_ = parsed.is_object() ? extractRatingKey(parsed, "playQueueID") : std::string();
    machineIdentifier_ = machineId;
    if (!parsePlayQueueResponse(notify, text, false)) return false;
    rawJson_ = text;
    queueId_ = "plex:" + serverQueueId_;
    loaded_ = true;
    return true;
}

// Works out where the reply's items lie in the whole queue, then replaces items_ and rebuilds the
// window. With keepCurrent the old current item is looked up in the reply by its queue item id;
// without it the server's selection becomes current. Returns false, with the error text set, when
// the reply has no Metadata array.
bool PlexPlayQueue::parsePlayQueueResponse(DeferredNotify& notify, const std::string& text,
                                           bool keepCurrent) {
    const nlohmann::json root = replyContainer(text);
    if (root.empty()) {
        setErrorLocked("Failed to parse play queue JSON");
        return false;
    }
    int64_t total = jsonInt64(root, "playQueueTotalCount");
    if (total == 0) total = jsonInt64(root, "size");
    if (total == 0) total = jsonInt64(root, "totalCount");
    // A reply without a total leaves the known one standing.
    if (total > 0) totalCount_ = static_cast<uint64_t>(total);
    // The default is -1 because 0 is a valid offset, that of the queue's first item.
    const int64_t selected = jsonInt64(root, "playQueueSelectedItemOffset", -1);

    if (!root.is_object() || !root.contains("Metadata") || !root["Metadata"].is_array()) {
        setErrorLocked("No tracks in play queue response");
        return false;
    }
    std::vector<std::shared_ptr<PlayQueueItem>> fresh = parseMetadataItems(root);

    // Finds an item's position within the reply, not within the queue. An empty id gives -1, so it
    // cannot match an item that has no id either.
    auto positionOf = [&](const std::string& id) -> int64_t {
        if (id.empty()) return -1;
        for (size_t i = 0; i < fresh.size(); ++i) {
            auto* plex = dynamic_cast<PlexPlayQueueItem*>(fresh[i].get());
            if (plex && plex->playQueueItemId == id) return static_cast<int64_t>(i);
        }
        return -1;
    };

    if (keepCurrent) {
        if (selected >= 0) {
            const auto sel = static_cast<uint64_t>(selected);
            std::string currentId;
            // Looks in the old run, so this has to happen before fresh replaces items_ below.
            if (auto* plex = dynamic_cast<PlexPlayQueueItem*>(getItemLocked(currentIndex_).get())) {
                currentId = plex->playQueueItemId;
            }
            const int64_t p = positionOf(currentId);
            // Without the current item in the reply the run is placed by the server's
            // selected item where the reply names it; a reply centred elsewhere than on
            // its first item would otherwise land shifted.
            uint64_t runStart = sel;
            const int64_t ps = positionOf(extractRatingKey(root, "playQueueSelectedItemID"));
            // With the selected offset 40 and the selected item at position 10 of the reply, the
            // run starts at 40 - 10 = 30. The bound ps <= selected keeps the unsigned subtraction
            // from wrapping.
            if (ps >= 0 && ps <= selected) runStart = sel - static_cast<uint64_t>(ps);
            if (currentId.empty()) {
                itemsOffset_ = runStart;
            } else if (p < 0) {
                itemsOffset_ = runStart;
                currentIndex_ = sel;
            } else if (p <= selected) {
                // The current item is at queue index sel and at position p of the reply: for 12
                // and 5 the run starts at 7, and items_[5] is again entry 12.
                itemsOffset_ = sel - static_cast<uint64_t>(p);
                currentIndex_ = sel;
            } else {
                // The item stands further into the reply than the selected offset allows, so sel -
                // p would go below zero; the run is taken to start at 0 instead.
                itemsOffset_ = 0;
                currentIndex_ = static_cast<uint64_t>(p);
            }
        }
        items_ = std::move(fresh);
    } else {
        window_.clear();
        windowStart_ = 0;
        itemsOffset_ = 0;
        if (selected >= 0) {
            const int64_t p = positionOf(extractRatingKey(root, "playQueueSelectedItemID"));
            if (p >= 0 && p <= selected) itemsOffset_ = static_cast<uint64_t>(selected - p);
            currentIndex_ = static_cast<uint64_t>(selected);
        }
        items_ = std::move(fresh);
        if (auto item = getItemLocked(currentIndex_)) currentItemId_ = item->id;
    }

    // Without any total the queue is taken to end with the run: an offset of 20 and 30 items give
    // 50.
    if (totalCount_ == 0) totalCount_ = items_.size() + itemsOffset_;
    // A run that holds the whole queue has to start at 0. With 20 items of 20, offset 3 and
    // current index 8, the offset becomes 0 and the index 5, which is still the same item. An
    // index outside the run falls back to 0.
    if (totalCount_ != 0 && items_.size() >= totalCount_ && itemsOffset_ != 0) {
        const uint64_t oldOffset = itemsOffset_;
        const uint64_t oldIndex = currentIndex_;
        const bool inRun =
            currentIndex_ >= itemsOffset_ && currentIndex_ < itemsOffset_ + items_.size();
        currentIndex_ = inRun ? currentIndex_ - itemsOffset_ : 0;
        itemsOffset_ = 0;
        logInfo("PlayQueue",
                "Whole queue loaded (%d items, total %d); clamping window start %d->0, current "
                "index %d->%d",
                static_cast<int>(items_.size()), static_cast<int>(totalCount_),
                static_cast<int>(oldOffset), static_cast<int>(oldIndex),
                static_cast<int>(currentIndex_));
    }
    // The slice is dropped once the run covers it entirely: one at 90 with 10 items goes when a
    // run at 70 holds 30, as both end at 100.
    if (!wrapSlice_.empty() && wrapOffset_ >= itemsOffset_ &&
        itemsOffset_ + items_.size() >= wrapOffset_ + wrapSlice_.size()) {
        wrapSlice_.clear();
        wrapOffset_ = 0;
    }
    // The base rule: a window rebuilt from a reply never starts another fetch.
    PlayQueueBase::refreshWindowLocked();
    notifyWindowLocked(notify);
    return true;
}

std::vector<std::shared_ptr<PlayQueueItem>> PlexPlayQueue::parseMetadataItems(
    const nlohmann::json& container) const {
    std::vector<std::shared_ptr<PlayQueueItem>> out;
    if (!container.is_object()) return out;
    auto it = container.find("Metadata");
    if (it == container.end() || !it->is_array()) return out;
    out.reserve(it->size());
    // parseTrackItem returns an item for each entry, so position i here is entry i of the reply;
    // the offset arithmetic in parsePlayQueueResponse depends on that.
    for (const auto& entry : *it) {
        if (auto item = parseTrackItem(entry)) out.push_back(std::move(item));
    }
    return out;
}

std::shared_ptr<PlexPlayQueueItem> PlexPlayQueue::parseTrackItem(const nlohmann::json& m) const {
    auto item = std::make_shared<PlexPlayQueueItem>();
    item->ratingKey = extractRatingKey(m, "ratingKey");
    item->playQueueItemId = extractRatingKey(m, "playQueueItemID");
    item->title = jsonText(m, "title");
    item->artist = jsonText(m, "grandparentTitle");
    item->originalTitle = jsonText(m, "originalTitle");
    item->album = jsonText(m, "parentTitle");
    item->durationMs = jsonInt32(m, "duration");
    item->parentRatingKey = extractRatingKey(m, "parentRatingKey");
    item->grandparentRatingKey = extractRatingKey(m, "grandparentRatingKey");
    item->albumKey = item->parentRatingKey;
    item->discNumber = jsonInt32(m, "parentIndex");
    item->trackNumber = jsonInt32(m, "index");

    item->machineIdentifier = machineIdentifier_;
    item->playQueueId = serverQueueId_;

    item->parentThumb = jsonText(m, "parentThumb");
    const std::string thumb = jsonText(m, "thumb");
    item->thumbPath = !item->parentThumb.empty() ? item->parentThumb : thumb;

    // The queue entry's id rather than the ratingKey, since a track queued twice has one ratingKey
    // but two entries.
    item->id = item->playQueueItemId;

    std::string key = jsonText(m, "key");
    // An entry without a key keeps an empty partKey, and resolveForOpen then leaves it to the base
    // class. Otherwise the first part's key is preferred and the entry's own key is the fallback.
    if (!key.empty()) {
        const nlohmann::json& media = firstMedia(m);
        item->mediaId = extractRatingKey(media, "id");
        item->bitrate = jsonInt32(media, "bitrate");
        item->bitrateKbps = item->bitrate;
        item->audioChannels = jsonInt32(media, "audioChannels");
        item->audioCodec = jsonText(media, "audioCodec");
        item->container = jsonText(media, "container");

        const nlohmann::json& part = firstPart(media);
        const std::string partKey = jsonText(part, "key");
        if (!partKey.empty()) key = partKey;

        for (const auto& stream : jsonArray(part, "Stream")) {
            if (!isAudioStream(stream)) continue;
            item->streamId = extractRatingKey(stream, "id");
            item->bitDepth = jsonInt32(stream, "bitDepth");
            item->samplingRate = jsonInt32(stream, "samplingRate");
            item->audioChannelLayout = jsonText(stream, "audioChannelLayout");
            item->displayTitle = jsonText(stream, "displayTitle");
            item->extendedDisplayTitle = jsonText(stream, "extendedDisplayTitle");
            // Codec and bitrate given by the media entry win; the stream only fills in what is
            // missing there.
            if (item->audioCodec.empty()) item->audioCodec = jsonText(stream, "codec");
            if (item->bitrate == 0) {
                item->bitrate = jsonInt32(stream, "bitrate");
                item->bitrateKbps = item->bitrate;
            }
            const float loudness = jsonFloat(stream, "loudness");
            if (loudness != 0.0f) item->loudnessLufs = loudness;
            item->gain = jsonFloat(stream, "gain");
            item->albumGain = jsonFloat(stream, "albumGain");
            item->peak = jsonFloat(stream, "peak");
            item->albumPeak = jsonFloat(stream, "albumPeak");
            item->albumRange = jsonFloat(stream, "albumRange");
            item->lra = jsonFloat(stream, "lra");
            // The album's gain goes before the track's: an albumGain of -7.5 with a gain of -9
            // gives a serviceGain of -7.5. If both are 0, hasServiceGain is not set.
            if (item->albumGain != 0.0f) {
                item->serviceGain = item->albumGain;
                item->hasServiceGain = true;
            } else if (item->gain != 0.0f) {
                item->serviceGain = item->gain;
                item->hasServiceGain = true;
            }
            // Has to follow the gain and peak fields above, which serverPeakDb reads from the
            // item.
            item->truePeak = serverPeakDb(*item);
            const std::string startRamp = jsonText(stream, "startRamp");
            const std::string endRamp = jsonText(stream, "endRamp");
            if (!startRamp.empty()) item->startRamp = parseLoudnessRamp(startRamp);
            if (!endRamp.empty()) item->endRamp = parseLoudnessRamp(endRamp);
            // Only the first audio stream describes the item.
            break;
        }
        item->partKey = key;
    }

    // The item keeps its own copy of the whole entry; resolveForOpen later reads "type" from it.
    item->metadata = std::make_shared<const nlohmann::json>(m);
    item->userRating = jsonFloat(m, "userRating");
    item->machineId = item->machineIdentifier;
    item->browser = browser_;
    return item;
}

}  // namespace player
