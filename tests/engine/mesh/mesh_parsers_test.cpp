/*
 * Checks the mesh's wire parsers on bytes built in memory, without sockets: WebSocket frames,
 * base64, HTTP reply heads, server-sent events and chunked bodies. The stream parsers keep state
 * between feed() calls, so the tests cut the same input at different points and expect the same
 * output. Tables hold the accepted and refused inputs, and a fresh parser per case keeps one
 * failure from leaking into the next. The last test chains two stages, passing the output of
 * ChunkedDecoder to SseParser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/mesh/reply_head.h"
#include "engine/mesh/sse_parser.h"
#include "engine/mesh/websocket_client.h"
#include "engine/mesh/ws_frames.h"
#include "tests/engine/mesh/mesh_test_support.h"

using namespace quorvane;

namespace {

// Four different bytes, so a mask applied at the wrong offset would not restore the payload.
const std::uint8_t kMask[4] = {1, 2, 3, 4};

TEST(WsFrames, ClientFrameLengthForms) {
    struct Case {
        std::size_t length;
        std::size_t headerBytes;
        std::uint8_t lengthByte;
    };
    // The lengths sit on both sides of each change of form. The header is 2 bytes plus the 4-byte
    // mask, with 0, 2 or 8 more length bytes: 6, 8 or 14. Bit 0x80 of the second byte marks the
    // frame as masked, and 126 or 127 in the low bits announces the longer length field.
    for (const Case c : {Case{0, 6, 0x80}, Case{125, 6, 0x80 | 125}, Case{126, 8, 0x80 | 126},
                         Case{65535, 8, 0x80 | 126}, Case{65536, 14, 0x80 | 127}}) {
        const std::string payload(c.length, 'a');
        const std::string frame = buildClientFrame(0x81, payload, kMask);
        // Must stop the test on a mismatch, because the indexing and substr calls below rely on
        // this size.
        ASSERT_EQ(frame.size(), c.headerBytes + c.length) << c.length;
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), c.lengthByte);
        if (c.length == 126) {
            // The extended length is big-endian, so 126 is 00 7e. The explicit count keeps the
            // zero byte in the expected string.
            EXPECT_EQ(frame.substr(2, 2), std::string("\x00\x7e", 2));
        }
        if (c.length == 65536) {
            // 65536 is 0x10000, which puts the single 1 in the sixth of the eight length bytes.
            EXPECT_EQ(frame.substr(2, 8), std::string("\0\0\0\0\0\1\0\0", 8));
        }
        // Unmasking restores the payload.
        std::string back = frame.substr(c.headerBytes);
        for (std::size_t i = 0; i < back.size(); ++i)
            back[i] = static_cast<char>(back[i] ^ kMask[i % 4]);
        EXPECT_EQ(back, payload);
    }
}

// Feeds the bytes in slices of the given size and stops at the first status other than kOk, which
// is left in status. The piece size must not be zero, or the loop would never advance. Empty input
// makes no feed() call and reports kOk.
std::vector<WsFrameReader::Event> feedInPieces(WsFrameReader& reader, const std::string& bytes,
                                               std::size_t piece, WsFrameReader::Status& status) {
    std::vector<WsFrameReader::Event> events;
    status = WsFrameReader::Status::kOk;
    for (std::size_t at = 0; at < bytes.size() && status == WsFrameReader::Status::kOk; at += piece)
        status = reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at), events);
    return events;
}

TEST(WsFrames, ReaderJoinsFragmentsAcrossAnySplit) {
    using vtest::serverFrame;
    const std::string big(65536, 'b');
    // Ten frames give six events. The ping comes out before the fragmented message that surrounds
    // it, because that message is complete only at "ted". The binary and pong frames yield
    // nothing, and the final close frame turns the status to kClosed.
    const std::string stream = serverFrame(0x81, "") + serverFrame(0x81, std::string(126, 'm')) +
                               serverFrame(0x01, "frag") + serverFrame(0x89, "p") +  // ping inside
                               serverFrame(0x00, "men") + serverFrame(0x80, "ted") +
                               serverFrame(0x82, "binary dropped") + serverFrame(0x8A, "pong") +
                               serverFrame(0x81, big) + serverFrame(0x88, "");
    // A piece of 1 splits each header and payload at every byte, while stream.size() delivers
    // everything in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        WsFrameReader reader;
        WsFrameReader::Status status;
        const auto events = feedInPieces(reader, stream, piece, status);
        EXPECT_EQ(status, WsFrameReader::Status::kClosed);
        ASSERT_EQ(events.size(), 6u);
        EXPECT_EQ(events[0].kind, WsFrameReader::Event::kText);
        EXPECT_EQ(events[0].payload, "");
        EXPECT_EQ(events[1].payload, std::string(126, 'm'));
        EXPECT_EQ(events[2].kind, WsFrameReader::Event::kPing);
        EXPECT_EQ(events[2].payload, "p");
        EXPECT_EQ(events[3].payload, "fragmented");
        EXPECT_EQ(events[4].payload, big);
        EXPECT_EQ(events[5].kind, WsFrameReader::Event::kClose);
    }
}

TEST(WsFrames, ReaderRefusesWhatBreaksTheProtocolOrTheCap) {
    using vtest::serverFrame;
    struct Case {
        const char* name;
        std::string bytes;
        WsFrameReader::Status status;
    };
    // The cap is 65536 payload bytes for a whole message: 65537 in one frame fails, and so do
    // fragments of 40000 and 30000, together 70000. The 64-bit length case has a header and no
    // payload, so the announced length alone must cause the refusal. Control frames may not be
    // fragmented or exceed 125 bytes, hence the pings without the final bit and with 126 bytes.
    const Case cases[] = {
        {"one byte over the cap", serverFrame(0x81, std::string(65537, 'x')),
         WsFrameReader::Status::kTooBig},
        {"fragments over the cap",
         serverFrame(0x01, std::string(40000, 'x')) + serverFrame(0x80, std::string(30000, 'x')),
         WsFrameReader::Status::kTooBig},
        {"64-bit length", std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
         WsFrameReader::Status::kTooBig},
        {"continuation without start", serverFrame(0x80, "x"),
         WsFrameReader::Status::kProtocolError},
        {"new message inside a fragmented one", serverFrame(0x01, "a") + serverFrame(0x81, "b"),
         WsFrameReader::Status::kProtocolError},
        {"fragmented ping", serverFrame(0x09, "p"), WsFrameReader::Status::kProtocolError},
        {"long ping", serverFrame(0x89, std::string(126, 'p')),
         WsFrameReader::Status::kProtocolError},
        {"reserved bit", serverFrame(0xC1, "x"), WsFrameReader::Status::kProtocolError},
        {"unknown opcode", serverFrame(0x83, "x"), WsFrameReader::Status::kProtocolError},
    };
    for (const auto& c : cases) {
        WsFrameReader reader;
        std::vector<WsFrameReader::Event> events;
        EXPECT_EQ(reader.feed(c.bytes.data(), c.bytes.size(), events), c.status) << c.name;
        // Also covers the cases whose first frame is valid: an unfinished fragment must not
        // surface as an event.
        EXPECT_TRUE(events.empty()) << c.name;
    }
    // A masked frame from a server is read (tolerated), unmasked.
    WsFrameReader reader;
    std::vector<WsFrameReader::Event> events;
    const std::string masked = buildClientFrame(0x81, "hi", kMask);
    EXPECT_EQ(reader.feed(masked.data(), masked.size(), events), WsFrameReader::Status::kOk);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "hi");
}

TEST(WsFrames, Base64) {
    // Inputs of 1, 2 and 3 bytes cover two, one and no padding characters.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(WebSocketClient::base64Encode(reinterpret_cast<const std::uint8_t*>(in),
                                                std::char_traits<char>::length(in)),
                  out);
    const std::uint8_t key[16] = {};
    // 16 bytes make six groups of up to three, and each group encodes to four characters, so 24.
    EXPECT_EQ(WebSocketClient::base64Encode(key, 16).size(), 24u);
}

TEST(ReplyHead, StatusLineIsCheckedExactly) {
    struct Case {
        const char* head;
        bool ok;
        int status;
    };
    // The status must be exactly three digits: 10 and 1010 are refused, and so are 000 and 601. A
    // refused head leaves status at 0, even when the status line was good and a later line without
    // a colon broke it. The 404 case shows that digits in a header field do not count.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket", true, 101},
        {"HTTP/1.1 200 OK", true, 200},
        {"HTTP/1.0 204", true, 204},
        {"HTTP/1.1 404 Not Found\r\nX-Note: 101", true, 404},
        {"HTTP/1.1 1010 Nope", false, 0},
        {"HTTP/2 101 x", false, 0},
        {"XHTTP/1.1 101 x", false, 0},
        {"HTTP/1.1 10 x", false, 0},
        {"HTTP/1.1 000 OK", false, 0},
        {"HTTP/1.1 601 OK", false, 0},
        {"HTTP/1.1 101 x\r\nbroken line", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        ReplyHead head;
        EXPECT_EQ(parseReplyHead(c.head, head), c.ok) << c.head;
        EXPECT_EQ(head.status, c.status) << c.head;
    }
    ReplyHead head;
    // Field names and tokens match without regard to case, and the list is split at commas with
    // the spaces around each token dropped.
    ASSERT_TRUE(parseReplyHead("HTTP/1.1 101 OK\r\nCONNECTION:  keep-alive, Upgrade \r\n", head));
    EXPECT_TRUE(fieldHasToken(head.field("connection"), "upgrade"));
    EXPECT_FALSE(fieldHasToken(head.field("connection"), "close"));
    // An absent field reads as an empty string, so a caller cannot tell it from an empty one this
    // way.
    EXPECT_EQ(head.field("missing"), "");
}

// Runs all reads through one parser, so lines and events can span them. ok, when given, becomes
// false if any read was refused.
std::vector<SseParser::Event> parseSse(const std::vector<std::string>& reads, bool* ok = nullptr) {
    SseParser parser;
    std::vector<SseParser::Event> events;
    bool good = true;
    // feed() stands left of && so that later reads are still fed after a failure; the other way
    // round, short-circuiting would skip them.
    for (const auto& read : reads) good = parser.feed(read.data(), read.size(), events) && good;
    if (ok != nullptr) *ok = good;
    return events;
}

TEST(SseParser, EventTable) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::pair<std::string, std::string>> events;
    };
    // Data lines join with a newline, and one space after the colon is dropped, so "data:  a"
    // keeps one. A blank line without data forgets the pending type, so the next event has none.
    // In the split case, CR and LF arrive in separate reads but must count as one line end; a
    // blank line seen between them would lose the type "state".
    const Case cases[] = {
        {"CRLF state event", {"event: state\r\ndata: {\"a\":1}\r\n\r\n"}, {{"state", "{\"a\":1}"}}},
        {"two data lines, no type", {"data: one\ndata: two\n\n"}, {{"", "one\ntwo"}}},
        {"ping never delivered", {"event: ping\ndata: x\n\n"}, {}},
        {"event without data", {"event: state\n\ndata: d\n\n"}, {{"", "d"}}},
        {"comment id retry ignored", {": hello\nid: 4\nretry: 10\ndata: d\n\n"}, {{"", "d"}}},
        {"space rule", {"data:a\n\ndata: a\n\ndata:  a\n\n"}, {{"", "a"}, {"", "a"}, {"", " a"}}},
        {"empty data first adds nothing", {"data:\ndata: x\n\n"}, {{"", "x"}}},
        {"line without colon ignored", {"nonsense\ndata: x\n\n"}, {{"", "x"}}},
        {"line split over reads",
         {"ev", "ent: st", "ate\r", "\ndata: {", "}\n", "\n"},
         {{"state", "{}"}}},
        {"partial event not dispatched", {"data: half\n"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events = parseSse(c.reads);
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, c.events[i].first);
            EXPECT_EQ(events[i].data, c.events[i].second);
        }
    }
}

TEST(SseParser, CapsLinesAndEvents) {
    bool ok = true;
    // No newline is sent, so the cap has to apply to a line that is still being collected. Exactly
    // kMaxLineBytes passes and one more byte fails.
    EXPECT_TRUE(parseSse({std::string(SseParser::kMaxLineBytes, 'x')}, &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(parseSse({std::string(SseParser::kMaxLineBytes + 1, 'x')}, &ok).empty());
    EXPECT_FALSE(ok);
    // Many short data lines in one event pass the event cap.
    std::string many;
    // Each line must itself fit within kMaxLineBytes, so that the event cap is the one reached.
    const std::string line = "data: " + std::string(60000, 'd') + "\n";
    while (many.size() < SseParser::kMaxEventBytes + line.size()) many += line;
    EXPECT_TRUE(parseSse({many + "\n"}, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(ChunkedDecoder, LinesSplitAcrossChunksAndReads) {
    // The companion writes one event per chunk; another server may cut anywhere.
    const std::string body = "event: state\ndata: {\"x\":1}\n\n";
    std::string chunked;
    // The 28-byte body becomes five chunks of 5 bytes and one of 3, which cuts through field names
    // and values. The first chunk also carries an extension that the decoder has to skip.
    for (std::size_t at = 0; at < body.size(); at += 5) {
        const std::string part = body.substr(at, 5);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        chunked += std::string(size) + (at == 0 ? ";ext=1" : "") + "\r\n" + part + "\r\n";
    }
    // The body ends only after the trailer's blank line, so the last feed() is the one that must
    // report kEnd.
    chunked += "0\r\nTrailer: x\r\n\r\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, chunked.size()}) {
        ChunkedDecoder decoder;
        std::string out;
        ChunkedDecoder::Status status = ChunkedDecoder::Status::kOk;
        for (std::size_t at = 0; at < chunked.size(); at += piece)
            status = decoder.feed(chunked.data() + at, std::min(piece, chunked.size() - at), out);
        EXPECT_EQ(status, ChunkedDecoder::Status::kEnd) << piece;
        EXPECT_EQ(out, body) << piece;
        SseParser parser;
        std::vector<SseParser::Event> events;
        ASSERT_TRUE(parser.feed(out.data(), out.size(), events));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data, "{\"x\":1}");
    }
    // In order: a size that is not hex, data not followed by CRLF, an empty size, a 17-digit size
    // that needs 65 bits, and a size line ended by a bare LF.
    for (const char* bad : {"zz\r\n", "5\r\nabcdeXX", "\r\n", "1234567890abcdef0\r\n", "5\n"}) {
        ChunkedDecoder decoder;
        std::string out;
        EXPECT_EQ(decoder.feed(bad, std::strlen(bad), out), ChunkedDecoder::Status::kError) << bad;
    }
}

}  // namespace
