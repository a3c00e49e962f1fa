#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace network {

// The fixed 76-byte ".meta" record kept beside every ".cache" data file: it says how
// large the whole track is, how much of the data file is a valid downloaded prefix and
// what content type the server announced. Numbers are little-endian. Versions 3 (24
// bytes), 4 (44 bytes) and 5 (76 bytes) are read; only version 5 is written.
inline constexpr size_t kMetaRecordBytes = 76;
inline constexpr size_t kMetaHeaderBytes = 24;
inline constexpr uint32_t kMetaWriteVersion = 5;

struct MetaRecord {
    uint32_t version = kMetaWriteVersion;
    int64_t totalSize = -1;  // 0 or negative: not yet known
    int64_t cachedBytes = 0;
    std::string mediaInfo;  // at most 15 characters are stored
    int32_t mediaInfoValue = 0;
    std::string contentType;  // at most 31 characters are stored

    // totalSize known and the prefix reaches it.
    bool complete() const { return totalSize > 0 && cachedBytes >= totalSize; }
};

// Sizes a record may carry: a prefix that is negative, a total below the "unknown" value
// -1, or a prefix longer than a known total cannot come from a sound download, so such a
// record is treated as damaged rather than trusted for offsets.
bool metaSizesConsistent(int64_t totalSize, int64_t cachedBytes);

// Parses `length` bytes read from a record file. False for a short record, wrong magic,
// a version digit and number that disagree, a record too short for its version, or sizes
// that fail metaSizesConsistent.
bool parseMetaRecord(const uint8_t* data, size_t length, MetaRecord& out);

// Only the header (magic, sizes) of at least kMetaHeaderBytes bytes; the version is not
// checked. False when short, of the wrong magic or of inconsistent sizes.
bool parseMetaHeader(const uint8_t* data, size_t length, int64_t& totalSize, int64_t& cachedBytes);

// The version 5 record of `record` (its version field is ignored).
std::array<uint8_t, kMetaRecordBytes> encodeMetaRecord(const MetaRecord& record);

}  // namespace network
