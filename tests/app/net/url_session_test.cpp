#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/net/url_session.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

namespace {

// Waits for one completion and keeps what it got.
class ResultSlot {
public:
    // The returned function holds a pointer to this slot, so the slot must outlive the task it is
    // given to.
    vorlind::UrlSession::Completion completion() {
        return [this](const vorlind::UrlResult& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = r;
            // Counted apart from the result, because a second completion would overwrite the first
            // and otherwise go unnoticed.
            ++calls_;
        };
    }
    // Polls under the lock and returns false if no result comes within the limit. Callers must
    // check it, since get() reads the optional without testing it.
    [[nodiscard]] bool wait() {
        return vtest::eventually([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return result_.has_value();
        });
    }
    // Call only after wait() has returned true. The result is copied under the lock, so the caller
    // can read it without holding anything.
    vorlind::UrlResult get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return *result_;
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::optional<vorlind::UrlResult> result_;
    int calls_ = 0;
};

vorlind::UrlRequest sessionGet(std::string url) {
    vorlind::UrlRequest request;
    request.url = std::move(url);
    return request;
}

class UrlSessionTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(standin_.running()); }

    vtest::Standin standin_;
    // Made anew for each test, so a protocol registered in one does not reach the next. Being
    // declared after the server, it is destroyed first and ends its tasks while the server still
    // exists.
    std::shared_ptr<vorlind::UrlSession> session_ =
        std::make_shared<vorlind::UrlSession>(vorlind::UrlSession::Config{});
};

// A GET gets the body and status of any reply (a 404 is a reply, not an error); a PUT
// sends its method, headers and body as they are.
TEST_F(UrlSessionTest, RepliesCarryStatusAndBodyAndRequestsGoOutAsMade) {
    ResultSlot got;
    // The returned task is not kept; the load runs to its end without it.
    session_->dataTask(sessionGet(standin_.url("/bytes/100")), got.completion());
    ASSERT_TRUE(got.wait());
    ASSERT_FALSE(got.get().error.has_value());
    ASSERT_TRUE(got.get().response.has_value());
    EXPECT_EQ(got.get().response->statusCode, 200);
    EXPECT_EQ(got.get().data->size(), 100u);

    ResultSlot missing;
    session_->dataTask(sessionGet(standin_.url("/status/404")), missing.completion());
    ASSERT_TRUE(missing.wait());
    EXPECT_FALSE(missing.get().error.has_value());
    EXPECT_EQ(missing.get().response->statusCode, 404);

    vorlind::UrlRequest put;
    put.url = standin_.url("/echo?x=1");
    put.method = "PUT";
    put.headers = {{"X-Plex-Token", "secret"}, {"Content-Type", "application/json"}};
    put.body = R"({"value":{},"updated_at":5})";
    ResultSlot echoed;
    session_->dataTask(put, echoed.completion());
    ASSERT_TRUE(echoed.wait());
    ASSERT_TRUE(echoed.get().data.has_value());
    const auto echo = nlohmann::json::parse(*echoed.get().data);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["body"], put.body);
    // The PUT was the last request sent, so it is the last entry in the log.
    const auto log = standin_.requestLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(vtest::Standin::header(log.back(), "X-Plex-Token"), "secret");
    EXPECT_EQ(vtest::Standin::header(log.back(), "Content-Type"), "application/json");
}

// A token sent as a header stays with the origin it was sent to: a redirect to another
// port is refused before anything reaches it, one within the origin is followed. A request
// without the header follows the redirect.
TEST_F(UrlSessionTest, TheTokenHeaderNeverFollowsARedirectToAnotherOrigin) {
    vtest::Standin other;
    ASSERT_TRUE(other.running());
    // Same machine but another port, which is enough to make it another origin.
    const std::string elsewhere = other.url("/bytes/8");

    vorlind::UrlRequest away;
    away.url = standin_.url("/redirect/1?to=" + elsewhere);
    away.headers = {{"X-Plex-Token", "secret"}};
    ResultSlot refused;
    session_->dataTask(away, refused.completion());
    ASSERT_TRUE(refused.wait());
    ASSERT_TRUE(refused.get().error.has_value());
    // An empty log shows that the whole request was held back, not just its header.
    EXPECT_TRUE(other.requestLog().empty());

    // The copy keeps the token header; only the target changes, to a path without a host, which
    // stays within the origin.
    vorlind::UrlRequest home = away;
    home.url = standin_.url("/redirect/2?to=/bytes/8");
    ResultSlot followed;
    session_->dataTask(home, followed.completion());
    ASSERT_TRUE(followed.wait());
    ASSERT_FALSE(followed.get().error.has_value());
    EXPECT_EQ(followed.get().data->size(), 8u);

    vorlind::UrlRequest plain;
    // Same URL as the refused request, so the missing header is the only difference. The single
    // log entry expected below is this request's.
    plain.url = away.url;
    ResultSlot plainFollowed;
    session_->dataTask(plain, plainFollowed.completion());
    ASSERT_TRUE(plainFollowed.wait());
    ASSERT_FALSE(plainFollowed.get().error.has_value());
    EXPECT_EQ(other.requestLog().size(), 1u);
}

