/*
 * Applies equaliser settings to the real-time mixer's equaliser, stores them and passes them on to
 * the mesh. The setters queue a loop task that changes the equaliser and then calls persist, which
 * reads the bands back from it, so what is stored is what was applied. Restoring goes the other
 * way, from the preferences into the equaliser, and writes nothing back. An import reads another
 * program's state file and ends in setState, so it takes the same path as a change by the user.
 * The band count is shared by these paths and decides how many slots are stored.
 */
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_equaliser.h"
#include "engine/session/session_rules.h"

namespace player {

namespace rules = session_rules;

namespace {

constexpr const char* kTag = "Session";
// 10u << 20 is 10,485,760 bytes (10 MiB); a longer state file is not parsed.
constexpr size_t kMaxStateFileBytes = 10u << 20;

rules::EqBandValue valueOf(const SessionEqualiser::Band& b) {
    return {b.frequency, b.gain, b.q, b.filterType};
}

// The coefficients are derived from the four values, so they are computed last; a band changed
// without this step would go on sounding as before.
void writeBand(BiquadEQ& eq, size_t slot, const rules::EqBandValue& v) {
    BiquadEQ::Band& band = eq.bands[slot];
    band.frequency = v.frequency;
    band.gainDb = v.gain;
    band.q = v.q;
    band.type = static_cast<uint32_t>(v.filterType);
    eq.computeCoefficients(band);
}

// Fills an unused slot with zero gain at the slot's default frequency, limited to suit the
// equaliser's sample rate.
void writeDefaultBand(BiquadEQ& eq, size_t slot) {
    writeBand(
        eq, slot,
        {rules::limitEqFrequency(rules::defaultEqFrequency(slot), eq.sampleRate), 0.0f, 1.0f, 0});
}

// A missing key and a value of another type both give the fallback: "gain": "3" is a string and
// counts as absent. Numbers are read as double and narrowed by outsideFloat, since the JSON comes
// from outside.
float numberOr(const nlohmann::json& obj, const char* key, float fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? rules::outsideFloat(it->get<double>()) : fallback;
}

}  // namespace

SessionEqualiser::SessionEqualiser(SessionContext& context, SessionEngine* engine, Hooks hooks)
    : context_(context), engine_(engine), hooks_(std::move(hooks)) {}

// The equaliser lives in the real-time mixer, which the loop replaces on rebuilds; every
// change runs on the loop, so the pointer is stable while it is used.
void SessionEqualiser::setEnabled(bool enabled) {
    context_.runOnLoop([this, enabled] {
        // Without a mixer equaliser the preference is still written, and restore applies it once
        // there is one.
        if (BiquadEQ* eq = hooks_.equaliser()) eq->enabled = enabled;
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
            p->set("eq.enabled", enabled);
        persist();
    });
}

void SessionEqualiser::setGain(float dB) {
    context_.runOnLoop([this, dB] {
        if (BiquadEQ* eq = hooks_.equaliser()) {
            eq->gainDb = rules::clampEqPreGainDb(dB);
            eq->gainLinear = rules::eqPreGainLinear(dB);
        }
        // The preference keeps the gain as it was given, while the equaliser holds the clamped
        // one; restore clamps again when it reads it.
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
            p->set("eq.gain", static_cast<double>(dB));
        persist();
    });
}

void SessionEqualiser::setBands(const std::vector<Band>& bands) {
    context_.runOnLoop([this, bands] {
        applyBands(bands);
        persist();
    });
}

void SessionEqualiser::setState(bool enabled, float dB, const std::vector<Band>& bands) {
    // One task makes the whole change, so persist runs once, with the switch, gain and bands
    // already in place, and no half-changed state is published.
    context_.runOnLoop([this, enabled, dB, bands] {
        bandCount_ = rules::eqBandCountFor(bands.size());
        if (BiquadEQ* eq = hooks_.equaliser()) {
            eq->enabled = enabled;
            eq->gainDb = rules::clampEqPreGainDb(dB);
            eq->gainLinear = rules::eqPreGainLinear(dB);
        }
        applyBands(bands);
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr) {
            p->set("eq.enabled", enabled);
            p->set("eq.gain", static_cast<double>(dB));
        }
        persist();
    });
}

// Writes every slot, so bands left from an earlier, longer list do not linger. With three bands
// and a count of 5, slots 0 to 2 take the given bands, slots 3 and up take defaults, and persist
// then stores five entries. The count is set even when there is no equaliser.
void SessionEqualiser::applyBands(const std::vector<Band>& bands) {
    bandCount_ = rules::eqBandCountFor(bands.size());
    BiquadEQ* eq = hooks_.equaliser();
    if (!eq) return;
    const auto count = static_cast<size_t>(bandCount_.load());
    for (size_t slot = 0; slot < BiquadEQ::kBands; ++slot) {
        if (slot < count && slot < bands.size())
            writeBand(*eq, slot, rules::normaliseEqBand(valueOf(bands[slot]), eq->sampleRate));
        else
            writeDefaultBand(*eq, slot);
    }
}

