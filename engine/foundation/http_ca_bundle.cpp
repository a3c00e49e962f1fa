#include "engine/foundation/http_ca_bundle.h"

#include <fstream>
#include <iterator>

#include <curl/curl.h>

namespace platform {

std::shared_ptr<const std::string> systemCaBundle() {
    static const std::shared_ptr<const std::string> bundle = [] {
        std::ifstream in(kSystemCaBundlePath, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::make_shared<const std::string>(std::move(text));
    }();
    return bundle;
}

std::shared_ptr<const std::string> caBundleWith(const std::string& extraPem) {
    auto base = systemCaBundle();
    if (extraPem.empty()) return base;
    std::string combined = *base;
    if (!combined.empty() && combined.back() != '\n') combined += '\n';
    combined += extraPem;
    if (combined.back() != '\n') combined += '\n';
    return std::make_shared<const std::string>(std::move(combined));
}

void applyCaBundle(CURL* easy, const std::string& bundle) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Never a folder of certificates, nor curl's own default file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // curl copies an in-memory bundle into every connection it makes, and into the candidate
    // it makes for every transfer before it finds a kept connection to reuse: a quarter of a
    // megabyte copied for each request, TLS or not, and parsed again for each handshake. The
    // system bundle is the file it was read from, which curl holds as a path and whose parsed
    // store it keeps between handshakes.
    const std::shared_ptr<const std::string> system = systemCaBundle();
    if (&bundle == system.get() && !bundle.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAINFO, kSystemCaBundlePath);
        return;
    }
    curl_blob blob{};
    blob.data = const_cast<char*>(bundle.data());
    blob.len = bundle.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
}

}  // namespace platform
