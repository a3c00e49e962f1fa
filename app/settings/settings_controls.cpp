// What the root list's controls store and whom they tell.

#include <algorithm>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/audio_engine.h"
#include "app/seam/user_defaults.h"
#include "app/settings/settings_controls.h"
#include "app/settings/settings_rules.h"
#include "app/settings/settings_view.h"
#include "app/settings/stored_settings.h"

namespace vorlind {

namespace rules = settings_rules;

namespace {

// The four fade lengths go to the engine through the flat interface with the model's
// handle; without a handle they are only stored.
using FlatFade = void (EngineApi::*)(BriskenEngine*, uint32_t);

// The fade is passed as a pointer to member, so one null check of engine and handle serves all
// four fades.
void tellFlat(AudioEngine* engine, FlatFade call, uint32_t ms) {
    if (!engine || !engine->handle) return;
    (engine->handle->api().*call)(engine->handle->raw(), ms);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the references handed
// out stay valid. A null last field marks a toggle that is stored without telling the engine.
const std::array<ToggleSpec, 9>& settings_controls::toggles() {
    using T = SettingsToggle;
    static const std::array<ToggleSpec, 9> kToggles{{
        {T::exclusiveMode, "lock.fill", "Exclusive Mode", stored::exclusiveMode,
         &AudioEngine::setExclusiveMode},
        {T::loudnessLeveling, "waveform.and.magnifyingglass", "Loudness Leveling",
         stored::loudnessLeveling, &AudioEngine::setLoudnessLeveling},
        {T::sweetFades, "arrow.left.arrow.right", "Sweet Fades", stored::sweetFades,
         &AudioEngine::setSweetFades},
        {T::downmixToStereo, "speaker.wave.2", "Downmix to Stereo", stored::downmixToStereo,
         &AudioEngine::setDownmixToStereo},
        {T::vizShuffle, "shuffle", "Shuffle Presets", stored::vizShuffle, nullptr},
        {T::vizTransitions, "arrow.left.arrow.right.circle", "Preset Transitions",
         stored::vizTransitions, nullptr},
        {T::showVizOSD, "text.below.photo", "Visualizer OSD", stored::showVizOSD, nullptr},
        {T::vizTintSplit, "rectangle.lefthalf.inset.filled.arrow.left", "Color Grade Split",
         stored::vizTintSplit, nullptr},
        {T::receiveBetaUpdates, "arrow.triangle.2.circlepath", "Receive Beta Updates",
         stored::receiveBetaUpdates, nullptr},
    }};
    return kToggles;
}

// Each row sets one of the two setting pointers and leaves the other null; reading and writing
// choose by whether the real one is set. A row with both null would be dereferenced as an integer
// setting.
const std::array<SliderSpec, 5>& settings_controls::sliders() {
    using S = SettingsSlider;
    static const std::array<SliderSpec, 5> kSliders{{
        {S::maxCrossfade, "timer", "Max Crossfade", nullptr, &stored::sweetFadeMaxSec, 0, 30, 1,
         [](AudioEngine* e, double seconds) {
             // This slider works in seconds while the engine call takes milliseconds, so the value
             // is converted on the way.
             tellFlat(e, &EngineApi::setSweetFadeMaxMs, rules::secondsToMilliseconds(seconds));
         }},
        {S::pauseFade, "pause.circle", "Pause Fade", &stored::pauseFadeMs, nullptr, 0, 500, 25,
         [](AudioEngine* e, double ms) {
             // endSlide clamps to the row's range first. That matters because converting a
             // negative double to uint32_t is undefined.
             tellFlat(e, &EngineApi::setPauseFadeMs, static_cast<uint32_t>(ms));
         }},
        {S::resumeFade, "play.circle", "Resume Fade", &stored::resumeFadeMs, nullptr, 0, 500, 25,
         [](AudioEngine* e, double ms) {
             tellFlat(e, &EngineApi::setResumeFadeMs, static_cast<uint32_t>(ms));
         }},
        {S::seekFade, "arrowshape.zigzag.forward", "Seek Fade", &stored::seekFadeMs, nullptr, 0,
         250, 25,
         [](AudioEngine* e, double ms) {
             tellFlat(e, &EngineApi::setSeekFadeMs, static_cast<uint32_t>(ms));
         }},
        {S::ovraBuffer, "antenna.radiowaves.left.and.right", "Quorvane Buffer",
         &stored::ovraBufferMs, nullptr, 50, 2000, 50,
         [](AudioEngine* e, double ms) {
             // This one uses the model's own setter, so it needs the model but does not check the
             // handle.
             if (e) e->setOvraBufferMs(static_cast<uint32_t>(ms));
         }},
    }};
    return kSliders;
}

const ToggleSpec& settings_controls::toggle(SettingsToggle which) {
    for (const ToggleSpec& spec : toggles())
        if (spec.which == which) return spec;
    // A toggle missing from the table yields the first row, Exclusive Mode, so flipping it would
    // change that setting.
    return toggles().front();
}

const SliderSpec& settings_controls::slider(SettingsSlider which) {
    for (const SliderSpec& spec : sliders())
        if (spec.which == which) return spec;
    return sliders().front();
}

// A toggle stores the negation of the stored flag, then (when the file took it) tells the
// engine the new value.
void SettingsView::flip(SettingsToggle which) {
    const ToggleSpec& spec = settings_controls::toggle(which);
    const bool next = !spec.setting.get(*defaults_);
    // A failed write ends here, as does a toggle with no engine call, so the engine never gets a
    // value that was not stored.
    if (!spec.setting.set(*defaults_, next) || !spec.tell) return;
    if (const auto model = engine()) ((*model).*spec.tell)(next);
}

double SettingsView::sliderValue(SettingsSlider which) const {
    const SliderSpec& spec = settings_controls::slider(which);
    if (spec.real) return spec.real->get(*defaults_);
    return static_cast<double>(spec.integer->get(*defaults_));
}

// Runs while the slider moves and only stores; the engine hears nothing until endSlide.
void SettingsView::slide(SettingsSlider which, double value) {
    const SliderSpec& spec = settings_controls::slider(which);
    const double snapped = rules::snapToStep(value, spec.lower, spec.upper, spec.step);
    if (spec.real) {
        // Movement within one step snaps to the same value and causes no further write. The result
        // of the write is ignored because endSlide reads the setting back and sends whatever is
        // stored.
        if (spec.real->get(*defaults_) != snapped) (void)spec.real->set(*defaults_, snapped);
        return;
    }
    const int64_t n = rules::sliderInteger(snapped);
    if (spec.integer->get(*defaults_) != n) (void)spec.integer->set(*defaults_, n);
}

// The slider's value when the drag ends: the stored one, on the slider's range (a value
// written outside the window may lie beyond it until the slider moves).
void SettingsView::endSlide(SettingsSlider which) {
    const SliderSpec& spec = settings_controls::slider(which);
    // A stored Pause Fade of 800 is sent as 500, the top of its range, while the setting itself
    // keeps 800.
    const double value = std::clamp(sliderValue(which), spec.lower, spec.upper);
    const auto model = engine();
    // The model may be null here, so every commit function has to check it. The local shared
    // pointer keeps it alive during the call.
    spec.commit(model.get(), value);
}

// Editing only stores the name, and only if it differs; the engine gets it from commitPlayerName.
void SettingsView::editPlayerName(const std::string& name) {
    if (stored::playerName.get(*defaults_) != name) (void)stored::playerName.set(*defaults_, name);
}

// Sends the name read back from the settings, so an edit that failed to store is not sent.
void SettingsView::commitPlayerName() {
    if (const auto model = engine()) model->setPlayerName(stored::playerName.get(*defaults_));
}

uint64_t SettingsView::cacheMaxGB() const {
    return rules::cacheGigabytes(stored::cacheMaxSizeBytes.get(*defaults_));
}

void SettingsView::stepCacheSize(int direction) {
    const auto next = rules::cacheStep(cacheMaxGB(), direction);
    // No next size in that direction: nothing is stored or sent.
    if (!next) return;
    // Must be read before the write, or the comparison below would always find the sizes equal and
    // the engine would never be told.
    const uint64_t before = stored::cacheMaxSizeBytes.get(*defaults_);
    const uint64_t bytes = rules::cacheBytes(*next);
    if (!stored::cacheMaxSizeBytes.set(*defaults_, bytes) || bytes == before) return;
    if (const auto model = engine()) model->setCacheMaxSizeBytes(bytes);
}

// The mark moves only when the engine model publishes the new selection.
void SettingsView::selectOutputDevice(const std::string& uid) {
    if (const auto model = engine()) model->selectOutputDevice(uid, std::nullopt);
}

}  // namespace vorlind
