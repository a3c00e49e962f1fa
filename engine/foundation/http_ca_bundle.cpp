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
    curl_blob blob{};
    blob.data = const_cast<char*>(bundle.data());
    blob.len = bundle.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Only the in-memory bundle is trusted, never a certificate file or folder on disk.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

}  // namespace platform
