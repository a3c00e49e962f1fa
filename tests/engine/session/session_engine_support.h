#pragma once

#include <string>

#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/state/app_state_cache.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/temp_dir.h"

// What a session needs of its engine and its devices, for tests and benchmarks alike.
namespace stest {

// A session whose devices the test holds: the back ends and the enumerator use `devices`;
// the device is never let go while idle.
inline player::BriskenSession::Config onDevices(const vtest::VirtualRig& devices) {
    auto layer = devices.layer;
    player::BriskenSession::Config c;
    c.audioBackendFactory = [layer]() -> std::unique_ptr<platform::AudioOutputBackend> {
        return std::make_unique<platform::AudioBackend>(layer);
    };
    c.deviceEnumeratorFactory = [layer]() -> std::unique_ptr<platform::AudioDeviceEnumerator> {
        return std::make_unique<platform::DeviceLayerEnumerator>(layer);
    };
    c.idleReleaseMs = 0;
    return c;
}

// An engine with a preference store and an app-state cache in temp folders; tests add
// browsers and the device registry where they need them.
struct TestEngine : player::SessionEngine {
    // Full volume: the tests listen for the tones at their own level.
    TestEngine() : prefs(configDir_.path().string()), cache(cacheDir_.path().string()) {
        prefs.set("audio.masterVolume", static_cast<unsigned char>(100));
    }
    player::Preferences* preferences() override { return &prefs; }
    player::AppStateCache* appStateCache() override { return &cache; }
    std::string cacheDir() const override { return cacheDir_.path().string(); }
    Tuning tuning() const override {
        Tuning t;
        t.diskCache = true;
        return t;
    }

    vtest::TempDir configDir_;
    vtest::TempDir cacheDir_;
    player::Preferences prefs;
    player::AppStateCache cache;
};

}  // namespace stest
