/*
 * Holds one process-wide record of service addresses behind a mutex and hands out copies, so a
 * caller keeps a consistent snapshot whatever later setter calls do. The setters check their
 * addresses before taking the lock and write related fields under one lock, so a reader sees both
 * new values or neither. The C entry points turn null pointers into a refusal or an empty text
 * before any std::string is built.
 */
#include "engine/flat/flat_account_service.h"

#include <mutex>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_rules.h"

namespace player::flat {
namespace {

std::mutex& serviceMutex() {
    static std::mutex m;
    return m;
}

AccountService& serviceRecord() {
    static AccountService s;
    return s;
}

}  // namespace

AccountService accountService() {
    std::lock_guard<std::mutex> lock(serviceMutex());
    return serviceRecord();
}

bool setAccountService(const std::string& accountBaseUrl, const std::string& signInBaseUrl) {
    if (!flat_rules::acceptableServiceOrigin(accountBaseUrl) ||
        !flat_rules::acceptableServiceOrigin(signInBaseUrl))
        return false;
    std::lock_guard<std::mutex> lock(serviceMutex());
    serviceRecord().accountBaseUrl = accountBaseUrl;
    serviceRecord().signInBaseUrl = signInBaseUrl;
    return true;
}

bool setCloudPrefsService(const std::string& baseUrl, const std::string& extraCaPem) {
    if (baseUrl.rfind("https://", 0) != 0 || !flat_rules::acceptableServiceOrigin(baseUrl))
        return false;
    std::lock_guard<std::mutex> lock(serviceMutex());
    serviceRecord().cloudPrefsBaseUrl = baseUrl;
    serviceRecord().cloudPrefsExtraCaPem = extraCaPem;
    return true;
}

}  // namespace player::flat

extern "C" bool brisken_set_account_service(const char* account_base_url,
                                            const char* sign_in_base_url) {
    if (account_base_url == nullptr || sign_in_base_url == nullptr) return false;
    return player::flat::setAccountService(account_base_url, sign_in_base_url);
}

extern "C" bool brisken_set_cloud_prefs_service(const char* base_url, const char* extra_ca_pem) {
    if (base_url == nullptr) return false;
    // A null certificate text becomes empty, which replaces whatever certificates were set before.
    return player::flat::setCloudPrefsService(base_url, extra_ca_pem ? extra_ca_pem : "");
}
