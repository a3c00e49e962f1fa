// The file format: line clean-up, sections, numbered lines, shader bodies, `.milk2`
// blocks, naming, the caps on outside text, and files that a reader could hang on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/log_capture.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::Preset;
using visualizer::PresetParser;
using Milk2 = PresetParser::Milk2Preset;

// Checks PresetParser by giving it small hand-made presets and comparing the Preset it fills with
// exact expected values. Tests about files write them into a temporary folder and go through
// parseFile, tests about text alone call parseString, and the last ones call the static string
// helpers directly. Where a parse must fail, the record gets marker values first, so the test can
// see that it was not touched. Where a warning is part of the behaviour, a log capture has to be
// in place before the parse and is searched afterwards.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on and
    // fails later for want of the file.
    ASSERT_TRUE(out.good());
}

// Lines of a preset that exercises every line rule; joined with LF or CR LF, with or without
// a byte-order mark in front of the first line.
const char* const kFixtureLines[] = {
    "[preset00]",
    "zoom=1.1",
    "fwaveparam=0.2",
    "wave_mystery=0.1",
    "bmaxwavecolor=1",
    "bmaximizewavecolor=0",
    "rot =0.3",
    " warp=2",
    "fDecay=0.5   ",
    "nmotionvectorsx=12.5",
    "nmeshx=0",
    "nmeshy=1000",
    "per_frame_init_1=`x=1;",
    "per_frame_1=a=1;   // first",
    "per_frame_2=   // only a comment",
    "per_frame3=b=2;",
    "per_frame_5=c=3;",
    "per_pixel_1=u=1;",
    "per_pixel1=v=1;",
    "warp_1=`float f(float x){return x;}",
    "warp_2=`shader_body",
    "warp_3=`{",
    "warp_4=`if (1) { ret = 1; }",
    "warp_5=`}",
    "comp_1=`ret = 2;",
    "comp_2=`// kept",
    "wavecode_0_enabled=0",
    "wavecode_0_samples=100",
    "wave_0_per_frame1=x=1;",
    "wavecode_1_enabled=1",
    "wavecode_1_samples=100000",
    "wave_1_per_point_1=y=2;",
    "shapecode_3_enabled=2",
    "shapecode_3_num_inst=5000",
    "shapecode_3_sides=7",
    "shape_3_per_frame1=z=3;",
    "[SPRITE1_BEGIN]",
    "spritename=sub/dir\\logo.png",
    "spritecolorkey=FF00FF",
    "zoom=9",
    "code_1=x=1;",
    "code2=y=2;",
    "[SPRITE1_END]",
    "Zoom=1.5",
    "junk line without equals",
};

// Each line gets the line ending, the last one too, so the two variants differ only in their
// newline bytes and in the three mark bytes at the front.
std::string fixtureText(const char* newline, bool byteOrderMark) {
    std::string text = byteOrderMark ? "\xEF\xBB\xBF" : "";
    for (const char* line : kFixtureLines) {
        text += line;
        text += newline;
    }
    return text;
}

