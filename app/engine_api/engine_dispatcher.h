#pragma once

#include <memory>

namespace vorlind {

class EngineApi;
class MainThread;

// Makes `mainThread` the engine's main dispatcher: the engine's "main" callbacks then run as
// tasks of the app's main thread. Installed once, before the first engine is created, and
// kept for the rest of the process (the engine may post until its last handle is gone);
// installing again replaces the thread for later posts.
//
// Threads: start-up, on the main thread, while no engine exists.
void installEngineDispatcher(EngineApi& api, std::shared_ptr<MainThread> mainThread);

}  // namespace vorlind
