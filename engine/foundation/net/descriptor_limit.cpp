#include "engine/foundation/net/descriptor_limit.h"

#include <sys/resource.h>

#include <mutex>

namespace player::net {

namespace {
constexpr rlim_t kWanted = 65536;
}  // namespace

std::size_t openDescriptorLimit() {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        // Enough for every server's cap; far beyond, whatever walks all descriptors (a
        // child's start closing what it inherits) would only get slower.
        const rlim_t wanted = limit.rlim_max < kWanted ? limit.rlim_max : kWanted;
        if (limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    });
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace player::net
