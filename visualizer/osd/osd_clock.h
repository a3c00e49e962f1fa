#pragma once

#include <cstdint>

namespace visualizer::osd {

// Milliseconds of the steady clock since the first call in the process (which returns 0).
// Every time the overlay's model and painter see comes from it. Any thread.
uint64_t osdNowMs();

}  // namespace visualizer::osd
