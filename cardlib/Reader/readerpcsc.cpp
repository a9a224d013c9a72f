#include "Reader/readerpcsc.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Common/process.h"
#include "Common/trace.h"
#include "apdu.h"
#include "logger.h"
#include "scdl.h"

MW_TRACE_SOURCE("Reader/readerpcsc", MW_ErrorDomain::Reader);

namespace {

// A refusal logged under the name of the operation that was refused.
int logRefusal(const char* function, int line, int code, const char* message)
{
    ::mwtrace::logFailure(function, mwTraceSource_, line, code, "%s", message);
    return code;
}

constexpr DWORD kFeatureRequest = 0x42000D48;
constexpr unsigned long long kFeaturePinpad = 0x20;
const char kPnpName[] = "\\\\?PnP?\\Notification";

std::string g_libraryPath = "libpcsclite.so.1";
std::mutex g_pathMutex;

// Numbers of the card connections made by every object of the process (never 0).
std::atomic<uint64_t> g_connections{0};

// The reader-state records shared by every object: the PnP record first (while
// plug-and-play is on), then one record per reader. Names of the real records are
// owned here.
std::recursive_mutex g_statesMutex;
std::vector<SCARD_READERSTATE> g_states;
std::vector<std::unique_ptr<char[]>> g_names;
// The reader look (MW_ReaderLook) in which the records were last asked of the
// service, in this process; 0 when they were asked outside any, or when something
// since (a failed exchange, a reset) may have changed what they say.
uint64_t g_statesLook = 0;
pid_t g_statesProcess = 0;
// When the service was last asked for them (the time from which a later look may take
// them, see detectReaderChanges), and whether that look listed the readers.
std::chrono::steady_clock::time_point g_statesAt;
bool g_statesListed = false;
// How long the records a look asked answer the looks that follow it.
std::atomic<long> g_lookReuseMs{MW_ReaderPCSC::kLookReuse.count()};
// The readers were listed in this process (a look that asks about known readers only
// polls these without listing them again).
pid_t g_listedProcess = 0;

// The PC/SC context through which the objects list and poll the readers: one for
// the process, so a reader without a card has no context of its own (an object's own
// context carries its card connection). Made by the first refresh, released when the
// last object that uses it goes; a forked child makes its own. Guarded by
// g_statesMutex. An object whose library is another one (a test's stand-in) polls
// through a context of its own.
struct PollContext {
    void* library = nullptr;
    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    SCARDCONTEXT context = 0;
    pid_t process = 0;
    unsigned users = 0;
};
PollContext g_poll;

// What the records say may have changed without the service being asked.
void doubtStates()
{
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    g_statesLook = 0;
}

template <typename F>
bool resolve(void* lib, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(MW_Scdl::dl_sym(lib, name));
    return fn != nullptr;
}

}  // namespace

struct MW_ReaderPCSC::private_data {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ownsContext = false;  // created here (an adopted one is the caller's)
    bool pollsShared = false;  // lists and polls through the process's poll context
    bool ownsCard = false;     // connected here
    unsigned long long features = 0;
    uint32_t ctlExecutePace = 0, ctlVerifyPinDirect = 0, ctlVerifyPinStart = 0, ctlVerifyPinFinish = 0;
    uint32_t ctlModifyPinDirect = 0, ctlModifyPinStart = 0, ctlModifyPinFinish = 0, ctlSpare = 0;
    uint32_t ctlTlvProperties = 0;
    std::string readerName;
    SecureVector<unsigned char> paceSecret;
    int32_t paceSecretType = 0;
    bool paceOpen = false;
    void* library = nullptr;
    LONG lastResult = SCARD_S_SUCCESS;  // of the last establish, list or poll call
    pid_t process = mwProcessId();      // the process whose context and connection these are
    uint64_t connection = 0;            // number of the card connection (connectionNumber)
    bool failed = false;                // a call of it failed, no answer since (connectionFailed)
    // The receive buffer of sendAPDU, kept between calls (a fresh 64 KB one per
    // command cost more than the exchange's own work). It is not zero-filled: only the
    // pages an answer is written to are ever touched, and what an answer wrote is wiped
    // after it.
    std::unique_ptr<unsigned char[]> received;
    size_t receivedCapacity = 0;

    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    decltype(&::SCardConnect) connect = nullptr;
    decltype(&::SCardReconnect) reconnect = nullptr;
    decltype(&::SCardDisconnect) disconnect = nullptr;
    decltype(&::SCardBeginTransaction) begin = nullptr;
    decltype(&::SCardEndTransaction) end = nullptr;
    decltype(&::SCardStatus) status = nullptr;
    decltype(&::SCardGetStatusChange) getStatusChange = nullptr;
    decltype(&::SCardCancel) cancel = nullptr;
    decltype(&::SCardControl) control = nullptr;
    decltype(&::SCardTransmit) transmit = nullptr;
    decltype(&::SCardListReaders) listReaders = nullptr;
    decltype(&::SCardIsValidContext) isValidContext = nullptr;
    decltype(&::SCardFreeMemory) freeMemory = nullptr;
    const SCARD_IO_REQUEST* pciT0 = nullptr;
    const SCARD_IO_REQUEST* pciT1 = nullptr;
    const SCARD_IO_REQUEST* pciRaw = nullptr;

    void clearFeatures()
    {
        features = 0;
        ctlExecutePace = ctlVerifyPinDirect = ctlVerifyPinStart = ctlVerifyPinFinish = 0;
        ctlModifyPinDirect = ctlModifyPinStart = ctlModifyPinFinish = ctlSpare = ctlTlvProperties = 0;
    }
};

