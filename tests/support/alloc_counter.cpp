/*
 * Counts heap allocations by replacing the global operator new and delete, or through
 * ThreadSanitizer's hook; both routes end in noteAllocation. That feeds a per-thread tally,
 * switched by a flag, and a process-wide one, switched by the number of open scopes. Neither tally
 * is reset: a scope keeps the value at its start and reports the difference. An AllocationScope
 * must be read and destroyed on the thread that made it, since its tally is thread-local.
 */
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime defines the global operator new and delete itself (clang links
// it whole), so there the counter listens to the sanitizer's allocation hook instead, which
// sees every malloc of the process, operator new's among them.
#if defined(__SANITIZE_THREAD__)
#define VORLIND_COUNT_BY_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLIND_COUNT_BY_HOOK 1
#endif
#endif

#ifdef VORLIND_COUNT_BY_HOOK
#include <sanitizer/allocator_interface.h>
#endif

namespace {

thread_local bool tActive = false;
thread_local std::size_t tCount = 0;
std::atomic<int> gGlobalScopes{0};
std::atomic<std::size_t> gGlobalCount{0};

// Runs inside the allocator, so it must not allocate: with operator new replaced, that would
// recurse.
void noteAllocation() noexcept {
    if (tActive) ++tCount;
    if (gGlobalScopes.load(std::memory_order_relaxed) > 0)
        gGlobalCount.fetch_add(1, std::memory_order_relaxed);
}

#ifdef VORLIND_COUNT_BY_HOOK

void onMalloc(const volatile void*, std::size_t) { noteAllocation(); }
void onFree(const volatile void*) {}

// Installed while the process is still single-threaded, as the hook asks.
[[maybe_unused]] const int gHookInstalled =
    __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);

#else

void* allocate(std::size_t size) {
    noteAllocation();
    // malloc(0) may return null, which would be taken for failure below; operator new owes a
    // non-null pointer even for zero bytes.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    noteAllocation();
    if (size == 0) size = 1;
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment: 20 bytes at 16 become 35 / 16 * 16 = 32.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}

#endif

}  // namespace

namespace vtest {

AllocationScope::AllocationScope() : start_(tCount), wasActive_(tActive) { tActive = true; }
// Restores the flag rather than clearing it, so the end of an inner scope leaves an outer one
// counting.
AllocationScope::~AllocationScope() { tActive = wasActive_; }
std::size_t AllocationScope::count() const { return tCount - start_; }

GlobalAllocationScope::GlobalAllocationScope() {
    gGlobalScopes.fetch_add(1);
    start_ = gGlobalCount.load();
}
GlobalAllocationScope::~GlobalAllocationScope() { gGlobalScopes.fetch_sub(1); }
std::size_t GlobalAllocationScope::count() const { return gGlobalCount.load() - start_; }

}  // namespace vtest

#ifndef VORLIND_COUNT_BY_HOOK
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the process, so failure becomes null; the
    // attempt is still counted.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
// free takes memory from malloc and aligned_alloc alike, so the forms below can ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
