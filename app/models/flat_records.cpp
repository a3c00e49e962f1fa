/*
 * Turns the engine's flat C records into the app's own value types. Each converter takes a record
 * by reference and returns a new value with any texts copied, so the result does not depend on the
 * record's pointers afterwards. Records that hold arrays have their count clamped before the loop,
 * and raw codes are mapped to enum cases or names with a fallback. The path converter builds on
 * the stage converter and the device converter on the format converter; no state is kept between
 * calls.
 */
#include "app/models/flat_records.h"

#include <algorithm>

namespace vorlind {
namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty string here;
// callers cannot tell a missing text from an empty one.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

Server serverFromFlat(const BriskenServer& s) {
    return Server{text(s.name), text(s.machine_id), text(s.source_title),
                  s.owned,      s.service,          s.connected};
}

Library libraryFromFlat(const BriskenDiscoveredLibrary& l) {
    return Library{text(l.server_name),
                   text(l.machine_id),
                   text(l.section_key),
                   text(l.section_title),
                   text(l.source_title),
                   l.owned,
                   l.service};
}

OutputFormat outputFormatFromFlat(const BriskenAudioFormat& f) {
    return OutputFormat{f.sample_rate, f.bits_per_sample, f.is_float};
}

OutputDevice outputDeviceFromFlat(const BriskenAudioDevice& d) {
    OutputDevice out;
    out.uid = text(d.uid);
    out.name = text(d.name);
    out.transportType = d.transport_type;
    out.isDefault = d.is_default;
    // The clamp comes before reserve, which takes an unsigned size: a count of -1 would otherwise
    // ask for a huge allocation. With kMaxFormats at 32, a claim of 40 reads 32 formats and -1
    // reads none.
    const int32_t count = std::clamp<int32_t>(d.format_count, 0, OutputDevice::kMaxFormats);
    out.formats.reserve(count);
    for (int32_t i = 0; i < count; ++i) out.formats.push_back(outputFormatFromFlat(d.formats[i]));
    return out;
}

MeshSpeaker meshSpeakerFromFlat(const BriskenMeshSpeaker& m) {
    return MeshSpeaker{text(m.uuid), text(m.name), text(m.address), m.alive,
                       m.is_local,   m.is_sending, m.volume};
}

CacheStatsData cacheStatsFromFlat(const BriskenCacheStats& c) {
    CacheStatsData out;
    out.diskCachedBytes = c.disk_cached_bytes;
    out.fileSize = c.file_size;
    out.memStart = c.mem_start;
    out.memEnd = c.mem_end;
    out.readPosition = c.read_position;
    out.networkThroughputKbps = c.throughput_kbps;
    out.fullyCached = c.fully_cached;
    // Keeps the index below kMaxRanges; with a negative count the loop does not run and the other
    // figures are still returned.
    const int32_t count = std::clamp<int32_t>(c.range_count, 0, CacheStatsData::kMaxRanges);
    for (int32_t i = 0; i < count; ++i)
        out.secondaryRanges.push_back({c.ranges[i].start, c.ranges[i].end});
    return out;
}

OvraStatsData ovraStatsFromFlat(const BriskenOvraStats& o) {
    OvraStatsData out;
    out.state = OvraStatsData::stateName(o.state);
    out.delayErrorMs = o.delay_error_ms;
    out.ratio = o.ratio;
    out.ppm = o.ppm;
    out.bufferMs = o.buffer_ms;
    out.packetsReceived = o.packets_received;
    out.packetsDropped = o.packets_dropped;
    out.underruns = o.underruns;
    return out;
}

SignalStage signalStageFromFlat(const BriskenSignalStage& s) {
    SignalStage out;
    // An unmapped code must still give a stage, so that the path keeps its length and slot order.
    out.type = stageTypeFromRaw(s.type).value_or(StageType::source);
    out.inputSampleRate = s.input_sample_rate;
    out.inputChannels = s.input_channels;
    out.inputBits = s.input_bits;
    out.inputEncoding =
        sampleEncodingFromRaw(s.input_encoding).value_or(SampleEncodingType::unknown);
    out.outputSampleRate = s.output_sample_rate;
    out.outputChannels = s.output_channels;
    out.outputBits = s.output_bits;
    out.outputEncoding =
        sampleEncodingFromRaw(s.output_encoding).value_or(SampleEncodingType::unknown);
    out.label = text(s.label);
    out.detail = text(s.detail);
    out.lossless = s.lossless;
    out.gainDb = s.gain_db;
    return out;
}

std::vector<SignalStage> signalPathFromFlat(const BriskenSignalPath& p) {
    const int32_t count = std::clamp<int32_t>(p.stage_count, 0, BRISKEN_SIGNAL_PATH_STAGES);
    std::vector<SignalStage> out;
    out.reserve(count);
    for (int32_t i = 0; i < count; ++i) out.push_back(signalStageFromFlat(p.stages[i]));
    return out;
}

}  // namespace vorlind