// Holds what both variants of the fixture must give. Name and path are left to the caller, since
// they differ from file to file.
void expectFixture(const Preset& p) {
    EXPECT_EQ(p.params.zoom, 1.5f) << "the later Zoom line wins, the sprite's zoom stays there";
    EXPECT_EQ(p.params.fwaveparam, 0.2f) << "fwaveparam wins over wave_mystery";
    EXPECT_EQ(p.params.bmaximizewavecolor, 0) << "bmaximizewavecolor wins over bmaxwavecolor";
    EXPECT_EQ(p.params.rot, 0.0f) << "a space before the = stays part of the key";
    EXPECT_EQ(p.params.warp, 0.0f) << "a space before the key stays part of it";
    EXPECT_EQ(p.params.fdecay, 0.5f) << "trailing spaces are removed";
    EXPECT_EQ(p.params.nmotionvectorsx, 12.5f);
    // Only the upper end is limited: nmeshx=0 comes through as 0, while nmeshy=1000 comes back as
    // kMaxMeshSize.
    EXPECT_EQ(p.meshX, 0);
    EXPECT_EQ(p.meshY, PresetParser::kMaxMeshSize);

    // A leading backtick in equation code is dropped and a newline is put after that line; lines
    // without one are joined with nothing between them, as the next check shows.
    EXPECT_EQ(p.perFrameInitCode, "x=1;\n");
    EXPECT_EQ(p.perFrameCode, "a=1;b=2;") << "comment-only line skipped, the gap at 4 ends";
    EXPECT_EQ(p.perPixelCode, "u=1;") << "the underscore form wins";
    // The function ahead of shader_body lands under the helpers mark and the text inside the outer
    // braces under the body mark. The blank line is the newline that followed the opening brace,
    // and the inner pair of braces does not end the body.
    EXPECT_EQ(p.warpShader,
              "/* helpers */\nfloat f(float x){return x;}\n/* body */\n\nif (1) { ret = 1; }\n");
    // Without shader_body the text is used as it stands, and unlike equations, shader lines keep
    // their comments.
    EXPECT_EQ(p.compShader, "ret = 2;\n// kept");

    EXPECT_FALSE(p.waves[0].enabled);
    // The file says 100 for this wave, so 512 is the default showing through.
    EXPECT_EQ(p.waves[0].samples, 512) << "a disabled wave reads nothing else";
    EXPECT_TRUE(p.waves[0].perFrameCode.empty());
    EXPECT_TRUE(p.waves[1].enabled);
    EXPECT_EQ(p.waves[1].samples, PresetParser::kMaxWaveSamples);
    EXPECT_EQ(p.waves[1].perPointCode, "y=2;");
    // The fixture has enabled=2: a value other than 1 can switch an element on.
    EXPECT_TRUE(p.shapes[3].enabled);
    EXPECT_EQ(p.shapes[3].sides, 7);
    EXPECT_EQ(p.shapes[3].num_inst, PresetParser::kMaxShapeInstances);
    EXPECT_EQ(p.shapes[3].perFrameCode, "z=3;");

    EXPECT_TRUE(p.sprite.enabled);
    // The fixture path is sub/dir\logo.png, so both kinds of slash must count as separators for
    // the bare file name to remain.
    EXPECT_EQ(p.sprite.name, "logo.png");
    EXPECT_TRUE(p.sprite.hasColorKey);
    // The key is read as hexadecimal digits without a prefix.
    EXPECT_EQ(p.sprite.colorkey, 0xFF00FFu);
    // No fixture line sets this, so it checks that a sprite section keeps the default.
    EXPECT_TRUE(p.sprite.burn);
    // The sprite's code takes both spellings as well: code_1 and then code2.
    EXPECT_EQ(p.sprite.code, "x=1;y=2;");
}

// The code strings are compared in full, so a carriage return left at the end of any of their
// lines would fail the second half. The mark must go too, or the first line would not read as a
// section header.
TEST(PresetParser, FixtureReadsTheSameWithByteOrderMarkAndCrLf) {
    vtest::TempDir dir;
    const std::string plain = dir.file("Plain One.milk");
    const std::string windows = dir.file("Windows.milk");
    writeFile(plain, fixtureText("\n", false));
    writeFile(windows, fixtureText("\r\n", true));

    Preset a;
    ASSERT_TRUE(PresetParser::parseFile(plain, a));
    EXPECT_EQ(a.name, "Plain One");
    EXPECT_EQ(a.path, plain);
    expectFixture(a);

    Preset b;
    ASSERT_TRUE(PresetParser::parseFile(windows, b));
    EXPECT_EQ(b.name, "Windows");
    expectFixture(b);
}

