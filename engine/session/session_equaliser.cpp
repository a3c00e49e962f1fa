#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace rules = session_rules;

namespace {

constexpr const char* kTag = "Session";
constexpr size_t kMaxStateFileBytes = 10u << 20;

rules::EqBandValue valueOf(const BriskenSession::EqBand& b) {
    return {b.frequency, b.gain, b.q, b.filterType};
}

void writeBand(BiquadEQ& eq, size_t slot, const rules::EqBandValue& v) {
    BiquadEQ::Band& band = eq.bands[slot];
    band.frequency = v.frequency;
    band.gainDb = v.gain;
    band.q = v.q;
    band.type = static_cast<uint32_t>(v.filterType);
    eq.computeCoefficients(band);
}

void writeDefaultBand(BiquadEQ& eq, size_t slot) {
    writeBand(
        eq, slot,
        {rules::limitEqFrequency(rules::defaultEqFrequency(slot), eq.sampleRate), 0.0f, 1.0f, 0});
}

float numberOr(const nlohmann::json& obj, const char* key, float fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? rules::outsideFloat(it->get<double>()) : fallback;
}

}  // namespace

// The equaliser lives in the real-time mixer, which the loop replaces on rebuilds; every
// change runs on the loop, so the pointer is stable while it is used.
void BriskenSession::setEqEnabled(bool enabled) {
    runOnLoop([this, enabled] {
        if (BiquadEQ* eq = equaliser()) eq->enabled = enabled;
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
            p->set("eq.enabled", enabled);
        persistEqState();
    });
}

void BriskenSession::setEqGain(float dB) {
    runOnLoop([this, dB] {
        if (BiquadEQ* eq = equaliser()) {
            eq->gainDb = rules::clampEqPreGainDb(dB);
            eq->gainLinear = rules::eqPreGainLinear(dB);
        }
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
            p->set("eq.gain", static_cast<double>(dB));
        persistEqState();
    });
}

void BriskenSession::setEqBands(const std::vector<EqBand>& bands) {
    runOnLoop([this, bands] {
        applyEqBandsLocked(bands);
        persistEqState();
    });
}

void BriskenSession::setEqState(bool enabled, float dB, const std::vector<EqBand>& bands) {
    runOnLoop([this, enabled, dB, bands] {
        eqBandCount_ = rules::eqBandCountFor(bands.size());
        if (BiquadEQ* eq = equaliser()) {
            eq->enabled = enabled;
            eq->gainDb = rules::clampEqPreGainDb(dB);
            eq->gainLinear = rules::eqPreGainLinear(dB);
        }
        applyEqBandsLocked(bands);
        if (Preferences* p = engine_ ? engine_->preferences() : nullptr) {
            p->set("eq.enabled", enabled);
            p->set("eq.gain", static_cast<double>(dB));
        }
        persistEqState();
    });
}

void BriskenSession::applyEqBandsLocked(const std::vector<EqBand>& bands) {
    eqBandCount_ = rules::eqBandCountFor(bands.size());
    BiquadEQ* eq = equaliser();
    if (!eq) return;
    const auto count = static_cast<size_t>(eqBandCount_.load());
    for (size_t slot = 0; slot < BiquadEQ::kBands; ++slot) {
        if (slot < count && slot < bands.size())
            writeBand(*eq, slot, rules::normaliseEqBand(valueOf(bands[slot]), eq->sampleRate));
        else
            writeDefaultBand(*eq, slot);
    }
}

void BriskenSession::persistEqState() {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    BiquadEQ* eq = equaliser();
    if (!prefs || !eq) return;
    nlohmann::json list = nlohmann::json::array();
    const auto count = static_cast<size_t>(eqBandCount_.load());
    for (size_t slot = 0; slot < count && slot < BiquadEQ::kBands; ++slot) {
        const BiquadEQ::Band& b = eq->bands[slot];
        list.push_back({{"frequency", b.frequency},
                        {"gain", b.gainDb},
                        {"q", b.q},
                        {"filter", rules::eqFilterName(static_cast<int32_t>(b.type))}});
    }
    prefs->set("eq.bands", list);
    withMeshBridge([eq](QuorvaneBridge* bridge) {
        if (!bridge || !bridge->isRunning()) return;
        std::vector<quorvane::EqualizerBand> all;
        all.reserve(BiquadEQ::kBands);
        for (const BiquadEQ::Band& b : eq->bands)
            all.push_back({b.frequency, b.gainDb, b.q, static_cast<int32_t>(b.type)});
        bridge->syncEqToMesh(eq->enabled.load(), eq->gainDb.load(), all);
    });
}

void BriskenSession::restoreEqFromPrefs(bool quiet) {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    BiquadEQ* eq = equaliser();
    if (!prefs || !eq) return;
    eq->enabled = prefs->eqEnabled();
    const float gain = static_cast<float>(prefs->eqGain());
    eq->gainDb = rules::clampEqPreGainDb(gain);
    eq->gainLinear = rules::eqPreGainLinear(gain);
    const nlohmann::json list = prefs->eqBands();
    for (size_t j = 0; j < list.size() && j < BiquadEQ::kBands; ++j) {
        const auto& e = list[j];
        if (!e.is_object()) continue;
        rules::EqBandValue v;
        v.frequency = numberOr(e, "frequency", 0.0f);
        v.gain = numberOr(e, "gain", 0.0f);
        v.q = numberOr(e, "q", 1.41f);
        const auto f = e.find("filter");
        v.filterType =
            f != e.end() && f->is_string() ? rules::eqFilterType(f->get<std::string>()) : 0;
        writeBand(*eq, j, rules::normaliseEqBand(v, eq->sampleRate));
    }
    eqBandCount_ = rules::eqBandCountFor(list.size());
    for (auto slot = static_cast<size_t>(eqBandCount_.load()); slot < BiquadEQ::kBands; ++slot)
        writeDefaultBand(*eq, slot);
    if (quiet) return;
    logInfo(kTag, "Restored EQ: enabled=%s gain=%.1f bands=%d", eq->enabled ? "true" : "false",
            static_cast<double>(eq->gainDb.load()), static_cast<int>(list.size()));
}

void BriskenSession::importQuorvaneEQ() {
    const char* home = std::getenv("HOME");
    if (!home) return;
    const std::string text = readFileContents(std::string(home) + "/.config/quorvane/State.json");
    if (text.empty() || text.size() > kMaxStateFileBytes) return;
    const auto root = nlohmann::json::parse(text, nullptr, false);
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
        if (it->is_boolean())
            enabled = it->get<bool>();
        else if (it->is_number())
            enabled = rules::outsideLowByteSet(it->get<double>());
    }
    const float gain = numberOr(e, "gain", 0.0f);
    std::vector<EqBand> bands;
    if (const auto it = e.find("bands"); it != e.end() && it->is_array()) {
        for (const auto& b : *it) {
            if (!b.is_object()) continue;
            bands.push_back({numberOr(b, "frequency", 0.0f), numberOr(b, "gain", 0.0f),
                             numberOr(b, "q", 1.41f), 0});
        }
    }
    if (bands.empty()) return;
    logInfo(kTag, "Imported EQ from quorvane: enabled=%s gain=%.1f bands=%d",
            enabled ? "true" : "false", static_cast<double>(gain), static_cast<int>(bands.size()));
    setEqState(enabled, gain, bands);
}

}  // namespace player
