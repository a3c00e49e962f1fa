/*
 * Lists the ALSA devices that can play and runs output streams on them, calling the library
 * through the table that alsaLibrary() supplies. devices() opens each PCM briefly to learn its
 * abilities, and open() negotiates the parameters and hands the PCM to an AlsaStream. The stream's
 * own thread pulls samples from the render callback, converts them if needed and writes them. A
 * stream that loses its card reports through a LossReporter shared with the driver, which forgets
 * the default device and calls the listener. The driver's destructor empties that reporter first,
 * so a stream left over reports to nobody.
 */
#include "platform/linux/audio/alsa_driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/foundation/thread.h"
#include "platform/linux/audio/alsa_hotplug.h"
#include "platform/linux/audio/alsa_library.h"

namespace platform::audio {

namespace {

// Only these rates can appear among a device's listed formats, as probePcm() tests or filters this
// list.
constexpr std::uint32_t kProbeRates[] = {44100,  48000,  88200,  96000,  176400,
                                         192000, 352800, 384000, 705600, 768000};
constexpr SampleFormat kProbeFormats[] = {SampleFormat::S16, SampleFormat::S24Packed,
                                          SampleFormat::S24In32, SampleFormat::S32,
                                          SampleFormat::Float32};

// One of ALSA's opaque records, allocated by the library (zeroed) and given back to it.
template <typename T>
using AlsaRecord = std::unique_ptr<T, void (*)(T*)>;

// Holds null when allocation fails, so callers check get(); unique_ptr does not call its deleter
// on null.
template <typename T>
AlsaRecord<T> makeRecord(int (*make)(T**), void (*release)(T*)) {
    T* record = nullptr;
    if (make(&record) < 0) record = nullptr;
    return AlsaRecord<T>(record, release);
}

// The two 24-bit layouts differ in size: S24_3LE takes three bytes per sample, S24_LE takes four.
// A format without a counterpart gives UNKNOWN, which open() skips when it tries formats for
// exclusive use.
snd_pcm_format_t toAlsa(SampleFormat format) {
    switch (format) {
        case SampleFormat::S16:
            return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::S24Packed:
            return SND_PCM_FORMAT_S24_3LE;
        case SampleFormat::S24In32:
            return SND_PCM_FORMAT_S24_LE;
        case SampleFormat::S32:
            return SND_PCM_FORMAT_S32_LE;
        case SampleFormat::Float32:
            return SND_PCM_FORMAT_FLOAT_LE;
        default:
            return SND_PCM_FORMAT_UNKNOWN;
    }
}

std::string lower(std::string s) {
    // tolower needs a value in the unsigned char range, and a plain char holding a non-ASCII byte
    // may be negative.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The first match wins, so the order of the tests matters. An HDMI output on a card with driver
// "HDA-Intel" must be seen as Hdmi before the "hda" test would call it BuiltIn.
Transport classifyAlsaTransport(const std::string& driver, const std::string& cardId,
                                const std::string& longName, const std::string& pcmName) {
    const std::string d = lower(driver), id = lower(cardId), ln = lower(longName),
                      pn = lower(pcmName);
    if (d.find("usb") != std::string::npos || ln.find("usb") != std::string::npos)
        return Transport::Usb;
    if (d.find("bluez") != std::string::npos || d.find("bluetooth") != std::string::npos)
        return Transport::Bluetooth;
    // The space in " dp" keeps the letters from matching in the middle of a word.
    if (pn.find("displayport") != std::string::npos || pn.find(" dp") != std::string::npos)
        return Transport::DisplayPort;
    if (pn.find("hdmi") != std::string::npos || id.find("hdmi") != std::string::npos)
        return Transport::Hdmi;
    // The names loopback and dummy must match in full here, so a longer name that merely contains
    // them falls through to the later tests.
    if (d == "loopback" || d == "dummy" || id == "loopback" || id == "dummy" ||
        d.find("aloop") != std::string::npos) {
        return Transport::Virtual;
    }
    // Comes before the "pci" test, so a long name with both " irq " and "pci" counts as built in.
    if (d.find("hda") != std::string::npos || d.find("intel") != std::string::npos ||
        d.find("sof") != std::string::npos || ln.find(" irq ") != std::string::npos) {
        return Transport::BuiltIn;
    }
    if (ln.find("pci") != std::string::npos) return Transport::Pci;
    return Transport::Unknown;
}

namespace {

// Gives -1 when the holder cannot be found: a name not in the CARD=,DEV= form, an unknown card, an
// unreadable status file or one without an owner line.
int ownerPidOf(const AlsaLibrary& alsa, const std::string& hwName) {
    // "hw:CARD=<id>,DEV=<n>" → /proc/asound/card<i>/pcm<n>p/sub0/status, which names the holder.
    auto cardPos = hwName.find("CARD=");
    auto devPos = hwName.find(",DEV=");
    if (cardPos == std::string::npos || devPos == std::string::npos) return -1;
    // Both "CARD=" and ",DEV=" are five characters long. In "hw:CARD=PCH,DEV=0" they start at 3
    // and 11, so the id has 11 - 3 - 5 = 3 characters, "PCH", and the device number starts at 16.
    std::string card = hwName.substr(cardPos + 5, devPos - cardPos - 5);
    int index = alsa.snd_card_get_index(card.c_str());
    if (index < 0) return -1;
    std::string path = "/proc/asound/card" + std::to_string(index) + "/pcm" +
                       hwName.substr(devPos + 5) + "p/sub0/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("owner_pid", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return std::atoi(line.c_str() + colon + 1);
        }
    }
    return -1;
}

// Declares which speaker each channel of a frame belongs to. The caller must provide room for
// eight positions behind the struct. An unknown layout, or a channel count other than the layout's
// own (1, 2, 4, 6 or 8), gives false and leaves the map untouched.
bool fillChmap(std::uint8_t layout, std::uint8_t channels, snd_pcm_chmap_t* map) {
    static const unsigned kMono[] = {SND_CHMAP_MONO};
    static const unsigned kStereo[] = {SND_CHMAP_FL, SND_CHMAP_FR};
    static const unsigned kQuad[] = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR};
    static const unsigned k51[] = {SND_CHMAP_FL,  SND_CHMAP_FR, SND_CHMAP_FC,
                                   SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR};
    static const unsigned k71[] = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC,  SND_CHMAP_LFE,
                                   SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FLC, SND_CHMAP_FRC};
    const unsigned* table = nullptr;
    unsigned count = 0;
    switch (layout) {
        case 1:
            table = kMono;
            count = 1;
            break;
        case 2:
            table = kStereo;
            count = 2;
            break;
        case 3:
            table = kQuad;
            count = 4;
            break;
        case 4:
            table = k51;
            count = 6;
            break;
        case 5:
            table = k71;
            count = 8;
            break;
        default:
            return false;
    }
    if (count != channels) return false;
    map->channels = count;
    // pos is ALSA's trailing zero-length array: write through a plain pointer so the
    // compiler does not bound it by the declared length.
    unsigned int* pos = map->pos;
    for (unsigned i = 0; i < count; ++i) pos[i] = table[i];
    return true;
}

