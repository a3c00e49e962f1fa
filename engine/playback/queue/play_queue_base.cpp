/*
 * Keeps the loaded items of a queue, its current index and a window of items around that index,
 * and tells observers about changes once its lock is free. items_ holds the run that starts at
 * itemsOffset_, wrapSlice_ a second run that starts at wrapOffset_, and getItemLocked looks an
 * index up in both. A method that reports changes creates a DeferredNotify, takes mutex_, edits
 * the state and records what to report; the reports go out as the method is left. Methods ending
 * in Locked expect mutex_ to be held. The observer list has its own lock and a count of running
 * dispatches.
 */
#include "engine/playback/queue/play_queue_base.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace player {

// Counts the dispatches running on this thread, for all queues together, so that removeObserver
// can tell when it is called from inside a callback.
thread_local int32_t PlayQueueBase::dispatching_ = 0;

PlayQueueBase::PlayQueueBase(size_t windowSize)
    : windowSize_(windowSize), shuffleRng_(std::random_device{}()) {}

// Runs after mutex_ is released, because the methods declare their DeferredNotify before the lock
// guard and locals are destroyed in reverse order. Observers can therefore call back into the
// queue; with the two declarations swapped, such a call would deadlock.
PlayQueueBase::DeferredNotify::~DeferredNotify() {
    std::vector<PlayQueueObserver*> observers;
    {
        std::lock_guard<std::mutex> lock(queue->observerMutex_);
        // The copy lets callbacks add or remove observers during the loops. It is taken under the
        // same lock as the count, so a removal on another thread either comes before the copy or
        // sees this dispatch counted.
        observers = queue->observers_;
        if (observers.empty()) return;
        ++queue->dispatchCount_;
    }
    ++dispatching_;
    // The order is fixed, whatever order the method recorded things in: a new window, for
    // instance, is announced before the current item.
    if (loadedQueueId)
        for (auto* o : observers) o->onQueueLoaded(*loadedQueueId);
    if (windowChange)
        for (auto* o : observers) o->onWindowRefreshed(windowChange->first, windowChange->second);
    if (currentChange)
        for (auto* o : observers)
            o->onCurrentItemChanged(currentChange->first, currentChange->second.get());
    for (const auto& [id, state] : cacheStates)
        for (auto* o : observers) o->onItemCacheStateChanged(id, state);
    if (modified)
        for (auto* o : observers) o->onQueueModified();
    if (wrapSliceReady)
        for (auto* o : observers) o->onWrapSliceReady();
    if (error)
        for (auto* o : observers) o->onQueueError(*error);
    {
        std::lock_guard<std::mutex> lock(queue->observerMutex_);
        --queue->dispatchCount_;
        queue->dispatchDone_.notify_all();
    }
    --dispatching_;
}

void PlayQueueBase::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    window_.clear();
    wrapSlice_.clear();
    windowStart_ = itemsOffset_ = currentIndex_ = totalCount_ = wrapOffset_ = 0;
    currentItemId_.clear();
    queueId_.clear();
    lastError_[0] = '\0';
    loaded_ = false;
    looping_ = false;
}

bool PlayQueueBase::isLoaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaded_;
}

std::string PlayQueueBase::getQueueId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queueId_;
}

// The text lives in the queue; a caller reading it while another thread fails an
// operation may see the newer text, never a torn one beyond the terminator.
const char* PlayQueueBase::getLastError() const { return lastError_; }

void PlayQueueBase::setLastErrorLocked(const char* text) {
    // A null text becomes the empty string, and a text longer than the buffer is cut but still
    // terminated.
    std::snprintf(lastError_, sizeof(lastError_), "%s", text ? text : "");
}

size_t PlayQueueBase::getTotalCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalCount_;
}

size_t PlayQueueBase::getCurrentIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentIndex_;
}

void PlayQueueBase::setLooping(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    looping_ = on;
    if (!on) {
        // Without looping the wrap slice is dropped, so an index covered only by it no longer
        // yields an item.
        wrapSlice_.clear();
        wrapOffset_ = 0;
    }
}

std::string PlayQueueBase::getFirstItemId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Index 0 can lie in either run. With items_ starting at 50 and a wrap slice at 0, the id
    // comes from the slice; if neither run starts at 0, the result is empty.
    if (itemsOffset_ == 0 && !items_.empty() && items_.front()) return items_.front()->id;
    if (wrapOffset_ == 0 && !wrapSlice_.empty() && wrapSlice_.front())
        return wrapSlice_.front()->id;
    return std::string();
}

std::string PlayQueueBase::getLastItemId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (totalCount_ == 0) return std::string();
    auto item = getItemLocked(totalCount_ - 1);
    return item ? item->id : std::string();
}

