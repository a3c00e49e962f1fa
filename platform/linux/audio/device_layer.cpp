/*
 * Merges the output devices of several drivers into one list and sends each open to the driver
 * that the uid's prefix names. Listing copies the driver pointers under the mutex and probes with
 * it released, so a slow driver does not hold up the layer. Changes travel the other way: a driver
 * calls the function installed by addDriver, and notifyChanged passes the report on to the
 * registered listeners. The order in which drivers were added decides both the order of the list
 * and which default wins.
 */
#include "platform/linux/audio/device_layer.h"

#include <cstdlib>
#include <map>

#include "platform/linux/audio/alsa_driver.h"
#include "platform/linux/audio/virtual_driver.h"

namespace platform::audio {

const char* openErrorName(OpenError error) {
    switch (error) {
        case OpenError::None:
            return "none";
        case OpenError::NotFound:
            return "not found";
        case OpenError::Busy:
            return "busy";
        case OpenError::RateRefused:
            return "rate refused";
        case OpenError::FormatRefused:
            return "format refused";
        case OpenError::Lost:
            return "device lost";
        case OpenError::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new error is not handled.
    return "failed";
}

namespace {

// Small numbers for log lines, one per uid for the life of the process.
std::uint32_t indexForUid(const std::string& uid) {
    // The statics are shared by all layers of the process, so they need a mutex of their own.
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> indices;
    std::lock_guard<std::mutex> lock(mutex);
    // A known uid keeps its entry and a new one gets the next number: the first uid becomes 1, the
    // second 2, and asking for the first again gives 1. Entries are not removed, so a device that
    // returns keeps its number.
    auto [it, inserted] = indices.emplace(uid, static_cast<std::uint32_t>(indices.size() + 1));
    return it->second;
}

}  // namespace

DeviceLayer::~DeviceLayer() {
    // Drivers may outlive the layer (a test keeps its virtual driver): they must stop calling in.
    for (auto& driver : drivers_) driver->setChangeListener(nullptr);
}

void DeviceLayer::addDriver(std::shared_ptr<Driver> driver) {
    if (!driver) return;
    // Installed before mutex_ is taken: a driver that reported a change at once would enter
    // notifyChanged, which locks the same non-recursive mutex.
    driver->setChangeListener([this] { notifyChanged(); });
    std::lock_guard<std::mutex> lock(mutex_);
    drivers_.push_back(std::move(driver));
}

std::vector<DeviceInfo> DeviceLayer::devices() {
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drivers = drivers_;
    }
    std::vector<DeviceInfo> all;
    std::string defaultId;
    for (auto& driver : drivers) {
        auto list = driver->devices();
        // A later driver is asked only while no earlier one has named a default, the same rule as
        // in defaultUid().
        if (defaultId.empty()) defaultId = driver->defaultUid();
        for (auto& device : list) all.push_back(std::move(device));
    }
    for (auto& device : all) {
        device.isDefault = !defaultId.empty() && device.uid == defaultId;
        device.index = indexForUid(device.uid);
    }
    return all;
}

std::string DeviceLayer::defaultUid() {
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drivers = drivers_;
    }
    for (auto& driver : drivers) {
        std::string uid = driver->defaultUid();
        if (!uid.empty()) return uid;
    }
    return {};
}

bool DeviceLayer::findDevice(const std::string& uid, DeviceInfo* out) {
    if (uid.empty()) return false;
    for (auto& device : devices()) {
        if (device.uid == uid) {
            // The list is a temporary of this call, so the match can be moved out. A null out only
            // asks whether the device exists.
            if (out) *out = std::move(device);
            return true;
        }
    }
    return false;
}

std::shared_ptr<Driver> DeviceLayer::driverFor(const std::string& uid) {
    // Only the part before the first colon counts, so a name may hold further colons: "x:a:b" goes
    // to the driver called "x".
    auto colon = uid.find(':');
    if (colon == std::string::npos) return nullptr;
    std::string prefix = uid.substr(0, colon);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& driver : drivers_) {
        if (prefix == driver->name()) return driver;
    }
    return nullptr;
}

std::unique_ptr<OutputStream> DeviceLayer::open(const std::string& uid,
                                                const StreamRequest& request,
                                                OpenFailure* failure) {
    auto driver = driverFor(uid);
    if (!driver) {
        if (failure) {
            failure->code = OpenError::NotFound;
            failure->message = "no driver for device '" + uid + "'";
        }
        return nullptr;
    }
    return driver->open(uid, request, failure);
}

int DeviceLayer::addChangeListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids only count up, so removing an old id twice cannot hit a newer listener.
    int id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void DeviceLayer::removeChangeListener(int id) {
    std::function<void()> dropped;  // destroyed outside the lock
    // Declared after dropped on purpose: locals are destroyed in reverse order, so the mutex is
    // released before the function and its captures go.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->first == id) {
            dropped = std::move(it->second);
            listeners_.erase(it);
            break;
        }
    }
}

void DeviceLayer::notifyChanged() {
    // Listeners run from a copy with the mutex released, so they may query the layer or add and
    // remove listeners without a deadlock.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : listeners_) listeners.push_back(entry.second);
    }
    for (auto& listener : listeners) {
        if (listener) listener();
    }
}

std::shared_ptr<DeviceLayer> DeviceLayer::system() {
    static std::shared_ptr<DeviceLayer> layer = [] {
        auto made = std::make_shared<DeviceLayer>();
        made->addDriver(std::make_shared<AlsaDriver>(AlsaDriver::Config{}));
        auto virtualDriver = std::make_shared<VirtualDriver>();
        VirtualDeviceConfig config;
        // Lets a person hear (or measure) what the player sent on a machine without a card.
        if (const char* wav = std::getenv("VORLIND_VIRTUAL_OUTPUT_WAV"); wav && *wav) {
            config.wavPath = wav;
        }
        config.clockPpm = virtualClockPpmFromEnvironment();
        virtualDriver->addDevice(config);
        made->addDriver(virtualDriver);
        return made;
    }();
    return layer;
}

}  // namespace platform::audio
