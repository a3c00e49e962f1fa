#include "tests/engine/foundation/http_test_util.h"

namespace vtest {

std::string standinBytes(uint64_t offset, size_t count) {
    constexpr uint64_t kPeriod = 65521;
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        const uint64_t j = (offset + i) % kPeriod;
        out[i] = static_cast<char>(((j * 7) ^ (j >> 8)) & 0xFF);
    }
    return out;
}

}  // namespace vtest
