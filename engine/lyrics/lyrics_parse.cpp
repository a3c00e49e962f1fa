/*
 * Reads the lyric streams of a media item, ranks them, turns a fetched body into Lyrics and finds
 * the line for a playback time. parseLyricsAuto picks the JSON or the LRC parser by the first
 * character that is not blank. Both parsers clear the output, build in a local object and move it
 * over only on success, so a failure leaves empty lyrics. A time of -1 means unknown, and
 * lineAtTime depends on that.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/lyrics/lyrics.h"
#include "engine/state/tolerant_json.h"

namespace player {

namespace {

constexpr const char* kLocalMediaProvider = "com.plexapp.agents.localmedia";

// A missing member and one of another type both read as an empty string, so callers cannot tell
// them apart.
std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The elements of object[key] when it is an array; nothing otherwise.
const nlohmann::json& arrayMember(const nlohmann::json& object, const char* key) {
    // Static, so the returned reference stays valid when there is no array; otherwise it points
    // into the caller's object and lives only as long as that.
    static const nlohmann::json kEmpty = nlohmann::json::array();
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : kEmpty;
}

// C's atoi, without its undefined behaviour on overflow: leading white space, a sign and
// digits, saturated to the 32-bit range; 0 when the text does not start with a number.
long long leadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    // Capping at each digit keeps v * 10 + 9 well inside long long, however many digits follow:
    // "99999999999" gives 2147483647.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<long long>(v * 10 + (text[i] - '0'), INT_MAX);
    return negative ? -v : v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether line i holds t (its start is known and t lies before the next start or its end).
bool lineContains(const std::vector<LyricLine>& lines, size_t i, std::int32_t t) {
    const LyricLine& line = lines[i];
    if (line.startMs < 0 || t < line.startMs) return false;
    // A known next start overrides this line's own end, so there is no gap between them: a line
    // from 1000 to 2000 followed by one at 5000 is still active at 3000. Only a line without such
    // a successor uses its end, and with no end it stays active for good.
    if (i + 1 < lines.size() && lines[i + 1].startMs >= 0) return t < lines[i + 1].startMs;
    return line.endMs < 0 || t < line.endMs;
}

}  // namespace

std::uint8_t lyricsProviderKind(const std::string& provider) {
    if (provider.empty()) return kLyricsProviderNone;
    // The match is exact, so any other provider name counts as remote and its lyrics wait for the
    // host to ask.
    return provider == kLocalMediaProvider ? kLyricsProviderLocal : kLyricsProviderRemote;
}

std::vector<LyricStreamRef> findLyricStreams(const nlohmann::json& item) {
    using lyrics_detail::jsonFlag;
    using lyrics_detail::jsonIdString;
    using lyrics_detail::jsonInt;
    std::vector<LyricStreamRef> out;
    if (!item.is_object()) return out;
    // Flattens all media, parts and streams into one list in document order. A level that is
    // missing or mistyped reads as an empty array, so the loops need no checks of their own.
    for (const auto& media : arrayMember(item, "Media")) {
        for (const auto& part : arrayMember(media, "Part")) {
            for (const auto& stream : arrayMember(part, "Stream")) {
                if (!stream.is_object() || jsonInt(stream, "streamType", 0) != 4) continue;
                LyricStreamRef ref;
                ref.id = jsonIdString(stream, "id");
                ref.key = stringMember(stream, "key");
                ref.provider = stringMember(stream, "provider");
                ref.format = stringMember(stream, "format");
                if (ref.format.empty()) ref.format = stringMember(stream, "codec");
                ref.timed = jsonFlag(stream, "timed");
                ref.minLines = jsonInt(stream, "minLines", 0);
                ref.providerKind = lyricsProviderKind(ref.provider);
                // The key is what gets fetched, so a stream without one is useless as a candidate.
                // The move comes last because the provider is read just above.
                if (!ref.key.empty()) out.push_back(std::move(ref));
            }
        }
    }
    return out;
}

int lyricStreamScore(const LyricStreamRef& stream) {
    // Local timed scores 6, local untimed 4, other timed 2 and other untimed 0, so being local
    // outweighs being timed.
    return (stream.timed ? 2 : 0) + (stream.providerKind == kLyricsProviderLocal ? 4 : 0);
}

const LyricStreamRef* nextLyricStream(const std::vector<LyricStreamRef>& candidates,
                                      const std::vector<std::string>& triedIds, bool allowRemote) {
    // Returns a pointer into candidates, valid only while that vector is unchanged, or null when
    // nothing is left. Streams that share an id count as tried together, and the strict comparison
    // below lets the earlier of two equal scores win.
    const LyricStreamRef* best = nullptr;
    for (const auto& c : candidates) {
        if (std::find(triedIds.begin(), triedIds.end(), c.id) != triedIds.end()) continue;
        if (!allowRemote && c.providerKind == kLyricsProviderRemote) continue;
        if (!best || lyricStreamScore(c) > lyricStreamScore(*best)) best = &c;
    }
    return best;
}

bool parseLyricsJson(const nlohmann::json& json, Lyrics& lyrics) {
    using lyrics_detail::jsonInt;
    lyrics = Lyrics{};
    if (!json.is_object()) return false;
    auto container = json.find("MediaContainer");
    // The "MediaContainer" wrapper is optional; without it the entries are looked up at the top
    // level.
    const nlohmann::json& root =
        container != json.end() && container->is_object() ? *container : json;
    auto entries = root.find("Lyrics");
    if (entries == root.end()) return false;
    const nlohmann::json* entry = nullptr;
    if (entries->is_array() && !entries->empty()) {
        // Only the first entry of an array is read; further ones are ignored.
        entry = &entries->front();
    } else if (entries->is_object()) {
        entry = &*entries;
    }
    if (!entry || !entry->is_object()) return false;
    Lyrics out;
    out.provider = stringMember(*entry, "provider");
    out.author = stringMember(*entry, "author");
    out.by = stringMember(*entry, "by");
    out.minLines = jsonInt(*entry, "minLines", 0);
    out.providerKind = lyricsProviderKind(out.provider);
    for (const auto& element : arrayMember(*entry, "Line")) {
        if (!element.is_object()) continue;
        LyricLine line;
        line.startMs = jsonInt(element, "startOffset", -1);
        line.endMs = jsonInt(element, "endOffset", -1);
        for (const auto& span : arrayMember(element, "Span")) {
            if (!span.is_object()) continue;
            // Spans are joined with nothing between them, so spaces must come from the span texts.
            line.text += stringMember(span, "text");
        }
        if (line.startMs >= 0) out.timed = true;
        // A line without text is kept, so it can blank the display for its time.
        out.lines.push_back(std::move(line));
    }
    if (out.lines.empty()) return false;
    if (out.timed) {
        // Gives untimed lines the start of the line before them, or 0 at the top: -1, 1000, -1,
        // 4000 becomes 0, 1000, 1000, 4000. Wholly untimed lyrics keep -1.
        std::int32_t running = 0;
        for (auto& line : out.lines) {
            if (line.startMs < 0) {
                line.startMs = running;
            } else {
                running = line.startMs;
            }
        }
    }
    lyrics = std::move(out);
    return true;
}

bool parseLyricsLrc(const std::string& text, Lyrics& lyrics) {
    lyrics = Lyrics{};
    if (text.empty()) return false;
    Lyrics out;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        std::vector<std::int32_t> times;
        size_t pos = 0;
        // A line may carry several leading tags: "[00:10.00][00:50.00]Hello" gives the same text
        // at 10000 and at 50000. A bracket that is never closed stays part of the text.
        while (pos < line.size() && line[pos] == '[') {
            const size_t close = line.find(']', pos + 1);
            if (close == std::string::npos) break;
            const std::string content = line.substr(pos + 1, close - pos - 1);
            const std::int32_t ms = lyrics_detail::parseLrcTimestamp(content);
            if (ms >= 0) {
                times.push_back(ms);
            } else {
                // A tag that is no timestamp is cut from the text. Only "au" and "by" are stored,
                // a later one replacing an earlier one.
                const size_t colon = content.find(':');
                if (colon != std::string::npos) {
                    const std::string name = content.substr(0, colon);
                    const std::string value = lyrics_detail::trim(content.substr(colon + 1));
                    if (name == "au") out.author = value;
                    if (name == "by") out.by = value;
                }
            }
            pos = close + 1;
        }
        // Trimming also removes the carriage return left by CRLF line ends.
        const std::string rest = lyrics_detail::trim(line.substr(pos));
        if (times.empty()) {
            if (!rest.empty()) out.lines.push_back(LyricLine{rest, -1, -1});
        } else {
            for (std::int32_t t : times) out.lines.push_back(LyricLine{rest, t, -1});
            out.timed = true;
        }
        if (end == text.size()) break;
        begin = end + 1;
    }
    if (out.lines.empty()) return false;
    if (out.timed) {
        // Stable, so lines with the same start keep their order in the text. Untimed lines, at -1,
        // move to the front.
        std::stable_sort(
            out.lines.begin(), out.lines.end(),
            [](const LyricLine& a, const LyricLine& b) { return a.startMs < b.startMs; });
        // Each line ends where the next starts: starts 1000 and 4000 give ends 4000 and -1, so the
        // last line has no known end.
        for (size_t i = 0; i + 1 < out.lines.size(); ++i)
            out.lines[i].endMs = out.lines[i + 1].startMs;
    }
    lyrics = std::move(out);
    return true;
}

bool parseLyricsAuto(const std::string& body, Lyrics& lyrics) {
    lyrics = Lyrics{};
    size_t i = 0;
    while (i < body.size() && isBlank(body[i])) ++i;
    // Markup is refused here because the LRC parser accepts any text and would show an XML or HTML
    // reply as lyrics.
    if (i == body.size() || body[i] == '<') return false;
    if (body[i] == '{') {
        nlohmann::json doc = jsonParseRaw(body);
        // The empty object has no "Lyrics" member, so parseLyricsJson returns false for it.
        if (!doc.is_object() && !doc.is_array()) doc = nlohmann::json::object();
        return parseLyricsJson(doc, lyrics);
    }
    return parseLyricsLrc(body, lyrics);
}

std::int32_t Lyrics::lineAtTime(std::int32_t timeMs, std::int32_t hint) const {
    if (!timed || lines.empty()) return -1;
    const auto n = static_cast<std::int32_t>(lines.size());
    // In steady playback the answer is mostly the hinted line or the one after it, which avoids
    // the search. A hint out of range is ignored.
    if (hint >= 0 && hint < n) {
        if (lineContains(lines, static_cast<size_t>(hint), timeMs)) return hint;
        if (hint + 1 < n && lineContains(lines, static_cast<size_t>(hint) + 1, timeMs))
            return hint + 1;
    }
    // Lines are in start order once their untimed ones (start -1) are counted as later than
    // any time; LRC sorts those untimed lines first, so they are skipped past, not bisected.
    size_t lo = 0;
    while (lo < lines.size() && lines[lo].startMs < 0) ++lo;
    size_t hi = lines.size();  // the first line starting after timeMs, in [lo, size]
    size_t a = lo;
    while (a < hi) {
        const size_t mid = a + (hi - a) / 2;
        if (lines[mid].startMs >= 0 && lines[mid].startMs <= timeMs) {
            a = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The time lies before the first timed line.
    if (a == lo) return -1;
    const size_t found = a - 1;
    return lineContains(lines, found, timeMs) ? static_cast<std::int32_t>(found) : -1;
}

namespace lyrics_detail {

std::int32_t parseLrcTimestamp(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return -1;
    // Requiring digits before the colon keeps tags such as "by:Name" from being read as times.
    for (size_t i = 0; i < colon; ++i)
        if (text[i] < '0' || text[i] > '9') return -1;
    const long long minutes = leadingNumber(text.substr(0, colon));
    const std::string rest = text.substr(colon + 1);
    const size_t sep = rest.find_first_of(".:");
    long long total = 0;
    if (sep != std::string::npos) {
        const long long seconds = leadingNumber(rest.substr(0, sep));
        const std::string fraction = rest.substr(sep + 1);
        long long f = leadingNumber(fraction);
        // Scales tenths and hundredths to milliseconds: "01:02.5" and "01:02.50" both give 62500,
        // and "01:02.345" gives 62345.
        if (fraction.size() == 1) {
            f *= 100;
        } else if (fraction.size() == 2) {
            f *= 10;
        }
        total = minutes * 60000 + seconds * 1000 + f;
    } else {
        total = minutes * 60000 + leadingNumber(rest) * 1000;
    }
    // A time beyond the 32-bit range is no timestamp a track can have.
    if (total < 0 || total > INT_MAX) return -1;
    return static_cast<std::int32_t>(total);
}

std::string trim(const std::string& text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && isBlank(text[a])) ++a;
    while (b > a && isBlank(text[b - 1])) --b;
    return text.substr(a, b - a);
}

}  // namespace lyrics_detail

}  // namespace player
