/*
 * Runs the process-wide AudioLogger against a temporary folder and reads back what it wrote. Lines
 * pass from the calling thread through a bounded queue to a writer thread, which puts them in the
 * log file and echoes them to standard error. Tests therefore call start to wait for the file,
 * log, and call deinit to drain the queue before they read. Outside that span lines go directly to
 * standard error, which StderrCapture redirects to a file.
 */
#include "engine/foundation/logger.h"

#include "engine/foundation/file_util.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Level = AudioLogger::LogLevel;

namespace {

// A line end at the end of the file adds no empty entry, so the size is the number of lines
// written.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(player::readFileContents(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Points standard error at a file (or /dev/null) while alive.
// Splits "HH:MM:SS.mmm [xxxxxxxx] L (tag): text" into its parts; false when the shape differs.
struct LineParts {
    std::string level, tag, text;
};
// Checks fixed columns: the time in 0 to 11, eight hex digits from 14, the level at 24 and the tag
// from 27. Any character passes as the level, so callers compare it themselves, and parts is
// filled only on success.
bool parseLine(const std::string& line, LineParts& parts) {
    auto digits = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i)
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
                return false;
        return true;
    };
    // 30 is the shortest possible line: 27 characters before the tag and three after it, with tag
    // and text empty. Testing the size first keeps the fixed indexes in range.
    if (line.size() < 30 || !digits(0, 2) || line[2] != ':' || !digits(3, 2) || line[5] != ':' ||
        !digits(6, 2) || line[8] != '.' || !digits(9, 3) || line.compare(12, 2, " [") != 0 ||
        line.compare(22, 2, "] ") != 0 || line[25] != ' ' || line[26] != '(')
        return false;
    for (std::size_t i = 14; i < 22; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i])) ||
            std::isupper(static_cast<unsigned char>(line[i])))
            return false;
    // The first match ends the tag, so the same characters may occur again in the text.
    const auto close = line.find("): ", 27);
    if (close == std::string::npos) return false;
    parts.level = line.substr(24, 1);
    parts.tag = line.substr(27, close - 27);
    parts.text = line.substr(close + 3);
    return true;
}

// Redirects descriptor 2 itself, so output written past the stderr stream is caught too, and puts
// the old target back at the end of the scope.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) {
        // Text still buffered belongs to the old target, so it is flushed before the switch.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        // Flushed while descriptor 2 still points at the capture file, or the last text would land
        // in the old target.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// The logger is a single instance for the process, so each test points it at its own folder and
// clears the callback and the folder afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger().setLogDirectory(dir_.path().c_str());
        logger().setAppName("LoggerTest");
    }
    void TearDown() override {
        // The writer has to stop before its callback is removed. After a test that ends with its
        // own deinit this is a second call.
        logger().deinit();
        logger().setLogCallback(nullptr);
        logger().setLogDirectory(nullptr);
    }
    static AudioLogger& logger() { return AudioLogger::getInstance(); }
    std::string logPath() const { return dir_.file("LoggerTest.log"); }
    // init can return before the writer has opened the file, so this polls for the path, 2000
    // times with at least 1 ms between. A failed assertion leaves only this helper, not the
    // calling test.
    void start() {
        logger().init();
        for (int i = 0; i < 2000 && logger().logFilePath().empty(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(logger().logFilePath(), logPath());
    }

    vtest::TempDir dir_;
};

}  // namespace

// At warning level the info and debug lines (and unknown levels, written as info) are
// dropped; errors and warnings still come through.
TEST_F(LoggerTest, MaxLevelDropsTheLessSevereLines) {
    start();
    logger().setMaxLevel(Level::Warn);
    logError("Tag", "error");
    logWarn("Tag", "warn");
    logInfo("Tag", "info");
    logDebug("Tag", "debug");
    logger().log(Level::Info, "Tag", "direct info");
    logger().log(static_cast<Level>(9), "Odd", "unknown level");
    // Put back here because the level belongs to the shared logger and TearDown does not reset it.
    logger().setMaxLevel(Level::Debug);
    logger().deinit();

    const auto lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 2u);
    LineParts parts;
    ASSERT_TRUE(parseLine(lines[0], parts)) << lines[0];
    EXPECT_EQ(parts.text, "error");
    ASSERT_TRUE(parseLine(lines[1], parts)) << lines[1];
    EXPECT_EQ(parts.text, "warn");
}

