// The section preprocessor: conditionals, #define tables and substitution.
#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_set>

#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/frontend/text_scan.h"

namespace visualizer::hlsl {

namespace {

using text::isBlank;
using text::isIdentByte;

// Expands one section's text in three phases. The first walks the lines, drops inactive branches
// and directives and fills the two macro tables; the second replaces object-like macros in at most
// this many passes; the third replaces function-like macro calls. Substitution starts only after
// the last line is read, so a definition also affects text above it, whereas a condition sees just
// the definitions met so far. The tables are members and are not cleared here, so definitions
// carry over into a later call. Outgrowing the size limit sets a flag and returns early.
constexpr int kObjectMacroPasses = 5;

// State of one open conditional: active says whether its current branch is kept, taken whether
// some branch was already chosen, which switches off the later ones.
struct CondState {
    bool active;
    bool taken;
};

// Looks at the outermost count entries. The full size tells whether a line is kept; one less tells
// whether the surroundings of the innermost conditional are active. An empty stack counts as
// active.
bool allActive(const std::vector<CondState>& stack, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!stack[i].active) return false;
    }
    return true;
}

// A base-10 integer at the start, in the manner of strtol: leading white space,
// an optional sign, at least one digit; it must fit 32 bits.
bool leadingInt(std::string_view s, long long& value) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Checked per digit so that a long number cannot overflow v. One past INT_MAX is let
        // through because 2147483648 is valid after a minus sign; the range check below rejects it
        // without one.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = v;
    return true;
}

std::string_view cutLineComment(std::string_view s) {
    const size_t c = s.find("//");
    return c == std::string_view::npos ? s : s.substr(0, c);
}

// The argument counts as one number or one macro name. An undefined name is false, a name with an
// empty value is true, a value that starts with a number is judged by that number, and other
// values are true.
bool evaluateCondition(std::string_view argument,
                       const std::unordered_map<std::string, std::string>& defines) {
    const std::string_view cond = text::trimBlanks(cutLineComment(argument));
    if (cond.empty()) return false;
    long long value = 0;
    if (leadingInt(cond, value)) return value != 0;
    auto it = defines.find(std::string(cond));
    if (it == defines.end()) return false;
    if (it->second.empty()) return true;
    if (leadingInt(it->second, value)) return value != 0;
    return true;
}

bool onlyIdentBytes(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return isIdentByte(c); });
}

// Adds each run of identifier bytes as a view into s, so the text behind s must outlive the set
// and stay unchanged.
void addWords(std::string_view s, std::unordered_set<std::string_view>& words) {
    size_t i = 0;
    while (i < s.size()) {
        if (!isIdentByte(s[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && isIdentByte(s[i])) ++i;
        words.insert(s.substr(start, i - start));
    }
}

// Parenthesis structure of one text, so that a sweep finds each call's closing
// parenthesis and its argument count without rescanning the text per call.
class CallIndex {
public:
    // One left-to-right scan with a stack of open parentheses. In "f(a,g(b,c))" the outer "(" at 1
    // gets level 1 and closes at 10, the inner one at 5 gets level 2 and closes at 9, and the
    // commas at 3 and 7 are filed under levels 1 and 2.
    explicit CallIndex(const std::string& t) : close_(t.size(), kNone), level_(t.size(), 0) {
        std::vector<size_t> open;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '(') {
                open.push_back(i);
                level_[i] = static_cast<uint32_t>(open.size());
            } else if (t[i] == ')') {
                // A ")" with nothing open is ignored; a "(" that is never closed keeps kNone.
                if (!open.empty()) {
                    close_[open.back()] = i;
                    open.pop_back();
                }
            } else if (t[i] == ',') {
                level_[i] = static_cast<uint32_t>(open.size());
                if (commas_.size() <= open.size()) commas_.resize(open.size() + 1);
                commas_[open.size()].push_back(i);
            }
        }
    }

    static constexpr size_t kNone = static_cast<size_t>(-1);

    size_t closeOf(size_t openPos) const { return close_[openPos]; }

    // Commas that separate arguments of the call opened at openPos.
    size_t argumentCommas(size_t openPos) const {
        // Needs the position of a matched "(". Between it and its partner, commas of the same
        // level belong to this call alone, because a sibling call at that level lies outside the
        // range.
        const uint32_t level = level_[openPos];
        if (level >= commas_.size()) return 0;
        const auto& list = commas_[level];
        // Binary search works because the constructor files positions in ascending order.
        auto lo = std::upper_bound(list.begin(), list.end(), openPos);
        auto hi = std::lower_bound(lo, list.end(), close_[openPos]);
        return static_cast<size_t>(hi - lo);
    }

private:
    // Indexed by text position, like level_; only entries at a "(" are ever set.
    std::vector<size_t> close_;
    std::vector<uint32_t> level_;
    // Comma positions grouped by nesting level; deeper levels without a comma may have no list at
    // all.
    std::vector<std::vector<size_t>> commas_;
};

}  // namespace

