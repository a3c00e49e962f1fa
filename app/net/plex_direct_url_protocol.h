#pragma once

#include <optional>
#include <string>

#include "app/net/url_protocol.h"

namespace vorlind {

class UrlSession;

// Sends the app's HTTPS requests for Plex direct-connection names of private addresses
// ("192-168-1-20.<hash>.plex.direct") straight to the address the name spells, without
// asking a resolver, which on many home networks refuses to answer for such names (DNS
// rebinding protection). The transfer keeps the requested name in its URL: curl connects to
// the address through a connect-to entry, and TLS still requires the server's certificate
// to be valid for the name (verification is never switched off).
//
// Threads: any; the protocol holds no per-load state.
class PlexDirectURLProtocol final : public UrlProtocol {
public:
    // Marks a request this protocol has already prepared; any value makes canInit refuse.
    static constexpr const char* kHandledKey = "com.brisken.PlexDirectURLProtocol.handled";

    // Registers one protocol object with the process-wide shared session, once per process
    // (later calls do nothing). The app shell calls it first thing at launch.
    static void registerOnce();
    // Registers a protocol object with `session` (a session of a test, or of the shell).
    static void registerWith(UrlSession& session);

    bool canInit(const UrlRequest& request) const override;
    std::optional<UrlLoad> startLoading(const UrlRequest& request) const override;

    static std::optional<std::string> plexDirectIPv4(const std::string& host);
    static bool isNonPublicIPv4(const std::string& address);
};

}  // namespace vorlind
