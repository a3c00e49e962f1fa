// The root list's action rows: the debug-log upload, cache clearing, sign-out, the About
// card's texts.

#include <memory>
#include <string>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/audio_engine.h"
#include "app/models/hub_cache.h"
#include "app/settings/settings_rules.h"
#include "app/settings/settings_view.h"

namespace vorlind {

namespace rules = settings_rules;

void SettingsView::sendDebugLogs() {
    // The button is disabled meanwhile; a second press changes nothing.
    if (isSendingLogs_) return;
    LogUpload upload = config_.sendLogs;
    if (!upload) {
        const auto model = engine();
        if (!model) return;
        upload = [weakModel = std::weak_ptr<AudioEngine>(model)](LogProgress progress,
                                                                 LogCompletion done) {
            if (const auto m = weakModel.lock())
                m->sendDebugLogs(std::move(progress), std::move(done));
        };
    }
    isSendingLogs_ = true;
    logSendProgress_ = 0;
    debugLogMessage_.reset();
    const uint64_t number = ++upload_;
    changed.emit();
    std::weak_ptr<SettingsView> weak = weak_from_this();
    upload(
        [weak, number](double fraction) {
            const auto self = weak.lock();
            if (!self || self->upload_ != number || !self->isSendingLogs_) return;
            self->logSendProgress_ = fraction;
            self->changed.emit();
        },
        [weak, number](bool success, const std::string& message) {
            if (const auto self = weak.lock()) self->logsSent(number, success, message);
        });
}

// A success message goes away after 3 s, but only while it is still that upload's: a later
// upload's outcome stays until the upload after it starts.
void SettingsView::logsSent(uint64_t number, bool success, const std::string& message) {
    if (number != upload_) return;
    isSendingLogs_ = false;
    debugLogMessage_ = message;
    changed.emit();
    if (!success) return;
    schedule(kSentMessageTime, [weak = weak_from_this(), number] {
        const auto self = weak.lock();
        if (!self || self->upload_ != number || self->isSendingLogs_) return;
        self->debugLogMessage_.reset();
        self->changed.emit();
    });
}

// Synchronous: the engine deletes its cache files before it returns.
void SettingsView::clearCaches() {
    const auto model = engine();
    if (!model || !model->handle) {
        cacheMessage_ = rules::kNothingToClear;
        changed.emit();
        return;
    }
    const BriskenClearStats stats = model->handle->api().clearCaches(model->handle->raw());
    hubCache().clear();
    if (model->paletteCache) model->paletteCache->clear();
    cacheMessage_ = rules::clearCachesMessage(stats.bytes_freed, stats.files_in_use);
    changed.emit();
}

void SettingsView::signOut() {
    // A copy: the shell closes the window (and may let go of this view) before it returns.
    const auto onSignOut = config_.onSignOut;
    if (onSignOut) onSignOut();
}

std::string SettingsView::versionString() const { return rules::versionText(config_.version); }

std::string SettingsView::buildString() const { return rules::buildText(config_.build); }

}  // namespace vorlind
