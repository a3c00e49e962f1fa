#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/streaming_controller_parts.h"
#include "tests/support/standin.h"

// A companion whose controller plays on a hand-pumped virtual device and whose browser asks
// the Plex stand-in, which serves three 20 s FLAC tracks of one album; a Python controller
// makes the requests.
namespace ctest {

// Used for both the rig and the controller, so that the two run at the same rate.
inline constexpr uint32_t kRate = 44100;
// The same id is written out inside kLibrary; the two must change together.
inline constexpr const char* kMachine = "standin-pms-0001";
inline constexpr const char* kLibrary = "server://standin-pms-0001/com.plexapp.plugins.library";

inline vtest::Standin::Options standinOptions() {
    return vtest::Standin::withModules({"plex_account.py", "plex_server.py"});
}

// Three 20 s FLAC tracks of one album.
inline nlohmann::json library() {
    // Gives rating keys 6001 to 6003 with track indexes 1 to 3 and frequencies 330, 440 and 550,
    // so the tracks differ in sound as well as in title.
    nlohmann::json tracks = nlohmann::json::object();
    for (int i = 0; i < 3; ++i) {
        tracks[std::to_string(6001 + i)] = {{"title", "Track " + std::to_string(i)},
                                            {"album", "20000"},
                                            {"index", i + 1},
                                            {"codec", "flac"},
                                            {"freq", 330 + 110 * i},
                                            {"duration_s", 20},
                                            {"bitrate", 300}};
    }
    return {{"replace", true}, {"tracks", tracks}};
}

// Percent-encodes each byte outside letters, digits and "-._~", so "/library" becomes
// "%2Flibrary". The unsigned char matters: a negative char would be invalid for isalnum and would
// print as more than two hex digits.
inline std::string encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The controller's track-open thread may still post to the download loop after the
// controller is gone, so the download parts live for the whole process.
inline ctltest::StreamingParts& streamingParts() {
    // Only the pointer is static and nothing deletes what it points to, so no destructor runs at
    // exit. The lambda makes and starts the parts once, on the first call.
    static ctltest::StreamingParts* parts = [] {
        auto* p = new ctltest::StreamingParts;
        p->start();
        return p;
    }();
    return *parts;
}

// The session's part for these routes: resolves a machine or provider id to a browser it
// knows, counting what it was asked for.
struct TestHost {
    std::map<std::string, std::shared_ptr<player::PlexMediaBrowser>> browsers;
    std::vector<std::string> asked;
    std::mutex mutex;

    // The callback keeps a pointer to this host, so the host must outlive the companion it is
    // installed on.
    void install(player::PlexCompanion& companion) {
        companion.resolveBrowser = [this](const std::string& id, auto done) {
            std::shared_ptr<player::PlexMediaBrowser> found;
            {
                std::lock_guard<std::mutex> lock(mutex);
                asked.push_back(id);
                const auto it = browsers.find(id);
                if (it != browsers.end()) found = it->second;
            }
            // Called after the lock is released, so a continuation that asks for another id does
            // not block on the mutex. An id that is not in the map is passed on as null.
            done(found);
        };
    }
};

class CompanionPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        player::useDecodableCodecsForDirectPlay();
        ASSERT_TRUE(standin_.running());
        ASSERT_TRUE(standin_.post("/plex/library", library()).is_object());
        ASSERT_TRUE(rig_.ok);
        auto c = streamingParts().config();
        c.sampleRate = kRate;
        controller_ = std::make_shared<player::PlaybackController>(rig_.mixer, c);
        // Registered by address; rec_ is declared before controller_ so that it is destroyed
        // later.
        controller_->addObserver(&rec_);

        player::PlexMediaBrowser::Config bc;
        bc.serverUrl = standin_.url("");
        bc.token = "tok-server";
        bc.clientIdentifier = "cid-player";
        bc.version = "1.2.3";
        bc.platform = "Linux";
        browser_ = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
        // The id is set by hand here. Requests that name this machine are then served by this
        // browser, and those that name another are not.
        browser_->setMachineIdentifier(kMachine);

