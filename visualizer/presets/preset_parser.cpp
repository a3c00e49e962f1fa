/*
 * Turns preset text, from a file or a string, into a Preset. Each entry point obtains the text and
 * hands it to parseLines, which sorts key=value pairs into two maps, one for the main part and one
 * for the sprite section, fills the Preset from them and then drops code that is over the size
 * limits. A '.milk2' file first has one of its two halves cut out. Further helpers join code that
 * is spread over numbered keys and unwrap a shader's body.
 */
#include "visualizer/presets/preset_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/foundation/logger.h"

namespace visualizer {

namespace {

constexpr const char* kLogTag = "Presets";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole file, or nothing (with a warning) when it cannot be opened, is not a regular
// file, is larger than the cap or changes while it is read. It is opened without blocking,
// so a FIFO or a device with a preset's name never holds the caller, and read up to the
// size it had when opened, so a file that keeps growing never keeps the caller reading.
std::optional<std::string> readBounded(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        logWarn(kLogTag, "preset '%s' cannot be opened (%s); not read", path.c_str(),
                std::strerror(errno));
        return std::nullopt;
    }
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // Checked on the open descriptor rather than the path, so the type and size belong to the very
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        logWarn(kLogTag, "preset '%s' is not a regular file; not read", path.c_str());
        return std::nullopt;
    }
    if (static_cast<uint64_t>(status.st_size) > PresetParser::kMaxFileBytes) {
        logWarn(kLogTag, "preset '%s' is larger than %zu bytes; not read", path.c_str(),
                PresetParser::kMaxFileBytes);
        return std::nullopt;
    }
    auto readSome = [fd](char* into, std::size_t size) {
        ssize_t n;
        do {
            n = ::read(fd, into, size);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    // Starts at 1 so that an empty file, for which the loop does not run, still reaches the probe
    // for an extra byte.
    ssize_t n = 1;
    while (got < text.size() && (n = readSome(text.data() + got, text.size() - got)) > 0) {
        got += static_cast<std::size_t>(n);
    }
    // A byte past the size the file had when opened means it grew while it was read.
    char extra = 0;
    // With a size of 10, a read of the full 10 leaves n positive, and the probe must then return
    // 0. If the file shrank to 6, the loop ends with n = 0, the probe is skipped and got < 10
    // tells of the change.
    if (n > 0) n = readSome(&extra, 1);
    if (n < 0) {
        logWarn(kLogTag, "preset '%s' cannot be read (%s); not read", path.c_str(),
                std::strerror(errno));
        return std::nullopt;
    }
    if (got < text.size() || n > 0) {
        logWarn(kLogTag, "preset '%s' changed while it was read; not read", path.c_str());
        return std::nullopt;
    }
    return text;
}

// Calls fn(line, lineNumber) for every line feed separated line; lines over the cap are
// skipped with a warning. A final line without a line feed counts when it is not empty.
template <typename Fn>
void forEachLine(std::string_view text, const std::string& source, Fn&& fn) {
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++number;
        const std::string_view line = text.substr(start, end - start);
        if (line.size() > PresetParser::kMaxLineBytes) {
            logWarn(kLogTag, "preset '%s' line %zu is longer than %zu bytes; skipped",
                    source.c_str(), number, PresetParser::kMaxLineBytes);
        } else if (!fn(line)) {
            // fn returns false to end the walk early.
            return;
        }
        start = end + 1;
    }
}

void trimTrailing(std::string_view& line, std::string_view characters) {
    while (!line.empty() && characters.find(line.back()) != std::string_view::npos) {
        line.remove_suffix(1);
    }
}

}  // namespace

std::string PresetParser::nameFromPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::size_t start = separator == std::string::npos ? 0 : separator + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return path.substr(start);
    return path.substr(start, dot - start);
}

void PresetParser::parseLines(std::string_view text, bool stripByteOrderMark,
                              const std::string& source, Preset& preset) {
    // A reused Preset starts again from its defaults, so nothing of an earlier preset shows
    // through. This also resets path and name, which is why callers set them afterwards.
    preset = Preset();
    KeyMap mainMap;
    KeyMap spriteMap;
    KeyMap* current = &mainMap;
    forEachLine(text, source, [&](std::string_view line) {
        if (stripByteOrderMark && line.size() >= 3 && line.substr(0, 3) == kByteOrderMark) {
            line.remove_prefix(3);
        }
        trimTrailing(line, " \r\n");
        if (line.empty()) return true;
        if (line.front() == '[') {
            if (line.find("[SPRITE1_BEGIN]") != std::string_view::npos) {
                current = &spriteMap;
            } else if (line.find("[SPRITE1_END]") != std::string_view::npos) {
                current = &mainMap;
            }
            return true;
        }
        // Splits at the first '=', so a value may hold more: 'per_frame_1=zoom=1.1;' gives key
        // 'per_frame_1' and value 'zoom=1.1;'. Keys are lowercased, values keep their case, and a
        // repeated key keeps its last value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return true;
        std::string key(line.substr(0, equals));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (*current)[std::move(key)] = std::string(line.substr(equals + 1));
        return true;
    });
    parseParams(mainMap, preset);
    parseCodeBlocks(mainMap, preset);
    parseShaders(mainMap, preset);
    parseCustomWaves(mainMap, preset);
    parseCustomShapes(mainMap, preset);
    parseMeshSize(mainMap, preset);
    if (!spriteMap.empty()) parseSprite(spriteMap, preset);
    // Comes last because it measures the code the steps above have put into the preset.
    boundCode(source, preset);
}

