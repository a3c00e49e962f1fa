#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/pin_auth_worker.h"
#include "engine/foundation/main_dispatcher.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

namespace {

// What the sign-in reported, as text, with the thread each report ran on. The test thread
// stands for the host's main thread: it pumps the main queue.
struct Heard {
    // add() fills both vectors under one lock, so entry i of each belongs to the same report. A
    // report made on a wrong thread would still be recorded properly and show up by its thread id.
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    // When set, the next PIN report destroys this session from inside the callback.
    PinAuthSession* destroyOnPin = nullptr;

    void add(std::string line) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(std::move(line));
        threads.push_back(std::this_thread::get_id());
    }
    // Returns a copy and removes nothing, so indexes keep counting from the first report: after a
    // PIN and a token, take()[1] is the token.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    size_t size() {
        std::lock_guard<std::mutex> l(m);
        return lines.size();
    }
    static void onPin(const char* code, const char* id, void* ctx) {
        auto* h = static_cast<Heard*>(ctx);
        h->add(std::string("pin ") + code + " " + id);
        // The lock taken in add() is released by now, and the pointer is cleared before the
        // destroy call, so a second PIN report could not destroy the session again.
        if (h->destroyOnPin) brisken_pin_auth_destroy(std::exchange(h->destroyOnPin, nullptr));
    }
    static void onToken(const char* token, const char* user, void* ctx) {
        static_cast<Heard*>(ctx)->add(std::string("token ") + token + " " + user);
    }
    static void onError(const char* message, void* ctx) {
        static_cast<Heard*>(ctx)->add(std::string("error ") + message);
    }
};

class PinAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        const std::string origin = standin_.url("");
        ASSERT_TRUE(brisken_set_account_service(origin.c_str(), origin.c_str()));
    }
    void TearDown() override {
        // Every worker has ended and nothing is left for the main thread.
        EXPECT_TRUE(
            vtest::eventually([] { return player::flat::PinAuthWorker::liveWorkers() == 0; }));
        // Pumped only after the last worker has ended, since one still running could queue another
        // report behind the pump.
        player::pumpMainQueue();
    }
    // Pumps the main queue until `n` reports arrived.
    [[nodiscard]] bool heardAtLeast(Heard& h, size_t n) {
        return vtest::eventually([&] {
            // The pump belongs inside the wait: reports are delivered by pumping on this thread,
            // so watching the size alone would never see one arrive.
            player::pumpMainQueue();
            return h.size() >= n;
        });
    }
    // Counts the poll's requests by the path's start. The trailing slash matters: "/api/v2/pins/7"
    // counts, while the request for a new PIN, at "/api/v2/pins", does not.
    size_t checks() {
        size_t n = 0;
        for (const auto& e : standin_.requestLog())
            if (e["path"].get<std::string>().rfind("/api/v2/pins/", 0) == 0) ++n;
        return n;
    }
    void account(const nlohmann::json& settings) {
        ASSERT_TRUE(standin_.post("/plex/account", settings).is_object());
    }

    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py"})};
};

