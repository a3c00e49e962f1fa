/*
 * Writes engine state out for debugging, with environment variables naming the files and folders
 * and choosing the frames. The three trace files share one opening routine and are held in
 * function-local statics, so a variable is read once, at the first request for its file. Frame
 * filters and dump settings are read from the environment again at each call. Two small cursor
 * helpers, one skipping separators and one reading digits, parse the frame and point lists. A dump
 * whose setting is missing or whose file cannot be opened returns quietly, and drawing goes on.
 */
#include "visualizer/engine/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "engine/foundation/logger.h"

namespace visualizer {

namespace {

// Mode "w" discards the trace of an earlier run. The header is flushed at once, so the column
// names reach the file even if the process dies before the first line.
std::FILE* openTrace(const char* variable, const char* header) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') return nullptr;
    std::FILE* file = std::fopen(path, "w");
    if (file != nullptr) {
        std::fputs(header, file);
        std::fflush(file);
    }
    return file;
}

// The static also keeps a failed open: if the path could not be opened at the first call, the
// trace stays off for the rest of the process.
std::FILE* mainTrace() {
    static std::FILE* file =
        openTrace("MILKDROP_TRACE_FILE", "renderer\tstage\tframe\ttime\tfps\tfields\n");
    return file;
}

// The test for '\0' must come first, because strchr also finds the terminator of the separator
// string and the cursor would run past the end of the list. The result tells whether an item is
// left to read.
bool skipSeparators(const char*& p, const char* separators) {
    while (*p != '\0' && std::strchr(separators, *p) != nullptr) ++p;
    return *p != '\0';
}

// Insisting on a leading digit keeps strtol from accepting blanks or a sign, so "-5" is refused
// and a dash can serve as the range mark. On success the cursor stands just after the digits; on
// failure neither argument changes.
bool readNumber(const char*& p, long& value) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    value = std::strtol(p, &end, 10);
    p = end;
    return true;
}

}  // namespace

bool milkdropTraceEnabled() { return mainTrace() != nullptr; }

void milkdropTraceWriteLine(std::FILE* file, const std::string& line) {
    if (file == nullptr) return;
    // One lock for every trace file: a line is never interleaved with another writer's.
    static std::mutex writeMutex;
    std::lock_guard<std::mutex> lock(writeMutex);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

// vsnprintf returns the length the whole text would have had, not what was stored. Capping it at
// 1023 keeps the append inside the buffer: a text of 1500 characters adds its first 1023. A
// negative result, an encoding error, adds nothing.
void traceAppendf(std::string& out, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min(n, 1023)));
}

void milkdropTracePrintf(const char* format, ...) {
    std::FILE* file = mainTrace();
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    // Flushed at each call so that the lines leading up to a crash are in the file.
    std::fflush(file);
}

std::FILE* milkdropWaveTraceFile() {
    static std::FILE* file =
        openTrace("MILKDROP_WAVE_TRACE_FILE", "renderer\tframe\twave\ttime\tfps\tfields\n");
    return file;
}

std::FILE* milkdropShapeTraceFile() {
    static std::FILE* file = openTrace("MILKDROP_SHAPE_TRACE_FILE",
                                       "renderer\tframe\tshape\tinstance\ttime\tfps\tfields\n");
    return file;
}

// An unset or empty filter lets each frame through. With "3,10-12" and frame 11, 3 is read as the
// range 3 to 3 and misses, then 10 to 12 matches. Items are judged from left to right, so a match
// returns before a malformed item further on is reached.
bool frameFilterMatches(const char* filter, unsigned frame) {
    if (filter == nullptr || *filter == '\0') return true;
    const char* p = filter;
    while (skipSeparators(p, ",; \t")) {
        long a = 0;
        if (!readNumber(p, a)) return false;
        long b = a;
        if (*p == '-') {
            ++p;
            if (!readNumber(p, b)) return false;
        }
        // Ordering the ends lets "12-10" mean the same as "10-12".
        const long lo = std::min(a, b);
        const long hi = std::max(a, b);
        if (static_cast<long>(frame) >= lo && static_cast<long>(frame) <= hi) return true;
    }
    return false;
}

bool milkdropShouldTraceWave(unsigned frame) {
    return milkdropWaveTraceFile() != nullptr &&
           frameFilterMatches(std::getenv("MILKDROP_WAVE_TRACE_FRAME"), frame);
}