// One open ALSA PCM. start/stop/destruction on the owner's thread; the render thread alone
// touches the PCM while it runs, and publishes delay and counts through atomics.
class AlsaStream : public OutputStream {
public:
    AlsaStream(const AlsaLibrary& alsa, snd_pcm_t* pcm, StreamGrant grant,
               std::shared_ptr<AlsaDriver::LossReporter> lossReporter)
        : alsa_(alsa), pcm_(pcm), grant_(grant), lossReporter_(std::move(lossReporter)) {
        // Sized once for a full period, so that the render loop itself need not allocate. At 480
        // frames of two 16-bit channels this is 480 * 2 * 2 = 1920 bytes.
        client_.resize(static_cast<std::size_t>(grant_.periodFrames) * grant_.channels *
                       bytesPerSample(grant_.clientFormat));
        // An empty physical_ is also the render loop's sign that the client's samples can be
        // written as they are.
        if (grant_.physicalFormat != grant_.clientFormat) {
            physical_.resize(static_cast<std::size_t>(grant_.periodFrames) * grant_.channels *
                             bytesPerSample(grant_.physicalFormat));
        }
    }

    // The thread must have ended before the PCM is closed, since it uses the handle until then.
    ~AlsaStream() override {
        stop();
        alsa_.snd_pcm_close(pcm_);
    }

    const StreamGrant& grant() const override { return grant_; }

    bool start(RenderFn render) override {
        // A second start keeps the callback already in use and drops the new one.
        if (running_.load(std::memory_order_acquire)) return true;
        if (lost_.load(std::memory_order_acquire)) return false;
        render_ = std::move(render);
        // stop() drops the PCM, which takes it out of the prepared state, so each start has to
        // prepare it again.
        int err = alsa_.snd_pcm_prepare(pcm_);
        if (err < 0) {
            markLostIf(err);
            return false;
        }
        // Cleared before the thread exists, or the loop could see the request left by an earlier
        // stop() and end at once.
        stopRequested_.store(false, std::memory_order_release);
        running_.store(true, std::memory_order_release);
        platform::ThreadConfig config;
        config.name = "alsa_render";
        config.priority = 63;
        // 512 frames at 48000 Hz give 10666 microseconds. The ull factor makes the product 64-bit,
        // as 32 bits would overflow beyond 4294 frames, and max() avoids a division by zero.
        config.periodUs = static_cast<std::uint32_t>(grant_.periodFrames * 1000000ull /
                                                     std::max<std::uint32_t>(1, grant_.sampleRate));
        thread_.start([this] { renderLoop(); }, config);
        return true;
    }

