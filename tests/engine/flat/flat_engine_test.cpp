#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_handle.h"
#include "tests/engine/flat/account_resources.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using flattest::kAccountToken;
using nlohmann::json;

namespace {

// Every call with a null handle: nothing happens, and the answer is the neutral one.
TEST(FlatNullHandle, EveryCallGivesItsNeutralValue) {
    BriskenEngine* h = nullptr;
    // Each row pairs a name with a check that returns true when the call gave its neutral answer.
    // Outputs are filled beforehand with values the call would not produce, so that a written zero
    // can be told from an output left alone.
    const std::pair<const char*, std::function<bool()>> rows[] = {
        {"load_album", [&] { return !brisken_load_album(h, "1", false, nullptr); }},
        {"load_queue", [&] { return !brisken_load_queue(h, "1"); }},
        {"insert_next", [&] { return !brisken_insert_next(h, "1"); }},
        {"skip", [&] { return !brisken_skip_to_queue_index(h, 0); }},
        {"restore", [&] { return !brisken_restore_session(h); }},
        {"position", [&] { return brisken_get_position_ms(h) == 0; }},
        {"duration", [&] { return brisken_get_duration_ms(h) == 0; }},
        {"playing", [&] { return !brisken_is_playing(h) && !brisken_is_paused(h); }},
        {"seekprint",
         [&] {
             float f[4];
             return brisken_get_seekprint(h, f, 4) == 0;
         }},
        {"server_url", [&] { return std::strcmp(brisken_get_server_url(h), "") == 0; }},
        {"auth_token", [&] { return std::strcmp(brisken_get_auth_token(h), "") == 0; }},
        {"cache_dir", [&] { return std::strcmp(brisken_get_cache_directory(h), "") == 0; }},
        {"audio_cache_dir",
         [&] { return std::strcmp(brisken_get_audio_cache_directory(h), "") == 0; }},
        {"player_name", [&] { return std::strcmp(brisken_get_player_name(h), "") == 0; }},
        {"master_volume", [&] { return brisken_get_master_volume(h) == 100; }},
        {"latency", [&] { return brisken_get_audio_latency_ms(h) == 0.0f; }},
        {"sample_buffer",
         [&] {
             return !brisken_set_use_sample_buffer_backend(h, true) &&
                    !brisken_get_use_sample_buffer_backend(h);
         }},
        {"discover",
         [&] {
             // The address of `h` serves as a non-null marker: a call that stored null or an array
             // in `out` would change it.
             BriskenDiscoveredLibrary* out = reinterpret_cast<BriskenDiscoveredLibrary*>(&h);
             return brisken_discover_libraries(h, &out) == 0 &&
                    out == reinterpret_cast<BriskenDiscoveredLibrary*>(&h);  // untouched
         }},
        {"library_cache",
         [&] {
             BriskenDiscoveredLibrary* out = nullptr;
             return brisken_load_library_cache(h, &out) == 0 && out == nullptr;
         }},
        {"cache_summary",
         [&] {
             uint64_t a = 7;
             int32_t c = 7;
             // The sevens must become zeros, so this call does write its outputs on a null handle,
             // and it accepts null for an output the caller doesn't want.
             brisken_get_cache_stats_summary(h, &a, nullptr, &c);
             return a == 0 && c == 0;
         }},
        {"clear_caches",
         [&] {
             const BriskenClearStats s = brisken_clear_caches(h);
             return s.bytes_freed == 0 && s.files_deleted == 0 && s.files_in_use == 0;
         }},
        {"history",
         [&] { return brisken_sync_history(h) == 0 && brisken_get_history_count(h) == 0; }},
        {"servers",
         [&] {
             BriskenServer* out = reinterpret_cast<BriskenServer*>(&h);
             return brisken_get_servers(h, &out) == 0 && brisken_refresh_servers(h, &out) == 0 &&
                    out == reinterpret_cast<BriskenServer*>(&h);  // untouched
         }},
        {"connect", [&] { return !brisken_connect_server(h, "m"); }},
        {"server_texts",
         [&] {
             return std::strcmp(brisken_get_connected_server_id(h), "") == 0 &&
                    std::strcmp(brisken_get_machine_id(h), "") == 0 &&
                    std::strcmp(brisken_get_section_key(h), "") == 0 &&
                    std::strcmp(brisken_get_server_url_for(h, "m"), "") == 0 &&
                    std::strcmp(brisken_get_auth_token_for(h, "m"), "") == 0 &&
                    std::strcmp(brisken_fetch_first_letters(h, "1"), "") == 0;
         }},
        {"libraries",
         [&] {
             BriskenLibrary libs[2];
             return brisken_fetch_libraries(h, libs, 2) == 0;
         }},
        {"artist_offset", [&] { return brisken_find_artist_offset(h, "1", "A") == 0; }},
        {"browse_untouched",
         [&] {
             BriskenBrowseResult r;
             // These calls return nothing, so the sevens are the evidence: all three browse calls
             // share `r`, and a write to its count by any of them would show.
             r.count = 7;
             brisken_fetch_albums(h, "1", 0, 10, nullptr, &r);
             brisken_fetch_item(h, "1", &r);
             brisken_find_artists_by_title(h, "A,B", &r);
             BriskenHubResult hubs;
             hubs.hub_count = 7;
             brisken_fetch_hubs(h, "1", 5, &hubs);
             BriskenSearchResults found;
             found.artist_count = 7;
             brisken_search(h, "a", &found);
             return r.count == 7 && hubs.hub_count == 7 && found.artist_count == 7;
         }},
        {"polled_numbers",
         [&] {
             return brisken_get_cached_position_ms(h) == 0 &&
                    brisken_get_next_track_start_ms(h) == 0 && brisken_get_mixer_fill_pct(h) == 0;
         }},
        {"buffering_untouched",
         [&] {
             // 0.25 has an exact binary form, so comparing the float with == further down is
             // reliable.
             BriskenBufferingInfo b{true, 0.25f};
             brisken_get_buffering_info(h, &b);
             return b.is_buffering && b.progress == 0.25f;
         }},
        {"cache_stats_untouched",
         [&] {
             BriskenCacheStats st{};
             st.range_count = 3;
             brisken_get_cache_stats(h, &st);
             return st.range_count == 3;
         }},
        {"queue_views",
         [&] {
             BriskenUpcomingTrack next[2];
             BriskenQueueItem items[3];
             int32_t current = 5;
             return brisken_get_upcoming_tracks(h, next, 2) == 0 &&
                    brisken_get_queue_window(h, items, 1, 1, &current) == 0 && current == 5;
         }},
        {"cache_hashes", [&] { return std::strcmp(brisken_get_active_cache_hashes(h), "") == 0; }},
        {"format_settings",
         [&] {
             // Neutral is not zero throughout: the filter cutoff answers 2, the channel mode 1 and
             // the fixed channel count 2.
             return brisken_get_sample_rate_mode(h) == 0 && brisken_get_resampler_quality(h) == 0 &&
                    brisken_get_dsd_filter_cutoff(h) == 2 && brisken_get_channel_mode(h) == 1 &&
                    brisken_get_fixed_channels(h) == 2;
         }},
        {"lyrics_numbers",
         [&] {
             // The setters run first, so the getters below also show that nothing was kept: the
             // 300 ms offset still reads 0. With no active line the answer is -1, not 0.
             brisken_set_lyrics_enabled(h, true);
             brisken_toggle_lyrics(h);
             brisken_set_lyrics_offset_ms(h, 300);
             BriskenLyricLine lines[2];
             return !brisken_get_lyrics_enabled(h) && brisken_get_lyrics_offset_ms(h) == 0 &&
                    brisken_get_active_lyric_line(h) == -1 &&
                    brisken_get_lyric_lines(h, lines, 2) == 0;
         }},
        {"lyrics_state_zeroed",
         [&] {
             BriskenLyricsState st;
             // The fill makes each byte nonzero, so a zero read back must have been written by the
             // call. The attribution has to become a pointer to an empty text, because a host may
             // read it without a null check.
             std::memset(&st, 0x5a, sizeof st);
             brisken_get_lyrics_state(h, &st);
             return st.enabled == 0 && st.provider_kind == 0 && !st.timed && !st.other_provider &&
                    st.attribution != nullptr && st.attribution[0] == '\0' && st.line_count == 0 &&
                    st.version == 0;
         }},
        {"live_metadata_emptied",
         [&] {
             // Eight text buffers of eight bytes each; "stale" takes six with its terminator, and
             // the call is told the size of one buffer. Unlike the browse results, these outputs
             // are emptied, so old metadata doesn't stay on show.
             char texts[8][8];
             for (auto& t : texts) std::strcpy(t, "stale");
             uint32_t position = 9;
             uint32_t duration = 9;
             uint8_t state = 9;
             const bool got = brisken_ovra_get_metadata(
                 h, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7],
                 sizeof texts[0], &position, &duration, &state);
             bool empty = true;
             for (const auto& t : texts) empty = empty && t[0] == '\0';
             return !got && empty && position == 0 && duration == 0 && state == 0;
         }},
        {"album_quality",
         [&] {
             char buf[8] = "x";
             brisken_album_quality(h, nullptr, "1", buf, sizeof buf);
             return buf[0] == 'x';  // nothing written without an engine
         }},
    };
    // EXPECT lets the remaining rows run after a failure, and the streamed name tells which row it
    // was.
    for (const auto& [name, neutral] : rows) EXPECT_TRUE(neutral()) << name;

