/*
 * Pins the JSON forms of the mesh records, the address normaliser, the message envelope and the
 * log sink with exact strings and tables of input. Writers are checked by their dump and then read
 * back, so both directions are held to one format. Refusal takes two shapes: the record readers
 * throw json::type_error, while parseMessage, parseAnnouncement and applyStateEvent report it
 * through their return value. The log test replaces the process-wide log function and has to put
 * it back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/mesh/discovery_rules.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/mesh_records.h"
#include "engine/mesh/normalize_address.h"
#include "engine/mesh/quorvane_mesh_store.h"
#include "tests/engine/mesh/mesh_test_support.h"

using nlohmann::json;
using namespace quorvane;

namespace {

TEST(MeshRecords, DefaultStateWritesOnlyWhatIsSetAndReadsBack) {
    const NodeState state;
    const json written = toJson(state);
    // Empty version and source are left out, while capabilities with no flag set become null. The
    // string can be compared exactly because nlohmann::json keeps object keys sorted.
    EXPECT_EQ(
        written.dump(),
        R"({"capabilities":null,"equalizer":{"bands":[],"enabled":false,"gain":0.0},"volume":50})");
    EXPECT_EQ(nodeStateFromJson(written), state);

    NodeState full;
    full.version = "2.1";
    full.volume = 80;
    full.source = "uuid-a";
    full.capabilities = {true, true};
    full.equalizer.gain = -3;
    full.equalizer.enabled = true;
    // A band lists frequency, gain, q and filterType in that order, as the dump of the first one
    // shows below.
    full.equalizer.bands = {{100, 2.5, 1.0, 1}, {8000, -1, 0.7, 2}};
    const json fullJson = toJson(full);
    EXPECT_EQ(fullJson["capabilities"].dump(), R"({"hasEqualizer":true,"sinkOnly":true})");
    EXPECT_EQ(fullJson["equalizer"]["bands"][0].dump(),
              R"({"filterType":1,"frequency":100.0,"gain":2.5,"q":1.0})");
    // Going through dumped text, not the json value in memory, also proves that the numbers
    // survive being printed and parsed.
    EXPECT_EQ(nodeStateFromJson(json::parse(fullJson.dump())), full);
    // A false flag is omitted rather than written as false, so only sinkOnly appears here.
    EXPECT_EQ(toJson(NodeCapabilities{true, false}).dump(), R"({"sinkOnly":true})");
}

// What peers may send: tolerated values and the ones that are type errors.
TEST(MeshRecords, StateReaderToleratesAndRefusesAsPeersSend) {
    // The last three columns count only when typeError is false, since the loop skips them for
    // refused rows.
    struct Case {
        const char* text;
        bool typeError;
        std::int32_t volume;
        bool sinkOnly;
        std::string version;
    };
    // A capabilities, equalizer or bands value of the wrong container kind reads as absent, but a
    // wrong type inside a proper one is an error. A version that is no string is ignored, whereas
    // a volume that is no number or boolean is refused. Fractions are cut toward zero (42.9 gives
    // 42, -0.5 gives 0) and a missing volume gives 50. 4294967346 is 2^32 + 50, so a wrapping cast
    // would turn it into that very default.
    const Case cases[] = {
        {R"({"capabilities":null})", false, 50, false, ""},
        {R"({"capabilities":3})", false, 50, false, ""},
        {R"({"capabilities":[true]})", false, 50, false, ""},
        {R"({"capabilities":{"sinkOnly":true}})", false, 50, true, ""},
        {R"({"capabilities":{"sinkOnly":"yes"}})", true, 0, false, ""},
        {R"({"version":7})", false, 50, false, ""},
        {R"({"version":"1.2"})", false, 50, false, "1.2"},
        {R"({"volume":42.9})", false, 42, false, ""},
        {R"({"volume":-0.5})", false, 0, false, ""},
        {R"({"volume":true})", false, 1, false, ""},
        {R"({"volume":"40"})", true, 0, false, ""},
        {R"({"volume":null})", true, 0, false, ""},
        // Numbers that do not fit a 32-bit volume are refused, never cast.
        {R"({"volume":1e300})", true, 0, false, ""},
        {R"({"volume":4294967346})", true, 0, false, ""},
        {R"({"volume":-2147483649})", true, 0, false, ""},
        {R"({"equalizer":"flat"})", false, 50, false, ""},
        {R"({"equalizer":{"gain":"loud"}})", true, 0, false, ""},
        {R"({"equalizer":{"enabled":1}})", true, 0, false, ""},
        {R"({"equalizer":{"bands":{"a":1}}})", false, 50, false, ""},
        {R"({"equalizer":{"bands":[1]}})", true, 0, false, ""},
        {R"([])", true, 0, false, ""},
        {R"("state")", true, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsed outside EXPECT_THROW, so that a syntax error in a row cannot pass for the
        // reader's refusal.
        const json value = json::parse(c.text);
        if (c.typeError) {
            EXPECT_THROW(nodeStateFromJson(value), json::type_error);
            continue;
        }
        const NodeState state = nodeStateFromJson(value);
        EXPECT_EQ(state.volume, c.volume);
        EXPECT_EQ(state.capabilities.sinkOnly, c.sinkOnly);
        EXPECT_EQ(state.version, c.version);
    }
}

TEST(MeshRecords, BandDefaultsAndTruncation) {
    // The missing q takes its default of 0.7 and filterType 2.9 is cut to 2, not rounded to 3.
    const auto band = bandFromJson(json::parse(R"({"frequency":250,"filterType":2.9})"));
    EXPECT_DOUBLE_EQ(band.q, 0.7);
    EXPECT_DOUBLE_EQ(band.frequency, 250);
    EXPECT_EQ(band.filterType, 2);
    EXPECT_EQ(bandFromJson(json::parse(R"({"filterType":true})")).filterType, 1);
    EXPECT_THROW(bandFromJson(json::parse(R"({"q":"high"})")), json::type_error);
    // An explicit null is not the same as a missing key: it is refused instead of giving the
    // default.
    EXPECT_THROW(bandFromJson(json::parse(R"({"gain":null})")), json::type_error);
    EXPECT_THROW(bandFromJson(json::parse(R"({"filterType":"1"})")), json::type_error);
    EXPECT_THROW(bandFromJson(json::parse(R"({"filterType":1e20})")), json::type_error);
    EXPECT_THROW(bandFromJson(json::parse("[1]")), json::type_error);
}

TEST(MeshRecords, AddressListsAndSafeString) {
    EXPECT_TRUE(addressListFromJson(json::parse(R"({"name":"x"})")).empty());
    EXPECT_TRUE(addressListFromJson(json::parse(R"("10.0.0.1")")).empty());
    // An element that is no object still takes a place in the list, as an empty Address, so the
    // size matches what the peer sent.
    const auto bare = addressListFromJson(json::parse(R"(["10.0.0.1"])"));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0], Address{});
    // The reader normalises each address, so the mapped prefix is already gone when the list is
    // written again.
    const auto mapped =
        addressListFromJson(json::parse(R"([{"name":"eth0","address":"::ffff:10.0.0.5"}])"));
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0], (Address{"eth0", "10.0.0.5"}));
    EXPECT_EQ(toJson(mapped).dump(), R"([{"address":"10.0.0.5","name":"eth0"}])");
    // The fallback covers both a value that is not a string and a container that is not an object.
    EXPECT_EQ(safeString(json::parse(R"({"a":1})"), "a", "d"), "d");
    EXPECT_EQ(safeString(json::parse(R"(["a"])"), "a", "d"), "d");
    EXPECT_EQ(safeString(json::parse(R"({"a":"v"})"), "a", "d"), "v");
}

TEST(MeshRecords, NormalizeAddress) {
    // Only IPv4-mapped addresses are rewritten; other text comes back unchanged. In hex form
    // c0a8:0114 the bytes c0, a8, 01 and 14 give 192.168.1.20. Brackets and a port are dropped
    // only around a mapped address with a proper ending, so an empty port or a stray character
    // leaves the input whole, and 999 is no valid octet.
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::FFFF:10.0.0.5", "10.0.0.5"},
        {"::ffff:c0a8:0114", "192.168.1.20"},
        {"[::ffff:192.168.1.20]", "192.168.1.20"},
        {"[::ffff:192.168.1.20]:1998", "192.168.1.20"},
        {"[::ffff:192.168.1.20]:", "[::ffff:192.168.1.20]:"},
        {"[::ffff:192.168.1.20]x", "[::ffff:192.168.1.20]x"},
        {"192.168.1.20", "192.168.1.20"},
        {"fe80::1", "fe80::1"},
        {"[fe80::1]:1998", "[fe80::1]:1998"},
        {"::1", "::1"},
        {"::ffff:999.1.1.1", "::ffff:999.1.1.1"},
        {"host.local", "host.local"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeAddress(in), out) << in;
}

TEST(MeshEnvelope, ParseMessageAcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Fields may be missing, but one that is present with the wrong type, null included, refuses
    // the message. Trailing text, comments, a trailing comma and bytes that are not UTF-8 are
    // refused too, while surrounding spaces are fine and data may be a plain string.
    const Case cases[] = {
        {R"([])", false},
        {R"("text")", false},
        {R"({"source":null})", false},
        {R"({"method":3})", false},
        {R"({"sentAt":true})", false},
        {R"({"sentAt":"1"})", false},
        {R"({"method":"Hello"} x)", false},
        {R"({"method":"Hello"} /* c */)", false},
        {R"({"method":"Hello",})", false},
        {"", false},
        {"{\"method\":\"\xff\"}", false},
        {R"({})", true},
        {R"({"data":"ping"})", true},
        {R"( {"method":"Hello","sentAt":12.5} )", true},
    };
    for (const auto& c : cases) {
        Message message;
        EXPECT_EQ(parseMessage(c.text, message), c.ok) << c.text;
    }
    Message message;
    ASSERT_TRUE(parseMessage(R"({"source":"a","method":"M","sentAt":5})", message));
    EXPECT_EQ(message.source, "a");
    EXPECT_EQ(message.method, "M");
    // A message without data reads as an empty object.
    EXPECT_TRUE(message.data.is_object() && message.data.empty());
    EXPECT_DOUBLE_EQ(message.sentAt, 5);
    // The same Message still holds method "M" from the parse before, so the empty method below
    // shows that parsing replaces absent fields and does not merge.
    ASSERT_TRUE(parseMessage(R"({"data":"ping"})", message));
    EXPECT_TRUE(message.data.is_string());
    EXPECT_TRUE(message.method.empty());
}

