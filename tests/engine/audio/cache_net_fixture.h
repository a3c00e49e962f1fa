/*
 * Gives a cache test a real HTTP path to a local server, then lets it inspect both the files
 * written and the requests received. The server is shared by the suite through a static pointer,
 * so SetUp resets it before each test, while the loop, multi, thread and store belong to one test
 * object. SetUp builds the multi before starting the thread that runs its loop, and TearDown
 * releases them in that same order.
 */
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// The loopback stand-in for the whole suite, and per test an engine loop on its own
// thread with a curl multi on it and a fresh cache folder.
class CacheNetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Standin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        store_ =
            std::make_shared<network::CacheManager>(network::CacheConfig{tmp_.path().string(), 0});
        multi_ = std::make_unique<player::CurlUvMulti>(loop_);
        thread_ = std::make_unique<LoopThread>(loop_);
    }
    void TearDown() override {
        multi_.reset();
        thread_.reset();
    }

    std::string dir() const { return tmp_.path().string(); }
    static std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Log entries whose target starts with `prefix`.
    static nlohmann::json requestsTo(const std::string& prefix) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : server_->requestLog()) {
            // Searching backwards from position 0 can match only at index 0, so this is a prefix
            // test. An entry without a target counts as an empty string.
            if (e.value("target", std::string()).rfind(prefix, 0) == 0) out.push_back(e);
        }
        return out;
    }

    static Standin* server_;
    TempDir tmp_;
    std::shared_ptr<network::CacheManager> store_;
    // Declared before the multi and the thread built on it, so it outlives both.
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<LoopThread> thread_;
};

inline Standin* CacheNetTest::server_ = nullptr;

}  // namespace vtest
