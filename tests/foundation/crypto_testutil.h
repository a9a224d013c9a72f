#pragma once
// Small helpers shared by the crypto and helper tests: hex conversion, a private
// temporary folder and running the openssl command line tool.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit.h"

namespace cryptotest {

inline std::vector<unsigned char> hex(const std::string& text)
{
    return testkit::hex(text);
}

inline std::string toHex(const std::vector<unsigned char>& v)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

inline std::vector<unsigned char> bytesOf(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

using testkit::TempDir;

inline std::string opensslCli()
{
    const char* env = getenv("OPENSSL_CLI");
    return env != nullptr && *env != '\0' ? env : "openssl";
}

// Runs `openssl <args>` through the shell; true when it exits with 0.
inline bool openssl(const std::string& args)
{
    std::string cmd = opensslCli() + " " + args + " 2>/dev/null";
    int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Output of `openssl <args>` on stdout, empty on failure.
inline std::vector<unsigned char> opensslOutput(const std::string& args)
{
    std::vector<unsigned char> out;
    std::string cmd = opensslCli() + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0) out.clear();
    return out;
}

inline void writeFile(const std::string& path, const std::vector<unsigned char>& data)
{
    testkit::writeFile(path, data);
}

inline std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace cryptotest
