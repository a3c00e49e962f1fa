/*
 * Drives one visualizer engine on a drawing surface, frame by frame. A draw settles the rate and
 * sizes, initialises the engine if needed, renders and presents, then feeds the measured times to
 * the adaptive scaler and applies what it hands back. Where the engine renders in software,
 * processor time measured over windows yields softwareCeiling_, a rate limit that later draws
 * read. Samples arrive on another thread through a gate, which the destructor closes before it
 * destroys the engine. Without a usable surface or API there is no engine, and drawing, preset and
 * audio calls do nothing.
 */
#include "app/shell/visualizer_view.h"

#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/seam/app_log.h"
#include "app/seam/user_defaults.h"
#include "app/shell/text_rules.h"
#include "app/shell/timers.h"
#include "app/shell/view_rules.h"

namespace vorlind {

namespace {

constexpr const char* kTag = "Visualizer";
// Seconds during which a repeated skip message is held back.
constexpr double kDrawLogInterval = 2.0;

std::string sizeText(view_rules::PixelSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace

// ---- Audio gate ----------------------------------------------------------------------------

void VisualizerAudioGate::push(const float* samples, uint32_t count) noexcept {
    // The count goes up before the handle is read, and close() clears the handle before it reads
    // the count. With sequentially consistent order on both sides, either this push sees null or
    // close() sees it inside and waits; weaker ordering could let both miss each other.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (VisualizerEngine* h = handle_.load(std::memory_order_seq_cst))
        api_->pushAudio(h, samples, count);
    inside_.fetch_sub(1, std::memory_order_seq_cst);
}

// Once this returns no push is using the handle, and later ones load null and leave, so the engine
// may be destroyed even if someone still holds the gate.
void VisualizerAudioGate::close() noexcept {
    handle_.store(nullptr, std::memory_order_seq_cst);
    // A push that loaded the handle before it was cleared is still inside; it is a copy
    // into a ring, so this wait is short.
    while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// ---- Set-up and teardown -------------------------------------------------------------------

VisualizerView::VisualizerView(Config config) : config_(std::move(config)) {
    lastFrameTime_ = now();
    if (config_.surface == nullptr || !config_.surface->available() || !config_.api) {
        appLog(LogLevel::Warn, kTag, "OpenGL not available");
        // pushAudio uses gate_ without a check, so one has to exist here too. Its null handle
        // makes a push leave before it touches the API pointer, which may itself be null.
        gate_ = std::make_shared<VisualizerAudioGate>(config_.api, nullptr);
        return;
    }
    surface_ = config_.surface;
    surface_->setPreferredFramesPerSecond(60);
    // No frames are asked for until activate() unpauses the surface.
    surface_->setPaused(true);
    surface_->setDelegate(this);
    handle_ = config_.api->create(config_.translatorMode);
    gate_ = std::make_shared<VisualizerAudioGate>(config_.api, handle_);
    // The callbacks get this address as their context, so the box lives on the heap and must
    // outlast the scaler. It holds a plain pointer to the defaults, which config_ keeps alive.
    box_ = std::make_unique<Box>(Box{config_.defaults.get(), kScalerNamespace});
    scaler_ = config_.api->scalerCreate(kScalerProfile);
    if (scaler_ != nullptr) {
        config_.api->scalerSetPersistence(scaler_, box_.get(), &loadScalerEntry, &saveScalerEntry);
        // draw() configures the scaler again only when the rate differs from this one, so the
        // starting rate has to be given here.
        config_.api->scalerConfigureRefreshRate(scaler_, lastConfiguredRefreshHz_);
    }
}

VisualizerView::~VisualizerView() {
    // Frames stop first, so that no draw() reaches a view whose scaler or engine is already gone.
    if (surface_ != nullptr) {
        surface_->setPaused(true);
        surface_->setDelegate(nullptr);
    }
    // The scaler before the visualizer, and the box its callbacks point at after both.
    if (scaler_ != nullptr) config_.api->scalerDestroy(scaler_);
    scaler_ = nullptr;
    // The audio thread may be inside pushAudio with this handle; destroying the engine before the
    // gate is closed would free it under that call.
    if (gate_) gate_->close();
    if (handle_ != nullptr) config_.api->destroy(handle_);
    handle_ = nullptr;
    box_.reset();
}

double VisualizerView::now() const {
    // Without a clock time stands still at 0, and intervals measured with it come out as 0.
    return config_.clock != nullptr ? config_.clock->nowSeconds() : 0.0;
}

double VisualizerView::processorSeconds() const {
    if (processorClock_) return processorClock_();
    timespec ts{};
    // This clock adds up the processor time of the whole process, all threads together, so it can
    // advance faster than real time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- Frames --------------------------------------------------------------------------------

void VisualizerView::draw() {
    if (handle_ == nullptr || surface_ == nullptr) return;
    VisualizerApi& api = *config_.api;

    const int screenRate = view_rules::refreshRateFor(surface_->screenMaxFps());
    // In both limits 0 stands for none, so a plain minimum would let an unset one win. With 30 and
    // 20 the result is 20, with 0 and 20 the maximum picks 20, and with 0 and 0 it stays 0.
    const int ceiling = budget_.maxFps > 0 && softwareCeiling_ > 0
                            ? std::min(budget_.maxFps, softwareCeiling_)
                            : std::max(budget_.maxFps, softwareCeiling_);
    const int rate = view_rules::budgetedRate(screenRate, ceiling);
    if (rate != lastConfiguredRefreshHz_ && scaler_ != nullptr) {
        const bool capped = rate != screenRate || lastConfiguredRefreshHz_ != screenRate;
        lastConfiguredRefreshHz_ = rate;
        api.scalerConfigureRefreshRate(scaler_, rate);
        // A ceiling that comes or goes sets the drawing rate too (the scaler's half of it
        // where it halved the rate); the display's own rate changing leaves that to the
        // scaler.
        if (capped)
            surface_->setPreferredFramesPerSecond(view_rules::softwareDrawingRate(
                api.scalerIsHalfRate(scaler_) ? std::max(rate / 2, 1) : rate, softwareCeiling_));
    }
    const double scale = surface_->backingScale();
    const double boundsWidth = surface_->boundsWidth();
    const double boundsHeight = surface_->boundsHeight();
    const view_rules::PixelSize native =
        view_rules::nativePixelSize(boundsWidth, boundsHeight, scale);
    // This has to come before the overlay's scale is computed, which divides by boundsWidth.
    if (boundsWidth <= 0 || boundsHeight <= 0) {
        throttledDrawLog("draw skipped: zero bounds");
        return;
    }

    view_rules::PixelSize render = native;
    if (scaler_ != nullptr) {
        // The scaler is told the window's pixels before it is asked for its size, so the answer
        // belongs to the window as it is in this frame.
        api.scalerSetNativeBounds(scaler_, native.width, native.height);
        render = view_rules::targetDrawableSize(
            {api.scalerDrawableWidth(scaler_), api.scalerDrawableHeight(scaler_)}, native);
    }
    // On the processor a pass at the window's size costs more than the picture: there the
    // picture is drawn and copied at its render size and the window scales it, and the overlay
    // has a layer of its own at the window's pixels, laid over it.
    const view_rules::PixelSize layer = view_rules::overlayLayerFor(
        native, render, budget_.overlayShown, software_.value_or(false));
    const view_rules::PixelSize drawable =
        layer.width != 0 ? render
                         : view_rules::drawableSizeFor(native, render, budget_.overlayShown);
    // A size that differs comes back through drawableSizeWillChange before it takes effect. On the
    // first frame that call may already initialise the engine at the drawable size, and the block
    // below is then passed over.
    if (!(surface_->drawableSize() == drawable)) surface_->setDrawableSize(drawable);
    // The overlay is drawn at the window's pixels where it shows.
    const uint32_t overlayWidth = layer.width != 0 ? layer.width : drawable.width;
    // Pixels per point as the overlay sees them: a target 2880 pixels wide over bounds of 1440
    // points gives 2.0.
    api.osdSetUiScale(handle_, static_cast<float>(static_cast<double>(overlayWidth) / boundsWidth));

    // A failed init leaves the flag false, so the next draw tries again.
    if (!initialized_) {
        initialized_ = api.init(handle_, native.width, native.height);
        if (!initialized_) {
            throttledDrawLog("visualizer_init failed for " + sizeText(native));
            return;
        }
        renderSize_ = native;
    }
    // Comes after the drawable was set, because setRenderSize compares the two to decide on
    // upscaling, and before applyBudget, which reads renderSize_.
    setRenderSize(render);
    applyBudget();

    const std::string paused = surface_->isPaused() ? "true" : "false";
    const std::optional<VisualizerGlTarget> frame = surface_->renderTarget();
    if (!frame) {
        throttledDrawLog("draw skipped: no renderPassDescriptor drawableSize=" +
                         sizeText(surface_->drawableSize()) + " paused=" + paused);
        return;
    }
    if (!surface_->hasDrawable()) {
        throttledDrawLog("draw skipped: no currentDrawable drawableSize=" +
                         sizeText(surface_->drawableSize()) + " paused=" + paused);
        return;
    }

    setOverlayLayer(layer);
    // A pending preset is activated before the active name is read, so that the scaler hears of a
    // switch before the new preset's first frame is rendered.
    api.tryActivatePending(handle_);

    // Runs once per switch: the name on screen is compared with the last one told to the scaler.
    // What the scaler then has pending for the new preset is applied before rendering rather than
    // after a slow first frame.
    if (scaler_ != nullptr) {
        std::string name;
        if (api.activePresetName(handle_, name) && !name.empty() &&
            name != lastAdaptivePresetName_) {
            api.scalerOnPresetChange(scaler_, api.presetComplexity(handle_), name,
                                     api.totalShapeInstances(handle_));
            lastAdaptivePresetName_ = name;
            int fps = 0;
            if (api.scalerTakePendingFrameRate(scaler_, &fps))
                surface_->setPreferredFramesPerSecond(
                    view_rules::softwareDrawingRate(fps, softwareCeiling_));
            applyPendingMeshAndShapes();
            view_rules::PixelSize pending;
            if (api.scalerTakePendingDrawableSize(scaler_, &pending.width, &pending.height) &&
                !(pending == renderSize_)) {
                // This frame is not rendered: the next one renders at the new size.
                setRenderSize(pending);
                // The target in `frame` was taken before this size change. The preset's name is
                // already stored, so the next draw passes this block and renders.
                return;
            }
        }
    }

    api.renderFrame(handle_, *frame);
    surface_->present();

    if (scaler_ != nullptr) {
        // Read after present(), so frameMs spans from the end of one presented frame to the end of
        // the next, waiting included.
        const double t = now();
        auto frameMs = static_cast<float>((t - lastFrameTime_) * 1000.0);
        lastFrameTime_ = t;
        float gpuMs = api.gpuFrameMs(handle_);
        // applyBudget has filled software_ earlier in this draw, since a scaler exists here.
        if (software_.value_or(false)) {
            // The processor time since the last frame, as the interval it may take.
            const double cpu = processorSeconds();
            // A negative value means there is no earlier reading, as after activate(); this frame
            // then only sets the starting point.
            if (lastProcessorSeconds_ >= 0.0) {
                const float cost = view_rules::processorCostMs(
                    (cpu - lastProcessorSeconds_) * 1000.0, budget_.processorShare);
                // Both times are raised to at least the processor's cost, so the scaler sees the
                // load even where the GPU time or the frame interval looks small.
                gpuMs = std::max(gpuMs, cost);
                frameMs = std::max(frameMs, cost);
            }
            // Must be stored before the two calls below, which take lastProcessorSeconds_ as the
            // reading that belongs to t.
            lastProcessorSeconds_ = cpu;
            reportFrames(t);
            paceFrames(t);
        }
        // The update comes first and its results are collected after it. The frame is already on
        // screen, so mesh, shape, size and rate changes show from the next one on.
        api.scalerUpdate(scaler_, gpuMs, frameMs, api.perVertexMs(handle_));
        applyPendingMeshAndShapes();
        view_rules::PixelSize pending;
        if (api.scalerTakePendingDrawableSize(scaler_, &pending.width, &pending.height))
            setRenderSize(pending);
        int fps = 0;
        if (api.scalerTakePendingFrameRate(scaler_, &fps))
            surface_->setPreferredFramesPerSecond(
                view_rules::softwareDrawingRate(fps, softwareCeiling_));
    }

    // Reached only when a frame was rendered and presented; the early returns above skip it. The
    // comparison view relies on this to copy a preset only after the step to it was carried out.
    if (onFrame) onFrame();
    updateHud();
}

// Sets the size the engine renders at and, from it, whether its output is upscaled to the
// drawable. Before init, or with a zero side, nothing is changed.
void VisualizerView::setRenderSize(view_rules::PixelSize size) {
    if (!initialized_ || size.width == 0 || size.height == 0) return;
    VisualizerApi& api = *config_.api;
    if (!(size == renderSize_)) {
        api.resizeSmooth(handle_, size.width, size.height);
        renderSize_ = size;
    }
    const view_rules::PixelSize drawable = surface_->drawableSize();
    // An empty size stands for no upscaling. Rendering 960x540 into a 1920x1080 drawable gives an
    // output of 1920x1080; into a 960x540 drawable it gives 0x0 and turns the pass off. This is
    // worked out even when the render size stayed the same, because the drawable can change alone.
    const view_rules::PixelSize output =
        renderSize_ == drawable ? view_rules::PixelSize{} : drawable;
    if (output == upscaleOutput_) return;
    upscaleOutput_ = output;
    if (output.width != 0) {
        api.enableCasUpscale(handle_, output.width, output.height, kUpscaleSharpness);
    } else {
        api.disableCasUpscale(handle_);
    }
}

void VisualizerView::setOverlayLayer(view_rules::PixelSize size) {
    // The surface is asked in each frame that gets this far, also with a zero size, which is how a
    // layer no longer wanted is dropped.
    const std::optional<VisualizerGlTarget> target = surface_->overlayTarget(size);
    // The engine is told only when the framebuffer or its size differs from the last target, or
    // when a target appears or goes. Without one it draws the overlay into the picture.
    const bool same = target.has_value() == overlayTarget_.has_value() &&
                      (!target || (target->framebuffer == overlayTarget_->framebuffer &&
                                   target->width == overlayTarget_->width &&
                                   target->height == overlayTarget_->height));
    if (same) return;
    overlayTarget_ = target;
    config_.api->setOverlayTarget(handle_, target);
}

void VisualizerView::applyBudget() {
    if (scaler_ == nullptr) return;
    // Asked once and kept, as the optional is empty only until the first answer.
    if (!software_) software_ = config_.api->rendersInSoftware(handle_);
    // The scaler's scale is of the window's pixels, whatever the drawable (behind the sign-in
    // it is the render size, and a scale of it held nothing).
    const view_rules::PixelSize native = view_rules::nativePixelSize(
        surface_->boundsWidth(), surface_->boundsHeight(), surface_->backingScale());
    // In software the limit also depends on the current ceiling and render size, both of which
    // move while running, so it is worked out in each draw and not just when the budget is set.
    const float maxScale =
        *software_ ? view_rules::pacedMaxScale(std::min(budget_.maxScale, kSoftwareMaxScale),
                                               softwareCeiling_, renderSize_, native)
                   : budget_.maxScale;
    // The scaler is called only on a change; the same inputs give the same float, so exact
    // comparison is enough.
    if (maxScale == appliedMaxScale_) return;
    appliedMaxScale_ = maxScale;
    config_.api->scalerSetMaxScale(scaler_, maxScale);
}

void VisualizerView::reportFrames(double t) {
    // A negative start marks a window not yet opened, and a time before the start means the clock
    // went back; both open a new window. The frame that opens it is not counted, so the count is
    // of intervals: a start and three later frames make 3.
    if (reportStart_ < 0.0 || t < reportStart_) {
        reportStart_ = t;
        reportProcessorStart_ = lastProcessorSeconds_;
        reportFrames_ = 0;
        return;
    }
    ++reportFrames_;
    if (t - reportStart_ < kFrameReportSeconds) return;
    appLog(LogLevel::Info, kTag,
           view_rules::frameReportLine(reportFrames_, t - reportStart_, renderSize_,
                                       lastProcessorSeconds_ - reportProcessorStart_));
    // The frame that ends one window starts the next, so no time falls between reports.
    reportStart_ = t;
    reportProcessorStart_ = lastProcessorSeconds_;
    reportFrames_ = 0;
}

void VisualizerView::paceFrames(double t) {
    // The same window scheme as in reportFrames, with its own start and count, so that setBudget
    // can restart this one without cutting a report short.
    if (paceStart_ < 0.0 || t < paceStart_) {
        paceStart_ = t;
        paceProcessorStart_ = lastProcessorSeconds_;
        paceFrames_ = 0;
        return;
    }
    ++paceFrames_;
    const double span = t - paceStart_;
    if (span < kPaceSeconds) return;
    const int screenRate = view_rules::refreshRateFor(surface_->screenMaxFps());
    // Passes the frame rate reached and the processor seconds used per second. 120 frames and 6
    // processor seconds over 4 seconds give 30 and 1.5, the latter above 1 when several threads
    // work. The last argument is the rate allowed by screen and budget alone, without the present
    // ceiling.
    softwareCeiling_ = view_rules::softwareRateCeiling(
        paceFrames_ / span, (lastProcessorSeconds_ - paceProcessorStart_) / span,
        budget_.processorShare, softwareCeiling_,
        view_rules::budgetedRate(screenRate, budget_.maxFps));
    paceStart_ = t;
    paceProcessorStart_ = lastProcessorSeconds_;
    paceFrames_ = 0;
}

void VisualizerView::setBudget(const FrameBudget& budget) {
    budget_ = budget;
    // A ceiling found for another share says nothing for this one.
    softwareCeiling_ = 0;
    // Drops the window in progress, which would mix frames drawn under the old budget with new
    // ones. The other budget values take effect in the next draw, which reads them afresh.
    paceStart_ = -1.0;
}

// Callers check scaler_ first. An output is used only when its take call returns true; otherwise
// the engine keeps the setting it has.
void VisualizerView::applyPendingMeshAndShapes() {
    VisualizerApi& api = *config_.api;
    int limit = 0;
    if (api.scalerTakePendingShapeLimit(scaler_, &limit)) api.setShapeInstanceLimit(handle_, limit);
    float mesh = 0.0f;
    if (api.scalerTakePendingMeshScale(scaler_, &mesh)) api.setMeshScale(handle_, mesh);
}

void VisualizerView::drawableSizeWillChange(uint32_t width, uint32_t height) {
    // A new drawable is the upscale pass's new output (set by the frame that sized it); the
    // picture keeps its size until the scaler changes it.
    if (handle_ == nullptr || width == 0 || height == 0 || initialized_) return;
    initialized_ = config_.api->init(handle_, width, height);
    // Records the size the engine was initialised with, so that setRenderSize in the same draw
    // resizes only if the wanted size differs.
    if (initialized_) renderSize_ = {width, height};
}

void VisualizerView::throttledDrawLog(const std::string& message) {
    const double t = now();
    // Only a repeat of the last message is held back, and a held one does not move the time:
    // logged at 10.0, the same text is dropped at 11.5 and logged again at 12.0. A different
    // message goes out at once.
    if (message == lastDrawFailureReason_ && t - lastDrawFailureLogTime_ < kDrawLogInterval) return;
    lastDrawFailureReason_ = message;
    lastDrawFailureLogTime_ = t;
    appLog(LogLevel::Info, kTag, message);
}

// ---- Presets -------------------------------------------------------------------------------

bool VisualizerView::loadPresetByName(const std::string& name) {
    if (handle_ == nullptr) return false;
    const int count = config_.api->presetCount(handle_);
    for (int i = 0; i < count; ++i) {
        // The first match wins if a name occurs twice. True tells the caller that the name is in
        // the list; the result of the load itself is not part of it.
        if (!text_rules::sameUnicodeText(config_.api->presetNameAt(handle_, i), name)) continue;
        config_.api->loadPresetAt(handle_, i);
        notifyPresetChanged();
        return true;
    }
    return false;
}

void VisualizerView::setPresetDirectory(const std::string& path) {
    if (handle_ == nullptr) return;
    // The order matters: the directory and the preset to restore have to be set before
    // startFirstPreset picks one, and the notification comes last so that it reports and stores
    // the preset chosen.
    config_.api->setPresetDirectory(handle_, path);
    std::string restore;
    if (persistsPresetSelection && config_.defaults)
        restore = config_.defaults->getString(kSelectedPresetName).value_or("");
    config_.api->setRestorePreset(handle_, restore);
    config_.api->startFirstPreset(handle_);
    notifyPresetChanged();
}

void VisualizerView::notifyPresetChanged() {
    // The listener is called whether or not selections are persisted; the early return below
    // concerns the stored values only.
    if (onPresetChanged)
        onPresetChanged(handle_ != nullptr ? config_.api->presetName(handle_) : std::string());
    if (!persistsPresetSelection || handle_ == nullptr || !config_.defaults) return;
    config_.defaults->setInt(kSelectedPresetIndex, config_.api->currentPresetIndex(handle_));
    const std::string name = config_.api->presetName(handle_);
    // With no name to store, the one saved earlier stays for the next setPresetDirectory to
    // restore.
    if (!name.empty()) config_.defaults->setString(kSelectedPresetName, name);
}

// Like the two methods after it, ends in notifyPresetChanged, so a step made through this view is
// both reported and saved.
void VisualizerView::nextPreset() {
    if (handle_ == nullptr) return;
    config_.api->nextPreset(handle_);
    notifyPresetChanged();
}

void VisualizerView::previousPreset() {
    if (handle_ == nullptr) return;
    config_.api->previousPreset(handle_);
    notifyPresetChanged();
}

void VisualizerView::randomPreset() {
    if (handle_ == nullptr) return;
    config_.api->randomPreset(handle_);
    notifyPresetChanged();
}

// Here and in the three setters below, a value given without an engine is dropped, not kept; the
// engine is created only in the constructor, so none could pick it up later.
void VisualizerView::setPresetDuration(float seconds) {
    if (handle_ != nullptr) config_.api->setPresetDuration(handle_, seconds);
}
void VisualizerView::setAutoAdvance(bool on) {
    if (handle_ != nullptr) config_.api->setAutoAdvance(handle_, on);
}
void VisualizerView::setShuffleEnabled(bool on) {
    if (handle_ != nullptr) config_.api->setShuffleEnabled(handle_, on);
}
void VisualizerView::setTransitionsEnabled(bool on) {
    if (handle_ != nullptr) config_.api->setTransitionsEnabled(handle_, on);
}

// ---- Audio and activity --------------------------------------------------------------------

void VisualizerView::activate() {
    // Done while the surface is still paused, so the delay buffer is in step before the next frame
    // is drawn.
    if (handle_ != nullptr) config_.api->resyncDelayBuffer(handle_);
    // The time paused counts neither as a frame's processor time nor in the frame report.
    lastProcessorSeconds_ = -1.0;
    reportStart_ = -1.0;
    paceStart_ = -1.0;
    if (surface_ != nullptr) surface_->setPaused(false);
}

// Only drawing stops. The gate stays open, so samples pushed meanwhile still reach the engine.
void VisualizerView::deactivate() {
    if (surface_ != nullptr) surface_->setPaused(true);
}

// Runs on the audio tap's thread, so it uses gate_, which both paths of the constructor set, and
// leaves handle_ to the main thread.
void VisualizerView::pushAudio(const float* samples, uint32_t count) noexcept {
    gate_->push(samples, count);
}

void VisualizerView::setAudioDelay(float milliseconds, int sampleRate) {
    if (handle_ != nullptr) config_.api->setAudioDelay(handle_, milliseconds, sampleRate);
}

void VisualizerView::resyncDelayBuffer() {
    if (handle_ != nullptr) config_.api->resyncDelayBuffer(handle_);
}

bool VisualizerView::keyDown(const std::string& characters) {
    // Without an engine no key is taken, not even the one for the read-out; false tells the caller
    // that the key was not used.
    if (handle_ == nullptr || characters.empty()) return false;
    if (characters == "[") {
        previousPreset();
    } else if (characters == "]") {
        nextPreset();
    } else if (characters == "d") {
        toggleAudioHud();
    } else {
        return false;
    }
    return true;
}

void VisualizerView::toggleAudioHud() {
    hudVisible_ = !hudVisible_;
    if (surface_ == nullptr) return;
    if (hudVisible_) {
        hudShown_ = true;
        // Shows the text at once, as a paused view has no next frame to do it; while running,
        // draw() refreshes it after each presented frame.
        updateHud();
    } else if (hudShown_) {
        surface_->hideHud();
    }
}

void VisualizerView::updateHud() {
    if (!hudVisible_ || handle_ == nullptr || surface_ == nullptr) return;
    surface_->showHud(view_rules::hudText(config_.api->audioHealth(handle_)));
}

// ---- Scaler persistence ----------------------------------------------------------------------

bool VisualizerView::loadScalerEntry(void* box, const char* profile, const char* preset,
                                     int* resolutionStep, int* meshStep, bool* halfRate) {
    // The context is the Box given to scalerSetPersistence. The outputs are written only after the
    // stored value was found and parsed, so on false the caller's variables are untouched.
    auto* b = static_cast<Box*>(box);
    if (b == nullptr || b->defaults == nullptr || profile == nullptr || preset == nullptr ||
        resolutionStep == nullptr || meshStep == nullptr || halfRate == nullptr)
        return false;
    nlohmann::json value;
    if (!b->defaults->getJson(view_rules::scalerKey(b->ns, profile, preset), value)) return false;
    const auto entry = view_rules::scalerEntryFrom(value);
    if (!entry) return false;
    *resolutionStep = entry->resolutionStep;
    *meshStep = entry->meshStep;
    *halfRate = entry->halfRate;
    return true;
}

void VisualizerView::saveScalerEntry(void* box, const char* profile, const char* preset,
                                     int resolutionStep, int meshStep, bool halfRate) {
    auto* b = static_cast<Box*>(box);
    if (b == nullptr || b->defaults == nullptr || profile == nullptr || preset == nullptr) return;
    // The key is built as in loadScalerEntry, from namespace, profile and preset; a change to one
    // side alone would leave saved entries unfound.
    b->defaults->setJson(view_rules::scalerKey(b->ns, profile, preset),
                         view_rules::scalerEntryJson(resolutionStep, meshStep, halfRate));
}

}  // namespace vorlind
