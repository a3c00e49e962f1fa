/*
 * Turns file paths into queue items at construction and installs them together in load. The
 * prepared list is copied, not moved, so a second load starts again from the same item.
 */
#include "engine/session/local_file_queue.h"

namespace player {

namespace {

std::string titleOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // "/music/a.b.flac" gives "a.b"; a leading dot, as in ".flac", is kept as part of the name.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

LocalFileQueue::LocalFileQueue(const std::vector<std::string>& paths, size_t startIndex)
    : PlayQueueBase(30), start_(startIndex) {
    for (size_t i = 0; i < paths.size(); ++i) {
        auto item = std::make_shared<PlayQueueItem>();
        item->id = "local-" + std::to_string(i);
        item->url = paths[i];
        item->localFile = true;
        item->title = titleOf(paths[i]);
        pending_.push_back(std::move(item));
    }
}

bool LocalFileQueue::load(const std::string& uri) {
    // Declared before the lock, so it is destroyed after mutex_ is released.
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        setLastErrorLocked("no files");
        return false;
    }
    items_ = pending_;
    totalCount_ = items_.size();
    // A start index past the end falls back to 0, which exists because an empty list has already
    // returned.
    currentIndex_ = start_ < items_.size() ? start_ : 0;
    currentItemId_ = items_[currentIndex_]->id;
    queueId_ = uri;
    loaded_ = true;
    refreshWindowLocked();
    notify.loadedQueueId = uri;
    return true;
}

}  // namespace player
