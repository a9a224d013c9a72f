/*
 * Turns reader numbers and port names into the TCP ports of the current run, and back. vpcdPort,
 * vpcdPortFor and rigReaderOf all build on vpcdPortBase; a base of 0 means no usable rig, which
 * vpcdPort hands on as port 0, while rigReaderOf then knows the named ports alone.
 */
#include "rig.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace testkit {

namespace {

// A port number as the rig writes it; 0 for anything else.
uint16_t parsePort(std::string_view text)
{
    // Five digits at most, so the sum below cannot overflow.
    if (text.empty() || text.size() > 5) return 0;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // The ports of all the readers must fit, not just the first: 65532 passes because its last
    // reader gets 65535, while 65533 gives 0.
    return value > 0 && value + kRigReaders - 1 <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

uint16_t vpcdPortBase()
{
    // A value that is set but malformed gives 0; it does not fall back to rig.env.
    if (const char* base = std::getenv("KELVANOR_VPCD_PORT_BASE"); base && *base) return parsePort(base);
    const char* state = std::getenv("KELVANOR_RIG_STATE");
    if (!state || !*state) return kRigFirstNamedPort;
    std::ifstream in(std::string(state) + "/rig.env");
    const std::string_view key = "KELVANOR_VPCD_PORT_BASE=";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0) return parsePort(std::string_view(line).substr(key.size()));
    }
    return 0;
}

uint16_t vpcdPort(unsigned reader)
{
    const uint16_t base = vpcdPortBase();
    if (reader >= kRigReaders || base == 0) return 0;
    return static_cast<uint16_t>(base + reader);
}

uint16_t vpcdPortFor(uint16_t port)
{
    // With a base of 40000, 35965 becomes 40002.
    if (port < kRigFirstNamedPort || port >= kRigFirstNamedPort + kRigReaders) return port;
    return vpcdPort(port - kRigFirstNamedPort);
}

int rigReaderOf(uint16_t port)
{
    if (port >= kRigFirstNamedPort && port < kRigFirstNamedPort + kRigReaders) return port - kRigFirstNamedPort;
    const uint16_t base = vpcdPortBase();
    if (base != 0 && port >= base && port < base + kRigReaders) return port - base;
    return -1;
}

std::string rigReaderName(unsigned reader)
{
    static const char* const names[kRigReaders] = {"Virtual PCD 00 00", "Virtual PCD 00 01", "Virtual PCD 2 00 00",
                                                   "Virtual PCD 2 00 01"};
    return reader < kRigReaders ? names[reader] : std::string();
}

}  // namespace testkit