// Needs both the preferences and an equaliser: without either, nothing is stored and the mesh is
// not told.
void SessionEqualiser::persist() {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    BiquadEQ* eq = hooks_.equaliser();
    if (!prefs || !eq) return;
    nlohmann::json list = nlohmann::json::array();
    const auto count = static_cast<size_t>(bandCount_.load());
    for (size_t slot = 0; slot < count && slot < BiquadEQ::kBands; ++slot) {
        const BiquadEQ::Band& b = eq->bands[slot];
        list.push_back({{"frequency", b.frequency},
                        {"gain", b.gainDb},
                        {"q", b.q},
                        {"filter", rules::eqFilterName(static_cast<int32_t>(b.type))}});
    }
    prefs->set("eq.bands", list);
    hooks_.withMesh([eq](QuorvaneBridge* bridge) {
        if (!bridge || !bridge->isRunning()) return;
        std::vector<quorvane::EqualizerBand> all;
        all.reserve(BiquadEQ::kBands);
        // The mesh gets every slot, defaults included, whereas the preferences hold only those
        // within the band count.
        for (const BiquadEQ::Band& b : eq->bands)
            all.push_back({b.frequency, b.gainDb, b.q, static_cast<int32_t>(b.type)});
        bridge->syncEqToMesh(eq->enabled.load(), eq->gainDb.load(), all);
    });
}

// Must run on the loop, because it changes the equaliser directly instead of handing itself over
// as the setters do.
void SessionEqualiser::restore(bool quiet) {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    BiquadEQ* eq = hooks_.equaliser();
    if (!prefs || !eq) return;
    eq->enabled = prefs->eqEnabled();
    const float gain = static_cast<float>(prefs->eqGain());
    eq->gainDb = rules::clampEqPreGainDb(gain);
    eq->gainLinear = rules::eqPreGainLinear(gain);
    const nlohmann::json list = prefs->eqBands();
    for (size_t j = 0; j < list.size() && j < BiquadEQ::kBands; ++j) {
        const auto& e = list[j];
        // Entry j belongs to slot j, so a skipped entry does not shift the ones after it.
        if (!e.is_object()) continue;
        rules::EqBandValue v;
        v.frequency = numberOr(e, "frequency", 0.0f);
        v.gain = numberOr(e, "gain", 0.0f);
        v.q = numberOr(e, "q", 1.41f);
        // Filters are stored by name, as persist writes them; a missing or non-string name gives
        // type 0.
        const auto f = e.find("filter");
        v.filterType =
            f != e.end() && f->is_string() ? rules::eqFilterType(f->get<std::string>()) : 0;
        writeBand(*eq, j, rules::normaliseEqBand(v, eq->sampleRate));
    }
    bandCount_ = rules::eqBandCountFor(list.size());
    for (auto slot = static_cast<size_t>(bandCount_.load()); slot < BiquadEQ::kBands; ++slot)
        writeDefaultBand(*eq, slot);
    if (quiet) return;
    logInfo(kTag, "Restored EQ: enabled=%s gain=%.1f bands=%d", eq->enabled ? "true" : "false",
            static_cast<double>(eq->gainDb.load()), static_cast<int>(list.size()));
}

// Follows the file's own uuid to its entry, state[uuid].equalizer; a missing or mistyped level on
// the way ends the import with nothing changed. The file is read on the calling thread, and only
// the final setState moves to the loop. The preferences are not consulted here: a successful
// import replaces whatever is set.
void SessionEqualiser::importFromMesh() {
    const char* home = std::getenv("HOME");
    if (!home) return;
    const std::string text = readFileContents(std::string(home) + "/.config/quorvane/State.json");
    if (text.empty() || text.size() > kMaxStateFileBytes) return;
    const auto root = player::jsonParseOutside(text);
    if (!root.is_object()) return;
    const auto uuid = root.find("uuid");
    if (uuid == root.end() || !uuid->is_string()) return;
    const auto state = root.find("state");
    if (state == root.end() || !state->is_object()) return;
    const auto node = state->find(uuid->get<std::string>());
    if (node == state->end() || !node->is_object()) return;
    const auto eqIt = node->find("equalizer");
    if (eqIt == node->end() || !eqIt->is_object()) return;
    const nlohmann::json& e = *eqIt;
    bool enabled = false;
    if (const auto it = e.find("enabled"); it != e.end()) {
        // The switch may be a boolean or a number; another type leaves it off.
        if (it->is_boolean())
            enabled = it->get<bool>();
        else if (it->is_number())
            enabled = rules::outsideLowByteSet(it->get<double>());
    }
    const float gain = numberOr(e, "gain", 0.0f);
    std::vector<Band> bands;
    if (const auto it = e.find("bands"); it != e.end() && it->is_array()) {
        for (const auto& b : *it) {
            if (!b.is_object()) continue;
            // The file's filter type is not read, so each imported band gets type 0. Ranges are
            // left to applyBands, which normalises the values.
            bands.push_back({numberOr(b, "frequency", 0.0f), numberOr(b, "gain", 0.0f),
                             numberOr(b, "q", 1.41f), 0});
        }
    }
    // Without a usable band the file's switch and gain are dropped too, and the current equaliser
    // stays as it is.
    if (bands.empty()) return;
    logInfo(kTag, "Imported EQ from quorvane: enabled=%s gain=%.1f bands=%d",
            enabled ? "true" : "false", static_cast<double>(gain), static_cast<int>(bands.size()));
    setState(enabled, gain, bands);
}

}  // namespace player
