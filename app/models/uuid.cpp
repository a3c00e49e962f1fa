/*
 * Makes random row ids from one generator shared by the whole process, and writes ids as text.
 */
#include "app/models/uuid.h"

#include <mutex>
#include <random>

namespace vorlind {

Uuid Uuid::random() {
    // Seeded once from the system's entropy; rows need distinct ids, not secret ones.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    Uuid id;
    {
        // Drawing changes the generator's state, so threads must take turns.
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t high = generator();
        const uint64_t low = generator();
        for (int i = 0; i < 8; ++i) {
            // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
            id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
            id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
        }
    }
    // Keeps the low four bits, so 0xAB becomes 0x4B.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

std::string Uuid::text() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 make 32 digits plus 4 dashes, the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace vorlind
