#pragma once

// Memory buffers of the expression language (`megabuf`, `gmegabuf`): 128 lazily
// allocated blocks of 65,536 doubles. A buffer is used by one thread at a time; the
// block table changes only inside the host lock (see `expr_eval_memory_host_lock_mutex`).

#include <cstdint>

inline constexpr uint32_t kXevBlockCount = 128;
inline constexpr uint32_t kXevBlockSize = 65536;
inline constexpr uint32_t kXevMaxElements = kXevBlockCount * kXevBlockSize;  // 8,388,608

struct xev_memory_buffer {
    double* blocks[kXevBlockCount];
    uint32_t blockLimit;  // blocks this buffer may hold; 0: all of them
    uint32_t blocksHeld;
};

// Caps the number of blocks the buffer may ever hold at once; a touch of a further block
// addresses nothing (reads give 0, writes are lost), as an index out of range does.
void xev_memory_set_block_limit(xev_memory_buffer* buffer, uint32_t blocks) noexcept;

// Host hooks around every change of a block table.
void expr_eval_memory_host_lock_mutex();
void expr_eval_memory_host_unlock_mutex();

xev_memory_buffer* xev_memory_create_buffer();
void xev_memory_destroy_buffer(xev_memory_buffer* buffer);
void xev_memory_free(xev_memory_buffer* buffer);
xev_memory_buffer* xev_memory_global();
void xev_memory_destroy_global();

// The element's address, allocating its block on first touch; null when the index
// addresses nothing, the buffer is null or the block cannot be had.
double* xev_memory_allocate(xev_memory_buffer* buffer, uint32_t index) noexcept;

// `memcpy` and `memset` of the language; the last three arguments are addresses of
// values, and both return the destination argument.
double* xev_memory_copy(xev_memory_buffer* buffer, double* dest, double* src,
                        double* count) noexcept;
double* xev_memory_set(xev_memory_buffer* buffer, double* dest, double* value,
                       double* count) noexcept;
void xev_memory_free_block(xev_memory_buffer* buffer, uint32_t index) noexcept;
