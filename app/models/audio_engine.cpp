#include "app/models/audio_engine.h"

#include <utility>

#include "app/engine_api/engine_handle.h"
#include "app/seam/poll_timer.h"

namespace vorlind {

AudioEngine::AudioEngine(Config config)
    : playbackChanged(config.mainThread), config_(std::move(config)) {}

// The poll stops before anything it reads goes; the engine goes to the reaper with the last
// copy of its handle.
AudioEngine::~AudioEngine() { pollTimer.reset(); }

}  // namespace vorlind
