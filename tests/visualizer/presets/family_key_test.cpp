/*
 * Checks, by a table of names, how a preset's name is reduced to the key it shares with its
 * variants.
 */
#include <gtest/gtest.h>

#include "visualizer/presets/family_key.h"

namespace {

TEST(FamilyKey, Table) {
    struct Case {
        const char* name;
        const char* key;
    };
    // At most one suffix is cut, so "A rmx B rmx" keeps its first rmx. A name that would become
    // empty, such as "12", stays whole.
    const Case cases[] = {
        {"Alpha rmx", "Alpha"},
        {"Alpha - rmx2", "Alpha"},
        {"Alpha.rmx", "Alpha"},
        {"Alpha Rmx", "Alpha Rmx"},
        {"rmxAlpha", "rmxAlpha"},
        {"Alpha 2", "Alpha"},
        {"Alpha 12", "Alpha"},
        {"Alpha2", "Alpha"},
        {"Alpha 02", "Alpha 02"},
        {"Alpha 123", "Alpha 123"},
        {"Alpha 3b", "Alpha"},
        {"Alpha 12ab3", "Alpha"},
        {"Alpha 123a", "Alpha 123a"},
        {"12", "12"},
        {"Alpha_2", "Alpha_"},
        {"", ""},
        {"Alpha rmx x!", "Alpha rmx x!"},
        {"A rmx B rmx", "A rmx B"},
        {"3b", "3b"},
        {"Beta -- 7", "Beta"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visualizer::extractFamilyKey(c.name), c.key) << '"' << c.name << '"';
    }
}

}  // namespace