TEST_F(LoggerTest, WritesOneFormattedLinePerCallWithEveryLevel) {
    start();
    logError("Tag", "error %d", 1);
    logWarn("Tag", "warn %s", "two");
    logInfo("Session", "info");
    logDebug("Tag", "debug %.1f", 4.0);
    logger().log(Level::Info, "", "an empty tag marks a wake-up and is never written");
    logger().log(static_cast<Level>(9), "Odd", "unknown level");
    logger().deinit();

    const auto lines = linesOf(logPath());
    // Six calls give five lines, as the one with the empty tag is left out.
    ASSERT_EQ(lines.size(), 5u);
    const char* levels[] = {"E", "W", "I", "D", "I"};
    const char* texts[] = {"error 1", "warn two", "info", "debug 4.0", "unknown level"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LineParts parts;
        ASSERT_TRUE(parseLine(lines[i], parts)) << lines[i];
        EXPECT_EQ(parts.level, levels[i]);
        EXPECT_EQ(parts.text, texts[i]);
    }
    // The id in a line is that of the thread that logged it, not of the writer, cut to its low 32
    // bits.
    char thread[16];
    std::snprintf(thread, sizeof thread, "[%08x]", static_cast<unsigned>(pthread_self()));
    EXPECT_NE(lines[0].find(thread), std::string::npos);
}

TEST_F(LoggerTest, CutsTagsAt31AndTextsAt255Or1023) {
    start();
    const std::string tag(40, 't');
    // logInfo keeps 255 of the 400 characters, while the direct log call below keeps 1023 of 2000.
    logInfo(tag.c_str(), "%s", std::string(400, 'a').c_str());
    logger().log(Level::Warn, "Raw", "%s", std::string(2000, 'b').c_str());
    logger().deinit();

    const auto lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(" + std::string(31, 't') + "): "), std::string::npos);
    EXPECT_EQ(lines[0].find(std::string(32, 't')), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].find("): ") + 3), std::string(255, 'a'));
    EXPECT_EQ(lines[1].substr(lines[1].find("): ") + 3), std::string(1023, 'b'));
}

TEST_F(LoggerTest, ABurstAgainstAStalledWriterNeverBlocksKeepsAtMost256AndCountsTheRest) {
    std::mutex m;
    std::condition_variable cv;
    bool writerStalled = false;
    bool release = false;
    // Runs on the writer's thread, so waiting here stops the queue from being drained. Only the
    // text stall blocks; the other lines pass straight through.
    logger().setLogCallback([&](const AudioLogger::LogMessage& msg) {
        if (std::string(msg.text) != "stall") return;
        std::unique_lock<std::mutex> lock(m);
        writerStalled = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test take it to set release.
        cv.wait(lock, [&] { return release; });
    });
    start();
    logInfo("Burst", "stall");
    {
        // Once the writer has taken the stall line, that line no longer fills a slot and the whole
        // queue is free for the burst.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return writerStalled; });
    }
    // Every call returns although nothing drains the queue; a blocking send would hang here.
    for (int i = 0; i < 300; ++i) logInfo("Burst", "line %d", i);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    logger().deinit();

    // The first 256 were kept, in order; the rest were dropped, and one line says how many
    // (once the writer had room for it: wherever it came, every drop came before it).
    std::vector<std::string> kept;
    int notes = 0;
    for (const std::string& line : linesOf(logPath())) {
        LineParts parts;
        ASSERT_TRUE(parseLine(line, parts)) << line;
        if (parts.tag == "Logger") {
            ++notes;
            EXPECT_EQ(parts.level, "W");
            // With 300 lines sent and 256 kept, the note reports 44.
            EXPECT_EQ(parts.text,
                      std::to_string(300 - AudioLogger::kQueueCapacity) +
                          " log lines dropped: they came faster than they could be written");
        } else if (parts.text != "stall") {
            kept.push_back(parts.text);
        }
    }
    EXPECT_EQ(notes, 1);
    ASSERT_EQ(kept.size(), AudioLogger::kQueueCapacity);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], "line " + std::to_string(i));
}

