// Small helpers of the command-set tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using ByteVec = std::vector<unsigned char>;

// "00 A4 04 00" / "00a40400" -> bytes (spaces ignored).
inline ByteVec hexBytes(const std::string& text)
{
    ByteVec out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hexText(const ByteVec& bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(d[bytes[i] >> 4]);
        s.push_back(d[bytes[i] & 0x0F]);
    }
    return s;
}

// Canonical spacing of a hex text, for comparisons.
inline std::string normHex(const std::string& text)
{
    return hexText(hexBytes(text));
}

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kelvanor-cardcmd-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const ByteVec& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; returns its exit status and puts stdout+stderr into `output`.
inline int runCommand(const std::string& command, std::string* output = nullptr)
{
    FILE* p = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
