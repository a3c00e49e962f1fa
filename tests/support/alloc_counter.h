#pragma once

#include <cstddef>

namespace vtest {

// Counts the operator new calls the calling thread makes while the scope is alive (under
// ThreadSanitizer every malloc, operator new's among them).
// Real-time paths are tested by wrapping one call in a scope and expecting zero.
// Linking this replaces the global operator new/delete of the test binary (under
// ThreadSanitizer it installs the sanitizer's allocation hook instead).
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
    bool wasActive_;
};

// Counts the operator new calls of every thread while alive, for paths that run on a
// thread the test does not own (a render thread, a fill thread).
class GlobalAllocationScope {
public:
    GlobalAllocationScope();
    ~GlobalAllocationScope();
    GlobalAllocationScope(const GlobalAllocationScope&) = delete;
    GlobalAllocationScope& operator=(const GlobalAllocationScope&) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace vtest
