// The start of an MP3 file as outside bytes: the ID3v2 skip and the info-tag reader never
// read past what they are given, and what they report stays within the 12-bit fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/decode/mp3_info_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copies of exactly the input's length, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const uint64_t skip = player::id3v2TagBytes(bytes.data(), bytes.size());
    if (skip != 0 && skip < 10) __builtin_trap();
    const player::Mp3EncoderPadding tag = player::readMp3EncoderPadding(bytes.data(), bytes.size());
    if (tag.delay > 0xFFF || tag.padding > 0xFFF) __builtin_trap();
    if (!tag.found && (tag.delay != 0 || tag.padding != 0)) __builtin_trap();
    if (skip < size) {
        const std::vector<uint8_t> rest(data + skip, data + size);
        (void)player::readMp3EncoderPadding(rest.data(), rest.size());
    }
    return 0;
}
