// Lyrics (read by polling: they have no callback here) and ratings through the flat
// interface.

#include <algorithm>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"

namespace {

using player::flat::sessionOf;

}  // namespace

extern "C" {

void brisken_toggle_lyrics(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->toggleLyrics();
}

void brisken_set_lyrics_enabled(BriskenEngine* h, bool enabled) {
    if (auto s = sessionOf(h)) s->setLyricsEnabled(enabled);
}

bool brisken_get_lyrics_enabled(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s && s->getLyricsEnabled();
}

void brisken_set_lyrics_offset_ms(BriskenEngine* h, int32_t ms) {
    if (auto s = sessionOf(h)) s->setLyricsOffsetMs(ms);
}

int32_t brisken_get_lyrics_offset_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getLyricsOffsetMs() : 0;
}

int32_t brisken_get_active_lyric_line(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getActiveLyricLine() : player::flat_rules::kNullActiveLyricLine;
}

// With no session the host gets a zeroed record whose attribution is an empty text rather than
// null.
void brisken_get_lyrics_state(BriskenEngine* h, BriskenLyricsState* out) {
    if (out == nullptr) return;
    *out = BriskenLyricsState{};
    out->attribution = "";
    auto session = sessionOf(h);
    if (!session) return;
    const player::LyricsState s = session->getLyricsState();
    // Switched on: shown, or on their way to being shown.
    using State = player::LyricsController::State;
    const auto state = static_cast<State>(s.state);
    // Loading counts as enabled too, so a host's switch stays on while the lyrics are on their
    // way; every other state gives 0.
    out->enabled = state == State::Showing || state == State::Loading ? 1 : 0;
    out->provider_kind = s.providerKind;
    out->timed = s.timed;
    out->other_provider = s.remote;
    // s is a local, so its text is copied into the handle first; a pointer into s would dangle on
    // return.
    h->lyricsAttribution = s.attribution;
    out->attribution = h->lyricsAttribution.c_str();
    out->line_count = s.lineCount;
    out->version = s.revision;
}

// Returns how many records were filled, 0 when there is nothing to give. The texts belong to the
// handle, and the next call that gets any lines replaces them.
int32_t brisken_get_lyric_lines(BriskenEngine* h, BriskenLyricLine* out, int32_t max) {
    auto s = sessionOf(h);
    if (!s || out == nullptr || max <= 0) return 0;
    // Room for what is shown now, not for whatever the caller's capacity says.
    const int32_t room = std::min(max, s->getLyricsState().lineCount);
    if (room <= 0) return 0;
    std::vector<player::BriskenSession::LyricLineInfo> lines(static_cast<size_t>(room));
    // The session reports how many lines it wrote, so n and not room governs the rest.
    const int n = s->getLyricLines(lines.data(), room);
    if (n <= 0) return 0;
    // Sized in full before any c_str is taken: growing the vector inside the loop could move the
    // strings and break pointers already handed out.
    h->lyricLines.assign(static_cast<size_t>(n), std::string());
    for (int i = 0; i < n; ++i) {
        auto& line = lines[static_cast<size_t>(i)];
        h->lyricLines[static_cast<size_t>(i)] = std::move(line.text);
        out[i].text = h->lyricLines[static_cast<size_t>(i)].c_str();
        out[i].start_ms = line.startMs;
        out[i].end_ms = line.endMs;
    }
    return n;
}

void brisken_set_rating(BriskenEngine* h, const char* rating_key, const char* machine_id,
                        float rating) {
    auto s = sessionOf(h);
    if (!s || rating_key == nullptr || machine_id == nullptr) return;
    const std::string key = rating_key;
    const std::string machine = machine_id;
    // What plays now shows the rating at once; the server hears of it in the background.
    s->updateCurrentItemRating(key, rating);
    // The task owns copies of both strings, as the caller's pointers may be gone when it runs, and
    // asks the engine for a session then instead of holding this one. If there is none by that
    // time, the rating is not sent.
    h->ratingSenders.spawn([e = h->engine(), key, machine, rating] {
        if (auto session = e->defaultSession()) session->setRating(key, machine, rating);
    });
}

}  // extern "C"
