/*
 * Checks that a parsed byte size is not negative, and compares plain decimal input with the
 * standard library's reading.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/companion/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = player::parseByteSize(text);
    if (bytes && *bytes < 0) __builtin_trap();
    // Plain digits that fit are read as they are, with or without a "b".
    if (size > 0 && size <= 18 && text.find_first_not_of("0123456789") == std::string::npos) {
        // Eighteen nines are still below the int64 maximum of about 9.22e18, so stoll cannot throw
        // here.
        const int64_t expected = std::stoll(std::string(text));
        if (!bytes || *bytes != expected) __builtin_trap();
        const auto withUnit = player::parseByteSize(std::string(text) + "b");
        if (!withUnit || *withUnit != expected) __builtin_trap();
    }
    return 0;
}
