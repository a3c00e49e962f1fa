/*
 * Turns the head of an HTTP/1.x reply into a status code and a map of header fields, and answers
 * questions about the result. parseReplyHead checks the status line first, then walks the field
 * lines as views into the caller's text and copies out only names and values. Names are stored in
 * lower case, so lookups through field must use lower case too, while fieldHasToken folds the case
 * of both sides itself.
 */
#include "engine/mesh/reply_head.h"

#include <cctype>

namespace quorvane {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, so bytes above 127 pass through unsigned char
    // first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::string& ReplyHead::field(const std::string& lowerName) const {
    static const std::string kEmpty;
    auto it = fields.find(lowerName);
    return it == fields.end() ? kEmpty : it->second;
}

bool parseReplyHead(std::string_view head, ReplyHead& out) {
    out = ReplyHead{};
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 101 Switching Protocols": the code is the three digits after the version,
    // 100 to 599.
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || !isDigit(statusLine[7]) ||
        statusLine[8] != ' ' || statusLine[9] < '1' || statusLine[9] > '5' ||
        !isDigit(statusLine[10]) || !isDigit(statusLine[11]) ||
        (statusLine.size() > 12 && statusLine[12] != ' '))
        return false;
    const int status =
        (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        // The first colon splits the line, so "Host: a:80" is stored as "host" with the value
        // "a:80".
        out.fields[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    // Set only after the last field line has passed: on a false return status is still 0, though
    // fields may already hold entries.
    out.status = status;
    return true;
}

bool fieldHasToken(const std::string& value, std::string_view token) {
    std::string_view rest = value;
    const std::string wanted = lower(token);
    // With "keep-alive, Upgrade" and "upgrade", the first pass compares "keep-alive", the second
    // the trimmed, lower-cased "upgrade" and matches.
    while (true) {
        auto comma = rest.find(',');
        if (lower(trim(rest.substr(0, comma))) == wanted) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace quorvane
