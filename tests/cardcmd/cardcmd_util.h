// Small helpers of the command-set tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "testkit.h"

using ByteVec = std::vector<unsigned char>;

// "00 A4 04 00" / "00a40400" -> bytes (spaces ignored).
inline ByteVec hexBytes(const std::string& text)
{
    return testkit::hex(text);
}

inline std::string hexText(const ByteVec& bytes)
{
    return testkit::toHex(bytes);
}

// Canonical spacing of a hex text, for comparisons.
inline std::string normHex(const std::string& text)
{
    return hexText(hexBytes(text));
}

using testkit::TempDir;

inline void writeFile(const std::string& path, const ByteVec& data)
{
    testkit::writeFile(path, data);
}

// Runs a shell command; returns its exit status and puts stdout+stderr into `output`.
inline int runCommand(const std::string& command, std::string* output = nullptr)
{
    return testkit::run(command, output);
}
