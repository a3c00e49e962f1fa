#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/audio/output/audio_output_backend.h"
#include "engine/foundation/known_prefs.h"

namespace player {

class EventLoop;
class Preferences;

// The engine's start-up record, copied whole into the engine. A tuning field of 0 takes
// its default on its own.
struct BriskenEngineConfig {
    std::string serverUrl;
    std::string authToken;
    uint32_t audioBufferMs = 50;
    uint32_t mixerBufferMs = 100;
    uint32_t decoderBufferKb = 256;
    uint32_t maxMixerInputs = 8;
    uint8_t channelMode = 1;  // 0 fixed count, 1 match the source
    uint8_t channels = 2;
    bool diskCacheEnabled = true;
    uint64_t cacheMaxSizeBytes = 0;
    std::string configDir;
    std::string cacheDir;
    std::string clientIdentifier = "vorlind-linux";
    std::string clientName = "Vorlind Music";
    std::string version = "1.0.0";
    std::string deviceName = "Linux";
    std::string platform = "Linux";
    uint16_t companionPort = 32500;
    Preferences* preferences = nullptr;  // not owned
    PrefDefaultLookup prefDefaultLookup;
    std::function<std::unique_ptr<platform::AudioOutputBackend>()> audioBackendFactory;
    std::function<std::unique_ptr<platform::AudioDeviceEnumerator>()> deviceEnumeratorFactory;
    std::string outputDeviceUid;
    uint32_t idleReleaseMs = 5000;
    EventLoop* loop = nullptr;  // not owned; everything the engine schedules runs on it

    // Service addresses a host on a test bench (or a private deployment) points elsewhere.
    std::string accountBaseUrl = "https://plex.tv";
    // The cloud preference service's device list; empty: only the account's list is read.
    std::string cloudBaseUrl;
    std::string companionDiscoveryBindAddress = "0.0.0.0";
    uint16_t companionDiscoveryPort = 32412;
};

}  // namespace player