    // The join comes first, because dropping the PCM and clearing the callback must not happen
    // under a running loop. When the loop ended by itself on a lost card, running_ is still true,
    // so this call is also what joins that thread.
    void stop() override {
        if (!running_.load(std::memory_order_acquire)) return;
        stopRequested_.store(true, std::memory_order_release);
        thread_.join();
        alsa_.snd_pcm_drop(pcm_);
        running_.store(false, std::memory_order_release);
        delay_.store(0, std::memory_order_release);
        render_ = nullptr;
    }

    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    bool isLost() const override { return lost_.load(std::memory_order_acquire); }
    std::int64_t delayFrames() const override { return delay_.load(std::memory_order_acquire); }
    std::uint64_t framesRendered() const override {
        return rendered_.load(std::memory_order_acquire);
    }
    const char* driverName() const override { return "ALSA"; }

private:
    // Judges a failed prepare: these codes mark the device as gone for good, while others leave
    // the stream free to be started again.
    void markLostIf(int err) {
        if (err == -ENODEV || err == -EBADFD || err == -EIO || err == -ENOTTY || err == -ENXIO) {
            lost_.store(true, std::memory_order_release);
        }
    }

    // Underruns and suspends are recovered in place; anything else means the card is gone.
    bool recover(int err) {
        // Nothing is wrong with the PCM in these cases; the caller's loop just tries again.
        if (err == -EAGAIN || err == -EINTR) return true;
        if (err == -EPIPE || err == -ESTRPIPE) {
            // The last argument asks the library to recover without printing a message for each
            // underrun.
            if (alsa_.snd_pcm_recover(pcm_, err, 1) == 0) return true;
        }
        lost_.store(true, std::memory_order_release);
        return false;
    }

    void publishDelay() {
        snd_pcm_sframes_t delay = 0;
        // On an error the delay published last stays in place.
        if (alsa_.snd_pcm_delay(pcm_, &delay) < 0) return;
        // Plugins without a clock (null, file) report nonsense; nothing can sit beyond the ring.
        delay = std::clamp<snd_pcm_sframes_t>(delay, 0, grant_.bufferFrames);
        delay_.store(delay, std::memory_order_release);
    }

