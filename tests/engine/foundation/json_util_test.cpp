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
    EXPECT_EQ(player::jsonParseRaw(R"({"MediaContainer":null})"), nullptr);

    for (const char* bad : {"{\"a\":", "", "{\"a\":1} trailing", "{/*c*/}", "\xff"})
        EXPECT_TRUE(player::jsonParseRaw(bad).is_discarded()) << bad;
}