void MW_ReaderPCSC::setLibraryPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_libraryPath = path;
}

void MW_ReaderPCSC::setLookReuse(std::chrono::milliseconds reuse)
{
    g_lookReuseMs = reuse.count() > 0 ? static_cast<long>(reuse.count()) : 0;
}

void MW_ReaderPCSC::holdSharedStates()
{
    g_statesMutex.lock();
}

void MW_ReaderPCSC::releaseSharedStates(bool inChild)
{
    if (!inChild) {
        g_statesMutex.unlock();
        return;
    }
    // A recursive mutex obeys only the thread that took it, and the child's one
    // thread is another thread to it: the child starts with a fresh one (nothing
    // else runs in it yet).
    new (&g_statesMutex) std::recursive_mutex;
    g_statesLook = 0;
}

MW_ReaderPCSC::MW_ReaderPCSC()
{
    MW_CALL(MW_LOG_READER);
    pnpServiceEnable();
    data = std::make_unique<private_data>();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        path = g_libraryPath;
    }
    data->library = MW_Scdl::dl_open(path.c_str());
    if (!data->library) {
        MW_ERROR("Library cannot open");
        return;
    }
    void* lib = data->library;
    resolve(lib, "SCardIsValidContext", data->isValidContext);
    resolve(lib, "SCardEstablishContext", data->establish);
    resolve(lib, "SCardFreeMemory", data->freeMemory);
    bool ok = resolve(lib, "SCardReleaseContext", data->release);
    ok = resolve(lib, "SCardConnect", data->connect) && ok;
    ok = resolve(lib, "SCardReconnect", data->reconnect) && ok;
    ok = resolve(lib, "SCardDisconnect", data->disconnect) && ok;
    ok = resolve(lib, "SCardBeginTransaction", data->begin) && ok;
    ok = resolve(lib, "SCardEndTransaction", data->end) && ok;
    ok = resolve(lib, "SCardStatus", data->status) && ok;
    ok = resolve(lib, "SCardGetStatusChange", data->getStatusChange) && ok;
    ok = resolve(lib, "SCardCancel", data->cancel) && ok;
    ok = resolve(lib, "SCardControl", data->control) && ok;
    ok = resolve(lib, "SCardTransmit", data->transmit) && ok;
    ok = resolve(lib, "SCardListReaders", data->listReaders) && ok;
    ok = resolve(lib, "g_rgSCardT0Pci", data->pciT0) && ok;
    ok = resolve(lib, "g_rgSCardT1Pci", data->pciT1) && ok;
    ok = resolve(lib, "g_rgSCardRawPci", data->pciRaw) && ok;
    if (!ok) {
        MW_Scdl::dl_close(data->library);
        data.reset();
        MW_ERROR("Reader constructor cannot init");
        return;
    }
    if (data->establish) {
        std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
        if (!g_poll.library) {
            g_poll.library = data->library;
            g_poll.establish = data->establish;
            g_poll.release = data->release;
        }
        if (g_poll.library == data->library) {
            ++g_poll.users;
            data->pollsShared = true;
        }
    }
    MW_INFO(MW_LOG_READER | MW_LOG_TRACE, "end");
}

void MW_ReaderPCSC::leaveParentsConnection()
{
    if (!data || data->process == mwProcessId()) return;
    // A process forked from the one that made the context and the card connection:
    // they are the parent's, and releasing them would end them for the parent too.
    // They are let go without a word to the PC/SC service; new ones are made on the
    // next use.
    data->process = mwProcessId();
    data->context = 0;
    data->card = 0;
    data->ownsContext = data->ownsCard = false;
    data->paceOpen = false;
    locked = false;
}

MW_ReaderPCSC::~MW_ReaderPCSC()
{
    leaveParentsConnection();
    if (!data) return;
    if (data->pollsShared) {
        std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
        if (--g_poll.users == 0) {
            if (g_poll.context && g_poll.process == mwProcessId()) g_poll.release(g_poll.context);
            g_poll = PollContext();
            g_statesLook = 0;  // the last object went: the next one asks afresh
        }
    }
    if (data->library) {
        if (data->card && data->ownsCard) data->disconnect(data->card, SCARD_LEAVE_CARD);
        data->card = 0;
        if (data->context && data->ownsContext) data->release(data->context);
        data->context = 0;
        MW_Scdl::dl_close(data->library);
    }
    data.reset();
}

// ---- context ----

int MW_ReaderPCSC::establishContext()
{
    leaveParentsConnection();
    MW_CALL(MW_LOG_READER);
    if (!data || !data->library) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    data->features = 0;
    data->ctlExecutePace = 0;
    if (!data->establish) {
        MW_FAIL(MW_READER_ERROR_NOT_SUPPORTED, "Function not supported");
    }
    // A new context replaces the old one: release what this object created. A
    // card handle dies with its context.
    if (data->context) {
        if (data->ownsContext) data->release(data->context);
        data->context = 0;
        data->card = 0;
        data->ownsCard = false;
        locked = false;
    }
    SCARDCONTEXT ctx = 0;
    LONG rv = data->establish(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    data->lastResult = rv;
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_GENERAL, "Failed SCardEstablishContext function | %ld", static_cast<long>(rv));
    }
    data->context = ctx;
    data->ownsContext = true;
    MW_RETURN(MW_LOG_READER, 0);
}

