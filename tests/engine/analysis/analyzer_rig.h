#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/event_loop.h"
#include "engine/state/app_state_cache.h"
#include "tests/engine/analysis/analysis_fixtures.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace atest {

// A state folder, an on-disk audio cache the test fills with generated tracks, and an
// engine loop running on its own thread.
struct AnalyzerRig {
    vtest::TempDir dir;
    player::AppStateCache state{dir.file("state")};
    std::string audioDir = dir.file("media");
    player::EventLoop loop;
    std::thread loopThread;

    AnalyzerRig() {
        loopThread = std::thread([this] { loop.run(); });
        while (!loop.isRunning()) std::this_thread::yield();
    }
    ~AnalyzerRig() {
        loop.stop();
        loopThread.join();
    }

    static std::string analysisKey(const std::string& server, const std::string& ratingKey) {
        return player::AppStateCache::makeCacheKey(server, ratingKey);
    }

    // Stores the samples as a float WAV, complete, in the audio cache under the track's key.
    void cacheTrack(const std::string& server, const std::string& ratingKey,
                    const std::vector<float>& pcm, int rate = kRate) {
        const std::string wav = dir.file("src-" + ratingKey + ".wav");
        ASSERT_TRUE(writeFloatWav(wav, pcm, rate, 2));
        cacheFile(server, ratingKey, wav);
    }
    // Stores a copy of the file, complete, in the audio cache under the track's key.
    void cacheFile(const std::string& server, const std::string& ratingKey,
                   const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        network::CacheManager cache(network::CacheConfig{audioDir, 0});
        const std::string key = network::CacheManager::computeCacheKey(server, ratingKey);
        auto entry = cache.createEntry(key, static_cast<int64_t>(bytes.size()));
        ASSERT_TRUE(entry);
        ASSERT_TRUE(cache.writeToCache(
            entry.get(), 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        cache.finalizeEntry(entry.get());
        cache.closeEntry(entry.get());
        ASSERT_TRUE(network::CacheManager::isComplete(audioDir, key));
    }

    // Runs the task on the loop thread and waits for it.
    template <typename Fn>
    [[nodiscard]] bool onLoop(Fn fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        loop.post([fn, done] {
            fn();
            done->store(true);
        });
        return vtest::eventually([&] { return done->load(); });
    }
};

}  // namespace atest
