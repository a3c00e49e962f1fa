#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/models/art_image.h"

struct PinAuthSession;

namespace vorlind {

class EngineApi;
class Timer;
class Timers;

// What the sign-in overlay shows, as the platform draws it over the visualizer window's
// content: a backdrop, the title, the QR code, the instruction, the PIN and a retry button.
//
// Threads: main thread.
class AuthOverlayWidget {
public:
    virtual ~AuthOverlayWidget() = default;
    virtual void setOverlayVisible(bool visible) = 0;
    virtual void setPin(const std::string& pin) = 0;           // shows it
    virtual void setInstruction(const std::string& text) = 0;  // shows it
    // A picture shows the code; null hides it.
    virtual void setQrCode(ArtImageRef image) = 0;
    virtual void setRetryVisible(bool visible) = 0;
    // The retry button's action.
    virtual void setOnRetry(std::function<void()> action) = 0;
    // Fades out over 0.5 s and takes itself off the window, also when its owner lets go of
    // it meanwhile.
    virtual void fadeOutAndRemove() = 0;
};

// The PIN sign-in: two sessions of the flat interface at once, the weak one's code shown
// for the account service's link page and the strong one's sign-in page as a QR code; the
// first token from either ends the sign-in and goes to onAuthSuccess. A failed attempt says
// why in the instruction's place (the account service out of reach, a code that expired)
// and is tried again by itself after a while, or at once with the retry button.
//
// Threads: main thread (the sessions' results arrive there).
class AuthOverlayView final : public std::enable_shared_from_this<AuthOverlayView> {
public:
    struct Config {
        std::shared_ptr<EngineApi> api;
        std::unique_ptr<AuthOverlayWidget> widget;
        // The account service's host name shown in the instruction ("plex.tv").
        std::string accountHost = "plex.tv";
        // The computer's name, else "Linux", as the sessions' device name.
        std::string deviceName;
        // Where a failed attempt's next one is timed; null: only the retry button starts one.
        Timers* timers = nullptr;
        std::chrono::milliseconds retryDelay{30000};
    };

    static constexpr const char* kTitle = "Vorlind Amp";
    static constexpr const char* kFallbackClientId = "vorlind-amp-linux";
    static constexpr const char* kAppName = "Vorlind Amp";
    static constexpr const char* kVersion = "1.0.0";
    static constexpr const char* kPlatform = "Linux";
    static constexpr const char* kLogTag = "SignIn";

    static std::shared_ptr<AuthOverlayView> create(Config config);
    explicit AuthOverlayView(Config config);
    ~AuthOverlayView();
    AuthOverlayView(const AuthOverlayView&) = delete;
    AuthOverlayView& operator=(const AuthOverlayView&) = delete;

    std::function<void(const std::string& token)> onAuthSuccess;
    PinAuthSession* weakHandle = nullptr;
    PinAuthSession* strongHandle = nullptr;
    bool authCompleted = false;

    void startAuth();
    void stopAuth();
    void fadeOutAndRemove();
    void retryTapped();
    void startPinAuth();

    AuthOverlayWidget& widget() { return *config_.widget; }
    // "Point your camera at the code\nor visit <host>/link and enter".
    static std::string instructionFor(const std::string& accountHost);
    // What a failed attempt shows in the instruction's place, from the session's error
    // message: in words a user reads, not the transfer library's, and what happens next.
    static std::string failureText(const std::string& message, const std::string& accountHost);
    // What shows while an attempt after a failure reaches the account service.
    static std::string reachingText(const std::string& accountHost);

private:
    void onWeakPin(PinAuthSession* session, const char* code, const char* pinId);
    void onStrongPin(PinAuthSession* session, const char* code, const char* pinId);
    void onToken(const char* token);
    void onWeakError(PinAuthSession* session, const char* message);
    void authSuccess(const std::string& token);

    Config config_;
    bool failureLogged_ = false;  // this attempt's failure is in the log
    bool failed_ = false;         // the last attempt failed, and no PIN has arrived since
    bool automatic_ = false;      // this attempt was started by the retry timer
    std::unique_ptr<Timer> retryTimer_;
};

}  // namespace vorlind
