/*
 * Runs the openssl command line to make a new CA and a server certificate signed by it, leaving
 * the files in the caller's directory. The paths are stored in the result before openssl runs, so
 * they are set even when false is returned. The CA certificate is also read back as text.
 */
#include "tests/app/support/named_tls.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtest {

namespace {

bool quietly(const std::string& command) {
    const std::string full = command + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

}  // namespace

bool makeNamedTestTls(const std::string& dir, const std::string& name,
                      const std::vector<std::string>& altNames, TestTls& out) {
    const std::string base = dir + "/" + name;
    out.caCertFile = base + "-ca.pem";
    out.serverCertFile = base + "-server.pem";
    out.serverKeyFile = base + "-server.key";
    const std::string caKey = base + "-ca.key";
    const std::string csr = base + "-server.csr";
    const std::string ext = base + "-server.ext";
    {
        std::string names;
        for (const auto& n : altNames) names += (names.empty() ? "" : ",") + n;
        // The enclosing block closes this stream, so the extensions are on disk before openssl
        // reads them.
        std::ofstream e(ext);
        e << "subjectAltName=" << names
          << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    }
    // Each command needs the files of the one before, and && stops at the first failure. -nodes
    // leaves the keys unencrypted, so no passphrase is asked for.
    const bool ok = quietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
                            " test CA' -keyout '" + caKey + "' -out '" + out.caCertFile + "'") &&
                    quietly("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + name +
                            " server' -keyout '" + out.serverKeyFile + "' -out '" + csr + "'") &&
                    quietly("openssl x509 -req -in '" + csr + "' -CA '" + out.caCertFile +
                            "' -CAkey '" + caKey + "' -CAcreateserial -days 2 -extfile '" + ext +
                            "' -out '" + out.serverCertFile + "'");
    if (!ok) return false;
    std::ifstream in(out.caCertFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.caPem = text.str();
    return !out.caPem.empty();
}

}  // namespace vtest
