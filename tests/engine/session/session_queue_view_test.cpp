#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "tests/engine/session/registry_engine.h"

using nlohmann::json;

namespace {

constexpr const char* kServer = "Q";

std::vector<int> indexes(const std::vector<player::QueueWindowItem>& items) {
    std::vector<int> out;
    for (const auto& i : items) out.push_back(i.index);
    return out;
}

// A session whose server is a port of the stand-in; its whole library (five 3 s tracks, the
// first three of one album) is the queue.
class SessionQueueView : public ::testing::Test {
protected:
    void SetUp() override {
        player::useDecodableCodecsForDirectPlay();
        ASSERT_TRUE(account_.running());
        const int port = account_.listen("working", kServer);
        ASSERT_TRUE(account_.account(
            {{"resources", json::array({stest::plexResource(kServer, true, {port})})}}));
        rig_ = std::make_unique<stest::SessionRig>(player::BriskenSession::Config{}, engine_);
    }
    void TearDown() override { rig_.reset(); }
    int requestsTo(const std::string& path, const std::string& queryPart = "") {
        int n = 0;
        for (const auto& e : account_.standin.requestLog())
            n += e.value("path", "") == path &&
                 e.value("query", "").find(queryPart) != std::string::npos;
        return n;
    }
    bool playingIndex(size_t index) {
        return rig_->pumpUntil([&] {
            auto q = rig_->session->currentQueue();
            return q && q->getCurrentIndex() == index && rig_->session->isPlaying();
        });
    }

    stest::AccountStandin account_;
    std::shared_ptr<stest::RegistryEngine> engine_ =
        std::make_shared<stest::RegistryEngine>(account_.base());
    std::unique_ptr<stest::SessionRig> rig_;
};

}  // namespace

