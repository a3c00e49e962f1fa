#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorlind {

// A random (version 4) UUID, the identity of rows in lists.
struct Uuid {
    std::array<uint8_t, 16> bytes{};

    static Uuid random();
    // Lower-case 8-4-4-4-12 hexadecimal form.
    std::string text() const;
    bool operator==(const Uuid&) const = default;
};

}  // namespace vorlind
