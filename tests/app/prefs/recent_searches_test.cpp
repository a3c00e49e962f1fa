/*
 * Tests how a recent search list is read from JSON, loaded from the stored settings and adopted
 * from a cloud value. The pure conversion is checked first, with one damaged element between two
 * good ones; the store tests then feed the same kind of elements through the settings and through
 * a pull. In all three a list counts as a whole, so a single bad element rejects it. The cloud
 * test runs three pulls on one store, each building on the list and log lines left by the one
 * before.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/prefs/recent_search_item.h"
#include "app/prefs/recent_searches_manager.h"
#include "tests/app/prefs/cloud_fixture.h"

namespace {

using Recent = vorlind::RecentSearchesManager;

// Equal numbers give equal items and different numbers differ in key, title, thumbPath and
// addedAt, so tests can compare whole items and spot a repeat.
nlohmann::json itemJson(int i) {
    return {{"key", "/library/metadata/" + std::to_string(i)},
            {"type", 9},
            {"title", "Album " + std::to_string(i)},
            {"subtitle", "Artist"},
            {"thumbPath", "/t/" + std::to_string(i)},
            {"machineId", "m1"},
            {"addedAt", 1700000000 + i}};
}

struct ReadCase {
    const char* name;
    nlohmann::json element;  // one element, with the other valid ones around it
    bool readable;
};

// Reading is all or nothing: one element with a missing member, a member of the wrong type
// or a kind code outside 0 … 255 makes the whole list unreadable; other members are ignored.
TEST(RecentSearchItems, ReadingIsAllOrNothing) {
    auto with = [](const char* member, nlohmann::json value) {
        nlohmann::json e = itemJson(5);
        // A discarded value stands for "leave the member out"; a null could not, since it would be
        // stored as a member holding null.
        if (value.is_discarded()) {
            e.erase(member);
        } else {
            e[member] = std::move(value);
        }
        return e;
    };
    const nlohmann::json gone = nlohmann::json(nlohmann::json::value_t::discarded);
    const ReadCase cases[] = {
        {"valid", itemJson(5), true},
        {"extra member", with("rating", 5), true},
        {"type 255", with("type", 255), true},
        {"type 300", with("type", 300), false},
        {"type -1", with("type", -1), false},
        {"type text", with("type", "9"), false},
        {"no addedAt", with("addedAt", gone), false},
        {"addedAt fraction", with("addedAt", 1.5), false},
        {"title number", with("title", 3), false},
        {"no machineId", with("machineId", gone), false},
        {"not an object", nlohmann::json::array(), false},
    };
    for (const auto& c : cases) {
        // The valid neighbours expose a reader that merely skips the bad element: it would return
        // a list of 2 where no list at all is expected.
        const nlohmann::json list = {itemJson(1), c.element, itemJson(2)};
        const auto items = vorlind::recentSearchItemsFromJson(list);
        ASSERT_EQ(items.has_value(), c.readable) << c.name;
        if (items) {
            EXPECT_EQ(items->size(), 3u) << c.name;
        }
    }
    // The explicit array() matters for a single element, because plain braces around one JSON
    // value may be taken as a copy of that value instead of a list of one.
    const auto items = vorlind::recentSearchItemsFromJson(nlohmann::json::array({itemJson(1)}));
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(vorlind::recentSearchItemJson(items->front()), itemJson(1));
    EXPECT_EQ(items->front().identity(), "m1:/library/metadata/1");
}

class RecentSearchesTest : public vtest::CloudStoreTest {
protected:
    // Stores the list as the bytes of its JSON text, the form in which the store expects it under
    // this key.
    void storeItems(const nlohmann::json& list) {
        const std::string text = list.dump();
        defaults_->setBytes(Recent::kItemsKey, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(RecentSearchesTest, StoredItemsLoadWholeOrNotAtAll) {
    storeItems({itemJson(1), itemJson(2)});
    EXPECT_EQ(Recent::create(services())->items.get().size(), 2u);
    auto bad = itemJson(3);
    // 300 does not fit in 8 bits; cut down it would pass as 44, so the reader has to check the
    // range before narrowing.
    bad["type"] = 300;
    storeItems({itemJson(1), bad});
    EXPECT_TRUE(Recent::create(services())->items.get().empty());
    // A text value where bytes are expected, and not JSON either: the store starts empty.
    defaults_->setString(Recent::kItemsKey, "not data");
    EXPECT_TRUE(Recent::create(services())->items.get().empty());
    // None of the unreadable values above leaves a log line.
    EXPECT_EQ(log_.count(), 0u);
}

// A cloud list is adopted whole and in order, longer than 20 and with repeats, and stored;
// one bad element changes nothing but the change time.
TEST_F(RecentSearchesTest, CloudListsAreAdoptedWhole) {
    defaults_->setBool(Recent::kInitialSyncKey, true);
    auto store = Recent::create(services());
    store->configure(base(), kCloudToken);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 24; ++i) list.push_back(itemJson(i));
    // Items 0 to 23 take indexes 0 to 23, so this repeat of item 3 lands at index 24 and makes 25.
    list.push_back(itemJson(3));  // the same item twice
    setCloudValue(Recent::kPrefKey, {{"updated_at", 10}, {"value", {{"items", list}}}});
    store->pullFromCloud();
    // The log line is the signal that the pull was handled; the expected count grows by one with
    // each pull.
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 1));
    EXPECT_EQ(log_.texts(Recent::kLogTag),
              std::vector<std::string>{"adopting server state (25 items)"});
    ASSERT_EQ(store->items.get().size(), 25u);
    EXPECT_EQ(store->items.get()[3], store->items.get()[24]);
    EXPECT_EQ(Recent::create(services())->items.get().size(), 25u);  // stored as well
    EXPECT_EQ(store->makeCloudValue(), nlohmann::json({{"items", list}}));

    auto bad = itemJson(99);
    bad.erase("addedAt");
    setCloudValue(Recent::kPrefKey,
                  {{"updated_at", 20}, {"value", {{"items", {itemJson(1), bad}}}}});
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 2));
    // Keeping just the good element would leave 1 item here, not 25.
    EXPECT_EQ(store->items.get().size(), 25u);
    EXPECT_EQ(defaults_->getInt(Recent::kUpdatedAtKey), 20);

    // "items" that is not an array of objects counts as 0 in the line and is not adopted.
    setCloudValue(Recent::kPrefKey, {{"updated_at", 30}, {"value", {{"items", {1, 2}}}}});
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 3));
    EXPECT_EQ(log_.texts(Recent::kLogTag).back(), "adopting server state (0 items)");
    EXPECT_EQ(store->items.get().size(), 25u);
}

}  // namespace
