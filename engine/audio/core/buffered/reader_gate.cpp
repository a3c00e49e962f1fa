#include "engine/audio/core/buffered/reader_gate.h"

#include <thread>

namespace player {

void ReaderGate::waitForReader() {
    // Only the holder waits, and only for the rest of one read.
    while (readerInside_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

}  // namespace player