TEST_F(SessionQueueView, UpcomingTracksQueueWindowAndRating) {
    auto& s = *rig_->session;
    int pos = 7;
    EXPECT_TRUE(s.getQueueWindow(3, 3, &pos).empty());
    EXPECT_EQ(pos, -1);
    EXPECT_TRUE(s.getUpcomingTracks(2).empty());

    ASSERT_TRUE(s.loadKey("/library/sections/1/all", false, ""));
    ASSERT_TRUE(playingIndex(0));
    const auto upcoming = s.getUpcomingTracks(2);
    ASSERT_EQ(upcoming.size(), 2u);
    EXPECT_EQ(upcoming[0].title, "Sine Two");
    EXPECT_EQ(upcoming[0].queueIndex, 1);
    EXPECT_EQ(upcoming[1].artist, "The Alphas");
    EXPECT_EQ(upcoming[1].durationMs, 3000u);
    EXPECT_TRUE(upcoming[0].machineId.empty());
    // Cache figures come with an entry of the streaming cache, else they say "none".
    for (const auto& u : upcoming) {
        if (u.fileSize < 0) {
            EXPECT_EQ(u.diskCachedBytes, -1);
            EXPECT_FALSE(u.fullyCached);
        } else if (u.fullyCached) {
            EXPECT_EQ(u.diskCachedBytes, u.fileSize);
        }
    }

    const auto window = s.getQueueWindow(3, 3, &pos);
    EXPECT_EQ(indexes(window), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(window[0].ratingKey, "3001");
    EXPECT_EQ(window[0].machineId, kServer);
    EXPECT_EQ(window[0].thumb, "/library/metadata/2001/thumb/1");

    // The last track: nothing after it, the window reaches back three.
    ASSERT_TRUE(s.skipToQueueIndex(4));
    ASSERT_TRUE(playingIndex(4));
    EXPECT_TRUE(s.getUpcomingTracks(2).empty());
    EXPECT_EQ(indexes(s.getQueueWindow(3, 3, &pos)), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(pos, 3);

    // A rating changes the playing item at once and reaches the server, also for another key.
    s.setRating("3005", "", 6.0f);
    EXPECT_EQ(s.currentQueue()->getCurrentItem()->userRating, 6.0f);
    s.setRating("3001", "", 2.0f);
    EXPECT_EQ(s.currentQueue()->getCurrentItem()->userRating, 6.0f);
    EXPECT_EQ(requestsTo("/:/rate", "key=3005"), 1);
    EXPECT_EQ(requestsTo("/:/rate", "key=3001"), 1);

    const auto stats = s.getCacheStats();
    EXPECT_GE(stats.rangeCount, 0);
    EXPECT_LE(stats.rangeCount, 4);
    for (int r = stats.rangeCount; r < 4; ++r) EXPECT_EQ(stats.ranges[r][1], 0u);
    ASSERT_TRUE(rig_->pumpUntil([&] { return s.getMixerFillPct() > 0; }));
    EXPECT_LE(s.getMixerFillPct(), 100);
}

// Lyrics of the playing track come from its server through the session, reach the host as
// states on its main thread, and follow the position.
TEST_F(SessionQueueView, LyricsOfThePlayingTrack) {
    auto& s = *rig_->session;
    std::mutex m;
    std::vector<int> states;
    s.setLyricsCallback([&](const player::LyricsState& st) {
        std::lock_guard<std::mutex> l(m);
        states.push_back(st.state);
    });
    EXPECT_EQ(s.getActiveLyricLine(), -1);
    ASSERT_TRUE(s.loadAlbum("2001", false, ""));
    ASSERT_TRUE(playingIndex(0));
    // Lyrics are offered once the track change has listed the track's lyric streams.
    const auto available = static_cast<int>(player::LyricsController::State::Available);
    ASSERT_TRUE(rig_->pumpUntil([&] { return s.getLyricsState().state == available; }));
    s.setLyricsEnabled(true);
    const auto showing = static_cast<int>(player::LyricsController::State::Showing);
    // Pumped: the stream fills share the worker pool with the fetch.
    ASSERT_TRUE(rig_->pumpUntil([&] {
        s.drainCallbacks();
        std::lock_guard<std::mutex> l(m);
        return !states.empty() && states.back() == showing;
    })) << ::testing::PrintToString(states);
    EXPECT_EQ(requestsTo("/library/streams/9001"), 1);
    EXPECT_TRUE(s.getLyricsEnabled());
    player::BriskenSession::LyricLineInfo lines[3];
    ASSERT_EQ(s.getLyricLines(lines, 3), 2);
    EXPECT_EQ(lines[0].text, "First line");
    EXPECT_EQ(lines[1].startMs, 1500);
    EXPECT_EQ(s.getLyricLines(lines, 1), 1);

    ASSERT_TRUE(rig_->pumpUntil([&] { return s.getPositionMs() >= 1600; }));
    EXPECT_EQ(s.getActiveLyricLine(), 1);
    s.setLyricsOffsetMs(s.getPositionMs());  // back before the first line
    EXPECT_LE(s.getActiveLyricLine(), 0);

    s.toggleLyrics();
    EXPECT_FALSE(s.getLyricsEnabled());
    EXPECT_EQ(s.getLyricLines(lines, 3), 0);
}

// A queue loaded while another plays takes over, whenever the old one's stop arrives.
TEST_F(SessionQueueView, AQueueLoadedWhileAnotherPlaysTakesOver) {
    auto& s = *rig_->session;
    ASSERT_TRUE(s.loadAlbum("2001", false, ""));
    ASSERT_TRUE(playingIndex(0));
    ASSERT_TRUE(s.loadAlbum("2002", false, ""));
    ASSERT_TRUE(rig_->pumpUntil([&] {
        auto q = s.currentQueue();
        auto item = q ? q->getCurrentItem() : nullptr;
        return item && item->ratingKey == "3004" && s.isPlaying();
    }));
    s.drainCallbacks();
    for (const auto& line : rig_->host.take()) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// The session goes while a lyrics fetch waits for the server: the fetch ends first, and its
// late state has nowhere left to go.
TEST_F(SessionQueueView, DestroyedWhileALyricsFetchWaits) {
    auto& s = *rig_->session;
    std::atomic<int> states{0};
    s.setLyricsCallback([&](const player::LyricsState&) { ++states; });
    ASSERT_TRUE(s.loadAlbum("2001", false, ""));
    ASSERT_TRUE(playingIndex(0));
    const auto available = static_cast<int>(player::LyricsController::State::Available);
    ASSERT_TRUE(rig_->pumpUntil([&] { return s.getLyricsState().state == available; }));
    ASSERT_GT(account_.standin.addFault({{"match", "/library/streams/"}, {"gate", "lyrics"}}), 0);
    s.setLyricsEnabled(true);
    ASSERT_TRUE(rig_->pumpUntil([&] { return requestsTo("/library/streams/9001") == 1; }));
    std::atomic<bool> gone{false};
    std::thread closer([&] {
        rig_->session.reset();
        gone = true;
    });
    ASSERT_TRUE(account_.standin.openGate("lyrics"));
    closer.join();
    EXPECT_TRUE(gone.load());
}
