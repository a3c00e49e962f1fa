#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/prefs/home_layout_codec.h"
#include "app/prefs/home_layout_manager.h"
#include "tests/app/prefs/cloud_fixture.h"

namespace {

namespace codec = vorlind::home_layout_codec;
using vorlind::HomeLayout;
using vorlind::HomeLayoutEntry;
using vorlind::HomeLayoutManager;
using vorlind::HubSource;

HomeLayoutEntry serverHub(const std::string& id, std::int64_t order) {
    HomeLayoutEntry e;
    e.id = id;
    e.sortOrder = order;
    e.title = "Hub " + id;
    return e;
}

nlohmann::json localEntry(const std::string& id) {
    return {{"id", id}, {"visible", true}, {"sortOrder", 0}, {"source", "server"}};
}

// A full entry goes through both forms and comes back equal; absent fields are left out.
TEST(HomeLayoutCodec, BothFormsRoundTripAndLeaveAbsentFieldsOut) {
    HomeLayoutEntry full = serverHub("playlist.7", 3);
    full.visible = false;
    full.source = HubSource::Playlist;
    full.playlistKey = "/playlists/7";
    full.playlistTitle = "Road";
    full.displayType = vorlind::HubDisplayType::Tracks;
    full.serviceMachineId = "m2";
    full.serviceSectionKey = "4";
    const HomeLayout layout{{full, serverHub("recent", 4)}, 1700};

    std::string error;
    EXPECT_EQ(codec::fromLocalJson(codec::localJson(layout), error), layout);
    EXPECT_EQ(*codec::fromCloudServer(codec::cloudServerJson(layout)), layout);
    EXPECT_EQ(codec::cloudEntryJson(full), nlohmann::json({{"id", "playlist.7"},
                                                           {"visible", false},
                                                           {"sort_order", 3},
                                                           {"source", "playlist"},
                                                           {"title", "Hub playlist.7"},
                                                           {"playlist_key", "/playlists/7"},
                                                           {"playlist_title", "Road"},
                                                           {"display_type", "tracks"},
                                                           {"service_machine_id", "m2"},
                                                           {"service_section_key", "4"}}));
    EXPECT_EQ(codec::localJson(HomeLayout{{serverHub("a", 0)}, 0})["entries"][0],
              nlohmann::json({{"id", "a"},
                              {"visible", true},
                              {"sortOrder", 0},
                              {"source", "server"},
                              {"title", "Hub a"}}));
}

struct LocalReadCase {
    const char* name;
    nlohmann::json entryChange;  // members merged into a valid entry (null deletes one)
    const char* removed;         // a member to leave out, or null
    bool readable;
};

// The local form is all or nothing: anything wrong anywhere makes the layout unreadable;
// a missing or null optional member is simply absent, unknown members are ignored.
TEST(HomeLayoutCodec, TheLocalFormIsReadAllOrNothing) {
    const LocalReadCase cases[] = {
        {"valid", nlohmann::json::object(), nullptr, true},
        {"null title", {{"title", nullptr}}, nullptr, true},
        {"unknown member", {{"color", "red"}}, nullptr, true},
        {"unknown source", {{"source", "radio"}}, nullptr, false},
        {"unknown display type", {{"displayType", "grid"}}, nullptr, false},
        {"title a number", {{"title", 4}}, nullptr, false},
        {"visible a number", {{"visible", 1}}, nullptr, false},
        {"sortOrder a fraction", {{"sortOrder", 1.5}}, nullptr, false},
        {"no id", nlohmann::json::object(), "id", false},
        {"no sortOrder", nlohmann::json::object(), "sortOrder", false},
    };
    for (const auto& c : cases) {
        nlohmann::json entry = localEntry("b");
        entry.merge_patch(c.entryChange);
        if (c.entryChange.contains("title") && c.entryChange["title"].is_null())
            entry["title"] = nullptr;  // merge_patch deletes on null; keep it as null
        if (c.removed) entry.erase(c.removed);
        const nlohmann::json doc = {{"entries", {localEntry("a"), entry}}, {"updatedAt", 5}};
        std::string error;
        const auto layout = codec::fromLocalJson(doc, error);
        EXPECT_EQ(layout.has_value(), c.readable) << c.name << ": " << error;
        if (!c.readable) {
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
    std::string error;
    EXPECT_FALSE(codec::fromLocalJson({{"entries", nlohmann::json::array()}}, error));  // updatedAt
}

// A cloud entry that cannot be read is dropped and the others stay; wrong optional members
// read as absent; a server without "updated_at" gets 0; one element that is not an object
// skips the whole server.
TEST(HomeLayoutCodec, TheCloudFormDropsOnlyTheBadEntries) {
    const nlohmann::json good = {{"id", "a"},          {"visible", true},        {"sort_order", 0},
                                 {"source", "server"}, {"display_type", "grid"}, {"title", 7}};
    const nlohmann::json badSource = {
        {"id", "b"}, {"visible", true}, {"sort_order", 1}, {"source", "radio"}};
    const nlohmann::json noVisible = {{"id", "c"}, {"sort_order", 2}, {"source", "server"}};
    const auto layout = codec::fromCloudServer({{"entries", {good, badSource, noVisible}}});
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->entries.size(), 1u);
    EXPECT_EQ(layout->entries[0].id, "a");
    EXPECT_EQ(layout->entries[0].displayType, std::nullopt);
    EXPECT_EQ(layout->entries[0].title, std::nullopt);
    EXPECT_EQ(layout->updatedAt, 0);
    EXPECT_EQ(
        codec::fromCloudServer({{"entries", nlohmann::json::array({good})}, {"updated_at", 12.7}})
            ->updatedAt,
        12);
    EXPECT_FALSE(codec::fromCloudServer({{"entries", {good, 5}}}).has_value());
    EXPECT_FALSE(codec::fromCloudServer({{"entries", "none"}}).has_value());
}

class HomeLayoutTest : public vtest::CloudStoreTest {
protected:
    std::shared_ptr<HomeLayoutManager> manager(const std::string& machine,
                                               const std::vector<std::string>& ids) {
        HomeLayout stored;
        for (std::size_t i = 0; i < ids.size(); ++i)
            stored.entries.push_back(serverHub(ids[i], static_cast<std::int64_t>(i)));
        storeLayout(machine, stored);
        auto m = HomeLayoutManager::create(services());
        m->loadLayout(machine);
        return m;
    }
    void storeLayout(const std::string& machine, const HomeLayout& layout) {
        const std::string text = codec::localJson(layout).dump();
        defaults_->setBytes(HomeLayoutManager::kLayoutKeyPrefix + machine,
                            std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    static std::vector<std::string> ids(const HomeLayoutManager& m) {
        std::vector<std::string> out;
        for (const auto& e : m.layout.get()->entries) out.push_back(e.id);
        return out;
    }
    static std::vector<std::int64_t> orders(const HomeLayoutManager& m) {
        std::vector<std::int64_t> out;
        for (const auto& e : m.layout.get()->entries) out.push_back(e.sortOrder);
        return out;
    }
    std::size_t skippedPushes() const { return log_.texts("HomeLayout").size(); }
};

struct MoveCase {
    std::int64_t from, to;
    std::vector<std::string> after;  // empty: nothing changes
};

// Moves renumber every entry by its index and save (one push each, here skipped for want
// of a configuration); moves out of range or to the same place change and save nothing.
TEST_F(HomeLayoutTest, MovesRenumberAndSaveOnlyWhenTheyMoveSomething) {
    const MoveCase cases[] = {
        {0, 2, {"B", "C", "A"}},
        {2, 0, {"C", "A", "B"}},
        {1, 1, {}},
        {-1, 0, {}},
        {0, 3, {}},
        {3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        log_.clear();
        auto m = manager("m1", {"A", "B", "C"});
        m->moveEntry(c.from, c.to);
        if (c.after.empty()) {
            EXPECT_EQ(ids(*m), (std::vector<std::string>{"A", "B", "C"}));
            EXPECT_EQ(m->version.get(), 0);
            EXPECT_EQ(skippedPushes(), 0u);
        } else {
            EXPECT_EQ(ids(*m), c.after);
            EXPECT_EQ(orders(*m), (std::vector<std::int64_t>{0, 1, 2}));
            EXPECT_EQ(m->version.get(), 1);
            EXPECT_EQ(skippedPushes(), 1u);
            // Saved: a manager loading the server again sees the move.
            auto again = HomeLayoutManager::create(services());
            again->loadLayout("m1");
            EXPECT_EQ(ids(*again), c.after);
        }
    }
}

// Service hubs are added once per identifier and server (the section key is not part of
// the id), at the end with the count as their order; removing renumbers; toggling flips.
TEST_F(HomeLayoutTest, ServiceHubsToggleAndRemove) {
    HomeLayout stored{{serverHub("A", 0), serverHub("B", 5), serverHub("C", 9)}, 0};
    storeLayout("m1", stored);
    auto m = HomeLayoutManager::create(services());
    m->loadLayout("m1");
    m->addServiceHub("tidal", "Tidal Mixes", "m9", "3");
    ASSERT_EQ(m->layout.get()->entries.size(), 4u);
    const auto& added = m->layout.get()->entries[3];
    EXPECT_EQ(added.id, "service.m9.tidal");
    EXPECT_EQ(added.sortOrder, 3);
    EXPECT_EQ(added.source, HubSource::Service);
    EXPECT_EQ(added.serviceSectionKey, "3");
    EXPECT_TRUE(m->hasServiceHub("tidal", "m9"));
    EXPECT_FALSE(m->hasServiceHub("tidal", "m1"));
    m->addServiceHub("tidal", "Again", "m9", "8");
    EXPECT_EQ(m->layout.get()->entries.size(), 4u);
    EXPECT_EQ(m->version.get(), 1);

    m->toggleVisibility("B");
    EXPECT_FALSE(m->layout.get()->entries[1].visible);
    EXPECT_EQ(orders(*m), (std::vector<std::int64_t>{0, 5, 9, 3}));  // toggling keeps orders
    m->toggleVisibility("nope");
    m->removeEntry("A");
    EXPECT_EQ(ids(*m), (std::vector<std::string>{"B", "C", "service.m9.tidal"}));
    EXPECT_EQ(orders(*m), (std::vector<std::int64_t>{0, 1, 2}));
    m->removeEntry("nope");
    EXPECT_EQ(m->version.get(), 3);
    EXPECT_EQ(skippedPushes(), 3u);
}

// No current server (or an empty id): a new service hub lives in memory only; a layout that
// cannot be read is a warning and shows no layout.
TEST_F(HomeLayoutTest, WithoutAServerNothingIsSavedAndBadLayoutsAreWarnings) {
    auto m = HomeLayoutManager::create(services());
    m->addServiceHub("x", "X", "m9", "1");
    ASSERT_TRUE(m->layout.get().has_value());
    EXPECT_EQ(m->layout.get()->entries[0].sortOrder, 0);
    EXPECT_EQ(m->layout.get()->updatedAt, 0);
    EXPECT_EQ(m->version.get(), 0);
    m->loadLayout("");
    EXPECT_FALSE(m->layout.get().has_value());
    m->addServiceHub("x", "X", "m9", "1");
    EXPECT_EQ(m->version.get(), 0);
    EXPECT_TRUE(defaults_->keys(HomeLayoutManager::kLayoutKeyPrefix).empty());
    EXPECT_TRUE(log_.lines().empty());

    const std::string bad =
        nlohmann::json({{"entries", {localEntry("a"), {{"id", "b"}}}}, {"updatedAt", 0}}).dump();
    defaults_->setBytes("HomeLayout_m2", std::vector<std::uint8_t>(bad.begin(), bad.end()));
    m->loadLayout("m2");
    EXPECT_FALSE(m->layout.get().has_value());
    const auto lines = log_.texts("HomeLayout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("failed to decode layout for m2: ", 0), 0u) << lines[0];
    m->loadLayout("m3");  // nothing stored: no layout, no line
    EXPECT_EQ(log_.texts("HomeLayout").size(), 1u);
}

// A push carries every stored layout (the current one from memory), and only readable
// ones; it goes out with each save.
TEST_F(HomeLayoutTest, APushCarriesEveryServersLayout) {
    storeLayout("m2", HomeLayout{{serverHub("X", 0)}, 77});
    const std::string bad = "{]";
    defaults_->setBytes("HomeLayout_m3", std::vector<std::uint8_t>(bad.begin(), bad.end()));
    auto m = manager("m1", {"A", "B"});
    m->configure(base(), kCloudToken);
    m->moveEntry(1, 0);
    ASSERT_TRUE(waitForLines("HomeLayout", 1));
    EXPECT_EQ(log_.texts("HomeLayout"), std::vector<std::string>{"pushed to cloud"});
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"], "/prefs/home-layout");
    const auto body = nlohmann::json::parse(puts[0]["body"].get<std::string>());
    EXPECT_EQ(body["updated_at"], defaults_->getInt(HomeLayoutManager::kUpdatedAtKey).value());
    const auto& servers = body["value"]["servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers["m1"]["entries"][0]["id"], "B");
    EXPECT_EQ(servers["m2"]["updated_at"], 77);
}

// Adoption replaces the layouts the value names (the current one in memory too), keeps
// the others, and steps the version once.
TEST_F(HomeLayoutTest, AdoptionReplacesNamedServersAndKeepsTheRest) {
    storeLayout("m2", HomeLayout{{serverHub("Y", 0)}, 0});
    auto m = manager("m1", {"A"});
    defaults_->setBool(HomeLayoutManager::kInitialSyncKey, true);
    m->configure(base(), kCloudToken);
    const nlohmann::json cloudX = {
        {"entries",
         {{{"id", "N"}, {"visible", true}, {"sort_order", 4}, {"source", "service"}},
          {{"id", "bad"}, {"visible", true}, {"sort_order", 5}, {"source", "radio"}}}}};
    setCloudValue(HomeLayoutManager::kPrefKey,
                  {{"updated_at", 50}, {"value", {{"servers", {{"m1", cloudX}}}}}});
    m->pullFromCloud();
    ASSERT_TRUE(waitForLines("HomeLayout", 1));
    EXPECT_EQ(log_.texts("HomeLayout"),
              std::vector<std::string>{"adopting server state (1 servers)"});
    EXPECT_EQ(ids(*m), std::vector<std::string>{"N"});
    EXPECT_EQ(orders(*m), std::vector<std::int64_t>{4});  // the received order is kept
    EXPECT_EQ(m->layout.get()->updatedAt, 0);
    EXPECT_EQ(m->version.get(), 1);
    EXPECT_EQ(defaults_->getInt(HomeLayoutManager::kUpdatedAtKey), 50);
    auto other = HomeLayoutManager::create(services());
    other->loadLayout("m2");
    EXPECT_EQ(ids(*other), std::vector<std::string>{"Y"});
    EXPECT_TRUE(requests("PUT").empty());  // adoption pushes nothing
}

}  // namespace
