// The now-playing, queue-view, output-format and lyrics read-outs the host polls, handed to
// the default session on the caller's thread. Without a default session (only after
// removeSession) each call does nothing and answers the neutral value.
#include "engine/facade/brisken_engine.h"

namespace player {

// Expands to several statements and declares s, so it can be used once per function body and not
// as the body of an unbraced if. The local s holds the session for the length of the call. A
// fallback with a comma in bare braces, such as {1, 2}, would be split into two macro arguments.
#define VORLIND_NOW_FORWARD(fallback, call) \
    auto s = sessionForCall();              \
    if (!s) return fallback;                \
    return s->call

// For calls without a result: s lives only inside the if, and a missing session simply skips the
// call.
#define VORLIND_NOW_DO(call) \
    if (auto s = sessionForCall()) s->call

uint32_t BriskenEngine::getNextTrackStartMs() const {
    VORLIND_NOW_FORWARD(0u, getNextTrackStartMs());
}
// Zero is also a valid position at the start of a track, so a caller cannot tell the two apart
// from the answer.
uint32_t BriskenEngine::getCachedPositionMs() const {
    VORLIND_NOW_FORWARD(0u, getCachedPositionMs());
}
int BriskenEngine::getMixerFillPct() const { VORLIND_NOW_FORWARD(0, getMixerFillPct()); }
BufferingInfo BriskenEngine::getBufferingInfo() const {
    VORLIND_NOW_FORWARD(BufferingInfo{}, getBufferingInfo());
}
PlaybackController::CacheStats BriskenEngine::getCacheStats() const {
    VORLIND_NOW_FORWARD(PlaybackController::CacheStats{}, getCacheStats());
}
// The bare {} works as a fallback because the macro puts it after return, where it becomes an
// empty vector of the declared type.
std::vector<UpcomingTrackInfo> BriskenEngine::getUpcomingTracks(int count) {
    VORLIND_NOW_FORWARD({}, getUpcomingTracks(count));
}
// Without a session currentPosition is not written, so a caller that reads it afterwards must have
// set it beforehand.
std::vector<QueueWindowItem> BriskenEngine::getQueueWindow(int before, int after,
                                                           int* currentPosition) {
    VORLIND_NOW_FORWARD({}, getQueueWindow(before, after, currentPosition));
}
std::vector<std::string> BriskenEngine::getActiveCacheHashes() const {
    VORLIND_NOW_FORWARD({}, getActiveCacheHashes());
}
void BriskenEngine::setRating(const std::string& ratingKey, const std::string& machineId,
                              float rating) {
    VORLIND_NOW_DO(setRating(ratingKey, machineId, rating));
}
void BriskenEngine::updateCurrentItemRating(const std::string& ratingKey, float rating) {
    VORLIND_NOW_DO(updateCurrentItemRating(ratingKey, rating));
}

// The neutral answers match a fresh session's settings.
uint8_t BriskenEngine::getSampleRateMode() const {
    VORLIND_NOW_FORWARD(uint8_t{0}, getSampleRateMode());
}
// These fallbacks are not all zero: channel mode and resampler quality answer 1, fixed channels
// and DSD cutoff answer 2. They have to change together with a fresh session's defaults.
uint8_t BriskenEngine::getChannelMode() const { VORLIND_NOW_FORWARD(uint8_t{1}, getChannelMode()); }
uint8_t BriskenEngine::getFixedChannels() const {
    VORLIND_NOW_FORWARD(uint8_t{2}, getFixedChannels());
}
uint8_t BriskenEngine::getResamplerQuality() const {
    VORLIND_NOW_FORWARD(uint8_t{1}, getResamplerQuality());
}
uint8_t BriskenEngine::getDsdFilterCutoff() const {
    VORLIND_NOW_FORWARD(uint8_t{2}, getDsdFilterCutoff());
}

void BriskenEngine::toggleLyrics() { VORLIND_NOW_DO(toggleLyrics()); }
void BriskenEngine::setLyricsEnabled(bool on) { VORLIND_NOW_DO(setLyricsEnabled(on)); }
bool BriskenEngine::getLyricsEnabled() const { VORLIND_NOW_FORWARD(false, getLyricsEnabled()); }
LyricsState BriskenEngine::getLyricsState() const {
    VORLIND_NOW_FORWARD(LyricsState{}, getLyricsState());
}
// Without a session the result is 0 and nothing is written to out, so only entries below the
// returned number may be read.
int BriskenEngine::getLyricLines(BriskenSession::LyricLineInfo* out, int capacity) const {
    VORLIND_NOW_FORWARD(0, getLyricLines(out, capacity));
}
// The fallback is -1 and not 0, which as an index would point at the first line.
int BriskenEngine::getActiveLyricLine() const { VORLIND_NOW_FORWARD(-1, getActiveLyricLine()); }
void BriskenEngine::setLyricsOffsetMs(int ms) { VORLIND_NOW_DO(setLyricsOffsetMs(ms)); }
int BriskenEngine::getLyricsOffsetMs() const { VORLIND_NOW_FORWARD(0, getLyricsOffsetMs()); }

#undef VORLIND_NOW_DO
#undef VORLIND_NOW_FORWARD

}  // namespace player
