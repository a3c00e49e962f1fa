/*
 * Posts the transfer and the decoding to the work queue, then posts the finished picture to the
 * main thread, where the callback runs.
 */
#include "app/shell/image_loader.h"

#include "app/debug_logs/http_exchange.h"
#include "app/models/art_decoder.h"
#include "app/seam/main_thread.h"
#include "app/seam/work_queue.h"

namespace vorlind {

HttpImageLoader::HttpImageLoader(std::shared_ptr<WorkQueue> queue,
                                 std::shared_ptr<MainThread> mainThread)
    : queue_(std::move(queue)), main_(std::move(mainThread)) {}

void HttpImageLoader::load(const std::string& url, std::function<void(LoadedImage image)> done) {
    // Held weakly, so a waiting download does not keep the main thread object alive; if it is gone
    // by then, the picture is dropped.
    std::weak_ptr<MainThread> main = main_;
    queue_->post([url, done = std::move(done), main]() mutable {
        HttpExchangeRequest request;
        request.url = url;
        request.timeoutMs = 30000;
        HttpExchangeResult result = performHttpExchange(request);
        if (!result.answered || result.body.empty()) return;
        ArtImageRef image = decodeArtImage(result.body);
        if (!image) return;
        auto m = main.lock();
        if (!m) return;
        // The body is moved only now, after the decoder has read it.
        m->post([done = std::move(done), loaded = LoadedImage{image, std::move(result.body)}]() {
            done(loaded);
        });
    });
}

}  // namespace vorlind
