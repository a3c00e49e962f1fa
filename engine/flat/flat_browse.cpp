// Browse, search and hubs through the flat interface: records of fixed capacity whose texts
// live in a store the record owns.

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_records.h"

extern "C" {

// Asks the server (blocking) whether the artist has a station, so the host can offer its
// radio; a null machine id means the current server.
bool brisken_has_artist_radio(BriskenEngine* h, const char* artist_key, const char* machine_id) {
    if (artist_key == nullptr) return false;
    auto s = player::flat::blockingSession(h);
    return s && s->hasArtistRadio(artist_key, machine_id != nullptr ? machine_id : "");
}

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
