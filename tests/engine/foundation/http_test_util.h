#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/http_event_loop.h"

namespace vtest {

// The bytes the stand-in serves for /bytes/<n>, from `offset` on: a function of the
// offset only, with a prime period, so a misplaced range shows as different bytes.
std::string standinBytes(uint64_t offset, size_t count);

// Threads in this process now (from /proc/self/status).
int processThreadCount();

// What one post reported.
struct HttpOutcome {
    int calls = 0;
    bool ok = false;
    platform::HttpResponse response;
    std::string body;
    std::string error;
    int status = -1;
};

// Collects the outcomes of n posts; callbacks may run on any thread.
class HttpOutcomes {
public:
    explicit HttpOutcomes(size_t n) : items_(n) {}
    platform::HttpEventLoop::ResponseCallback onResponse(size_t i);
    platform::HttpEventLoop::ErrorCallback onError(size_t i);
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    HttpOutcome at(size_t i);
    size_t done();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<HttpOutcome> items_;
    size_t done_ = 0;
};

// One row of the completion contract every HttpEventLoop keeps, against the stand-in.
struct ContractCase {
    std::string path;
    bool ok;
    std::string error;
    int status;
    std::string body;
};
std::vector<ContractCase> completionContractCases();

}  // namespace vtest
