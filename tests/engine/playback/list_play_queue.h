#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/playback/queue/play_queue_base.h"

namespace vtest {

// A play queue that holds the whole list it is given: load() installs it at the given
// current index. The smallest concrete queue, for tests of the base and the controller.
class ListPlayQueue : public player::PlayQueueBase {
public:
    explicit ListPlayQueue(std::vector<std::shared_ptr<player::PlayQueueItem>> items,
                           size_t windowSize = 30, size_t startIndex = 0)
        : PlayQueueBase(windowSize), pending_(std::move(items)), start_(startIndex) {}

    bool load(const std::string& uri) override {
        DeferredNotify notify(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        items_ = pending_;
        totalCount_ = items_.size();
        currentIndex_ = start_ < items_.size() ? start_ : 0;
        if (!items_.empty() && items_[currentIndex_]) currentItemId_ = items_[currentIndex_]->id;
        queueId_ = uri;
        loaded_ = true;
        refreshWindowLocked();
        notify.loadedQueueId = uri;
        return true;
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (size_t i = 0; i < getTotalCount(); ++i) out.push_back(getItemIdAt(i));
        return out;
    }

private:
    std::vector<std::shared_ptr<player::PlayQueueItem>> pending_;
    size_t start_;
};

inline std::vector<std::shared_ptr<player::PlayQueueItem>> makeItems(size_t count) {
    std::vector<std::shared_ptr<player::PlayQueueItem>> items;
    for (size_t i = 0; i < count; ++i) {
        auto item = std::make_shared<player::PlayQueueItem>();
        item->id = "item-" + std::to_string(i);
        item->title = "Track " + std::to_string(i);
        items.push_back(item);
    }
    return items;
}

}  // namespace vtest