// Removing the mark belongs to parseFile. Here the first key is the three mark bytes plus "zoom",
// which matches no parameter, so zoom keeps its default of 1.0 while the next line is read
// normally. A name from earlier use is cleared, since text has no path to take one from.
TEST(PresetParser, ParseStringKeepsTheByteOrderMarkAndSetsNoName) {
    Preset p;
    p.name = "left over";
    EXPECT_TRUE(PresetParser::parseString("\xEF\xBB\xBFzoom=2\nrot=0.5\n", p));
    EXPECT_EQ(p.params.zoom, 1.0f) << "the mark stays part of the first key";
    EXPECT_EQ(p.params.rot, 0.5f);
    EXPECT_TRUE(p.name.empty());
    EXPECT_TRUE(p.path.empty());
}

// The second text mentions only rot, so whatever else differs from the defaults would have leaked
// from the first parse.
TEST(PresetParser, ReparsingResetsTheRecord) {
    Preset p;
    ASSERT_TRUE(PresetParser::parseString("per_frame_1=a=1;\nwarp_1=`x\nzoom=2\n", p));
    ASSERT_TRUE(PresetParser::parseString("rot=1\n", p));
    EXPECT_TRUE(p.perFrameCode.empty());
    EXPECT_TRUE(p.warpShader.empty());
    EXPECT_EQ(p.params.zoom, 1.0f);
    EXPECT_EQ(p.params.rot, 1.0f);
}

TEST(PresetParser, Milk2ReadsTheChosenBlock) {
    vtest::TempDir dir;
    const std::string path = dir.file("Two.Blocks.milk2");
    writeFile(path,
              "header=1\r\n"
              "[PRESET1_BEGIN]\r\n"
              "zoom=1.1\r\n"
              "rot=0.5\r\n"
              "[PRESET1_END]\r\n"
              "[PRESET2_BEGIN]\r\n"
              "zoom=1.2\r\n"
              "per_frame_1=q=2;\r\n");  // runs to the end of the file without an end marker

    Preset second;
    // With no third argument the second block is chosen. Only the last extension is cut from the
    // name, so the inner dot of Two.Blocks stays.
    ASSERT_TRUE(PresetParser::parseFile(path, second));
    EXPECT_EQ(second.name, "Two.Blocks");
    EXPECT_EQ(second.path, path);
    EXPECT_EQ(second.params.zoom, 1.2f);
    EXPECT_EQ(second.params.rot, 0.0f) << "block 1 is not read";
    EXPECT_EQ(second.perFrameCode, "q=2;");

    Preset first;
    ASSERT_TRUE(PresetParser::parseFile(path, first, Milk2::Preset1));
    EXPECT_EQ(first.params.zoom, 1.1f);
    EXPECT_EQ(first.params.rot, 0.5f);
    EXPECT_TRUE(first.perFrameCode.empty());
}

// One record goes through four failing calls, so a single one that resets or half fills it shows
// up in the checks at the end.
TEST(PresetParser, Milk2WithoutTheChosenBlockLeavesTheRecordAlone) {
    vtest::TempDir dir;
    const std::string path = dir.file("One.milk2");
    writeFile(path, "[PRESET1_BEGIN]\nzoom=1.1\n[PRESET1_END]\n");
    const std::string empty = dir.file("Empty.milk2");
    writeFile(empty, "[PRESET2_BEGIN]\n[PRESET2_END]\nzoom=3\n");

    Preset p;
    p.name = "kept";
    p.params.zoom = 7.0f;
    EXPECT_FALSE(PresetParser::parseFile(path, p, Milk2::Preset2));
    // The block is there but has no lines. That counts as a failure, and zoom=3 after the end
    // marker must not be taken for its content.
    EXPECT_FALSE(PresetParser::parseFile(empty, p, Milk2::Preset2));
    EXPECT_FALSE(PresetParser::parseFile(dir.file("missing.milk"), p));
    EXPECT_FALSE(PresetParser::parseFile(dir.file("missing.milk2"), p));
    EXPECT_EQ(p.name, "kept");
    EXPECT_EQ(p.params.zoom, 7.0f);
}

