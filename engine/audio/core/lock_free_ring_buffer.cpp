/*
 * Logs a ring's failed allocation from a plain function, so the template's header needs no logger
 * include.
 */
#include "engine/audio/core/lock_free_ring_buffer.h"

#include "engine/foundation/logger.h"

void logRingAllocationFailure(size_t bytes, bool largeMemory) {
    logError("LockFreeRingBuffer", "Failed to allocate %d bytes for %s", static_cast<int>(bytes),
             largeMemory ? "large memory" : "default memory");
}
