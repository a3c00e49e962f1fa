#pragma once

// The code modules Mesa's software rasteriser (llvmpipe) builds, counted per thread: it builds
// one with LLVM for every program and draw state it has not drawn in before, in the draw that
// first needs it (from its shader cache or afresh). The test binary that links this defines
// LLVMModuleCreateWithNameInContext and exports it (see renderer.cmake), so that the driver's
// calls pass through the count on their way to LLVM's own.
//
// Threads: any; each thread reads its own count.

#include <cstdint>

namespace vtest::driver_compiles {

// Modules built on the calling thread so far.
int64_t onThisThread();
// Whether any thread has built one through the count: false when the driver reaches LLVM
// some other way (or is not llvmpipe), and the counts say nothing.
bool counting();

}  // namespace vtest::driver_compiles