int MW_ReaderPCSC::releaseContext()
{
    leaveParentsConnection();
    if (!data || !data->library) return MW_READER_ERROR_NOT_INITIALIZED;
    if (!data->context) return MW_READER_ERROR_GENERAL;
    if (!data->release) return MW_READER_ERROR_NOT_SUPPORTED;
    if (data->ownsContext && data->release(data->context) != SCARD_S_SUCCESS) return MW_READER_ERROR_GENERAL;
    data->context = 0;
    data->card = 0;
    data->ownsCard = false;
    locked = false;
    return 0;
}

SCARDCONTEXT MW_ReaderPCSC::pollContext()
{
    if (!data->pollsShared) return data->context;
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    if (g_poll.process != mwProcessId()) {
        // The parent's: let go without a word to the service.
        g_poll.context = 0;
        g_poll.process = mwProcessId();
    }
    return g_poll.context;
}

int MW_ReaderPCSC::establishPollContext()
{
    if (!data->pollsShared) return establishContext();
    MW_CALL(MW_LOG_READER);
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    if (pollContext()) g_poll.release(g_poll.context);
    g_poll.context = 0;
    SCARDCONTEXT ctx = 0;
    LONG rv = g_poll.establish(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    data->lastResult = rv;
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_GENERAL, "Failed SCardEstablishContext function | %ld", static_cast<long>(rv));
    }
    g_poll.context = ctx;
    MW_RETURN(MW_LOG_READER, 0);
}

// ---- shared reader list ----

void MW_ReaderPCSC::pnpServiceEnable()
{
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    if (g_states.empty() || std::strcmp(g_states[0].szReader, kPnpName) != 0) {
        SCARD_READERSTATE pnp;
        std::memset(&pnp, 0, sizeof pnp);
        pnp.szReader = kPnpName;
        g_states.insert(g_states.begin(), pnp);
    }
    pnpEnabled = true;
    firstReaderIndex = 1;
    MW_INFO(MW_LOG_READER, "PNP service enabled");
}

void MW_ReaderPCSC::pnpServiceDisable()
{
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    if (!g_states.empty() && std::strcmp(g_states[0].szReader, kPnpName) == 0) g_states.erase(g_states.begin());
    pnpEnabled = false;
    firstReaderIndex = 0;
}

void MW_ReaderPCSC::pnpServiceDetect()
{
    if (!data || !data->library || !data->getStatusChange) return;
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    for (int i = 0; i < 3; ++i) {
        if (establishPollContext() != 0) continue;
        if (data->getStatusChange(pollContext(), 100, g_states.data(), static_cast<DWORD>(g_states.size())) ==
            SCARD_S_SUCCESS)
            return;
    }
    pnpServiceDisable();
}

int MW_ReaderPCSC::initListReaders()
{
    if (!data) return MW_READER_ERROR_NOT_INITIALIZED;
    if (!data->listReaders) return MW_READER_ERROR_NOT_SUPPORTED;
    const SCARDCONTEXT context = pollContext();
    DWORD len = 0;
    LONG rv;
    std::vector<char> buf;
    if (data->freeMemory) {
        // One request: the library sizes the list itself.
        char* names = nullptr;
        len = SCARD_AUTOALLOCATE;
        rv = data->listReaders(context, nullptr, reinterpret_cast<LPSTR>(&names), &len);
        if (rv == SCARD_S_SUCCESS && names) {
            buf.assign(names, names + len);
            buf.push_back('\0');
            data->freeMemory(context, names);
        } else if (rv == SCARD_S_SUCCESS) {
            len = 0;
        }
    } else {
        rv = data->listReaders(context, nullptr, nullptr, &len);
        if (rv == SCARD_S_SUCCESS) {
            buf.assign(len + 1, '\0');
            rv = data->listReaders(context, nullptr, buf.data(), &len);
        }
    }
    data->lastResult = rv;
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        len = 0;  // no reader attached: an empty list
    } else if (rv != SCARD_S_SUCCESS) {
        MW_ERROR("SCardListReaders error : %ld", static_cast<long>(rv));
        return MW_READER_ERROR_GENERAL;
    }
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    g_listedProcess = mwProcessId();
    g_states.resize(std::min<size_t>(g_states.size(), firstReaderIndex));
    g_names.clear();
    size_t pos = 0;
    while (pos < len && pos < buf.size() && buf[pos] != '\0') {
        size_t n = strnlen(&buf[pos], len - pos);
        std::unique_ptr<char[]> name(new char[n + 1]());
        std::memcpy(name.get(), &buf[pos], n);
        SCARD_READERSTATE rs;
        std::memset(&rs, 0, sizeof rs);
        rs.szReader = name.get();
        g_states.push_back(rs);
        g_names.push_back(std::move(name));
        pos += n + 1;
    }
    return 0;
}

