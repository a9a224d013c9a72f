#pragma once
// Certificates made by the openssl CLI for the Sarv tests.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sarvcli {

using bytes = std::vector<uint8_t>;

// A certificate made by the openssl CLI over a fresh P-256 key, DER.
inline bytes cliCertificate(const std::string& dir)
{
    const std::string out = dir + "/reset.der";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=reset "
        "-days 1 -keyout /dev/null -outform DER -out " +
        out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A certificate over the public key `spki` (DER), issued by a CLI-made authority.
inline bytes cliCertificateOver(const std::string& dir, const bytes& spki)
{
    const std::string pub = dir + "/pub.der", ca = dir + "/ca.pem", out = dir + "/over.der";
    {
        std::ofstream f(pub, std::ios::binary);
        f.write(reinterpret_cast<const char*>(spki.data()), static_cast<std::streamsize>(spki.size()));
    }
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
        "-days 1 -keyout " +
        ca + " -out " + dir +
        "/ca.crt 2>/dev/null && "
        "openssl x509 -new -subj /CN=card -days 1 -force_pubkey " +
        pub + " -key " + ca + " -outform DER -out " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace sarvcli
