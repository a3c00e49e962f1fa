#pragma once

#include <memory>
#include <string>

typedef void CURL;

namespace platform {

// Where the public root certificates come from: Debian's ca-certificates bundle.
inline constexpr const char* kSystemCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

// The public root certificates in PEM form, read once per process on first use. Empty when
// the file is missing, in which case every TLS peer fails verification.
std::shared_ptr<const std::string> systemCaBundle();

// The public roots followed by `extraPem` (further trusted certificates, for example a
// private or test authority); the public roots alone when `extraPem` is empty.
std::shared_ptr<const std::string> caBundleWith(const std::string& extraPem);

// Turns peer and host-name verification on and makes `bundle` the only authority curl
// trusts: the system bundle by its file, any other as an in-memory authority read in place
// (the caller keeps `bundle` alive as long as the handle uses it).
void applyCaBundle(CURL* easy, const std::string& bundle);

}  // namespace platform
