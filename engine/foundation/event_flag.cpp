#include "engine/foundation/event_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace platform {
namespace {

// The futex word is the flag word itself; the kernel compares it with `seen` before the
// thread sleeps, so a set between a waiter's look and its sleep is never missed.
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout,
            nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the flag word must be a plain 32-bit word for the kernel to sleep on");

void EventFlag::set(std::uint32_t mask) {
    bits_.fetch_or(mask, std::memory_order_seq_cst);
    // Paired with the waiter's registration before its last look: either it sees these bits,
    // or this sees it waiting.
    if (waiters_.load(std::memory_order_seq_cst) != 0) wakeAll(bits_);
}

void EventFlag::clear(std::uint32_t mask) { bits_.fetch_and(~mask, std::memory_order_seq_cst); }

std::uint32_t EventFlag::peek() const { return bits_.load(std::memory_order_seq_cst); }

std::uint32_t EventFlag::wait(std::uint32_t mask, std::uint32_t timeoutMs, bool clearOnExit,
                              bool waitAll) {
    const auto satisfied = [&](std::uint32_t word) {
        return waitAll ? (word & mask) == mask : (word & mask) != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t word = bits_.load(std::memory_order_seq_cst);
    for (;;) {
        if (satisfied(word)) {
            if (!clearOnExit) return word & mask;
            // Taken whole: a second waiter on the same bits finds them gone.
            if (bits_.compare_exchange_weak(word, word & ~mask, std::memory_order_seq_cst))
                return word & mask;
            continue;
        }
        timespec left{};
        if (timeoutMs != 0) {
            const auto remaining = deadline - std::chrono::steady_clock::now();
            if (remaining <= std::chrono::nanoseconds::zero()) return word & mask;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        word = bits_.load(std::memory_order_seq_cst);
        if (!satisfied(word)) sleepWhile(bits_, word, timeoutMs != 0 ? &left : nullptr);
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        word = bits_.load(std::memory_order_seq_cst);
    }
}

}  // namespace platform
