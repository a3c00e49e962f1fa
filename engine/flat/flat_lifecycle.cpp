// The handle's creation and destruction, the loop thread, the folders and the callback
// installers.

#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/audio/output/deep_buffer_backend.h"
#include "engine/companion/plex_companion.h"
#include "engine/flat/flat_account_service.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"
#include "engine/foundation/known_prefs.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/main_dispatcher.h"
#include "engine/foundation/thread.h"

namespace {

constexpr const char* kStartupTag = "Startup";
constexpr const char* kProductName = "Vorlind";
constexpr const char* kProductVersion = "1.0.0";
constexpr const char* kBuildNumber = "0";

std::string hostName() {
    char name[256] = {};
    // One byte less than the buffer leaves the final zero in place, since gethostname need not
    // terminate a name it had to cut.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string configText(const char* text) { return text != nullptr ? text : ""; }

using player::flat::CallbackKind;

// The engine's functions for the slot installers: each reads its slot when the report
// comes, so that installing null silences it and a replacement takes the next report.
void wireCallbacks(BriskenEngine* h) {
    player::BriskenEngine* e = h->engine();
    auto slots = h->callbacks;
    // The address serves only to be compared with callbackInProgress and is never dereferenced, so
    // these functions may outlive the handle.
    const void* id = h;
    e->setTrackCallback([slots, id](const player::TrackInfo& t) {
        // Holding the entry keeps its context alive for the whole call, even if the host replaces
        // or clears this callback from inside it.
        auto entry = slots->take(CallbackKind::Track);
        if (!entry) return;
        // The C strings point into `t` and die with the report; a host that needs them later must
        // copy them.
        BriskenTrackInfo info{t.title.c_str(),
                              t.artist.c_str(),
                              t.albumArtist.c_str(),
                              t.album.c_str(),
                              t.thumbPath.c_str(),
                              t.ratingKey.c_str(),
                              t.parentRatingKey.c_str(),
                              t.grandparentRatingKey.c_str(),
                              t.machineId.c_str(),
                              t.userRating,
                              t.durationMs,
                              t.queueIndex,
                              t.queueSize};
        player::flat::CallbackScope scope(id);
        // The slot stores an untyped pointer, and its kind is the only record of the real type.
        // This cast must name the same function type as the installer for that kind, or the call
        // is undefined.
        reinterpret_cast<BriskenTrackFn>(entry->fn)(info, entry->ctx);
    });
    e->setStateCallback([slots, id](bool playing, bool paused) {
        auto entry = slots->take(CallbackKind::State);
        if (!entry) return;
        player::flat::CallbackScope scope(id);
        reinterpret_cast<BriskenStateFn>(entry->fn)(playing, paused, entry->ctx);
    });
    e->setVizAudioDelayCallback([slots, id](uint32_t rate, float delayMs) {
        auto entry = slots->take(CallbackKind::VizDelay);
        if (!entry) return;
        player::flat::CallbackScope scope(id);
        reinterpret_cast<BriskenVizDelayFn>(entry->fn)(rate, delayMs, entry->ctx);
    });
    e->setErrorCallback([slots, id](const std::string& code) {
        auto entry = slots->take(CallbackKind::Error);
        if (!entry) return;
        player::flat::CallbackScope scope(id);
        reinterpret_cast<BriskenErrorFn>(entry->fn)(code.c_str(), entry->ctx);
    });
    // Builds the function for kinds that carry no data. MeshChanged is not wired here; its
    // installer does that when the host asks for it.
    auto notify = [slots, id](CallbackKind kind) {
        return [slots, id, kind] {
            auto entry = slots->take(kind);
            if (!entry) return;
            player::flat::CallbackScope scope(id);
            reinterpret_cast<BriskenNotifyFn>(entry->fn)(entry->ctx);
        };
    };
    e->setSignalPathCallback(notify(CallbackKind::SignalPath));
    e->setDeviceChangedCallback(notify(CallbackKind::DeviceChanged));
}

void install(BriskenEngine* h, CallbackKind kind, void* fn, void* ctx, BriskenDestroyFn destroy) {
    if (h == nullptr) {
        // Not kept: the context goes back to its owner at once.
        if (fn != nullptr && destroy != nullptr) destroy(ctx);
        return;
    }
    // A null fn empties the slot, and a context passed along with it is not taken over: destroy is
    // not called for it, here or on a null handle.
    h->callbacks->install(kind, fn, ctx, destroy);
}

}  // namespace

void BriskenEngine::runOnLoop(std::function<void()> task) {
    // With a loop this returns before the task has run, so a task should carry its own copies of
    // what it needs; without one the task has finished on the calling thread by the time this
    // returns.
    if (loop)
        loop->post(std::move(task));
    else
        task();
}

namespace player::flat {

player::BriskenEngine* blockingEngine(::BriskenEngine* h) {
    if (h == nullptr) return nullptr;
    // A wrapped handle has no loop of its own, so this test is false for it and the call goes
    // through from whichever thread makes it.
    if (h->onLoopThread()) {
        setRefusal(kRefusedOnLoop);
        logWarn("Bridge", "a blocking call was made on the engine loop and refused");
        return nullptr;
    }
    setRefusal(nullptr);
    return h->engine();
}

}  // namespace player::flat

extern "C" {

BriskenEngine* brisken_create(const BriskenConfig* config) {
    if (config == nullptr) return nullptr;
    auto* h = new BriskenEngine;
    h->configDir = player::flat::configFolder();
    h->cacheDir = player::flat::cacheFolder();
    h->useSampleBufferBackend =
        player::flat::defaultBool(h->configDir, "BriskenUseSampleBufferBackend").value_or(false);

    player::BriskenEngineConfig ec;
    // The engine borrows the loop as a raw pointer, so the handle must keep the loop until the
    // engine is gone.
    h->loop = std::make_unique<player::EventLoop>();
    ec.loop = h->loop.get();
    ec.serverUrl = configText(config->server_url);
    ec.authToken = configText(config->token);
    using namespace player::flat_rules;
    ec.audioBufferMs = tuned(config->audio_buffer_ms, kDefaultAudioBufferMs);
    ec.mixerBufferMs = tuned(config->mixer_buffer_ms, kDefaultMixerBufferMs);
    ec.decoderBufferKb = tuned(config->decoder_buffer_kb, kDefaultDecoderBufferKb);
    ec.maxMixerInputs = tuned(config->max_mixer_inputs, kDefaultMaxMixerInputs);
    ec.diskCacheEnabled = config->enable_disk_cache;
    // A negative or non-integer setting counts as missing and gives 0 as well.
    ec.cacheMaxSizeBytes =
        player::flat::defaultUnsigned(h->configDir, "BriskenCacheMaxSizeBytes").value_or(0);
    ec.configDir = h->configDir;
    ec.cacheDir = h->cacheDir;
    const std::string host = hostName();
    // On a host called studio the client is "Vorlind Music (studio)" and the device "studio";
    // without a host name they are "Vorlind Music" and "Linux".
    ec.clientName = host.empty() ? player::flat::kAppDirName
                                 : std::string(player::flat::kAppDirName) + " (" + host + ")";
    ec.version = kProductVersion;
    ec.deviceName = host.empty() ? "Linux" : host;
    ec.platform = "Linux";
    ec.accountBaseUrl = player::flat::accountService().accountBaseUrl;
    // Null and an empty string both leave the member empty, which skips setPreferredServer further
    // down.
    if (config->preferred_machine_id != nullptr && config->preferred_machine_id[0] != '\0')
        h->preferredMachineId = config->preferred_machine_id;
    // The stored number is kept as read, beside the port derived from it, because
    // brisken_start_companion later compares the port it got with this raw value.
    h->companionPortRaw =
        player::flat::defaultInt(h->configDir, "BriskenCompanionPort").value_or(0);
    ec.companionPort = companionPort(h->companionPortRaw);
    // Shared with brisken_client_identifier while this handle lives.
    h->prefs = player::flat::openSharedPreferences(h->configDir);
    // Null when there is no configuration folder. The engine then gets no store and no client
    // identifier from here, and the startup log names the system default device.
    ec.preferences = h->prefs.get();
    if (h->prefs) ec.clientIdentifier = h->prefs->ensureClientIdentifier();
    ec.prefDefaultLookup = player::createPrefDefaultLookup();
    if (h->prefs) {
        const std::string saved = h->prefs->outputDeviceUid();
        // An empty string and "default" both mean that no particular device was chosen, so the
        // config's own value stays.
        if (!saved.empty() && saved != "default") ec.outputDeviceUid = saved;
    }
    // Direct play asks the server only for what this machine's decoders take.
    player::useDecodableCodecsForDirectPlay();

    AudioLogger::getInstance().init();
    logInfo(kStartupTag, "Starting %s %s (build %s)", kProductName, kProductVersion, kBuildNumber);
    logInfo(kStartupTag, "  Platform: %s, host: %s", "Linux", host.c_str());
    logInfo(kStartupTag, "  Config:   %s", h->configDir.c_str());
    logInfo(kStartupTag, "  Cache:    %s", h->cacheDir.c_str());
    logInfo(kStartupTag, "  Client:   %s", ec.clientName.c_str());
    const std::string device = h->prefs ? h->prefs->outputDeviceUid() : "default";
    logInfo(kStartupTag, "  Device:   %s",
            device.empty() || device == "default" ? "System Default" : device.c_str());

    // The flag as it is when a back end is made: the deep-buffer renderer or the device's.
    ec.audioBackendFactory = [h]() -> std::unique_ptr<platform::AudioOutputBackend> {
        // The factory reads the flag through the handle itself, so the engine must be destroyed
        // before the handle is freed; brisken_destroy keeps that order.
        if (h->useSampleBufferBackend.load()) return platform::DeepBufferAudioBackend::create();
        return std::make_unique<platform::AudioBackend>();
    };
    ec.deviceEnumeratorFactory = []() -> std::unique_ptr<platform::AudioDeviceEnumerator> {
        return std::make_unique<platform::DeviceLayerEnumerator>();
    };

    h->owned = std::make_unique<player::BriskenEngine>(ec);
    // Before anything resolves the session's server: the user's saved server is the one it
    // looks for, not whichever answers first.
    if (!h->preferredMachineId.empty())
        if (auto s = h->owned->defaultSession()) s->setPreferredServer(h->preferredMachineId);
    h->owned->setMainDispatcher(
        [](std::function<void()> task) { player::dispatchToMain(std::move(task)); });
    wireCallbacks(h);

    // The thread starts last, so no loop task can run before the main dispatcher and the callbacks
    // are set. It is given the loop's address rather than the handle, and the loop outlives it
    // because brisken_destroy joins before deleting.
    player::EventLoop* loop = h->loop.get();
    h->loopThread = std::thread([loop] {
        platform::setCurrentThreadName("brisken-loop");
        loop->run();
    });
    return h;
}

BriskenEngine* brisken_wrap_existing(BriskenEngineFacade* engine) {
    if (engine == nullptr) return nullptr;
    auto* h = new BriskenEngine;
    // With no loop, thread or store, runOnLoop works in place and brisken_destroy leaves the
    // engine alone. The caller keeps ownership and must keep the engine alive as long as the
    // handle is used.
    h->borrowed = engine;
    return h;
}

void brisken_destroy(BriskenEngine* h) {
    if (h == nullptr) return;
    // Waiting for the loop from the loop, or freeing the handle under a callback that is
    // still using it, can only end badly: refuse, and say why.
    if (h->onLoopThread()) {
        player::flat::setRefusal(player::flat::kRefusedOnLoop);
        logError("Bridge", "brisken_destroy called on the engine loop; refused");
        return;
    }
    // Only the handle whose callback is running is refused; a callback may destroy a different
    // handle.
    if (player::flat::callbackInProgress() == h) {
        player::flat::setRefusal(player::flat::kRefusedInCallback);
        logError("Bridge", "brisken_destroy called inside one of its callbacks; refused");
        return;
    }
    player::flat::setRefusal(nullptr);
    // A rating still being sent uses the engine (and may wait for its loop).
    h->ratingSenders.closeAndJoin();
    // Reports still queued for the main thread find the slots closed.
    h->callbacks->close();
    if (h->loop && h->loopThread.joinable()) {
        BriskenEngine* self = h;
        // The engine is torn down on its own loop thread, and only then is the loop told to stop.
        // The join below waits for both, so `self` stays valid in the task and the delete cannot
        // overtake the loop thread.
        h->loop->post([self] {
            self->owned.reset();
            self->loop->stop();
        });
        h->loopThread.join();
    }
    h->owned.reset();  // a loop that never ran: torn down here
    // Must come before the delete that frees the store: it waits for a current borrower, and later
    // withPreferences calls can no longer find the pointer.
    if (h->prefs) player::flat::unregisterSharedPreferences(h->prefs.get());
    delete h;
}

// The engine's folders never change: a wrapped handle copies them once.
const char* brisken_get_cache_directory(BriskenEngine* h) {
    if (h == nullptr || h->engine() == nullptr) return "";
    if (h->borrowed && h->configDir.empty()) h->configDir = h->borrowed->configDir();
    // The answer is the configuration folder, whatever the function's name suggests; the cache
    // folder comes from brisken_get_audio_cache_directory. The pointer belongs to the handle and
    // ends with it.
    return h->configDir.c_str();
}

const char* brisken_get_audio_cache_directory(BriskenEngine* h) {
    if (h == nullptr || h->engine() == nullptr) return "";
    // An empty string doubles as the mark for "not copied yet", so an owned handle never takes
    // this branch and a wrapped one stops once it has a path.
    if (h->borrowed && h->cacheDir.empty()) h->cacheDir = h->borrowed->cacheDir();
    return h->cacheDir.c_str();
}

void brisken_set_track_callback(BriskenEngine* h, BriskenTrackFn fn, void* ctx,
                                BriskenDestroyFn destroy) {
    // C++ leaves casts between function and object pointers to the platform; POSIX systems support
    // them, which lets one slot type serve every callback signature.
    install(h, CallbackKind::Track, reinterpret_cast<void*>(fn), ctx, destroy);
}
void brisken_set_state_callback(BriskenEngine* h, BriskenStateFn fn, void* ctx,
                                BriskenDestroyFn destroy) {
    install(h, CallbackKind::State, reinterpret_cast<void*>(fn), ctx, destroy);
}
void brisken_set_viz_audio_delay_callback(BriskenEngine* h, BriskenVizDelayFn fn, void* ctx,
                                          BriskenDestroyFn destroy) {
    install(h, CallbackKind::VizDelay, reinterpret_cast<void*>(fn), ctx, destroy);
}
void brisken_set_error_callback(BriskenEngine* h, BriskenErrorFn fn, void* ctx,
                                BriskenDestroyFn destroy) {
    install(h, CallbackKind::Error, reinterpret_cast<void*>(fn), ctx, destroy);
}
void brisken_set_signal_path_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                      BriskenDestroyFn destroy) {
    install(h, CallbackKind::SignalPath, reinterpret_cast<void*>(fn), ctx, destroy);
}
void brisken_set_device_changed_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                         BriskenDestroyFn destroy) {
    install(h, CallbackKind::DeviceChanged, reinterpret_cast<void*>(fn), ctx, destroy);
}