// The limit keeps a shape with many instances from flooding the trace: by default instances 0 to 7
// are written. A value of 0 or less lifts the limit, and so does text that is not a number, since
// atoi turns it into 0.
bool milkdropShouldTraceShape(unsigned frame, int instance) {
    if (milkdropShapeTraceFile() == nullptr ||
        !frameFilterMatches(std::getenv("MILKDROP_SHAPE_TRACE_FRAME"), frame)) {
        return false;
    }
    int limit = 8;
    if (const char* value = std::getenv("MILKDROP_SHAPE_TRACE_MAX_INSTANCES")) {
        if (*value != '\0') limit = std::atoi(value);
    }
    return limit <= 0 || instance < limit;
}

void traceWaveStats(const char* renderer, const char* stage, unsigned frame, double time, float fps,
                    const float* left, const float* right, std::size_t count, const char* extra) {
    // The statistics start from sample 0 and divide by the count, so an empty or missing channel
    // has to be turned away first.
    if (!milkdropTraceEnabled() || count == 0 || left == nullptr || right == nullptr) return;
    struct Stats {
        float min, max;
        double rms;
        float first[4];
    };
    auto stats = [count](const float* s) {
        Stats out{s[0], s[0], 0.0, {}};
        // Squares are summed in double to keep precision over many samples. For samples 3 and 4
        // the sum is 25 and the rms is sqrt(25 / 2), about 3.54.
        double squares = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            out.min = std::min(out.min, s[i]);
            out.max = std::max(out.max, s[i]);
            squares += static_cast<double>(s[i]) * s[i];
        }
        out.rms = std::sqrt(squares / static_cast<double>(count));
        // The line has a fixed set of fields, so a wave of fewer than four points is filled up
        // with zeros.
        for (std::size_t i = 0; i < 4; ++i) out.first[i] = i < count ? s[i] : 0.0f;
        return out;
    };
    const Stats l = stats(left);
    const Stats r = stats(right);
    // Nine significant digits are enough to restore a float exactly, so traces of two renderers
    // can be compared value by value.
    milkdropTracePrintf(
        "%s\t%s\t%u\t%.9g\t%.9g\t%s l_min=%.9g l_max=%.9g l_rms=%.9g r_min=%.9g r_max=%.9g "
        "r_rms=%.9g l0=%.9g l1=%.9g l2=%.9g l3=%.9g r0=%.9g r1=%.9g r2=%.9g r3=%.9g\n",
        renderer, stage, frame, time, static_cast<double>(fps), extra != nullptr ? extra : "",
        static_cast<double>(l.min), static_cast<double>(l.max), l.rms, static_cast<double>(r.min),
        static_cast<double>(r.max), r.rms, static_cast<double>(l.first[0]),
        static_cast<double>(l.first[1]), static_cast<double>(l.first[2]),
        static_cast<double>(l.first[3]), static_cast<double>(r.first[0]),
        static_cast<double>(r.first[1]), static_cast<double>(r.first[2]),
        static_cast<double>(r.first[3]));
}

// The file name depends only on the stage and the language, such as warp.glsl, so each dump
// replaces the one before it and the folder holds the latest text.
void dumpTranslatedShaderIfRequested(const std::string& shaderText, bool isWarp,
                                     ShaderLanguage language) {
    const char* dir = std::getenv("MILKDROP_DUMP_TRANSLATED_SHADER_DIR");
    if (dir == nullptr || *dir == '\0' || shaderText.empty()) return;
    std::error_code error;
    // The error_code overload reports a failure without throwing; a folder that exists already is
    // not an error.
    std::filesystem::create_directories(dir, error);
    if (error) return;
    const char* extension = "txt";
    switch (language) {
        case ShaderLanguage::MSL:
            extension = "msl";
            break;
        case ShaderLanguage::GLSL:
            extension = "glsl";
            break;
        case ShaderLanguage::HLSL:
            extension = "hlsl";
            break;
    }
    const std::string path =
        (std::filesystem::path(dir) / (std::string(isWarp ? "warp" : "comp") + "." + extension))
            .string();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    std::fwrite(shaderText.data(), 1, shaderText.size(), file);
    std::fclose(file);
}

