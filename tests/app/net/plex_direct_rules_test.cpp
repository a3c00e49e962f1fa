#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/net/plex_direct_rules.h"
#include "app/net/plex_direct_url_protocol.h"

namespace {

namespace rules = vorlind::plex_direct_rules;

struct DirectNameCase {
    const char* host;
    std::optional<std::string> address;
};

// Only a first label of exactly four decimal numbers 0 … 255 under the domain names an
// address; numbers are written back in plain decimal.
TEST(PlexDirectRules, TheFirstLabelSpellsTheAddress) {
    const DirectNameCase cases[] = {
        {"192-168-1-20.0123abcd.plex.direct", "192.168.1.20"},
        {"010-0-0-05.h.plex.direct", "10.0.0.5"},
        {"+10-0-0-1.h.plex.direct", "10.0.0.1"},  // a sign is part of the integer syntax
        {"0-0-0-0.plex.direct", "0.0.0.0"},
        {"10-0-0-1.a.b.c.plex.direct", "10.0.0.1"},
        {"10-0-1.h.plex.direct", std::nullopt},      // three pieces
        {"10-0-0-1-2.h.plex.direct", std::nullopt},  // five pieces
        {"10--0-1.h.plex.direct", std::nullopt},     // an empty piece
        {"10-0-0-256.h.plex.direct", std::nullopt},  // above 255
        {"10-0-0-1a.h.plex.direct", std::nullopt},   // not a number
        {"10-0-0- 1.h.plex.direct", std::nullopt},
        {"99999999999999999999-0-0-1.h.plex.direct", std::nullopt},
        {"10-0-0-1.h.plex.direct.", std::nullopt},  // the domain must end the name
        {"10-0-0-1.h.PLEX.DIRECT", std::nullopt},   // compared exactly
        {"10-0-0-1.hplex.direct", std::nullopt},    // no dot before the domain
        {".plex.direct", std::nullopt},
        {"plex.direct", std::nullopt},
        {"10-0-0-1.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::plexDirectIPv4(c.host), c.address) << c.host;
    }
}

struct RangeCase {
    const char* address;
    bool nonPublic;
};

TEST(PlexDirectRules, PrivateAndSpecialRangesAreNonPublic) {
    const RangeCase cases[] = {
        {"10.1.2.3", true},
        {"127.0.0.1", true},
        {"169.254.3.4", true},
        {"169.253.3.4", false},
        {"172.16.0.1", true},
        {"172.31.0.1", true},
        {"172.32.0.1", false},
        {"172.15.0.1", false},
        {"192.168.1.20", true},
        {"192.169.1.1", false},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"100.63.0.1", false},
        {"8.8.8.8", false},
        {"10.0.0", false},
        {"10.0.0.1.5", false},
        {"10..0.0.1", true},   // empty dropped
        {"10.x.0.0.1", true},  // non-number dropped
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::isNonPublicIPv4(c.address), c.nonPublic) << c.address;
    }
}

TEST(PlexDirectRules, SchemeAndHostAreReadAsWritten) {
    EXPECT_EQ(rules::urlScheme("HTTPS://a.b/c"), "HTTPS");
    EXPECT_EQ(rules::urlHost("https://user:pw@10-0-0-1.h.plex.direct:32400/x?y"),
              "10-0-0-1.h.plex.direct");
    EXPECT_EQ(rules::urlHost("https://[::1]:80/"), "[::1]");
    EXPECT_EQ(rules::urlHost("https:/no-authority"), "");
    EXPECT_EQ(rules::urlHost("no scheme"), "");
}

struct TakeOverCase {
    const char* url;
    bool handled;  // the request already carries the protocol's marker
    bool taken;
};

// Which requests the protocol takes over: https only, a direct-connection name of a
// non-public address, and never a request it has already prepared.
TEST(PlexDirectURLProtocol, TakesOverHttpsRequestsForPrivateDirectNames) {
    const TakeOverCase cases[] = {
        {"https://192-168-1-20.abc.plex.direct:32400/library?x=1", false, true},
        {"https://100-64-0-1.abc.plex.direct/", false, true},
        {"https://192-168-1-20.abc.plex.direct:32400/library", true, false},
        {"http://192-168-1-20.abc.plex.direct:32400/library", false, false},
        {"HTTPS://192-168-1-20.abc.plex.direct:32400/library", false, false},
        {"https://8-8-8-8.abc.plex.direct:32400/", false, false},
        {"https://100-128-0-1.abc.plex.direct:32400/", false, false},
        {"https://10-0-1.abc.plex.direct/", false, false},
        {"https://10-0-0-1-1.abc.plex.direct/", false, false},
        {"https://10-0-0-300.abc.plex.direct/", false, false},
        {"https://10--0-1.abc.plex.direct/", false, false},
        {"https://192.168.1.20:32400/", false, false},
        {"not a url", false, false},
    };
    const vorlind::PlexDirectURLProtocol protocol;
    for (const auto& c : cases) {
        vorlind::UrlRequest request;
        request.url = c.url;
        if (c.handled) request.properties[vorlind::PlexDirectURLProtocol::kHandledKey] = "1";
        EXPECT_EQ(protocol.canInit(request), c.taken) << c.url;
    }
}

// The prepared load keeps the request as it was (URL, method, headers, body, time-out),
// marks it handled and sends any port of the name to the same port of the address, while
// the certificate is checked for the name.
TEST(PlexDirectURLProtocol, TheLoadGoesToTheAddressUnderTheRequestedName) {
    const vorlind::PlexDirectURLProtocol protocol;
    vorlind::UrlRequest request;
    request.url = "https://192-168-1-20.abc.plex.direct:32400/library/sections?type=10#top";
    request.method = "PUT";
    request.headers = {{"X-Plex-Token", "t"}, {"Accept", "application/json"}};
    request.body = "{}";
    request.timeout = std::chrono::milliseconds(1234);
    const auto load = protocol.startLoading(request);
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(load->request.url, request.url);
    EXPECT_EQ(load->request.method, "PUT");
    EXPECT_EQ(load->request.headers, request.headers);
    EXPECT_EQ(load->request.body, "{}");
    EXPECT_EQ(load->request.timeout, request.timeout);
    EXPECT_EQ(load->pinnedHost, "192-168-1-20.abc.plex.direct");
    ASSERT_EQ(load->connectTo.size(), 1u);
    EXPECT_EQ(load->connectTo[0], "192-168-1-20.abc.plex.direct::192.168.1.20:");
    EXPECT_EQ(load->request.properties.count(vorlind::PlexDirectURLProtocol::kHandledKey), 1u);
    EXPECT_FALSE(protocol.canInit(load->request));

    vorlind::UrlRequest broken;
    broken.url = "https://192-168-1-20.abc.plex.direct:99999999/";
    EXPECT_FALSE(protocol.startLoading(broken).has_value());
}

}  // namespace
