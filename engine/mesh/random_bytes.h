#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane {

// Fills the buffer from the kernel's random source (getrandom), the one source of the
// WebSocket client's handshake keys and frame masks.
void randomBytes(std::uint8_t* out, std::size_t length);

}  // namespace quorvane
