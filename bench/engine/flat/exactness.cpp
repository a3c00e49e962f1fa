// How exactly resampled and gapless playback follows its source, measured from outside: what
// the virtual device played (its WAV capture) against what the source makes.
//
// 1. Albums of three tracks cut at unaligned frames from one continuous signal, played
//    through the C interface from the Plex stand-in as a server play queue at a fixed output
//    rate: the worst error within 10 ms of each join and the worst elsewhere, against soxr's
//    resampling of the joined signal at the player's settings (or, where no resampler runs,
//    against the joined decodes, which the capture should equal).
// 2. One file at each input rate, in WAV, FLAC and Vorbis, played by vorlind-play into
//    48 kHz: the frames heard against round(N x 48000 / rate), and that it ends.
// 3. An AAC album muxed by FFmpeg (its default movie timescale): each track's offset from
//    the source in the album's capture, and each file's length played alone.
// 4. Seeks to 12.345 s in FLAC, MP3, AAC, Vorbis and Opus, at the file's rate and resampled,
//    through the C interface with no seek fade: where the first sound after the seek lies
//    against the target (frames off, by least squares against the whole file's decode, or
//    soxr's resampling of it), and the worst error within 10 ms of it.
//
// 5. The end of a queue against a host that destroys the engine as soon as it reports the
//    queue stopped: the frames of the album the device had played by then.
// 6. A file of each multichannel layout, every channel the same tone in phase at -6 dBFS,
//    played by vorlind-play: the stereo downmix's samples at full scale.
//
// usage: engine_flat_exactness [--quick] [--only joins|lengths|aac|seeks|ending|downmix]
//                              [--verbose]
//   --quick: one rate pair and three input rates, no AAC album; --verbose: the engine's log
// Needs ffmpeg, VORLIND_STANDIN (tests/standin/standin.py) and VORLIND_SOURCE_DIR (the source
// tree, for the stand-in's modules). Every play is in real time: about three minutes in all.

#include <fcntl.h>
#include <signal.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/flat/flat_bench_home.h"
#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/flat/brisken_flat.h"
#include "engine/foundation/logger.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

#ifndef VORLIND_PLAY_BINARY
#define VORLIND_PLAY_BINARY "vorlind-play"
#endif

extern char** environ;

using nlohmann::json;

namespace {

constexpr const char* kMachine = "m-exact";
constexpr uint8_t kQuality = 1;  // the player's default resampler quality

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// Quiet: what it could not make shows in the tables.
bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -v quiet -y " + args).c_str()) == 0;
}

// A file decoded by ffmpeg to interleaved stereo doubles.
std::vector<double> decode(const std::string& file) {
    const std::string raw = file + ".f64";
    if (!ffmpeg("-i " + shellQuoted(file) + " -f f64le -ac 2 " + shellQuoted(raw))) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<double> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    std::remove(raw.c_str());
    return out;
}

// A float WAV's interleaved samples (RIFF or RF64, any chunk order); empty when unreadable.
std::vector<float> readCapture(const std::string& path, unsigned& channels) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    channels = 0;
    if (b.size() < 12 || b.compare(8, 4, "WAVE") != 0) return {};
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size;
        std::memcpy(&size, b.data() + at + 4, 4);
        if (b.compare(at, 4, "fmt ") == 0) {
            uint16_t ch;
            std::memcpy(&ch, b.data() + at + 10, 2);
            channels = ch;
        } else if (b.compare(at, 4, "data") == 0) {
            const size_t bytes = std::min<size_t>(size, b.size() - at - 8) / 4 * 4;
            std::vector<float> s(bytes / 4);
            std::memcpy(s.data(), b.data() + at + 8, bytes);
            return s;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// soxr's resampling of a whole stereo signal at the player's settings, flushed.
std::vector<double> soxrReference(const std::vector<double>& in, uint32_t inRate,
                                  uint32_t outRate) {
    soxr_t s = player::SoxrResampler::createSoxr(inRate, outRate, 2, kQuality);
    if (!s) return {};
    const size_t inFrames = in.size() / 2;
    std::vector<double> out(
        (static_cast<size_t>(std::ceil(inFrames * double(outRate) / inRate)) + 65536) * 2);
    size_t done = 0, used = 0;
    soxr_process(s, in.data(), inFrames, &used, out.data(), out.size() / 2, &done);
    size_t total = done;
    for (;;) {
        soxr_process(s, nullptr, 0, nullptr, out.data() + total * 2, out.size() / 2 - total, &done);
        if (done == 0) break;
        total += done;
    }
    soxr_delete(s);
    out.resize(
        std::min(total, static_cast<size_t>(std::llround(inFrames * double(outRate) / inRate))) *
        2);
    return out;
}

// Index of the first and last frame with a sample that is not zero; {0, 0} for silence.
std::pair<size_t, size_t> heardSpan(const std::vector<float>& s) {
    const size_t frames = s.size() / 2;
    size_t first = frames, last = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) {
            first = std::min(first, f);
            last = f;
        }
    }
    return first < frames ? std::pair{first, last + 1} : std::pair<size_t, size_t>{0, 0};
}

