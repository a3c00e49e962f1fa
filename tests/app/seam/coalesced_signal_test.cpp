#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/seam/coalesced_signal.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/support/glib_loop.h"

namespace {

// The rule as scripts over a hand-pumped main thread. Letters: n notify(), t one turn of the
// main thread, r a subscriber that notifies again from inside its next send, d the signal
// goes away.
TEST(CoalescedSignal, SendsOncePerTurnWhateverTheNotifiesBefore) {
    struct Row {
        const char* script;
        int sends;
        bool pendingAtEnd;
    };
    const Row rows[] = {
        {"", 0, false},
        {"t", 0, false},
        {"n", 0, true},  // scheduled, not sent until the main thread turns
        {"nt", 1, false},
        {"nnnt", 1, false},    // three in one turn: one send
        {"nnntnt", 2, false},  // a fourth after the send: a second send
        {"ntt", 1, false},     // a turn with nothing scheduled sends nothing
        {"nntnnt", 2, false},
        {"rnt", 1, true},    // the re-notify during the send schedules the next one...
        {"rntt", 2, false},  // ...which the following turn sends
        {"nd", 0, false},    // gone with a send scheduled: nothing is sent
        {"nnntd", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        auto main = std::make_shared<vorlind::ManualMainThread>();
        auto signal = std::make_unique<vorlind::CoalescedSignal>(main);
        int sends = 0;
        bool renotify = false;
        vorlind::ScopedConnection c = signal->connect([&] {
            ++sends;
            if (renotify) {
                renotify = false;
                signal->notify();
            }
        });
        for (const char* p = row.script; *p != '\0'; ++p) {
            switch (*p) {
                case 'n':
                    signal->notify();
                    break;
                case 't':
                    main->runTurn();
                    break;
                case 'r':
                    renotify = true;
                    break;
                case 'd':
                    // The subscriber stays connected: only the signal's going stops the send.
                    signal.reset();
                    main->runUntilIdle();
                    break;
            }
        }
        EXPECT_EQ(sends, row.sends);
        if (signal) EXPECT_EQ(signal->pending(), row.pendingAtEnd);
    }
}

// The same on the real main loop: a burst of notifies from one turn of the loop reaches the
// subscribers once, on the loop's thread.
TEST(CoalescedSignal, OnTheGlibLoopABurstInOneTurnIsOneSend) {
    vtest::GlibLoop loop;
    auto main = std::make_shared<vorlind::GlibMainThread>(loop.context());
    vorlind::CoalescedSignal signal(main);
    int sends = 0;
    bool onMain = true;
    vorlind::ScopedConnection c = signal.connect([&] {
        ++sends;
        onMain = onMain && main->isCurrent();
    });
    main->post([&] {
        for (int i = 0; i < 5; ++i) signal.notify();
    });
    ASSERT_TRUE(loop.runUntil([&] { return sends == 1; }));
    while (loop.iterate()) {
    }
    EXPECT_EQ(sends, 1);
    main->post([&] { signal.notify(); });
    ASSERT_TRUE(loop.runUntil([&] { return sends == 2; }));
    EXPECT_TRUE(onMain);
}

}  // namespace