// The extension is compared with its case, so .MILK2 takes the ordinary path, where the block
// markers do not separate anything. Thus zoom comes from block 2 and rot survives from block 1.
TEST(PresetParser, UpperCaseMilk2ExtensionIsReadAsMilk) {
    vtest::TempDir dir;
    const std::string path = dir.file("Loud.MILK2");
    writeFile(path,
              "[PRESET1_BEGIN]\nzoom=1.1\nrot=0.5\n[PRESET1_END]\n"
              "[PRESET2_BEGIN]\nzoom=1.2\n[PRESET2_END]\n");
    Preset p;
    ASSERT_TRUE(PresetParser::parseFile(path, p));
    EXPECT_EQ(p.name, "Loud");
    EXPECT_EQ(p.params.zoom, 1.2f) << "one map over both blocks: the later line wins";
    EXPECT_EQ(p.params.rot, 0.5f);
}

TEST(PresetParser, OverlongLinesAndOversizedFilesAreRefused) {
    vtest::TempDir dir;
    const std::string longLine = dir.file("Long.milk");
    // The value alone is as long as the cap, so with the 12 bytes of "per_frame_1=" the line is
    // over it.
    writeFile(longLine, "per_frame_1=" + std::string(PresetParser::kMaxLineBytes, 'a') +
                            "\nzoom=2\nper_frame_2=b=1;\n");
    Preset p;
    ASSERT_TRUE(PresetParser::parseFile(longLine, p));
    EXPECT_EQ(p.params.zoom, 2.0f) << "reading goes on after the skipped line";
    EXPECT_TRUE(p.perFrameCode.empty()) << "line 1 was skipped, so the code has a gap at 1";

    const std::string big = dir.file("Big.milk");
    // Seven bytes of text plus a full cap of newlines: the file is 7 bytes too big, though no line
    // in it is long.
    writeFile(big, "zoom=2\n" + std::string(PresetParser::kMaxFileBytes, '\n'));
    Preset q;
    q.params.zoom = 3.0f;
    EXPECT_FALSE(PresetParser::parseFile(big, q));
    EXPECT_EQ(q.params.zoom, 3.0f);
}

