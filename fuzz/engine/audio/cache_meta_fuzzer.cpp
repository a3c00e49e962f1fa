// ".meta" records as a damaged or hostile cache folder may hold them: a record that parses
// has sizes a sound download could leave, and re-encoding it reads back the same.
#include <cstddef>
#include <cstdint>

#include "engine/audio/cache/cache_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t total = 0, cached = 0;
    if (network::parseMetaHeader(data, size, total, cached) &&
        !network::metaSizesConsistent(total, cached))
        __builtin_trap();
    network::MetaRecord record;
    if (!network::parseMetaRecord(data, size, record)) return 0;
    if (!network::metaSizesConsistent(record.totalSize, record.cachedBytes)) __builtin_trap();
    const auto encoded = network::encodeMetaRecord(record);
    network::MetaRecord again;
    if (!network::parseMetaRecord(encoded.data(), encoded.size(), again)) __builtin_trap();
    if (again.totalSize != record.totalSize || again.cachedBytes != record.cachedBytes ||
        again.contentType != record.contentType || again.mediaInfo != record.mediaInfo ||
        again.mediaInfoValue != record.mediaInfoValue)
        __builtin_trap();
    return 0;
}