size_t PlayQueueBase::getWindowStartIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return windowStart_;
}

std::vector<std::shared_ptr<PlayQueueItem>> PlayQueueBase::getWindow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
}

std::shared_ptr<PlayQueueItem> PlayQueueBase::getItem(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return getItemLocked(index);
}

std::string PlayQueueBase::getItemIdAt(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto item = getItemLocked(index);
    return item ? item->id : std::string();
}

size_t PlayQueueBase::indexOfItem(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // items_ is searched first, so an id present in both runs gives its index there, and a
    // duplicate id gives its first place.
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] && items_[i]->id == id) return itemsOffset_ + i;
    for (size_t i = 0; i < wrapSlice_.size(); ++i)
        if (wrapSlice_[i] && wrapSlice_[i]->id == id) return wrapOffset_ + i;
    return kNotFound;
}

size_t PlayQueueBase::clampToLoadedWindow(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The wrap slice plays no part here. With items 100 to 149 loaded, 30 becomes 100 and 200
    // becomes 149; with nothing loaded the index comes back unchanged.
    if (items_.empty()) return index;
    if (index < itemsOffset_) return itemsOffset_;
    if (index >= itemsOffset_ + items_.size()) return itemsOffset_ + items_.size() - 1;
    return index;
}

std::shared_ptr<PlayQueueItem> PlayQueueBase::getCurrentItem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getItemLocked(currentIndex_);
}

std::shared_ptr<PlayQueueItem> PlayQueueBase::getNextItem() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The last item has no next one, even when looping is on.
    if (currentIndex_ + 1 >= totalCount_) return nullptr;
    return getItemLocked(currentIndex_ + 1);
}

std::shared_ptr<PlayQueueItem> PlayQueueBase::getPreviousItem() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (currentIndex_ == 0) return nullptr;
    return getItemLocked(currentIndex_ - 1);
}

std::shared_ptr<PlayQueueItem> PlayQueueBase::getItemLocked(size_t index) const {
    // The lower bound is tested before the subtraction because the values are unsigned and would
    // wrap. With itemsOffset_ at 100, index 103 reads items_[3]. An index outside both runs gives
    // null.
    if (index >= itemsOffset_ && index - itemsOffset_ < items_.size())
        return items_[index - itemsOffset_];
    if (index >= wrapOffset_ && index - wrapOffset_ < wrapSlice_.size())
        return wrapSlice_[index - wrapOffset_];
    return nullptr;
}

void PlayQueueBase::refreshWindowLocked() {
    if (items_.empty()) {
        window_.clear();
        windowStart_ = 0;
        return;
    }
    // Centres the window on the current index and pushes it inward at either end of the queue.
    // With a window of 5 and 10 items, h is 2: index 6 gives 4 to 8, index 1 gives 0 to 4, and
    // index 8 gives 5 to 9.
    const uint64_t h = windowSize_ / 2;
    uint64_t start;
    if (currentIndex_ < h)
        start = 0;
    else if (currentIndex_ + h < totalCount_)
        start = currentIndex_ - h;
    else if (totalCount_ >= windowSize_)
        start = totalCount_ - windowSize_;
    else
        start = 0;
    const uint64_t end = std::min<uint64_t>(totalCount_, start + windowSize_);
    windowStart_ = start;
    window_.clear();
    // An index that is not loaded puts a null in the window, so that place p still stands for
    // index windowStart_ + p. Readers must test for null.
    for (uint64_t i = start; i < end; ++i) window_.push_back(getItemLocked(i));
}

void PlayQueueBase::notifyWindowLocked(DeferredNotify& notify) const {
    notify.windowChange = std::make_pair(windowStart_, static_cast<uint64_t>(window_.size()));
}

bool PlayQueueBase::setCurrentIndexLocked(size_t index, DeferredNotify& notify) {
    if (index >= totalCount_) return false;
    // Called while currentIndex_ still holds the old value, and after the range check, so a
    // refused index never reaches it.
    prepareForIndexChange(index);
    currentIndex_ = index;
    auto item = getItemLocked(index);
    // If the new index is not loaded, currentItemId_ keeps the former id and the change is
    // reported with a null item.
    if (item) currentItemId_ = item->id;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.currentChange = std::make_pair(static_cast<uint64_t>(index), item);
    return true;
}

bool PlayQueueBase::setCurrentIndex(size_t index) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    return setCurrentIndexLocked(index, notify);
}

bool PlayQueueBase::next() {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // On the last item the index equals totalCount_, so the call returns false and changes
    // nothing.
    return setCurrentIndexLocked(currentIndex_ + 1, notify);
}

