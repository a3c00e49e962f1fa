/*
 * Supplies what the HTTP loop tests compare against: a computable byte pattern, a thread count, a
 * collector of callback results and the table of expected outcomes. Callbacks fill numbered slots
 * under one mutex, and the test thread waits on the condition variable before reading copies of
 * them.
 */
#include "tests/engine/foundation/http_test_util.h"

#include <fstream>

namespace vtest {

std::string standinBytes(uint64_t offset, size_t count) {
    constexpr uint64_t kPeriod = 65521;
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // Each byte depends only on its absolute offset. Offset 300 gives 2100 ^ 1 = 0x835, hence
        // 0x35; offset 65521 wraps to 0.
        const uint64_t j = (offset + i) % kPeriod;
        out[i] = static_cast<char>(((j * 7) ^ (j >> 8)) & 0xFF);
    }
    return out;
}

int processThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "Threads:") {
            int n = 0;
            in >> n;
            return n;
        }
    }
    return -1;
}

platform::HttpEventLoop::ResponseCallback HttpOutcomes::onResponse(size_t i) {
    // The callback holds a bare pointer to the collector, which must therefore outlive every post
    // using it.
    return [this, i](const platform::HttpResponse& r, const std::string& body) {
        std::lock_guard<std::mutex> lock(m_);
        auto& o = items_[i];
        ++o.calls;
        o.ok = true;
        o.response = r;
        o.body = body;
        ++done_;
        cv_.notify_all();
    };
}

platform::HttpEventLoop::ErrorCallback HttpOutcomes::onError(size_t i) {
    return [this, i](const std::string& text, int status) {
        std::lock_guard<std::mutex> lock(m_);
        auto& o = items_[i];
        // Counted rather than flagged, so a post that completes twice shows up as 2.
        ++o.calls;
        o.error = text;
        o.status = status;
        ++done_;
        cv_.notify_all();
    };
}

bool HttpOutcomes::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    // Returns false if the limit passes first; with no slots it returns true at once.
    return cv_.wait_for(lock, limit, [&] { return done_ >= items_.size(); });
}

HttpOutcome HttpOutcomes::at(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    return items_[i];
}

size_t HttpOutcomes::done() {
    std::lock_guard<std::mutex> lock(m_);
    return done_;
}

std::vector<ContractCase> completionContractCases() {
    return {
        {"/bytes/1000", true, "", 200, standinBytes(0, 1000)},
        {"/status/204", true, "", 204, ""},
        {"/redirect/2?to=/bytes/10", true, "", 200, standinBytes(0, 10)},
        {"/status/304", false, "HTTP 304", 304, ""},
        {"/status/404", false, "HTTP 404", 404, ""},
        {"/status/500", false, "HTTP 500", 500, ""},
        {"/redirect/6", false, "Number of redirects hit maximum amount", 0, ""},
        // curl's own text for it is "Out of memory".
        {"/bytes/16?header_bytes=2097152", false, "Reply header too large", 0, ""},
    };
}

}  // namespace vtest