TEST_F(PinAuth, SignsInWithDefaultsAndReportsOnTheMainThread) {
    account({{"reset", true}, {"token_after_checks", 1}});
    PinAuthSession* s = brisken_pin_auth_create(nullptr, "ignored", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    Heard heard;
    brisken_pin_auth_request(s, true, Heard::onPin, Heard::onError, &heard);
    ASSERT_TRUE(heardAtLeast(heard, 1));
    EXPECT_EQ(heard.take()[0], "pin ABCD 5000000001");  // an id beyond 32 bits, whole
    brisken_pin_auth_poll(s, "5000000001", Heard::onToken, Heard::onError, &heard);
    ASSERT_TRUE(heardAtLeast(heard, 2));
    EXPECT_EQ(heard.take()[1], "token acct-token-123 listener");
    for (auto id : heard.threads) EXPECT_EQ(id, std::this_thread::get_id());

    const auto log = standin_.requestLog();
    ASSERT_FALSE(log.empty());
    // The values a session sends when the matching arguments of its creation were null.
    const struct {
        const char* name;
        const char* value;
    } headers[] = {{"X-Plex-Client-Identifier", "vorlind-music"},
                   {"X-Plex-Version", "1.0.0"},
                   {"X-Plex-Device-Name", "Vorlind Music"},
                   {"X-Plex-Platform", "Linux"}};
    for (const auto& h : headers) EXPECT_EQ(vtest::Standin::header(log[0], h.name), h.value);
    // The true given to the PIN request above arrives as this query parameter.
    EXPECT_NE(log[0]["target"].get<std::string>().find("strong=true"), std::string::npos);

    // The sign-in page's address is a URL a browser takes: every text in it encoded.
    const std::string url = brisken_pin_auth_url(s, "AB CD");
    EXPECT_EQ(url.rfind(standin_.url("/auth#?"), 0), 0u) << url;
    EXPECT_NE(url.find("code=AB%20CD"), std::string::npos) << url;
    EXPECT_NE(url.find("Vorlind%20Music"), std::string::npos) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    // Without a code or a session the result is an empty string, not a null pointer, so a caller
    // can read it either way.
    EXPECT_STREQ(brisken_pin_auth_url(s, nullptr), "");
    EXPECT_STREQ(brisken_pin_auth_url(nullptr, "AB"), "");
    brisken_pin_auth_destroy(s);
}

TEST_F(PinAuth, RefusedRequestCallsOnlyTheErrorFunction) {
    account({{"reset", true}});
    ASSERT_GT(standin_.addFault({{"match", "/api/v2/pins"}, {"status", 503}}), 0);
    PinAuthSession* s = brisken_pin_auth_create("id", nullptr, "2.0", "Desk", "Linux");
    Heard heard;
    brisken_pin_auth_request(s, false, Heard::onPin, Heard::onError, &heard);
    ASSERT_TRUE(heardAtLeast(heard, 1));
    // Reaching one report does not rule out a second. Ending the worker and pumping again lets a
    // late one in before the exact count below.
    brisken_pin_auth_destroy(s);
    ASSERT_TRUE(vtest::eventually([] { return player::flat::PinAuthWorker::liveWorkers() == 0; }));
    player::pumpMainQueue();
    const auto lines = heard.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error PIN request failed", 0), 0u) << lines[0];
}

// Cancelling at each point of a poll's life: while it waits between checks the poll ends
// with the cancel text; before it started it never runs and says nothing; destroying the
// session while it waits ends it the same way and frees the session on its worker.
TEST_F(PinAuth, CancelIsNeverLostAndEndsAPollThatWaits) {
    enum class When { WhileWaiting, BeforeStart, DestroyWhileWaiting };
    for (When when : {When::WhileWaiting, When::BeforeStart, When::DestroyWhileWaiting}) {
        SCOPED_TRACE(static_cast<int>(when));
        // So many checks are needed before a token comes that the poll is still waiting when the
        // test cancels it.
        account({{"reset", true}, {"token_after_checks", 1000}});
        // The log has to start empty on each turn: BeforeStart expects no checks, although the
        // WhileWaiting turn before it made at least one.
        ASSERT_TRUE(standin_.reset());
        PinAuthSession* s = brisken_pin_auth_create(nullptr, nullptr, nullptr, nullptr, nullptr);
        Heard heard;
        if (when == When::BeforeStart) {
            // The cancel precedes even the call that queues the poll, and must still stop it. It
            // does not stop the PIN request queued after that.
            brisken_pin_auth_cancel(s);
            brisken_pin_auth_poll(s, "7", Heard::onToken, Heard::onError, &heard);
            // A request queued behind it still runs: once it has answered, the poll's turn
            // has passed.
            brisken_pin_auth_request(s, false, Heard::onPin, Heard::onError, &heard);
            ASSERT_TRUE(heardAtLeast(heard, 1));
            EXPECT_EQ(checks(), 0u);
            brisken_pin_auth_destroy(s);
            ASSERT_TRUE(
                vtest::eventually([] { return player::flat::PinAuthWorker::liveWorkers() == 0; }));
            player::pumpMainQueue();
            // Comparing the whole list shows that the dropped poll gave neither a token nor an
            // error.
            EXPECT_EQ(heard.take(), std::vector<std::string>{"pin ABCD 5000000001"});
            continue;
        }
        brisken_pin_auth_poll(s, "7", Heard::onToken, Heard::onError, &heard);
        // A check in the server's log proves that the poll is running; cancelling any sooner could
        // turn this into the BeforeStart case.
        ASSERT_TRUE(vtest::eventually([&] { return checks() >= 1; }));
        if (when == When::WhileWaiting) {
            brisken_pin_auth_cancel(s);
            ASSERT_TRUE(heardAtLeast(heard, 1));
            brisken_pin_auth_destroy(s);
        } else {
            // The cancel report may still arrive after destroy has returned, so the callback's
            // context has to outlive the session, here until the worker has ended.
            brisken_pin_auth_destroy(s);
            ASSERT_TRUE(heardAtLeast(heard, 1));
        }
        ASSERT_TRUE(
            vtest::eventually([] { return player::flat::PinAuthWorker::liveWorkers() == 0; }));
        player::pumpMainQueue();
        // One line exactly: in the WhileWaiting turn, the destroy that follows the cancel adds no
        // second error.
        EXPECT_EQ(heard.take(), std::vector<std::string>{"error PIN polling cancelled"});
    }
}

TEST_F(PinAuth, DestroyFromInsideItsOwnCallback) {
    account({{"reset", true}});
    PinAuthSession* s = brisken_pin_auth_create(nullptr, nullptr, nullptr, nullptr, nullptr);
    Heard heard;
    // The callback now ends the session, so the test must not destroy it again. The destroy runs
    // within the pump in heardAtLeast, while the report is still being delivered.
    heard.destroyOnPin = s;
    brisken_pin_auth_request(s, false, Heard::onPin, Heard::onError, &heard);
    ASSERT_TRUE(heardAtLeast(heard, 1));
    ASSERT_TRUE(vtest::eventually([] { return player::flat::PinAuthWorker::liveWorkers() == 0; }));
    // Calls on a null session do nothing and report nothing, not even through the error function.
    // The pump comes before the count so that a queued report would be noticed.
    brisken_pin_auth_request(nullptr, false, Heard::onPin, Heard::onError, &heard);
    brisken_pin_auth_poll(nullptr, "1", Heard::onToken, Heard::onError, &heard);
    brisken_pin_auth_cancel(nullptr);
    brisken_pin_auth_destroy(nullptr);
    player::pumpMainQueue();
    EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