    // Commands and installers do nothing; a context given with a null handle goes back to
    // its owner at once.
    int released = 0;
    // The lambda captures nothing, so it converts to the plain function pointer the C interface
    // takes; the counter travels through the context pointer instead.
    auto release = [](void* ctx) { ++*static_cast<int*>(ctx); };
    brisken_set_state_callback(
        h, [](bool, bool, void*) {}, &released, release);
    brisken_set_error_callback(
        h, [](const char*, void*) {}, &released, release);
    // One release for each installer, already counted here without draining the main queue.
    EXPECT_EQ(released, 2);
    // These calls return nothing that could be checked; the test passes if they come back without
    // crashing.
    brisken_play_pause(h);
    brisken_seek(h, 1000);
    brisken_next(h);
    brisken_set_auth_token(h, "t");
    brisken_clear_for_sign_out(h);
    brisken_start_companion(h, 0);
    brisken_set_rating(h, "1", "m", 5.0f);
    brisken_destroy(h);
    // A null array with a count of 3 must not be walked.
    brisken_free_discovered_libraries(nullptr, 3);
    brisken_free_servers(nullptr, 0);
    brisken_free_mesh_speakers(nullptr, 0);
    EXPECT_STREQ(brisken_get_output_device_uid(h), "");
    EXPECT_EQ(brisken_create(nullptr), nullptr);
    EXPECT_EQ(brisken_wrap_existing(nullptr), nullptr);
}

