/*
 * Reads playback settings and now-playing data through the flat C interface in three situations:
 * with a default session, after that session was removed, and with a null handle. First, values
 * are set and read back to show that they pass through. Then the session is removed, a few
 * commands are sent into the void, and a table of read-outs is run against both the live handle
 * and null. Turning each answer into text lets numbers, strings and whole records share one table
 * and one comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/flat/brisken_flat.h"
#include "tests/engine/facade/engine_fixture.h"

namespace {

// What a read-out answers, as text, so that a handle and a null handle compare directly.
// Records are filled with a pattern first: one the call leaves alone reads "untouched".
using ReadOut = std::function<std::string(::BriskenEngine*)>;

// The record is filled with 0x5a bytes and copied before the call, then compared byte by byte. A
// zero fill would not do: a getter that writes zeros could not be told from one that writes
// nothing, and the table needs that difference, since the lyrics state is written as zeros while
// the buffering record is left alone.
template <typename Record>
std::string recordOf(::BriskenEngine* h, void (*get)(::BriskenEngine*, Record*),
                     const std::function<std::string(const Record&)>& show) {
    Record before;
    std::memset(&before, 0x5a, sizeof before);
    Record r = before;
    get(h, &r);
    // `show` runs only on a changed record, so it does not format the fill pattern as if it were
    // data.
    return std::memcmp(&r, &before, sizeof r) == 0 ? "untouched" : show(r);
}

// The read-outs through the flat interface pass the default session's values through; once
// it is gone each answers what a null handle answers, and the commands do nothing.
TEST(EngineNowPlaying, ReadOutsForwardAndFallBackWithoutASession) {
    ftest::EngineRig r;
    r.start(r.baseConfig());
    ::BriskenEngine* h = brisken_wrap_existing(r.engine.get());
    ASSERT_NE(h, nullptr);
    // The settings are made while the default session exists. The negative offset also shows that
    // the sign survives the C interface.
    brisken_set_channel_mode(h, 1, 6);
    brisken_set_sample_rate_mode(h, 1, 0);
    brisken_set_resampler_quality(h, 3);
    brisken_set_dsd_filter_cutoff(h, 0);
    brisken_set_lyrics_offset_ms(h, -250);
    // Apart from the channel mode, these values differ from the ones expected without a session
    // further down: 6 channels against 2, quality 3 against 0, cutoff 0 against 2. A getter that
    // always gave its neutral answer would fail here.
    EXPECT_EQ(brisken_get_channel_mode(h), 1);
    EXPECT_EQ(brisken_get_fixed_channels(h), 6);
    EXPECT_EQ(brisken_get_sample_rate_mode(h), 1);
    EXPECT_EQ(brisken_get_resampler_quality(h), 3);
    EXPECT_EQ(brisken_get_dsd_filter_cutoff(h), 0);
    EXPECT_EQ(brisken_get_lyrics_offset_ms(h), -250);

    // From here on the handle is valid but has no session to forward to, which is a different path
    // from the null handle.
    r.engine->removeSession("default");
    ASSERT_EQ(r.engine->defaultSession(), nullptr);
    // Sent with no session to receive them. The rows below would show it if one had been kept:
    // lyrics enabled must read 0 and the offset 0, neither 500 nor the earlier -250.
    brisken_set_lyrics_enabled(h, true);
    brisken_toggle_lyrics(h);
    brisken_set_lyrics_offset_ms(h, 500);
    brisken_set_rating(h, "1", "m", 3.0f);
    // One row per read-out, with a single expected text for both handles, so the two fallbacks
    // cannot drift apart unnoticed.
    const struct {
        const char* name;
        ReadOut read;
        std::string neutral;
    } rows[] = {
        {"lyrics_enabled", [](auto* e) { return std::to_string(brisken_get_lyrics_enabled(e)); },
         "0"},
        {"lyric_lines",
         [](auto* e) {
             // Room for one line is offered, so the 0 means that there are no lines and not that
             // there was no space.
             BriskenLyricLine line{};
             return std::to_string(brisken_get_lyric_lines(e, &line, 1));
         },
         "0"},
        {"active_line", [](auto* e) { return std::to_string(brisken_get_active_lyric_line(e)); },
         "-1"},
        {"lyrics_offset", [](auto* e) { return std::to_string(brisken_get_lyrics_offset_ms(e)); },
         "0"},
        {"lyrics_state",
         [](auto* e) {
             return recordOf<BriskenLyricsState>(e, brisken_get_lyrics_state, [](const auto& s) {
                 // The attribution stands in quotes so that an empty string shows in the text.
                 // This record is written even without a session, unlike the next two.
                 return std::to_string(s.enabled) + " " + std::to_string(s.line_count) + " " +
                        std::to_string(s.version) + " '" + s.attribution + "'";
             });
         },
         "0 0 0 ''"},
        {"positions",
         [](auto* e) {
             return std::to_string(brisken_get_cached_position_ms(e)) + " " +
                    std::to_string(brisken_get_next_track_start_ms(e));
         },
         "0 0"},
        {"mixer_fill", [](auto* e) { return std::to_string(brisken_get_mixer_fill_pct(e)); }, "0"},
        {"buffering",
         [](auto* e) {
             // The content does not matter here; "written" in place of "untouched" is enough to
             // fail the row.
             return recordOf<BriskenBufferingInfo>(e, brisken_get_buffering_info,
                                                   [](const auto&) { return "written"; });
         },
         "untouched"},
        {"cache_stats",
         [](auto* e) {
             return recordOf<BriskenCacheStats>(e, brisken_get_cache_stats,
                                                [](const auto&) { return "written"; });
         },
         "untouched"},
        {"queue_views",
         [](auto* e) {
             // The arrays are left unfilled and are not read afterwards; the text takes just the
             // two counts and the hash string.
             BriskenUpcomingTrack upcoming[2];
             BriskenQueueItem window[3];
             int32_t current = 5;
             return std::to_string(brisken_get_upcoming_tracks(e, upcoming, 2)) + " " +
                    std::to_string(brisken_get_queue_window(e, window, 1, 1, &current)) + " '" +
                    brisken_get_active_cache_hashes(e) + "'";
         },
         "0 0 ''"},
        // A fresh session's resampler quality is 1; without a session it is the null
        // handle's 0.
        {"format",
         [](auto* e) {
             // In order: sample rate mode, channel mode, fixed channels, resampler quality,
             // cutoff, mixer channels and master volume. They are not all zero, so a fallback that
             // returned 0 throughout would fail.
             return std::to_string(brisken_get_sample_rate_mode(e)) + " " +
                    std::to_string(brisken_get_channel_mode(e)) + " " +
                    std::to_string(brisken_get_fixed_channels(e)) + " " +
                    std::to_string(brisken_get_resampler_quality(e)) + " " +
                    std::to_string(brisken_get_dsd_filter_cutoff(e)) + " " +
                    std::to_string(brisken_get_mixer_channels(e)) + " " +
                    std::to_string(brisken_get_master_volume(e));
         },
         "0 1 2 0 2 2 100"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.read(h), row.neutral) << row.name;
        // The name is added to the message because the loop would otherwise not tell which
        // read-out differed.
        EXPECT_EQ(row.read(nullptr), row.neutral) << row.name << " (null handle)";
    }
    brisken_destroy(h);
}

}  // namespace