// Every message a peer sends, a discovery datagram and a node's state event, nested
// 200,000 levels deep, is refused as a whole (before, the copy of its data overflowed the
// stack of the loop thread).
TEST(MeshEnvelope, MessagesNestedTooDeepAreRefused) {
    // The brackets balance, so the depth is the only reason to refuse this text.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (const char* method :
         {"Hello", "MeshUpdate", "SetNodeState", "SetState", "SetSinksForSource", "SetSinkVolume",
          "SetSinkEqualizerEnabled", "SetSinkEqualizerGain", "SetSinkEqualizerBands",
          "SetLatencyCompensation", "StartCalibration", "CalibrationPing"}) {
        Message message;
        EXPECT_FALSE(parseMessage(
            std::string(R"({"source":"a","method":")") + method + R"(","data":)" + deep + "}",
            message))
            << method;
    }
    EXPECT_FALSE(parseAnnouncement(R"({"data":{"uuid":"u","x":)" + deep + "}}").has_value());
    // A state event is the one case here that also hands back a reason, and its wording is part of
    // the check.
    QuorvaneMeshStore::CompanionState state;
    std::string error;
    EXPECT_FALSE(QuorvaneMeshStore::applyStateEvent(R"({"state":)" + deep + "}", state, &error));
    EXPECT_EQ(error, "JSON nested deeper than 64 levels");
}

