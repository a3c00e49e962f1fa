#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_handle.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/playback/queue/play_queue.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/flat/account_resources.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using flattest::kAccountToken;
using nlohmann::json;

namespace {

constexpr const char* kMachine = "m-now";
constexpr const char* kAlbum = "30000";

// Five 20 s tracks of one album; the first one's lyrics are timed, from files beside the
// music, and name their writer and maker.
json library() {
    json tracks = json::object();
    for (int i = 0; i < 5; ++i) {
        json t = {{"title", "Track " + std::to_string(i)},
                  {"album", kAlbum},
                  {"index", i + 1},
                  {"codec", "flac"},
                  {"freq", 330 + 55 * i},
                  {"duration_s", 20}};
        if (i == 0)
            t["lyrics"] = json::array(
                {{{"provider", "com.plexapp.agents.localmedia"},
                  {"timed", true},
                  {"body",
                   "[au:Writer]\n[by:Maker]\n[00:00.50]First line\n[00:01.50]Second line\n"
                   "[00:03.00]Third line\n"}}});
        tracks[std::to_string(7001 + i)] = t;
    }
    return {{"replace", true}, {"tracks", tracks}};
}

// A free UDP port on loopback, and a socket that sends track records to it.
class MetadataSender {
public:
    MetadataSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof a;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        ::close(probe);
    }
    ~MetadataSender() { ::close(fd_); }
    int port() const { return port_; }
    // The track record, behind a packet of silence as a streaming sender's would be: a
    // receiver takes its sender by the audio, never by metadata alone.
    bool send(const ovra::StreamMetadata& m) {
        ovra::Packet audio(2048);
        audio.init_audio_data(ovra::FL_PERIOD_START, ovra::SampleFormat::F32, 2, frame_, 64, 0);
        const std::vector<float> silence(64, 0.0f);
        for (int ch = 0; ch < 2; ++ch) audio.encode_audio(ch, 0, 64, silence.data(), 1);
        frame_ += 64;
        const std::vector<uint8_t> payload = ovra::encode_metadata_tlv(m);
        ovra::Packet p(static_cast<int>(ovra::kMetadataHeaderBytes + payload.size()));
        return p.init_metadata(++sequence_, payload) && sendWire(audio) && sendWire(p);
    }

private:
    bool sendWire(const ovra::Packet& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        const auto wire = p.wire_data();
        return ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(wire.size());
    }

    int fd_;
    int port_ = 0;
    uint32_t sequence_ = 0;
    int frame_ = 0;
};

