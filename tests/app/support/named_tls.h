#pragma once

#include <string>
#include <vector>

#include "tests/support/standin.h"

namespace vtest {

// Like makeTestTls, but the server certificate is valid for the given subject alternative
// names only ("DNS:*.abc.plex.direct", "IP:127.0.0.1"); its CA is new as well. False when
// openssl failed.
bool makeNamedTestTls(const std::string& dir, const std::string& name,
                      const std::vector<std::string>& altNames, TestTls& out);

}  // namespace vtest
