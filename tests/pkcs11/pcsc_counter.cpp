// A stand-in for libpcsclite.so.1 that counts the calls made through it and hands
// each on to the real library. A test points the card library's PC/SC reader at it
// (MW_ReaderPCSC::setLibraryPath) and reads the counts with kelvanorPcscCalls: every
// call is one request to the reader service.
#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kNames[] = {
    "SCardEstablishContext", "SCardReleaseContext",   "SCardIsValidContext", "SCardConnect", "SCardReconnect",
    "SCardDisconnect",       "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus",  "SCardGetStatusChange",
    "SCardControl",          "SCardTransmit",         "SCardListReaders",    "SCardCancel",  "SCardFreeMemory"};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
std::atomic<unsigned long> g_calls[kCount];

size_t indexOf(const char* name)
{
    for (size_t i = 0; i < kCount; ++i)
        if (std::strcmp(kNames[i], name) == 0) return i;
    std::abort();
}

// The real function of that name, counted.
template <typename F>
F counted(const char* name)
{
    static void* real = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!real) std::abort();
    g_calls[indexOf(name)]++;
    return reinterpret_cast<F>(dlsym(real, name));
}

}  // namespace

#define KELVANOR_FORWARD(name, params, args)           \
    extern "C" LONG name params                        \
    {                                                  \
        return counted<decltype(&::name)>(#name) args; \
    }

KELVANOR_FORWARD(SCardEstablishContext, (DWORD s, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT c), (s, r1, r2, c))
KELVANOR_FORWARD(SCardReleaseContext, (SCARDCONTEXT c), (c))
KELVANOR_FORWARD(SCardIsValidContext, (SCARDCONTEXT c), (c))
KELVANOR_FORWARD(SCardConnect, (SCARDCONTEXT c, LPCSTR r, DWORD m, DWORD p, LPSCARDHANDLE h, LPDWORD a),
                 (c, r, m, p, h, a))
KELVANOR_FORWARD(SCardReconnect, (SCARDHANDLE h, DWORD m, DWORD p, DWORD i, LPDWORD a), (h, m, p, i, a))
KELVANOR_FORWARD(SCardDisconnect, (SCARDHANDLE h, DWORD d), (h, d))
KELVANOR_FORWARD(SCardBeginTransaction, (SCARDHANDLE h), (h))
KELVANOR_FORWARD(SCardEndTransaction, (SCARDHANDLE h, DWORD d), (h, d))
KELVANOR_FORWARD(SCardStatus, (SCARDHANDLE h, LPSTR n, LPDWORD nl, LPDWORD s, LPDWORD p, LPBYTE a, LPDWORD al),
                 (h, n, nl, s, p, a, al))
KELVANOR_FORWARD(SCardGetStatusChange, (SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* r, DWORD n), (c, t, r, n))
KELVANOR_FORWARD(SCardControl, (SCARDHANDLE h, DWORD code, LPCVOID in, DWORD il, LPVOID out, DWORD ol, LPDWORD got),
                 (h, code, in, il, out, ol, got))
KELVANOR_FORWARD(SCardTransmit,
                 (SCARDHANDLE h, const SCARD_IO_REQUEST* sp, LPCBYTE in, DWORD il, SCARD_IO_REQUEST* rp, LPBYTE out,
                  LPDWORD ol),
                 (h, sp, in, il, rp, out, ol))
KELVANOR_FORWARD(SCardListReaders, (SCARDCONTEXT c, LPCSTR g, LPSTR r, LPDWORD rl), (c, g, r, rl))
KELVANOR_FORWARD(SCardCancel, (SCARDCONTEXT c), (c))
KELVANOR_FORWARD(SCardFreeMemory, (SCARDCONTEXT c, LPCVOID m), (c, m))

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// Calls of the function `name` since the last reset; all requests for a null name
// (SCardFreeMemory only frees what the library allocated: no request).
unsigned long kelvanorPcscCalls(const char* name)
{
    if (name) return g_calls[indexOf(name)];
    unsigned long all = 0;
    for (size_t i = 0; i < kCount; ++i)
        if (std::strcmp(kNames[i], "SCardFreeMemory") != 0) all += g_calls[i];
    return all;
}

const char* kelvanorPcscName(unsigned i)
{
    return i < kCount ? kNames[i] : nullptr;
}

void kelvanorPcscReset()
{
    for (auto& c : g_calls) c = 0;
}
}
