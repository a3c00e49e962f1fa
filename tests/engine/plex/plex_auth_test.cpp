#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plex/plex_auth.h"
#include "tests/engine/plex/plex_device_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class PlexAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::PlexAccountStandin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->standin().reset());
        ASSERT_TRUE(server_->account({{"reset", true}}));
    }
    player::PlexAuth::Config config() const {
        player::PlexAuth::Config c;
        c.clientIdentifier = "client-1";
        c.version = "1.2.3";
        c.deviceName = "desk";
        c.platform = "Linux";
        c.accountBaseUrl = server_->base();
        c.signInBaseUrl = "https://app.example";
        return c;
    }
    static std::vector<std::string> headerNames(const nlohmann::json& entry) {
        std::vector<std::string> names;
        for (const auto& h : entry["headers"]) {
            const auto name = h[0].get<std::string>();
            // Drops whatever other headers the HTTP client sends, and keeps the order of arrival,
            // so the comparisons below check order as well as presence.
            if (name.rfind("X-Plex-", 0) == 0 || name == "Accept") names.push_back(name);
        }
        return names;
    }
    static vtest::PlexAccountStandin* server_;
};
vtest::PlexAccountStandin* PlexAuthTest::server_ = nullptr;

TEST_F(PlexAuthTest, SignInTokenArrivesOnTheThirdPoll) {
    player::PlexAuth auth(config());
    const auto pin = auth.requestPin(true);
    // The stand-in's id is above 2^32: it must arrive whole.
    EXPECT_EQ(pin.id, "5000000001");
    EXPECT_EQ(pin.code, "ABCD");
    EXPECT_EQ(pin.expiresIn, 1800);

    // Three checks have two waits between them, so the callback runs twice. It gets whole seconds,
    // and after 200 ms and 400 ms that is still 0.
    std::vector<unsigned> progress;
    const auto token =
        auth.pollForToken(pin.id, 200, 10000, [&](unsigned s) { progress.push_back(s); });
    EXPECT_EQ(token, "acct-token-123");
    EXPECT_EQ(server_->count("/api/v2/pins/5000000001"), 3);
    EXPECT_EQ(progress, (std::vector<unsigned>{0, 0}));

    const auto account = auth.validateToken(token);
    EXPECT_EQ(account.token, token);
    EXPECT_EQ(account.username, "listener");
    EXPECT_EQ(account.email, "listener@example.com");
    EXPECT_EQ(account.thumb, "https://example.com/avatar.png");

    // Five requests: one for the PIN, three checks and one validation, so log[0] is the PIN
    // request and log[4] the validation.
    const auto log = server_->standin().requestLog();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["target"], "/api/v2/pins?strong=true");
    const std::vector<std::string> identity = {"X-Plex-Client-Identifier", "X-Plex-Product",
                                               "X-Plex-Version",           "X-Plex-Device-Name",
                                               "X-Plex-Platform",          "Accept"};
    EXPECT_EQ(headerNames(log[0]), identity);
    EXPECT_EQ(vtest::Standin::header(log[0], "X-Plex-Product"), "Vorlind Music");
    EXPECT_EQ(vtest::Standin::header(log[0], "X-Plex-Client-Identifier"), "client-1");
    // The PIN request carries no token; the validation sends the same headers in the same order
    // with the token appended last.
    auto withToken = identity;
    withToken.push_back("X-Plex-Token");
    EXPECT_EQ(headerNames(log[4]), withToken);
    EXPECT_EQ(vtest::Standin::header(log[4], "X-Plex-Token"), token);
}