void PresetParser::boundCode(const std::string& source, Preset& preset) {
    const char* file = source.c_str();
    for (auto [text, kind] :
         {std::pair{&preset.warpShader, "warp"}, {&preset.compShader, "comp"}}) {
        if (text->size() <= kMaxShaderBytes) continue;
        logWarn(kLogTag, "preset '%s' %s shader is longer than %zu bytes; not used", file, kind,
                kMaxShaderBytes);
        text->clear();
    }
    // In the order they are set up when the preset is shown; one line names the first left
    // out and how many.
    std::size_t total = 0;
    int leftOut = 0;
    std::string first;
    auto take = [&](std::string& code, const char* element, int index, const char* block) {
        // total never exceeds the limit, so the subtraction cannot wrap. A block that does not fit
        // is left out without ending the count: with a limit of 100, sizes 60, 50 and 30 keep the
        // first and third, 90 in all.
        if (code.size() <= kMaxCustomCodeBytes - total) {
            total += code.size();
            return;
        }
        if (leftOut++ == 0)
            first = std::string(element) + " " + std::to_string(index) + " " + block;
        code.clear();
    };
    for (int i = 0; i < Preset::kShapeCount; ++i) {
        CustomShapeData& shape = preset.shapes[static_cast<std::size_t>(i)];
        take(shape.initCode, "shape", i, "init");
        take(shape.perFrameCode, "shape", i, "per-frame");
    }
    for (int i = 0; i < Preset::kWaveCount; ++i) {
        CustomWaveData& wave = preset.waves[static_cast<std::size_t>(i)];
        take(wave.initCode, "wave", i, "init");
        take(wave.perFrameCode, "wave", i, "per-frame");
        take(wave.perPointCode, "wave", i, "per-point");
    }
    take(preset.sprite.code, "sprite", 0, "per-frame");
    if (leftOut > 0)
        logWarn(kLogTag,
                "preset '%s' custom elements' equations take more than %zu bytes; %d of its blocks "
                "left out (the first: %s)",
                file, kMaxCustomCodeBytes, leftOut, first.c_str());
}

// The suffix decides the format, and which matters only for '.milk2'. On a failed read preset is
// left untouched.
bool PresetParser::parseFile(const std::string& path, Preset& preset, Milk2Preset which) {
    if (path.size() >= 6 && path.compare(path.size() - 6, 6, ".milk2") == 0) {
        return parseMilk2File(path, preset, which);
    }
    std::optional<std::string> text = readBounded(path);
    if (!text) return false;
    parseLines(*text, true, path, preset);
    preset.path = path;
    preset.name = nameFromPath(path);
    return true;
}

// Cuts the chosen half out of the file and parses it like a preset of its own. Returns false, with
// preset untouched, when the file cannot be read or the half is missing or has no lines.
bool PresetParser::parseMilk2File(const std::string& path, Preset& preset, Milk2Preset which) {
    std::optional<std::string> text = readBounded(path);
    if (!text) return false;
    const bool second = which == Milk2Preset::Preset2;
    const std::string_view begin = second ? "[PRESET2_BEGIN]" : "[PRESET1_BEGIN]";
    const std::string_view end = second ? "[PRESET2_END]" : "[PRESET1_END]";
    const std::string_view stop = second ? "[PRESET1_BEGIN]" : "[PRESET2_BEGIN]";
    std::string block;
    bool inside = false;
    forEachLine(*text, path, [&](std::string_view line) {
        trimTrailing(line, "\r\n");
        if (line.find(begin) != std::string_view::npos) {
            inside = true;
            return true;
        }
        if (!inside) return true;
        // The other half's begin marker ends the block too, so a missing end marker does not let
        // the other half's keys overwrite this one's.
        if (line.find(end) != std::string_view::npos || line.find(stop) != std::string_view::npos) {
            return false;
        }
        block.append(line);
        block.push_back('\n');
        return true;
    });
    if (block.empty()) return false;
    parseLines(block, false, path, preset);
    preset.path = path;
    preset.name = nameFromPath(path);
    return true;
}

