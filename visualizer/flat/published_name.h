#pragma once

#include <mutex>
#include <string>

namespace visualizer {

// The name of the preset on screen as the render thread last published it, for readers on
// other threads (the remote-control server), which must not read the engine's own copy.
//
// Threads: publish on the render thread; read from any thread.
class PublishedName {
public:
    void publish(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (name != name_) name_ = name;
    }
    std::string read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return name_;
    }

private:
    mutable std::mutex mutex_;
    std::string name_;
};

}  // namespace visualizer
