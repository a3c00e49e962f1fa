/*
 * Hashes the text with OpenSSL's one-shot SHA256() and spells each digest byte as two hex digits.
 */
#include "engine/foundation/sha256.h"

#include <openssl/sha.h>

namespace player {

std::string sha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(SHA256_DIGEST_LENGTH * 2, '0');
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        // The high half comes first: byte 0xa7 becomes 'a' then '7'.
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace player
