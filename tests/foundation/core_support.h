#pragma once
// Helpers shared by the core foundation tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Data/bytes.h"
#include "paths/paths.h"
#include "testkit.h"

namespace core_test {

// A fresh private folder; every per-user path of the process points into it.
inline std::string useFreshRoot(const char* prefix)
{
    return testkit::useFreshRoot(prefix);
}

// Points the paths at a private folder before the first test runs (not at static
// initialisation, when the paths module may not be ready yet).
class PrivateRoot : public ::testing::Environment {
public:
    explicit PrivateRoot(const char* prefix) : prefix_(prefix) {}
    void SetUp() override { root = useFreshRoot(prefix_); }
    std::string root;

private:
    const char* prefix_;
};

// Bytes from hex text; spaces are ignored.
template <typename Out>
Out fromHex(const std::string& text)
{
    Out out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case hex text with a space between bytes.
template <typename In>
std::string toHex(const In& in)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(d[in[i] >> 4]);
        out.push_back(d[in[i] & 15]);
    }
    return out;
}

}  // namespace core_test
