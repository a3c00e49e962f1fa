#pragma once

// Copying the engine's browse, search and hub listings into the flat records, whose texts
// live in a store the record owns (released by the matching brisken_free_* function).

#include "engine/flat/brisken_flat.h"
#include "engine/plex/browse_records.h"

namespace player::flat {

// Texts per copied item of each listing kind.
inline constexpr int kBrowseItemTexts = 14;
inline constexpr int kSearchItemTexts = 5;
inline constexpr int kHubOwnTexts = 6;
inline constexpr int kHubTexts = kHubOwnTexts + kBrowseItemTexts * BRISKEN_HUB_ITEMS;

// Each zeroes the record, then fills it and gives it a new store (null when nothing is
// held). An item fetch reports count 1, total 1 and no title, whatever the listing holds.
void copyBrowseResult(const BrowseResult& from, BriskenBrowseResult* out);
void copySingleItem(const BrowseItem& from, BriskenBrowseResult* out);
void copySearchResults(const SearchResults& from, BriskenSearchResults* out);
void copyHubResult(const HubResult& from, BriskenHubResult* out);

// Releases a store made by the copies above.
void freeStore(void*& store);

}  // namespace player::flat
