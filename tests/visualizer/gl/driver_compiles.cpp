#include "tests/visualizer/gl/driver_compiles.h"

#include <dlfcn.h>

#include <atomic>

namespace {

thread_local int64_t modules = 0;
std::atomic<bool> seen{false};

}  // namespace

// LLVM's C entry point, which llvmpipe calls for every module it builds; resolved to this one
// as the executable comes first in the global scope, then handed on to LLVM's.
extern "C" __attribute__((visibility("default"))) void* LLVMModuleCreateWithNameInContext(
    const char* name, void* context) {
    using Create = void* (*)(const char*, void*);
    static const auto next =
        reinterpret_cast<Create>(dlsym(RTLD_NEXT, "LLVMModuleCreateWithNameInContext"));
    ++modules;
    seen.store(true, std::memory_order_relaxed);
    return next != nullptr ? next(name, context) : nullptr;
}

namespace vtest::driver_compiles {

int64_t onThisThread() { return modules; }

bool counting() { return seen.load(std::memory_order_relaxed); }

}  // namespace vtest::driver_compiles