    // A PCM without a clock of its own (null, file over null) never makes the writer wait;
    // rendering then keeps to the nominal rate instead of spinning a real-time thread. A PCM
    // that once made the writer wait has a clock, and its own clock alone paces it: holding
    // a card whose crystal runs slightly fast to the nominal rate would underrun it.
    void keepToRate(std::chrono::steady_clock::time_point started, std::uint64_t written) {
        // The ring may fill at once, so the schedule starts only after bufferFrames. With 48000 Hz
        // and a 3072-frame ring, 51072 written frames are due one second after the start. The
        // comparison keeps the unsigned difference from wrapping while less than a ring has been
        // written.
        const auto due =
            started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                          (written > grant_.bufferFrames ? written - grant_.bufferFrames : 0) *
                          1000000000.0 / grant_.sampleRate));
        if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
    }

    // Each pass waits for a period of room, renders one period, writes it out and publishes the
    // delay. The loop ends on a stop request or when recover() gives the card up.
    void renderLoop() {
        // Counted in the physical format, because it steps through the buffer that is written to
        // the card.
        const std::size_t frameBytes =
            static_cast<std::size_t>(grant_.channels) * bytesPerSample(grant_.physicalFormat);
        const snd_pcm_uframes_t period = grant_.periodFrames;
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t writtenTotal = 0;
        bool clocked = false;
        while (!stopRequested_.load(std::memory_order_acquire)) {
            snd_pcm_sframes_t avail = alsa_.snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                if (!recover(static_cast<int>(avail))) break;
                continue;
            }
            if (static_cast<snd_pcm_uframes_t>(avail) < period) {
                clocked = true;
                // The wait is limited to 100 ms so that a stop request is noticed even if the card
                // falls silent. A timeout is no error: the loop simply looks again.
                int w = alsa_.snd_pcm_wait(pcm_, 100);
                if (w < 0 && !recover(w)) break;
                continue;
            }
            // The callback is asked for exactly one period, which is what client_ has room for.
            render_(client_.data(), period);
            const unsigned char* out = client_.data();
            if (!physical_.empty()) {
                // The count is in samples, not frames: 480 stereo frames are 960 samples.
                convertSamples(client_.data(), grant_.clientFormat, physical_.data(),
                               grant_.physicalFormat, period * grant_.channels);
                out = physical_.data();
            }
            snd_pcm_uframes_t written = 0;
            // A write may take only part of the period, so the rest follows from the offset
            // reached. After a recovered underrun the same rendered samples continue from there.
            while (written < period && !stopRequested_.load(std::memory_order_acquire)) {
                snd_pcm_sframes_t n =
                    alsa_.snd_pcm_writei(pcm_, out + written * frameBytes, period - written);
                // The PCM was opened non-blocking, so a full ring shows up here as -EAGAIN. That
                // also proves that the PCM has a clock.
                if (n == -EAGAIN) {
                    clocked = true;
                    alsa_.snd_pcm_wait(pcm_, 100);
                    continue;
                }
                if (n < 0) {
                    if (!recover(static_cast<int>(n))) break;
                    continue;
                }
                written += static_cast<snd_pcm_uframes_t>(n);
            }
            // The break after a failed recover() leaves only the write loop; this one ends
            // rendering.
            if (lost_.load(std::memory_order_acquire)) break;
            rendered_.fetch_add(period, std::memory_order_acq_rel);
            writtenTotal += period;
            publishDelay();
            if (!clocked) keepToRate(started, writtenTotal);
        }
        if (lost_.load(std::memory_order_acquire) && lossReporter_) {
            // Out of the render loop now: the card is gone, the list has changed. Held while
            // reporting, so that the driver cannot go away under the report.
            std::lock_guard<std::mutex> lock(lossReporter_->mutex);
            if (lossReporter_->report) lossReporter_->report();
        }
    }

    const AlsaLibrary& alsa_;
    // Owned by the stream from construction on, and closed by its destructor.
    snd_pcm_t* pcm_;
    const StreamGrant grant_;
    std::vector<unsigned char> client_;
    std::vector<unsigned char> physical_;
    RenderFn render_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    // Set once and not cleared again: a lost stream cannot be restarted, and playback needs a new
    // one from open().
    std::atomic<bool> lost_{false};
    std::atomic<std::int64_t> delay_{0};
    // Keeps counting across stop() and start(), unlike delay_, which stop() sets back to zero.
    std::atomic<std::uint64_t> rendered_{0};
    std::shared_ptr<AlsaDriver::LossReporter> lossReporter_;
    platform::Thread thread_;
};

}  // namespace

// Failure to load the extra configuration is not fatal: the reason is kept in configError_ and the
// driver works without the extra tree.
AlsaDriver::AlsaDriver(Config config)
    : config_(std::move(config)), lossReporter_(std::make_shared<LossReporter>()) {
    // The lambda holds a bare pointer to the driver, which is why the destructor has to clear it.
    lossReporter_->report = [this] { changed(); };
    if (!config_.extraConfig.empty()) {
        const AlsaLibrary* lib = alsaLibrary();
        if (!lib) {
            configError_ = std::string("ALSA configuration not loaded: ") + alsaLibraryError();
            return;
        }
        const AlsaLibrary& alsa = *lib;
        snd_config_t* tree = nullptr;
        // A private copy of the system tree: the global one stays as the system has it.
        int err = alsa.snd_config_update();
        if (err >= 0 && *alsa.config) {
            err = alsa.snd_config_copy(&tree, *alsa.config);
        } else {
            // With no system tree to copy, the extra text is loaded into an empty one.
            err = alsa.snd_config_top(&tree);
        }
        snd_input_t* input = nullptr;
        // Each step runs only if the one before succeeded, so err still holds the first failure
        // when it is tested below.
        if (err >= 0)
            err = alsa.snd_input_buffer_open(&input, config_.extraConfig.data(),
                                             static_cast<ssize_t>(config_.extraConfig.size()));
        if (err >= 0) {
            err = alsa.snd_config_load(tree, input);
            alsa.snd_input_close(input);
        }
        // The tree may be partly filled by now. It is deleted and set to null, so that openPcm()
        // falls back to the system configuration.
        if (err < 0) {
            configError_ = std::string("ALSA configuration rejected: ") + alsa.snd_strerror(err);
            if (tree) alsa.snd_config_delete(tree);
            tree = nullptr;
        }
        extraTree_ = tree;
    }
}

// Taking the mutex waits for a report in progress, and later ones find no callback. The hotplug
// watch goes next, while the members that changed() uses still exist.
AlsaDriver::~AlsaDriver() {
    {
        std::lock_guard<std::mutex> lock(lossReporter_->mutex);
        lossReporter_->report = nullptr;
    }
    watch_.reset();
    // A tree exists only where the library was loaded.
    if (extraTree_) alsaLibrary()->snd_config_delete(static_cast<snd_config_t*>(extraTree_));
}

