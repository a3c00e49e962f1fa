/*
 * Trims blanks and replaces whole words on raw bytes. The trims return views into the caller's
 * buffer, which must outlive them. The replacement assembles its result in a second string and
 * swaps it in only at the end, which is how a failed run leaves the input unchanged.
 */
#include "visualizer/shaders/frontend/text_scan.h"

namespace visualizer::hlsl::text {

std::string_view trimBlanks(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && isBlank(s[b])) ++b;
    return trimTrailingBlanks(s.substr(b));
}

std::string_view trimTrailingBlanks(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && isBlank(s[e - 1])) --e;
    return s.substr(0, e);
}

bool replaceWholeWords(std::string& text, std::string_view name, std::string_view replacement,
                       size_t limit, size_t* count) {
    if (count != nullptr) *count = 0;
    // An empty name would match without advancing the search, and the loop would not end.
    if (name.empty()) return true;
    size_t found = text.find(name);
    if (found == std::string::npos) return true;
    std::string out;
    size_t from = 0;
    size_t replaced = 0;
    while (found != std::string::npos) {
        const size_t end = found + name.size();
        // The byte before is judged on the rewritten text: it may come from a replacement.
        bool beforeOk = true;
        if (found > from) {
            beforeOk = !isIdentByte(text[found - 1]);
        } else if (!out.empty()) {
            beforeOk = !isIdentByte(out.back());
        }
        const bool afterOk = end >= text.size() || !isIdentByte(text[end]);
        if (beforeOk && afterOk) {
            // The unread tail is counted too. With "a+a", name "a", replacement "xyz" and limit 5,
            // the first match gives 0+0+3+2 = 5 and passes; the second gives 3+1+3+0 = 7 and
            // fails.
            if (out.size() + (found - from) + replacement.size() + (text.size() - end) > limit)
                return false;
            out.append(text, from, found - from);
            out.append(replacement);
            from = end;
            ++replaced;
        }
        // A rejected match leaves from where it was, so its bytes are copied along with the next
        // accepted stretch.
        found = text.find(name, end);
    }
    if (replaced == 0) return true;
    out.append(text, from, std::string::npos);
    if (out.size() > limit) return false;
    text.swap(out);
    if (count != nullptr) *count = replaced;
    return true;
}

}  // namespace visualizer::hlsl::text
