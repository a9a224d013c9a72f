// The scripted PC/SC library (see fake_pcsc.h).
#define PCSC_API __attribute__((visibility("default")))
#include "fake_pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
// The SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW macros of pcsc-lite expand to the addresses of
// these objects, so a replacement library has to export them as well.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

// Unescaped this reads \\?PnP?\Notification, the pseudo reader name that PC/SC callers poll to
// learn of added or removed readers.
constexpr const char* kPnpName = "\\\\?PnP?\\Notification";

struct Fake {
    // Guards the fields below. find() and check() do not lock, so their callers must already hold
    // it.
    std::mutex mutex;
    // Reader name -> ATR of its card (empty: no card), in insertion order.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> readers;
    // Each entry pairs a result with the name of the reader to remove when it is delivered; an
    // empty name means none.
    std::deque<std::pair<LONG, std::string>> statusResults;
    // Results of the next card calls; they succeed when none is queued.
    std::deque<LONG> transmitResults, beginResults;
    // The handles that are valid now. Release, reset, a stop and a restart take handles out.
    std::set<SCARDCONTEXT> contexts;
    SCARDCONTEXT nextContext = 0x1000;
    SCARDHANDLE nextCard = 0x2000;
    bool running = true;
    unsigned established = 0;
    unsigned statusCalls = 0;

    auto find(const std::string& name)
    {
        return std::find_if(readers.begin(), readers.end(), [&](const auto& r) { return r.first == name; });
    }
    // A stopped service wins over a bad handle. SCARD_S_SUCCESS is 0, which lets callers write "if
    // (LONG rv = check(ctx)) return rv".
    LONG check(SCARDCONTEXT ctx) const
    {
        if (!running) return SCARD_E_NO_SERVICE;
        return contexts.count(ctx) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    }
};

// Reads two digits at a time, so "3B8F" gives the bytes 3B 8F and a single trailing digit is
// dropped. Writing the bound as i + 1 keeps it right for an empty string, where size() - 1 would
// wrap. std::stoi throws on a pair that does not start with a number.
std::vector<unsigned char> fromHex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A process that loads the library in place of pcsc-lite (a tool run by a test)
// is scripted through its environment: FAKE_PCSC_STOPPED=1 for a stopped service,
// FAKE_PCSC_READERS="name=ATRHEX;name=" for readers (an empty ATR: no card).
void configureFromEnvironment(Fake& f)
{
    if (const char* stopped = std::getenv("FAKE_PCSC_STOPPED")) f.running = std::strcmp(stopped, "1") != 0;
    const char* readers = std::getenv("FAKE_PCSC_READERS");
    std::string list = readers ? readers : "";
    size_t pos = 0;
    // For "A=3B8F;B=" the first item ends at 6 and pos becomes 7. No further ';' is found, so end
    // is the size, 9; "B=" adds a reader without a card, and pos 10 ends the loop. Items without
    // '=' are skipped.
    while (pos < list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) f.readers.emplace_back(item.substr(0, eq), fromHex(item.substr(eq + 1)));
        pos = end + 1;
    }
}

Fake& fake()
{
    // Built once, on the first call into the library, so later changes to the environment have no
    // effect. It is never deleted and therefore still exists for calls made while the process
    // exits.
    static Fake* f = [] {
        Fake* made = new Fake;
        configureFromEnvironment(*made);
        return made;
    }();
    return *f;
}

}  // namespace

extern "C" {

// nextContext and nextCard keep counting, so a handle from before the reset cannot equal a new one
// and is answered as invalid. Readers taken from the environment are dropped too.
void fakePcscReset()
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.readers.clear();
    f.statusResults.clear();
    f.transmitResults.clear();
    f.beginResults.clear();
    f.contexts.clear();
    f.running = true;
    f.established = 0;
    f.statusCalls = 0;
}

void fakePcscSetReader(const char* name, const unsigned char* atr, size_t atrLen)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    // With atrLen 0 the range is empty, which makes a reader without a card.
    std::vector<unsigned char> card(atr, atr + atrLen);
    auto it = f.find(name);
    if (it == f.readers.end())
        f.readers.emplace_back(name, card);
    else
        it->second = card;
}

void fakePcscRemoveReader(const char* name)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.find(name);
    if (it != f.readers.end()) f.readers.erase(it);
}

// Nothing is removed yet: the reader stays listed until SCardGetStatusChange hands this result
// out.
void fakePcscQueueStatusResult(long result, const char* removeReader)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.statusResults.emplace_back(static_cast<LONG>(result), removeReader ? removeReader : "");
}

void fakePcscQueueTransmitResult(long result)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.transmitResults.push_back(static_cast<LONG>(result));
}

void fakePcscQueueBeginResult(long result)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.beginResults.push_back(static_cast<LONG>(result));
}

void fakePcscSetServiceRunning(int running)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.running = running != 0;
    // Starting the service again does not bring old contexts back; callers must establish new
    // ones.
    if (!f.running) f.contexts.clear();
}

void fakePcscRestartService()
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    // running is left alone, so a new context can be established at once.
    f.contexts.clear();
}

unsigned fakePcscEstablished()
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.established;
}

unsigned fakePcscStatusCalls()
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.statusCalls;
}