namespace {

// With a tree, the name is looked up in that private configuration, so PCMs defined by the extra
// text can be opened too.
int openPcm(const AlsaLibrary& alsa, snd_pcm_t** pcm, const std::string& name, int mode,
            void* tree) {
    if (tree)
        return alsa.snd_pcm_open_lconf(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode,
                                       static_cast<snd_config_t*>(tree));
    return alsa.snd_pcm_open(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
}

}  // namespace

// Opens the PCM only to ask what it can do, then closes it. Non-blocking mode makes a device in
// use fail at once with -EBUSY instead of waiting for it. The caller sets uid, name and, where
// known, transport beforehand; on failure info is left as it was.
bool AlsaDriver::probePcm(const AlsaLibrary& alsa, const std::string& pcmName, DeviceInfo* info,
                          int* error) {
    snd_pcm_t* pcm = nullptr;
    int err = openPcm(alsa, &pcm, pcmName, SND_PCM_NONBLOCK, extraTree_);
    if (err < 0) {
        if (error) *error = err;
        return false;
    }
    auto record = makeRecord(alsa.snd_pcm_hw_params_malloc, alsa.snd_pcm_hw_params_free);
    snd_pcm_hw_params_t* hw = record.get();
    err = hw ? alsa.snd_pcm_hw_params_any(pcm, hw) : -ENOMEM;
    if (err < 0) {
        alsa.snd_pcm_close(pcm);
        if (error) *error = err;
        return false;
    }
    unsigned maxChannels = 0;
    alsa.snd_pcm_hw_params_get_channels_max(hw, &maxChannels);
    // Clamped before narrowing to eight bits: a plugin reporting 10000 channels becomes 255, where
    // a bare cast would give 16.
    info->maxChannels = static_cast<std::uint8_t>(std::min(maxChannels, 255u));

    std::vector<SampleFormat> formats;
    for (SampleFormat f : kProbeFormats) {
        if (alsa.snd_pcm_hw_params_test_format(pcm, hw, toAlsa(f)) == 0) formats.push_back(f);
    }
    std::vector<std::uint32_t> rates;
    const bool hardware = alsa.snd_pcm_type(pcm) == SND_PCM_TYPE_HW;
    unsigned rateMin = 0, rateMax = 0;
    int dir = 0;
    alsa.snd_pcm_hw_params_get_rate_min(hw, &rateMin, &dir);
    alsa.snd_pcm_hw_params_get_rate_max(hw, &rateMax, &dir);
    info->rates.clear();
    // Hardware may support scattered rates, so each is tested and listed as a range of its own.
    if (hardware) {
        for (std::uint32_t rate : kProbeRates) {
            if (alsa.snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) {
                rates.push_back(rate);
                info->rates.push_back({rate, rate});
            }
        }
    } else {
        // Plugins resample: one span, trimmed to what music uses.
        RateRange span{std::max(rateMin, 8000u), std::min(rateMax, 768000u)};
        // A plugin range wholly outside these limits leaves the span inverted, and then no rate is
        // listed.
        if (span.min <= span.max) {
            info->rates.push_back(span);
            for (std::uint32_t rate : kProbeRates) {
                if (rate >= span.min && rate <= span.max) rates.push_back(rate);
            }
        }
    }
    info->formats.clear();
    // Pairs each rate with each format: two rates and three formats give six entries.
    for (std::uint32_t rate : rates) {
        for (SampleFormat f : formats) info->formats.push_back({rate, bitsOf(f), isFloatFormat(f)});
    }
    snd_pcm_uframes_t periodMin = 0, periodMax = 0;
    if (alsa.snd_pcm_hw_params_get_period_size_min(hw, &periodMin, &dir) == 0) {
        info->minPeriodFrames =
            static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(periodMin, UINT32_MAX));
    }
    // Plugins may allow enormous periods, so the maximum is capped at 1048576 frames.
    if (alsa.snd_pcm_hw_params_get_period_size_max(hw, &periodMax, &dir) == 0) {
        info->maxPeriodFrames =
            static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(periodMax, 1u << 20));
    }
    info->exclusiveCapable = hardware;
    // A transport already found from the card's names is kept; this guess serves PCMs opened by
    // plain name, such as "default".
    if (!hardware && info->transport == Transport::Unknown) {
        snd_pcm_type_t type = alsa.snd_pcm_type(pcm);
        // Sound-server plugins (pulse, pipewire) are external I/O plugins.
        if (type == SND_PCM_TYPE_IOPLUG || type == SND_PCM_TYPE_EXTPLUG)
            info->transport = Transport::Virtual;
    }
    alsa.snd_pcm_close(pcm);
    return true;
}

