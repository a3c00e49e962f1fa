// The companion in a process whose descriptors are capped at 1,024 (the hard limit, as a
// system may set it), so that its server keeps 256 of them for connections. With every one
// of those held by an event stream, other requests are still answered: a newcomer takes the
// place of the stream held longest.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/companion/companion_fixture.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/support/poll.h"

namespace {

// Before anything of the process opens a server: the server reads the limit once.
const bool kLimited = [] {
    rlimit limit{1024, 1024};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}();

constexpr const char* kNotifications = "/:/eventsource/notifications";

using CompanionDescriptorCap = ctest::CompanionFixture;

TEST_F(CompanionDescriptorCap, OtherRequestsAreAnsweredWhileEveryPlaceHoldsAStream) {
    ASSERT_TRUE(kLimited);
    std::vector<std::unique_ptr<vtest::RawClient>> streams;
    for (int i = 0; i < 256; ++i) {
        streams.push_back(std::make_unique<vtest::RawClient>());
        ASSERT_TRUE(streams.back()->connect(port_)) << i;
        ASSERT_TRUE(streams.back()->send(vtest::getRequest(kNotifications))) << i;
        ASSERT_TRUE(streams.back()->readUntil("event: state")) << i;
    }
    for (int i = 0; i < 20; ++i) {
        vtest::RawClient other;
        ASSERT_TRUE(other.connect(port_));
        ASSERT_TRUE(other.send(vtest::getRequest("/resources")));
        std::string head, body;
        ASSERT_TRUE(other.takeResponse(head, body)) << "request " << i;
        EXPECT_EQ(vtest::statusLine(head), "HTTP/1.1 200 OK") << "request " << i;
    }
    EXPECT_TRUE(streams.front()->closedWithin(vtest::RawClient::kLimit))
        << "the stream held longest made room";
    // The newest streams are still served.
    player::PlexCompanion::EventSourceState state;
    state.title = "still here";
    state.state = "playing";
    companion_->updateEventSourceState(state);
    EXPECT_TRUE(streams.back()->readUntil("still here"));
}

}  // namespace