// An idle writer sleeps without a timer: it still flushes a line soon after writing it,
// wakes for the next line, and stops at once when asked.
TEST_F(LoggerTest, AnIdleWriterFlushesWakesForTheNextLineAndStops) {
    start();
    logInfo("Idle", "first");
    // Seeing the line before deinit proves that the writer flushed it unasked. The second line is
    // sent only after that, so it has to wake the writer.
    ASSERT_TRUE(vtest::eventually([&] { return linesOf(logPath()).size() == 1; }));
    logInfo("Idle", "second");
    ASSERT_TRUE(vtest::eventually([&] { return linesOf(logPath()).size() == 2; }));
    logger().deinit();
    const auto lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LoggerTest, DeinitWritesEveryQueuedLineAndLaterLinesGoToStandardError) {
    start();
    // 200 lines fit the queue of 256, so none is dropped even if the writer has not run yet.
    for (int i = 0; i < 200; ++i) logInfo("Drain", "queued %d", i);
    logger().deinit();
    EXPECT_EQ(linesOf(logPath()).size(), 200u);

    const std::string errPath = dir_.file("stderr.txt");
    {
        StderrCapture capture(errPath);
        logWarn("After", "goes straight out with X-Plex-Token=hidden99");
        logger().log(Level::Info, "Long", "%s", std::string(3000, 'c').c_str());  // uncut
    }
    const auto err = linesOf(errPath);
    ASSERT_EQ(err.size(), 2u);
    LineParts parts;
    ASSERT_TRUE(parseLine(err[0], parts)) << err[0];
    EXPECT_EQ(parts.level, "W");
    EXPECT_EQ(parts.tag, "After");
    // Tokens are masked on the direct path too, although the length cuts do not apply there.
    EXPECT_EQ(parts.text, "goes straight out with X-Plex-Token=***");
    EXPECT_EQ(err[1].substr(err[1].find("): ") + 3), std::string(3000, 'c'));
    EXPECT_EQ(linesOf(logPath()).size(), 200u);
}

TEST_F(LoggerTest, TokensNeverReachTheLogFile) {
    start();
    logInfo("Http", "GET http://10.0.0.2:32400/hubs?X-Plex-Token=abcTOKEN123&count=5");
    // Name and token come from separate arguments, so masking has to work on the finished text and
    // not on the format string.
    logger().log(Level::Debug, "Http", "header %s: %s", "X-Plex-Token", "abcTOKEN123");
    logger().deinit();
    const std::string content = player::readFileContents(logPath());
    EXPECT_EQ(content.find("abcTOKEN123"), std::string::npos) << content;
    EXPECT_NE(content.find("hubs?X-Plex-Token=***&count=5"), std::string::npos);
    EXPECT_NE(content.find("header X-Plex-Token: ***"), std::string::npos);
}

// Text from outside the program cannot end a line, forge the next one or drive the terminal:
// every control character in it is written as a visible escape, in the file and on
// standard error alike. A line's own trailing line end is not text.
TEST_F(LoggerTest, ControlCharactersInALineAreEscaped) {
    // Escapes are written byte by byte, also for a C1 control in its UTF-8 form C2 9B, while a tab
    // and the letter encoded as C3 A9 stay as they are.
    const struct {
        const char* given;
        const char* written;
    } rows[] = {
        {"name=x\r\n2099-01-01 00:00:00.000 [00000000] E (Forged): owned",
         "name=x\\r\\n2099-01-01 00:00:00.000 [00000000] E (Forged): owned"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"del\x7f"
         " and C1 \xc2\x9b",
         "del\\x7f and C1 \\xc2\\x9b"},
        {"tab\tand caf\xc3\xa9 stay", "tab\tand caf\xc3\xa9 stay"},
        {"a line end of its own\n", "a line end of its own"},
    };
    const std::string errPath = dir_.file("stderr.txt");
    {
        // In place before start, because the echo of the running logger is compared as well as the
        // file.
        StderrCapture err(errPath);
        start();
        for (const auto& r : rows) logInfo("Outside", "%s", r.given);
        logger().deinit();
        // Before init (and after deinit) lines go straight to standard error.
        logInfo("Outside", "%s", rows[0].given);
    }
    for (const std::string& path : {logPath(), errPath}) {
        SCOPED_TRACE(path);
        const auto lines = linesOf(path);
        // The file holds five lines and standard error six, the extra one being the line logged
        // after deinit.
        ASSERT_EQ(lines.size(), std::size(rows) + (path == errPath ? 1 : 0));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            LineParts parts;
            ASSERT_TRUE(parseLine(lines[i], parts)) << lines[i];
            EXPECT_EQ(parts.tag, "Outside");
            EXPECT_EQ(parts.text, rows[i].written);
        }
    }
}