// An engine made through the handle, its saved output device the self-clocking virtual
// one, signed in to the account stand-in that lists one server.
class FlatNowPlaying : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        const json port =
            standin_.post("/plex/listen",
                          {{"mode", "working"}, {"machineIdentifier", kMachine}, {"name", "Now"}});
        ASSERT_TRUE(port.is_object());
        const json server = {
            {"name", "Now"},
            {"clientIdentifier", kMachine},
            {"provides", "server"},
            {"accessToken", "srv-now"},
            {"owned", true},
            {"connections",
             json::array({{{"uri", "http://127.0.0.1:" + std::to_string(port["port"].get<int>())},
                           {"local", true},
                           {"relay", false}}})}};
        ASSERT_TRUE(
            standin_.post("/plex/account", {{"resources", json::array({server})}}).is_object());
        ASSERT_TRUE(standin_.post("/plex/library", library()).is_object());

        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        const std::string origin = standin_.url("");
        ASSERT_TRUE(brisken_set_account_service(origin.c_str(), origin.c_str()));
        const auto folder = config_.path() / "Vorlind Music";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "preferences.json")
            << json{{"audio", {{"outputDeviceUid", "virtual:default"}}}}.dump();
        BriskenConfig c{};
        c.token = kAccountToken;
        c.enable_disk_cache = true;
        h_ = brisken_create(&c);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        if (h_ != nullptr) brisken_destroy(h_);
        (void)brisken_drain_main_queue();
    }

    // Connects to the stand-in's server and plays the album from its first track.
    void play() {
        ASSERT_TRUE(brisken_connect_server(h_, kMachine));
        ASSERT_TRUE(brisken_load_album(h_, kAlbum, false, kMachine));
        ASSERT_TRUE(vtest::eventually([&] {
            (void)brisken_drain_main_queue();
            return brisken_is_playing(h_) && !brisken_is_paused(h_);
        }));
    }
    // Lyrics are offered once the first track is reported; then they are asked for.
    void showLyrics() {
        BriskenLyricsState state;
        ASSERT_TRUE(vtest::eventually([&] {
            brisken_get_lyrics_state(h_, &state);
            return state.provider_kind == 1;
        }));
        brisken_set_lyrics_enabled(h_, true);
        ASSERT_TRUE(vtest::eventually([&] {
            brisken_get_lyrics_state(h_, &state);
            return state.line_count == 3;
        }));
    }
    // The index of the playing item, read on the loop where the queue is kept.
    int currentIndex() {
        auto s = h_->engine()->defaultSession();
        int index = -1;
        EXPECT_TRUE(s->onLoopSync([&] {
            if (auto q = s->currentQueue()) index = static_cast<int>(q->getCurrentIndex());
        }));
        return index;
    }
    float currentRating() {
        auto s = h_->engine()->defaultSession();
        float rating = -1.0f;
        EXPECT_TRUE(s->onLoopSync([&] {
            auto q = s->currentQueue();
            if (auto item = q ? q->getCurrentItem() : nullptr) rating = item->userRating;
        }));
        return rating;
    }
    bool rateRequested(const std::string& key, const std::string& rating) {
        for (const auto& e : standin_.requestLog()) {
            const std::string q = e.value("query", "");
            if (e.value("path", "") == "/:/rate" && q.find("key=" + key) != std::string::npos &&
                q.find("rating=" + rating) != std::string::npos)
                return true;
        }
        return false;
    }

    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin standin_{
        vtest::Standin::withModules({"plex_account.py", "plex_server.py", "osd_media.py"})};
    BriskenEngine* h_ = nullptr;
};

// Each format setter is read back by its getter; the fixed channel count stands while the
// channel mode follows the source.
TEST_F(FlatNowPlaying, FormatGettersReflectTheirSetters) {
    EXPECT_EQ(brisken_get_channel_mode(h_), 1);
    EXPECT_EQ(brisken_get_fixed_channels(h_), 2);
    EXPECT_EQ(brisken_get_dsd_filter_cutoff(h_), 2);
    struct Row {
        uint8_t rateMode;
        uint32_t rate;
        uint8_t channelMode;
        uint8_t channels;
        uint8_t quality;
        uint8_t cutoff;
    };
    const Row rows[] = {{1, 0, 1, 6, 3, 1}, {0, 48000, 0, 2, 0, 0}, {1, 96000, 1, 8, 2, 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.rateMode) << " " << int(r.channelMode) << " "
                                        << int(r.channels) << " " << int(r.quality));
        brisken_set_sample_rate_mode(h_, r.rateMode, r.rate);
        brisken_set_channel_mode(h_, r.channelMode, r.channels);
        brisken_set_resampler_quality(h_, r.quality);
        brisken_set_dsd_filter_cutoff(h_, r.cutoff);
        EXPECT_EQ(brisken_get_sample_rate_mode(h_), r.rateMode);
        EXPECT_EQ(brisken_get_channel_mode(h_), r.channelMode);
        EXPECT_EQ(brisken_get_fixed_channels(h_), r.channels);
        EXPECT_EQ(brisken_get_resampler_quality(h_), r.quality);
        EXPECT_EQ(brisken_get_dsd_filter_cutoff(h_), r.cutoff);
    }
}