int MW_ReaderPCSC::detectCardChanges()
{
    if (!data) return MW_READER_ERROR_NOT_INITIALIZED;
    const SCARDCONTEXT context = pollContext();
    if (!context) return MW_READER_ERROR_GENERAL;
    if (!data->getStatusChange) return MW_READER_ERROR_NOT_SUPPORTED;
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    if (g_states.size() <= firstReaderIndex) return 0;  // no reader to poll
    LONG rv = data->getStatusChange(context, 100, g_states.data(), static_cast<DWORD>(g_states.size()));
    data->lastResult = rv;
    if (rv == SCARD_E_TIMEOUT) {
        MW_ERROR("Timeout in function SCardGetStatusChange");
        return MW_READER_ERROR_STATUS_TIMEOUT;
    }
    if (rv != SCARD_S_SUCCESS) {
        MW_ERROR("SCardGetStatusChange error : %ld", static_cast<long>(rv));
        return MW_READER_ERROR_GENERAL;
    }
    if (pnpEnabled && firstReaderIndex == 1) {
        SCARD_READERSTATE& pnp = g_states[0];
        if ((pnp.dwEventState & 0xFFFF0000) != (pnp.dwCurrentState & 0xFFFF0000)) pnp.dwCurrentState = pnp.dwEventState;
    }
    for (size_t i = firstReaderIndex; i < g_states.size(); ++i) {
        g_states[i].dwCurrentState = g_states[i].dwEventState;
        g_states[i].dwEventState = 0;
    }
    return 0;
}

namespace {

// The reader went away between the listing and the poll.
bool readerVanished(LONG rv)
{
    return rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE;
}

// The service stopped or restarted: the context is dead and must be made anew.
bool serviceLost(LONG rv)
{
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE;
}

// The real records as the last refresh left them, to put back when a poll fails
// for a reason that says nothing about the cards.
struct StatesSnapshot {
    std::vector<SCARD_READERSTATE> states;
    std::vector<std::unique_ptr<char[]>> names;

    void take(size_t first)
    {
        for (size_t i = first; i < g_states.size(); ++i) {
            const size_t n = std::strlen(g_states[i].szReader);
            std::unique_ptr<char[]> name(new char[n + 1]());
            std::memcpy(name.get(), g_states[i].szReader, n);
            states.push_back(g_states[i]);
            states.back().szReader = name.get();
            names.push_back(std::move(name));
        }
    }
    void restore(size_t first)
    {
        g_states.resize(std::min(g_states.size(), first));
        g_states.insert(g_states.end(), states.begin(), states.end());
        g_names = std::move(names);
    }
};

}  // namespace

int MW_ReaderPCSC::detectReaderChanges()
{
    leaveParentsConnection();
    if (!data) return MW_READER_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    // Asked already in this look: the records say what the service said then.
    const uint64_t look = MW_ReaderLook::current();
    if (look != 0 && g_statesLook == look && g_statesProcess == mwProcessId()) return 0;
    // Asked by a look that ended a moment ago (a client's listing asks about each slot in
    // turn, within a few ms): its records answer this look too, at most kLookReuse behind
    // the service (which itself learns of a card only at its next poll of a reader, every
    // 400 ms when the driver tells no events; a card that comes or goes in those 25 ms is
    // told by the next look after them). A look that lists the readers takes only records
    // that were listed; anything that casts doubt on the records (a failed command or
    // poll, a reset) ends it.
    if (look != 0 && g_statesLook != 0 && g_statesProcess == mwProcessId() &&
        (g_statesListed || MW_ReaderLook::knownReadersOnly()) &&
        std::chrono::steady_clock::now() - g_statesAt < std::chrono::milliseconds(g_lookReuseMs.load())) {
        g_statesLook = look;
        return 0;
    }
    g_statesLook = 0;
    StatesSnapshot last;
    last.take(firstReaderIndex);
    if (!pollContext()) {
        MW_INFO(MW_LOG_READER, "Context is NULL");
        establishPollContext();
    }
    // A question about known readers: their status query tells of a reader that went,
    // and one plugged in since is not asked about.
    const bool known = MW_ReaderLook::knownReadersOnly() && pollContext() && g_listedProcess == mwProcessId();
    if (known) {
        // Asked afresh, as records just listed are: the query answers at once.
        for (size_t i = firstReaderIndex; i < g_states.size(); ++i) g_states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    if (!known && initListReaders() != 0) {
        MW_INFO(MW_LOG_READER, "Restore card context");
        int rv = establishPollContext();
        if (rv == 0) rv = initListReaders();
        if (rv != 0) {
            MW_ERROR("Failed establishContext function");
            return serviceLost(data->lastResult) ? MW_READER_ERROR_NO_SERVICE : rv;
        }
    }
    // A failed poll is told apart: a reader that vanished is dropped by listing
    // again, a lost service gets a new context; either way the poll runs once
    // more. Only a poll that answers tells that a card went away.
    int rv = detectCardChanges();
    if (rv != 0 && rv != MW_READER_ERROR_STATUS_TIMEOUT) {
        const LONG failed = data->lastResult;
        int again = -1;
        if (readerVanished(failed)) {
            MW_INFO(MW_LOG_READER, "A reader went away (%ld): listing again", static_cast<long>(failed));
            again = initListReaders();
        } else if (serviceLost(failed)) {
            MW_INFO(MW_LOG_READER, "PC/SC service lost (%ld): restore card context", static_cast<long>(failed));
            again = establishPollContext();
            if (again == 0) again = initListReaders();
        }
        if (again == 0) rv = detectCardChanges();
        if (rv != 0 && rv != MW_READER_ERROR_STATUS_TIMEOUT) {
            if (serviceLost(data->lastResult) && data->lastResult != SCARD_E_INVALID_HANDLE) {
                MW_ERROR("PC/SC service cannot be reached");
                return MW_READER_ERROR_NO_SERVICE;
            }
            // Nothing says that a card went away: keep what was last seen.
            last.restore(firstReaderIndex);
            MW_ERROR("SCardGetStatusChange error : %ld | keeping the last reader states",
                     static_cast<long>(data->lastResult));
            return 0;
        }
    }
    if (rv != 0) {
        MW_ERROR("Failed detectCardChanges function");
        return rv;
    }
    g_statesLook = look;
    g_statesProcess = mwProcessId();
    g_statesAt = std::chrono::steady_clock::now();
    g_statesListed = !known;
    return 0;
}

std::map<std::string, std::vector<unsigned char>> MW_ReaderPCSC::getListOfReaders(bool supportedOnly, bool all)
{
    std::map<std::string, std::vector<unsigned char>> out;
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    for (size_t i = firstReaderIndex; i < g_states.size(); ++i) {
        const SCARD_READERSTATE& rs = g_states[i];
        std::vector<unsigned char> atr(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
        if (all || !supportedOnly) {
            out.insert(std::make_pair(std::string(rs.szReader), atr));
        } else if ((rs.dwCurrentState & SCARD_STATE_PRESENT) && MW_ReaderIsSupportedATR(atr)) {
            out.insert(std::make_pair(std::string(rs.szReader), atr));
        }
    }
    return out;
}

std::map<std::string, std::vector<unsigned char>> MW_ReaderPCSC::getReadersList(bool supportedOnly, bool all)
{
    MW_CALL(MW_LOG_READER);
    int rv = detectReaderChanges();
    if (rv != 0) {
        MW_ERROR("Failed function detect reader changes | %i", rv);
        return {};
    }
    return getListOfReaders(supportedOnly, all);
}

int MW_ReaderPCSC::isReaderInList(const std::map<std::string, std::vector<unsigned char>>& list,
                                  const std::string& name)
{
    if (list.count(name)) return 0;
    MW_INFO(MW_LOG_READER, "Reader not found");
    return MW_READER_ERROR_NOT_IN_LIST;
}

int MW_ReaderPCSC::state(int& flags, int)
{
    flags &= ~(MW_READER_STATE_NO_CARD | MW_READER_STATE_CARD);
    if (!data) {
        flags |= MW_READER_STATE_NO_CARD;
        return 0;
    }
    auto list = getReadersList(true, false);
    flags |= isReaderInList(list, data->readerName) == 0 ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
    return 0;
}

std::string MW_ReaderPCSC::getReaderName()
{
    return data ? data->readerName : std::string();
}

int MW_ReaderPCSC::init(std::string readerName)
{
    MW_CALL(MW_LOG_READER);
    if (!data) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (!data->library) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (readerName.empty()) {
        MW_FAIL(MW_READER_ERROR_EMPTY_NAME, "Reader name is empty");
    }
    data->paceOpen = false;
    if (!pollContext()) {
        MW_INFO(MW_LOG_READER, "Context reader is NULL");
        int rv = detectReaderChanges();
        if (rv != 0) {
            MW_FAIL(rv, "Failed detect reader changes | %i", rv);
        }
    }
    auto list = getListOfReaders(false, false);
    if (!list.count(readerName)) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "Reader is not in reader list | %i", MW_READER_ERROR_NOT_IN_LIST);
    }
    data->readerName = readerName;
    MW_RETURN(MW_LOG_READER, 0);
}

