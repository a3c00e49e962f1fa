#include "app/engine_api/engine_dispatcher.h"

#include <atomic>
#include <utility>
#include <vector>

#include "app/engine_api/engine_api.h"
#include "app/seam/main_thread.h"

namespace vorlind {
namespace {

// Every thread installed stays alive for the process: a post from the engine may still be
// on its way to an earlier one while it is replaced.
std::atomic<std::shared_ptr<MainThread>*> gCurrent{nullptr};

void postThroughMainThread(void (*fn)(void*), void* arg, void* ctx) {
    (void)ctx;
    std::shared_ptr<MainThread>* current = gCurrent.load(std::memory_order_acquire);
    if (current == nullptr || fn == nullptr) return;
    (*current)->post([fn, arg] { fn(arg); });
}

}  // namespace

void installEngineDispatcher(EngineApi& api, std::shared_ptr<MainThread> mainThread) {
    static auto* installed = new std::vector<std::unique_ptr<std::shared_ptr<MainThread>>>();
    installed->push_back(std::make_unique<std::shared_ptr<MainThread>>(std::move(mainThread)));
    gCurrent.store(installed->back().get(), std::memory_order_release);
    api.setMainDispatcher(postThroughMainThread, nullptr);
}

}  // namespace vorlind
