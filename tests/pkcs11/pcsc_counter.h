#pragma once
// The counts of the counting stand-in of libpcsclite (pcsc_counter.cpp): a test points
// the card library's PC/SC reader at PCSC_COUNTER_LIBRARY and reads here how many
// requests of each kind the reader service got.
#include <dlfcn.h>

#include <map>
#include <string>

struct PcscCounter {
    PcscCounter()
    {
        void* lib = dlopen(PCSC_COUNTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        calls = reinterpret_cast<unsigned long (*)(const char*)>(dlsym(lib, "kelvanorPcscCalls"));
        reset = reinterpret_cast<void (*)()>(dlsym(lib, "kelvanorPcscReset"));
        named = reinterpret_cast<const char* (*)(unsigned)>(dlsym(lib, "kelvanorPcscName"));
    }
    // The calls made since the last reset, by name (those made at least once).
    std::map<std::string, unsigned long> byName() const
    {
        std::map<std::string, unsigned long> out;
        for (unsigned i = 0; named && named(i); ++i) {
            if (unsigned long n = calls(named(i))) out[named(i)] = n;
        }
        return out;
    }
    unsigned long (*calls)(const char*) = nullptr;
    void (*reset)() = nullptr;
    // The name of the i-th counted function, null past the last.
    const char* (*named)(unsigned) = nullptr;
};

inline PcscCounter& pcscCounter()
{
    static PcscCounter c;
    return c;
}

// "SCardTransmit=3 SCardConnect=1 ..." for a failure message.
inline std::string describe(const std::map<std::string, unsigned long>& counts)
{
    std::string out;
    for (const auto& entry : counts) out += entry.first + "=" + std::to_string(entry.second) + " ";
    return out;
}