// Nothing loaded: empty views, a stream cache of unknown size, no lyrics.
TEST_F(FlatNowPlaying, IdleEngineReportsEmptyViews) {
    BriskenCacheStats stats;
    std::memset(&stats, 0x5a, sizeof stats);
    brisken_get_cache_stats(h_, &stats);
    EXPECT_EQ(stats.file_size, -1);
    EXPECT_EQ(stats.disk_cached_bytes, 0);
    EXPECT_EQ(stats.read_position, 0);
    EXPECT_EQ(stats.range_count, 0);
    EXPECT_FALSE(stats.fully_cached);

    BriskenQueueItem items[3];
    int32_t current = 9;
    EXPECT_EQ(brisken_get_queue_window(h_, items, 1, 1, &current), 0);
    EXPECT_EQ(current, 0);
    BriskenUpcomingTrack next[2];
    EXPECT_EQ(brisken_get_upcoming_tracks(h_, next, 2), 0);
    BriskenBufferingInfo buffering{true, 0.5f};
    brisken_get_buffering_info(h_, &buffering);
    EXPECT_FALSE(buffering.is_buffering);
    EXPECT_STREQ(brisken_get_active_cache_hashes(h_), "");
    EXPECT_EQ(brisken_get_active_lyric_line(h_), -1);
    BriskenLyricLine lines[4];
    EXPECT_EQ(brisken_get_lyric_lines(h_, lines, 4), 0);
    char title[16] = "stale";
    uint32_t position = 7;
    EXPECT_FALSE(brisken_ovra_get_metadata(h_, nullptr, nullptr, title, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, sizeof title, &position, nullptr,
                                           nullptr));
    EXPECT_STREQ(title, "");
    EXPECT_EQ(position, 0u);
}

// While the album plays: the next tracks (two at most), windows of the queue around the
// current item, the cache keys in use.
TEST_F(FlatNowPlaying, QueueViewsAndCacheFollowPlayback) {
    ASSERT_NO_FATAL_FAILURE(play());

    BriskenUpcomingTrack next[5];
    ASSERT_EQ(brisken_get_upcoming_tracks(h_, next, 5), 2);
    EXPECT_STREQ(next[0].title, "Track 1");
    EXPECT_STREQ(next[1].title, "Track 2");
    EXPECT_EQ(next[0].queue_index, 1);
    EXPECT_EQ(next[1].queue_index, 2);
    EXPECT_EQ(next[0].duration_ms, 20000u);
    ASSERT_EQ(brisken_get_upcoming_tracks(h_, next, 1), 1);
    EXPECT_STREQ(next[0].title, "Track 1");

    ASSERT_TRUE(brisken_skip_to_queue_index(h_, 2));
    ASSERT_TRUE(vtest::eventually([&] { return currentIndex() == 2; }));
    struct Row {
        int32_t before, after;
        int32_t count, current, first;
    };
    const Row rows[] = {
        {1, 1, 3, 1, 1},    // one on each side
        {5, 0, 3, 2, 0},    // the window starts at the queue's start
        {0, 40, 3, 0, 2},   // and ends at its end
        {-3, -3, 1, 0, 2},  // negative sides count as none
    };
    BriskenQueueItem items[BRISKEN_QUEUE_WINDOW_ITEMS];
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.before << "/" << r.after);
        int32_t current = -7;
        ASSERT_EQ(brisken_get_queue_window(h_, items, r.before, r.after, &current), r.count);
        EXPECT_EQ(current, r.current);
        for (int32_t i = 0; i < r.count; ++i) {
            EXPECT_EQ(items[i].queue_index, r.first + i);
            EXPECT_EQ(std::string(items[i].title), "Track " + std::to_string(r.first + i));
            EXPECT_EQ(std::string(items[i].rating_key), std::to_string(7001 + r.first + i));
            EXPECT_STREQ(items[i].machine_id, kMachine);
            EXPECT_EQ(items[i].duration_ms, 20000u);
        }
    }
    ASSERT_EQ(brisken_get_upcoming_tracks(h_, next, 5), 2);
    EXPECT_EQ(next[0].queue_index, 3);
    EXPECT_EQ(next[1].queue_index, 4);

    // The playing file and the next one are in the cache under their keys.
    std::string hashes;
    ASSERT_TRUE(vtest::eventually([&] {
        hashes = brisken_get_active_cache_hashes(h_);
        return !hashes.empty();
    }));
    EXPECT_EQ(hashes.find(",,"), std::string::npos) << hashes;
    EXPECT_NE(hashes.front(), ',');
    EXPECT_NE(hashes.back(), ',');
    const int32_t fill = brisken_get_mixer_fill_pct(h_);
    EXPECT_GE(fill, 0);
    EXPECT_LE(fill, 100);
    EXPECT_LE(brisken_get_next_track_start_ms(h_), brisken_get_duration_ms(h_));
}

