/*
 * Asks curl's URL parser whether a text is a URL with a nonempty host.
 */
#include "app/net/url_parse.h"

#include <curl/curl.h>

namespace vorlind {

bool isValidUrl(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) return false;
    char* host = nullptr;
    // The flag lets schemes through that curl cannot transfer.
    const bool ok =
        curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
        host[0] != '\0';
    // After a failed step host is still null, which curl_free accepts.
    curl_free(host);
    curl_url_cleanup(url);
    return ok;
}

}  // namespace vorlind
