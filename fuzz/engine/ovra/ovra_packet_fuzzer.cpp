#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/ovra/udp_socket.h"

// The engine's live-audio receiver as a peer on the network meets it: a real receiver on
// a loopback port, its clock stepped by the input. Each input is a run of datagrams, each
// from one of three senders with a step of the clock before it:
//   [control] [length, 2 bytes little-endian] [length bytes of datagram] ...
// control % 3 picks the sender, control / 3 × 10 ms is the step. Whatever the datagrams
// did (formats announced, rings rebuilt, locks taken), a well-behaved sender that then
// streams for a while is locked and heard, and the stream's output stays finite.

namespace {

constexpr int kSenders = 3;
constexpr int kGood = 2;  // the well-behaved sender's socket
constexpr int kGoodRate = 44100;
constexpr int kGoodFrames = 250;
constexpr int kGoodPackets = 20;

struct Harness {
    player::OvraReceiver receiver;
    ovra::UdpSocket senders[kSenders];
    // The receiver reads its steady clock once per datagram, in arrival order: each datagram
    // is sent with the time it arrives at, so that the receive thread sees the times the
    // input gives however late it reads them.
    std::mutex clockMutex;
    std::deque<int64_t> arrivals;
    int64_t clockNs = 1'000'000'000;  // the input's time, advanced by step()
    int64_t readNs = 1'000'000'000;   // the last time the receiver read
    std::mutex mutex;
    std::condition_variable changed;
    std::string lastTitle;
    uint32_t sequence = 0;
    int32_t goodFrame = 0;

    Harness() {
        AudioLogger::getInstance().setMaxLevel(AudioLogger::LogLevel::Error);
        receiver.setClock({[this] {
                               std::lock_guard<std::mutex> lock(clockMutex);
                               if (!arrivals.empty()) {
                                   readNs = arrivals.front();
                                   arrivals.pop_front();
                               }
                               return readNs;
                           },
                           [] { return ovra::ReceiverClock::real().systemNs(); }});
        receiver.setRenderClock([this] {
            std::lock_guard<std::mutex> lock(clockMutex);
            return readNs;
        });
        receiver.onMetadata = [this](const ovra::StreamMetadata& m) {
            std::lock_guard<std::mutex> lock(mutex);
            lastTitle = m.title;
            changed.notify_all();
        };
        player::OvraReceiver::Config c;
        c.port = 0;
        c.bindHost = "127.0.0.1";
        c.bufferMs = 100;
        c.outputRate = 48000;
        c.outputChannels = 2;
        if (!receiver.start(c)) std::abort();
        for (auto& s : senders)
            if (!s.connect_to("127.0.0.1", receiver.boundPort())) std::abort();
    }

    void send(int sender, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(clockMutex);
        arrivals.push_back(clockNs);
        if (senders[sender].send({data, size}) != ovra::UdpSocket::kSent) arrivals.pop_back();
    }
    void send(int sender, const ovra::Packet& p) {
        send(sender, p.wire_data().data(), p.wire_data().size());
    }
    void step(int64_t ns) {
        std::lock_guard<std::mutex> lock(clockMutex);
        clockNs += ns;
    }

    // A sender that streams as the live sender does: its descriptor, then audio.
    void streamGood() {
        ovra::Packet d(64);
        d.init_descriptor(ovra::SampleFormat::F32, 2, 1472, kGoodRate, kGoodFrames, goodFrame,
                          3900000000u, 0);
        send(kGood, d);
        std::vector<float> tone(kGoodFrames, 0.5f);
        for (int i = 0; i < kGoodPackets; ++i) {
            ovra::Packet a(2048);
            a.init_audio_data(ovra::FL_PERIOD_START, ovra::SampleFormat::F32, 2, goodFrame,
                              kGoodFrames, 0);
            for (int ch = 0; ch < 2; ++ch) a.encode_audio(ch, 0, kGoodFrames, tone.data(), 1);
            send(kGood, a);
            goodFrame += kGoodFrames;
            step(static_cast<int64_t>(kGoodFrames) * 1'000'000'000 / kGoodRate);
        }
    }

    // Metadata of the good sender as a marker: once it is heard, so is all it sent before.
    bool goodSenderHeard() {
        const std::string title = "marker " + std::to_string(++sequence);
        ovra::StreamMetadata m;
        m.title = title;
        ovra::Packet p(2048);
        if (!p.init_metadata(sequence, ovra::encode_metadata_tlv(m))) std::abort();
        send(kGood, p);
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return lastTitle == title; });
    }

    void terminateGood() {
        ovra::Packet t(64);
        t.init_descriptor(ovra::SampleFormat::F32, 2, 1472, kGoodRate, kGoodFrames, 0, 0, 0);
        t.init_header(ovra::PT_DESCRIPTOR, ovra::FL_TERMINATE, ovra::SampleFormat::F32, 2);
        send(kGood, t);
    }
};

// The record codec on its own: whatever a metadata packet holds decodes to a record that
// survives its own encoding unchanged.
void checkRecord(const uint8_t* data, size_t size) {
    ovra::Packet p(2048);
    const size_t n = size < 2048 ? size : 2048;
    std::memcpy(p.receive_buffer().data(), data, n);
    p.set_received_length(static_cast<int>(n));
    if (!p.validate_magic() || !p.validate_metadata()) return;
    const ovra::StreamMetadata m = ovra::decode_metadata_tlv(p.metadata_payload());
    if (!(ovra::decode_metadata_tlv(ovra::encode_metadata_tlv(m)) == m)) std::abort();
}

Harness& harness() {
    static Harness* h = new Harness;
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    for (size_t pos = 0; pos + 3 <= size;) {
        const uint8_t control = data[pos];
        const size_t length = (static_cast<size_t>(data[pos + 1]) | data[pos + 2] << 8) % 2100;
        pos += 3;
        const size_t n = length < size - pos ? length : size - pos;
        h.step(static_cast<int64_t>(control / kSenders) * 10'000'000);
        checkRecord(data + pos, n);
        h.send(control % kSenders, data + pos, n);
        pos += n;
    }
    // The datagrams' senders fall silent; the good sender streams.
    h.step(1'100'000'000);
    h.streamGood();
    if (!h.goodSenderHeard()) {
        std::fprintf(stderr, "a sender streaming for %d ms was never locked\n",
                     kGoodPackets * kGoodFrames * 1000 / kGoodRate);
        std::abort();
    }
    const auto port = h.senders[kGood].local_port();
    if (h.receiver.getStats().lockedSource != "127.0.0.1:" + std::to_string(port)) std::abort();
    if (auto stream = h.receiver.stream()) {
        std::vector<double> out(512 * 2);
        stream->readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
        for (double v : out)
            if (!(v >= -2.0 && v <= 2.0)) std::abort();
    }
    h.terminateGood();
    return 0;
}
