// The account's servers, the current server and library, and the per-server address and token
// through the flat interface.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"

namespace {

using player::flat::sessionOf;

// Copies into malloc memory, terminator included, because brisken_free_servers gives each text
// back with std::free. A failed allocation yields null, which std::free accepts.
char* serverText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A zero-filled array of the servers with copied texts; null when there are none.
int32_t handOutServers(const std::vector<player::ServerInfo>& servers, BriskenServer** out) {
    // Returns before `out` is written when the list is empty, which is why both callers set it to
    // null first.
    if (servers.empty()) return 0;
    auto* array = static_cast<BriskenServer*>(std::calloc(servers.size(), sizeof(BriskenServer)));
    if (array == nullptr) return 0;
    for (size_t i = 0; i < servers.size(); ++i) {
        array[i].name = serverText(servers[i].name);
        array[i].machine_id = serverText(servers[i].machineId);
        array[i].source_title = serverText(servers[i].sourceTitle);
        array[i].owned = servers[i].owned;
        array[i].service = servers[i].service;
        array[i].connected = servers[i].connected;
    }
    *out = array;
    return static_cast<int32_t>(servers.size());
}

// Parks the text in a string the handle owns, so the pointer outlives this call. It holds until
// the same slot is written again, and the caller must not free it.
const char* intoSlot(std::string& slot, std::string text) {
    slot = std::move(text);
    return slot.c_str();
}

}  // namespace

extern "C" {

// The caller owns the array and returns it to brisken_free_servers with the count given here.
// Without a session the answer is 0 and `*out` keeps its old value, so go by the count.
int32_t brisken_get_servers(BriskenEngine* h, BriskenServer** out) {
    if (out == nullptr) return 0;
    auto s = player::flat::blockingSession(h);
    if (!s) return 0;
    *out = nullptr;
    return handOutServers(s->getServers(), out);
}

int32_t brisken_refresh_servers(BriskenEngine* h, BriskenServer** out) {
    if (out == nullptr) return 0;
    auto s = player::flat::blockingSession(h);
    if (!s) return 0;
    *out = nullptr;
    return handOutServers(s->refreshServers(), out);
}

bool brisken_connect_server(BriskenEngine* h, const char* machine_id) {
    if (machine_id == nullptr) return false;
    auto s = player::flat::blockingSession(h);
    return s && s->connectServer(machine_id);
}

const char* brisken_get_connected_server_id(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? intoSlot(h->connectedServerId, s->getConnectedServerId()) : "";
}

const char* brisken_get_machine_id(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? intoSlot(h->machineId, s->getMachineId()) : "";
}

const char* brisken_get_section_key(BriskenEngine* h) {
    auto s = player::flat::blockingSession(h);
    return s ? intoSlot(h->sectionKey, s->getSectionKey()) : "";
}

// One slot serves all servers: asking for a second machine id overwrites the text returned for the
// first, so copy it before the next call.
const char* brisken_get_server_url_for(BriskenEngine* h, const char* machine_id) {
    if (machine_id == nullptr) return "";
    // A server with no address yet gets a connection search in the background.
    auto s = sessionOf(h);
    return s ? intoSlot(h->serverUrlFor, s->getServerUrlFor(machine_id)) : "";
}

const char* brisken_get_auth_token_for(BriskenEngine* h, const char* machine_id) {
    if (machine_id == nullptr) return "";
    auto s = sessionOf(h);
    return s ? intoSlot(h->authTokenFor, s->getAuthTokenFor(machine_id)) : "";
}

// A null id is passed on as empty text rather than ignored, unlike the null key in
// brisken_select_library.
void brisken_set_preferred_server(BriskenEngine* h, const char* machine_id) {
    if (auto s = sessionOf(h)) s->setPreferredServer(machine_id != nullptr ? machine_id : "");
}

void brisken_select_library(BriskenEngine* h, const char* section_key) {
    if (section_key == nullptr) return;
    if (auto s = sessionOf(h)) s->selectLibrary(section_key);
}

int32_t brisken_fetch_libraries(BriskenEngine* h, BriskenLibrary* out, int32_t max) {
    if (out == nullptr || max <= 0) return 0;
    auto s = player::flat::blockingSession(h);
    if (!s) return 0;
    const std::vector<player::LibraryInfo> libs = s->fetchLibraries();
    size_t n = libs.size();
    // The cast keeps its value because max was checked to be positive. With 12 libraries and max
    // 5, n becomes 5, and the store size can lower it further; records from n on are left
    // untouched.
    if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
    if (n > BRISKEN_LIBRARY_STORE) n = BRISKEN_LIBRARY_STORE;
    player::FlatTextStore& store = h->libraryStore;
    for (size_t i = 0; i < n; ++i) {
        // Each record takes four slots in a row, so record 2 uses 8 to 11. The texts stay in the
        // handle's store and hold until a later fetch refills those slots.
        out[i].server_name = store.put(4 * i, libs[i].serverName);
        out[i].section_key = store.put(4 * i + 1, libs[i].key);
        out[i].section_title = store.put(4 * i + 2, libs[i].title);
        out[i].source_title = store.put(4 * i + 3, libs[i].sourceTitle);
        out[i].owned = libs[i].owned;
    }
    return static_cast<int32_t>(n);
}

}  // extern "C"
