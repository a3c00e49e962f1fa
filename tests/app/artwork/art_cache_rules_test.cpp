#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/artwork/art_cache.h"
#include "app/artwork/art_cache_rules.h"
#include "app/artwork/art_memory_cache.h"

namespace {

namespace rules = vorlind::art_cache_rules;

// Keys are the SHA-256 of "<machine>:<path>@<width>" in lower-case hex (values from
// Python's hashlib); the width is part of the key, so two sizes are two entries.
TEST(ArtCacheRules, KeysAreTheDigestOfMachinePathAndWidth) {
    EXPECT_EQ(vorlind::ArtCache::cacheKey("abc", "/a", 800),
              "b8f3085b7a11efa50142182f5f9f3316c39dd40ba41174bf138da39c392991d5");
    EXPECT_EQ(vorlind::ArtCache::cacheKey("abc", "/a", 400),
              "fb00640b032450291235111d052112267b12c2edaa26c596ddebdf87a4cf42a3");
    EXPECT_EQ(rules::digestKey(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ArtCacheRules, FilesSpreadOverFoldersNamedByTheKeysFirstDigit) {
    const std::string key = "b8f3085b7a11efa50142182f5f9f3316c39dd40ba41174bf138da39c392991d5";
    EXPECT_EQ(rules::artworkFilePath(std::string("/s/artwork"), key),
              "/s/artwork/b/" + key + ".jpg");
    EXPECT_EQ(rules::artworkFilePath(std::nullopt, key), "");
    EXPECT_EQ(rules::artworkFilePath(std::string("/s/artwork"), ""), "");
}

struct EncodeCase {
    const char* in;
    const char* out;
};

// The query character set: "/" "?" "&" "=" ":" "@" and the sub-delimiters stay; space,
// "%", "#", brackets and non-ASCII bytes are escaped.
TEST(ArtCacheRules, PathsArePercentEncodedWithTheQueryCharacterSet) {
    const EncodeCase cases[] = {
        {"/library/metadata/7/thumb/1", "/library/metadata/7/thumb/1"},
        {"/a?b=c&d", "/a?b=c&d"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/x#y", "/x%23y"},
        {"/[v]", "/%5Bv%5D"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"-._~!$'()*+,;:@", "-._~!$'()*+,;:@"},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::percentEncodeQuery(c.in), c.out) << c.in;
}

struct UrlCase {
    const char* thumb;
    std::optional<std::string> url;
};

// Server paths become transcoder requests with width and height both the requested width
// and a minimum size of 1; a path that already is an absolute http(s) URL is requested as
// it is, without a token; text that does not parse gives no request.
TEST(ArtCacheRules, RequestUrlsForServerPathsAndAbsoluteUrls) {
    const std::string server = "https://10-0-0-5.h.plex.direct:32400";
    const UrlCase cases[] = {
        {"/library/metadata/7/thumb/1",
         server +
             "/photo/:/transcode?width=800&height=800&minSize=1&url=/library/metadata/7/thumb/1"
             "&X-Plex-Token=tok"},
        {"https://images.example/a.jpg?s=1", std::string("https://images.example/a.jpg?s=1")},
        {"http://images.example/a.jpg", std::string("http://images.example/a.jpg")},
        // Not a URL despite its prefix: it goes to the transcoder like any path.
        {"https://", server + "/photo/:/transcode?width=800&height=800&minSize=1&url=https://"
                              "&X-Plex-Token=tok"},
        {"HTTPS://images.example/a.jpg",
         server + "/photo/:/transcode?width=800&height=800&minSize=1&url=HTTPS://"
                  "images.example/a.jpg&X-Plex-Token=tok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::requestUrl(c.thumb, server, 800, "tok"), c.url) << c.thumb;
    }
    EXPECT_EQ(rules::requestUrl("/a", "not a server", 800, "tok"), std::nullopt);
}

// The failure line names path, status, error and length, and never the token, also when
// the path itself is a URL that carries one.
TEST(ArtCacheRules, TheFailureLineMasksEveryToken) {
    EXPECT_EQ(rules::failureLine("/p", 401, std::nullopt, 57,
                                 "http://h:1/photo/:/transcode?url=/p&X-Plex-Token=secret&x=1"),
              "ArtCache: fetch failed for /p status=401 error=none dataLen=57 "
              "url=http://h:1/photo/:/transcode?url=/p&X-Plex-Token=***&x=1");
    EXPECT_EQ(
        rules::failureLine("https://a/b?X-Plex-Token=secret", -1, std::string("Connection refused"),
                           0, "https://a/b?X-Plex-Token=secret"),
        "ArtCache: fetch failed for https://a/b?X-Plex-Token=*** status=-1 "
        "error=Connection refused dataLen=0 url=https://a/b?X-Plex-Token=***");
}

// The memory tier keeps the most recently used pictures up to its limit.
TEST(ArtMemoryCache, KeepsTheMostRecentlyUsedUpToItsLimit) {
    vorlind::ArtMemoryCache cache(3);
    auto picture = [](uint32_t w) {
        auto p = std::make_shared<vorlind::ArtImage>();
        p->width = w;
        return vorlind::ArtImageRef(p);
    };
    cache.put("a", picture(1));
    cache.put("b", picture(2));
    cache.put("c", picture(3));
    ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent
    cache.put("d", picture(4));          // b, the least recent, goes
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("b"), nullptr);
    EXPECT_EQ(cache.get("a")->width, 1u);
    cache.put("a", picture(9));  // replacing keeps one entry
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("a")->width, 9u);
    cache.put("e", nullptr);  // nothing is stored for no picture
    EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