// The first track's lyrics: off until asked for, then their lines, the line at the playing
// position moved by the offset, and off again on a toggle.
TEST_F(FlatNowPlaying, LyricsOfThePlayingTrack) {
    ASSERT_NO_FATAL_FAILURE(play());
    BriskenLyricsState state;
    ASSERT_TRUE(vtest::eventually([&] {
        brisken_get_lyrics_state(h_, &state);
        return state.provider_kind == 1;
    }));
    EXPECT_EQ(state.enabled, 0);
    EXPECT_EQ(state.line_count, 0);
    EXPECT_FALSE(state.other_provider);
    EXPECT_FALSE(brisken_get_lyrics_enabled(h_));
    const int32_t firstVersion = state.version;

    brisken_set_lyrics_enabled(h_, true);
    ASSERT_TRUE(vtest::eventually([&] {
        brisken_get_lyrics_state(h_, &state);
        return state.line_count == 3;
    }));
    EXPECT_EQ(state.enabled, 1);
    EXPECT_TRUE(state.timed);
    EXPECT_STREQ(state.attribution, "Writer \xc2\xb7 Maker");
    EXPECT_GT(state.version, firstVersion);
    EXPECT_TRUE(brisken_get_lyrics_enabled(h_));

    BriskenLyricLine lines[8];
    ASSERT_EQ(brisken_get_lyric_lines(h_, lines, 8), 3);
    const char* texts[] = {"First line", "Second line", "Third line"};
    const int32_t starts[] = {500, 1500, 3000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(lines[i].text, texts[i]);
        EXPECT_EQ(lines[i].start_ms, starts[i]);
    }
    ASSERT_EQ(brisken_get_lyric_lines(h_, lines, 2), 2);  // the caller's room bounds the copy
    EXPECT_STREQ(lines[1].text, "Second line");

    // Held well past the third line's start, the offset moves which line is active. The
    // margin keeps the held position clear of the line's edge: the polled position and the
    // one the active line is looked up at may be read a few milliseconds apart.
    ASSERT_TRUE(vtest::eventually([&] {
        return brisken_get_active_lyric_line(h_) == 2 && brisken_get_position_ms(h_) >= 3500;
    }));
    brisken_pause(h_);
    ASSERT_TRUE(vtest::eventually([&] { return brisken_is_paused(h_); }));
    struct Row {
        int32_t offsetMs;
        int32_t line;
    };
    const uint32_t heldAt = brisken_get_position_ms(h_);
    ASSERT_GE(heldAt, 3500u);
    const Row rows[] = {{0, 2},
                        {static_cast<int32_t>(heldAt) - 2000, 1},
                        {static_cast<int32_t>(heldAt) - 1000, 0},
                        {static_cast<int32_t>(heldAt) + 5000, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offsetMs);
        brisken_set_lyrics_offset_ms(h_, r.offsetMs);
        EXPECT_EQ(brisken_get_lyrics_offset_ms(h_), r.offsetMs);
        EXPECT_EQ(brisken_get_active_lyric_line(h_), r.line);
    }

    brisken_toggle_lyrics(h_);
    brisken_get_lyrics_state(h_, &state);
    EXPECT_EQ(state.enabled, 0);
    EXPECT_EQ(state.line_count, 0);
    EXPECT_EQ(brisken_get_lyric_lines(h_, lines, 8), 0);
    EXPECT_EQ(brisken_get_active_lyric_line(h_), -1);
    EXPECT_FALSE(brisken_get_lyrics_enabled(h_));
    brisken_toggle_lyrics(h_);
    EXPECT_TRUE(brisken_get_lyrics_enabled(h_));
}