TEST_F(PlexAuthTest, CancelEndsTheWaitWithinOneSlice) {
    player::PlexAuth auth(config());
    // A thousand checks at 3 s apart would need far more than the 300 s limit, so no token can end
    // this poll before the cancel does.
    ASSERT_TRUE(server_->account({{"token_after_checks", 1000}}));
    std::vector<unsigned> progress;
    std::string token = "unset";
    Clock::time_point cancelledAt, returnedAt;
    // The poller writes token, progress and returnedAt without a lock; they are read only after
    // join(), which orders the accesses.
    std::thread poller([&] {
        token = auth.pollForToken("77", 3000, 300000, [&](unsigned s) { progress.push_back(s); });
        returnedAt = Clock::now();
    });
    // The cancel must fall inside the first 3 s wait. Set before pollForToken begins, it would be
    // cleared at the start, so the test waits for the first check to be seen and then 300 ms more.
    while (server_->count("/api/v2/pins/77") < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the flag is set, so the measured time covers the whole reaction.
    cancelledAt = Clock::now();
    auth.cancelRequested = true;
    poller.join();
    EXPECT_EQ(token, "");
    EXPECT_STREQ(auth.lastError, "PIN polling cancelled");
    // The interrupted interval still counts once.
    EXPECT_EQ(progress, (std::vector<unsigned>{3}));
    EXPECT_EQ(server_->count("/api/v2/pins/77"), 1);
    // Far below the 3 s interval; one slice is 200 ms.
    EXPECT_LT(returnedAt - cancelledAt, std::chrono::milliseconds(1500));
}

TEST_F(PlexAuthTest, PollStartsByClearingAnEarlierCancelAndEndsAtItsTimeout) {
    player::PlexAuth auth(config());
    ASSERT_TRUE(server_->account({{"token_after_checks", 1}}));
    // If the poll did not clear this flag, it would end with an empty token instead of the one the
    // first check brings.
    auth.cancelRequested = true;
    EXPECT_EQ(auth.pollForToken("5", 200, 1000, nullptr), "acct-token-123");

    // With a limit of 0 the time is already up before the first check, so no request is sent.
    EXPECT_EQ(auth.pollForToken("6", 200, 0, nullptr), "");
    EXPECT_STREQ(auth.lastError, "PIN polling timed out");
    EXPECT_EQ(server_->count("/api/v2/pins/6"), 0);

    // Check failures (the stand-in's 500s) do not end the poll; the final text replaces theirs.
    ASSERT_GT(server_->standin().addFault({{"match", "/api/v2/pins/7"}, {"status", 500}}), 0);
    // Checks go out at about 0, 200 and 400 ms; at 600 ms the limit is reached before a fourth.
    EXPECT_EQ(auth.pollForToken("7", 200, 600, nullptr), "");
    EXPECT_STREQ(auth.lastError, "PIN polling timed out");
    EXPECT_EQ(server_->count("/api/v2/pins/7"), 3);
}

TEST_F(PlexAuthTest, ReplyErrors) {
    player::PlexAuth auth(config());
    // A bare JSON null counts as an invalid reply, unlike the bodies in the loop below.
    ASSERT_TRUE(server_->account({{"check_reply", "null"}}));
    EXPECT_EQ(auth.checkPin("1"), "");
    EXPECT_STREQ(auth.lastError, "Invalid PIN check response");

    // Not an object, or a null token: not signed in yet, and no error.
    for (const char* body : {"[1]", "{\"authToken\": null}", "{}", "not json"}) {
        // Emptied by hand so that text left by an earlier check cannot pass for a new error.
        auth.lastError[0] = '\0';
        ASSERT_TRUE(server_->account({{"check_reply", body}}));
        EXPECT_EQ(auth.checkPin("1"), "") << body;
        EXPECT_STREQ(auth.lastError, "") << body;
    }

    // The id has to be a whole JSON number: quoted digits, a fraction and null are each refused,
    // and the returned PIN then has neither id nor code.
    for (const nlohmann::json& id :
         {nlohmann::json("12"), nlohmann::json(1.5), nlohmann::json(nullptr)}) {
        ASSERT_TRUE(server_->account({{"pin_id", id}}));
        const auto pin = auth.requestPin(false);
        EXPECT_TRUE(pin.id.empty() && pin.code.empty()) << id;
        EXPECT_STREQ(auth.lastError, "Invalid PIN response") << id;
    }
    // The loop left pin_id at null, so a good one is set again. A null expires_in falls back to
    // 1800, and the numeric id comes back as decimal text.
    ASSERT_TRUE(server_->account({{"pin_id", 12345}, {"expires_in", nullptr}}));
    const auto pin = auth.requestPin(false);
    EXPECT_EQ(pin.id, "12345");
    EXPECT_EQ(pin.expiresIn, 1800);

    EXPECT_TRUE(auth.validateToken("wrong").username.empty());
    EXPECT_STREQ(auth.lastError, "Token validation failed: HTTP request failed with status 401");

    // This one fault also answers the check of /api/v2/pins/1 below, so the same HTTP failure
    // shows up behind each method's own prefix.
    ASSERT_GT(server_->standin().addFault({{"match", "/api/v2/pins"}, {"status", 503}}), 0);
    EXPECT_TRUE(auth.requestPin(false).id.empty());
    EXPECT_STREQ(auth.lastError, "PIN request failed: HTTP request failed with status 503");
    EXPECT_EQ(auth.checkPin("1"), "");
    EXPECT_STREQ(auth.lastError, "PIN check failed: HTTP request failed with status 503");
}

TEST_F(PlexAuthTest, SignInAddressIsEncoded) {
    auto c = config();
    c.clientIdentifier = "id&x=1 #";
    player::PlexAuth auth(c);
    // An unencoded & in the id would begin a new parameter, so "id&x=1 #" becomes
    // id%26x%3D1%20%23. The slash in the code and the brackets in the context key are escaped too.
    EXPECT_EQ(auth.buildAuthAppUrl("AB/C"),
              "https://app.example/auth#?clientID=id%26x%3D1%20%23&code=AB%2FC"
              "&context%5Bdevice%5D%5Bproduct%5D=Vorlind%20Music");
}

}  // namespace