// ---- the PC/SC calls ----

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.running) return SCARD_E_NO_SERVICE;
    *context = f.nextContext++;
    f.contexts.insert(*context);
    // Counted after the service check, so failed attempts do not show.
    ++f.established;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    LONG rv = f.check(context);
    // A second release of the same handle finds it gone and answers SCARD_E_INVALID_HANDLE.
    if (rv == SCARD_S_SUCCESS) f.contexts.erase(context);
    return rv;
}

LONG SCardIsValidContext(SCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.check(context);
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR buffer, LPDWORD length)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (LONG rv = f.check(context)) return rv;
    if (f.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    // Builds a multi-string: each name with its terminator, then one more zero. Readers "AB" and
    // "C" take 3 + 2 + 1 = 6 bytes.
    std::string multi;
    for (auto& r : f.readers) multi += r.first + '\0';
    multi += '\0';
    // A null buffer asks for the size alone. Readers may change before the second call, so a
    // buffer that has become too small gets the new size with the error.
    if (buffer == nullptr) {
        *length = static_cast<DWORD>(multi.size());
        return SCARD_S_SUCCESS;
    }
    if (*length < multi.size()) {
        *length = static_cast<DWORD>(multi.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, multi.data(), multi.size());
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    ++f.statusCalls;
    // Queued results come before the context check, so they are delivered even for an invalid
    // context or a stopped service.
    if (!f.statusResults.empty()) {
        auto next = f.statusResults.front();
        f.statusResults.pop_front();
        auto it = f.find(next.second);
        if (it != f.readers.end()) f.readers.erase(it);
        // These two results also invalidate the contexts but leave running as it is: the next poll
        // with the old handle fails, while a new context can be had at once.
        if (next.first == SCARD_E_SERVICE_STOPPED || next.first == SCARD_E_NO_SERVICE) f.contexts.clear();
        return next.first;
    }
    if (LONG rv = f.check(context)) return rv;
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& rs = states[i];
        // The pseudo reader is not in the reader list and would end as unknown below. Its state is
        // echoed back, so it never reports a change.
        if (std::strcmp(rs.szReader, kPnpName) == 0) {
            rs.dwEventState = rs.dwCurrentState;
            continue;
        }
        auto it = f.find(rs.szReader);
        if (it == f.readers.end()) return SCARD_E_UNKNOWN_READER;
        const bool present = !it->second.empty();
        DWORD state = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        // Only the card bits are compared. A caller that passes SCARD_STATE_UNAWARE has neither
        // set and always sees a change; one that passes PRESENT after the card has gone gets EMPTY
        // with CHANGED.
        if ((rs.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) != state) {
            state |= SCARD_STATE_CHANGED;
            changed = true;
        }
        rs.dwEventState = state;
        // Cut to the size of the record's array. An empty ATR skips the copy, as data() may then
        // be null.
        rs.cbAtr = static_cast<DWORD>(std::min(it->second.size(), sizeof rs.rgbAtr));
        if (rs.cbAtr) std::memcpy(rs.rgbAtr, it->second.data(), rs.cbAtr);
    }
    // The call never waits, whatever timeout is given. The records are filled in even when it
    // answers SCARD_E_TIMEOUT.
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

// The requested share mode and protocols are ignored and T=1 is reported. The card handle is not
// recorded, so the calls that take one do not check it.
LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (LONG rv = f.check(context)) return rv;
    auto it = f.find(reader);
    if (it == f.readers.end()) return SCARD_E_UNKNOWN_READER;
    if (it->second.empty()) return SCARD_E_NO_SMARTCARD;
    *card = f.nextCard++;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD protocol)
{
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD)
{
    return SCARD_S_SUCCESS;
}

LONG SCardBeginTransaction(SCARDHANDLE)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Queue a success ahead of an error to let one transaction start before the next fails.
    if (f.beginResults.empty()) return SCARD_S_SUCCESS;
    const LONG rv = f.beginResults.front();
    f.beginResults.pop_front();
    return rv;
}

LONG SCardEndTransaction(SCARDHANDLE, DWORD)
{
    return SCARD_S_SUCCESS;
}

// Only the protocol is written; the name, state and ATR outputs keep what the caller put there.
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD protocol, LPBYTE, LPDWORD)
{
    if (protocol) *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG SCardCancel(SCARDCONTEXT)
{
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD returned)
{
    if (returned) *returned = 0;
    return SCARD_E_UNSUPPORTED_FEATURE;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE response,
                   LPDWORD length)
{
    {
        // The block limits the lock to the queue, as the answer below uses no shared state.
        Fake& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.transmitResults.empty()) {
            const LONG rv = f.transmitResults.front();
            f.transmitResults.pop_front();
            // A queued success is used up and falls through to the normal answer, so success
            // followed by an error makes the second transmission fail.
            if (rv != SCARD_S_SUCCESS) {
                *length = 0;
                return rv;
            }
        }
    }
    // The answer is the two status bytes 90 00 whatever was sent, so the buffer needs room for
    // two.
    if (*length < 2) return SCARD_E_INSUFFICIENT_BUFFER;
    response[0] = 0x90;
    response[1] = 0x00;
    *length = 2;
    return SCARD_S_SUCCESS;
}

}  // extern "C"