// The capture's frame where `ref` starts: the best fit (least squares over 4096 frames) within
// 2048 frames of the capture's first sound.
size_t alignment(const std::vector<float>& cap, const std::vector<double>& ref) {
    const size_t first = heardSpan(cap).first;
    size_t best = first;
    double bestErr = 1e300;
    const size_t n = std::min<size_t>(4096, ref.size() / 2);
    for (size_t o = first > 2048 ? first - 2048 : 0; o <= first + 2048; ++o) {
        if ((o + n) * 2 > cap.size()) break;
        double e = 0;
        for (size_t i = 0; i < n * 2 && e < bestErr; ++i) {
            const double d = cap[o * 2 + i] - ref[i];
            e += d * d;
        }
        if (e < bestErr) bestErr = e, best = o;
    }
    return best;
}

// This process's environment with `extra` ("NAME=value") in place of what it names.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(),
                         [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = environment(extraEnv);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The child's exit status, or -1 when it ran past `limit` (it is then killed).
int waitExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- 1 and 3: albums through the C interface -------------------------------------------------

struct Album {
    std::string key;
    std::vector<std::string> files;
    std::vector<uint64_t> frames;  // of each track
    uint32_t rate = 0;
    std::string codec, container;
};

// The continuous test signal at `rate` from frame `from` for `frames`: a tone and a chirp on
// the left, two tones on the right, all below 17 kHz.
std::string signal(uint32_t rate, uint64_t from, uint64_t frames) {
    char f[512];
    std::snprintf(f, sizeof f,
                  "-f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*997*t)+0.25*sin(2*PI*(50*t+900*t*t))"
                  "|0.35*sin(2*PI*6007*t)+0.2*sin(2*PI*15013*t)':s=%u:d=%.6f\" "
                  "-af atrim=start_sample=%llu:end_sample=%llu,asetpts=N/SR/TB",
                  rate, double(from + frames) / rate + 0.1, static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(from + frames));
    return f;
}

// Three tracks of 3 s, 2.5 s and 3 s, each a few hundred or thousand frames more.
bool makeAlbum(const std::string& dir, Album& a, const std::string& encode,
               const std::string& ext) {
    const uint64_t lengths[] = {3 * a.rate + 1237, a.rate * 5 / 2 + 3001, 3 * a.rate + 577};
    uint64_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string file = dir + "/" + a.key + "_" + std::to_string(i) + "." + ext;
        if (!ffmpeg(signal(a.rate, at, lengths[i]) + " " + encode + " " + shellQuoted(file)))
            return false;
        a.files.push_back(file);
        a.frames.push_back(lengths[i]);
        at += lengths[i];
    }
    return true;
}

class Player {
public:
    bool ready() const { return ready_; }

    Player() : standin_(vtest::Standin::withModules({"plex_account.py", "plex_server.py"})) {
        if (!standin_.running()) return;
        if (!flatbench::serveOneServer(standin_, kMachine, "Exact", "srv-exact")) return;
        // Read once, when the engine first opens its device layer.
        ::setenv("VORLIND_VIRTUAL_OUTPUT_WAV", capturePath().c_str(), 1);
        flatbench::useHome(home_, standin_);
        ready_ = true;
    }

