/*
 * Pins down how three JSON readers treat members of an unexpected type: as a bounded int, as an id
 * string and as a flag. They return a value for each odd input tried here, a default where nothing
 * usable is found, so callers need no type checks of their own.
 */
#include "engine/state/tolerant_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
using player::lyrics_detail::jsonFlag;
using player::lyrics_detail::jsonIdString;
using player::lyrics_detail::jsonInt;

TEST(TolerantJson, IntReadsEveryTypeThePlexServerUses) {
    struct Case {
        const char* member;  // JSON text of the member's value; null: no member
        int expected;
    };
    // The fallback -7 differs from every converted value in the table, so it shows when the
    // default was used. An empty string gives the default, but "abc" gives 0: text is read as a
    // leading number, and no digits count as zero. Values beyond the int range stop at its ends.
    const Case cases[] = {
        {"4", 4},
        {"\"4\"", 4},
        {"4.9", 4},
        {"-4.9", -4},
        {"\"\"", -7},
        {nullptr, -7},
        {"\"12ab\"", 12},
        {"\"abc\"", 0},
        {"\"  -35x\"", -35},
        {"true", 1},
        {"false", 0},
        {"null", -7},
        {"[1]", -7},
        {"{\"a\":1}", -7},
        {"1e300", 2147483647},
        {"-1e300", -2147483648},
        {"18446744073709551615", 2147483647},
        {"-9223372036854775808", -2147483648},
        {"\"99999999999999999999\"", 2147483647},
        {"\"-99999999999999999999\"", -2147483648},
    };
    for (const Case& c : cases) {
        json object = json::object();
        if (c.member) object["streamType"] = json::parse(c.member);
        EXPECT_EQ(jsonInt(object, "streamType", -7), c.expected)
            << (c.member ? c.member : "(absent)");
    }
}

TEST(TolerantJson, IdStringAndFlag) {
    const json o = json::parse(
        R"({"id":123,"neg":-5,"f":12.9,"s":"abc","n":null,"big":18446744073709551615,
            "t":true,"one":"1","True":"True","tr":"true","two":2,"half":0.5,"arr":[1],"zero":0})");
    // Numbers lose their fraction, so 12.9 becomes "12", and an unsigned value too large for a
    // signed 64-bit integer stops at that type's maximum.
    EXPECT_EQ(jsonIdString(o, "id"), "123");
    EXPECT_EQ(jsonIdString(o, "neg"), "-5");
    EXPECT_EQ(jsonIdString(o, "f"), "12");
    EXPECT_EQ(jsonIdString(o, "s"), "abc");
    EXPECT_EQ(jsonIdString(o, "n"), "");
    EXPECT_EQ(jsonIdString(o, "t"), "");
    EXPECT_EQ(jsonIdString(o, "missing"), "");
    EXPECT_EQ(jsonIdString(o, "big"), "9223372036854775807");

    EXPECT_TRUE(jsonFlag(o, "t"));
    EXPECT_TRUE(jsonFlag(o, "one"));
    EXPECT_TRUE(jsonFlag(o, "tr"));
    EXPECT_TRUE(jsonFlag(o, "two"));
    // Text is matched by case: "true" and "1" count, "True" does not. Of the numbers, 2 is true
    // while 0.5 is false.
    EXPECT_FALSE(jsonFlag(o, "True"));
    EXPECT_FALSE(jsonFlag(o, "half"));
    EXPECT_FALSE(jsonFlag(o, "zero"));
    EXPECT_FALSE(jsonFlag(o, "arr"));
    EXPECT_FALSE(jsonFlag(o, "n"));
    EXPECT_FALSE(jsonFlag(o, "missing"));
}

TEST(TolerantJson, NonObjectsGiveTheDefaults) {
    for (const json& notObject : {json::array({1, 2}), json(5), json("x"), json(nullptr)}) {
        EXPECT_EQ(jsonInt(notObject, "a", 9), 9);
        EXPECT_EQ(jsonIdString(notObject, "a"), "");
        EXPECT_FALSE(jsonFlag(notObject, "a"));
    }
}