// A rating of the playing item shows on it at once and reaches its server; one of another
// item reaches the server and leaves the playing one alone.
TEST_F(FlatNowPlaying, RatingReachesTheItemAndTheServer) {
    ASSERT_NO_FATAL_FAILURE(play());
    brisken_set_rating(h_, "7001", kMachine, 6.0f);
    EXPECT_EQ(currentRating(), 6.0f);
    ASSERT_TRUE(vtest::eventually([&] { return rateRequested("7001", "6"); }));
    brisken_set_rating(h_, "7003", kMachine, 2.0f);
    ASSERT_TRUE(vtest::eventually([&] { return rateRequested("7003", "2"); }));
    EXPECT_EQ(currentRating(), 6.0f);
    brisken_set_rating(h_, "7001", nullptr, 1.0f);  // without a server: nothing
    EXPECT_EQ(currentRating(), 6.0f);
    // A rating on its way when the handle goes is finished, not cut off.
    brisken_set_rating(h_, "7002", kMachine, 4.0f);
    brisken_destroy(h_);
    h_ = nullptr;
    EXPECT_TRUE(rateRequested("7002", "4"));
}

// The position kept for the saved session is the one a poll last saved, not the live one.
TEST_F(FlatNowPlaying, CachedPositionIsTheSavedOne) {
    // The save interval runs on a clock of the test's own.
    auto clockMs = std::make_shared<std::atomic<int64_t>>(1000000);
    h_->engine()->defaultSession()->setSteadyClock([clockMs] { return clockMs->load(); });
    ASSERT_NO_FATAL_FAILURE(play());
    // Waiting on the lyrics line reads the controller without saving anything.
    ASSERT_NO_FATAL_FAILURE(showLyrics());
    ASSERT_TRUE(vtest::eventually([&] { return brisken_get_active_lyric_line(h_) >= 1; }));
    clockMs->fetch_add(16000);
    const uint32_t polled = brisken_get_position_ms(h_);
    ASSERT_GE(polled, 1500u);
    ASSERT_TRUE(vtest::eventually([&] { return brisken_get_cached_position_ms(h_) == polled; }));
    // Polls within the save interval leave it.
    ASSERT_TRUE(vtest::eventually([&] { return brisken_get_position_ms(h_) >= polled + 500; }));
    EXPECT_EQ(brisken_get_cached_position_ms(h_), polled);
}

// A window wider than the store is cut to its 31 records, from the window's start; the
// current item keeps its place in it.
TEST_F(FlatNowPlaying, QueueWindowIsCutToItsStore) {
    json tracks = json::object();
    for (int i = 0; i < 40; ++i)
        tracks[std::to_string(7101 + i)] = {{"title", "Long " + std::to_string(i)},
                                            {"album", "31000"},
                                            {"index", i + 1},
                                            {"codec", "flac"},
                                            {"freq", 300 + 10 * i},
                                            {"duration_s", 20}};
    const json albums = {{"31000", {{"title", "Long Album"}, {"artist", "1001"}, {"year", 2000}}}};
    ASSERT_TRUE(
        standin_.post("/plex/library", {{"tracks", tracks}, {"albums", albums}}).is_object());
    ASSERT_TRUE(brisken_connect_server(h_, kMachine));
    ASSERT_TRUE(brisken_load_album(h_, "31000", false, kMachine));
    ASSERT_TRUE(vtest::eventually([&] { return brisken_is_playing(h_); }));
    // Moving on loads more of the queue around the new current item.
    brisken_next(h_);
    ASSERT_TRUE(vtest::eventually([&] { return currentIndex() == 1; }));
    BriskenQueueItem items[BRISKEN_QUEUE_WINDOW_ITEMS];
    int32_t current = -1;
    ASSERT_TRUE(vtest::eventually([&] {
        return brisken_get_queue_window(h_, items, 1, 39, &current) == BRISKEN_QUEUE_WINDOW_ITEMS;
    }));
    EXPECT_EQ(current, 1);
    for (int32_t i = 0; i < BRISKEN_QUEUE_WINDOW_ITEMS; ++i) {
        EXPECT_EQ(items[i].queue_index, i);
        EXPECT_EQ(std::string(items[i].title), "Long " + std::to_string(i));
    }
}

