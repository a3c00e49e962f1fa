#pragma once

#include <cstddef>
#include <string_view>

namespace player {

// Makes text from outside (a query value, a peer's name, a file's title) safe to put into
// one log line: every control character but the tab, and every C1 control written in
// UTF-8, becomes a visible escape ("\n", "\r", "\x1b", "\xc2\x9b"), so no text can end a
// line, forge the next one or drive the terminal. Everything else is copied as it is.
// Writes at most capacity - 1 characters and a terminating NUL into `out` (an escape that
// does not fit whole is left out) and returns the characters written; no allocation.
std::size_t escapeControlCharacters(std::string_view text, char* out, std::size_t capacity);

}  // namespace player