void MW_ReaderPCSC::logProtocol()
{
    if (data->protocol == SCARD_PROTOCOL_T0)
        MW_INFO(MW_LOG_READER, "Active protocol T0");
    else if (data->protocol == SCARD_PROTOCOL_T1)
        MW_INFO(MW_LOG_READER, "Active protocol T1");
    else
        MW_INFO(MW_LOG_READER, "Active protocol unnegotiated or unknown");
}

int MW_ReaderPCSC::initCard(MW_Controller* c, bool shared, void* outside)
{
    leaveParentsConnection();
    MW_CALL(MW_LOG_READER);
    if (!data || !data->library) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    MW_INFO(MW_LOG_READER, "%s", c ? "Controller intitialized" : "Controller not intitialized");
    controller = c;
    // Whatever happens next, the previous connection made here is let go.
    if (data->card && data->ownsCard) data->disconnect(data->card, SCARD_LEAVE_CARD);
    data->card = 0;
    data->ownsCard = false;
    locked = false;
    if (data->readerName.empty()) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "Reader is not in reader list");
    }
    if (outside) {
        MW_INFO(MW_LOG_READER, "handle params from outside");
        const SCARDCONTEXT* ctx = static_cast<const SCARDCONTEXT*>(outside);
        const SCARDHANDLE* card = reinterpret_cast<const SCARDHANDLE*>(ctx + 1);
        if (data->context && data->ownsContext) data->release(data->context);
        data->context = *ctx;
        data->ownsContext = false;
        data->card = *card;
        char name[200];
        DWORD nameLen = sizeof name, protocol = 0;
        LONG rv = data->status(data->card, name, &nameLen, nullptr, &protocol, nullptr, nullptr);
        if (rv != SCARD_S_SUCCESS) {
            data->card = 0;
            MW_FAIL(MW_READER_ERROR_NO_CARD, "SCardStatus error : %ld", static_cast<long>(rv));
        }
        data->protocol = protocol;
        data->connection = ++g_connections;
        data->failed = false;
    } else {
        if (!data->context) establishContext();
        MW_INFO(MW_LOG_READER, "SCardConnect | reader:%s shared mode:%i", data->readerName.c_str(), shared ? 1 : 0);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        auto connectCard = [&] {
            return data->connect(data->context, data->readerName.c_str(),
                                 shared ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        };
        LONG rv = connectCard();
        if (serviceLost(rv) && data->ownsContext) {
            // The service stopped or restarted since this context was made: the context
            // died with it. A new one reaches the service that runs now.
            MW_INFO(MW_LOG_READER, "PC/SC service lost (%ld): a new card context", static_cast<long>(rv));
            if (establishContext() == 0) rv = connectCard();
        }
        if (rv != SCARD_S_SUCCESS) {
            doubtStates();
            if (serviceLost(rv) || serviceLost(data->lastResult))
                MW_FAIL(MW_READER_ERROR_NO_SERVICE, "SCardConnect error : %ld", static_cast<long>(rv));
            MW_FAIL(MW_READER_ERROR_NO_CARD, "SCardConnect error : %ld", static_cast<long>(rv));
        }
        data->card = card;
        data->ownsCard = true;
        data->protocol = protocol;
        data->connection = ++g_connections;
        data->failed = false;
        logProtocol();
    }
    sharedMode = shared;
    detectReaderFeatures();
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "hContext: %p", reinterpret_cast<void*>(data->context));
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "hCard: %p", reinterpret_cast<void*>(data->card));
    MW_RETURN(MW_LOG_READER, 0);
}