struct FailureCase {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    vorlind::UrlErrorKind kind;
};

// Failures come back as errors of their kind, without data or response.
TEST_F(UrlSessionTest, FailuresComeBackAsErrorsOfTheirKind) {
    vorlind::UrlSession::Config small;
    // The cap holds for all rows, but only the 5000-byte body exceeds it.
    small.maxBodyBytes = 1000;
    auto capped = std::make_shared<vorlind::UrlSession>(small);
    // The first row's time-out of 1500 ms ends well before the server's stall of 5000 ms. The
    // other rows get 5000 ms, so that their own failure comes first.
    const FailureCase cases[] = {
        {"silent server", standin_.url("/bytes/10?stall_ms=5000"), std::chrono::milliseconds(1500),
         vorlind::UrlErrorKind::TimedOut},
        {"bad url", "http://exa mple/", std::chrono::milliseconds(5000),
         vorlind::UrlErrorKind::BadUrl},
        {"refused", "http://127.0.0.1:1/", std::chrono::milliseconds(5000),
         vorlind::UrlErrorKind::CannotConnect},
        {"too large", standin_.url("/bytes/5000"), std::chrono::milliseconds(5000),
         vorlind::UrlErrorKind::TooLarge},
        {"not http", "ftp://127.0.0.1/x", std::chrono::milliseconds(5000),
         vorlind::UrlErrorKind::BadUrl},
    };
    for (const auto& c : cases) {
        vorlind::UrlRequest request;
        request.url = c.url;
        request.timeout = c.timeout;
        ResultSlot slot;
        capped->dataTask(request, slot.completion());
        ASSERT_TRUE(slot.wait()) << c.name;
        const auto r = slot.get();
        ASSERT_TRUE(r.error.has_value()) << c.name;
        EXPECT_EQ(r.error->kind, c.kind) << c.name << ": " << r.error->description;
        // This holds for the oversized body too: the part already received is not handed out.
        EXPECT_FALSE(r.data.has_value()) << c.name;
        EXPECT_FALSE(r.response.has_value()) << c.name;
    }
}

// A cancelled task ends with Cancelled, and a session that goes away ends its running
// tasks the same way: each completion runs exactly once.
TEST_F(UrlSessionTest, CancelAndTheSessionsEndCompleteEveryTaskOnce) {
    ResultSlot cancelled;
    // This task is kept, as it is needed for the cancel. The gate holds the reply back so that the
    // load cannot finish by itself first.
    auto task = session_->dataTask(sessionGet(standin_.url("/bytes/10?gate=never")),
                                   cancelled.completion());
    // Waiting until the server has the request makes the cancel hit a running load, not one that
    // has yet to start.
    ASSERT_TRUE(vtest::eventually([&] { return standin_.stats().value("active", 0) == 1; }));
    task->cancel();
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.get().error.has_value());
    EXPECT_EQ(cancelled.get().error->kind, vorlind::UrlErrorKind::Cancelled);

    ResultSlot dropped;
    session_->dataTask(sessionGet(standin_.url("/bytes/10?gate=never")), dropped.completion());
    // More than one is accepted because the server may still count the request cancelled above.
    ASSERT_TRUE(vtest::eventually([&] { return standin_.stats().value("active", 0) >= 1; }));
    // No wait() is needed after this: the completion has run by the time the reset returns, so the
    // slot can be read at once.
    session_.reset();  // waits for the completion
    EXPECT_EQ(dropped.calls(), 1);
    ASSERT_TRUE(dropped.get().error.has_value());
    EXPECT_EQ(dropped.get().error->kind, vorlind::UrlErrorKind::Cancelled);
    // Read after the session has ended, so a late second completion of the cancelled task would
    // show up here.
    EXPECT_EQ(cancelled.calls(), 1);
}

// The protocols registered last are asked first; one that refuses to prepare a load fails
// the task with BadUrl before anything is sent.
TEST_F(UrlSessionTest, AProtocolThatCannotPrepareItsLoadFailsTheTask) {
    struct Refusing : vorlind::UrlProtocol {
        bool canInit(const vorlind::UrlRequest& r) const override {
            // Claims only the byte URLs, so that the status request further down goes out in the
            // normal way.
            return r.url.find("/bytes/") != std::string::npos;
        }
        std::optional<vorlind::UrlLoad> startLoading(const vorlind::UrlRequest&) const override {
            return std::nullopt;
        }
    };
    session_->registerProtocol(std::make_shared<Refusing>());
    ResultSlot refused;
    session_->dataTask(sessionGet(standin_.url("/bytes/10")), refused.completion());
    ASSERT_TRUE(refused.wait());
    ASSERT_TRUE(refused.get().error.has_value());
    EXPECT_EQ(refused.get().error->kind, vorlind::UrlErrorKind::BadUrl);
    EXPECT_TRUE(standin_.requestLog().empty());

    ResultSlot passed;
    // Not claimed by the protocol, so it succeeds: the refusal ended one task and left the session
    // usable.
    session_->dataTask(sessionGet(standin_.url("/status/204")), passed.completion());
    ASSERT_TRUE(passed.wait());
    EXPECT_EQ(passed.get().response->statusCode, 204);
}

}  // namespace
