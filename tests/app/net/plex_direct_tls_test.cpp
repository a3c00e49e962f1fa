#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/net/plex_direct_url_protocol.h"
#include "app/net/url_session.h"
#include "tests/app/support/named_tls.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

// The name the tests reach the loopback server under: no resolver knows it, so only the
// protocol's connect-to entry can take a request there.
constexpr const char* kDirectHost = "127-0-0-1.5eed1e55.plex.direct";

vorlind::UrlRequest directGet(std::string url) {
    vorlind::UrlRequest request;
    request.url = std::move(url);
    return request;
}

vorlind::UrlResult runToEnd(vorlind::UrlSession& session, const vorlind::UrlRequest& request,
                            bool& finished) {
    std::mutex mutex;
    std::optional<vorlind::UrlResult> result;
    session.dataTask(request, [&](const vorlind::UrlResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
    });
    finished = vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return result.has_value();
    });
    std::lock_guard<std::mutex> lock(mutex);
    return result.value_or(vorlind::UrlResult{});
}

// One loopback HTTPS server per certificate, and sessions that trust the tests' CA.
class PlexDirectTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir();
        ok_ = vtest::makeNamedTestTls(dir_->path().string(), "direct",
                                      {"DNS:*.5eed1e55.plex.direct"}, directTls_) &&
              vtest::makeTestTls(dir_->path().string(), "address", addressTls_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the certificates"; }

    static std::unique_ptr<vtest::Standin> serve(const vtest::TestTls& tls) {
        vtest::Standin::Options options;
        options.tlsCertFile = tls.serverCertFile;
        options.tlsKeyFile = tls.serverKeyFile;
        return std::make_unique<vtest::Standin>(options);
    }
    static std::shared_ptr<vorlind::UrlSession> sessionTrusting(const std::string& pem) {
        vorlind::UrlSession::Config config;
        config.extraCaPem = pem;
        auto session = std::make_shared<vorlind::UrlSession>(config);
        vorlind::PlexDirectURLProtocol::registerWith(*session);
        return session;
    }
    static std::string directUrl(int port, const std::string& pathAndQuery) {
        return std::string("https://") + kDirectHost + ":" + std::to_string(port) + pathAndQuery;
    }

    static vtest::TempDir* dir_;
    static vtest::TestTls directTls_;
    static vtest::TestTls addressTls_;
    static bool ok_;
};

vtest::TempDir* PlexDirectTls::dir_ = nullptr;
vtest::TestTls PlexDirectTls::directTls_;
vtest::TestTls PlexDirectTls::addressTls_;
bool PlexDirectTls::ok_ = false;

// The request reaches the address its name spells, with its port, path, query, headers and
// body; TLS accepts the certificate because it is valid for the requested name.
TEST_F(PlexDirectTls, ARequestUnderTheDirectNameReachesTheAddressItSpells) {
    auto server = serve(directTls_);
    ASSERT_TRUE(server->running());
    auto session = sessionTrusting(directTls_.caPem);

    vorlind::UrlRequest request;
    request.url = directUrl(server->port(), "/echo?type=10&X-Plex-Token=abc");
    request.method = "POST";
    request.headers = {{"X-Plex-Client-Identifier", "vorlind-test"}};
    request.body = "hello";
    bool finished = false;
    const auto result = runToEnd(*session, request, finished);
    ASSERT_TRUE(finished);
    ASSERT_FALSE(result.error.has_value()) << result.error->description;
    EXPECT_EQ(result.response->statusCode, 200);

    const auto log = server->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/echo");
    EXPECT_EQ(log[0]["body"], "hello");
    EXPECT_EQ(vtest::Standin::header(log[0], "X-Plex-Client-Identifier"), "vorlind-test");
    // The request keeps the name it was made for (curl sends it as the Host header).
    EXPECT_EQ(vtest::Standin::header(log[0], "Host"),
              std::string(kDirectHost) + ":" + std::to_string(server->port()));
    const auto echo = nlohmann::json::parse(*result.data);
    EXPECT_EQ(echo["query"]["type"], "10");
}

// Verification stays on: a certificate valid for the address but not for the requested
// name fails the load before any request is sent; so does the right certificate reached
// by its address, and any certificate of an authority the session does not trust.
TEST_F(PlexDirectTls, ACertificateNotValidForTheRequestedNameFailsTheLoad) {
    {
        auto server = serve(addressTls_);  // valid for 127.0.0.1 and localhost only
        ASSERT_TRUE(server->running());
        auto session = sessionTrusting(addressTls_.caPem);
        bool finished = false;
        const auto result =
            runToEnd(*session, directGet(directUrl(server->port(), "/bytes/4")), finished);
        ASSERT_TRUE(finished);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->kind, vorlind::UrlErrorKind::SecureConnectionFailed)
            << result.error->description;
        EXPECT_FALSE(result.response.has_value());
        EXPECT_TRUE(server->requestLog().empty());

        // The same server by its address is fine: the certificate is valid for that.
        const auto byAddress = runToEnd(*session, directGet(server->url("/bytes/4")), finished);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(byAddress.error.has_value());
    }
    {
        auto server = serve(directTls_);
        ASSERT_TRUE(server->running());
        auto session = sessionTrusting(directTls_.caPem);
        bool finished = false;
        const auto byAddress = runToEnd(*session, directGet(server->url("/bytes/4")), finished);
        ASSERT_TRUE(finished);
        ASSERT_TRUE(byAddress.error.has_value());
        EXPECT_EQ(byAddress.error->kind, vorlind::UrlErrorKind::SecureConnectionFailed);

        auto untrusting = sessionTrusting("");
        const auto unknownCa =
            runToEnd(*untrusting, directGet(directUrl(server->port(), "/bytes/4")), finished);
        ASSERT_TRUE(finished);
        ASSERT_TRUE(unknownCa.error.has_value());
        EXPECT_EQ(unknownCa.error->kind, vorlind::UrlErrorKind::SecureConnectionFailed);
        EXPECT_TRUE(server->requestLog().empty());
    }
}

// Registration with the shared session happens once however often it is asked for.
TEST(PlexDirectRegistration, RegisterOnceRegistersOneProtocol) {
    const auto before = vorlind::UrlSession::shared()->protocolCount();
    vorlind::PlexDirectURLProtocol::registerOnce();
    vorlind::PlexDirectURLProtocol::registerOnce();
    EXPECT_EQ(vorlind::UrlSession::shared()->protocolCount(), before + 1);
}

}  // namespace