int MW_ReaderPCSC::setParam(void* param)
{
    leaveParentsConnection();
    MW_CALL(MW_LOG_READER);
    if (!data || !data->library) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (!data->status || !data->isValidContext) {
        MW_FAIL(MW_READER_ERROR_NOT_SUPPORTED, "Function not supported");
    }
    if (!param) {
        MW_FAIL(MW_READER_ERROR_INVALID_ARGUMENT, "Function not supported");
    }
    const SCARDCONTEXT* ctx = static_cast<const SCARDCONTEXT*>(param);
    const SCARDHANDLE* card = reinterpret_cast<const SCARDHANDLE*>(ctx + 1);
    if (*ctx == data->context && *card == data->card) return 0;
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "old hContext: %p | hContext: %p", reinterpret_cast<void*>(data->context),
            reinterpret_cast<void*>(*ctx));
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "old hCard: %p | hCard: %p", reinterpret_cast<void*>(data->card),
            reinterpret_cast<void*>(*card));
    if (data->card && data->ownsCard) data->disconnect(data->card, SCARD_LEAVE_CARD);
    if (data->context && data->ownsContext) data->release(data->context);
    data->context = *ctx;
    data->card = *card;
    data->ownsContext = data->ownsCard = false;
    locked = false;
    char name[200];
    DWORD nameLen = sizeof name, protocol = 0;
    LONG rv = data->status(data->card, name, &nameLen, nullptr, &protocol, nullptr, nullptr);
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_NO_CARD, "SCardStatus error : %ld", static_cast<long>(rv));
    }
    data->protocol = protocol;
    data->connection = ++g_connections;
    data->failed = false;
    rv = data->isValidContext(data->context);
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_GENERAL, "SCardIsValidContext error : %ld", static_cast<long>(rv));
    }
    MW_RETURN(MW_LOG_READER, 0);
}

int MW_ReaderPCSC::reconnect()
{
    leaveParentsConnection();
    MW_CALL(MW_LOG_READER);
    if (!data || !data->library) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (!data->isValidContext) {
        MW_FAIL(MW_READER_ERROR_NOT_SUPPORTED, "Function not supported");
    }
    DWORD protocol = 0;
    doubtStates();
    LONG rv = data->reconnect(data->card, sharedMode ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE,
                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_GENERAL, "Function SCardReconnect failed %ld", static_cast<long>(rv));
    }
    data->protocol = protocol;
    data->connection = ++g_connections;
    data->failed = false;
    logProtocol();
    MW_RETURN(MW_LOG_READER, 0);
}

// ---- transactions ----

int MW_ReaderPCSC::checkConnected(const char* function)
{
    leaveParentsConnection();
    if (!data || !data->library) {
        return logRefusal(function, __LINE__, MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (!data->card) {
        return logRefusal(function, __LINE__, MW_READER_ERROR_GENERAL, "Card handle is null");
    }
    return 0;
}

int MW_ReaderPCSC::lock()
{
    MW_CALL(MW_LOG_READER);
    if (int rv = checkConnected(__func__)) return rv;
    if (!data->isValidContext || !data->begin) {
        MW_FAIL(MW_READER_ERROR_NOT_SUPPORTED, "Function not supported");
    }
    LONG rv = data->isValidContext(data->context);
    if (rv != SCARD_S_SUCCESS) {
        if (rv == SCARD_E_INVALID_HANDLE) MW_FAIL(MW_READER_ERROR_GENERAL, " handle  error %ld", static_cast<long>(rv));
        MW_FAIL(MW_READER_ERROR_GENERAL, " other error %ld", static_cast<long>(rv));
    }
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "hContext: %p", reinterpret_cast<void*>(data->context));
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "hCard: %p", reinterpret_cast<void*>(data->card));
    rv = data->begin(data->card);
    if (rv != SCARD_S_SUCCESS) {
        data->failed = true;
        doubtStates();
    }
    if (rv == SCARD_W_RESET_CARD) {
        // Another client reset the card: take the card back and report the reset, so
        // the caller locks again knowing that the card's session state is gone.
        return reconnectAfterReset();
    }
    if (rv == SCARD_W_REMOVED_CARD) {
        MW_FAIL(MW_READER_ERROR_CARD_REMOVED, "SCardBeginTransaction: the card of this connection went");
    }
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_BEGIN_TRANSACTION, "SCardBeginTransaction failed: %ld", static_cast<long>(rv));
    }
    locked = true;
    MW_RETURN(MW_LOG_READER, 0);
}

