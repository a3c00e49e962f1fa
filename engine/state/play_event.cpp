/*
 * Turns a play event into one JSON line of limited length and reads such a line back. Writing
 * renders the whole line and, while it is too long, renders it again with shorter texts; reading
 * is lenient and falls back to defaults member by member.
 */
#include "engine/state/play_event.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"

namespace player {

namespace {

std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string cut(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out; if it continues a character, the cut moves back. "aé"
    // is 61 C3 A9, so a limit of 2 gives "a".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string line(const PlayEvent& e, std::size_t textLimit) {
    std::string out = "{\"k\":" + quoted(cut(e.key, textLimit));
    out += ",\"t\":" + std::to_string(static_cast<int>(e.type));
    out += ",\"ti\":" + quoted(cut(e.title, textLimit));
    out += ",\"pt\":" + quoted(cut(e.parentTitle, textLimit));
    out += ",\"gt\":" + quoted(cut(e.grandparentTitle, textLimit));
    out += ",\"th\":" + quoted(cut(e.thumb, textLimit));
    out += ",\"v\":" + std::to_string(e.viewedAt) + "}";
    return out;
}

}  // namespace

std::string serializeEvent(const PlayEvent& event) {
    // Escaping can grow a text up to six times, so shorten until the whole line fits.
    std::size_t limit = kMaxHistoryLineBytes;
    std::string out = line(event, limit);
    while (out.size() > kMaxHistoryLineBytes && limit > 0) {
        // The limit applies to each text separately: two plain titles of 600 bytes stay whole at
        // 1023, are still too long together at 511, and fit at 255. At 0 all texts are empty, so
        // the loop ends.
        limit = limit / 2;
        out = line(event, limit);
    }
    return out;
}

PlayEvent parseEventLine(std::string_view text) {
    PlayEvent e;
    const nlohmann::json doc = jsonParseRaw(std::string(text));
    // A broken line gives an empty key, by which the history loader drops it.
    if (!doc.is_object()) return e;
    auto str = [&doc](const char* key, std::string& out) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_string()) out = it->get<std::string>();
    };
    str("k", e.key);
    str("ti", e.title);
    str("pt", e.parentTitle);
    str("gt", e.grandparentTitle);
    str("th", e.thumb);
    auto t = doc.find("t");
    if (t != doc.end() && t->is_number_integer()) {
        const auto v = t->get<std::int64_t>();
        if (v >= 0 && v <= 255) e.type = static_cast<MetadataType>(v);
    }
    auto v = doc.find("v");
    if (v != doc.end() && v->is_number_integer()) {
        // A stored value above INT64_MAX would turn negative in the signed read, so it is capped.
        e.viewedAt = v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX
                         ? INT64_MAX
                         : v->get<std::int64_t>();
    }
    return e;
}

}  // namespace player
