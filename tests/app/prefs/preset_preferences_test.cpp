#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/prefs/preset_preferences.h"
#include "tests/app/prefs/cloud_fixture.h"

namespace {

using Presets = vorlind::PresetPreferences;
using Names = std::set<std::string>;

class PresetPreferencesTest : public vtest::CloudStoreTest {};

struct LoadCase {
    const char* name;
    nlohmann::json loved, hated, links;  // null: not stored
    Names lovedAfter, hatedAfter;
    std::size_t linksAfter;
};

// Stored values load each on its own: loved and hated when they are arrays of texts, the
// links only when every track maps to an array of texts.
TEST_F(PresetPreferencesTest, StoredValuesLoadWhenTheyHaveTheirTypes) {
    const LoadCase cases[] = {
        {"nothing", nullptr, nullptr, nullptr, {}, {}, 0},
        {"all", {"b", "a", "b"}, {"c"}, {{"track://1", {"a", "c"}}}, {"a", "b"}, {"c"}, 1},
        {"loved not texts", {"a", 1}, {"c"}, nullptr, {}, {"c"}, 0},
        {"a link that is a text", {"a"}, {"c"}, {{"t1", {"x"}}, {"t2", "y"}}, {"a"}, {"c"}, 0},
        {"links not an object", nullptr, nullptr, {"t1"}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {Presets::kLovedKey, Presets::kHatedKey, Presets::kLinksKey})
            defaults_->remove(key);
        if (!c.loved.is_null()) defaults_->setJson(Presets::kLovedKey, c.loved);
        if (!c.hated.is_null()) defaults_->setJson(Presets::kHatedKey, c.hated);
        if (!c.links.is_null()) defaults_->setJson(Presets::kLinksKey, c.links);
        auto store = Presets::create(services());
        EXPECT_EQ(store->lovedPresets.get(), c.lovedAfter);
        EXPECT_EQ(store->hatedPresets.get(), c.hatedAfter);
        EXPECT_EQ(store->trackLinks.get().size(), c.linksAfter);
    }
}

// The cloud value always has all three members, names sorted by code point, links as held.
TEST_F(PresetPreferencesTest, TheCloudValueSortsNamesAndKeepsLinks) {
    defaults_->setJson(Presets::kLovedKey, {"zeta", "Alpha", "\xC3\xA9t\xC3\xA9", "beta"});
    defaults_->setJson(Presets::kLinksKey, {{"t1", {"z", "a"}}});
    auto store = Presets::create(services());
    EXPECT_EQ(store->makeCloudValue(),
              nlohmann::json({{"loved", {"Alpha", "beta", "zeta", "\xC3\xA9t\xC3\xA9"}},
                              {"hated", nlohmann::json::array()},
                              {"track_links", {{"t1", {"z", "a"}}}}}));
    auto empty =
        Presets::create({std::make_shared<vorlind::UserDefaults>(vorlind::UserDefaults::Config{""}),
                         main_, session_});
    EXPECT_EQ(empty->makeCloudValue(), nlohmann::json({{"loved", nlohmann::json::array()},
                                                       {"hated", nlohmann::json::array()},
                                                       {"track_links", nlohmann::json::object()}}));
}

// Adopted members each on their own: an array of texts becomes the set while the array as
// received is stored; a member of another type leaves its value and key alone. The change
// time takes the server's in every case.
TEST_F(PresetPreferencesTest, AdoptionTakesTheWellTypedMembersOnly) {
    defaults_->setBool(Presets::kInitialSyncKey, true);
    defaults_->setJson(Presets::kLovedKey, {"kept"});
    auto store = Presets::create(services());
    store->configure(base(), kCloudToken);
    setCloudValue(
        Presets::kPrefKey,
        {{"updated_at", 100},
         {"value", {{"hated", {"b", "a", "a"}}, {"loved", 3}, {"track_links", {{"t", {"p"}}}}}}});
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Presets::kLogTag, 1));
    EXPECT_EQ(log_.texts(Presets::kLogTag),
              std::vector<std::string>{"adopting server state (0 loved, 3 hated, 1 links)"});
    EXPECT_EQ(store->hatedPresets.get(), (Names{"a", "b"}));
    nlohmann::json stored;
    ASSERT_TRUE(defaults_->getJson(Presets::kHatedKey, stored));
    EXPECT_EQ(stored, nlohmann::json({"b", "a", "a"}));
    EXPECT_EQ(store->makeCloudValue()["hated"], nlohmann::json({"a", "b"}));
    EXPECT_EQ(store->lovedPresets.get(), (Names{"kept"}));
    ASSERT_TRUE(defaults_->getJson(Presets::kLovedKey, stored));
    EXPECT_EQ(stored, nlohmann::json({"kept"}));
    EXPECT_EQ(store->trackLinks.get().at("t"), std::vector<std::string>{"p"});
    EXPECT_EQ(defaults_->getInt(Presets::kUpdatedAtKey), 100);

    // Only a wrongly typed member: nothing but the change time moves.
    setCloudValue(Presets::kPrefKey, {{"updated_at", 200}, {"value", {{"hated", 5}}}});
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Presets::kLogTag, 2));
    EXPECT_EQ(store->hatedPresets.get(), (Names{"a", "b"}));
    EXPECT_EQ(defaults_->getInt(Presets::kUpdatedAtKey), 200);
}

// Observers see each adopted value on the main thread.
TEST_F(PresetPreferencesTest, ObserversSeeAdoptionsOnTheMainThread) {
    defaults_->setBool(Presets::kInitialSyncKey, true);
    auto store = Presets::create(services());
    store->configure(base(), kCloudToken);
    std::vector<Names> seen;
    bool onMain = true;
    vorlind::ScopedConnection watch = store->lovedPresets.observe([&](const Names& names) {
        seen.push_back(names);
        onMain = onMain && main_->isCurrent();
    });
    setCloudValue(Presets::kPrefKey, {{"updated_at", 1}, {"value", {{"loved", {"x"}}}}});
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Presets::kLogTag, 1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Names{"x"}));
    EXPECT_TRUE(onMain);
}

}  // namespace