int MW_ReaderPCSC::unlock()
{
    MW_CALL(MW_LOG_READER);
    if (int rv = checkConnected(__func__)) return rv;
    LONG rv = data->end(data->card, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS) {
        data->failed = true;
        MW_FAIL(MW_READER_ERROR_END_TRANSACTION, "SCardEndTransaction return : %ld", static_cast<long>(rv));
    }
    locked = false;
    MW_RETURN(MW_LOG_READER, 0);
}

bool MW_ReaderPCSC::isLocked()
{
    return locked;
}

// ---- transmission ----

int MW_ReaderPCSC::reconnectAfterReset(int failed)
{
    doubtStates();
    if (detectReaderChanges() != 0) {
        MW_FAIL(failed, "Failed detect reader changes");
    }
    if (!data->card) {
        MW_FAIL(failed, "Card handle is null");
    }
    locked = false;  // the transaction ended with the reset
    DWORD protocol = 0;
    LONG rv = data->reconnect(data->card, sharedMode ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE,
                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(failed, "Function SCardReconnect failed %ld", static_cast<long>(rv));
    }
    data->protocol = protocol;
    data->connection = ++g_connections;
    data->failed = false;
    logProtocol();
    // A reset the card came back from is news for the caller, not an error.
    MW_INFO(MW_LOG_READER, "Success reconnect - reset");
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_READER, MW_READER_ERROR_CARD_RESET);
    return MW_READER_ERROR_CARD_RESET;
}

int MW_ReaderPCSC::sendAPDU(MW_APDU& apdu)
{
    MW_CALL(MW_LOG_READER);
    if (int rv = checkConnected(__func__)) return rv;
    const size_t capacity = apdu.responseData.size() > 2 ? apdu.responseData.size() : 65000;
    SecureVector<unsigned char> command = apdu.getAPDU_vector();
    if (command.size() == 0) {
        MW_FAIL(MW_READER_ERROR_TRANSMIT, "Transmit failed : APDU is incorrect");
    }
    if (data->receivedCapacity < capacity) {
        data->received.reset(new unsigned char[capacity]);
        data->receivedCapacity = capacity;
    }
    unsigned char* buffer = data->received.get();
    const SCARD_IO_REQUEST* pci = data->protocol == SCARD_PROTOCOL_T0   ? data->pciT0
                                  : data->protocol == SCARD_PROTOCOL_T1 ? data->pciT1
                                                                        : data->pciRaw;
    DWORD received = static_cast<DWORD>(capacity);
    LONG rv =
        data->transmit(data->card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, buffer, &received);
    if (received > capacity) received = static_cast<DWORD>(capacity);
    // Only an answer tells that the card of the connection is still in: a transaction
    // goes through until the reader service has seen the card go.
    data->failed = rv != SCARD_S_SUCCESS || received == 0;
    if (data->failed) doubtStates();
    SecureVector<unsigned char> response(buffer, buffer + (rv == SCARD_S_SUCCESS ? received : 0));
    mwSecureWipe(buffer, received);
    // No answer at all: the reader kept the command and the card went mute (as readers
    // do with a command or answer past their buffer); the card is connected again with a reset.
    if (rv == SCARD_S_SUCCESS && received == 0) return reconnectAfterReset(MW_READER_ERROR_NO_ANSWER);
    if (rv == SCARD_E_INVALID_HANDLE || rv == SCARD_W_RESET_CARD) return reconnectAfterReset();
    // The card of this connection went (pcsc-lite answers so until the connection is
    // made again), or another program holds a transaction: nothing reached the card.
    if (rv == SCARD_W_REMOVED_CARD) {
        MW_FAIL(MW_READER_ERROR_CARD_REMOVED, "Transmit failed : the card of this connection went");
    }
    if (rv == SCARD_E_SHARING_VIOLATION) {
        MW_FAIL(MW_READER_ERROR_CARD_HELD, "Transmit failed : another program holds the card");
    }
    if (rv != SCARD_S_SUCCESS) {
        MW_FAIL(MW_READER_ERROR_TRANSMIT, "Transmit failed : %ld", static_cast<long>(rv));
    }
    if (!apdu.setResponseAPDU_vector(response)) {
        MW_FAIL(MW_READER_ERROR_TRANSMIT, "Transmit failed : Response is inccorect format");
    }
    MW_RETURN(MW_LOG_READER, 0);
}

int MW_ReaderPCSC::getCardATR(std::vector<unsigned char>& atr)
{
    MW_CALL(MW_LOG_READER);
    if (!data) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (data->readerName.empty()) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "Reader name is empty");
    }
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    for (size_t i = firstReaderIndex; i < g_states.size(); ++i) {
        const SCARD_READERSTATE& rs = g_states[i];
        if ((rs.dwCurrentState & SCARD_STATE_PRESENT) && data->readerName == rs.szReader) {
            atr.assign(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
            MW_INFO(MW_LOG_READER, "In reader %s  is card with ATR: %s", data->readerName.c_str(),
                    mwHexText(atr).c_str());
            MW_RETURN(MW_LOG_READER, 0);
        }
    }
    MW_FAIL(MW_READER_ERROR_NO_CARD, "Reader is empty");
}

