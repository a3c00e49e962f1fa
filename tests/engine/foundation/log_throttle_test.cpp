#include "engine/foundation/log_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using player::LogThrottle;

// What a throttle lets through, line by line: one line a minute per key, then what was
// held back is counted into the key's next line; all keys together stay within the cap,
// however many fresh keys come.
TEST(LogThrottle, OneLineAMinutePerKeyWithinACapForAll) {
    struct Step {
        const char* key;
        std::int64_t atMs;
        std::uint64_t admitted;  // 0 held back, else 1 + lines held back before it
    };
    const std::vector<Step>
        steps =
            {
                {"a", 0, 1},      {"a", 10, 0},     {"a", 59999, 0}, {"b", 100, 1},
                {"a", 60000, 3},  {"a", 60001, 0},  {"b", 60100, 1}, {"c", 60200, 1},
                {"d", 60300, 0},  // the cap of three lines a minute for all keys
                {"d", 120000, 2}, {"a", 120500, 2},
            };
    LogThrottle throttle({60000, 1, 3, 8});
    for (const Step& s : steps)
        EXPECT_EQ(throttle.admit(s.key, s.atMs), s.admitted) << s.key << " at " << s.atMs;
}

TEST(LogThrottle, FreshKeysBeyondTheTableReplaceTheOldestAndStayCapped) {
    LogThrottle throttle({60000, 1, 30, 4});
    int written = 0;
    for (int i = 0; i < 1000; ++i) written += throttle.admit("peer-" + std::to_string(i), i) != 0;
    EXPECT_EQ(written, 30);
    // "peer-0" was forgotten long ago: a new minute lets it through again at once.
    EXPECT_EQ(throttle.admit("peer-0", 60000), 1u);
}