// Code compiled when a preset is shown is bounded before it gets there: a shader over its cap
// is not used, and the custom elements' equations share one cap, in the order they are set
// up, a block that would pass it left out; each named in a warning. Shipped sizes pass.
TEST(PresetParser, ShadersAndCustomElementCodeOverTheirCapsAreLeftOut) {
    // `bytes` of equations (or shader body) on numbered lines of 16 KiB at most.
    const auto lines = [](const std::string& prefix, std::size_t bytes, bool shader) {
        // Large blocks are spread over several lines so that the cap on the block is tested and
        // not the one on a single line. The sizes used are multiples of the 4 bytes in "a=1;", so
        // the equations come out at exactly the size asked for: 32768 bytes make two lines of
        // 16384.
        const std::size_t kLine = 16u << 10;
        std::string text;
        int n = 1;
        // A shader needs its opening and closing lines inside the same numbering, because a gap
        // would end the join early.
        if (shader) text += prefix + std::to_string(n++) + "=`shader_body {\n";
        for (std::size_t done = 0; done < bytes; done += kLine) {
            std::string line;
            while (line.size() < std::min(kLine, bytes - done)) line += "a=1;";
            text += prefix + std::to_string(n++) + "=" + (shader ? "`" : "") + line + "\n";
        }
        if (shader) text += prefix + std::to_string(n) + "=`}\n";
        return text;
    };
    // Elements have to be switched on, or their code is not read at all and the caps are never
    // reached.
    const std::string enabled =
        "wavecode_0_enabled=1\nwavecode_1_enabled=1\nshapecode_0_enabled=1\n"
        "shapecode_1_enabled=1\n";
    const std::size_t cap = PresetParser::kMaxCustomCodeBytes;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> kept, leftOut;  // "warp", "comp", "wave0.point", ...
        int warnings;
        std::string warned;
    };
    // In the third case shape 1 per-frame (16384), wave 0 per-point (32768) and wave 1 init (1024)
    // come to 50176 bytes and fit in 65536. The 32768 of wave 1 per-point would bring that to
    // 82944, so this block alone goes. A block left out uses up none of the cap, which is why the
    // small one in the last case is kept beside one that is too big.
    const Case cases[] = {
        {"shipped sizes",
         enabled + lines("wave_0_per_point", 2048, false) + lines("wave_1_per_frame", 2048, false) +
             lines("shape_0_init", 2048, false) + lines("warp_", 4096, true) +
             lines("comp_", 4096, true),
         {"wave0.point", "wave1.frame", "shape0.init", "warp", "comp"},
         {},
         0,
         ""},
        {"a shader over its cap",
         lines("warp_", PresetParser::kMaxShaderBytes + 1024, true) + lines("comp_", 8192, true),
         {"comp"},
         {"warp"},
         1,
         "warp shader is longer than 65536 bytes; not used"},
        {"the block that passes the cap, in set-up order",
         enabled + lines("wave_0_per_point", cap / 2, false) +
             lines("shape_1_per_frame", cap / 4, false) +
             lines("wave_1_per_point", cap / 2, false) + lines("wave_1_init", 1024, false),
         {"shape1.frame", "wave0.point", "wave1.init"},
         {"wave1.point"},
         1,
         "take more than 65536 bytes; 1 of its blocks left out (the first: wave 1 per-point)"},
        {"one block alone over the cap",
         enabled + lines("shape_0_per_frame", cap + 1024, false) +
             lines("wave_0_init", 1024, false),
         {"wave0.init"},
         {"shape0.frame"},
         1,
         "1 of its blocks left out (the first: shape 0 per-frame)"},
    };
    // Turns a block name from the table into the field it stands for. The index is a single digit,
    // and the part begins after "wave0." (6 characters) or "shape0." (7). Part names other than
    // those compared here fall through to the init code, so a new kind of block needs its own
    // branch.
    const auto code = [](Preset& p, const std::string& block) -> std::string& {
        if (block == "warp") return p.warpShader;
        if (block == "comp") return p.compShader;
        const std::size_t digit = block.find_first_of("0123456789");
        const std::size_t i = static_cast<std::size_t>(block[digit] - '0');
        if (block.rfind("wave", 0) == 0) {
            const std::string part = block.substr(6);
            return part == "point"   ? p.waves[i].perPointCode
                   : part == "frame" ? p.waves[i].perFrameCode
                                     : p.waves[i].initCode;
        }
        const std::string part = block.substr(7);
        return part == "frame" ? p.shapes[i].perFrameCode : p.shapes[i].initCode;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that the counts below belong to this one parse.
        presettest::ProcessLogCapture log;
        Preset p;
        ASSERT_TRUE(PresetParser::parseString(c.text, p));
        for (const std::string& block : c.kept) EXPECT_FALSE(code(p, block).empty()) << block;
        for (const std::string& block : c.leftOut) EXPECT_TRUE(code(p, block).empty()) << block;
        // Sums over all elements, not just those in the table, so code that ended up in an
        // unexpected slot still counts against the cap.
        std::size_t custom = 0;
        for (const auto& w : p.waves)
            custom += w.initCode.size() + w.perFrameCode.size() + w.perPointCode.size();
        for (const auto& s : p.shapes) custom += s.initCode.size() + s.perFrameCode.size();
        EXPECT_LE(custom, cap);
        // Text parsed without a file appears as '(text)' where a path would stand. The count
        // covers every warning for it, so the shipped sizes must give none.
        EXPECT_EQ(log.count("Presets: preset '(text)' "), c.warnings) << c.warned;
        if (c.warnings > 0) EXPECT_TRUE(log.seen(c.warned));
    }
}

