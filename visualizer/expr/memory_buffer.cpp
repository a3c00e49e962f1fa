/*
 * Stores the expression language's memory as a table of blocks that are allocated, zeroed, on
 * first touch. Single-cell access, copy and fill all reach their blocks through `blockOf`, which
 * takes the host lock only when a block is absent and enforces the buffer's block limit. Freeing a
 * buffer's blocks takes the same lock. One process-wide buffer is created on first request and
 * lives until it is explicitly destroyed.
 */
#include "visualizer/expr/memory_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "visualizer/expr/numeric.h"

namespace {

// Not recursive: code holding it must not call `blockOf` for an absent block, or `freeBlocks`, as
// both lock it themselves.
std::mutex gHostMutex;
std::atomic<xev_memory_buffer*> gGlobalBuffer{nullptr};

// `block` must be below `kXevBlockCount`; the callers ensure this by checking positions against
// `kXevMaxElements`.
double* blockOf(xev_memory_buffer* buffer, uint32_t block) noexcept {
    double* b = buffer->blocks[block];
    if (b) return b;
    expr_eval_memory_host_lock_mutex();
    b = buffer->blocks[block];
    // Only a successful allocation counts towards the limit; after a failure the entry stays null
    // and the next touch tries again.
    if (!b && (buffer->blockLimit == 0 || buffer->blocksHeld < buffer->blockLimit)) {
        b = static_cast<double*>(std::calloc(kXevBlockSize, sizeof(double)));
        buffer->blocks[block] = b;
        if (b) ++buffer->blocksHeld;
    }
    expr_eval_memory_host_unlock_mutex();
    return b;
}

void freeBlocks(xev_memory_buffer* buffer) {
    expr_eval_memory_host_lock_mutex();
    for (double*& b : buffer->blocks) {
        std::free(b);
        // A null entry makes the next touch allocate a fresh zeroed block. Cell addresses handed
        // out earlier are dead from here on.
        b = nullptr;
    }
    buffer->blocksHeld = 0;
    expr_eval_memory_host_unlock_mutex();
}

// Copy and set take their positions and counts as the language's indices do, but in
// 64-bit arithmetic so that the clipping below cannot overflow.
int64_t position(double x) noexcept { return xev::trunc32(x + xev::kIndexBias, INT64_MIN); }

}  // namespace

// Contexts are created on compile threads while the render thread touches blocks, so
// the hooks take a real lock; the block table of one buffer still belongs to one thread.
void expr_eval_memory_host_lock_mutex() { gHostMutex.lock(); }
void expr_eval_memory_host_unlock_mutex() { gHostMutex.unlock(); }

// Lowering the limit below `blocksHeld` frees nothing; it only refuses further blocks.
void xev_memory_set_block_limit(xev_memory_buffer* buffer, uint32_t blocks) noexcept {
    if (buffer) buffer->blockLimit = blocks;
}

// Zeroed memory is a valid empty buffer: no blocks, none held, and limit 0, meaning unlimited.
xev_memory_buffer* xev_memory_create_buffer() {
    return static_cast<xev_memory_buffer*>(std::calloc(1, sizeof(xev_memory_buffer)));
}

void xev_memory_destroy_buffer(xev_memory_buffer* buffer) {
    if (!buffer) return;
    freeBlocks(buffer);
    std::free(buffer);
}

void xev_memory_free(xev_memory_buffer* buffer) {
    if (buffer) freeBlocks(buffer);
}

xev_memory_buffer* xev_memory_global() {
    xev_memory_buffer* g = gGlobalBuffer.load(std::memory_order_acquire);
    if (g) return g;
    expr_eval_memory_host_lock_mutex();
    // Another thread may have created the buffer while this one waited. The mutex already orders
    // this load; the release store below pairs with the acquire load above for callers that skip
    // the lock.
    g = gGlobalBuffer.load(std::memory_order_relaxed);
    if (!g) {
        g = xev_memory_create_buffer();
        gGlobalBuffer.store(g, std::memory_order_release);
    }
    expr_eval_memory_host_unlock_mutex();
    return g;
}

void xev_memory_destroy_global() {
    expr_eval_memory_host_lock_mutex();
    xev_memory_buffer* g = gGlobalBuffer.exchange(nullptr);
    // Must be released first, since destroying the buffer locks the same mutex in `freeBlocks`.
    expr_eval_memory_host_unlock_mutex();
    xev_memory_destroy_buffer(g);
}

double* xev_memory_allocate(xev_memory_buffer* buffer, uint32_t index) noexcept {
    if (!buffer || index >= kXevMaxElements) return nullptr;
    // The high bits pick the block and the low 16 the cell: index 65,537 is cell 1 of block 1.
    double* b = blockOf(buffer, index >> 16);
    return b ? b + (index & 0xFFFF) : nullptr;
}

double* xev_memory_copy(xev_memory_buffer* buffer, double* dest, double* src,
                        double* count) noexcept {
    int64_t d = position(*dest);
    int64_t s = position(*src);
    int64_t n = position(*count);
    if (d == INT64_MIN || s == INT64_MIN || n == INT64_MIN) return dest;
    // Drops the pairs whose source lies below 0 and shifts the destination to match; the next step
    // does the same for the destination. Positions s = -3, d = -5, n = 10 become 0, -2, 7 and then
    // 2, 0, 5.
    if (s < 0) {
        n += s;
        d -= s;
        s = 0;
    }
    if (d < 0) {
        n += d;
        s -= d;
        d = 0;
    }
    if (n <= 0 || !buffer) return dest;
    const int64_t limit = kXevMaxElements;
    while (n > 0 && d < limit && s < limit) {
        // A chunk stops at the nearer block end of either side: d = 65,530, s = 0, n = 100 moves 6
        // cells, then 94.
        const int64_t chunk =
            std::min({n, kXevBlockSize - (d & 0xFFFF), kXevBlockSize - (s & 0xFFFF)});
        double* db = blockOf(buffer, static_cast<uint32_t>(d >> 16));
        double* sb = blockOf(buffer, static_cast<uint32_t>(s >> 16));
        // Chunks already copied stay when a block cannot be had.
        if (!db || !sb) break;
        // Source and destination may overlap within one block, which memcpy does not allow.
        std::memmove(db + (d & 0xFFFF), sb + (s & 0xFFFF),
                     static_cast<size_t>(chunk) * sizeof(double));
        d += chunk;
        s += chunk;
        n -= chunk;
    }
    return dest;
}

double* xev_memory_set(xev_memory_buffer* buffer, double* dest, double* value,
                       double* count) noexcept {
    int64_t d = position(*dest);
    int64_t n = position(*count);
    const double v = *value;
    const int64_t limit = kXevMaxElements;
    if (d == INT64_MIN || n == INT64_MIN || d >= limit) return dest;
    if (d < 0) {
        n += d;
        d = 0;
    }
    // d is below the limit here, so n stays positive: d = 8,388,600 with n = 100 leaves 8 cells.
    if (d + n > limit) n = limit - d;
    if (n <= 0 || !buffer) return dest;
    while (n > 0 && d < limit) {
        double* b = blockOf(buffer, static_cast<uint32_t>(d >> 16));
        if (!b) break;
        const int64_t chunk = std::min<int64_t>(n, kXevBlockSize - (d & 0xFFFF));
        std::fill_n(b + (d & 0xFFFF), chunk, v);
        d += chunk;
        n -= chunk;
    }
    return dest;
}

void xev_memory_free_block(xev_memory_buffer*, uint32_t) noexcept {}
