/*
 * Hands the overlay feed lookups into the session, run when called, so they give the current
 * receiver, server address, token and cache instead of copies from build time.
 */
#include "engine/session/brisken_session.h"

namespace player {

// ---- Overlay feed ----

OverlayFeed::Sources BriskenSession::overlaySources() {
    OverlayFeed::Sources sources;
    sources.receiver = [this] { return ovraReceiver(); };
    sources.serverUrlFor = [this](const std::string& id) { return getServerUrlFor(id); };
    sources.tokenFor = [this](const std::string& id) { return getAuthTokenFor(id); };
    sources.companionUrlFor = [this](const std::string& uuid) {
        // Stays empty when there is no bridge to ask.
        std::string url;
        withMeshBridge([&](QuorvaneBridge* bridge) {
            if (bridge) url = bridge->companionUrlForUuid(uuid);
        });
        return url;
    };
    sources.cache = [this] { return engine_ ? engine_->appStateCache() : nullptr; };
    return sources;
}

}  // namespace player
