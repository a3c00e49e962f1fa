/*
 * Runs an engine against a local test server that plays both the account service and the media
 * servers, and checks account changes, library discovery, album labels, artwork downloads and
 * lyrics. A test first opens listeners, then publishes them as the account's resources, then
 * starts the engine, which finds the servers by asking the account. Results are read from three
 * sides: the engine's answers and callbacks, the files in its temporary folders, and the server's
 * request log. Gates hold an answer back at the server, so a test can look at the engine while a
 * request is under way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/session_state.h"
#include "engine/state/single_file_cache.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/facade/engine_fixture.h"
#include "tests/support/standin.h"

using namespace std::chrono_literals;
using nlohmann::json;
using player::DiscoveredLib;

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccountToken = "acct-token-123";  // the one the stand-in accepts

// Builds one entry of the account's resource list, with a single local connection on the loopback
// address. The access token is derived from the id, "m-main" giving "srv-m-main", so tests can
// tell a server's own token from the account's. The owner's name is added only if one is given.
json server(const std::string& id, const std::string& name, int port, bool owned,
            const std::string& owner = "") {
    json s = {{"name", name},
              {"clientIdentifier", id},
              {"provides", "server"},
              {"accessToken", "srv-" + id},
              {"owned", owned},
              {"connections", json::array({{{"uri", "http://127.0.0.1:" + std::to_string(port)},
                                            {"local", true},
                                            {"relay", false}}})}};
    if (!owner.empty()) s["sourceTitle"] = owner;
    return s;
}

// A missing file reads as empty text, so it can be polled before the engine has written it.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class EngineServer : public ::testing::Test {
protected:
    // The assertion stops a test early if the server did not come up; its requests would otherwise
    // fail one by one with less clear messages.
    void SetUp() override { ASSERT_TRUE(standin_.running()); }

    // Opens one more media server and returns its port, or 0 if the answer is no object or has no
    // port. Such a server is unknown to the engine until account() lists it.
    int listen(const json& req) {
        const json reply = standin_.post("/plex/listen", req);
        return reply.is_object() ? reply.value("port", 0) : 0;
    }
    // Replaces what the account answers from now on; an engine learns of it at its next device
    // fetch.
    void account(const json& resources) {
        ASSERT_TRUE(standin_.post("/plex/account", {{"resources", resources}}).is_object());
    }
    // Points the account address at the test server and signs in from the start. A test that needs
    // a signed-out engine clears the token afterwards.
    player::BriskenEngineConfig config(ftest::EngineRig& r) {
        auto c = r.baseConfig();
        c.accountBaseUrl = standin_.url("");
        c.authToken = kAccountToken;
        return c;
    }
    // Requests to `path` so far, with the header `name` of each.
    std::vector<std::string> seen(const std::string& path, const std::string& name) {
        // One entry per request, in log order, also for requests where the header is empty. The
        // size is therefore the number of requests and back() belongs to the latest one.
        std::vector<std::string> out;
        for (const auto& e : standin_.requestLog())
            if (e.value("path", "") == path) out.push_back(vtest::Standin::header(e, name));
        return out;
    }
    bool sawWith(const std::string& path, const std::string& header, const std::string& value) {
        for (const auto& v : seen(path, header))
            if (v == value) return true;
        return false;
    }

    // As a fixture member it outlives the rigs made in the test bodies, so an engine is gone
    // before the server it talks to.
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
};

}  // namespace

// A token set, changed and cleared reaches the device registry (its list requests), the
// companion (its registration with the account) and what clients are built from; the same
// token again changes nothing.
TEST_F(EngineServer, TokenChangesReachRegistryCompanionAndClients) {
    const int port =
        listen({{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "Main"}});
    ASSERT_GT(port, 0);
    account(json::array({server("m-main", "Main", port, true)}));
    ftest::EngineRig r;
    auto c = config(r);
    // Starts signed out, so the first pass of the loop below is a change from no token to one and
    // the second a change between two tokens.
    c.authToken = "";
    // The other tests leave the companion at port 0; this one needs it running, because its
    // registration is one of the places where a token must arrive. Discovery is kept on the
    // loopback address.
    c.companionPort = ftest::freeTcpPort();
    c.companionDiscoveryBindAddress = "127.0.0.1";
    c.companionDiscoveryPort = 0;
    r.start(c);
    ASSERT_TRUE(r.engine->defaultSession()->startCompanion());
    const std::string registration = "/devices/" + r.engine->identity().clientIdentifier;

    // Accessor and client configuration are checked right after the call, since they have to
    // change at once. The registry and the companion report over the network, so their requests
    // are waited for.
    for (const std::string& token : {std::string(kAccountToken), std::string("tok-b")}) {
        SCOPED_TRACE(token);
        r.engine->setAuthToken(token);
        EXPECT_EQ(r.engine->accountToken(), token);
        player::PlexMediaBrowser::Config bc;
        r.engine->fillPlexConfig(bc);
        EXPECT_EQ(bc.token, token);
        EXPECT_EQ(bc.product, "Vorlind Music");
        ASSERT_TRUE(
            vtest::eventually([&] { return sawWith("/api/v2/resources", "X-Plex-Token", token); }));
        ASSERT_TRUE(
            vtest::eventually([&] { return sawWith(registration, "X-Plex-Token", token); }));
    }
    // The registry now lists the server; its clients carry the server's own token.
    auto browser = r.engine->browserForServer("m-main");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->getAuthToken(), "srv-m-main");
    // The session's own client answers for its server, with the session's section key.
    ASSERT_TRUE(r.engine->defaultSession()->connectServer("m-main"));
    r.engine->defaultSession()->selectLibrary("9");
    auto own = r.engine->browserForServer("m-main");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->getSectionKey(), "9");
    EXPECT_EQ(own->getAuthToken(), "srv-m-main");
    // A server the registry does not know still gets a client, but without a section key: "9"
    // belongs to the session's server and must not leak into another.
    auto other = r.engine->browserForServer("m-other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->getSectionKey(), "");
    EXPECT_NE(r.engine->defaultSession()->client(), nullptr);

    // Counted after both tokens have been seen in the list requests; the next two checks expect no
    // growth.
    const size_t lists = seen("/api/v2/resources", "X-Plex-Token").size();
    r.engine->setAuthToken("tok-b");
    // A fetch started by the call would run as a job, so settling the loop first makes an
    // unchanged count meaningful.
    ASSERT_TRUE(r.settleLoop());
    EXPECT_EQ(seen("/api/v2/resources", "X-Plex-Token").size(), lists) << "same token: no fetch";

    r.engine->setAuthToken("");
    ASSERT_TRUE(r.settleLoop());
    EXPECT_EQ(seen("/api/v2/resources", "X-Plex-Token").size(), lists) << "no fetch signed out";
    EXPECT_EQ(r.engine->accountToken(), "");
    // Signing out stops the automatic fetch, not an explicit one, and that request is the way to
    // see which token the registry holds now.
    EXPECT_EQ(r.engine->deviceManager()->fetchDevicesFromCloud(), 1);
    const auto headers = seen("/api/v2/resources", "X-Plex-Token");
    // Exactly one more request, so back() is surely the explicit fetch.
    ASSERT_EQ(headers.size(), lists + 1);
    EXPECT_EQ(headers.back(), "") << "the registry asks without the old token";
}

// Sign-out deletes what belongs to the account (devices, libraries, session, queue, hubs)
// and keeps artwork, labels, palettes, preferences and the token; clearing the caches then
// empties the transient ones and forgets the labels.
TEST_F(EngineServer, SignOutAndCacheClearingDeleteTheirOwnFilesOnly) {
    const int port =
        listen({{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "Main"}});
    account(json::array({server("m-main", "Main", port, true)}));
    ftest::EngineRig r;
    r.start(config(r));
    // The same pointer is used after sign-out: the registry is emptied in place and not replaced.
    auto* devices = r.engine->ensureDeviceManager();
    ASSERT_EQ(devices->fetchDevicesFromCloud(), 1);
    ASSERT_TRUE(devices->save());
    // From here to the artwork, one item of each kind is stored, so that sign-out has something to
    // delete and something to spare.
    r.engine->saveLibraryCache({{"Main", "m-main", "1", "Music", "", true, false}});
    auto* cache = r.engine->appStateCache();
    player::SessionState state;
    state.machineId = "m-main";
    ASSERT_TRUE(cache->saveSession(state));
    ASSERT_TRUE(cache->saveQueueJson("{\"q\":1}"));
    ASSERT_TRUE(cache->saveHubsJson("[]"));
    cache->albumQualityCache()->put("m-main:1", json("FLAC"));
    // Written at once instead of with the delayed save, so the file is on disk before sign-out.
    cache->albumQualityCache()->saveNow();
    cache->paletteCache()->put("p", json::array({1, 2}));
    cache->paletteCache()->saveNow();
    // Gives the path and the key for a picture without fetching it. The test writes the file
    // itself and commits the key, which stands for a finished download without any network.
    const auto art = r.engine->prepareArtwork("/art/1", "m-main");
    ASSERT_FALSE(art.localPath.empty());
    ASSERT_TRUE(player::mkdirRecursive(fs::path(art.localPath).parent_path().string()));
    // The content begins with the JPEG signature, so the file looks like a picture.
    std::ofstream(art.localPath) << "\xFF\xD8\xFFjpeg";
    r.engine->commitArtwork(art.cacheKey);

    const std::string cfg = r.configDir.path().string(), cch = r.cacheDir.path().string();
    // Without this check, a file that was never written would pass for one deleted by sign-out.
    for (const std::string& f :
         {cfg + "/devices.json", cfg + "/libraries.json", cch + "/session.json",
          cch + "/queue_raw.json", cch + "/hubs.json"})
        ASSERT_TRUE(fs::exists(f)) << f;

    r.engine->clearForSignOut();
    for (const std::string& f :
         {cfg + "/devices.json", cfg + "/libraries.json", cch + "/session.json",
          cch + "/queue_raw.json", cch + "/hubs.json"})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(devices->devices().empty());
    EXPECT_TRUE(r.engine->loadLibraryCache().empty());
    // Clearing the account's data does not change the token; that is left to setAuthToken.
    EXPECT_EQ(r.engine->accountToken(), kAccountToken);
    EXPECT_TRUE(fs::exists(cfg + "/preferences.json"));
    EXPECT_TRUE(r.engine->prepareArtwork("/art/1", "m-main").cached);
    // Read from disk, because a label kept in memory would not show whether the file survived.
    EXPECT_NE(slurp(cch + "/album_quality.json").find("m-main:1"), std::string::npos);

    const auto stats = r.engine->clearAllCaches();
    EXPECT_EQ(stats.deletedCount, 0u);
    // Same question as after sign-out, now with the opposite answer: this is what separates the
    // two operations.
    EXPECT_FALSE(r.engine->prepareArtwork("/art/1", "m-main").cached);
    // Labels have to go from memory and from the file; if either kept them, they could come back.
    EXPECT_FALSE(r.engine->cachedAlbumQuality("m-main", "1").has_value());
    EXPECT_EQ(slurp(cch + "/album_quality.json").find("m-main:1"), std::string::npos);
}

// Three servers answer discovery: one at once, one only when the test lets it, one refuses
// connections. The host sees growing sorted lists, the slow server's libraries only after
// it answered, one final call, and the list in libraries.json.
TEST_F(EngineServer, DiscoveryStreamsSortedResultsAndSavesTheFinalList) {
    // The three servers differ in how they answer: this one at once, the second after its gate
    // opens, the third not at all.
    const int fast =
        listen({{"mode", "working"}, {"machineIdentifier", "m-alpha"}, {"name", "Alpha"}});
    const int slow = listen(
        {{"mode", "working"}, {"machineIdentifier", "m-beta"}, {"name", "Beta"}, {"gate", "beta"}});
    const int refused = listen({{"mode", "refused"}});
    ASSERT_TRUE(fast > 0 && slow > 0 && refused > 0);
    // Listed in reverse order of name, so a result that merely followed the account's order would
    // not come out sorted.
    account(json::array({server("m-gamma", "Gamma", refused, false, "Friend"),
                         server("m-beta", "Beta", slow, true),
                         server("m-alpha", "Alpha", fast, true)}));
    // Made before the engine, so it also catches lines written early on.
    vtest::LogCapture log;
    ftest::EngineRig r;
    r.start(config(r));

    struct Call {
        std::vector<DiscoveredLib> libs;
        bool done;
    };
    // The callback runs while the test is reading, so each access to `calls` takes this lock.
    std::mutex m;
    std::vector<Call> calls;
    auto count = [&] {
        std::lock_guard<std::mutex> l(m);
        return calls.size();
    };
    r.engine->discoverLibraries([&](const std::vector<DiscoveredLib>& libs, bool done) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back({libs, done});
    });
    // The gated server cannot have answered yet, so whatever has arrived by now comes from the
    // first one and is not final.
    ASSERT_TRUE(vtest::eventually([&] { return count() >= 1; }));
    {
        std::lock_guard<std::mutex> l(m);
        for (const auto& c : calls) {
            EXPECT_FALSE(c.done);
            for (const auto& lib : c.libs) EXPECT_EQ(lib.machineId, "m-alpha");
        }
    }
    // Opened only after the early calls were checked; sooner, the partial result might never be
    // seen by itself.
    ASSERT_TRUE(standin_.openGate("beta"));
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return !calls.empty() && calls.back().done;
    }));
    std::vector<DiscoveredLib> final;
    {
        std::lock_guard<std::mutex> l(m);
        int finals = 0;
        // `done` adds as 0 or 1, giving the number of final calls.
        for (const auto& c : calls) finals += c.done;
        EXPECT_EQ(finals, 1);
        final = calls.back().libs;
    }
    std::vector<std::string> got;
    for (const auto& l : final)
        got.push_back(l.serverName + "/" + l.sectionKey + "/" + l.sectionTitle);
    // Sorted by server, then by section. Both servers that answered offer sections 1 and 3, which
    // makes four entries, and the refusing one adds none.
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha/1/Music", "Alpha/3/More Music", "Beta/1/Music",
                                             "Beta/3/More Music"}));
    // The file is read after the final call was seen, so a match shows that a host may rely on the
    // saved list as soon as it is told that discovery is over.
    EXPECT_EQ(r.engine->loadLibraryCache(), final) << "saved before the final call";
    const auto lines = log.lines();
    for (const char* line : {"Engine: discoverLibraries: 3 servers to probe",
                             "Engine: discoverLibraries: no libraries from Gamma",
                             "Engine: discoverLibraries: done, 4 total"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    // A refresh asks every server again and rewrites the file the same way.
    const auto refreshed = r.engine->refreshLibraries();
    EXPECT_EQ(refreshed, final);
    EXPECT_EQ(r.engine->loadLibraryCache(), final);
}

// An expired sign-in ends discovery at once: the host hears "auth_expired", gets one empty
// final list, and the saved list stays as it was.
TEST_F(EngineServer, ExpiredSignInReportsAndLeavesTheSavedListAlone) {
    ftest::EngineRig r;
    r.start(config(r));
    std::vector<std::string> errors;
    // The vector needs no lock, because this callback is queued for the host and runs inside
    // main.run(), on the test's thread.
    r.engine->setErrorCallback([&](const std::string& e) { errors.push_back(e); });
    const std::vector<DiscoveredLib> saved = {{"S", "m", "1", "Music", "", true, false}};
    // A list from an earlier sign-in, saved first so that there is something an empty result could
    // overwrite.
    r.engine->saveLibraryCache(saved);
    ASSERT_TRUE(standin_.post("/plex/account", {{"resources_status", 401}}).is_object());
    // Neither locked nor waited for: the count is read as soon as discoverLibraries returns, so
    // the callback has to have run by then.
    int calls = 0;
    r.engine->discoverLibraries([&](const std::vector<DiscoveredLib>& libs, bool done) {
        ++calls;
        EXPECT_TRUE(done);
        EXPECT_TRUE(libs.empty());
    });
    EXPECT_EQ(calls, 1);
    // The blocking variant meets the same refusal and returns an empty list, which also must not
    // be saved.
    EXPECT_TRUE(r.engine->refreshLibraries().empty());
    ASSERT_TRUE(vtest::eventually([&] {
        r.main.run();
        // Two reports are expected, one from the discovery and one from the refresh.
        return errors.size() == 2;
    }));
    EXPECT_EQ(errors[0], "auth_expired");
    EXPECT_EQ(r.engine->loadLibraryCache(), saved);
}

// An album's label is its second track's; labels come from memory afterwards and a burst
// of new ones reaches album_quality.json in one save.
TEST_F(EngineServer, AlbumQualityTakesTheSecondTrackAndSavesTheBurst) {
    const int port =
        listen({{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "Main"}});
    account(json::array({server("m-main", "Main", port, true)}));
    // The tracks of the table differ in album, position and codec alone; the codec is what should
    // make the labels differ.
    auto track = [](const char* album, int index, const char* codec) {
        return json{
            {"title", "T"}, {"album", album}, {"index", index}, {"codec", codec}, {"freq", 300}};
    };
    // 7100 has an mp3 first and a flac second, 7200 a single flac and 7300 a single mp3. The last
    // two serve as references for the label of the first.
    ASSERT_TRUE(standin_
                    .post("/plex/library",
                          {{"tracks",
                            {{"7101", track("7100", 1, "mp3")},
                             {"7102", track("7100", 2, "flac")},
                             {"7201", track("7200", 1, "flac")},
                             {"7301", track("7300", 1, "mp3")}}},
                           {"albums",
                            {{"7100", {{"title", "Mixed"}, {"artist", "1001"}, {"year", 2001}}},
                             {"7200", {{"title", "Flac"}, {"artist", "1001"}, {"year", 2002}}},
                             {"7300", {{"title", "Mp3"}, {"artist", "1001"}, {"year", 2003}}}}}})
                    .is_object());
    ftest::EngineRig r;
    r.start(config(r));
    ASSERT_EQ(r.engine->ensureDeviceManager()->fetchDevicesFromCloud(), 1);

    const std::string mixed = r.engine->fetchAlbumQuality("m-main", "7100");
    const std::string flac = r.engine->fetchAlbumQuality("m-main", "7200");
    const std::string mp3 = r.engine->fetchAlbumQuality("m-main", "7300");
    EXPECT_FALSE(flac.empty());
    // Needed for the next check: if flac and mp3 gave the same label, equality with the flac album
    // would prove nothing about which track decided.
    EXPECT_NE(flac, mp3);
    // The single-track albums have no second track and still got a label, so the first one decides
    // when it is alone.
    EXPECT_EQ(mixed, flac) << "the second track decides";
    EXPECT_EQ(r.engine->fetchAlbumQuality("m-main", "7999"), "") << "an album without tracks";
    // An album without tracks is remembered with an empty label, so the question is not asked
    // again. An unknown server below is not remembered: there the optional is empty, and a later
    // call can still find a label.
    EXPECT_EQ(r.engine->cachedAlbumQuality("m-main", "7999"), std::optional<std::string>(""));
    EXPECT_EQ(r.engine->fetchAlbumQuality("m-unknown", "1"), "");
    EXPECT_FALSE(r.engine->cachedAlbumQuality("m-unknown", "1").has_value());

    // Compares the size of the whole log, so a request of any kind would show, not just one for
    // this album.
    const size_t requests = standin_.requestLog().size();
    EXPECT_EQ(r.engine->fetchAlbumQuality("m-main", "7100"), mixed);
    EXPECT_EQ(standin_.requestLog().size(), requests) << "served from memory";

    const std::string file = r.cacheDir.file("album_quality.json");
    // Saving is delayed, so the file is polled. It must hold the first and the last label of the
    // burst.
    ASSERT_TRUE(vtest::eventually([&] {
        const std::string text = slurp(file);
        return text.find("m-main:7100") != std::string::npos &&
               text.find("m-main:7300") != std::string::npos;
    }));
    // A new engine on the same folder starts with the saved labels.
    r.destroyOnLoop();
    // Has a cache folder but neither loop nor account, so the label can only come from the file.
    // The first engine was destroyed before, so two engines do not share the folder.
    player::BriskenEngineConfig again;
    again.cacheDir = r.cacheDir.path().string();
    again.companionPort = 0;
    player::BriskenEngine reloaded(again);
    EXPECT_EQ(reloaded.cachedAlbumQuality("m-main", "7100"), std::optional<std::string>(mixed));
}

// One transfer per picture at a time; the file appears whole or not at all.
TEST_F(EngineServer, ArtworkDownloadsOncePerFileAndNeverLeavesAPartialPicture) {
    const int port =
        listen({{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "Main"}});
    account(json::array({server("m-main", "Main", port, true)}));
    vtest::LogCapture log;
    ftest::EngineRig r;
    r.start(config(r));
    auto* devices = r.engine->ensureDeviceManager();
    ASSERT_EQ(devices->fetchDevicesFromCloud(), 1);
    // Looks for a working address first, since the link checked below contains the server's
    // address and port.
    ASSERT_FALSE(devices->findBestConnection("m-main", 8000).empty());

    const std::string thumb = "/library/metadata/3001/thumb/1";
    auto req = r.engine->prepareArtwork(thumb, "m-main");
    EXPECT_FALSE(req.cached);
    EXPECT_EQ(req.url,
              "http://127.0.0.1:" + std::to_string(port) + thumb + "?X-Plex-Token=srv-m-main");
    // The link needs the token, but the path lasts on disk and must not contain it.
    EXPECT_EQ(req.localPath.find("srv-m-main"), std::string::npos);
    // An absolute address is passed on unchanged and gets no server token. The capitals show that
    // the scheme is recognised in any case.
    EXPECT_EQ(r.engine->prepareArtwork("HTTPS://Example.com/a.jpg", "m-main").url,
              "HTTPS://Example.com/a.jpg");

    ASSERT_GT(standin_.addFault({{"match", thumb}, {"gate", "art"}}), 0);
    std::mutex m;
    std::vector<bool> results;
    // Both requests name the same file and start while the first answer is held, so the second has
    // to join the running transfer. Both callbacks are still due.
    for (int i = 0; i < 2; ++i)
        r.engine->downloadArtworkAsync(req.url, req.localPath, req.cacheKey, [&](bool ok) {
            std::lock_guard<std::mutex> l(m);
            results.push_back(ok);
        });
    ASSERT_TRUE(vtest::eventually([&] { return !seen(thumb, "X-Plex-Token").empty(); }));
    // The request has reached the server but its answer is held, so the final path must not exist
    // yet.
    EXPECT_FALSE(fs::exists(req.localPath));
    ASSERT_TRUE(standin_.openGate("art"));
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return results.size() == 2;
    }));
    // Two successes from one request: the second caller shares the result of the first.
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    EXPECT_EQ(seen(thumb, "X-Plex-Token").size(), 1u);
    // The first four bytes are the PNG signature, so it is the picture that was stored and not an
    // error page.
    EXPECT_EQ(slurp(req.localPath).substr(0, 4), "\x89PNG");
    const auto again = r.engine->prepareArtwork(thumb, "m-main");
    EXPECT_TRUE(again.cached);
    // For a cached picture the link stays empty, which tells the caller that there is nothing to
    // fetch.
    EXPECT_TRUE(again.url.empty());

    struct Failure {
        const char* what;
        std::string path;
        // Null for the cases that need no help from the server; otherwise the rule that makes it
        // misbehave.
        json fault;
    };
    // Three ways to fail: no such picture, a complete answer that is no picture, and a picture
    // whose transfer ends after 20 bytes. In all of them the target file must not appear, so that
    // later lookups do not find a broken one.
    const Failure failures[] = {
        {"404", "/no/such/picture.jpg", nullptr},
        {"not a picture", "/library/metadata/3001", nullptr},
        {"cut short",
         "/library/metadata/3002/thumb/1",
         {{"match", "/library/metadata/3002/thumb"}, {"drop_at", 20}}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        if (!f.fault.is_null()) ASSERT_GT(standin_.addFault(f.fault), 0);
        const auto fr = r.engine->prepareArtwork(f.path, "m-main");
        ASSERT_FALSE(fr.url.empty());
        // -1 means not answered yet, so a failure, 0, can be told from a callback that has not
        // come.
        std::atomic<int> outcome{-1};
        r.engine->downloadArtworkAsync(fr.url, fr.localPath, fr.cacheKey,
                                       [&](bool ok) { outcome = ok ? 1 : 0; });
        ASSERT_TRUE(vtest::eventually([&] { return outcome.load() >= 0; }));
        EXPECT_EQ(outcome.load(), 0);
        EXPECT_FALSE(fs::exists(fr.localPath));
        // A failure is not recorded as cached, so the picture can be asked for again.
        EXPECT_FALSE(r.engine->prepareArtwork(f.path, "m-main").cached);
    }
    // Searched through all subfolders, because artwork paths may lie below the cache folder.
    for (const auto& e : fs::recursive_directory_iterator(r.cacheDir.path()))
        EXPECT_EQ(e.path().string().find(".dl"), std::string::npos) << e.path();

    // Starts as true so that a callback which was never called fails the check as well.
    bool empty = true;
    r.engine->downloadArtworkAsync("", req.localPath, req.cacheKey, [&](bool ok) { empty = ok; });
    EXPECT_FALSE(empty) << "answered before returning";

    // The failures were logged with the server's token masked.
    bool masked = false;
    for (const auto& line : log.lines()) {
        // Covers the engine's own lines alone; other components that write to the same log are not
        // judged here.
        if (line.rfind("Engine: ", 0) != 0) continue;
        EXPECT_EQ(line.find("srv-m-main"), std::string::npos) << line;
        masked |= line.find("X-Plex-Token=***") != std::string::npos;
    }
    // At least one masked line is required; without it, the check above would also pass if nothing
    // had been logged at all.
    EXPECT_TRUE(masked);
}

// A discovery or a connection warm-up still waiting for a server ends with the engine:
// teardown does not wait for the server, and nothing reaches the host afterwards.
TEST_F(EngineServer, DiscoveryAndWarmupInFlightEndWithTheEngine) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "destroyed on the loop thread" : "destroyed from a host thread");
        // Named by pass, so the gate opened in the first pass is not the one that holds the
        // second.
        const std::string gate = onLoop ? "held-loop" : "held-host";
        const int fast =
            listen({{"mode", "working"}, {"machineIdentifier", "m-alpha"}, {"name", "Alpha"}});
        const int slow = listen({{"mode", "working"},
                                 {"machineIdentifier", "m-beta"},
                                 {"name", "Beta"},
                                 {"gate", gate}});
        account(json::array(
            {server("m-alpha", "Alpha", fast, true), server("m-beta", "Beta", slow, true)}));
        ftest::EngineRig r;
        r.start(config(r));

        // A warm-up that finds its server calls back; one held at the server never does.
        std::atomic<int> warmed{0};
        r.engine->ensureDeviceManager();
        r.engine->warmupConnection([&] { warmed.fetch_add(1); }, "m-alpha");
        // Proves that a warm-up does call back when its server answers, which makes the missing
        // call for the held one significant.
        ASSERT_TRUE(vtest::eventually([&] { return warmed.load() == 1; }));

        std::atomic<int> calls{0}, finals{0};
        r.engine->discoverLibraries([&](const std::vector<DiscoveredLib>&, bool done) {
            calls.fetch_add(1);
            finals.fetch_add(done);
        });
        // The fast server's result has arrived while the slow one is outstanding, so discovery is
        // caught half done.
        ASSERT_TRUE(vtest::eventually([&] { return calls.load() >= 1; }));
        r.engine->warmupConnection([&] { warmed.fetch_add(1); }, "m-beta");
        ASSERT_TRUE(vtest::eventually([&] {
            int held = 0;
            for (const auto& e : standin_.requestLog())
                held += e.value("port", 0) == slow && !e.value("done", false);
            return held >= 1;
        }));
        if (onLoop)
            r.destroyOnLoop();
        else
            r.engine.reset();
        ASSERT_EQ(r.engine, nullptr);
        // Partial results may have been reported before the end, so the later check compares with
        // this count and not with zero.
        const int after = calls.load();

        // The held answers are released now that nobody should be listening, and the wait below
        // makes sure that they have been dealt with before silence is checked.
        ASSERT_TRUE(standin_.openGate(gate));
        ASSERT_TRUE(vtest::eventually([&] {
            for (const auto& e : standin_.requestLog())
                if (e.value("port", 0) == slow && !e.value("done", false)) return false;
            return true;
        }));
        ASSERT_TRUE(r.settleLoop());
        EXPECT_EQ(calls.load(), after);
        EXPECT_EQ(finals.load(), 0);
        EXPECT_EQ(warmed.load(), 1);
        // The list is saved at the end of discovery, which was never reached, so not even the
        // partial list may be on disk.
        EXPECT_FALSE(fs::exists(r.configDir.file("libraries.json")));
        // The next pass opens its own servers and reads the log again, so the requests and gates
        // of this one are cleared.
        ASSERT_TRUE(standin_.reset());
    }
}

// The host's lyrics callback, given to the engine, hears the playing track's lyrics state on
// the host's main thread.
TEST_F(EngineServer, LyricsCallbackHearsThePlayingTracksLyrics) {
    const int port = listen({{"mode", "working"}, {"machineIdentifier", "m-main"}, {"name", "M"}});
    ASSERT_GT(port, 0);
    account(json::array({server("m-main", "Main", port, true)}));
    // The lyrics have two timed lines, at 0.5 and 1.5 seconds, which is where the line count of 2
    // at the end comes from.
    json track = {{"title", "Sung"},
                  {"album", "40000"},
                  {"index", 1},
                  {"codec", "flac"},
                  {"freq", 440},
                  {"duration_s", 20},
                  {"lyrics", json::array({{{"provider", "com.plexapp.agents.localmedia"},
                                           {"timed", true},
                                           {"body", "[00:00.50]One\n[00:01.50]Two\n"}}})}};
    // "replace" puts this one track in place of the server's usual library, so the album holds
    // nothing else.
    ASSERT_TRUE(standin_.post("/plex/library", {{"replace", true}, {"tracks", {{"8001", track}}}})
                    .is_object());
    ftest::EngineRig r;
    r.start(config(r));
    // Filled inside main.run(), on this thread, so it needs no lock; it also shows that the
    // callback goes through the host's queue.
    std::vector<player::LyricsState> heard;
    r.engine->setLyricsCallback([&](const player::LyricsState& s) { heard.push_back(s); });
    ASSERT_TRUE(r.engine->defaultSession()->connectServer("m-main"));
    ASSERT_TRUE(r.engine->defaultSession()->loadAlbum("40000", false, "m-main"));
    // Uses a lower threshold than the rig's default of 0.1, so quieter sound already counts as
    // playing.
    ASSERT_TRUE(r.pumpUntilHeard(0.02f));
    ASSERT_TRUE(vtest::eventually([&] {
        r.main.run();
        // The first state arrives before lyrics are switched on; waiting for it here separates it
        // from the change that follows.
        return !heard.empty() && heard.back().providerKind == 1;
    }));
    r.engine->defaultSession()->setLyricsEnabled(true);
    ASSERT_TRUE(vtest::eventually([&] {
        r.main.run();
        // back() is valid without a check, because the wait above ended with at least one state
        // and none are removed.
        return heard.back().lineCount == 2;
    }));
}
