#include "app/shell/auth_overlay_view.h"

#include "app/engine_api/engine_api.h"
#include "app/shell/qr_code.h"
#include "app/shell/timers.h"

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

AuthOverlayView::~AuthOverlayView() = default;

std::string AuthOverlayView::instructionFor(const std::string& accountHost) {
    return "Point your camera at the code\nor visit " + accountHost + "/link and enter";
}

std::string AuthOverlayView::failureText(const std::string& message,
                                         const std::string& accountHost) {
    const auto has = [&message](const char* part) {
        return message.find(part) != std::string::npos;
    };
    constexpr const char* kNext = "Trying again every 30 s,\nor choose Sign In.";
    if (has("timed out") && has("polling"))
        return std::string(
            "The code was not entered in time.\nA new one comes in 30 s,\nor "
            "choose Sign In.");
    if (has("Invalid"))
        return "The Plex sign-in service (" + accountHost +
               ")\nanswered in a way this app\n"
               "does not understand. " +
               kNext;
    // A request that did not get through: no network, no name service, refused, timed out.
    return "The Plex sign-in service (" + accountHost +
           ")\ncannot be reached. Check the network.\n" + kNext;
}

std::string AuthOverlayView::reachingText(const std::string& accountHost) {
    return "Reaching the Plex sign-in service (" + accountHost + ")\u2026";
}

void AuthOverlayView::startAuth() {
    config_.widget->setOverlayVisible(true);
    authCompleted = false;
    startPinAuth();
}

void AuthOverlayView::stopAuth() {
    retryTimer_.reset();
    EngineApi& api = *config_.api;
    for (PinAuthSession** handle : {&weakHandle, &strongHandle}) {
        if (*handle == nullptr) continue;
        api.pinAuthCancel(*handle);
        api.pinAuthDestroy(*handle);
        *handle = nullptr;
    }
}

void AuthOverlayView::fadeOutAndRemove() { config_.widget->fadeOutAndRemove(); }

void AuthOverlayView::retryTapped() {
    automatic_ = false;
    startPinAuth();
}

void AuthOverlayView::startPinAuth() {
    stopAuth();
    authCompleted = false;
    failureLogged_ = false;
    config_.widget->setRetryVisible(false);
    // After a failure the attempt shows that it is under way (a click that seemed to do
    // nothing looked like a broken button).
    if (failed_) config_.widget->setInstruction(reachingText(config_.accountHost));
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
    failed_ = false;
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
    // Why it failed goes to the log once for each attempt, as a warning (and so to the
    // terminal) for the attempt the user started, as information for the timer's.
    const std::string reason = message != nullptr ? message : "no reason given";
    if (!failureLogged_) {
        failureLogged_ = true;
        const std::string text = "Sign-in failed: " + reason;
        config_.api->log(automatic_ ? 1 : 2, kLogTag, text.c_str());
    }
    // The window says it too, in words a user reads, in the instruction's place (the code
    // of an earlier attempt stays until a new one arrives).
    failed_ = true;
    config_.widget->setInstruction(failureText(reason, config_.accountHost));
    config_.widget->setRetryVisible(true);
    if (config_.timers != nullptr && !retryTimer_) {
        std::weak_ptr<AuthOverlayView> weak = weak_from_this();
        retryTimer_ = config_.timers->after(config_.retryDelay, [weak] {
            auto self = weak.lock();
            if (!self || self->authCompleted) return;
            // Kept until the callback has returned: the new attempt lets go of the timer.
            const std::unique_ptr<Timer> fired = std::move(self->retryTimer_);
            self->automatic_ = true;
            self->startPinAuth();
        });
    }
}

void AuthOverlayView::authSuccess(const std::string& token) {
    if (authCompleted) return;
    authCompleted = true;
    stopAuth();
    if (onAuthSuccess) onAuthSuccess(token);
}

}  // namespace vorlind
