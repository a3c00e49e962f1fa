/*
 * Converts the fixed cache record between its little-endian bytes and a MetaRecord. Both ways of
 * parsing go through parseMetaHeader, which checks length, magic and sizes first; parseMetaRecord
 * then adds the version rules and the text fields. Output parameters are written only after the
 * checks have passed, so a caller's values survive a failed parse. Encoding does not check the
 * sizes, so the caller has to supply consistent ones.
 */
#include "engine/audio/cache/cache_meta.h"

#include <cstring>

namespace network {

namespace {

// Byte i supplies the bits from 8 * i up, whatever the host's byte order: the bytes 2C 01 give 44
// + 256 = 300. The width must not exceed 8.
uint64_t readLe(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void writeLe(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A NUL-terminated text of a fixed field; the last byte is forced to NUL.
std::string fieldText(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n + 1 < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Copies at most width - 1 bytes and relies on the caller's zeroed buffer for the final NUL: 20
// characters in a 16-byte field keep 15.
void putText(uint8_t* p, size_t width, const std::string& text) {
    const size_t n = text.size() < width - 1 ? text.size() : width - 1;
    std::memcpy(p, text.data(), n);
}

}  // namespace

bool metaSizesConsistent(int64_t totalSize, int64_t cachedBytes) {
    if (cachedBytes < 0 || totalSize < -1) return false;
    if (totalSize > 0 && cachedBytes > totalSize) return false;
    return true;
}

bool parseMetaHeader(const uint8_t* data, size_t length, int64_t& totalSize, int64_t& cachedBytes) {
    if (!data || length < kMetaHeaderBytes || std::memcmp(data, "QDF", 3) != 0) return false;
    const auto total = static_cast<int64_t>(readLe(data + 8, 8));
    const auto cached = static_cast<int64_t>(readLe(data + 16, 8));
    if (!metaSizesConsistent(total, cached)) return false;
    totalSize = total;
    cachedBytes = cached;
    return true;
}

bool parseMetaRecord(const uint8_t* data, size_t length, MetaRecord& out) {
    int64_t total = 0;
    int64_t cached = 0;
    if (!parseMetaHeader(data, length, total, cached)) return false;
    const char digit = static_cast<char>(data[3]);
    const auto number = static_cast<uint32_t>(readLe(data + 4, 4));
    MetaRecord r;
    r.totalSize = total;
    r.cachedBytes = cached;
    if (digit == '3' && number == 3) {
        r.version = 3;
    } else if (digit == '4' && number == 4 && length >= 44) {
        r.version = 4;
    } else if (digit == '5' && number == 5 && length >= kMetaRecordBytes) {
        r.version = 5;
    } else {
        return false;
    }
    // The fields end at 40 + 4 = 44 and 44 + 32 = 76, the lengths required above.
    if (r.version >= 4) {
        r.mediaInfo = fieldText(data + 24, 16);
        r.mediaInfoValue = static_cast<int32_t>(readLe(data + 40, 4));
    }
    if (r.version >= 5) r.contentType = fieldText(data + 44, 32);
    out = std::move(r);
    return true;
}

std::array<uint8_t, kMetaRecordBytes> encodeMetaRecord(const MetaRecord& record) {
    std::array<uint8_t, kMetaRecordBytes> b{};
    std::memcpy(b.data(), "QDF5", 4);
    writeLe(b.data() + 4, kMetaWriteVersion, 4);
    writeLe(b.data() + 8, static_cast<uint64_t>(record.totalSize), 8);
    writeLe(b.data() + 16, static_cast<uint64_t>(record.cachedBytes), 8);
    putText(b.data() + 24, 16, record.mediaInfo);
    writeLe(b.data() + 40, static_cast<uint32_t>(record.mediaInfoValue), 4);
    putText(b.data() + 44, 32, record.contentType);
    return b;
}

}  // namespace network