void dumpMilkDropTextureIfRequested(Renderer* renderer, unsigned frame, const char* name,
                                    unsigned texture) {
    if (name == nullptr || renderer == nullptr || texture == 0) return;
    const char* dir = std::getenv("MILKDROP_DUMP_SURFACE_DIR");
    if (dir == nullptr || *dir == '\0') return;
    // Without a frame list each call dumps. The list takes single numbers, not ranges: "10-12"
    // gives 10 and then stops at the dash, so only frame 10 matches.
    if (const char* frames = std::getenv("MILKDROP_DUMP_SURFACE_FRAME"); frames && *frames) {
        const char* p = frames;
        bool match = false;
        while (!match && skipSeparators(p, "\t ,")) {
            long value = 0;
            if (!readNumber(p, value)) break;
            match = value == static_cast<long>(frame);
        }
        if (!match) return;
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    char file[256];
    // Four-digit padding keeps the files in frame order when sorted by name: frame 7 gives a name
    // starting with 0007.
    std::snprintf(file, sizeof file, "%04u-%s.png", frame, name);
    const std::string path = (std::filesystem::path(dir) / file).string();
    if (renderer->dumpTexturePNG(texture, path)) {
        logInfo("Viz", "MilkDrop portable dumped surface: %s", path.c_str());
    } else {
        logWarn("Viz", "MilkDrop portable surface dump failed: %s", path.c_str());
    }
}

void dumpWarpMeshIfRequested(const char* path, const std::vector<MeshVertex>& vertices,
                             int gridWidth, int gridHeight, unsigned frame) {
    if (path == nullptr || *path == '\0') return;
    const char* mode = nullptr;
    // A chosen frame gets a file of its own. Otherwise frames up to 2 are dumped: frame 1 starts
    // the file afresh and frame 2 is added after it, so the two can be compared.
    if (const char* only = std::getenv("MD_DUMP_WARP_MESH_FRAME"); only && *only) {
        if (static_cast<long>(frame) != std::atol(only)) return;
        mode = "w";
    } else {
        if (frame > 2) return;
        mode = frame == 1 ? "w" : "a";
    }
    std::FILE* file = std::fopen(path, mode);
    if (file == nullptr) return;
    std::fprintf(file, "frame=%u mesh=%dx%d\n", frame, gridWidth, gridHeight);
    // Vertices are taken row by row: in a mesh 48 wide, i=2 j=1 is vertex 50. A point beyond the
    // end of the vector is left out.
    auto point = [&](const char* label, int i, int j) {
        const std::size_t index =
            static_cast<std::size_t>(j) * static_cast<std::size_t>(gridWidth) +
            static_cast<std::size_t>(i);
        if (index >= vertices.size()) return;
        const MeshVertex& v = vertices[index];
        std::fprintf(file, "%s i=%d j=%d x=%.9f y=%.9f u=%.9f v=%.9f\n", label, i, j,
                     static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.u),
                     static_cast<double>(v.v));
    };
    if (gridWidth > 0 && gridHeight > 0) {
        const int w = gridWidth, h = gridHeight;
        point("tl", 0, 0);
        point("tc", w / 2, 0);
        point("tr", w - 1, 0);
        point("ml", 0, h / 2);
        point("mc", w / 2, h / 2);
        point("mr", w - 1, h / 2);
        point("bl", 0, h - 1);
        point("bc", w / 2, h - 1);
        point("br", w - 1, h - 1);
        // Extra points are pairs such as "3:4;10:12". The label counts pairs read, including those
        // outside the mesh, so extra2 is the third pair of the list even when the second was
        // skipped.
        if (const char* extra = std::getenv("MD_DUMP_WARP_MESH_POINTS")) {
            const char* p = extra;
            int n = 0;
            while (skipSeparators(p, "\t ,;")) {
                long i = 0, j = 0;
                if (!readNumber(p, i)) break;
                if (!skipSeparators(p, "\t ,:") || !readNumber(p, j)) break;
                if (i >= 0 && i < w && j >= 0 && j < h) {
                    char label[32];
                    std::snprintf(label, sizeof label, "extra%d", n);
                    point(label, static_cast<int>(i), static_cast<int>(j));
                }
                ++n;
            }
        }
    }
    std::fclose(file);
}

// The text is formatted here and handed on through "%s", so a percent sign in a preset's name is
// not taken as a format again. Levels other than 2 and 3, debug included, are logged as info.
void viz_log_bridge(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (level == 3) {
        logError("Viz", "%s", text);
    } else if (level == 2) {
        logWarn("Viz", "%s", text);
    } else {
        logInfo("Viz", "%s", text);
    }
}

// Only "0" switches a setting off by value; "false" or "00" counts as on.
bool milkdropEnvEnabled(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Text that is not a number still returns true, with `out` set to 0, because strtof's end position
// is not asked for.
bool diagnosticNumber(const char* name, float& out) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    out = std::strtof(value, nullptr);
    return true;
}

// Tracing only reads: a name the engine has not bound prints as 0 and is not created.
double traceSlotOr0(const ExpressionContext* context, const char* name) {
    if (context == nullptr) return 0.0;
    const auto it = context->variables.find(name);
    return it != context->variables.end() && it->second != nullptr ? *it->second : 0.0;
}

}  // namespace visualizer
