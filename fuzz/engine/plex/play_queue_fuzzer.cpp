#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/plex/plex_play_queue.h"

namespace {

// A queue without a server client: replies are applied, and nothing can be sent.
class FuzzQueue : public player::PlexPlayQueue {
public:
    FuzzQueue() : PlexPlayQueue(nullptr) {}
    void refresh(const std::string& text) {
        DeferredNotify notify(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        parsePlayQueueResponse(notify, text, true);
    }
};

}  // namespace

// The input is a load reply, then (after the first NUL byte, when there is one) a reply
// applied as a refresh and as a wrap slice. The first bytes also pick indexes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t split = all.find('\0');
    const std::string first = all.substr(0, split);
    const std::string second = split == std::string::npos ? first : all.substr(split + 1);
    const size_t pick = size > 0 ? data[0] : 0;
    const size_t pick2 = size > 1 ? data[1] : 0;

    auto q = std::make_shared<FuzzQueue>();
    if (!q->loadFromJson(first)) return 0;
    q->setLooping(true);
    q->setCurrentIndex(pick);
    q->ingestWrapSlice(second, pick2);
    q->refresh(second);
    q->next();
    q->previous();
    (void)q->getWindow();
    (void)q->getItemsForPrecache(4);
    (void)q->getFirstItemId();
    (void)q->getLastItemId();
    (void)q->moveItem(pick % 8, pick2 % 8);
    q->close();
    return 0;
}