TEST_F(LoggerTest, StartRotatesEveryGenerationUpAndDropsTheOldest) {
    // The unnamed stream closes at the end of its statement, so the text is on disk before start
    // renames the file.
    std::ofstream(logPath()) << "current";
    for (int g = 1; g <= 5; ++g) std::ofstream(logPath() + "." + std::to_string(g)) << "gen" << g;
    start();
    logger().setAppName("Renamed");  // read only when the writer starts
    logger().setAppName("");
    logInfo("Rotate", "fresh");
    logger().deinit();

    EXPECT_EQ(player::readFileContents(logPath() + ".1"), "current");
    // Each generation has moved up by one: .2 holds gen1 and .5 holds gen4, while gen5 is gone.
    for (int g = 2; g <= 5; ++g)
        EXPECT_EQ(player::readFileContents(logPath() + "." + std::to_string(g)),
                  "gen" + std::to_string(g - 1));
    EXPECT_FALSE(fs::exists(logPath() + ".6"));
    const auto lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fresh"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.file("Renamed.log")));
}

TEST_F(LoggerTest, RotatesAfterTheLineThatCrosses5MiB) {
    // Atomic because the callback counts on the writer's thread while the loop below reads it to
    // pace itself.
    std::atomic<int> written{0};
    logger().setLogCallback([&](const AudioLogger::LogMessage&) { ++written; });
    // Keeps the echo of several thousand lines off the terminal.
    StderrCapture quiet("/dev/null");
    start();
    const std::string body(1000, 'r');
    constexpr int kLines = 5400;  // about 5.2 MB of file, crossing the limit once
    for (int i = 0; i < kLines; ++i) {
        // Stay well below the queue's capacity so that no line is dropped.
        while (i - written.load() > 128) std::this_thread::sleep_for(1ms);
        // Logged directly because logInfo would cut the 1006 characters to 255. The number in
        // front lets the order be checked across both files.
        logger().log(Level::Info, "Rotate", "%05d %s", i, body.c_str());
    }
    logger().deinit();

    const auto rotated = linesOf(logPath() + ".1");
    const auto current = linesOf(logPath());
    ASSERT_FALSE(rotated.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(rotated.size() + current.size(), static_cast<std::size_t>(kLines));
    const auto rotatedSize = fs::file_size(logPath() + ".1");
    const auto lineSize = rotated.back().size() + 1;
    // With its last line the rotated file reaches the limit and without it falls short, so
    // rotation came right after the line that crossed it. The 1 added to lineSize is the line end.
    EXPECT_GE(rotatedSize, static_cast<std::uintmax_t>(AudioLogger::kRotateBytes));
    EXPECT_LT(rotatedSize - lineSize, static_cast<std::uintmax_t>(AudioLogger::kRotateBytes));
    auto number = [](const std::string& line) {
        return std::stoi(line.substr(line.find("): ") + 3, 5));
    };
    // The new file continues with the very next line, so none was lost or repeated at the switch.
    EXPECT_EQ(number(current.front()), number(rotated.back()) + 1);
    EXPECT_FALSE(fs::exists(logPath() + ".2"));
}

// Stands outside the fixture, whose SetUp names a log directory and would hide the default.
TEST(LoggerFolder, DefaultsToTheXdgStateFolder) {
    vtest::TempDir dir;
    auto& logger = AudioLogger::getInstance();
    const char* oldState = std::getenv("XDG_STATE_HOME");
    // Copied because setenv may invalidate the text behind the pointer; later the pointer only
    // tells a set variable from an unset one.
    const std::string savedState = oldState ? oldState : "";
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    logger.setAppName("Folder Test");
    logger.init();
    for (int i = 0; i < 2000 && logger.logFilePath().empty(); ++i) std::this_thread::sleep_for(1ms);
    const std::string path = logger.logFilePath();
    logger.deinit();
    // Restored before the expectations, and removed if it was unset, since an empty variable is
    // not the same as none.
    if (oldState)
        ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(path, dir.file("Folder Test/logs/Folder Test.log"));
    EXPECT_TRUE(fs::exists(path));
}
