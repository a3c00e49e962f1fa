// Browse, search and hubs through the flat interface: records of fixed capacity whose texts
// live in a store the record owns.

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_records.h"

extern "C" {

void brisken_free_browse_result(BriskenBrowseResult* result) {
    if (result != nullptr && result->store != nullptr) player::flat::freeStore(result->store);
}

void brisken_free_search_results(BriskenSearchResults* results) {
    if (results != nullptr && results->store != nullptr) player::flat::freeStore(results->store);
}

void brisken_free_hub_result(BriskenHubResult* result) {
    if (result != nullptr && result->store != nullptr) player::flat::freeStore(result->store);
}

}  // extern "C"
