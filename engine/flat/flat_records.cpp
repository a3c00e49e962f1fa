/*
 * Turns browse, search and hub listings into fixed-size C records whose texts live in a separate
 * store. Each copy zeroes the record, makes a store with enough slots for the items that fit, then
 * puts each text in a slot of its own and keeps the returned pointer in the record. Search and hub
 * copies with nothing to hold stop early and leave the store null. The record owns its store, so
 * its texts last until freeStore. Slot counts and put calls must change together.
 */
#include "engine/flat/flat_records.h"

#include <algorithm>
#include <cstring>

#include "engine/flat/flat_text_store.h"

namespace player::flat {
namespace {

FlatTextStore* newStore(size_t slots) { return slots ? new FlatTextStore(slots) : nullptr; }

// The item's texts go to slots first..first+13; its record points at them.
void copyBrowseItemTo(const BrowseItem& item, FlatTextStore& store, size_t first,
                      BriskenBrowseItem& out) {
    // Must end at first + kBrowseItemTexts: one more put would land in the next item's first slot,
    // or beyond the store after the last item.
    size_t s = first;
    out.key = store.put(s++, item.ratingKey);
    out.type = static_cast<uint8_t>(item.type);
    out.title = store.put(s++, item.title);
    out.subtitle = store.put(s++, item.subtitle);
    out.thumb = store.put(s++, item.thumb);
    out.parent_key = store.put(s++, item.parentRatingKey);
    out.grandparent_key = store.put(s++, item.grandparentRatingKey);
    out.library_section_id = store.put(s++, item.librarySectionId);
    out.duration_ms = item.duration;
    out.year = item.year;
    out.index = item.index;
    out.parent_index = item.parentIndex;
    out.leaf_count = item.leafCount;
    out.view_count = item.viewCount;
    out.rating_count = item.ratingCount;
    out.last_viewed_at = item.lastViewedAt;
    out.added_at = item.addedAt;
    out.original_title = store.put(s++, item.originalTitle);
    out.format = store.put(s++, item.format);
    out.subformat = store.put(s++, item.subformat);
    out.user_rating = item.userRating;
    out.disabled = item.disabled;
    out.explicit_content = item.isExplicit;
    out.originally_available_at = store.put(s++, item.originallyAvailableAt);
    out.source = store.put(s++, item.source);
    out.quality = store.put(s++, formatQualityLabel(item.media));
    out.parent_title = store.put(s++, item.parentTitle);
}

// Moves the caller's slot on by five per item, so the next group carries on where this one
// stopped.
int32_t copySearchGroup(const std::vector<BrowseItem>& items, FlatTextStore& store, size_t& slot,
                        BriskenSearchItem* out) {
    const auto n = static_cast<int32_t>(
        std::min<size_t>(items.size(), static_cast<size_t>(BRISKEN_SEARCH_GROUP_ITEMS)));
    for (int32_t i = 0; i < n; ++i) {
        const BrowseItem& item = items[static_cast<size_t>(i)];
        BriskenSearchItem& rec = out[i];
        rec.key = store.put(slot++, item.ratingKey);
        rec.type = static_cast<uint8_t>(item.type);
        rec.title = store.put(slot++, item.title);
        // A track with an original title shows that in place of its subtitle; items of other types
        // keep their subtitle even when they have an original title.
        const bool ownArtist = item.type == MetadataType::Track && !item.originalTitle.empty();
        rec.subtitle = store.put(slot++, ownArtist ? item.originalTitle : item.subtitle);
        rec.thumb = store.put(slot++, item.thumb);
        rec.source = store.put(slot++, item.source);
        rec.duration_ms = item.duration;
        rec.leaf_count = item.leafCount;
    }
    return n;
}

// Must cap as copySearchGroup does, as the store is sized from this count.
size_t searchCount(const std::vector<BrowseItem>& items) {
    return std::min<size_t>(items.size(), static_cast<size_t>(BRISKEN_SEARCH_GROUP_ITEMS));
}

}  // namespace

// The memset drops any store pointer still in the record, so an earlier store must be freed first.
// The total is the listing's own figure and may differ from count.
void copyBrowseResult(const BrowseResult& from, BriskenBrowseResult* out) {
    std::memset(out, 0, sizeof *out);
    const auto count = static_cast<int32_t>(
        std::min<size_t>(from.items.size(), static_cast<size_t>(BRISKEN_BROWSE_ITEMS)));
    // One slot past the items holds the title: three items give 14 * 3 + 1 = 43 slots, with the
    // title in slot 42. An empty listing still gets a store, for its title.
    const auto slots = static_cast<size_t>(kBrowseItemTexts * count + 1);
    auto* store = new FlatTextStore(slots);
    for (int32_t i = 0; i < count; ++i)
        copyBrowseItemTo(from.items[static_cast<size_t>(i)], *store,
                         static_cast<size_t>(kBrowseItemTexts * i), out->items[i]);
    out->count = count;
    out->total = from.totalSize;
    out->title = store->put(slots - 1, from.title);
    out->store = store;
}

void copySingleItem(const BrowseItem& from, BriskenBrowseResult* out) {
    std::memset(out, 0, sizeof *out);
    auto* store = new FlatTextStore(kBrowseItemTexts);
    copyBrowseItemTo(from, *store, 0, out->items[0]);
    out->count = 1;
    out->total = 1;
    out->store = store;
}

void copySearchResults(const SearchResults& from, BriskenSearchResults* out) {
    std::memset(out, 0, sizeof *out);
    const size_t items = searchCount(from.artists) + searchCount(from.albums) +
                         searchCount(from.tracks) + searchCount(from.playlists);
    FlatTextStore* store = newStore(items * kSearchItemTexts);
    if (store == nullptr) return;
    // One running slot goes through the four groups in turn: two artists and one album need 15
    // slots, the artists in 0 to 9 and the album in 10 to 14.
    size_t slot = 0;
    out->artist_count = copySearchGroup(from.artists, *store, slot, out->artists);
    out->album_count = copySearchGroup(from.albums, *store, slot, out->albums);
    out->track_count = copySearchGroup(from.tracks, *store, slot, out->tracks);
    out->playlist_count = copySearchGroup(from.playlists, *store, slot, out->playlists);
    out->store = store;
}

void copyHubResult(const HubResult& from, BriskenHubResult* out) {
    std::memset(out, 0, sizeof *out);
    const auto hubCount =
        static_cast<int32_t>(std::min<size_t>(from.size(), static_cast<size_t>(BRISKEN_HUBS)));
    FlatTextStore* store = newStore(static_cast<size_t>(kHubTexts * hubCount));
    if (store == nullptr) return;
    // The hubs' own texts come first, then the item blocks. With two hubs, own texts fill slots 0
    // to 11 and the items begin at 12.
    const auto itemBase = static_cast<size_t>(kHubOwnTexts * hubCount);
    for (int32_t i = 0; i < hubCount; ++i) {
        const Hub& hub = from[static_cast<size_t>(i)];
        BriskenHub& rec = out->hubs[i];
        size_t s = static_cast<size_t>(kHubOwnTexts * i);
        rec.hub_identifier = store->put(s++, hub.hubIdentifier);
        rec.title = store->put(s++, hub.title);
        rec.type = store->put(s++, hub.type);
        rec.key = store->put(s++, hub.key);
        rec.style = store->put(s++, hub.style);
        rec.machine_id = store->put(s++, hub.machineId);
        const auto items = static_cast<int32_t>(
            std::min<size_t>(hub.items.size(), static_cast<size_t>(BRISKEN_HUB_ITEMS)));
        // Each hub has a block for BRISKEN_HUB_ITEMS items even when it holds fewer, so the
        // block's start does not depend on the hubs before it.
        const size_t first =
            itemBase + static_cast<size_t>(kBrowseItemTexts * BRISKEN_HUB_ITEMS * i);
        for (int32_t j = 0; j < items; ++j)
            copyBrowseItemTo(hub.items[static_cast<size_t>(j)], *store,
                             first + static_cast<size_t>(kBrowseItemTexts * j), rec.items[j]);
        rec.item_count = items;
        rec.more = hub.more;
    }
    out->hub_count = hubCount;
    out->store = store;
}

// Takes the pointer by reference to clear it, so a second call deletes null, which does nothing.
// The cast back is needed for the store's destructor to run.
void freeStore(void*& store) {
    delete static_cast<FlatTextStore*>(store);
    store = nullptr;
}

}  // namespace player::flat