    std::string capturePath() const { return home_.file("capture.wav"); }

    // Adds the album to the stand-in's library (track keys from `firstKey`).
    bool add(const Album& a, int firstKey) {
        json tracks = json::object();
        for (size_t i = 0; i < a.files.size(); ++i)
            tracks[std::to_string(firstKey + i)] = {{"title", a.key + " " + std::to_string(i)},
                                                    {"album", a.key},
                                                    {"index", i + 1},
                                                    {"codec", a.codec},
                                                    {"container", a.container},
                                                    {"file", a.files[i]},
                                                    {"rate", a.rate},
                                                    {"duration_s", double(a.frames[i]) / a.rate},
                                                    {"bitrate", 900}};
        const json albums = {
            {a.key, {{"title", "Album " + a.key}, {"artist", "1001"}, {"year", 2000}}}};
        return standin_.post("/plex/library", {{"tracks", tracks}, {"albums", albums}}).is_object();
    }

    // Plays the album to its end at `outRate`; the capture (empty when the play failed).
    // With seekMs, once `seekAfterMs` of it have played, it is sought there without a fade. A
    // host that quits at the end destroys the engine as soon as it reports it.
    std::vector<float> play(const Album& a, uint32_t outRate, double seconds, uint32_t seekMs = 0,
                            uint32_t seekAfterMs = 500, bool quitAtEnd = false) {
        std::remove(capturePath().c_str());
        BriskenConfig c{};
        c.token = "acct-token-123";
        c.enable_disk_cache = true;
        BriskenEngine* h = brisken_create(&c);
        if (h == nullptr) return {};
        brisken_set_sample_rate_mode(h, 0, outRate);
        brisken_set_resampler_quality(h, kQuality);
        brisken_set_loudness_leveling(h, false);
        brisken_set_sweet_fades(h, false);
        brisken_set_master_volume(h, 100);
        if (seekMs > 0) brisken_set_seek_fade_ms(h, 0);
        BriskenDiscoveredLibrary* libs = nullptr;
        brisken_free_discovered_libraries(libs, brisken_discover_libraries(h, &libs));
        bool ok = brisken_load_album(h, a.key.c_str(), false, kMachine);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
        bool started = false;
        bool sought = seekMs == 0;
        while (ok) {
            (void)brisken_drain_main_queue();
            const bool playing = brisken_is_playing(h);
            started |= playing;
            if (!sought && playing && brisken_get_position_ms(h) >= seekAfterMs) {
                brisken_seek(h, seekMs);
                sought = true;
            }
            if (started && !playing) break;
            if (std::chrono::steady_clock::now() > deadline) ok = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The end is reported while the device still holds the last frames: they play out.
        const auto playOut =
            std::chrono::steady_clock::now() + std::chrono::seconds(quitAtEnd ? 0 : 2);
        while (ok && std::chrono::steady_clock::now() < playOut) {
            (void)brisken_drain_main_queue();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        brisken_destroy(h);  // closes the device, which brings the capture up to date
        (void)brisken_drain_main_queue();
        if (!ok) return {};
        unsigned channels = 0;
        auto cap = readCapture(capturePath(), channels);
        return channels == 2 ? cap : std::vector<float>{};
    }

private:
    vtest::Standin standin_;
    vtest::TempDir home_;
    bool ready_ = false;
};

struct JoinFigures {
    double atJoins = 0;  // worst error within 10 ms of a join
    double inside = 0;   // worst error elsewhere
    int64_t lengthDiff = 0;
};

JoinFigures compare(const std::vector<float>& cap, const std::vector<double>& ref, const Album& a,
                    uint32_t outRate) {
    JoinFigures r;
    const size_t at = alignment(cap, ref);
    const size_t frames = ref.size() / 2;
    std::vector<double> joins;
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < a.frames.size(); ++i) {
        sum += a.frames[i];
        joins.push_back(double(sum) * outRate / a.rate);
    }
    const double near = outRate * 0.010;
    for (size_t f = 0; f < frames && (at + f) * 2 + 1 < cap.size(); ++f) {
        const double e = std::max(std::abs(cap[(at + f) * 2] - ref[f * 2]),
                                  std::abs(cap[(at + f) * 2 + 1] - ref[f * 2 + 1]));
        bool byJoin = false;
        for (double j : joins) byJoin |= std::abs(double(f) - j) <= near;
        (byJoin ? r.atJoins : r.inside) = std::max(byJoin ? r.atJoins : r.inside, e);
    }
    const auto span = heardSpan(cap);
    r.lengthDiff = int64_t(span.second - at) - int64_t(frames);
    return r;
}

std::vector<double> joined(const Album& a) {
    std::vector<double> all;
    for (const auto& f : a.files) {
        const auto d = decode(f);
        all.insert(all.end(), d.begin(), d.end());
    }
    return all;
}

void joinTable(Player& p, const std::string& dir, bool quick) {
    struct Row {
        uint32_t in, out;
        const char* codec;
    };
    std::vector<Row> rows = {
        {44100, 48000, "flac"}, {48000, 44100, "flac"},  {44100, 96000, "flac"},
        {96000, 44100, "flac"}, {44100, 192000, "flac"}, {88200, 48000, "flac"},
        {44100, 44100, "flac"}, {44100, 48000, "mp3"},   {44100, 44100, "mp3"}};
    if (quick) rows.resize(1);
    std::printf("\n== Gapless joins: three tracks of one signal, through the C interface\n");
    std::printf("%-8s %-9s %-9s %14s %14s %8s %12s\n", "codec", "in Hz", "out Hz", "at joins",
                "inside", "ratio", "length");
    int key = 30000, trackKey = 9000;
    for (const Row& row : rows) {
        Album a;
        a.key = std::to_string(++key);
        a.rate = row.in;
        a.codec = row.codec;
        a.container = row.codec;
        const bool mp3 = std::strcmp(row.codec, "mp3") == 0;
        const bool made = mp3 ? makeAlbum(dir, a, "-c:a libmp3lame -b:a 320k", "mp3")
                              : makeAlbum(dir, a, "-c:a flac -sample_fmt s32", "flac");
        if (!made || !p.add(a, trackKey)) {
            std::printf("%-8s %-9u %-9u  (album not made)\n", row.codec, row.in, row.out);
            continue;
        }
        trackKey += 10;
        const auto in = joined(a);
        const auto ref = row.in == row.out ? in : soxrReference(in, row.in, row.out);
        const double seconds = double(in.size() / 2) / row.in;
        const auto cap = p.play(a, row.out, seconds);
        if (cap.empty() || ref.empty()) {
            std::printf("%-8s %-9u %-9u  (no capture)\n", row.codec, row.in, row.out);
            continue;
        }
        const JoinFigures r = compare(cap, ref, a, row.out);
        std::printf("%-8s %-9u %-9u %14.3g %14.3g %8.2f %+12lld\n", row.codec, row.in, row.out,
                    r.atJoins, r.inside, r.inside > 0 ? r.atJoins / r.inside : 0.0,
                    static_cast<long long>(r.lengthDiff));
    }
    std::printf("(errors of full scale against %s; length: frames heard less the reference's)\n",
                "soxr's resampling of the joined decodes, or the joined decodes themselves where "
                "the rates agree");
}

// ---- 2: every input rate into 48 kHz ---------------------------------------------------------

void lengthTable(const std::string& dir, bool quick) {
    std::vector<uint32_t> rates = {1234,  4000,  6000,  7350,   8000,  11025,
                                   22050, 44100, 96000, 192000, 384000};
    if (quick) rates = {1234, 8000, 384000};
    struct Run {
        uint32_t rate;
        const char* format;
        uint64_t frames;
        std::string file, home;
        pid_t pid = -1;
        int status = 0;
    };
    std::vector<Run> runs;
    std::string unmade;
    for (uint32_t rate : rates) {
        for (const char* format : {"wav", "flac", "ogg"}) {
            Run r{rate, format, uint64_t(rate) * 3 / 2 + 7, {}, {}};
            r.file = dir + "/len_" + std::to_string(rate) + "." + format;
            r.home = dir + "/home_" + std::to_string(rate) + "_" + format;
            std::filesystem::create_directories(r.home);
            const std::string codec = std::strcmp(format, "ogg") == 0    ? "-c:a libvorbis"
                                      : std::strcmp(format, "flac") == 0 ? "-c:a flac"
                                                                         : "-c:a pcm_s24le";
            char src[256];
            // A step at each end (the offset), so that the first and last frame sound.
            std::snprintf(src, sizeof src,
                          "-f lavfi -i \"aevalsrc=exprs='0.3+0.2*sin(2*PI*%u*t)|0.3':s=%u\" "
                          "-af atrim=end_sample=%llu",
                          std::min<uint32_t>(997, rate / 8), rate,
                          static_cast<unsigned long long>(r.frames));
            if (!ffmpeg(std::string(src) + " " + codec + " " + shellQuoted(r.file))) {
                unmade += " " + std::string(format) + " at " + std::to_string(rate) + " Hz;";
                continue;
            }
            runs.push_back(r);
        }
    }
    // A few at once: each plays in real time on a virtual device of its own.
    for (size_t i = 0; i < runs.size(); i += 6) {
        const size_t end = std::min(runs.size(), i + 6);
        for (size_t k = i; k < end; ++k)
            runs[k].pid = spawn({VORLIND_PLAY_BINARY, runs[k].file, "--device", "virtual:default"},
                                {"XDG_CONFIG_HOME=" + runs[k].home,
                                 "XDG_CACHE_HOME=" + runs[k].home, "XDG_STATE_HOME=" + runs[k].home,
                                 "VORLIND_VIRTUAL_OUTPUT_WAV=" + runs[k].home + "/heard.wav"});
        for (size_t k = i; k < end; ++k)
            runs[k].status = runs[k].pid > 0 ? waitExit(runs[k].pid, std::chrono::seconds(60)) : -2;
    }
    std::printf("\n== Every input rate into 48 kHz (vorlind-play, 1.5 s and 7 frames each)\n");
    std::printf("%-9s %-6s %10s %10s %10s %6s %s\n", "rate Hz", "format", "frames", "expected",
                "heard", "diff", "exit");
    for (const Run& r : runs) {
        unsigned channels = 0;
        const auto cap = readCapture(r.home + "/heard.wav", channels);
        const auto span = heardSpan(cap);
        const auto expected = static_cast<int64_t>(std::llround(r.frames * 48000.0 / r.rate));
        const auto heard = static_cast<int64_t>(span.second - span.first);
        std::printf(
            "%-9u %-6s %10llu %10lld %10lld %+6lld %s\n", r.rate, r.format,
            static_cast<unsigned long long>(r.frames), static_cast<long long>(expected),
            static_cast<long long>(heard), static_cast<long long>(heard - expected),
            r.status == 0 ? "0" : (r.status == -1 ? "hung" : std::to_string(r.status).c_str()));
    }
    if (!unmade.empty()) std::printf("(ffmpeg made no%s)\n", unmade.c_str());
}

// ---- 3: an AAC album ---------------------------------------------------------------------------

void aacAlbum(Player& p, const std::string& dir) {
    Album a;
    a.key = "31900";
    a.rate = 48000;
    a.codec = "aac";
    a.container = "mp4";
    std::printf("\n== AAC album muxed by FFmpeg (48 kHz, 256 kb/s, movie timescale 1/1000 s)\n");
    if (!makeAlbum(dir, a, "-c:a aac -b:a 256k -f mp4", "m4a") || !p.add(a, 9900)) {
        std::printf("(album not made)\n");
        return;
    }
    // The source: the continuous signal, unencoded.
    uint64_t total = 0;
    for (uint64_t n : a.frames) total += n;
    const std::string whole = dir + "/aac_source.wav";
    ffmpeg(signal(a.rate, 0, total) + " -c:a pcm_f32le " + shellQuoted(whole));
    const auto source = decode(whole);
    const auto cap = p.play(a, a.rate, double(total) / a.rate);
    if (cap.empty() || source.size() != total * 2) {
        std::printf("(no capture)\n");
        return;
    }
    const size_t at = alignment(cap, source);
    std::printf("%-6s %10s %14s %16s %14s %10s\n", "track", "frames", "offset in album",
                "error at offset", "played alone", "alone diff");
    uint64_t start = 0;
    for (size_t t = 0; t < a.files.size(); ++t) {
        // The track's offset from the source: the shift (of +-16 frames) that fits it best.
        int bestShift = 0;
        double best = 1e300;
        const uint64_t from = start + 2048, to = start + a.frames[t] - 2048;
        for (int shift = -16; shift <= 16; ++shift) {
            double e = 0;
            for (uint64_t f = from; f < to; ++f) {
                const int64_t c = int64_t(at + f) + shift;
                if (c < 0 || size_t(c) * 2 + 1 >= cap.size()) continue;
                const double d0 = cap[c * 2] - source[f * 2],
                             d1 = cap[c * 2 + 1] - source[f * 2 + 1];
                e += d0 * d0 + d1 * d1;
            }
            if (e < best) best = e, bestShift = shift;
        }
        const double rms = std::sqrt(best / (2.0 * double(to - from)));
        // The file alone, by vorlind-play.
        const std::string home = dir + "/aac_home_" + std::to_string(t);
        std::filesystem::create_directories(home);
        const pid_t pid =
            spawn({VORLIND_PLAY_BINARY, a.files[t], "--device", "virtual:default"},
                  {"XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home, "XDG_STATE_HOME=" + home,
                   "VORLIND_VIRTUAL_OUTPUT_WAV=" + home + "/heard.wav"});
        const int status = pid > 0 ? waitExit(pid, std::chrono::seconds(60)) : -2;
        unsigned channels = 0;
        const auto alone = readCapture(home + "/heard.wav", channels);
        const auto span = heardSpan(alone);
        const auto heard = static_cast<int64_t>(span.second - span.first);
        std::printf("%-6zu %10llu %+14d %16.3g %14lld %+10lld%s\n", t + 1,
                    static_cast<unsigned long long>(a.frames[t]), bestShift, rms,
                    static_cast<long long>(heard),
                    static_cast<long long>(heard - int64_t(a.frames[t])),
                    status == 0 ? "" : " (did not end)");
        start += a.frames[t];
    }
    std::printf(
        "(offset: frames the track sits late (+) or early (-) in the album's capture "
        "against the source; error: RMS of full scale there, the codec's own)\n");
}

// ---- 4: seeks ----------------------------------------------------------------------------------

void seekTable(Player& p, const std::string& dir, bool quick) {
    struct Row {
        const char* codec;
        const char* ext;
        const char* encode;
        uint32_t rate;
    };
    std::vector<Row> rows = {{"flac", "flac", "-c:a flac", 44100},
                             {"mp3", "mp3", "-c:a libmp3lame -b:a 192k", 44100},
                             {"aac", "m4a", "-c:a aac -b:a 192k -f mp4", 44100},
                             {"vorbis", "ogg", "-c:a libvorbis -q:a 6", 44100},
                             {"opus", "opus", "-c:a libopus -b:a 160k", 48000}};
    if (quick) rows.resize(2);
    constexpr uint32_t kSeekMs = 12345;
    std::printf("\n== Seeks to %.3f s (14 s files, no seek fade), through the C interface\n",
                kSeekMs / 1000.0);
    std::printf("%-8s %-9s %-9s %12s %18s\n", "codec", "in Hz", "out Hz", "frames off",
                "worst in 10 ms");
    int key = 32000, trackKey = 9500;
    for (const Row& row : rows) {
        const uint64_t frames = 14ull * row.rate;
        const std::string file = dir + "/seek_" + row.codec + "." + row.ext;
        if (!ffmpeg(signal(row.rate, 0, frames) + " " + row.encode + " " + shellQuoted(file))) {
            std::printf("%-8s %-9u  (file not made)\n", row.codec, row.rate);
            continue;
        }
        const auto in = decode(file);
        for (uint32_t outRate : {row.rate, row.rate == 48000 ? 44100u : 48000u}) {
            // An album of its own for each play, so that none starts from another's cache.
            Album a;
            a.key = std::to_string(++key);
            a.rate = row.rate;
            a.codec = row.codec;
            a.container = std::strcmp(row.ext, "m4a") == 0 ? "mp4" : row.ext;
            const std::string copy = dir + "/seek_" + a.key + "." + row.ext;
            std::filesystem::copy_file(file, copy,
                                       std::filesystem::copy_options::overwrite_existing);
            a.files.push_back(copy);
            a.frames.push_back(frames);
            if (!p.add(a, trackKey)) {
                std::printf("%-8s %-9u %-9u  (album not added)\n", row.codec, row.rate, outRate);
                continue;
            }
            trackKey += 10;
            const auto ref = outRate == row.rate ? in : soxrReference(in, row.rate, outRate);
            const auto cap = p.play(a, outRate, 14.0, kSeekMs);
            if (cap.empty() || ref.empty()) {
                std::printf("%-8s %-9u %-9u  (no capture)\n", row.codec, row.rate, outRate);
                continue;
            }
            // The capture plays the start, then (after silence, perhaps) the target on.
            const size_t at = alignment(cap, ref);
            const size_t capFrames = cap.size() / 2;
            size_t k = 0;
            while (at + k < capFrames && k < ref.size() / 2 &&
                   std::abs(cap[(at + k) * 2] - ref[k * 2]) < 1e-3 &&
                   std::abs(cap[(at + k) * 2 + 1] - ref[k * 2 + 1]) < 1e-3)
                ++k;
            size_t junction = at + k;
            while (junction < capFrames && cap[junction * 2] == 0.0f &&
                   cap[junction * 2 + 1] == 0.0f)
                ++junction;
            const uint64_t target = player::SoxrResampler::framesFor(
                row.rate, outRate, uint64_t{kSeekMs} * row.rate / 1000);
            const size_t n = 4096;
            if ((junction + n) * 2 > cap.size() || (target + n + 3000) * 2 > ref.size()) {
                std::printf("%-8s %-9u %-9u  (no audio after the seek)\n", row.codec, row.rate,
                            outRate);
                continue;
            }
            int best = 0;
            double bestErr = 1e300;
            for (int lag = -3000; lag <= 3000; ++lag) {
                double e = 0;
                for (size_t i = 0; i < n && e < bestErr; ++i) {
                    const double d0 = cap[(junction + i) * 2] - ref[(target + lag + i) * 2];
                    const double d1 = cap[(junction + i) * 2 + 1] - ref[(target + lag + i) * 2 + 1];
                    e += d0 * d0 + d1 * d1;
                }
                if (e < bestErr) bestErr = e, best = lag;
            }
            double worst = 0;
            for (size_t i = 0; i < outRate / 100; ++i)
                for (size_t c = 0; c < 2; ++c)
                    worst = std::max(
                        worst, std::abs(cap[(junction + i) * 2 + c] - ref[(target + i) * 2 + c]));
            std::printf("%-8s %-9u %-9u %+12d %18.3g\n", row.codec, row.rate, outRate, best, worst);
        }
    }
    std::printf(
        "(frames off: where the first sound after the seek fits the decode best, against "
        "the target's frame; worst: of full scale, against the target's frames)\n");
}

// ---- 5: the end of a queue, heard by a host that quits when told -----------------------------

void endAtQuitTable(Player& p, const std::string& dir) {
    struct Row {
        uint32_t in, out;
    };
    const Row rows[] = {{44100, 44100}, {44100, 48000}};
    std::printf("\n== The end of a queue, the host quitting as soon as it is reported stopped\n");
    std::printf("%-9s %-9s %10s %10s %8s\n", "in Hz", "out Hz", "frames", "heard", "lost");
    int key = 33000, trackKey = 9900;
    for (const Row& row : rows) {
        Album a;
        a.key = std::to_string(++key);
        a.rate = row.in;
        a.codec = "flac";
        a.container = "flac";
        if (!makeAlbum(dir, a, "-c:a flac -sample_fmt s32", "flac") || !p.add(a, trackKey)) {
            std::printf("%-9u %-9u  (album not made)\n", row.in, row.out);
            continue;
        }
        trackKey += 10;
        const auto in = joined(a);
        const auto ref = row.in == row.out ? in : soxrReference(in, row.in, row.out);
        const auto cap = p.play(a, row.out, double(in.size() / 2) / row.in, 0, 500, true);
        if (cap.empty() || ref.empty()) {
            std::printf("%-9u %-9u  (no capture)\n", row.in, row.out);
            continue;
        }
        const JoinFigures r = compare(cap, ref, a, row.out);
        const long long frames = static_cast<long long>(ref.size() / 2);
        std::printf("%-9u %-9u %10lld %10lld %8lld\n", row.in, row.out, frames,
                    frames + static_cast<long long>(r.lengthDiff),
                    std::max(0LL, -static_cast<long long>(r.lengthDiff)));
    }
    std::printf("(heard: frames of the album in the capture when the engine was destroyed)\n");
}

// ---- 6: downmixes of every channel layout, in phase at -6 dBFS -------------------------------

void downmixTable(const std::string& dir) {
    const std::pair<const char*, int> layouts[] = {{"quad", 4},      {"5.0", 5}, {"5.1", 6},
                                                   {"5.1(side)", 6}, {"6.1", 7}, {"7.1", 8}};
    std::printf(
        "\n== Downmix to stereo, every channel the same 440 Hz at -6 dBFS (vorlind-play)\n");
    std::printf("%-10s %8s %8s %10s %10s %10s %s\n", "layout", "channels", "heard ch", "samples",
                "clipped", "peak dBFS", "exit");
    for (const auto& [layout, channels] : layouts) {
        const std::string name = std::string("mix_") + std::to_string(channels) + "_" +
                                 (std::strchr(layout, '(') ? "side" : "back");
        const std::string file = dir + "/" + name + ".flac";
        const std::string home = dir + "/home_" + name;
        std::filesystem::create_directories(home);
        std::string exprs = "0.5*sin(2*PI*440*t)";
        for (int c = 1; c < channels; ++c) exprs += "|0.5*sin(2*PI*440*t)";
        if (!ffmpeg("-f lavfi -i \"aevalsrc=exprs=" + exprs + ":c=" + layout +
                    ":s=48000:d=2\" -c:a flac " + shellQuoted(file))) {
            std::printf("%-10s  (file not made)\n", layout);
            continue;
        }
        const pid_t pid =
            spawn({VORLIND_PLAY_BINARY, file, "--device", "virtual:default"},
                  {"XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home, "XDG_STATE_HOME=" + home,
                   "VORLIND_VIRTUAL_OUTPUT_WAV=" + home + "/heard.wav"});
        const int status = pid > 0 ? waitExit(pid, std::chrono::seconds(60)) : -2;
        unsigned ch = 0;
        const auto cap = readCapture(home + "/heard.wav", ch);
        size_t clipped = 0;
        float peak = 0;
        for (float v : cap) {
            clipped += std::fabs(v) >= 1.0f;
            peak = std::max(peak, std::fabs(v));
        }
        std::printf("%-10s %8d %8u %10zu %10zu %10.2f %s\n", layout, channels, ch, cap.size(),
                    clipped, peak > 0 ? 20 * std::log10(peak) : -999.0,
                    status == 0 ? "0" : std::to_string(status).c_str());
    }
    std::printf("(clipped: samples of the stereo capture at full scale)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--verbose") == 0)
            AudioLogger::getInstance().setMaxLevel(AudioLogger::LogLevel::Debug);
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    }
    vtest::TempDir dir;
    Player player;
    if (!player.ready()) {
        std::fprintf(stderr, "the stand-in did not start (VORLIND_STANDIN, VORLIND_SOURCE_DIR)\n");
        return 1;
    }
    if (only.empty() || only == "joins") joinTable(player, dir.path().string(), quick);
    if (only.empty() || only == "lengths") lengthTable(dir.path().string(), quick);
    if ((only.empty() && !quick) || only == "aac") aacAlbum(player, dir.path().string());
    if (only.empty() || only == "seeks") seekTable(player, dir.path().string(), quick);
    if (only.empty() || only == "ending") endAtQuitTable(player, dir.path().string());
    if (only.empty() || only == "downmix") downmixTable(dir.path().string());
    return 0;
}