uint64_t MW_ReaderPCSC::connectionNumber() const
{
    return data && data->card && data->process == mwProcessId() ? data->connection : 0;
}

bool MW_ReaderPCSC::connectionFailed() const
{
    return connectionNumber() != 0 && data->failed;
}

int MW_ReaderPCSC::cardEvents(unsigned long& count)
{
    leaveParentsConnection();
    if (!data || !data->library || !data->getStatusChange) return MW_READER_ERROR_NOT_SUPPORTED;
    if (data->readerName.empty()) return MW_READER_ERROR_NOT_IN_LIST;
    if (const uint64_t look = MW_ReaderLook::current()) {
        // In a look: the count the look's poll of every reader brought (the poll is
        // made now if the look has none yet).
        std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
        if (detectReaderChanges() == 0 && g_statesLook == look) {
            for (size_t i = firstReaderIndex; i < g_states.size(); ++i) {
                if (data->readerName == g_states[i].szReader) return eventsOf(g_states[i].dwCurrentState, count);
            }
            return MW_READER_ERROR_NOT_IN_LIST;
        }
    }
    // The poll context is the process's: no other thread makes it anew meanwhile.
    std::lock_guard<std::recursive_mutex> lock(g_statesMutex);
    SCARDCONTEXT context = pollContext();
    if (!context && establishPollContext() != 0) return MW_READER_ERROR_GENERAL;
    // A state the caller is unaware of is answered at once, whatever has changed.
    SCARD_READERSTATE rs;
    std::memset(&rs, 0, sizeof rs);
    rs.szReader = data->readerName.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = data->getStatusChange(pollContext(), 0, &rs, 1);
    if (serviceLost(rv)) {
        // The service restarted (or stopped) since the context was made: once with
        // a new one.
        MW_INFO(MW_LOG_READER, "PC/SC service lost (%ld): restore card context", static_cast<long>(rv));
        if (establishPollContext() == 0) rv = data->getStatusChange(pollContext(), 0, &rs, 1);
    }
    if (rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE) return MW_READER_ERROR_NOT_IN_LIST;
    if (rv != SCARD_S_SUCCESS) {
        MW_ERROR("SCardGetStatusChange error : %ld", static_cast<long>(rv));
        return MW_READER_ERROR_GENERAL;
    }
    return eventsOf(rs.dwEventState, count);
}

int MW_ReaderPCSC::eventsOf(unsigned long state, unsigned long& count)
{
    if (state & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) return MW_READER_ERROR_NOT_IN_LIST;
    if (!(state & SCARD_STATE_PRESENT)) return MW_READER_ERROR_NO_CARD;
    count = (state >> 16) & 0xFFFF;
    return 0;
}

// ---- PIN pad and PACE in the reader ----

void MW_ReaderPCSC::detectReaderFeatures()
{
    MW_CALL(MW_LOG_READER);
    if (!data || !data->library) {
        MW_ERROR("Reader not intitialized");
        return;
    }
    if (!data->card) {
        MW_ERROR("Card handle is null");
        return;
    }
    data->clearFeatures();
    if (!data->control) {
        MW_ERROR("Function not supported");
        return;
    }
    unsigned char out[256];
    DWORD len = 0;
    LONG rv = data->control(data->card, kFeatureRequest, nullptr, 0, out, sizeof out, &len);
    if (rv != SCARD_S_SUCCESS) {
        MW_ERROR("SCardControl error | Get feature request : %ld", static_cast<long>(rv));
        return;
    }
    if (len % 6 != 0) {
        MW_ERROR("SCardControl error | Feature request wrong length : %u", static_cast<unsigned>(len));
        return;
    }
    // The feature list is not used: every reader is a plain reader.
    MW_INFO(MW_LOG_READER | MW_LOG_TRACE, "end");
}

bool MW_ReaderPCSC::isPinpad()
{
    return data && (data->features & kFeaturePinpad) != 0;
}

namespace {
int pinpadCheck(MW_ReaderPCSC::private_data* d, const char* what, const char* function)
{
    if (!d) {
        return logRefusal(function, __LINE__, MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    if (!d->card) {
        return logRefusal(function, __LINE__, MW_READER_ERROR_GENERAL, "Card handle is null");
    }
    return logRefusal(function, __LINE__, MW_READER_ERROR_NOT_SUPPORTED, what);
}

int paceCheck(MW_ReaderPCSC::private_data* d, const char* function)
{
    if (!d) {
        return logRefusal(function, __LINE__, MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    return logRefusal(function, __LINE__, MW_READER_ERROR_NOT_SUPPORTED, "Reader not support perform PACE");
}
}  // namespace

int MW_ReaderPCSC::verifyPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long)
{
    return pinpadCheck(data.get(), "Reader not support verify PIN with PINPAD", __func__);
}

int MW_ReaderPCSC::changePassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool)
{
    return pinpadCheck(data.get(), "Reader not support change PIN with PINPAD", __func__);
}

int MW_ReaderPCSC::unblockPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                                   bool)
{
    return pinpadCheck(data.get(), "Reader not support change PIN with PINPAD", __func__);
}

int MW_ReaderPCSC::performSecureConnection(SecureVector<unsigned char>, int)
{
    return paceCheck(data.get(), __func__);
}

int MW_ReaderPCSC::restoreSecureConnection()
{
    return paceCheck(data.get(), __func__);
}

int MW_ReaderPCSC::destroySecureConnection()
{
    return paceCheck(data.get(), __func__);
}
