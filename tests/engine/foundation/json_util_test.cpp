/*
 * Checks the JSON helpers on wrapped replies, malformed text, nesting beyond the limit and bytes
 * that are not UTF-8. A failed parse shows as a discarded value, with the reason in an optional
 * string.
 */
#include "engine/foundation/json_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(JsonParseRaw, UnwrapsMediaContainerAndNeverThrows) {
    const auto unwrapped =
        player::jsonParseRaw(R"({"MediaContainer":{"size":2,"Metadata":[]},"x":1})");
    EXPECT_EQ(unwrapped, nlohmann::json::parse(R"({"size":2,"Metadata":[]})"));

    EXPECT_EQ(player::jsonParseRaw(R"({"a":1})"), nlohmann::json::parse(R"({"a":1})"));
    EXPECT_EQ(player::jsonParseRaw(R"([{"MediaContainer":1}])"),
              nlohmann::json::parse(R"([{"MediaContainer":1}])"));
    // A null container unwraps to JSON null, which is a valid result and not a discarded one.
    EXPECT_EQ(player::jsonParseRaw(R"({"MediaContainer":null})"), nullptr);

    for (const char* bad : {"{\"a\":", "", "{\"a\":1} trailing", "{/*c*/}", "\xff"})
        EXPECT_TRUE(player::jsonParseRaw(bad).is_discarded()) << bad;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    };
    // The limit is the deepest nesting still allowed: [[],{}] reaches 2 because siblings do not
    // add up, while [[[]]] reaches 3.
    const Case cases[] = {
        {"", 0, true},
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[[],{}]", 2, true},
        {"[[[]]]", 2, false},
        {"{\"a\":[{\"b\":[]}]}", 4, true},
        {"{\"a\":[{\"b\":[]}]}", 3, false},
        {"[\"[[[[{{{{\"]", 1, true},    // brackets inside a string
        {"[\"\\\"[[[[\"]", 1, true},    // an escaped quote does not end the string
        {"[\"\\\\\",[[]]]", 2, false},  // an escaped backslash does
        {"]]]][[", 2, true},            // stray closers do not lend depth
        {std::string(65, '[') + std::string(65, ']'), 64, false},
        {std::string(64, '[') + std::string(64, ']'), 64, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::jsonDepthWithin(c.text, c.limit), c.within) << c.text << " " << c.limit;
}

TEST(JsonParseOutside, RefusesDeepTextWithoutRecursingAndSaysWhy) {
    std::string error;
    const std::string deep =
        "{\"MediaContainer\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The depth is 200001, enough to exhaust the stack of a parser that recurses once per level,
    // so the text has to be refused before that.
    EXPECT_TRUE(player::jsonParseRaw(deep, &error).is_discarded());
    EXPECT_EQ(error, "JSON nested deeper than 64 levels");
    EXPECT_TRUE(player::jsonParseOutside("{\"a\":", &error).is_discarded());
    EXPECT_EQ(error, "malformed JSON");
    // Exactly 64 levels still pass, and the error argument may be left out.
    const std::string limit = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(player::jsonParseOutside(limit).is_array());
}

TEST(JsonText, WritesTextThatIsNotUtf8AsReplacementCharacters) {
    const nlohmann::json value = {{"name", "a\xff\xfe"}, {"n", 1}};
    std::string text;
    ASSERT_NO_THROW(text = player::jsonText(value));
    // Each of the two bad bytes becomes its own U+FFFD, EF BF BD in UTF-8. Keys come out sorted,
    // so n precedes name.
    EXPECT_EQ(text, "{\"n\":1,\"name\":\"a\xef\xbf\xbd\xef\xbf\xbd\"}");
    EXPECT_EQ(player::jsonText(nlohmann::json::array({1}), 2), "[\n  1\n]");
}