// Folders of its own for each test: the engine's configuration and cache, through XDG.
class FlatEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        const std::string origin = standin_.url("");
        ASSERT_TRUE(brisken_set_account_service(origin.c_str(), origin.c_str()));
    }
    // The main queue is not tied to a handle, so reports left by one test are drained here instead
    // of running during the next.
    void TearDown() override { (void)brisken_drain_main_queue(); }

    std::string folder() const { return (config_.path() / "Vorlind Music").string(); }
    // Replaces the whole defaults file. Call it before create(), since the values are expected in
    // the configuration of a newly created engine.
    void writeDefaults(const json& doc) {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() + "/UserDefaults.json") << doc.dump();
    }
    // Fields not set here stay zero through the `{}` initialiser. The caller owns the returned
    // handle and must pass it to brisken_destroy.
    BriskenEngine* create(const char* token = kAccountToken) {
        BriskenConfig c{};
        c.token = token;
        c.mixer_buffer_ms = 100;
        c.max_mixer_inputs = 8;
        c.enable_disk_cache = true;
        return brisken_create(&c);
    }
    // Counts logged requests that match both the path and the token, so a request to the same path
    // under another token is left out.
    size_t seen(const std::string& path, const std::string& token) {
        size_t n = 0;
        for (const auto& e : standin_.requestLog())
            if (e.value("path", "") == path && vtest::Standin::header(e, "X-Plex-Token") == token)
                ++n;
        return n;
    }

    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
};

