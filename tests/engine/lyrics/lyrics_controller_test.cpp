/*
 * Runs LyricsController against fakes: a test hands it a track's JSON through onTrackChanged,
 * sends Intents and compares the states it publishes. The controller is given three callbacks, one
 * to fetch a body by stream key, one to run fetch jobs and one to publish. With a null job runner
 * the fetch is over when the call returns, so states are compared straight away. With a runner the
 * test decides when, or on which thread, the job runs, which is how a late result, a fall through
 * to the next stream and destruction during a fetch are covered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/foundation/json_util.h"
#include "engine/lyrics/lyrics_controller.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/poll.h"

namespace {

using nlohmann::json;
using player::LyricFetchResult;
using player::LyricsController;
using player::LyricsState;
using State = LyricsController::State;
using Intent = LyricsController::Intent;
// Streams of this provider are reported as local. Other provider names count as remote, and a
// stream without one has no provider kind.
constexpr const char* kLocal = "com.plexapp.agents.localmedia";

// streamType 4 marks a stream as lyrics. An empty provider leaves the field out, so the stream has
// none instead of an empty name.
json stream(const std::string& id, bool timed, const std::string& provider) {
    json s = {{"streamType", 4}, {"id", id}, {"key", "/library/streams/" + id}, {"timed", timed}};
    if (!provider.empty()) s["provider"] = provider;
    return s;
}
// Nests the streams as Media, Part, Stream, the path on which they are looked up. json::array is
// spelled out because bare braces around a single json value may yield that value itself instead
// of a one-element array, depending on the compiler.
json item(const std::vector<json>& streams) {
    json part = {{"Stream", json(streams)}};
    json media = {{"Part", json::array({part})}};
    return {{"Media", json::array({media})}};
}

// Publications, in order.
struct Published {
    // Guards states, since a publication may come from a worker thread while the test thread
    // reads.
    std::mutex m;
    std::vector<LyricsState> states;
    // The callback keeps a pointer to this object, so a Published must outlive its controller. The
    // tests get this by declaring it first.
    LyricsController::StateFn fn() {
        return [this](const LyricsState& s) {
            std::lock_guard<std::mutex> l(m);
            states.push_back(s);
        };
    }
    std::vector<State> codes() {
        std::lock_guard<std::mutex> l(m);
        std::vector<State> out;
        for (const auto& s : states) out.push_back(static_cast<State>(s.state));
        return out;
    }
    // Needs at least one publication, as back() on an empty vector is undefined.
    LyricsState last() {
        std::lock_guard<std::mutex> l(m);
        return states.back();
    }
    void clear() {
        std::lock_guard<std::mutex> l(m);
        states.clear();
    }
};

// Bodies by stream key; what was fetched, in order.
struct Server {
    std::mutex m;
    std::map<std::string, std::pair<LyricFetchResult, std::string>> bodies;
    std::vector<std::string> fetched;
    LyricsController::FetchFn fn() {
        return [this](const std::string& key, std::string& body) {
            std::lock_guard<std::mutex> l(m);
            fetched.push_back(key);
            auto it = bodies.find(key);
            // A key with no prepared body is an Error, yet it is already listed in fetched, so
            // failed attempts can be counted too.
            if (it == bodies.end()) return LyricFetchResult::Error;
            body = it->second.second;
            return it->second.first;
        };
    }
};

// Line starts at 1, 5, 10 and 20 seconds; the activeLine checks count indexes 0 to 3 against
// these.
const std::string kLrc = "[00:01.00]one\n[00:05.00]two\n[00:10.00]three\n[00:20.00]four\n";

TEST(LyricsController, EnabledLocalStreamIsFetchedAtOnce) {
    Server server;
    server.bodies["/library/streams/1"] = {LyricFetchResult::Ok, "[au:Au]\n[by:By]\n" + kLrc};
    Published pub;
    LyricsController c(server.fn(), nullptr, pub.fn());
    // The remote stream stands first in the document, so fetching stream 1 shows that the choice
    // goes by rank and not by position. Lyrics are still off, hence Available and no fetch.
    c.onTrackChanged(item({stream("2", false, "com.remote"), stream("1", true, kLocal)}));
    EXPECT_EQ(pub.codes(), (std::vector<State>{State::Available}));
    c.applyIntent(Intent::Show);
    EXPECT_TRUE(c.enabled());
    pub.clear();

    // The next track: fetched at once; Loading, then Showing, nothing between.
    c.onTrackChanged(item({stream("2", false, "com.remote"), stream("1", true, kLocal)}));
    // Both states are published inside onTrackChanged, because without a job runner the fetch runs
    // in the call.
    EXPECT_EQ(pub.codes(), (std::vector<State>{State::Loading, State::Showing}));
    const LyricsState s = pub.last();
    EXPECT_EQ(s.providerKind, player::kLyricsProviderLocal);
    EXPECT_TRUE(s.timed);
    EXPECT_FALSE(s.remote);
    // The two escaped bytes are the UTF-8 middle dot that joins the au and by tags.
    EXPECT_EQ(s.attribution, "Au \xc2\xb7 By");
    EXPECT_EQ(s.lineCount, 4);
    // Five publications so far: Available, Loading and Showing for the first track, then Loading
    // and Showing for this one. Clearing pub does not touch the controller's number.
    EXPECT_EQ(s.revision, 5);
    // The same key is fetched again for the second track: lyrics are not carried over a track
    // change.
    EXPECT_EQ(server.fetched,
              (std::vector<std::string>{"/library/streams/1", "/library/streams/1"}));

    // A positive offset makes lines start later: 10,500 ms with 500 asks for 10,000.
    c.setOffsetMs(500);
    EXPECT_EQ(c.activeLine(10500), 2);
    // 10,499 less 500 is 9,999, one short of the third line, so the line from 5,000 is still
    // active. Below, 20,500 gives exactly 20,000, the start of the last line.
    EXPECT_EQ(c.activeLine(10499), 1);
    EXPECT_EQ(c.activeLine(20500), 3);

    // Toggle twice: Available with the lyrics kept, then Showing again without a fetch.
    c.applyIntent(Intent::Toggle);
    // The published state describes what is on show: no lines and no active line while hidden,
    // although the lyrics are still held. The unchanged fetch count below proves that they are.
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Available));
    EXPECT_EQ(pub.last().lineCount, 0);
    EXPECT_EQ(c.activeLine(10500), -1);
    EXPECT_FALSE(c.enabled());
    c.applyIntent(Intent::Toggle);
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Showing));
    EXPECT_EQ(server.fetched.size(), 2u);

    c.onTrackCleared();
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::None));
    // Counting publications catches a repeated None, which a look at the last state would miss.
    const auto before = pub.codes().size();
    c.applyIntent(Intent::Show);  // ignored without lyric streams
    EXPECT_EQ(pub.codes().size(), before);
}

TEST(LyricsController, RemoteLyricsWaitForTheHost) {
    Server server;
    server.bodies["/library/streams/9"] = {LyricFetchResult::Ok, "plain words\n"};
    Published pub;
    LyricsController c(server.fn(), nullptr, pub.fn());
    // An ignored Show must not be remembered either: the track that follows stops at Available.
    c.applyIntent(Intent::Show);
    EXPECT_FALSE(c.enabled()) << "no track: ignored";
    c.onTrackChanged(item({stream("9", false, "com.remote")}));
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Available));
    // The remote flag is published before anything is requested, so a host can decide first; only
    // the Show below starts the fetch.
    EXPECT_TRUE(pub.last().remote);
    EXPECT_TRUE(server.fetched.empty());
    c.applyIntent(Intent::Show);
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Showing));
    EXPECT_FALSE(pub.last().timed);
    EXPECT_FALSE(c.enabled()) << "showing remote lyrics does not switch lyrics on";
    EXPECT_EQ(c.activeLine(0), -1) << "untimed lyrics have no active line";
}

// Every stream failing: Failed, and showing again tries nothing.
TEST(LyricsController, FailedWhenNothingIsLeft) {
    Server server;
    // Two ways to fail: stream 1 is not found, while stream 2 is fetched well but its body starts
    // with '<', which the parser refuses.
    server.bodies["/library/streams/1"] = {LyricFetchResult::NotFound, ""};
    server.bodies["/library/streams/2"] = {LyricFetchResult::Ok, "<xml/>"};
    Published pub;
    LyricsController c(server.fn(), nullptr, pub.fn());
    c.onTrackChanged(item({stream("1", true, ""), stream("2", false, "")}));
    c.applyIntent(Intent::Show);
    // One Loading per attempt and no Failed between them, since the state fails only once no
    // stream is left. Stream 1 goes first because it is timed.
    EXPECT_EQ(pub.codes(), (std::vector<State>{State::Available, State::Loading, State::Loading,
                                               State::Failed}));
    EXPECT_EQ(c.triedIds(), (std::vector<std::string>{"1", "2"}));
    c.applyIntent(Intent::Show);
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Failed));
    EXPECT_EQ(server.fetched.size(), 2u);
}

// Jobs held by the test: a result that arrives after the track changed is dropped, and
// the new track's state stands.
TEST(LyricsController, StaleResultIsDropped) {
    Server server;
    server.bodies["/library/streams/1"] = {LyricFetchResult::Ok, kLrc};
    // Jobs wait here until the test calls them, which lets the track change between the start of a
    // fetch and its result.
    std::deque<std::function<void()>> jobs;
    Published pub;
    LyricsController c(
        server.fn(), [&](std::function<void()> job) { jobs.push_back(std::move(job)); }, pub.fn());
    c.onTrackChanged(item({stream("1", true, kLocal)}));
    c.applyIntent(Intent::Show);
    // Loading is published when the job is handed over, before it has run.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(pub.last().state, static_cast<uint8_t>(State::Loading));
    c.onTrackChanged(item({stream("5", false, "com.remote")}));
    const auto published = pub.codes().size();
    // The server holds a valid body for stream 1, so the change of track, not a failed fetch, is
    // what keeps these lyrics out.
    jobs.front()();
    jobs.pop_front();
    EXPECT_EQ(pub.codes().size(), published) << "the late result publishes nothing";
    EXPECT_EQ(c.currentState().state, static_cast<uint8_t>(State::Available));
    EXPECT_EQ(c.shownLyrics(), nullptr);
}

// Through the Plex client against the stand-in: the first stream answers 404, the next
// one's LRC body is shown; one Loading per stream.
TEST(LyricsController, NotFoundFallsThroughToTheNextStreamOfTheServer) {
    vtest::PlexStandin standin;
    ASSERT_TRUE(standin.running());
    json library = vtest::generatedLibrary(3101, 1);
    // The first entry is local and timed and therefore tried first; the second names no provider.
    library["tracks"]["3101"]["lyrics"] = {
        {{"provider", kLocal}, {"timed", true}, {"status", 404}},
        {{"timed", true}, {"body", "[00:00.50]First\n[00:02.00]Second\n"}}};
    ASSERT_FALSE(standin.control("/plex/library", library).is_discarded());
    auto browser =
        std::make_shared<player::PlexMediaBrowser>(vtest::testConfig(standin.base()), nullptr);
    browser->setMachineIdentifier("standin-pms-0001");
    json metadata = player::jsonParseRaw(browser->fetchItemJson("3101"));
    ASSERT_TRUE(metadata.is_object());
    const json track = metadata["Metadata"][0];
    ASSERT_EQ(player::findLyricStreams(track).size(), 2u);

    Published pub;
    // Covers the vector of workers, as the runner may be called from a worker thread when one
    // stream's failure leads to the next.
    std::mutex jobsMutex;
    std::vector<std::thread> workers;
    LyricsController c([&](const std::string& key,
                           std::string& body) { return browser->fetchLyricStreamBody(key, body); },
                       [&](std::function<void()> job) {
                           std::lock_guard<std::mutex> l(jobsMutex);
                           workers.emplace_back(std::move(job));
                       },
                       pub.fn());
    c.onTrackChanged(track);
    c.applyIntent(Intent::Show);
    // 3 is Showing as a number, the state that ends the publications checked below.
    ASSERT_TRUE(vtest::eventually([&] { return c.currentState().state == 3; }));
    {
        // Joining comes before pub is read: currentState may already say Showing while the worker
        // is still publishing it.
        std::lock_guard<std::mutex> l(jobsMutex);
        for (auto& w : workers) w.join();
    }
    EXPECT_EQ(pub.codes(), (std::vector<State>{State::Available, State::Loading, State::Loading,
                                               State::Showing}));
    EXPECT_EQ(c.triedIds(), (std::vector<std::string>{"9101", "91011"}));
    auto lyrics = c.shownLyrics();
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->lines.size(), 2u);
    EXPECT_EQ(lyrics->providerKind, player::kLyricsProviderNone);
    // 2,500 ms lies past the start of "Second" at 2,000, whose end is open.
    EXPECT_EQ(c.activeLine(2500), 1);
}

// Destroying the controller while a fetch waits for its server blocks until it returns.
TEST(LyricsController, DestructionWaitsForARunningFetch) {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. entered tells the test that the fetch is running, release lets
    // it return.
    bool entered = false, release = false;
    std::atomic<bool> fetchReturned{false};
    std::thread worker;
    auto c = std::make_unique<LyricsController>(
        [&](const std::string&, std::string& body) {
            std::unique_lock<std::mutex> l(m);
            entered = true;
            cv.notify_all();
            EXPECT_TRUE(cv.wait_for(l, vtest::kWaitLimit, [&] { return release; }));
            body = kLrc;
            // Set as the last step before returning, so a destructor that did not wait would find
            // it still false.
            fetchReturned = true;
            return LyricFetchResult::Ok;
        },
        [&](std::function<void()> job) { worker = std::thread(std::move(job)); }, nullptr);
    c->onTrackChanged(item({stream("1", true, kLocal)}));
    c->applyIntent(Intent::Show);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, vtest::kWaitLimit, [&] { return entered; }));
    }
    // The reset needs a thread of its own because it blocks, while the test thread must stay free
    // to release the fetch.
    std::thread destroyer([&] {
        c.reset();
        EXPECT_TRUE(fetchReturned.load()) << "the fetch ended before the controller went";
    });
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    destroyer.join();
    worker.join();
}

}  // namespace
