// The output device, output format, signal path, visualizer tap, live stream, mesh and
// overlay feed through the flat interface.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"
#include "engine/ovra/ovra_receiver.h"

namespace {

using player::flat::engineOf;
using player::flat::sessionOf;

// Building a std::string from a null pointer is undefined, so optional texts from the host pass
// through here and a null arrives at the session as an empty text.
std::string textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies the terminator too and returns null when memory runs out. brisken_get_mesh_speakers uses
// it because its texts must outlive the session's own list.
char* copyAudioText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

extern "C" {

// Fills the caller's array and returns how many records were written. The texts in the records
// point into the handle's deviceStore, which the next call resets, so a host that keeps a uid or
// name must copy it first.
int32_t brisken_get_output_devices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) {
    auto s = sessionOf(h);
    if (!s || out == nullptr || max <= 0) return 0;
    const auto devices = s->getOutputDevices();
    // The smallest of three limits wins: the caller's array, the devices found and the store's
    // capacity. With max 4 and 10 devices, at most 4 are written and the rest are dropped without
    // a sign.
    const size_t n = std::min(
        {static_cast<size_t>(max), devices.size(), static_cast<size_t>(BRISKEN_DEVICE_STORE)});
    // Two text slots for each device: the uid goes in the even one and the name in the odd one, so
    // device 3 uses slots 6 and 7. Because n never exceeds BRISKEN_DEVICE_STORE, the last index,
    // 2n - 1, stays inside the store.
    h->deviceStore.reset(2 * BRISKEN_DEVICE_STORE);
    for (size_t i = 0; i < n; ++i) {
        const auto& d = devices[i];
        BriskenAudioDevice rec{};
        rec.uid = h->deviceStore.put(2 * i, d.uid);
        rec.name = h->deviceStore.put(2 * i + 1, d.name);
        rec.transport_type = static_cast<uint8_t>(d.transportType);
        rec.is_default = d.isDefault;
        // Formats beyond the record's fixed array are left out. Slots from format_count on stay
        // zero, since rec starts out value-initialized.
        const size_t formats =
            std::min(d.formats.size(), static_cast<size_t>(BRISKEN_DEVICE_FORMATS));
        for (size_t f = 0; f < formats; ++f) {
            rec.formats[f].sample_rate = d.formats[f].sampleRate;
            rec.formats[f].bits_per_sample = d.formats[f].bitsPerSample;
            rec.formats[f].is_float = d.formats[f].isFloat;
        }
        rec.format_count = static_cast<int32_t>(formats);
        out[i] = rec;
    }
    return static_cast<int32_t>(n);
}

bool brisken_set_output_device(BriskenEngine* h, const char* uid, uint32_t sample_rate,
                               uint8_t bits_per_sample, bool is_float) {
    auto s = sessionOf(h);
    if (!s) return false;
    return s->setOutputDevice(textOrEmpty(uid), sample_rate, bits_per_sample, is_float);
}

const char* brisken_get_active_output_device_uid(BriskenEngine* h) {
    auto s = sessionOf(h);
    if (!s) return "";
    // The text is kept on the handle because the session returns a value that would be gone when
    // this call ends. The pointer holds until the next call assigns the string again, and the host
    // must not free it; without a session it points to a literal.
    h->activeOutputDeviceUid = s->getActiveOutputDeviceUid();
    return h->activeOutputDeviceUid.c_str();
}

void brisken_set_sample_rate_mode(BriskenEngine* h, uint8_t mode, uint32_t fixed_rate) {
    if (auto s = sessionOf(h)) s->setSampleRateMode(mode, fixed_rate);
}

uint32_t brisken_get_mixer_sample_rate(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getMixerSampleRate() : 0;
}

void brisken_set_channel_mode(BriskenEngine* h, uint8_t mode, uint8_t fixed_channels) {
    if (auto s = sessionOf(h)) s->setChannelMode(mode, fixed_channels);
}

uint8_t brisken_get_mixer_channels(BriskenEngine* h) {
    auto s = sessionOf(h);
    // Unlike the sample rate above, which falls back to 0, the channel count without a session
    // comes from a shared constant.
    return s ? s->getMixerChannels() : player::flat_rules::kNullMixerChannels;
}

void brisken_set_exclusive_mode(BriskenEngine* h, bool exclusive) {
    if (auto s = sessionOf(h)) s->setExclusiveMode(exclusive);
}

void brisken_set_loudness_leveling(BriskenEngine* h, bool on) {
    // From here to the downmix setting the calls go to the engine and not to the session, so these
    // entry points need no session to take effect.
    if (auto* e = engineOf(h)) e->setLoudnessLeveling(on);
}

void brisken_set_sweet_fades(BriskenEngine* h, bool on) {
    if (auto* e = engineOf(h)) e->setSweetFades(on);
}

void brisken_set_sweet_fade_max_ms(BriskenEngine* h, uint32_t ms) {
    if (auto* e = engineOf(h)) e->setSweetFadeMaxDurationMs(ms);
}

void brisken_set_max_stream_bitrate_wifi(BriskenEngine* h, int32_t kbps) {
    if (auto* e = engineOf(h)) e->setMaxStreamBitrateWiFi(kbps);
}

void brisken_set_conversion_bitrate(BriskenEngine* h, int32_t kbps) {
    if (auto* e = engineOf(h)) e->setConversionBitrate(kbps);
}

void brisken_set_downmix_to_stereo(BriskenEngine* h, bool on) {
    if (auto* e = engineOf(h)) e->setDownmixToStereo(on);
}

void brisken_get_signal_path(BriskenEngine* h, BriskenSignalPath* out) {
    // The record is cleared before the session is looked up, so a host that calls without a
    // session reads a stage_count of 0 and not leftovers from an earlier call.
    if (out == nullptr) return;
    *out = BriskenSignalPath{};
    auto session = sessionOf(h);
    if (!session) return;
    const auto stages = session->getSignalPath();
    const size_t n = std::min(stages.size(), static_cast<size_t>(BRISKEN_SIGNAL_PATH_STAGES));
    // Slots are paired as in the device list: stage 1 keeps its label in slot 2 and its detail in
    // slot 3. The reset means texts from an earlier signal path must not be used after this call.
    h->signalPathStore.reset(2 * BRISKEN_SIGNAL_PATH_STAGES);
    for (size_t i = 0; i < n; ++i) {
        const auto& s = stages[i];
        auto& r = out->stages[i];
        r.type = s.type;
        r.input_sample_rate = s.inputSampleRate;
        r.input_channels = s.inputChannels;
        r.input_bits = s.inputBits;
        r.input_encoding = s.inputEncoding;
        r.output_sample_rate = s.outputSampleRate;
        r.output_channels = s.outputChannels;
        r.output_bits = s.outputBits;
        r.output_encoding = s.outputEncoding;
        r.label = h->signalPathStore.put(2 * i, s.label);
        r.detail = h->signalPathStore.put(2 * i + 1, s.detail);
        r.lossless = s.lossless;
        r.gain_db = s.gainDb;
    }
    out->stage_count = static_cast<int32_t>(n);
}

// The tap runs on the audio output's callback thread: it only narrows the count and calls.
void brisken_set_visualizer_tap(BriskenEngine* h, BriskenTapFn fn, void* ctx) {
    auto s = sessionOf(h);
    if (!s) return;
    // A null function takes the tap away by handing the session an empty callable; wrapping the
    // null pointer in the lambda would crash on the first block of samples.
    if (fn == nullptr) {
        s->setVisualizerTap({});
        return;
    }
    // fn and ctx are captured by value, so what ctx points to must stay alive for as long as the
    // tap may run. An exception that escapes fn ends the process, because the lambda is noexcept.
    s->setVisualizerTap([fn, ctx](const float* samples, size_t count) noexcept {
        fn(samples, static_cast<uint32_t>(count), ctx);
    });
}

bool brisken_ovra_start(BriskenEngine* h, int32_t port, int32_t buffer_ms, const char* group) {
    auto s = sessionOf(h);
    // False covers both a missing session and a start that the session refused.
    return s && s->startOvra(port, buffer_ms, textOrEmpty(group));
}

void brisken_ovra_stop(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->stopOvra();
}

bool brisken_ovra_is_running(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s && s->isOvraRunning();
}

void brisken_ovra_get_stats(BriskenEngine* h, BriskenOvraStats* out) {
    // A null handle leaves the record untouched, while a handle without a session or a receiver
    // gives a zeroed one.
    if (h == nullptr || out == nullptr) return;
    *out = BriskenOvraStats{};
    auto session = sessionOf(h);
    auto receiver = session ? session->ovraReceiver() : nullptr;
    if (!receiver) return;
    const player::OvraReceiver::Stats s = receiver->getStats();
    out->delay_error_ms = s.delayErrorMs;
    out->ratio = s.ratio;
    out->ppm = s.ppm;
    out->buffer_ms = s.bufferMs;
    out->packets_received = s.packetsReceived;
    out->packets_dropped = s.packetsDropped;
    out->underruns = s.underruns;
    out->state = static_cast<uint8_t>(s.state);
}

void brisken_set_ovra_buffer_ms(BriskenEngine* h, int32_t ms) {
    if (auto s = sessionOf(h)) s->updateOvraBufferMs(ms);
}

void brisken_start_quorvane(BriskenEngine* h, const char* name) {
    if (auto s = sessionOf(h)) s->startQuorvane(textOrEmpty(name));
}

// On success the caller owns the array and the three texts in each entry, all from the malloc
// family. On every path that returns 0, *out is null if out itself was given, so there is nothing
// to release.
int32_t brisken_get_mesh_speakers(BriskenEngine* h, BriskenMeshSpeaker** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    auto session = sessionOf(h);
    if (!session) return 0;
    const auto speakers = session->getMeshSpeakers();
    if (speakers.empty()) return 0;
    auto* array =
        static_cast<BriskenMeshSpeaker*>(std::calloc(speakers.size(), sizeof(BriskenMeshSpeaker)));
    if (array == nullptr) return 0;
    for (size_t i = 0; i < speakers.size(); ++i) {
        const auto& s = speakers[i];
        // If memory runs out here the text is null but the entry still counts, so a reader has to
        // allow for null texts in the array.
        array[i].uuid = copyAudioText(s.uuid);
        array[i].name = copyAudioText(s.name);
        array[i].address = copyAudioText(s.address);
        array[i].alive = s.alive;
        array[i].is_local = s.isLocal;
        array[i].is_sending = s.isSending;
        array[i].volume = s.volume;
    }
    *out = array;
    return static_cast<int32_t>(speakers.size());
}

void brisken_set_mesh_sinks(BriskenEngine* h, const char* ids) {
    if (auto s = sessionOf(h)) s->setMeshSinks(player::flat_rules::splitIds(ids));
}

void brisken_set_mesh_speaker_volume(BriskenEngine* h, const char* uuid, int32_t volume) {
    auto s = sessionOf(h);
    if (!s || uuid == nullptr) return;
    s->setMeshSpeakerVolume(uuid, volume);
}

void brisken_osd_mesh_tick(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->osdMeshTick();
}

const uint8_t* brisken_osd_mesh_take_art(BriskenEngine* h, int32_t* width, int32_t* height) {
    auto s = sessionOf(h);
    if (!s) return nullptr;
    // The session fills int references, so locals take the values and the caller may pass null for
    // either size. Without a session the sizes are left as they were and only the null return
    // tells.
    int w = 0;
    int ht = 0;
    const void* art = s->osdMeshTakeArt(w, ht);
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = ht;
    // The image is handed on without a copy, so the caller must not free it.
    return static_cast<const uint8_t*>(art);
}

int32_t brisken_osd_mesh_take_seekprint(BriskenEngine* h, float* out, int32_t capacity) {
    auto s = sessionOf(h);
    // -1 marks a call that never reached the session, which keeps it apart from a count of 0.
    if (!s || out == nullptr || capacity <= 0) return -1;
    return s->osdMeshTakeSeekprint(out, capacity);
}

}  // extern "C"
