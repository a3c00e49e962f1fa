/*
 * Moves engine destruction onto a queue of its own and ties it to shared ownership. adopt() wraps
 * a raw engine in a handle; when the last copy goes, the handle's destructor posts the destroy to
 * the reaper and returns without waiting for it.
 */
#include "app/engine_api/engine_handle.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/seam/app_log.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

constexpr const char* kTag = "AudioEngine";

}  // namespace

EngineReaper::EngineReaper() : EngineReaper(Config{}) {}

EngineReaper::EngineReaper(Config config)
    : config_(config),
      queue_(std::make_shared<WorkQueue>(WorkQueue::serial("engine-reaper", -1))) {}

EngineReaper::~EngineReaper() {
    // Once idle within the limit, the queue is let go in the ordinary way as a member.
    if (queue_->waitIdle(config_.quitWait)) return;
    appLog(LogLevel::Error, kTag, "the engine did not stop in time; quitting without waiting");
    // Never joined: the destroy in progress keeps its thread until the process ends.
    static std::mutex mutex;
    // Allocated and left undeleted, so that no static destructor lets the queues go at exit.
    static auto* abandoned = new std::vector<std::shared_ptr<WorkQueue>>();
    std::lock_guard<std::mutex> lock(mutex);
    abandoned->push_back(std::move(queue_));
}

void EngineReaper::release(std::shared_ptr<EngineApi> api, BriskenEngine* h) {
    if (h == nullptr || !api) return;
    // The task owns a reference to api, so the interface outlives the destroy.
    queue_->post([api = std::move(api), h] { api->destroy(h); });
}

bool EngineReaper::waitIdle(std::chrono::milliseconds limit) { return queue_->waitIdle(limit); }

bool EngineReaper::isReaperThread() const { return queue_->isCurrent(); }

std::shared_ptr<EngineHandle> EngineHandle::adopt(BriskenEngine* raw,
                                                  std::shared_ptr<EngineApi> api,
                                                  std::shared_ptr<EngineReaper> reaper) {
    if (raw == nullptr || !api || !reaper) return nullptr;
    return std::shared_ptr<EngineHandle>(new EngineHandle(raw, std::move(api), std::move(reaper)));
}

EngineHandle::EngineHandle(BriskenEngine* raw, std::shared_ptr<EngineApi> api,
                           std::shared_ptr<EngineReaper> reaper)
    : raw_(raw), api_(std::move(api)), reaper_(std::move(reaper)) {}

// Members go after this body: a handle holding the last reference to the reaper runs its
// destructor here, which waits for the destroy just posted.
EngineHandle::~EngineHandle() { reaper_->release(api_, raw_); }

}  // namespace vorlind
