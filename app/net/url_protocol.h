#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/net/url_request.h"

namespace vorlind {

// How one load that a URL protocol took over goes out: the request as sent, and where its
// connections go. curl's connect-to entries ("host:port:address:port") send the transfer to
// another address while the URL, and so TLS verification and the Host header, keep the
// requested name.
struct UrlLoad {
    UrlRequest request;
    std::vector<std::string> connectTo;
    std::string pinnedHost;  // the name the server's certificate must be valid for
};

// A handler that takes over some of a URL session's requests (Foundation's URL protocol).
// The session asks the registered protocols, newest first, whether they take a request;
// the first that does prepares its load.
//
// Threads: any; a protocol holds no per-load state, so one object serves every load.
class UrlProtocol {
public:
    virtual ~UrlProtocol() = default;

    virtual bool canInit(const UrlRequest& request) const = 0;
    virtual UrlRequest canonicalRequest(const UrlRequest& request) const { return request; }
    // The load of a request it took; none fails the task with BadUrl before anything is
    // sent.
    virtual std::optional<UrlLoad> startLoading(const UrlRequest& request) const = 0;
};

}  // namespace vorlind