// Files with a preset's name that a reader could hang on, each refused at once with a line
// that says why: a FIFO without a writer (an ordinary open waits for one), a device that
// never ends, a folder, and a file whose content outgrows the size it had when opened.
TEST(PresetParser, FilesThatAreNotPlainPresetsAreRefusedWithoutBlocking) {
    vtest::TempDir dir;
    const std::string fifo = dir.file("Pipe.milk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir.file("Folder.milk");
    std::filesystem::create_directory(folder);
    // /proc reports a size of 0 for files that have content: the same as growing while read.
    const std::string grows = dir.file("Grows.milk");
    // The link gives the /proc file a preset's name; the parser follows it and finds a regular
    // file, so only the check made during reading can refuse it.
    std::filesystem::create_symlink("/proc/self/status", grows);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {folder, "is not a regular file"},
        {grows, "changed while it was read"},
        {dir.file("Missing.milk"), "cannot be opened (No such file or directory)"},
    };
    presettest::ProcessLogCapture log;
    for (const auto& [path, why] : cases) {
        Preset p;
        // Differs from the default of 1.0, so a reset of the record would show as well as a wrong
        // value.
        p.params.zoom = 3.0f;
        EXPECT_FALSE(PresetParser::parseFile(path, p)) << path;
        EXPECT_EQ(p.params.zoom, 3.0f);
    }
    for (const auto& [path, why] : cases) {
        // Exactly one line per path: a refusal must be neither silent nor reported twice.
        EXPECT_EQ(log.count("Presets: preset '" + path + "' " + why), 1) << path;
    }
}

// A preset being written while the deck reads it: every read ends, and one that saw the
// file change refuses it rather than parse a torn copy.
TEST(PresetParser, AFileWrittenWhileItIsReadIsNeverReadTorn) {
    vtest::TempDir dir;
    const std::string path = dir.file("Growing.milk");
    // The file has to exist before the writer starts, or an early read could be refused as missing
    // and end the test without any change having been seen.
    writeFile(path, "zoom=1.5\n");
    std::atomic<bool> stop{false};
    // Appends line by line; a fresh copy is renamed into place now and then, so that the file
    // never outgrows the parser's cap and is never seen empty.
    std::thread writer([&] {
        while (!stop.load()) {
            writeFile(path + ".new", "zoom=1.5\n");
            // A rename within one folder replaces the name in one step, so a reader opens either
            // the old file or a new one that already holds its zoom line.
            std::filesystem::rename(path + ".new", path);
            std::ofstream out(path, std::ios::binary | std::ios::app);
            // The longest line is 26 bytes, so one copy stays below about 52 KB. The stop flag is
            // tested here too, so that join does not wait for the rest of the 2000 lines.
            for (int line = 1; line <= 2000 && !stop.load(); ++line) {
                // Flushing each line sends it to the file at once, which gives a reader many small
                // changes to run into.
                out << "per_frame_" << line << "=x = x + 1;\n" << std::flush;
            }
        }
    });
    presettest::ProcessLogCapture log;
    int refused = 0;
    // Polls until one read is refused. Reads that succeed before that must have the right zoom,
    // since every copy starts with that line.
    const bool sawAChange = vtest::eventually([&] {
        Preset p;
        if (!PresetParser::parseFile(path, p)) {
            ++refused;
            return true;
        }
        EXPECT_EQ(p.params.zoom, 1.5f);
        return false;
    });
    // Stop and join come before the assertion, which returns from the test when it fails:
    // destroying a thread that is still joinable ends the whole process.
    stop = true;
    writer.join();
    ASSERT_TRUE(sawAChange);
    EXPECT_EQ(log.count("Presets: preset '" + path + "' changed while it was read; not read"),
              refused);
}

// Compares two ways of joining the same map. The first cleans each line and puts an unnumbered "p"
// entry in front; the second leaves the lines as they are, sets newlines between them and ignores
// "p". Both start at 1, stop at the first missing number and prefer p_1 to p1, a choice made
// number by number, so p_1 can be followed by p2.
TEST(PresetParser, JoiningNumberedLines) {
    struct Case {
        PresetParser::KeyMap map;
        std::string code;
        std::string raw;
    };
    const Case cases[] = {
        {{{"p_1", "a=1;"}, {"p_2", "b=2;"}, {"p_4", "c=3;"}}, "a=1;b=2;", "a=1;\nb=2;"},
        {{{"p_1", "`x=1;"}}, "x=1;\n", "`x=1;"},
        {{{"p_1", "  `x=1; // c"}}, "x=1;\n", "  `x=1; // c"},
        {{{"p", "z=0;"}, {"p1", "a=1;"}}, "z=0;a=1;", "a=1;"},
        {{{"p", "`"}, {"p1", "a=1;"}}, "\na=1;", "a=1;"},
        {{{"p_1", "a=1;"}, {"p1", "b=1;"}, {"p2", "c=1;"}}, "a=1;c=1;", "a=1;\nc=1;"},
        {{{"p_1", "\t// only"}, {"p_2", "b=2;"}}, "b=2;", "\t// only\nb=2;"},
        {{{"p_2", "b=2;"}}, "", ""},
        {{{"px_1", "no=1;"}}, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PresetParser::concatNumberedLines(c.map, "p"), c.code) << c.code;
        EXPECT_EQ(PresetParser::concatNumberedLinesOnly(c.map, "p"), c.raw) << c.raw;
    }
}

