#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvane {

// The status line and header fields of an HTTP/1.1 reply head (everything before the blank
// line), as a peer sent it to one of the mesh's clients.
struct ReplyHead {
    int status = 0;                             // 0 when the status line is malformed
    std::map<std::string, std::string> fields;  // lower-case names, trimmed values; last wins
    // The field's value, empty when absent.
    const std::string& field(const std::string& lowerName) const;
};

// False when the status line is not exactly "HTTP/1.x NNN ..." or a field line has no colon.
bool parseReplyHead(std::string_view head, ReplyHead& out);

// True when a comma-separated field value holds `token` (case-insensitive), e.g. "Upgrade".
bool fieldHasToken(const std::string& value, std::string_view token);

}  // namespace quorvane
