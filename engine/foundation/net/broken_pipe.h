#pragma once

namespace player::net {

// Peers hang up at any moment; a write to such a socket must come back as an error, not end
// the process with SIGPIPE (libuv writes with plain write(), so MSG_NOSIGNAL is no help).
// Sets SIGPIPE to ignored once, unless the program installed a handler of its own.
void ignoreBrokenPipes();

}  // namespace player::net