// Only a backtick in the first column is removed, so "  `c" keeps its own. Braces are counted: in
// "{ { a; } b; } tail" the depth goes 1, 2, 1, 0, the body ends at the last brace and the tail is
// dropped. With no opening brace only the helpers remain; with no closing one the body runs to the
// end of the text.
TEST(PresetParser, ShaderBodies) {
    struct Case {
        std::string text;
        std::string prepared;
    };
    const Case cases[] = {
        {"", ""},
        {"`shader_body\n`{\n`ret = 1;\n`}", "\nret = 1;\n"},
        {"`float f(float x){return x;}\n`shader_body\n`{\n`ret = 1;\n`}",
         "/* helpers */\nfloat f(float x){return x;}\n/* body */\n\nret = 1;\n"},
        {"`a = 1;\n` b = 2;\n  `c", "a = 1;\n b = 2;\n  `c"},
        {"`\n`\n`x", "x"},
        {"float g;  \n\nshader_body { { a; } b; } tail",
         "/* helpers */\nfloat g;\n/* body */\n { a; } b; "},
        {"float g;\nshader_body without brace", "float g;\n"},
        {"shader_body { open { never closed", " open { never closed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PresetParser::extractShaderBody(c.text), c.prepared) << c.text;
    }
}

// The two helpers work differently: stripLeadingBacktick edits its argument, also dropping blanks
// ahead of the backtick, and returns whether it found one, while stripLineComment returns the
// shortened text. The latter cuts at the first "//" together with the blanks before it; a single
// slash is left alone.
TEST(PresetParser, LineHelpers) {
    struct Case {
        std::string line;
        bool backtick;
        std::string afterBacktick;
        std::string withoutComment;
    };
    const Case cases[] = {
        {"`x", true, "x", "`x"},
        {" \t`x", true, "x", " \t`x"},
        {"x`", false, "x`", "x`"},
        {"", false, "", ""},
        {"a=1; \t// c // d", false, "a=1; \t// c // d", "a=1;"},
        {"   //", false, "   //", ""},
        {"a/b", false, "a/b", "a/b"},
    };
    for (const Case& c : cases) {
        // A copy, because the call below changes it and the original is still needed for the
        // comment check.
        std::string line = c.line;
        EXPECT_EQ(PresetParser::stripLeadingBacktick(line), c.backtick) << c.line;
        EXPECT_EQ(line, c.afterBacktick);
        EXPECT_EQ(PresetParser::stripLineComment(c.line), c.withoutComment) << c.line;
    }
}

// Both slashes separate folders whatever the platform. Only the last dot of the file name counts,
// so Alpha.beta keeps its first part and the dot in dir.d does not shorten "noext".
TEST(PresetParser, Names) {
    EXPECT_EQ(PresetParser::nameFromPath("/a/b/Some Preset.milk"), "Some Preset");
    EXPECT_EQ(PresetParser::nameFromPath("C:\\x\\Alpha.beta.milk2"), "Alpha.beta");
    EXPECT_EQ(PresetParser::nameFromPath("/dir.d/noext"), "noext");
    EXPECT_EQ(PresetParser::nameFromPath("bare.milk"), "bare");
}

}  // namespace
