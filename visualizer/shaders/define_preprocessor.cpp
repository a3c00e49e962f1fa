// The define pass of the GLSL path (ShaderTranslator::preprocessDefines).
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "visualizer/shaders/frontend/text_scan.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer {

namespace {

using hlsl::text::isBlank;
using hlsl::text::isIdentByte;

// Lines as std::getline gives them: a final line feed makes no empty line.
std::vector<std::string_view> splitLines(const std::string& text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The views point into the text, which must outlive them and stay unchanged while they are
        // read.
        lines.emplace_back(text.data() + start, end - start);
        // For a last line without a line feed this passes the end of the text, which ends the
        // loop.
        start = end + 1;
    }
    return lines;
}

// In a function-like macro's line every smoothstep not preceded by an
// identifier byte becomes the renderer's own _md_smoothstep.
std::string renameSmoothstep(std::string_view line) {
    static constexpr std::string_view kWord = "smoothstep";
    std::string out;
    size_t from = 0;
    size_t at = line.find(kWord);
    while (at != std::string_view::npos) {
        // A match that is part of a longer name is only skipped: `from` stays put, so those bytes
        // are copied with the next append.
        if (at == 0 || !isIdentByte(line[at - 1])) {
            out.append(line.substr(from, at - from));
            out.append("_md_smoothstep");
            from = at + kWord.size();
        }
        at = line.find(kWord, at + kWord.size());
    }
    out.append(line.substr(from));
    return out;
}

// Returns the text's size when only blanks remain. With `from` no greater than the size, the
// result is always a valid start for substr, which the callers rely on.
size_t firstNonBlank(std::string_view s, size_t from = 0) {
    while (from < s.size() && isBlank(s[from])) ++from;
    return from;
}

}  // namespace

// Works in four passes over whole lines, the list of defines carrying names and values from the
// first to the others. If a replacement fails, the caller gets the input back unchanged, never a
// half-substituted text.
std::string ShaderTranslator::preprocessDefines(const std::string& input) {
    // Defines that repeat one another grow exponentially: with b as "a a" and c as "b b", c
    // already holds four copies of a, and each further line of that kind doubles it. The limit is
    // passed to every replacement.
    const size_t limit = input.size() + kMaxDefineGrowth;
    std::vector<std::pair<std::string, std::string>> defineList;

    // Pass 1: collect the object-like defines and drop their lines.
    std::string pass1;
    pass1.reserve(input.size() + 1);
    for (std::string_view line : splitLines(input)) {
        const size_t hash = firstNonBlank(line);
        if (hash >= line.size() || line[hash] != '#' || line.substr(hash + 1, 6) != "define") {
            pass1.append(line);
            pass1.push_back('\n');
            continue;
        }
        const size_t nameStart = firstNonBlank(line, hash + 7);
        if (nameStart >= line.size()) {
            pass1.append(line);
            pass1.push_back('\n');
            continue;
        }
        size_t nameEnd = nameStart;
        while (nameEnd < line.size() && line[nameEnd] != ' ' && line[nameEnd] != '\t' &&
               line[nameEnd] != '(') {
            ++nameEnd;
        }
        // Only a parenthesis touching the name makes a macro function-like. "#define F (x)" stops
        // at the blank instead and is collected with the value "(x)". Function-like lines stay in
        // the text, where pass 4 still substitutes inside them.
        if (nameEnd < line.size() && line[nameEnd] == '(') {
            pass1.append(renameSmoothstep(line));
            pass1.push_back('\n');
            continue;
        }
        std::string_view value = line.substr(firstNonBlank(line, nameEnd));
        const size_t comment = value.find("//");
        // The comment is cut before trimming, so that "0.5 // half" leaves "0.5" without the blank
        // before the slashes.
        if (comment != std::string_view::npos) value = value.substr(0, comment);
        value = hlsl::text::trimTrailingBlanks(value);
        // A define without a value is listed too: its name counts for #ifdef, but passes 2 and 4
        // skip it, so the name is not erased from the code.
        defineList.emplace_back(std::string(line.substr(nameStart, nameEnd - nameStart)),
                                std::string(value));
    }
    // With nothing collected, the conditionals are left in the text as written.
    if (defineList.empty()) return pass1;

    // Pass 2: earlier defines expand inside later ones.
    for (size_t i = 0; i < defineList.size(); ++i) {
        if (defineList[i].second.empty()) continue;
        // Only later entries are visited. With A as 2 and then B as A*3, B becomes 2*3 here; in
        // the opposite order pass 4 inserts A*3 first and replaces its A afterwards.
        for (size_t j = i + 1; j < defineList.size(); ++j) {
            if (defineList[j].second.empty()) continue;
            if (!hlsl::text::replaceWholeWords(defineList[j].second, defineList[i].first,
                                               defineList[i].second, limit)) {
                return input;
            }
        }
    }

    // Pass 3: #ifdef, #ifndef, #else and #endif against the defined names.
    std::unordered_set<std::string> defined;
    for (const auto& d : defineList) defined.insert(d.first);
    // One entry per open conditional: `results` keeps the outcome of its test, `active` whether
    // its current branch is on. Both are pushed and popped together, so checking one for emptiness
    // covers the other.
    std::vector<bool> results;
    std::vector<bool> active;
    std::string out;
    out.reserve(pass1.size());
    for (std::string_view line : splitLines(pass1)) {
        const size_t hash = firstNonBlank(line);
        if (hash < line.size() && line[hash] == '#') {
            const std::string_view directive = line.substr(firstNonBlank(line, hash + 1));
            auto testedName = [&](size_t skip) {
                std::string_view rest = directive.substr(firstNonBlank(directive, skip));
                size_t end = 0;
                // Stopping at a carriage return lets a name from a text with CRLF line ends match
                // the collected one.
                while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' &&
                       rest[end] != '\r' && rest[end] != '\n') {
                    ++end;
                }
                return std::string(rest.substr(0, end));
            };
            if (directive.substr(0, 5) == "ifdef") {
                const bool r = defined.count(testedName(5)) != 0;
                results.push_back(r);
                active.push_back(r);
                continue;
            }
            if (directive.substr(0, 6) == "ifndef") {
                const bool r = defined.count(testedName(6)) == 0;
                results.push_back(r);
                active.push_back(r);
                continue;
            }
            if (directive.substr(0, 4) == "else") {
                // Taken from the stored test result, not from the enclosing branches, which are
                // combined only when a line is kept. An #else or #endif with nothing open is
                // dropped without effect.
                if (!results.empty()) active.back() = !results.back();
                continue;
            }
            if (directive.substr(0, 5) == "endif") {
                if (!results.empty()) {
                    results.pop_back();
                    active.pop_back();
                }
                continue;
            }
        }
        bool kept = true;
        // A line survives only if every enclosing branch is on, so a true #ifdef inside a false
        // one still drops its lines.
        for (bool a : active) kept = kept && a;
        if (kept) {
            out.append(line);
            out.push_back('\n');
        }
    }

    // Pass 4: substitute, in list order; later defines see earlier insertions.
    for (const auto& [name, value] : defineList) {
        if (value.empty()) continue;
        if (!hlsl::text::replaceWholeWords(out, name, value, limit)) return input;
    }
    return out;
}

}  // namespace visualizer
