/*
 * Performs one HTTP request on a fresh curl handle and blocks until it ends. A Transfer on the
 * stack links the call to its two curl callbacks: one gathers the reply, the other turns byte
 * counts into progress fractions. Both run inside curl_easy_perform on the calling thread, so that
 * state needs no lock. The result holds either an error text or a status with its body.
 */
#include "app/debug_logs/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "engine/foundation/curl_global.h"
#include "engine/foundation/http_ca_bundle.h"

namespace vorlind {
namespace {

struct Transfer {
    std::string received;
    const std::function<void(double)>* onProgress = nullptr;
    // Starts below any real count so that a first report of 0 bytes sent still differs from it and
    // goes out.
    curl_off_t lastSent = -1;
};

// The chunk is not null-terminated, so its length is passed along. Returning any other count than
// the one received makes curl abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->received.append(data, size * count);
    return size * count;
}

int onTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t upTotal, curl_off_t upNow) {
    auto* t = static_cast<Transfer*>(self);
    // curl calls this repeatedly even when nothing has moved, and with a total of 0 while no
    // upload size is known; both are dropped. With 250 of 1000 bytes sent the caller gets 0.25.
    if (t->onProgress == nullptr || !*t->onProgress || upTotal <= 0 || upNow == t->lastSent)
        return 0;
    t->lastSent = upNow;
    (*t->onProgress)(std::min(1.0, static_cast<double>(upNow) / static_cast<double>(upTotal)));
    // A nonzero value would cancel the transfer.
    return 0;
}

}  // namespace

HttpExchangeResult performHttpExchange(const HttpExchangeRequest& request,
                                       const std::function<void(double)>& onUploadProgress) {
    platform::ensureCurlGlobalInit();
    HttpExchangeResult result;
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) {
        result.error = "Could not start the request";
        return result;
    }
    CURL* c = easy.get();
    Transfer transfer;
    transfer.onProgress = &onUploadProgress;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // curl would otherwise send "Expect: 100-continue" and wait for it on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    // curl stores just the pointer to the list, so the list has to live until the transfer is
    // over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);

    const auto bundle = request.extraCaPem.empty() ? platform::systemCaBundle()
                                                   : platform::caBundleWith(request.extraCaPem);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Progress is off by default in curl, and onTransferInfo would not be called without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (bundle) platform::applyCaBundle(c, *bundle);
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl does not copy this data, so `request.body` must stay unchanged during the transfer.
        // The explicit size lets the body contain null bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(c);
    // An HTTP error status such as 404 is not a failure here; it counts as answered, and the
    // caller judges it. On a real failure a partly received body is dropped.
    if (code != CURLE_OK) {
        result.error = error[0] != '\0' ? error : curl_easy_strerror(code);
        return result;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.answered = true;
    result.body = std::move(transfer.received);
    return result;
}

}  // namespace vorlind