// Does not set path or name; '(text)' stands in for the path in warnings.
bool PresetParser::parseString(const std::string& text, Preset& preset) {
    parseLines(text, false, "(text)", preset);
    return true;
}

bool PresetParser::stripLeadingBacktick(std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '`') return false;
    line.erase(0, first + 1);
    return true;
}

// Blanks before the comment go with it, so 'a = 1;  // note' becomes 'a = 1;'. Without a comment,
// trailing blanks stay.
std::string PresetParser::stripLineComment(const std::string& line) {
    std::size_t cut = line.find("//");
    if (cut == std::string::npos) return line;
    while (cut > 0 && (line[cut - 1] == ' ' || line[cut - 1] == '\t')) --cut;
    return line.substr(0, cut);
}

namespace {

// For prefix 'per_frame' and n = 2 it tries 'per_frame_2', then 'per_frame2'. The pointer leads
// into map and holds only while the entry stays there.
const std::string* numberedLine(const PresetParser::KeyMap& map, const std::string& prefix, int n) {
    const std::string number = std::to_string(n);
    auto it = map.find(prefix + "_" + number);
    if (it == map.end()) it = map.find(prefix + number);
    return it == map.end() ? nullptr : &it->second;
}

// Only a line with a backtick ends in a line feed; others are joined directly, so a statement may
// run on into the next numbered line. An empty line is dropped along with its line feed unless
// evenWhenEmpty is set.
void appendCodeLine(std::string& result, std::string line, bool evenWhenEmpty) {
    const bool backtick = PresetParser::stripLeadingBacktick(line);
    line = PresetParser::stripLineComment(line);
    if (line.empty() && !evenWhenEmpty) return;
    result += line;
    if (backtick) result.push_back('\n');
}

}  // namespace

// The unnumbered key comes first, then 1, 2, 3 and so on up to the first gap: with 1, 2 and 4
// present, 4 is not used.
std::string PresetParser::concatNumberedLines(const KeyMap& map, const std::string& prefix) {
    std::string result;
    if (auto bare = map.find(prefix); bare != map.end()) appendCodeLine(result, bare->second, true);
    for (int n = 1; n <= kMaxNumberedLine; ++n) {
        const std::string* value = numberedLine(map, prefix, n);
        if (value == nullptr) break;
        appendCodeLine(result, *value, false);
    }
    return result;
}

// Keeps each line as it stands, backticks and comments included, and puts line feeds between them;
// extractShaderBody removes leading backticks from text of this form.
std::string PresetParser::concatNumberedLinesOnly(const KeyMap& map, const std::string& prefix) {
    std::string result;
    for (int n = 1; n <= kMaxNumberedLine; ++n) {
        const std::string* value = numberedLine(map, prefix, n);
        if (value == nullptr) break;
        if (!result.empty()) result.push_back('\n');
        result += *value;
    }
    return result;
}

// Strips one leading backtick per line, then looks for 'shader_body' and takes what lies between
// its braces. Without the word the whole text comes back; without an opening brace, only what
// precedes the word. Text after the closing brace is dropped.
std::string PresetParser::extractShaderBody(const std::string& text) {
    if (text.empty()) return {};
    std::string joined;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.front() == '`') line.remove_prefix(1);
        if (!joined.empty()) joined.push_back('\n');
        joined.append(line);
        start = end + 1;
    }
    const std::size_t marker = joined.find("shader_body");
    if (marker == std::string::npos) return joined;
    std::string preamble = joined.substr(0, marker);
    const std::size_t open = joined.find('{', marker);
    if (open == std::string::npos) return preamble;
    // The opening brace is already counted. For '{ a { b } c }' depth runs 1, 2, 1, 0 and the scan
    // stops at the last brace, leaving ' a { b } c ' as the body.
    int depth = 1;
    std::size_t close = open + 1;
    for (; close < joined.size(); ++close) {
        if (joined[close] == '{') {
            ++depth;
        } else if (joined[close] == '}' && --depth == 0) {
            break;
        }
    }
    // Unbalanced braces: the body runs to the end of the text.
    const std::string body = joined.substr(open + 1, close - open - 1);
    // Also empties a preamble of spaces and line feeds alone, so that the body is then returned
    // without the two marker comments.
    while (!preamble.empty() && (preamble.back() == ' ' || preamble.back() == '\n')) {
        preamble.pop_back();
    }
    if (preamble.empty()) return body;
    return "/* helpers */\n" + preamble + "\n/* body */\n" + body;
}

}  // namespace visualizer