// What the handle gives the engine: the tuning values with their defaults, the companion
// port and the cache limit from the app's user defaults, its folders.
TEST_F(FlatEngine, CreationHandsTheEngineItsSettings) {
    struct Row {
        json defaults;
        uint16_t port;
        uint64_t cacheLimit;
    };
    // Ports from 1 to 65535 are taken and anything else falls back to 32500. Cutting 70000 to 16
    // bits would give 4464 and -4 would give 65532, so these rows also catch a plain narrowing.
    // The cache limit of 5000000000 doesn't fit in 32 bits and shows that the full width survives.
    const Row rows[] = {
        {json::object(), 32500, 0},
        {{{"BriskenCompanionPort", 0}}, 32500, 0},
        {{{"BriskenCompanionPort", -4}}, 32500, 0},
        {{{"BriskenCompanionPort", 70000}}, 32500, 0},
        {{{"BriskenCompanionPort", 1}, {"BriskenCacheMaxSizeBytes", 5000000000ULL}},
         1,
         5000000000ULL},
        {{{"BriskenCompanionPort", 65535}}, 65535, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.defaults.dump());
        // The file is written before the engine is created, and each row gets a fresh engine, so
        // no setting carries over from the row before.
        writeDefaults(r.defaults);
        BriskenEngine* h = create();
        ASSERT_NE(h, nullptr);
        const player::BriskenEngineConfig c = h->engine()->config();
        // create() leaves the audio and decoder buffers at zero, so 46 and 256 are defaults filled
        // in for them; the mixer values match what create() passes.
        EXPECT_EQ(c.audioBufferMs, 46u);
        EXPECT_EQ(c.mixerBufferMs, 100u);
        EXPECT_EQ(c.decoderBufferKb, 256u);
        EXPECT_EQ(c.maxMixerInputs, 8u);
        EXPECT_EQ(c.companionPort, r.port);
        EXPECT_EQ(c.cacheMaxSizeBytes, r.cacheLimit);
        EXPECT_EQ(std::string(brisken_get_cache_directory(h)), folder());
        EXPECT_EQ(std::string(brisken_get_audio_cache_directory(h)),
                  (cache_.path() / "Vorlind Music").string());
        EXPECT_STREQ(brisken_get_auth_token(h), kAccountToken);
        brisken_destroy(h);
    }
}

// The identifier comes from the live engine's own store: with the file gone from under it,
// a second store would make a new identifier, the shared one still answers the engine's.
TEST_F(FlatEngine, ClientIdentifierSharesTheLiveEnginesStore) {
    BriskenEngine* h = create();
    ASSERT_NE(h, nullptr);
    const std::string engineId = h->engine()->identity().clientIdentifier;
    // rfind with a start position of 0 can match only at the beginning, which makes this a prefix
    // test.
    ASSERT_EQ(engineId.rfind("vorlind-", 0), 0u) << engineId;
    std::filesystem::remove(folder() + "/preferences.json");
    // The call takes no handle, so it has to find the live engine by itself. The text it returns
    // is a heap copy that the caller frees.
    char* id = brisken_client_identifier();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id), engineId);
    std::free(id);
    brisken_destroy(h);

    // Without an engine a store of its own is opened: it makes and keeps an identifier.
    char* first = brisken_client_identifier();
    // The second call must find what the first one saved, since no engine is alive to hold the
    // identifier between them.
    char* again = brisken_client_identifier();
    ASSERT_TRUE(first && again);
    // The prefix has 8 characters, so the whole identifier has 40.
    EXPECT_EQ(std::strlen(first), std::strlen("vorlind-") + 32);
    EXPECT_STREQ(first, again);
    std::free(first);
    std::free(again);
}

// A token handed to the running engine is the one its requests carry; signing out drops it,
// and the next list request waits for a new one.
TEST_F(FlatEngine, TokenHandedToARunningEngineAndClearedAtSignOut) {
    const json reply = standin_.post(
        "/plex/listen", {{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "Main"}});
    ASSERT_TRUE(reply.is_object());
    ASSERT_TRUE(standin_
                    .post("/plex/account", {{"resources", json::array({flattest::accountServer(
                                                              "m-main", "Main", reply["port"])})}})
                    .is_object());
    BriskenEngine* h = create("");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(brisken_get_auth_token(h), "");
    // A returned text is the getter's own: it holds while other getters run and is
    // replaced only by the next call of the same getter.
    const char* first = brisken_get_auth_token(h);
    brisken_set_auth_token(h, kAccountToken);
    (void)brisken_get_server_url(h);
    (void)brisken_get_player_name(h);
    EXPECT_STREQ(first, "");
    // This call replaces the text behind `first`, which must not be read from here on.
    const char* second = brisken_get_auth_token(h);
    EXPECT_STREQ(second, kAccountToken);
    BriskenDiscoveredLibrary* libs = nullptr;
    // The records belong to the caller, and the free call needs the same count that came back with
    // them.
    const int32_t n = brisken_discover_libraries(h, &libs);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(libs[0].server_name, "Main");
    EXPECT_STREQ(libs[0].machine_id, "m-main");
    brisken_free_discovered_libraries(libs, n);
    // At least one, not exactly one, because discovery may ask the account service more than once.
    EXPECT_GE(seen("/api/v2/resources", kAccountToken), 1u);

    brisken_clear_for_sign_out(h);
    EXPECT_STREQ(brisken_get_auth_token(h), "");
    // Whatever the account service answers now, no request speaks with the old token.
    const size_t before = standin_.requestLog().size();
    // Starts as null so that the free call below has a defined argument even if discovery leaves
    // it alone.
    BriskenDiscoveredLibrary* again = nullptr;
    const int32_t found = brisken_discover_libraries(h, &again);
    brisken_free_discovered_libraries(again, found);
    const json log = standin_.requestLog();
    // Without a new request the loop below would check nothing and pass. `before` is the index of
    // the first entry logged after signing out.
    ASSERT_GT(log.size(), before);
    for (size_t i = before; i < log.size(); ++i)
        EXPECT_NE(vtest::Standin::header(log[i], "X-Plex-Token"), kAccountToken) << log[i].dump();
    brisken_destroy(h);
}

