#pragma once
// Helpers shared by the pkcs15 tests.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include "testkit.h"
#include <openssl/pem.h>

using bytes = std::vector<unsigned char>;

inline bytes fixture(const std::string& name)
{
    std::ifstream in(std::string(PKCS15_FIXTURES) + "/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bytes unhex(const std::string& text)
{
    return testkit::hex(text);
}

inline std::string hex(const bytes& data)
{
    return testkit::toHex(data);
}

// A private key of the fixtures, parsed by OpenSSL.
inline EVP_PKEY* fixtureKey(const std::string& name)
{
    std::string path = std::string(PKCS15_FIXTURES) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// Output of a shell command (the openssl command line as an independent check).
inline std::string run(const std::string& command)
{
    std::string out;
    testkit::run(command + " 2>/dev/null", &out);
    return out;
}