        player::PlexCompanion::Config cc;
        cc.discoveryBindAddress = "127.0.0.1";
        cc.discoveryPort = 0;
        cc.clientIdentifier = "cid-player";
        cc.clientName = "Desk";
        cc.port = 0;
        cc.eventLoop = &loop_;
        companion_ = std::make_unique<player::PlexCompanion>(cc, controller_, browser_);
        // The player starts a queue the companion built as the session does: at once, or
        // prepared at the position and resumed unless asked to stay paused.
        companion_->startQueue = [controller = controller_](auto queue, uint32_t positionMs,
                                                            bool paused) {
            // For example, offset=3000 arrives as position 3000 and is prepared there, then
            // resumed; paused=1 without an offset is prepared at 0 and left so.
            if (!paused && positionMs == 0) {
                controller->transport().play(queue);
                return;
            }
            controller->transport().prepare(queue, positionMs);
            if (!paused) controller->transport().resume(player::PlexCompanion::kFadeMs);
        };
        controller_->addObserver(companion_.get());
        ASSERT_TRUE(onLoop([&] { companion_->start(); }));
        port_ = companion_->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        controller_->transport().stop();
        EXPECT_TRUE(onLoop([&] { companion_->stop(); }));
        // Replies still in flight hold the controller; it must be gone before the parts it
        // streams through.
        std::weak_ptr<player::PlaybackController> controller = controller_;
        // This drops only the fixture's reference. The companion was given the controller too, and
        // its startQueue callback holds a copy, so the controller can outlive this line.
        controller_.reset();
        EXPECT_TRUE(onLoop([&] { companion_.reset(); }));
        host_.browsers.clear();
        browser_.reset();
        // The weak pointer expires once the last owner has let go, including replies still under
        // way. Waiting here keeps the rig, whose mixer the controller uses, from stopping under
        // it.
        EXPECT_TRUE(
            vtest::eventually([&] { return controller.expired(); }, std::chrono::seconds(20)));
        rig_.stop();
    }
    bool onLoop(const std::function<void()>& task) {
        return player::runOnLoopAndWait(loop_, task, std::chrono::seconds(20));
    }
    // Blocks until the client has finished and does not pump, so the device stands still during a
    // request.
    nlohmann::json get(const std::string& path) {
        std::string out;
        EXPECT_EQ(ctest::runClient({"fetch", std::to_string(port_), "GET", path}, out), 0) << out;
        return nlohmann::json::parse(out, nullptr, false);
    }
    // Counts targets that begin with "/playQueues" since the log began, so callers compare two
    // counts rather than read one.
    std::size_t queueRequests() {
        std::size_t n = 0;
        for (const auto& e : standin_.requestLog())
            if (e["target"].get<std::string>().rfind("/playQueues", 0) == 0) ++n;
        return n;
    }
    // Pumps the device for as long as notYet holds or until the limit, and returns true if the
    // condition was met. The condition is tested before the first pump, so one already met costs
    // no device time.
    bool pumpWhile(const std::function<bool()>& notYet,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (notYet() && std::chrono::steady_clock::now() < deadline) {
            rig_.pump();
            // Leaves the loop, download and server threads some time between pumps.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The condition is evaluated once more here, so one met right at the deadline still
        // counts. A condition with side effects runs that extra time too: one that polls the
        // timeline sends another request, and the caller sees its result.
        return !notYet();
    }

    ctest::LogLines log_;
    vtest::Standin standin_{standinOptions()};
    // The capture limit of 1048576 frames is about 23.8 s at kRate, longer than one 20 s track.
    ctltest::Rig rig_{ctltest::Rig::Options{.rate = kRate, .captureLimitFrames = 1u << 20}};
    ctltest::Recorder rec_;
    std::shared_ptr<player::PlaybackController> controller_;
    std::shared_ptr<player::PlexMediaBrowser> browser_;
    player::EventLoop loop_;
    vtest::LoopThread thread_{loop_};
    TestHost host_;
    // Declared after the loop, the controller and host_, so that if setup ends early it is still
    // destroyed before them.
    std::unique_ptr<player::PlexCompanion> companion_;
    uint16_t port_ = 0;
};

}  // namespace ctest