// Text from outside that is no UTF-8 (a controller's query, a peer's name) goes into a
// message as U+FFFD rather than ending the thread that writes it.
TEST(MeshEnvelope, CreateMessageWritesTextThatIsNotUtf8) {
    std::string text;
    ASSERT_NO_THROW(text = createMessage("n\xff", "SetSinksForSource",
                                         json{{"source", "\xff\xfe"}, {"sinks", {"b"}}}));
    Message back;
    // parseMessage refuses raw bytes that are not UTF-8, so its success shows the replacement
    // happened when the text was written.
    ASSERT_TRUE(parseMessage(text, back));
    EXPECT_EQ(back.source, "n\xef\xbf\xbd");
    // Each bad byte becomes a U+FFFD of its own: two bytes in, two replacement characters out.
    EXPECT_EQ(back.data.value("source", ""), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(MeshEnvelope, CreateMessageIsCompactSortedAndCarriesMicroseconds) {
    // 2026-01-01T12:00:00.123456Z
    const long long micros = 1767268800123456LL;
    const std::string text = createMessageAt("node-a", "Hello", json{{"version", "1"}}, micros);
    // sentAt counts milliseconds and keeps the microseconds as a fraction: 1767268800123456
    // becomes 1767268800123.456.
    EXPECT_EQ(
        text,
        R"({"data":{"version":"1"},"method":"Hello","sentAt":1767268800123.456,"source":"node-a"})");
    Message back;
    ASSERT_TRUE(parseMessage(text, back));
    // Doubles of this size lie about 0.00024 apart, so the fraction is compared with a tolerance
    // after the whole part is taken off.
    EXPECT_NEAR(back.sentAt - 1767268800123.0, 0.456, 1e-3);
    EXPECT_EQ(createMessageAt("n", "M", json{{"t", "é"}}, 0).find("\\u"), std::string::npos);
    EXPECT_NO_THROW(
        createMessage("\xff", "M", json::object()));  // see CreateMessageWritesTextThatIsNotUtf8
    Message now;
    ASSERT_TRUE(parseMessage(createMessage("n", "M", nullptr), now));
    // Current time in milliseconds is above this bound; a value in seconds, near 1.7e9, would
    // fail.
    EXPECT_GT(now.sentAt, 1.7e12);
}

TEST(MeshLog, SinkIsReplaceableAndRestorable) {
    {
        // The inner block ends the capture, whose destructor must restore the default sink before
        // standard error is checked.
        vtest::MeshLogCapture capture;
        logInfo("QuorvaneTest: %d\n", 1);
        logError("QuorvaneTest: %s\n", "two");
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{"QuorvaneTest: 1\n", "QuorvaneTest: two\n"}));
    }
    // Restored: the default sink writes to standard error as it is.
    testing::internal::CaptureStderr();
    logInfo("QuorvaneTest: back to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QuorvaneTest: back to stderr\n");
}

}  // namespace