// Shared by the engine's loop, the error callback and the test's own thread. The mutex guards the
// texts and the error count; `h` is set before either of the others can run and doesn't change
// afterwards.
struct Refusals {
    std::mutex m;
    std::vector<std::string> texts;
    BriskenEngine* h = nullptr;
    int errors = 0;
};

// The calls that would wait for the loop refuse there, with a reason; destroy refuses
// inside a callback of its own engine; reports still queued after destroy call nothing.
TEST_F(FlatEngine, BlockingCallsAndDestroyRefuseWhereTheyWouldDeadlock) {
    // With this status the account service rejects the resource list, which is what later produces
    // the expired sign-in report.
    ASSERT_TRUE(standin_.post("/plex/account", {{"resources_status", 401}}).is_object());
    BriskenEngine* h = create();
    ASSERT_NE(h, nullptr);
    // The posted closure holds a share of this object, so it stays valid even if an assertion ends
    // the test early. The error callback gets a bare pointer without a release function, so the
    // object has to last as long as callbacks may come.
    auto seen = std::make_shared<Refusals>();
    seen->h = h;
    h->loop->post([seen, h] {
        BriskenDiscoveredLibrary* out = nullptr;
        const bool refusedDiscovery = brisken_discover_libraries(h, &out) == 0;
        // Copied at once, because the next call may replace the last error.
        std::string a = brisken_last_error();
        brisken_destroy(h);  // refused: the handle lives on
        std::string b = brisken_last_error();
        // Locked after both calls have finished, so the waiting test sees the two texts together
        // or not at all; a size of 2 is its signal.
        std::lock_guard<std::mutex> l(seen->m);
        seen->texts = {refusedDiscovery ? a : "discovery ran", b};
    });
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> l(seen->m);
        return seen->texts.size() == 2;
    }));
    EXPECT_EQ(seen->texts, (std::vector<std::string>{player::flat::kRefusedOnLoop,
                                                     player::flat::kRefusedOnLoop}));

    // An expired sign-in reaches the host as "auth_expired"; destroying from inside it is
    // refused, and the engine still answers afterwards.
    brisken_set_error_callback(
        h,
        [](const char* code, void* ctx) {
            auto* r = static_cast<Refusals*>(ctx);
            // The engine is still in the middle of this callback, so destroying it here would pull
            // it from under its own caller. The refusal leaves its reason in the last error, which
            // is read below.
            brisken_destroy(r->h);
            std::lock_guard<std::mutex> l(r->m);
            r->texts.push_back(std::string(code) + " " + brisken_last_error());
            ++r->errors;
        },
        seen.get(), nullptr);
    BriskenDiscoveredLibrary* out = nullptr;
    // The rejected sign-in shows as zero libraries with an empty last error; its reason comes
    // through the error callback.
    EXPECT_EQ(brisken_discover_libraries(h, &out), 0);
    EXPECT_STREQ(brisken_last_error(), "");
    // The queue is drained before the lock is taken, because the callback it runs locks the same
    // mutex. Draining under the lock would make this thread wait for itself.
    ASSERT_TRUE(vtest::eventually([&] {
        (void)brisken_drain_main_queue();
        std::lock_guard<std::mutex> l(seen->m);
        return seen->errors == 1;
    }));
    // The third text, after the two from the loop: the code handed to the callback, then the
    // reason the destroy inside it was refused.
    EXPECT_EQ(seen->texts.back(), std::string("auth_expired ") + player::flat::kRefusedInCallback);
    EXPECT_STREQ(brisken_get_auth_token(h), kAccountToken);

    // One more report waits in the main queue when the engine goes: it calls nothing.
    EXPECT_EQ(brisken_discover_libraries(h, &out), 0);
    brisken_destroy(h);
    // An empty last error shows that this destroy, made outside the loop and outside a callback,
    // was not refused.
    EXPECT_STREQ(brisken_last_error(), "");
    (void)brisken_drain_main_queue();
    // The second failed discovery queued another report, but the count stays at 1 after the drain.
    EXPECT_EQ(seen->errors, 1);
}

