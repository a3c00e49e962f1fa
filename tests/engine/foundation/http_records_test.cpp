/*
 * Pins down the small value-level helpers around HTTP requests: record defaults, resolve entries
 * derived from host names, token redaction and the CA bundle. No request is sent; the helpers are
 * called directly and their results compared. The bundle test reads the system's certificates, so
 * it needs a machine that has some.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/http_ca_bundle.h"
#include "engine/foundation/http_direct_resolve.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/http_types.h"

namespace {

using platform::parsePlexDirectResolve;

TEST(HttpRecords, DefaultsAndJsonBody) {
    platform::HttpRequest r;
    EXPECT_EQ(r.method, platform::HttpMethod::Get);
    EXPECT_EQ(r.rangeStart, -1);
    EXPECT_EQ(r.rangeEnd, -1);
    EXPECT_EQ(r.timeoutMs, 30000u);
    EXPECT_EQ(r.timeoutMode, platform::HttpTimeoutMode::LowSpeed);
    EXPECT_EQ(r.connectTimeoutMs, 0u);

    r.method = platform::HttpMethod::Put;
    r.setJsonBody("{\"a\":1}");
    // The second call replaces the body but appends another Content-Type header, which is why two
    // headers are expected below.
    r.setJsonBody("{\"b\":2}");
    EXPECT_EQ(r.method, platform::HttpMethod::Put);
    EXPECT_EQ(r.body, "{\"b\":2}");
    ASSERT_EQ(r.headers.size(), 2u);  // no de-duplication: callers rely on plain appends
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[1].second, "application/json");

    platform::HttpResponse resp;
    EXPECT_EQ(resp.statusCode, 0);
    EXPECT_EQ(resp.contentLength, -1);
    EXPECT_FALSE(resp.acceptsRanges);
}

TEST(HttpRecords, DirectConnectionResolveEntries) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // An expected entry reads host:port:address. Four decimal groups become a dotted address and
    // eight hexadecimal groups a colon-separated one, with the host's spelling kept. Without a
    // port the scheme decides: 443 for https, 80 for http. An empty string means no entry, as for
    // 256, which exceeds an IPv4 group, or for a URL lacking its scheme.
    const Case cases[] = {
        {"https://10-0-0-5.0123abcd.plex.direct:32400/library",
         "10-0-0-5.0123abcd.plex.direct:32400:10.0.0.5"},
        {"https://192-168-1-20.ff.plex.direct/x", "192-168-1-20.ff.plex.direct:443:192.168.1.20"},
        {"http://192-168-1-20.ff.plex.direct", "192-168-1-20.ff.plex.direct:80:192.168.1.20"},
        {"https://1-2-3-4.x.plex.direct:0999/",
         "1-2-3-4.x.plex.direct:0999:1.2.3.4"},  // port as written
        {"https://2001-0db8-85A3-0000-0000-8a2e-0370-7334.h.plex.direct:32400/",
         "2001-0db8-85A3-0000-0000-8a2e-0370-7334.h.plex.direct:32400:2001:0db8:85A3:0000:0000:"
         "8a2e:0370:7334"},
        // Not a direct-connection form: curl resolves these names itself.
        {"https://server.abcd.plex.direct:32400/", ""},
        {"https://256-0-0-1.abcd.plex.direct/", ""},
        {"https://1-2-3.abcd.plex.direct/", ""},
        {"https://1-2-3-4-5.abcd.plex.direct/", ""},
        {"https://1-2-3-4x.abcd.plex.direct/", ""},
        {"https://2001-0db8-85a3-0000-0000-8a2e-0370-733g.h.plex.direct/", ""},
        {"https://2001-db8-85a3-0000-0000-8a2e-0370-73345.h.plex.direct/", ""},
        {"https://10-0-0-5.example.com/", ""},
        {"https://x.plex.direct/", ""},  // too short to hold a label
        {"10-0-0-5.abcd.plex.direct:32400", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePlexDirectResolve(c.url), c.expected) << c.url;
    }
}

TEST(HttpRecords, TokensAreRedacted) {
    EXPECT_EQ(platform::redactTokens("http://h/a?X-Plex-Token=secret&b=1"),
              "http://h/a?X-Plex-Token=***&b=1");
    // The name matches in any case and keeps its spelling. The value ends at an ampersand, a hash
    // sign or a space, so the text after it survives.
    EXPECT_EQ(platform::redactTokens("http://h/a?x-plex-token=s1#frag"),
              "http://h/a?x-plex-token=***#frag");
    EXPECT_EQ(platform::redactTokens("a X-Plex-Token=t1 b X-Plex-Token=t2"),
              "a X-Plex-Token=*** b X-Plex-Token=***");
    EXPECT_EQ(platform::redactTokens("nothing here"), "nothing here");
}

TEST(HttpRecords, CaBundleComesFromTheSystemAndTakesExtras) {
    auto system = platform::systemCaBundle();
    ASSERT_TRUE(system);
    EXPECT_NE(system->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // Comparing pointers, not text, shows that repeated calls share one object; an empty extra
    // likewise returns that object and not a copy.
    EXPECT_EQ(system.get(), platform::systemCaBundle().get());  // read once
    EXPECT_EQ(platform::caBundleWith("").get(), system.get());
    auto extra =
        platform::caBundleWith("-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----");
    // The system bundle must remain an unchanged prefix, with the extra certificate added after
    // it.
    EXPECT_EQ(extra->compare(0, system->size(), *system), 0);
    EXPECT_NE(extra->find("\nX\n"), std::string::npos);
}

}  // namespace
