/*
 * Runs a companion on an event loop with its own thread and lets tests reach it in two ways: tasks
 * run on the loop and waited for, and HTTP requests made by the Python client. Setup builds the
 * companion, lets the subclass configure it, starts it on the loop and only then reads its port.
 * Teardown stops and destroys it on the loop too.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"

namespace ctest {

// A companion on an engine loop of its own thread, listening on a free port; `configure`
// runs before start (callbacks are installed there).
class CompanionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        player::PlexCompanion::Config c;
        c.discoveryBindAddress = "127.0.0.1";
        c.discoveryPort = 0;
        c.clientIdentifier = "cid-player";
        c.clientName = "Den";
        c.version = "1.2.3";
        c.port = 0;
        c.eventLoop = &loop_;
        // Null controller and null browser: tests on this fixture have no playback behind them.
        companion_ = std::make_unique<player::PlexCompanion>(c, nullptr, nullptr);
        configure(*companion_);
        ASSERT_TRUE(onLoop([&] { companion_->start(); }));
        port_ = companion_->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        EXPECT_TRUE(onLoop([&] { companion_->stop(); }));
        EXPECT_TRUE(onLoop([&] { companion_.reset(); }));
    }
    virtual void configure(player::PlexCompanion&) {}

    bool onLoop(const std::function<void()>& task) {
        return player::runOnLoopAndWait(loop_, task, std::chrono::seconds(20));
    }
    // One request by the Python controller: {"status", "headers", "body"}.
    nlohmann::json fetch(const std::string& method, const std::string& path) {
        std::string out;
        EXPECT_EQ(runClient({"fetch", std::to_string(port_), method, path}, out), 0) << out;
        // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
        return nlohmann::json::parse(out, nullptr, false);
    }

    LogLines log_;
    player::EventLoop loop_;
    // Declared after loop_, so it is destroyed before the loop it refers to.
    vtest::LoopThread thread_{loop_};
    std::unique_ptr<player::PlexCompanion> companion_;
    uint16_t port_ = 0;
};

}  // namespace ctest
