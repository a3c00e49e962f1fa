/*
 * Compares text by its canonical Unicode form and cuts the host out of an address with plain
 * string searches, without validating it.
 */
#include "app/shell/text_rules.h"

#include <glib.h>

namespace vorlind::text_rules {

namespace {

std::string composed(const std::string& s) {
    gchar* n = g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFC);
    if (n == nullptr) return s;  // not UTF-8: compared as bytes
    std::string out(n);
    g_free(n);
    return out;
}

}  // namespace

bool sameUnicodeText(const std::string& a, const std::string& b) {
    if (a == b) return true;
    // "e" followed by U+0301 composes to U+00E9, so both spellings compare equal.
    return composed(a) == composed(b);
}

std::string hostOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    // Cutting the path first keeps an '@' inside it from being taken for the user part:
    // "me@host:443/a@b" becomes "me@host:443", then "host:443". A port stays.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return rest;
}

}  // namespace vorlind::text_rules