// Streaming discovery with no servers: one call, made before the function returns.
TEST_F(FlatEngine, StreamingDiscoveryWithoutServersReportsOnceBeforeReturning) {
    BriskenEngine* h = create();
    ASSERT_NE(h, nullptr);
    struct Calls {
        int n = 0;
        bool done = false;
        bool nullArray = false;
    } calls;
    // The context can live on the stack because the reporting is over when the function returns.
    brisken_discover_libraries_streaming(
        h,
        [](BriskenDiscoveredLibrary* records, int32_t count, bool done, void* ctx) {
            auto* c = static_cast<Calls*>(ctx);
            ++c->n;
            c->done = done;
            // With nothing found, the closing report carries a null array and a count of zero, so
            // a host must look at the count before reading records.
            c->nullArray = records == nullptr && count == 0;
        },
        &calls);
    // Checked without a drain or a wait: a report sent through the main queue would still be
    // missing here.
    EXPECT_EQ(calls.n, 1);
    EXPECT_TRUE(calls.done);
    EXPECT_TRUE(calls.nullArray);
    brisken_destroy(h);
}

}  // namespace

namespace {

// Takes ownership of a heap text: copies it, then frees it. A null becomes "(null)", which makes
// the comparison fail readably, and freeing null does nothing.
std::string taken(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    std::free(text);
    return out;
}

// Palettes keep objects and arrays as given, anything else as an empty object; the flush
// puts them in their file in the cache folder, where the artwork folder lives too.
TEST_F(FlatEngine, PalettesAndArtworkFolderLiveInTheCacheFolder) {
    BriskenEngine* h = create();
    ASSERT_NE(h, nullptr);
    // Each row gives the text handed in and the text expected back. Spaces and line breaks go,
    // since the value is parsed and written again. "42" is valid JSON but neither an object nor an
    // array, so it ends as an empty object just like the unreadable text.
    const std::pair<const char*, const char*> rows[] = {
        {"{\"bg\": [1, 2, 3],\n \"fg\": \"#fff\"}", "{\"bg\":[1,2,3],\"fg\":\"#fff\"}"},
        {"[0.5, 1]", "[0.5,1]"},
        {"not json", "{}"},
        {"42", "{}"},
    };
    // Inside the loop `json` is the row's text and hides the nlohmann type of the same name.
    for (const auto& [json, stored] : rows) {
        brisken_palette_put(h, json, json);  // the text is its own key
        EXPECT_EQ(taken(brisken_palette_get(h, json)), stored) << json;
    }
    // An unknown key gives null, which a host can tell from the "{}" stored for an unusable
    // palette.
    EXPECT_EQ(brisken_palette_get(h, "never stored"), nullptr);
    brisken_palette_put(h, nullptr, "{}");
    // A null text stores nothing, not even the empty object that a malformed one would leave.
    brisken_palette_put(h, "k", nullptr);
    EXPECT_EQ(brisken_palette_get(h, "k"), nullptr);

    const std::string cacheFolder = (cache_.path() / "Vorlind Music").string();
    brisken_flush_caches(h);
    EXPECT_TRUE(std::filesystem::exists(cacheFolder + "/palette.json"));
    EXPECT_EQ(taken(brisken_artwork_base_dir(h)), cacheFolder + "/artwork");
    // No artwork was stored in this test, so pruning has nothing to remove.
    EXPECT_EQ(brisken_artwork_prune(h), 0);
    brisken_palette_clear(h);
    // This key was answered in the loop above, so the null comes from the clear and not from a
    // missing entry.
    EXPECT_EQ(brisken_palette_get(h, "[0.5, 1]"), nullptr);
    brisken_destroy(h);
    EXPECT_EQ(brisken_artwork_base_dir(nullptr), nullptr);
    EXPECT_EQ(brisken_palette_get(nullptr, "k"), nullptr);
}

}  // namespace