void brisken_set_mesh_changed_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                       BriskenDestroyFn destroy) {
    if (h == nullptr || h->engine() == nullptr) {
        if (fn != nullptr && destroy != nullptr) destroy(ctx);
        return;
    }
    // The slot changes before the engine's function does: on installing, the first report already
    // finds its entry, and on clearing, a report under way finds none.
    h->callbacks->install(CallbackKind::MeshChanged, reinterpret_cast<void*>(fn), ctx, destroy);
    if (fn == nullptr) {
        h->engine()->setMeshChangedCallback({});
        return;
    }
    // Wiring at installation makes this work on a wrapped handle too, which wireCallbacks never
    // sees. After brisken_destroy, a function left in the borrowed engine still holds the closed
    // slots and does nothing.
    auto slots = h->callbacks;
    const void* id = h;
    h->engine()->setMeshChangedCallback([slots, id] {
        auto entry = slots->take(CallbackKind::MeshChanged);
        if (!entry) return;
        player::flat::CallbackScope scope(id);
        reinterpret_cast<BriskenNotifyFn>(entry->fn)(entry->ctx);
    });
}

void brisken_set_viz_controller(BriskenEngine* h, BriskenVizController* controller) {
    auto s = player::flat::sessionOf(h);
    auto companion = s ? s->companion() : nullptr;
    // The controller is not remembered when there is no companion, so such a call has no effect
    // and must be repeated once one exists.
    if (!companion) return;
    if (controller != nullptr)
        companion->setVizController(controller);
    else
        companion->clearVizControllerAndDrain();
}

}  // extern "C"