bool PlayQueueBase::previous() {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (currentIndex_ == 0) return false;
    return setCurrentIndexLocked(currentIndex_ - 1, notify);
}

bool PlayQueueBase::jumpToItem(const std::string& id) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // A hit inside the window leaves the window where it is and reports only the new current item.
    // Only a hit elsewhere in items_ rebuilds the window and reports it.
    for (size_t p = 0; p < window_.size(); ++p) {
        if (window_[p] && window_[p]->id == id) {
            const size_t i = windowStart_ + p;
            prepareForIndexChange(i);
            currentIndex_ = i;
            // Recorded like every other index change, so that a derived queue centring
            // its refresh on the current id follows the jump.
            currentItemId_ = id;
            notify.currentChange = std::make_pair(static_cast<uint64_t>(i), window_[p]);
            return true;
        }
    }
    for (size_t p = 0; p < items_.size(); ++p) {
        if (items_[p] && items_[p]->id == id) {
            const size_t i = itemsOffset_ + p;
            prepareForIndexChange(i);
            currentIndex_ = i;
            currentItemId_ = id;
            refreshWindowLocked();
            notifyWindowLocked(notify);
            notify.currentChange = std::make_pair(static_cast<uint64_t>(i), getItemLocked(i));
            return true;
        }
    }
    return false;
}

bool PlayQueueBase::moveItem(size_t from, size_t to) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= items_.size() || to >= items_.size()) return false;
    if (from == to) return true;
    auto item = items_[from];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from));
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
    // The index follows the current item. With 3 current, moving 1 to 4 makes it 2, and moving 4
    // to 1 makes it 4; moving the current item itself sets it to the target.
    uint64_t& c = currentIndex_;
    if (c == from)
        c = to;
    else if (from < c && c <= to)
        --c;
    else if (to <= c && c < from)
        ++c;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlayQueueBase::insertItem(size_t position, std::shared_ptr<PlayQueueItem> item) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // A position past the end appends.
    position = std::min(position, items_.size());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    totalCount_ = items_.size();
    // An insert at or before the current item pushes that item back by one, so the index moves
    // along. The first item of an empty queue leaves the index at 0.
    if (currentIndex_ >= position && items_.size() > 1) ++currentIndex_;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlayQueueBase::insertNextByKey(const std::string& key) {
    (void)key;
    return false;
}

bool PlayQueueBase::insertLastByKey(const std::string& key) {
    (void)key;
    return false;
}

bool PlayQueueBase::removeItem(size_t position) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (position >= items_.size()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    const size_t n = items_.size();
    totalCount_ = n;
    // Removing an earlier item shifts the index down. Removing the current one keeps the index, so
    // the following item takes its place; if it was the last of 4, the index goes from 3 to 2, and
    // an emptied queue ends at 0.
    if (position < currentIndex_)
        --currentIndex_;
    else if (position == currentIndex_ && currentIndex_ >= n)
        currentIndex_ = n == 0 ? 0 : n - 1;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlayQueueBase::shuffle() {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    return shuffleLocked(notify);
}

bool PlayQueueBase::unshuffle() {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    return unshuffleLocked(notify);
}

bool PlayQueueBase::isShuffled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shuffled_;
}

void PlayQueueBase::setShuffleSeed(uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    shuffleRng_.seed(seed);
}

