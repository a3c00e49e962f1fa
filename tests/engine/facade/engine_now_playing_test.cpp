#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "tests/engine/facade/engine_fixture.h"

namespace {

// The read-outs pass the default session's values through; once it is gone each answers
// its neutral value and the commands do nothing.
TEST(EngineNowPlaying, ReadOutsForwardAndFallBackWithoutASession) {
    ftest::EngineRig r;
    r.start(r.baseConfig());
    player::BriskenEngine& e = *r.engine;
    e.setChannelMode(1, 6);
    e.setSampleRateMode(1, 0);
    e.setResamplerQuality(3);
    e.setDsdFilterCutoff(0);
    e.setLyricsOffsetMs(-250);
    EXPECT_EQ(e.getChannelMode(), 1);
    EXPECT_EQ(e.getFixedChannels(), 6);
    EXPECT_EQ(e.getSampleRateMode(), 1);
    EXPECT_EQ(e.getResamplerQuality(), 3);
    EXPECT_EQ(e.getDsdFilterCutoff(), 0);
    EXPECT_EQ(e.getLyricsOffsetMs(), -250);

    e.removeSession("default");
    ASSERT_EQ(e.defaultSession(), nullptr);
    e.setLyricsEnabled(true);
    e.toggleLyrics();
    e.setLyricsOffsetMs(500);
    e.setRating("1", "m", 3.0f);
    e.updateCurrentItemRating("1", 3.0f);
    player::BriskenSession::LyricLineInfo line;
    int current = 5;
    const std::pair<const char*, std::function<bool()>> rows[] = {
        {"lyrics_enabled", [&] { return !e.getLyricsEnabled(); }},
        {"lyric_lines", [&] { return e.getLyricLines(&line, 1) == 0; }},
        {"active_line", [&] { return e.getActiveLyricLine() == -1; }},
        {"lyrics_offset", [&] { return e.getLyricsOffsetMs() == 0; }},
        {"lyrics_state",
         [&] {
             const player::LyricsState s = e.getLyricsState();
             return s.state == 0 && s.lineCount == 0 && s.revision == 0 && s.attribution.empty();
         }},
        {"positions", [&] { return e.getCachedPositionMs() == 0 && e.getNextTrackStartMs() == 0; }},
        {"mixer_fill", [&] { return e.getMixerFillPct() == 0; }},
        {"buffering", [&] { return !e.getBufferingInfo().buffering; }},
        {"cache_stats",
         [&] {
             const auto s = e.getCacheStats();
             return s.rangeCount == 0 && s.diskCachedBytes == 0;
         }},
        {"queue_views",
         [&] {
             return e.getUpcomingTracks(2).empty() && e.getQueueWindow(1, 1, &current).empty() &&
                    e.getActiveCacheHashes().empty();
         }},
        {"format",
         [&] {
             return e.getSampleRateMode() == 0 && e.getChannelMode() == 1 &&
                    e.getFixedChannels() == 2 && e.getResamplerQuality() == 1 &&
                    e.getDsdFilterCutoff() == 2;
         }},
    };
    for (const auto& [name, neutral] : rows) EXPECT_TRUE(neutral()) << name;
}

}  // namespace
