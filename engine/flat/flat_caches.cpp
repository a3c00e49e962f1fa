// Caches, sign-out, history, album quality and the companion through the flat interface.

#include <string>

#include "engine/companion/plex_companion.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"
#include "engine/foundation/main_dispatcher.h"

namespace {

using player::flat::engineOf;

}  // namespace

extern "C" {

BriskenClearStats brisken_clear_caches(BriskenEngine* h) {
    BriskenClearStats out{};
    auto* e = engineOf(h);
    if (e == nullptr) return out;
    const auto stats = e->clearAllCaches();
    out.bytes_freed = static_cast<uint64_t>(stats.freedBytes > 0 ? stats.freedBytes : 0);
    out.files_deleted = stats.deletedCount;
    out.files_in_use = stats.protectedCount;
    return out;
}

void brisken_did_clear_caches(BriskenEngine* h) {
    if (auto* e = engineOf(h)) e->didClearCaches();
}

void brisken_clear_for_sign_out(BriskenEngine* h) {
    auto* e = engineOf(h);
    if (e == nullptr) return;
    e->clearForSignOut();
    // Signed out means the engine no longer speaks for the account: drop its token too, so
    // that nothing keeps using it until the next sign-in hands a new one.
    e->setAuthToken("");
}

int32_t brisken_sync_history(BriskenEngine* h) {
    auto* e = player::flat::blockingEngine(h);
    return e != nullptr ? e->syncHistory() : 0;
}

int32_t brisken_get_history_count(BriskenEngine* h) {
    auto* e = engineOf(h);
    return e != nullptr ? e->getHistoryEventCount() : 0;
}

void brisken_album_quality(BriskenEngine* h, const char* machine_id, const char* album_key,
                           char* buffer, int32_t size) {
    if (size <= 0 || buffer == nullptr || album_key == nullptr) return;
    auto* e = player::flat::blockingEngine(h);
    if (e == nullptr) return;
    buffer[0] = '\0';
    player::flat_rules::copyText(
        buffer, size, e->fetchAlbumQuality(machine_id != nullptr ? machine_id : "", album_key));
}

void brisken_start_companion(BriskenEngine* h, int32_t reserved) {
    (void)reserved;
    if (h == nullptr || h->engine() == nullptr) return;
    player::BriskenEngine* e = h->engine();
    const int64_t stored = h->companionPortRaw;
    const std::string configDir = h->configDir;
    h->runOnLoop([e, stored, configDir] {
        auto s = e->defaultSession();
        if (!s) return;
        s->startCompanion();
        auto companion = s->companion();
        const uint16_t port = companion ? companion->port() : 0;
        if (!player::flat_rules::companionPortChanged(port, stored)) return;
        // The next start asks for the port this one got.
        player::dispatchToMain([configDir, port] {
            player::flat::setDefaultInt(configDir, "BriskenCompanionPort", port);
        });
    });
}

}  // extern "C"
