#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/models/art_image.h"

namespace vorlind {

class MainThread;
class WorkQueue;

// A downloaded picture: its decoded pixels and the bytes as they came.
struct LoadedImage {
    ArtImageRef image;
    std::string bytes;
};

// Fetches a picture by address in the background. The completion runs on the main thread,
// and only when a body arrived that decodes as a picture: a failed transfer, or a body that
// is not a picture, calls nothing (the reply's status is not looked at, as a picture is all
// that is wanted).
//
// Threads: load() on any thread.
class ImageLoader {
public:
    virtual ~ImageLoader() = default;
    virtual void load(const std::string& url, std::function<void(LoadedImage image)> done) = 0;
};

// The real loader: a GET on a work queue (curl, certificates verified), decoded there.
class HttpImageLoader final : public ImageLoader {
public:
    HttpImageLoader(std::shared_ptr<WorkQueue> queue, std::shared_ptr<MainThread> mainThread);
    void load(const std::string& url, std::function<void(LoadedImage image)> done) override;

private:
    const std::shared_ptr<WorkQueue> queue_;
    const std::shared_ptr<MainThread> main_;
};

}  // namespace vorlind