// Builds the list anew on each call, in the order default, extra PCMs, cards. The result is empty
// when the library could not be loaded.
std::vector<DeviceInfo> AlsaDriver::devices() {
    const AlsaLibrary* lib = alsaLibrary();
    if (!lib) return {};
    const AlsaLibrary& alsa = *lib;
    std::vector<DeviceInfo> list;
    std::string defaultUid;
    // A fresh probe updates the cache, and a busy device is listed with what its last probe found.
    // Otherwise a card held by an exclusive stream would vanish from the list while it plays. The
    // lock is taken here and not around the probes, which open devices.
    auto remember = [&](DeviceInfo info, bool probed) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (probed) {
            lastProbe_[info.uid] = info;
        } else {
            auto it = lastProbe_.find(info.uid);
            if (it == lastProbe_.end()) return;  // never seen free: nothing to offer
            info = it->second;
        }
        list.push_back(std::move(info));
    };

    if (config_.listDefault) {
        DeviceInfo info;
        info.uid = "alsa:default";
        info.name = "ALSA Default";
        int err = 0;
        bool probed = probePcm(alsa, "default", &info, &err);
        // Busy is the only failure that still means the device is there; after other errors it is
        // left out.
        if (probed || err == -EBUSY) {
            // Must come before remember(), which moves info away.
            if (probed) defaultUid = info.uid;
            remember(std::move(info), probed);
        }
    }
    for (const std::string& pcmName : config_.extraPcms) {
        DeviceInfo info;
        info.uid = "alsa:" + pcmName;
        info.name = pcmName;
        int err = 0;
        bool probed = probePcm(alsa, pcmName, &info, &err);
        if (probed || err == -EBUSY) remember(std::move(info), probed);
    }
    if (config_.listCards) {
        int card = -1;
        // The library walks the cards from the number passed in: -1 asks for the first, and -1
        // comes back after the last.
        while (alsa.snd_card_next(&card) == 0 && card >= 0) {
            snd_ctl_t* ctl = nullptr;
            std::string ctlName = "hw:" + std::to_string(card);
            // A card that cannot be opened is passed over, so the others are still listed.
            if (alsa.snd_ctl_open(&ctl, ctlName.c_str(), SND_CTL_NONBLOCK) < 0) continue;
            auto cardRecord =
                makeRecord(alsa.snd_ctl_card_info_malloc, alsa.snd_ctl_card_info_free);
            snd_ctl_card_info_t* cardInfo = cardRecord.get();
            if (!cardInfo || alsa.snd_ctl_card_info(ctl, cardInfo) < 0) {
                alsa.snd_ctl_close(ctl);
                continue;
            }
            const std::string cardId = alsa.snd_ctl_card_info_get_id(cardInfo);
            const std::string cardName = alsa.snd_ctl_card_info_get_name(cardInfo);
            const std::string longName = alsa.snd_ctl_card_info_get_longname(cardInfo);
            const std::string driver = alsa.snd_ctl_card_info_get_driver(cardInfo);
            auto pcmRecord = makeRecord(alsa.snd_pcm_info_malloc, alsa.snd_pcm_info_free);
            snd_pcm_info_t* pcmInfo = pcmRecord.get();
            int dev = -1;
            while (pcmInfo && alsa.snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
                alsa.snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(dev));
                alsa.snd_pcm_info_set_subdevice(pcmInfo, 0);
                alsa.snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
                if (alsa.snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;  // capture only
                const std::string pcmName = alsa.snd_pcm_info_get_name(pcmInfo);
                DeviceInfo info;
                // Uses the card's id because card numbers can change when devices are plugged in
                // another order. ownerPidOf() depends on this exact form.
                const std::string hwName = "hw:CARD=" + cardId + ",DEV=" + std::to_string(dev);
                info.uid = "alsa:" + hwName;
                // The PCM name is added only where it tells something new: card "DAC" with PCM
                // "Digital" becomes "DAC: Digital", but a PCM also called "DAC" stays "DAC".
                info.name =
                    pcmName.empty() || pcmName == cardName ? cardName : cardName + ": " + pcmName;
                info.transport = classifyAlsaTransport(driver, cardId, longName, pcmName);
                int err = 0;
                bool probed = probePcm(alsa, hwName, &info, &err);
                if (probed || err == -EBUSY) remember(std::move(info), probed);
            }
            alsa.snd_ctl_close(ctl);
        }
    }
    {
        // Stored even when empty, so after a failed probe the next defaultUid() tries again.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        defaultUid_ = defaultUid;
    }
    return list;
}

