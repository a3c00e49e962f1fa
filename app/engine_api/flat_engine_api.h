#pragma once

#include <memory>

#include "app/engine_api/engine_api.h"

namespace vorlind {

// EngineApi over the real brisken_* functions of the engine library.
//
// Threads: as EngineApi. Function objects given as callbacks are kept on the heap and
// handed to the engine as the callback's context, released by the engine's destroy
// notifier (or, for library discovery, after its last call).
std::shared_ptr<EngineApi> makeFlatEngineApi();

}  // namespace vorlind
