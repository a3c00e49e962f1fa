#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/seam/signal.h"

namespace vorlind {

// Named, payload-less notifications between app objects that do not know each other (the
// engine model posts "MeshStateChanged", the speakers submenu listens).
//
// Threads: post() and observe() on the main thread; observers run on the posting thread.
class NotificationCenter {
public:
    // The app's one center, made on first use.
    static NotificationCenter& defaultCenter();

    void post(const std::string& name);
    [[nodiscard]] Connection observe(const std::string& name, std::function<void()> observer);

private:
    std::map<std::string, std::unique_ptr<Signal<>>> signals_;
};

}  // namespace vorlind