// The track a received stream carries fills the host's eight buffers, cut to their size; a
// record naming neither title nor track counts as none; numbers come only when carried.
TEST_F(FlatNowPlaying, LiveStreamMetadataFillsTheHostsBuffers) {
    MetadataSender sender;
    ASSERT_GT(sender.port(), 0);
    ASSERT_TRUE(brisken_ovra_start(h_, sender.port(), 150, nullptr));
    ovra::StreamMetadata full;
    full.source = "plex";
    full.trackId = "track-9";
    full.title = "Ninth";
    full.artist = "Nine Inch";
    full.album = "Nines";
    full.thumb = "/thumb/9";
    full.queueSource = "queue-src";
    full.queueId = "77";
    full.positionMs.set(12345);
    full.durationMs.set(200000);
    full.playbackState.set(3);
    ovra::StreamMetadata bare;
    bare.trackId = "track-10";
    ovra::StreamMetadata artistOnly;
    artistOnly.artist = "Nobody";
    struct Row {
        const char* name;
        const ovra::StreamMetadata* sent;
        int32_t size;
        bool found;
        std::vector<std::string> texts;
        uint32_t position, duration;
        uint8_t state;
    };
    const Row rows[] = {
        {"full",
         &full,
         64,
         true,
         {"plex", "track-9", "Ninth", "Nine Inch", "Nines", "/thumb/9", "queue-src", "77"},
         12345,
         200000,
         3},
        {"cut",
         &full,
         5,
         true,
         {"plex", "trac", "Nint", "Nine", "Nine", "/thu", "queu", "77"},
         12345,
         200000,
         3},
        {"bare", &bare, 64, true, {"", "track-10", "", "", "", "", "", ""}, 0, 0, 0},
        {"artist_only", &artistOnly, 64, false, {"", "", "", "", "", "", "", ""}, 0, 0, 0},
    };
    auto receiver = h_->engine()->defaultSession()->ovraReceiver();
    ASSERT_NE(receiver, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(vtest::eventually(
            [&] { return receiver->getMetadata() == *r.sent || (sender.send(*r.sent), false); }));
        char texts[8][64];
        for (auto& t : texts) std::strcpy(t, "stale");
        uint32_t position = 1;
        uint32_t duration = 1;
        uint8_t state = 9;
        EXPECT_EQ(brisken_ovra_get_metadata(h_, texts[0], texts[1], texts[2], texts[3], texts[4],
                                            texts[5], texts[6], texts[7], r.size, &position,
                                            &duration, &state),
                  r.found);
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(texts[i], r.texts[i]) << i;
        EXPECT_EQ(position, r.position);
        EXPECT_EQ(duration, r.duration);
        EXPECT_EQ(state, r.state);
    }
    brisken_ovra_stop(h_);
}