std::string Parser::expandDefines(const std::string& input) {
    // An absolute length, not a growth figure: for 1000 bytes of input it is 66536.
    const size_t limit = input.size() + kMaxMacroGrowth;
    std::string out;
    out.reserve(input.size());
    std::vector<CondState> stack;

    // Phase 1: lines, conditionals and definitions.
    size_t lineStart = 0;
    // Kept lines are written back with a newline, even a last line that had none. Dropped lines
    // and handled directives leave nothing behind.
    while (lineStart < input.size()) {
        size_t lineEnd = input.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = input.size();
        const std::string_view line(input.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        const bool kept = allActive(stack, stack.size());
        size_t i = 0;
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size() || line[i] != '#') {
            if (kept) {
                out.append(line);
                out.push_back('\n');
            }
            continue;
        }
        ++i;
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t wordEnd = i;
        while (wordEnd < line.size() && line[wordEnd] != ' ' && line[wordEnd] != '\t' &&
               line[wordEnd] != '\r' && line[wordEnd] != '\n') {
            ++wordEnd;
        }
        const std::string_view word = line.substr(i, wordEnd - i);
        size_t argStart = wordEnd;
        while (argStart < line.size() && isBlank(line[argStart])) ++argStart;
        const std::string_view arg = line.substr(argStart);

        // Ends at a slash as well, so "#ifdef FOO// note" tests FOO.
        auto nameOf = [](std::string_view a) {
            size_t e = 0;
            while (e < a.size() && a[e] != ' ' && a[e] != '\t' && a[e] != '\r' && a[e] != '\n' &&
                   a[e] != '/')
                ++e;
            return std::string(a.substr(0, e));
        };

        if (word == "if") {
            // Inside a dropped region the condition is not evaluated, but the entry is still
            // pushed so that the matching #endif removes this one and not an outer one.
            const bool value = kept && evaluateCondition(arg, defines);
            stack.push_back({value, value});
        } else if (word == "ifdef") {
            const bool value = kept && defines.count(nameOf(arg)) != 0;
            stack.push_back({value, value});
        } else if (word == "ifndef") {
            const bool value = kept && defines.count(nameOf(arg)) == 0;
            stack.push_back({value, value});
        } else if (word == "elif") {
            if (stack.empty()) continue;
            CondState& top = stack.back();
            // Evaluated only if the surroundings are active and no earlier branch was chosen.
            // After "#if 0" and "#elif 1", a further "#elif 1" stays off because taken is set.
            if (allActive(stack, stack.size() - 1) && !top.taken) {
                top.active = evaluateCondition(arg, defines);
                if (top.active) top.taken = true;
            } else {
                top.active = false;
            }
        } else if (word == "else") {
            if (stack.empty()) continue;
            CondState& top = stack.back();
            if (allActive(stack, stack.size() - 1)) {
                top.active = !top.taken;
                // Set even if this branch is off, so nothing after the #else can become active.
                top.taken = true;
            } else {
                top.active = false;
            }
        } else if (word == "endif") {
            if (!stack.empty()) stack.pop_back();
        } else if (word == "define") {
            if (!kept || arg.empty()) continue;
            // The first separator decides the kind: "A (x)" splits at the blank and is object-like
            // with the value "(x)", while "A(x)" splits at the parenthesis and is function-like.
            const size_t split = arg.find_first_of(" \t(");
            auto cleanBody = [](std::string_view b) {
                const size_t c = b.find("//");
                if (c == std::string_view::npos) return std::string(b);
                return std::string(text::trimTrailingBlanks(b.substr(0, c)));
            };
            if (split == std::string_view::npos) {
                // An empty value still counts as defined: conditions read it as true and
                // substitution removes the name.
                defines[std::string(arg)] = std::string();
            } else if (arg[split] != '(') {
                size_t v = split;
                while (v < arg.size() && isBlank(arg[v])) ++v;
                defines[std::string(arg.substr(0, split))] = cleanBody(arg.substr(v));
            } else {
                const size_t close = arg.find(')', split);
                // A nameless function macro could never be matched; it defines nothing.
                if (close == std::string_view::npos || split == 0) continue;
                FuncMacro macro;
                const std::string_view list = arg.substr(split + 1, close - split - 1);
                size_t p = 0;
                // The bound includes list.size() so that the piece after the last comma is
                // handled; p then moves one past the end and stops the loop. For "a, b" p runs 0,
                // 2, 5. Empty pieces add no parameter.
                while (p <= list.size()) {
                    size_t comma = list.find(',', p);
                    if (comma == std::string_view::npos) comma = list.size();
                    const std::string_view piece = text::trimBlanks(list.substr(p, comma - p));
                    if (!piece.empty()) macro.params.emplace_back(piece);
                    p = comma + 1;
                }
                size_t b = close + 1;
                while (b < arg.size() && isBlank(arg[b])) ++b;
                macro.body = cleanBody(arg.substr(b));
                funcMacros[std::string(arg.substr(0, split))] = std::move(macro);
            }
        } else if (kept) {
            // A directive not handled above passes through as ordinary text.
            out.append(line);
            out.push_back('\n');
        }
    }

    // Phase 2: object-like macros, in passes until one changes nothing.
    if (!defines.empty()) {
        // Several passes resolve macros whose values name other macros, as the table's iteration
        // order is unspecified. The cap also ends macros that name themselves and would otherwise
        // report a change each time.
        for (int pass = 0; pass < kObjectMacroPasses; ++pass) {
            bool changed = false;
            // The words of the text, grown by every replacement, let a pass skip the
            // entries that cannot occur; the views stay valid while `snapshot` lives.
            const std::string snapshot = out;
            std::unordered_set<std::string_view> words;
            addWords(snapshot, words);
            for (const auto& [name, replacement] : defines) {
                // Names containing other bytes cannot appear in the word set, so they are always
                // tried.
                if (onlyIdentBytes(name) && words.count(name) == 0) continue;
                size_t count = 0;
                if (!text::replaceWholeWords(out, name, replacement, limit, &count)) {
                    expansionLimitHit_ = true;
                    return out;
                }
                if (count > 0) {
                    changed = true;
                    // A replacement can bring in names of macros visited later in this same pass;
                    // without this they would be skipped as absent.
                    addWords(replacement, words);
                }
            }
            if (!changed) break;
        }
    }

    // Phase 3: function-like macros, one sweep each; an expansion is not searched
    // again by its own macro, but macros visited later see it.
    for (const auto& [name, macro] : funcMacros) {
        if (out.find(name) == std::string::npos) continue;
        // Built on the first plausible call and reused for the whole sweep. That holds only
        // because out stays untouched until the swap at the end; the index and the argument views
        // both refer to it.
        std::unique_ptr<CallIndex> index;
        std::string result;
        // Text of out before this position is already in result, copied or expanded.
        size_t copied = 0;
        size_t searchFrom = 0;
        while (true) {
            const size_t at = out.find(name, searchFrom);
            if (at == std::string::npos) break;
            const size_t afterName = at + name.size();
            searchFrom = afterName;
            // Directly after a replaced call the preceding character is the end of the expansion,
            // not the ")" still standing in out, so result is consulted there.
            const bool identBefore = at > copied ? isIdentByte(out[at - 1])
                                                 : (!result.empty() && isIdentByte(result.back()));
            if (identBefore) continue;
            size_t open = afterName;
            while (open < out.size() && isBlank(out[open])) ++open;
            if (open >= out.size() || out[open] != '(') continue;
            if (!index) index = std::make_unique<CallIndex>(out);
            const size_t close = index->closeOf(open);
            if (close == CallIndex::kNone) continue;
            // "F(x,g(y,z))" has one comma at its own level, hence two arguments. A call whose
            // count differs from the parameter list stays as it is.
            if (index->argumentCommas(open) + 1 != macro.params.size()) continue;

            std::vector<std::string_view> args;
            size_t depth = 0;
            size_t argStart = open + 1;
            // Splits only at depth 0. The depth cannot drop below zero, since close is the partner
            // of open and the parentheses between them are balanced.
            for (size_t k = open + 1; k < close; ++k) {
                const char c = out[k];
                if (c == '(') {
                    ++depth;
                } else if (c == ')') {
                    --depth;
                } else if (c == ',' && depth == 0) {
                    args.push_back(
                        text::trimBlanks(std::string_view(out).substr(argStart, k - argStart)));
                    argStart = k + 1;
                }
            }
            args.push_back(
                text::trimBlanks(std::string_view(out).substr(argStart, close - argStart)));

            std::string expansion = macro.body;
            for (size_t p = 0; p < macro.params.size(); ++p) {
                if (!text::replaceWholeWords(expansion, macro.params[p], args[p], limit)) {
                    expansionLimitHit_ = true;
                    return out;
                }
            }
            // Projects the full length before anything is appended. For "a+F(x)+b" with the
            // expansion "2*x" it is 0 + 2 + 3 + 3 = 8; the ")" is counted too, so this is one more
            // than the real 7.
            if (result.size() + (at - copied) + expansion.size() + (out.size() - close) > limit) {
                expansionLimitHit_ = true;
                // Returns the text as it was before this macro's sweep; the partial result is
                // discarded.
                return out;
            }
            result.append(out, copied, at - copied);
            result.append(expansion);
            copied = close + 1;
            searchFrom = close + 1;
        }
        // Nonzero only if a call was replaced, so a sweep without a match leaves out alone.
        if (copied > 0) {
            result.append(out, copied, std::string::npos);
            out.swap(result);
        }
    }
    return out;
}

}  // namespace visualizer::hlsl
