#pragma once

#include <memory>
#include <string>

#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/temp_dir.h"

namespace ctltest {

// What a controller that streams needs besides its output: the disk cache in a temp
// folder and the transfer engine on a loop of its own. The test thread starts and stops
// it; the controller that uses it must be gone before stop().
struct StreamingParts {
    vtest::TempDir cacheDir;
    std::shared_ptr<network::CacheManager> cache;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::unique_ptr<vtest::LoopThread> loopThread;

    void start() {
        cache = std::make_shared<network::CacheManager>(
            network::CacheConfig{cacheDir.path().string(), 0});
        multi = std::make_unique<player::CurlUvMulti>(loop);
        loopThread = std::make_unique<vtest::LoopThread>(loop);
    }
    // A controller configuration over these parts, loudness leveling off.
    player::PlaybackController::Config config() const {
        player::PlaybackController::Config c;
        c.overlap.loudnessLeveling = false;
        c.cacheDirectory = cacheDir.path().string();
        c.diskCache = cache;
        c.curlMulti = multi.get();
        return c;
    }
    void stop() {
        multi.reset();
        loopThread.reset();
    }
};

}  // namespace ctltest
