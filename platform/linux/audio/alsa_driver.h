#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/audio/device_driver.h"

namespace platform::audio {

class AlsaHotplugWatch;
struct AlsaLibrary;

// How a card is attached, from what ALSA says about it: its driver, id, long name and the
// name of the PCM (USB-Audio cards, HDMI and DisplayPort outputs, on-board HDA codecs,
// loopback and dummy cards).
Transport classifyAlsaTransport(const std::string& driver, const std::string& cardId,
                                const std::string& longName, const std::string& pcmName);

// Real sound cards through ALSA. Lists "default" (shared through the desktop's sound
// server or dmix) and every playback PCM of every card as "hw:CARD=<id>,DEV=<n>". Opening a
// card exclusively opens its hw: device, so the card is ours alone and plays our format
// bit for bit (the stream converts samples itself when the card lacks the client format);
// opening it shared goes through plughw:, where ALSA converts.
// Listing and opening come from the owner's threads; streams render on their own
// real-time thread "alsa_render"; card arrivals and removals are seen by "alsa_watch".
class AlsaDriver : public Driver {
public:
    struct Config {
        // ALSA configuration text added on top of the system's (test PCMs, a user's own PCMs).
        std::string extraConfig;
        // PCM names of that configuration to list, each as "alsa:<name>".
        std::vector<std::string> extraPcms;
        bool listDefault = true;
        bool listCards = true;
        bool watchHotplug = true;
    };

    explicit AlsaDriver(Config config);
    ~AlsaDriver() override;

    const char* name() const override { return "alsa"; }
    std::vector<DeviceInfo> devices() override;
    std::string defaultUid() override;
    std::unique_ptr<OutputStream> open(const std::string& uid, const StreamRequest& request,
                                       OpenFailure* failure) override;
    void setChangeListener(std::function<void()> listener) override;

    // The configuration error of extraConfig, empty when it loaded.
    const std::string& configError() const { return configError_; }

private:
    bool probePcm(const AlsaLibrary& alsa, const std::string& pcmName, DeviceInfo* info,
                  int* error);
    void changed();

    const Config config_;
    void* extraTree_ = nullptr;  // snd_config_t*, the system tree with extraConfig merged in
    std::string configError_;

    std::mutex cacheMutex_;
    std::map<std::string, DeviceInfo> lastProbe_;  // a busy card keeps its last known formats
    std::string defaultUid_;

    std::mutex listenerMutex_;
    std::function<void()> listener_;
    std::unique_ptr<AlsaHotplugWatch> watch_;

public:
    // How a stream that lost its card tells the driver; outlives the driver if need be.
    struct LossReporter {
        std::mutex mutex;
        std::function<void()> report;
    };

private:
    std::shared_ptr<LossReporter> lossReporter_;
};

}  // namespace platform::audio
