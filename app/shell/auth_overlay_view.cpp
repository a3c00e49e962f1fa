#include "app/shell/auth_overlay_view.h"

#include "app/engine_api/engine_api.h"
#include "app/shell/qr_code.h"

namespace vorlind {

std::shared_ptr<AuthOverlayView> AuthOverlayView::create(Config config) {
    auto view = std::make_shared<AuthOverlayView>(std::move(config));
    std::weak_ptr<AuthOverlayView> weak = view;
    view->config_.widget->setOnRetry([weak] {
        if (auto self = weak.lock()) self->retryTapped();
    });
    return view;
}

AuthOverlayView::AuthOverlayView(Config config) : config_(std::move(config)) {
    if (config_.deviceName.empty()) config_.deviceName = kPlatform;
}

std::string AuthOverlayView::instructionFor(const std::string& accountHost) {
    return "Point your camera at the code\nor visit " + accountHost + "/link and enter";
}

void AuthOverlayView::startAuth() {
    config_.widget->setOverlayVisible(true);
    authCompleted = false;
    startPinAuth();
}

void AuthOverlayView::stopAuth() {
    EngineApi& api = *config_.api;
    for (PinAuthSession** handle : {&weakHandle, &strongHandle}) {
        if (*handle == nullptr) continue;
        api.pinAuthCancel(*handle);
        api.pinAuthDestroy(*handle);
        *handle = nullptr;
    }
}

void AuthOverlayView::fadeOutAndRemove() { config_.widget->fadeOutAndRemove(); }

void AuthOverlayView::retryTapped() { startPinAuth(); }

void AuthOverlayView::startPinAuth() {
    stopAuth();
    authCompleted = false;
    failureLogged_ = false;
    config_.widget->setRetryVisible(false);
    EngineApi& api = *config_.api;
    const std::string clientId = api.clientIdentifier().value_or(kFallbackClientId);
    const char* device = config_.deviceName.c_str();
    std::weak_ptr<AuthOverlayView> weak = weak_from_this();

    weakHandle = api.pinAuthCreate(clientId.c_str(), kAppName, kVersion, device, kPlatform);
    PinAuthSession* weakSession = weakHandle;
    api.pinAuthRequest(
        weakSession, false,
        [weak, weakSession](const char* code, const char* pinId) {
            if (auto self = weak.lock()) self->onWeakPin(weakSession, code, pinId);
        },
        [weak, weakSession](const char* message) {
            if (auto self = weak.lock()) self->onWeakError(weakSession, message);
        });

    strongHandle = api.pinAuthCreate(clientId.c_str(), kAppName, kVersion, device, kPlatform);
    PinAuthSession* strongSession = strongHandle;
    api.pinAuthRequest(
        strongSession, true,
        [weak, strongSession](const char* code, const char* pinId) {
            if (auto self = weak.lock()) self->onStrongPin(strongSession, code, pinId);
        },
        [](const char*) {});
}

void AuthOverlayView::onWeakPin(PinAuthSession* session, const char* code, const char* pinId) {
    // A session stopped meanwhile (a retry, a sign-in) is never used again.
    if (session == nullptr || session != weakHandle || code == nullptr || pinId == nullptr) return;
    config_.widget->setPin(code);
    config_.widget->setInstruction(instructionFor(config_.accountHost));
    std::weak_ptr<AuthOverlayView> weak = weak_from_this();
    config_.api->pinAuthPoll(
        session, pinId,
        [weak](const char* token, const char*) {
            if (auto self = weak.lock()) self->onToken(token);
        },
        [weak, session](const char* message) {
            if (auto self = weak.lock()) self->onWeakError(session, message);
        });
}

void AuthOverlayView::onStrongPin(PinAuthSession* session, const char* code, const char* pinId) {
    if (session == nullptr || session != strongHandle || code == nullptr || pinId == nullptr)
        return;
    const std::string address = config_.api->pinAuthUrl(session, code);
    config_.widget->setQrCode(generateQRCode(address));
    std::weak_ptr<AuthOverlayView> weak = weak_from_this();
    config_.api->pinAuthPoll(
        session, pinId,
        [weak](const char* token, const char*) {
            if (auto self = weak.lock()) self->onToken(token);
        },
        [](const char*) {});
}

void AuthOverlayView::onToken(const char* token) {
    if (token == nullptr) return;
    authSuccess(token);
}

void AuthOverlayView::onWeakError(PinAuthSession* session, const char* message) {
    // A session stopped meanwhile (by a retry or a sign-in) reports only that it was stopped.
    if (session != weakHandle || authCompleted) return;
    // The overlay offers only the retry: why it failed (the account service out of reach,
    // say) goes to the log and the terminal, once for each attempt.
    if (!failureLogged_) {
        failureLogged_ = true;
        const std::string text =
            std::string("Sign-in failed: ") + (message != nullptr ? message : "no reason given");
        config_.api->log(2, kLogTag, text.c_str());
    }
    config_.widget->setRetryVisible(true);
}

void AuthOverlayView::authSuccess(const std::string& token) {
    if (authCompleted) return;
    authCompleted = true;
    stopAuth();
    if (onAuthSuccess) onAuthSuccess(token);
}

}  // namespace vorlind