// Answers from the cache if it can, and otherwise probes with the lock released, since opening a
// device may take time. Empty means that the default is not offered or cannot be opened just now.
std::string AlsaDriver::defaultUid() {
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (!defaultUid_.empty()) return defaultUid_;
    }
    if (!config_.listDefault) return {};
    const AlsaLibrary* lib = alsaLibrary();
    if (!lib) return {};
    DeviceInfo info;
    int err = 0;
    if (!probePcm(*lib, "default", &info, &err)) return {};
    std::lock_guard<std::mutex> lock(cacheMutex_);
    defaultUid_ = "alsa:default";
    return defaultUid_;
}

// Settles access, format, channels, rate and buffering in turn, then gives the PCM to a new
// stream. A refused step yields null, with the reason in failure if the caller passed one.
std::unique_ptr<OutputStream> AlsaDriver::open(const std::string& uid, const StreamRequest& request,
                                               OpenFailure* failure) {
    auto fail = [&](OpenError code, int err, std::string message,
                    int pid = -1) -> std::unique_ptr<OutputStream> {
        if (failure) {
            failure->code = code;
            failure->driverCode = err;
            failure->ownerPid = pid;
            failure->message = std::move(message);
        }
        return nullptr;
    };
    if (uid.rfind("alsa:", 0) != 0)
        return fail(OpenError::NotFound, 0, "not an ALSA device: " + uid);
    const AlsaLibrary* lib = alsaLibrary();
    if (!lib) return fail(OpenError::Failed, 0, alsaLibraryError());
    const AlsaLibrary& alsa = *lib;
    std::string name = uid.substr(5);
    const bool hwDevice = name.rfind("hw:", 0) == 0;
    // Exclusive use needs a hardware name; for other PCMs the request is quietly dropped, and
    // grant.exclusive tells the caller so.
    const bool exclusive = request.exclusive && hwDevice;
    // Shared use of "hw:CARD=PCH,DEV=0" opens "plughw:CARD=PCH,DEV=0", whose plug layer converts
    // formats and rates the card lacks.
    if (hwDevice && !exclusive) name = "plug" + name;

    snd_pcm_t* pcm = nullptr;
    int err = openPcm(alsa, &pcm, name, SND_PCM_NONBLOCK, extraTree_);
    if (err < 0) {
        if (err == -EBUSY) {
            return fail(OpenError::Busy, err, "'" + name + "' is busy",
                        hwDevice ? ownerPidOf(alsa, uid.substr(5)) : -1);
        }
        if (err == -ENOENT || err == -ENODEV || err == -ENXIO) {
            return fail(OpenError::NotFound, err, "'" + name + "': " + alsa.snd_strerror(err));
        }
        return fail(OpenError::Failed, err, "'" + name + "': " + alsa.snd_strerror(err));
    }
    // From here until the stream takes over, each failure has to close the PCM; the parameter
    // records free themselves.
    auto closeAnd = [&](OpenError code, int e, std::string message) {
        alsa.snd_pcm_close(pcm);
        return fail(code, e, std::move(message));
    };

    auto hwRecord = makeRecord(alsa.snd_pcm_hw_params_malloc, alsa.snd_pcm_hw_params_free);
    auto swRecord = makeRecord(alsa.snd_pcm_sw_params_malloc, alsa.snd_pcm_sw_params_free);
    snd_pcm_hw_params_t* hw = hwRecord.get();
    snd_pcm_sw_params_t* sw = swRecord.get();
    if (!hw || !sw) return closeAnd(OpenError::Failed, -ENOMEM, alsa.snd_strerror(-ENOMEM));
    if ((err = alsa.snd_pcm_hw_params_any(pcm, hw)) < 0)
        return closeAnd(OpenError::Failed, err, alsa.snd_strerror(err));
    if ((err = alsa.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        return closeAnd(OpenError::FormatRefused, err, "no interleaved access");
    }
    SampleFormat physical = SampleFormat::Unknown;
    if (exclusive) {
        std::vector<SampleFormat> order;
        // A physical format asked for by name is tried alone, with no fallback. Otherwise the
        // client's own format comes first because it needs no conversion. A Float32 client on a
        // card that takes only S16 ends up with S16, and the stream converts.
        if (request.physicalFormat != SampleFormat::Unknown) {
            order = {request.physicalFormat};
        } else {
            order = {request.clientFormat,    SampleFormat::Float32, SampleFormat::S32,
                     SampleFormat::S24Packed, SampleFormat::S24In32, SampleFormat::S16};
        }
        for (SampleFormat f : order) {
            if (toAlsa(f) != SND_PCM_FORMAT_UNKNOWN &&
                alsa.snd_pcm_hw_params_test_format(pcm, hw, toAlsa(f)) == 0) {
                physical = f;
                break;
            }
        }
    } else {
        physical = request.clientFormat;  // the plug layer converts
    }
    if (physical == SampleFormat::Unknown ||
        (err = alsa.snd_pcm_hw_params_set_format(pcm, hw, toAlsa(physical))) < 0) {
        return closeAnd(
            OpenError::FormatRefused, err,
            std::string("format ") + sampleFormatName(request.physicalFormat) + " refused");
    }
    if ((err = alsa.snd_pcm_hw_params_set_channels(pcm, hw, request.channels)) < 0) {
        return closeAnd(OpenError::FormatRefused, err,
                        std::to_string(request.channels) + " channels refused");
    }
    unsigned rate = request.sampleRate;
    // Exclusive use takes the exact rate or fails, with resampling switched off. Shared use
    // accepts the nearest rate, so grant.sampleRate may differ from the request.
    if (exclusive) {
        alsa.snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
        err = alsa.snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    } else {
        err = alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    }
    if (err < 0)
        return closeAnd(OpenError::RateRefused, err,
                        std::to_string(request.sampleRate) + " Hz refused");
    snd_pcm_uframes_t period = std::max<std::uint32_t>(request.periodFrames, 16);
    int dir = 0;
    alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
    // Three periods make the ring, so 480 frames ask for 1440. Both sizes are only wishes, which
    // is why the real values are read back once the parameters are set.
    snd_pcm_uframes_t buffer = period * 3;
    alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((err = alsa.snd_pcm_hw_params(pcm, hw)) < 0)
        return closeAnd(OpenError::Failed, err, alsa.snd_strerror(err));
    alsa.snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    alsa.snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    alsa.snd_pcm_hw_params_get_rate(hw, &rate, &dir);

    // The start threshold is rounded down to whole periods because the stream writes whole
    // periods. With a 1500-frame ring and periods of 480, only 1440 frames fit; a threshold of
    // 1500 would not be reached and playback would not start.
    alsa.snd_pcm_sw_params_current(pcm, sw);
    // Start once the ring is full, then keep one period of room as the wake-up mark.
    alsa.snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer - buffer % period);
    alsa.snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    alsa.snd_pcm_sw_params(pcm, sw);

    StreamGrant grant;
    grant.sampleRate = rate;
    grant.channels = request.channels;
    grant.clientFormat = request.clientFormat;
    grant.physicalFormat = physical;
    grant.periodFrames = static_cast<std::uint32_t>(period);
    grant.bufferFrames = static_cast<std::uint32_t>(buffer);
    // The fill left when the next period falls due: 1440 - 480 = 960 frames. The comparison keeps
    // the unsigned difference from wrapping.
    grant.latencyFrames = static_cast<std::uint32_t>(buffer > period ? buffer - period : 0);
    grant.exclusive = exclusive;

    // Declaring the speaker layout is optional: a refusal is noted in the grant but does not fail
    // the open.
    if (request.channelLayout >= 1 && request.channelLayout <= 5) {
        alignas(
            snd_pcm_chmap_t) unsigned char storage[sizeof(snd_pcm_chmap_t) + 8 * sizeof(unsigned)];
        auto* map = reinterpret_cast<snd_pcm_chmap_t*>(storage);
        if (fillChmap(request.channelLayout, request.channels, map)) {
            int e = alsa.snd_pcm_set_chmap(pcm, map);
            grant.layoutDeclared = e == 0;
            grant.layoutError = e;
        } else {
            grant.layoutError = -EINVAL;
        }
    }
    return std::make_unique<AlsaStream>(alsa, pcm, grant, lossReporter_);
}

// The watch is created at most once, with the first listener, and stays when the listener is
// removed. Changes then still clear the cached default but call nobody.
void AlsaDriver::setChangeListener(std::function<void()> listener) {
    bool want = false;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener_ = std::move(listener);
        want = listener_ != nullptr;
    }
    if (want && config_.watchHotplug && !watch_) {
        watch_ = std::make_unique<AlsaHotplugWatch>([this] { changed(); });
    }
}

// Reached from the hotplug watch and from the render thread of a stream that lost its card. In the
// second case the reporter's mutex is held, so the listener must neither destroy the driver nor
// stop that stream, whose stop() joins the very thread it runs on.
void AlsaDriver::changed() {
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        defaultUid_.clear();
    }
    // Called on a copy with the lock released, so that the listener may itself call
    // setChangeListener() without deadlock.
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener();
}

}  // namespace platform::audio
