/*
 * Makes the tracks, the server route and the reference samples that pipeline tests compare
 * against. PCM is generated, written as WAV and encoded by the flac command; a Python route then
 * serves the result. On the way back, samples come from a captured WAV or from decoding a file
 * through the player's chain, and findStart() lines two such runs up. Failures come back as false,
 * an empty result or npos.
 */
#include "tests/engine/audio/pipeline_fixtures.h"

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/support/poll.h"

namespace rtest {

bool makeFlacTrack(const std::string& dir, const std::string& name, size_t frames, uint32_t rate,
                   Track& out) {
    out.name = name;
    out.rate = rate;
    out.frames = frames;
    out.pcm = dtest::makePcm(frames, 2, rate);
    // The WAV keeps the full track name, so a.flac is encoded from a.flac.wav beside it, and both
    // stay in the folder.
    const std::string wav = dir + "/" + name + ".wav";
    const std::string flac = dir + "/" + name;
    if (!dtest::writeWav(wav, out.pcm, 2, rate)) return false;
    // Paths are the test's own temp folder: no outside text reaches the shell.
    const std::string command = "flac --silent --force -o '" + flac + "' '" + wav + "'";
    if (std::system(command.c_str()) != 0) return false;
    struct stat st {};
    if (stat(flac.c_str(), &st) != 0) return false;
    out.bytes = static_cast<size_t>(st.st_size);
    return true;
}

std::string writeFilesModule(const std::string& dir) {
    const std::string path = dir + "/files_route.py";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return {};
    // The single %s takes the quoted folder, so a percent sign meant for Python is doubled. A
    // range is clamped to the file's end: bytes=60000- of a 200000-byte file gives status 206,
    // 60000-199999/200000 and 140000 bytes, sent in pieces of up to 16384.
    std::fprintf(
        f,
        "import os, re\n"
        "ROOT = %s\n"
        "RANGE = re.compile(r'^bytes=(\\d+)-(\\d*)$')\n"
        "def register(standin):\n"
        "    def serve(ex, m):\n"
        "        path = os.path.join(ROOT, m.group(1))\n"
        "        if not os.path.isfile(path):\n"
        "            ex.reply(404, 'no such file')\n"
        "            return\n"
        "        with open(path, 'rb') as fh:\n"
        "            data = fh.read()\n"
        "        size = len(data)\n"
        "        start, end, status = 0, size - 1, 200\n"
        "        headers = [('Content-Type', 'audio/flac'), ('Accept-Ranges', 'bytes')]\n"
        "        rm = RANGE.match((ex.headers.get('Range') or '').strip())\n"
        "        if rm:\n"
        "            start = int(rm.group(1))\n"
        "            end = min(int(rm.group(2)) if rm.group(2) else size - 1, size - 1)\n"
        "            status = 206\n"
        "            headers.append(('Content-Range', 'bytes %%d-%%d/%%d' %% (start, end, size)))\n"
        "        ex.start(status, headers, length=end - start + 1)\n"
        "        pos = start\n"
        "        while pos <= end:\n"
        "            take = min(16384, end + 1 - pos)\n"
        "            ex.write(data[pos:pos + take])\n"
        "            pos += take\n"
        "        ex.finish()\n"
        "    standin.route('GET', r'^/files/([\\w.]+)$', serve)\n",
        ("'" + dir + "'").c_str());
    std::fclose(f);
    return path;
}

std::vector<float> decodeThroughChain(const std::string& path, uint32_t mixerRate,
                                      uint8_t quality) {
    player::DataSourceDecoderStream::Config config;
    config.buffered.capacityBytes = 1 << 20;
    auto stream = player::DataSourceDecoderStream::createFromFile(path, config);
    if (!stream || !stream->open()) return {};
    stream = player::buildEffectChain(stream, {mixerRate, 2, 64}, 0, quality);
    if (!stream->start()) return {};
    std::vector<float> out;
    // Doubles, to match the 64 bits asked of the chain above; readFrames() takes a byte pointer
    // but counts frames.
    std::vector<double> block(4096 * 2);
    const bool ended = vtest::eventually([&] {
        for (;;) {
            const size_t n = stream->readFrames(reinterpret_cast<uint8_t*>(block.data()), 4096);
            for (size_t i = 0; i < n * 2; ++i) out.push_back(static_cast<float>(block[i]));
            // No frames can mean that the decoder is behind or that the track is over, and
            // isFinished() tells them apart. False ends this attempt, and the next poll goes on
            // appending to the same output.
            if (n == 0) return stream->isFinished();
        }
    });
    stream->stop();
    // A partial decode after a timeout is dropped, so that no caller takes it for the whole track.
    return ended ? out : std::vector<float>{};
}

std::vector<float> readFloatWav(const std::string& path, unsigned& channels) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    channels = 0;
    if (b.size() < 12 || (b.compare(0, 4, "RIFF") != 0 && b.compare(0, 4, "RF64") != 0) ||
        b.compare(8, 4, "WAVE") != 0)
        return {};
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    bool isFloat = false;
    // Chunks are walked by their stated sizes, since others may sit around fmt and data; data is
    // taken only after a fmt chunk that passed as float.
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const size_t size = u32(at + 4);
        if (id == "fmt " && at + 8 + 16 <= b.size()) {
            uint16_t format, ch, bits;
            std::memcpy(&format, b.data() + at + 8, 2);
            std::memcpy(&ch, b.data() + at + 10, 2);
            std::memcpy(&bits, b.data() + at + 22, 2);
            // In WAV headers 3 is the tag for IEEE float and 0xFFFE the one for the extensible
            // form.
            isFloat = (format == 3 || format == 0xFFFE) && bits == 32;
            channels = ch;
        } else if (id == "data" && isFloat) {
            // The stated size can exceed what is there, as in RF64, whose 32-bit field holds a
            // placeholder. It is cut to the bytes present and to whole 4-byte samples.
            const size_t bytes = std::min(size, b.size() - at - 8) / 4 * 4;
            std::vector<float> samples(bytes / 4);
            std::memcpy(samples.data(), b.data() + at + 8, bytes);
            return samples;
        }
        // RIFF pads odd chunks to an even length: a 5-byte body advances 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

size_t findStart(const std::vector<float>& heard, const std::vector<float>& expected) {
    // Up to 64 stereo frames are compared, each sample within 1e-6, and what follows them is not
    // checked. The result is a frame index, not a sample index.
    const size_t probe = std::min<size_t>(expected.size(), 2 * 64);
    if (probe == 0) return std::string::npos;
    for (size_t f = 0; (f * 2) + probe <= heard.size(); ++f) {
        bool same = true;
        for (size_t i = 0; i < probe && same; ++i)
            same = std::fabs(heard[f * 2 + i] - expected[i]) <= 1e-6f;
        if (same) return f;
    }
    return std::string::npos;
}

}  // namespace rtest
