#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/playback/queue/play_queue_base.h"

namespace player {

// A play queue of files on this machine, in the order given; load() installs the whole
// list with the given item current.
class LocalFileQueue : public PlayQueueBase {
public:
    LocalFileQueue(const std::vector<std::string>& paths, size_t startIndex);
    bool load(const std::string& uri) override;

private:
    std::vector<std::shared_ptr<PlayQueueItem>> pending_;
    size_t start_;
};

}  // namespace player
