// The engine model's output devices, the device choice (applied, saved and restored) and the
// next queue entries.

#include <utility>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/audio_engine.h"
#include "app/models/delayed_work.h"
#include "app/models/engine_reads.h"
#include "app/models/flat_records.h"
#include "app/models/settings_keys.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"

namespace vorlind {
namespace {

// Lists the output devices, applies, saves and restores the choice among them, and rereads the
// next queue entries. selectOutputDevice is the path to the engine's setting: restoreOutputDevice
// sends the stored values through it, and just what the engine accepts reaches the model and the
// defaults. refreshOutputDevices takes the selected uid from the defaults first and from the
// engine second. An empty uid means the default device.
constexpr int32_t kDeviceCapacity = 16;

}  // namespace

namespace k = settings_keys;

void AudioEngine::refreshOutputDevices() {
    if (!handle) return;
    std::vector<OutputDevice> devices;
    std::string current;
    {
        std::lock_guard<std::mutex> lock(handle->readLock());
        BriskenAudioDevice records[kDeviceCapacity] = {};
        const int32_t n = handle->api().getOutputDevices(handle->raw(), records, kDeviceCapacity);
        // Bounded on both sides: a zero or negative count gives an empty list, and a count of 20
        // still stops after the 16 records the array holds.
        for (int32_t i = 0; i < n && i < kDeviceCapacity; ++i)
            devices.push_back(outputDeviceFromFlat(records[i]));
        current = handle->api().getOutputDeviceUid(handle->raw());
    }
    outputDevices = std::move(devices);
    std::optional<std::string> saved;
    if (config_.defaults) saved = config_.defaults->getString(k::kOutputDeviceUID);
    // A stored uid wins even when it is empty, since that is a choice of the default device. Just
    // an absent one lets the engine's answer count, with its word for the default turned into the
    // empty uid.
    if (saved)
        selectedDeviceUID = *saved;
    else
        selectedDeviceUID = current == "default" ? std::string() : current;
}

void AudioEngine::selectOutputDevice(const std::string& uid,
                                     const std::optional<OutputFormat>& format) {
    // The bit depth is a uint8_t, which to_string takes as a number: 24 bits at 96000 gives
    // 24-bit/96000Hz.
    const std::string f = format ? std::to_string(format->bitsPerSample) + "-bit/" +
                                       std::to_string(format->sampleRate) + "Hz"
                                 : std::string("default");
    log(1, "selectOutputDevice: " + uid + " format=" + f);
    if (!handle) return;
    const bool accepted = handle->api().setOutputDevice(
        handle->raw(), uid.c_str(), format ? format->sampleRate : 0,
        format ? format->bitsPerSample : 0, format ? format->isFloat : false);
    // A refused choice ends here, so the model and the defaults keep the previous one.
    if (!accepted) return;
    selectedDeviceUID = uid;
    selectedFormat = format;
    if (config_.defaults) {
        UserDefaults& d = *config_.defaults;
        d.setString(k::kOutputDeviceUID, uid);
        // The three format keys are written or removed together; otherwise the next start could
        // pair this uid with the format of an earlier choice.
        if (format) {
            d.setInt(k::kOutputSampleRate, format->sampleRate);
            d.setInt(k::kOutputBitDepth, format->bitsPerSample);
            d.setBool(k::kOutputIsFloat, format->isFloat);
        } else {
            d.remove(k::kOutputSampleRate);
            d.remove(k::kOutputBitDepth);
            d.remove(k::kOutputIsFloat);
        }
    }
    // The engine rebuilds its chain for the new device meanwhile.
    if (!delayed_) delayed_ = std::make_unique<DelayedWork>();
    delayed_->postAfter(config_.signalPathDelay, [main = config_.mainThread, weak = weakSelf()] {
        main->post([weak] {
            auto model = weak.lock();
            // The handle is tested here because the model may have let go of the engine during the
            // delay.
            if (model && model->handle) model->readSignalPathLater(model->userQueue(), false, true);
        });
    });
}

void AudioEngine::restoreOutputDevice() {
    if (!config_.defaults) return;
    const UserDefaults& d = *config_.defaults;
    const std::string uid = d.getString(k::kOutputDeviceUID).value_or("");
    const int64_t rate = d.getInt(k::kOutputSampleRate).value_or(0);
    const int64_t bits = d.getInt(k::kOutputBitDepth).value_or(0);
    const bool isFloat = d.getBool(k::kOutputIsFloat).value_or(false);
    // Neither a device nor a rate is stored, so the engine is left as it is. An empty uid with a
    // rate goes on: that is the default device with a chosen format.
    if (uid.empty() && rate <= 0) return;
    std::optional<OutputFormat> format;
    // A stored value the format cannot hold is not a format anyone chose.
    if (rate >= 1 && bits >= 1 && rate <= UINT32_MAX && bits <= UINT8_MAX)
        format = OutputFormat{static_cast<uint32_t>(rate), static_cast<uint8_t>(bits), isFloat};
    // The accepted choice is written back. Stored bits of 300 do not fit the format, so the device
    // is selected without one and the format keys are then removed.
    selectOutputDevice(uid, format);
}

void AudioEngine::refreshUpcomingTracks() {
    if (!handle) return;
    playbackState.upcomingTracks = readUpcomingTracks(*handle, serverURL, authToken);
}

}  // namespace vorlind