// The overlay of a track that arrives over the live stream: the engine's first tick makes
// the media fetcher, which brings the art and the loudness levels from the server the
// sender names; each reaches the host once.
TEST_F(FlatNowPlaying, LiveStreamedTrackBringsItsArtAndSeekprintToTheOverlay) {
    ASSERT_TRUE(brisken_connect_server(h_, kMachine));
    MetadataSender sender;
    ASSERT_GT(sender.port(), 0);
    ASSERT_TRUE(brisken_ovra_start(h_, sender.port(), 150, nullptr));
    ovra::StreamMetadata m;
    m.source = kMachine;
    m.trackId = "7001";
    m.title = "Track 0";
    m.thumb = "/library/metadata/7001/thumb/1";
    m.senderUuid = "node-elsewhere";
    auto receiver = h_->engine()->defaultSession()->ovraReceiver();
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(
        vtest::eventually([&] { return receiver->getMetadata() == m || (sender.send(m), false); }));

    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* art = nullptr;
    float levels[256];
    int32_t count = -1;
    ASSERT_TRUE(vtest::eventually([&] {
        brisken_osd_mesh_tick(h_);
        if (art == nullptr) art = brisken_osd_mesh_take_art(h_, &width, &height);
        if (count < 0) count = brisken_osd_mesh_take_seekprint(h_, levels, 256);
        return art != nullptr && count >= 0;
    }));
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(art[0], 255) << "the top left pixel is red";
    EXPECT_GT(count, 0);
    brisken_osd_mesh_tick(h_);
    EXPECT_EQ(brisken_osd_mesh_take_art(h_, &width, &height), nullptr) << "handed out once";
    EXPECT_EQ(brisken_osd_mesh_take_seekprint(h_, levels, 256), -1);
    brisken_ovra_stop(h_);
}

// The output's label in the host's signal path: the kind of back end that plays.
std::string outputLabel(BriskenEngine* h) {
    BriskenSignalPath p{};
    brisken_get_signal_path(h, &p);
    return p.stage_count > 0 ? std::string(p.stages[p.stage_count - 1].label) : std::string();
}

// The sample-buffer switch rebuilds the output with the other kind of back end while the
// music plays on; asking for the kind already chosen rebuilds nothing.
TEST_F(FlatNowPlaying, SampleBufferSwitchRebuildsTheOutputWithTheOtherKind) {
    vtest::LogCapture logs;
    play();
    ASSERT_TRUE(vtest::eventually([&] { return outputLabel(h_) == "Virtual"; }));
    EXPECT_FALSE(brisken_get_use_sample_buffer_backend(h_));
    for (const bool deep : {true, true, false}) {
        SCOPED_TRACE(deep);
        EXPECT_TRUE(brisken_set_use_sample_buffer_backend(h_, deep));
        EXPECT_EQ(brisken_get_use_sample_buffer_backend(h_), deep);
        // Playback goes on at once; its stream describes itself once it has reopened.
        EXPECT_TRUE(vtest::eventually([&] {
            (void)brisken_drain_main_queue();
            return brisken_is_playing(h_) && !brisken_is_paused(h_) &&
                   outputLabel(h_) == (deep ? "Deep Buffer" : "Virtual");
        })) << outputLabel(h_);
    }
    const auto lines = logs.lines();
    const auto count = [&](const std::string& text) {
        return std::count(lines.begin(), lines.end(), "Bridge: " + text);
    };
    EXPECT_EQ(count("Switched to Deep Buffer backend"), 1);
    EXPECT_EQ(count("Switched to ALSA backend"), 1);
}

// The user default chosen before start makes the first back end a deep-buffer one.
TEST(FlatSampleBuffer, TheStoredChoiceMakesTheFirstBackEnd) {
    vtest::TempDir config, cache, state;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    const auto folder = config.path() / "Vorlind Music";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "UserDefaults.json") << json{{"BriskenUseSampleBufferBackend", true}};
    vtest::TempDir media;
    const std::string tone = media.file("tone.wav");
    ASSERT_EQ(std::system(("ffmpeg -loglevel quiet -f lavfi -i sine=f=440:d=5 -y " + tone).c_str()),
              0);
    BriskenConfig c{};
    BriskenEngine* h = brisken_create(&c);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(brisken_get_use_sample_buffer_backend(h));
    ASSERT_TRUE(h->engine()->defaultSession()->playLocalQueue({tone}, 0));
    EXPECT_TRUE(vtest::eventually([&] { return outputLabel(h) == "Deep Buffer"; }));
    brisken_destroy(h);
    (void)brisken_drain_main_queue();
}

}  // namespace
