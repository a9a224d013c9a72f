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

namespace cryptotest {

inline std::vector<unsigned char> hex(const std::string& text)
{
    std::vector<unsigned char> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces and separators
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex text");
    return out;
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

// A temporary folder removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kelvanor-crypto-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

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
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace cryptotest
