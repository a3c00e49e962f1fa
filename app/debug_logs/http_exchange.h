#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorlind {

// One blocking HTTP exchange of the app's own (the debug-log upload and its user lookup),
// on curl with peer verification on, reporting upload progress.
struct HttpExchangeRequest {
    std::string method = "GET";  // GET or POST
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent for POST
    long timeoutMs = 30000;
    std::string extraCaPem;  // further trusted certificates (a private authority)
};

struct HttpExchangeResult {
    bool answered = false;  // an HTTP reply arrived (any status)
    std::string error;      // the transfer's failure, when none arrived
    long status = 0;
    std::string body;
};

// Threads: any; blocks the calling thread until the exchange ends. `onUploadProgress`
// receives sent / expected (at most 1) on that thread while the body goes out, and only when
// the expected size is known.
HttpExchangeResult performHttpExchange(const HttpExchangeRequest& request,
                                       const std::function<void(double)>& onUploadProgress = {});

}  // namespace vorlind