bool PlayQueueBase::shuffleLocked(DeferredNotify& notify) {
    const size_t n = items_.size();
    if (n < 2) return true;
    // The order is saved on the first shuffle only, so shuffling again still lets unshuffle return
    // to the order before the first one.
    if (!shuffled_) {
        savedOrder_.clear();
        for (const auto& item : items_) savedOrder_.push_back(item ? item->id : std::string());
    }
    const size_t current = currentIndex_;
    std::shared_ptr<PlayQueueItem> remembered = current < n ? items_[current] : nullptr;
    // A Fisher-Yates pass from the end that leaves the current item in place, so playback is not
    // disturbed.
    for (size_t i = n - 1; i >= 1; --i) {
        if (i == current) continue;
        size_t j = std::uniform_int_distribution<size_t>(0, i)(shuffleRng_);
        // A draw that hits the current place moves to the next one. As i is never the current
        // place, j is below i here and j + 1 stays within range.
        if (j == current) j = (j == i) ? 0 : j + 1;
        if (j != i) std::swap(items_[i], items_[j]);
    }
    if (remembered) {
        auto it = std::find(items_.begin(), items_.end(), remembered);
        const size_t at = static_cast<size_t>(it - items_.begin());
        if (it != items_.end() && at != current) std::swap(items_[at], items_[current]);
    }
    shuffled_ = true;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlayQueueBase::unshuffleLocked(DeferredNotify& notify) {
    if (!shuffled_ || savedOrder_.empty()) return true;
    const size_t n = items_.size();
    std::shared_ptr<PlayQueueItem> remembered = currentIndex_ < n ? items_[currentIndex_] : nullptr;

    // Each saved id takes the first item with that id not taken yet, so duplicate ids
    // keep their count.
    std::vector<bool> taken(n, false);
    std::vector<size_t> restored;
    restored.reserve(n);
    // An id whose item was removed while shuffled finds no match and drops out. The search scans
    // the items for each saved id, so its cost grows with the square of the queue length.
    for (const auto& id : savedOrder_) {
        for (size_t p = 0; p < n; ++p) {
            if (!taken[p] && items_[p] && items_[p]->id == id) {
                taken[p] = true;
                restored.push_back(p);
                break;
            }
        }
    }
    // Items added while shuffled are not in the saved order: each follows the item it
    // came after in the shuffled list (so "play next" stays next), and items ahead of
    // every saved one lead.
    std::unordered_map<size_t, std::vector<size_t>> followers;
    std::vector<size_t> leading;
    // The value n means that no saved item has been met yet. If A B C D was saved and the list is
    // now C X A D B, X follows C, and the result is A B C X D.
    size_t anchor = n;
    for (size_t p = 0; p < n; ++p) {
        if (taken[p]) {
            anchor = p;
        } else if (anchor == n) {
            leading.push_back(p);
        } else {
            followers[anchor].push_back(p);
        }
    }
    std::vector<std::shared_ptr<PlayQueueItem>> order;
    order.reserve(n);
    for (size_t p : leading) order.push_back(items_[p]);
    // Each place is in exactly one of leading, restored and followers, so the new list holds every
    // item once.
    for (size_t p : restored) {
        order.push_back(items_[p]);
        auto it = followers.find(p);
        if (it != followers.end())
            for (size_t q : it->second) order.push_back(items_[q]);
    }
    items_ = std::move(order);
    // The current item is found again by pointer, not by id, so that an item with a duplicate id
    // is not mistaken for it.
    if (remembered) {
        auto it = std::find(items_.begin(), items_.end(), remembered);
        if (it != items_.end()) currentIndex_ = static_cast<uint64_t>(it - items_.begin());
    }
    if (itemsOffset_ == 0 && totalCount_ < items_.size()) totalCount_ = items_.size();
    savedOrder_.clear();
    shuffled_ = false;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

void PlayQueueBase::setItemCacheState(const std::string& id, CacheState state) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_) {
        if (item && item->id == id) {
            item->cacheState = state;
            break;
        }
    }
    // The window can also hold items of the wrap slice, which the loop over items_ does not reach.
    for (auto& item : window_) {
        if (item && item->id == id) {
            item->cacheState = state;
            break;
        }
    }
    // Recorded even when no loaded item has this id, so observers hear of the state either way.
    notify.cacheStates.emplace_back(id, state);
}

std::vector<std::shared_ptr<PlayQueueItem>> PlayQueueBase::getItemsForPrecache(size_t maxCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<PlayQueueItem>> out;
    // Only loaded indexes can yield items: a server's total may be far larger than what
    // is loaded, and walking it all would stall the caller.
    const uint64_t loadedEnd =
        std::max<uint64_t>(itemsOffset_ + items_.size(), wrapOffset_ + wrapSlice_.size());
    // With 1000 items in all, 100 to 149 loaded and 120 current, the walk covers 121 to 149. Gaps
    // between the two runs yield null and are passed over.
    const uint64_t end = std::min<uint64_t>(totalCount_, loadedEnd);
    for (uint64_t i = currentIndex_ + 1; i < end && out.size() < maxCount; ++i) {
        auto item = getItemLocked(i);
        if (item && item->cacheState != CacheState::CACHED &&
            item->cacheState != CacheState::CACHE_ERROR)
            out.push_back(std::move(item));
    }
    return out;
}

void PlayQueueBase::addObserver(PlayQueueObserver* observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observers_.push_back(observer);
}

void PlayQueueBase::removeObserver(PlayQueueObserver* observer) {
    std::unique_lock<std::mutex> lock(observerMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
    // Waits for running dispatches, so that after the return none of them can still call the
    // observer. Inside a callback there is no wait, since the thread would be waiting for its own
    // dispatch; the list copied for that dispatch may then still name the observer.
    if (dispatching_ == 0) dispatchDone_.wait(lock, [this] { return dispatchCount_ == 0; });
}

}  // namespace player
