// PIN sign-in through the flat interface: a sign-in handle over a worker of its own.

#include <memory>
#include <string>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_account_service.h"
#include "engine/flat/pin_auth_worker.h"

// The C handle. The worker may outlive it (destroy only releases it); the URL text is the
// handle's, valid until the next brisken_pin_auth_url.
struct PinAuthSession {
    // Set before the handle is given out, so the functions below check the handle alone.
    std::shared_ptr<player::flat::PinAuthWorker> worker;
    std::string url;
};

namespace {

std::string pinText(const char* text, const char* fallback) {
    return text != nullptr ? text : fallback;
}

}  // namespace

extern "C" {

// Null texts take the defaults below, while both base URLs come from the account service and not
// from the caller. Returns null when no worker is started; otherwise the host owns the handle and
// ends it with brisken_pin_auth_destroy.
PinAuthSession* brisken_pin_auth_create(const char* client_id, const char* app_name,
                                        const char* version, const char* device_name,
                                        const char* platform) {
    (void)app_name;
    const player::flat::AccountService service = player::flat::accountService();
    player::PlexAuth::Config config;
    config.clientIdentifier = pinText(client_id, "vorlind-music");
    config.version = pinText(version, "1.0.0");
    config.deviceName = pinText(device_name, "Vorlind Music");
    config.platform = pinText(platform, "Linux");
    config.accountBaseUrl = service.accountBaseUrl;
    config.signInBaseUrl = service.signInBaseUrl;
    auto worker = player::flat::PinAuthWorker::start(config);
    if (!worker) return nullptr;
    auto* session = new PinAuthSession;
    session->worker = std::move(worker);
    return session;
}

// Wraps the C callbacks for the worker. A null callback leaves its std::function empty. The
// wrappers capture the function and ctx but not the handle, so ctx must stay valid for as long as
// a callback may run.
void brisken_pin_auth_request(PinAuthSession* s, bool strong, BriskenPinFn on_pin,
                              BriskenMessageFn on_error, void* ctx) {
    if (s == nullptr) return;
    player::flat::PinAuthWorker::PinResult pin;
    player::flat::PinAuthWorker::ErrorResult error;
    if (on_pin) {
        pin = [on_pin, ctx](const std::string& code, const std::string& id) {
            // The texts are lent for the length of the call; a host that wants them later must
            // copy them.
            on_pin(code.c_str(), id.c_str(), ctx);
        };
    }
    if (on_error) error = [on_error, ctx](const std::string& m) { on_error(m.c_str(), ctx); };
    s->worker->request(strong, std::move(pin), std::move(error));
}

// A null pin_id ends the call at once, with neither callback run.
void brisken_pin_auth_poll(PinAuthSession* s, const char* pin_id, BriskenTokenFn on_token,
                           BriskenMessageFn on_error, void* ctx) {
    if (s == nullptr || pin_id == nullptr) return;
    player::flat::PinAuthWorker::TokenResult token;
    player::flat::PinAuthWorker::ErrorResult error;
    if (on_token) {
        token = [on_token, ctx](const std::string& t, const std::string& user) {
            on_token(t.c_str(), user.c_str(), ctx);
        };
    }
    if (on_error) error = [on_error, ctx](const std::string& m) { on_error(m.c_str(), ctx); };
    s->worker->poll(pin_id, std::move(token), std::move(error));
}

// Null input gives a static empty text; a real URL is lost when the handle is destroyed.
const char* brisken_pin_auth_url(PinAuthSession* s, const char* code) {
    if (s == nullptr || code == nullptr) return "";
    s->url = s->worker->authAppUrl(code);
    return s->url.c_str();
}

void brisken_pin_auth_cancel(PinAuthSession* s) {
    if (s != nullptr) s->worker->cancel();
}

void brisken_pin_auth_destroy(PinAuthSession* s) {
    if (s == nullptr) return;
    // Release comes while the handle still holds its reference; the delete then drops that
    // reference and the URL text.
    s->worker->release();
    delete s;
}

}  // extern "C"
