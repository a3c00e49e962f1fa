#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/disk_cache_stats.h"
#include "app/models/library.h"
#include "app/models/server.h"

namespace vorlind {

class ObservableObject;

// What the settings window's sub-screens reach the engine through (AudioEngine implements
// it), so that they can be shown and tested over a stand-in.
//
// Threads: main thread; completions and updates arrive on the main thread.
class SettingsEngine {
public:
    using ConnectCompletion = std::function<void(bool ok, std::optional<Server> server)>;
    using LibrariesUpdate = std::function<void(std::vector<Library> libraries, bool done)>;
    using LibrariesCompletion = std::function<void(std::vector<Library> libraries)>;

    // The change publisher: its will-change signal precedes every published change.
    virtual ObservableObject& changePublisher() = 0;

    virtual std::vector<Server> serviceServerList() const = 0;
    virtual std::optional<Server> currentConnectedServer() const = 0;
    virtual void setConnectedServer(std::optional<Server> server) = 0;
    // The server chosen as augmentation service (BriskenAugmentationService); empty: none.
    virtual std::string augmentationServiceMachineId() const = 0;
    virtual void setAugmentationServiceMachineId(const std::string& machineId) = 0;

    virtual void connectServer(const std::string& machineId, ConnectCompletion completion) = 0;
    virtual void selectLibrary(const std::string& sectionKey) = 0;
    virtual void discoverLibrariesStreaming(LibrariesUpdate onUpdate) = 0;
    virtual void loadCachedLibraries(LibrariesCompletion completion) = 0;

    virtual void setSampleRateMode(uint8_t mode, uint32_t fixedRate) = 0;
    virtual void setResamplerQuality(uint8_t quality) = 0;
    virtual void setDsdFilterCutoff(uint8_t cutoff) = 0;
    virtual void setChannelMode(uint8_t mode, uint8_t fixedChannels) = 0;
    virtual void setDacSettlingDelayMs(uint32_t ms) = 0;
    virtual void setPlayerName(const std::string& name) = 0;
    virtual void setSweetFadeMaxMs(uint32_t ms) = 0;
    virtual void setPauseFadeMs(uint32_t ms) = 0;
    virtual void setResumeFadeMs(uint32_t ms) = 0;
    virtual void setSeekFadeMs(uint32_t ms) = 0;
    virtual void setOvraBufferMs(uint32_t ms) = 0;
    virtual void setPrecacheCount(uint32_t count) = 0;
    virtual void setPrecacheSpeedLimitKbps(uint32_t kbps) = 0;
    virtual void setMaxStreamBitrateWiFi(int32_t kbps) = 0;
    virtual void setConversionBitrate(int32_t kbps) = 0;
    virtual void setCacheMaxSizeBytes(uint64_t bytes) = 0;
    virtual DiskCacheStatsSnapshot diskCacheStatsSnapshot() = 0;

protected:
    ~SettingsEngine() = default;
};

}  // namespace vorlind
