#include "app/models/audio_engine.h"

#include <utility>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/delayed_work.h"
#include "app/models/engine_poller.h"
#include "app/seam/app_log.h"
#include "app/seam/main_thread.h"
#include "app/seam/notification_center.h"
#include "app/seam/poll_timer.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

constexpr const char* kTag = "AudioEngine";

}  // namespace

AudioEngine::AudioEngine(Config config)
    : playbackChanged(config.mainThread),
      config_(std::move(config)),
      reaper_(config_.reaper),
      ownUserQueue_(config_.userInitiated
                        ? nullptr
                        : std::make_shared<WorkQueue>(WorkQueue::pool("app-user", 2))),
      ownUtilityQueue_(config_.utility
                           ? nullptr
                           : std::make_shared<WorkQueue>(WorkQueue::serial("app-utility", -1))),
      tap_(std::make_shared<VisualizerTap>(config_.mainThread)),
      poller_(std::make_shared<EnginePoller>(
          EnginePoller::Config{config_.utility ? config_.utility : ownUtilityQueue_, {}})) {}

// The poll stops before anything it reads goes; the engine goes to the reaper with the last
// copy of its handle.
AudioEngine::~AudioEngine() {
    disconnect();
    delayed_.reset();
}

void AudioEngine::log(int level, const std::string& text) const {
    if (config_.api)
        config_.api->log(level, kTag, text.c_str());
    else
        appLog(static_cast<LogLevel>(level), kTag, text);
}

WorkQueue& AudioEngine::userQueue() {
    return config_.userInitiated ? *config_.userInitiated : *ownUserQueue_;
}

WorkQueue& AudioEngine::utilityQueue() {
    return config_.utility ? *config_.utility : *ownUtilityQueue_;
}

NotificationCenter& AudioEngine::notifications() {
    return config_.notifications ? *config_.notifications : NotificationCenter::defaultCenter();
}

void AudioEngine::onMain(std::function<void()> task) {
    if (config_.mainThread->isCurrent())
        task();
    else
        config_.mainThread->post(std::move(task));
}

void AudioEngine::syncPollInputs() {
    poller_->setInputs({handle, serverURL, authToken, isPlaying, isPaused, meshOwnsDisplay});
}

void AudioEngine::setVisualizerTapCallback(VisualizerTap::Callback callback) {
    tap_->set(std::move(callback));
}

bool AudioEngine::hasVisualizerTapCallback() const { return tap_->isSet(); }

}  // namespace vorlind
