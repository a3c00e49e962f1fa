#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/thread_reaper.h"
#include "engine/playback/controller/precache_coordinator.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_factory.h"
#include "engine/playback/controller/stream_opener.h"
#include "engine/playback/controller/stream_slots.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"

namespace stream_factory_test {

using player::StreamFactory;
using Mode = StreamFactory::Mode;

// The factory over real parts: a queue of items, a stereo 48 kHz mixer, the pre-caching
// without a disk cache and an opener that is never asked to open.
struct Parts {
    vtest::TempDir dir;
    player::ThreadReaper reaper;
    player::PrecacheCoordinator precache{
        player::PrecacheCoordinator::Config{}, reaper, [] { return true; },
        [](player::PlayQueueItem&, const player::ResolvedStream&, size_t) { return nullptr; },
        [](const std::string&) {}};
    player::StreamOpener opener{player::StreamOpener::Config{
        [](const std::function<void()>& fn) {
            fn();
            return true;
        },
        [] { return 0u; }, [] { return false; }, [](player::StreamOpener::Outcome&&) {}}};
    player::StreamSlots slots;
    player::SeekState seeks;
    std::shared_ptr<vtest::ListPlayQueue> queue;
    std::shared_ptr<StreamFactory::Mixer> mixer = StreamFactory::Mixer::create({4, 100, 48000, 2});

    Parts() {
        reaper.start();
        const std::string tone = ctltest::makeToneFlac(dir, "tone.flac", 440, 0.5);
        auto items = vtest::makeItems(4);
        items[0]->url = tone;
        items[0]->localFile = true;
        items[0]->artist = "Artist";
        // items[1] has no address.
        items[2]->url = "ftp://127.0.0.1/tone.flac";
        items[3]->url = tone;  // a path no user picked
        queue = std::make_shared<vtest::ListPlayQueue>(items);
        queue->load("list");
    }

    StreamFactory make() {
        StreamFactory::Config c;
        c.settings = [] { return StreamFactory::Settings{}; };
        c.queue = [this] { return std::shared_ptr<player::PlayQueue>(queue); };
        c.mixer = [this] { return mixer; };
        c.itemIdAt = [this](size_t index) { return queue->getItemIdAt(index); };
        c.skipped = [](uint32_t, std::string) {};
        c.looped = [] {};
        c.bufferingEnded = [] {};
        c.cacheComplete = [](const std::string&) {};
        c.guarded = [](std::function<void()> fn) { return fn; };
        c.shuttingDown = [] { return false; };
        return StreamFactory(std::move(c), precache, opener, slots, seeks);
    }
};

// Which items give a stream and how: a file the user picked opens at once or later; an
// item without an address, one that names neither http(s) nor a picked file, and an index
// past the queue give none, each with its one reason in the log.
TEST(StreamFactory, EachItemGivesAStreamOrItsOneReasonWhyNot) {
    struct Case {
        const char* what;
        size_t index;
        Mode mode;
        bool made;
        const char* logged;
        const char* notLogged;
    };
    const Case cases[] = {
        {"a picked file, opened later", 0, Mode::Deferred, true, "(deferred)", "Failed"},
        {"a picked file, opened now", 0, Mode::Immediate, true, "Creating S", "(deferred)"},
        {"no address", 1, Mode::Immediate, false, "Track 1 has no URI", "Creating S"},
        {"neither http(s) nor a file", 2, Mode::Deferred, false, "Track 2: refusing URI",
         "Failed to create stream"},
        {"a file no user picked", 3, Mode::Immediate, false, "Track 3: refusing URI",
         "Failed to create stream"},
        {"past the queue", 7, Mode::Deferred, false, "Track 7 has no item", "Creating S"},
    };
    Parts parts;
    StreamFactory factory = parts.make();
    for (const auto& c : cases) {
        vtest::LogCapture log;
        auto stream = factory.create(c.index, c.mode);
        EXPECT_EQ(stream != nullptr, c.made) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
        EXPECT_FALSE(log.contains(c.notLogged)) << c.what;
        if (!stream) continue;
        EXPECT_EQ(stream->itemId, "item-0") << c.what;
        EXPECT_EQ(stream->displayName, "Artist - Track 0") << c.what;
        EXPECT_EQ(stream->isOpened(), c.mode == Mode::Immediate) << c.what;
        stream->stop();
    }
}

}  // namespace stream_factory_test
