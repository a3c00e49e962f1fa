#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tActive = false;
thread_local std::size_t tCount = 0;
std::atomic<int> gGlobalScopes{0};
std::atomic<std::size_t> gGlobalCount{0};

void noteAllocation() noexcept {
    if (tActive) ++tCount;
    if (gGlobalScopes.load(std::memory_order_relaxed) > 0)
        gGlobalCount.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    noteAllocation();
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    noteAllocation();
    if (size == 0) size = 1;
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace vtest {

AllocationScope::AllocationScope() : start_(tCount), wasActive_(tActive) { tActive = true; }
AllocationScope::~AllocationScope() { tActive = wasActive_; }
std::size_t AllocationScope::count() const { return tCount - start_; }

GlobalAllocationScope::GlobalAllocationScope() {
    gGlobalScopes.fetch_add(1);
    start_ = gGlobalCount.load();
}
GlobalAllocationScope::~GlobalAllocationScope() { gGlobalScopes.fetch_sub(1); }
std::size_t GlobalAllocationScope::count() const { return gGlobalCount.load() - start_; }

}  // namespace vtest

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
