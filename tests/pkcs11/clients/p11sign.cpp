// p11sign: signs with one key of a token through a PKCS#11 module, the way a client does it,
// from one or more threads of one process. Used by the concurrency run of the real clients
// and by the benchmark.
//
//   p11sign --module SO --token LABEL --pin PIN --id HEX --key rsa|ec
//           [--count N] [--threads T] [--data FILE] [--out DIR] [--times] [--login-each]
//           [--every MS]
//
// Sequence: C_Initialize (OS locking), C_GetSlotList, C_GetTokenInfo until the label matches,
// then per thread C_OpenSession, C_FindObjects for the certificate with the ID (public), C_Login
// (the first one of the token serves every session; CKR_USER_ALREADY_LOGGED_IN from the others
// is expected), C_FindObjects for the private key with the ID, and N times C_SignInit + C_Sign.
// rsa signs the message with CKM_SHA256_RSA_PKCS; ec signs its SHA-256 digest with CKM_ECDSA.
// Any other result than CKR_OK ends the run: the function and the code go to stderr, exit 1.
// --out DIR writes the signatures as DIR/<thread>-<n>.sig; --times prints the time of the sign
// loop (a benchmark figure, not a check), from the sessions' start (their login, the first
// signature's whole card sequence) and back to back (the signatures after each thread's first,
// which is what C_SignInit + C_Sign cost a caller that signs again). --login-each logs out and
// in again and finds the private key again (C_Logout, C_Login, C_FindObjects) before every
// signature after the first, so each one follows a PIN verification on the card. --every MS
// waits that long after each signature: a logged-in signer that stays beside other programs.
// After C_Finalize and dlclose no thread the module started may be left (its code is gone):
// otherwise "p11sign: the module left N threads running after it was unloaded", exit 1.
#include <dirent.h>
#include <dlfcn.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cryptoki.h"

namespace {

struct Options {
    std::string module, token, pin, idHex, key, data, out;
    unsigned count = 1, threads = 1, everyMs = 0;
    bool times = false;
    bool loginEach = false;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: p11sign --module SO --token LABEL --pin PIN --id HEX --key rsa|ec [--count N] "
                 "[--threads T] [--data FILE] [--out DIR] [--times] [--login-each] [--every MS]\n");
    std::exit(2);
}

std::vector<CK_BYTE> fromHex(const std::string& hex)
{
    std::vector<CK_BYTE> out;
    if (hex.size() % 2 != 0) usage();
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::mutex g_report;
std::atomic<bool> g_failed{false};

// Records the first failure; true when rv is CKR_OK (or one of the accepted codes).
bool check(const char* what, CK_RV rv, CK_RV accepted = CKR_OK)
{
    if (rv == CKR_OK || rv == accepted) return true;
    std::lock_guard<std::mutex> lock(g_report);
    std::fprintf(stderr, "p11sign: %s: CKR 0x%lx\n", what, static_cast<unsigned long>(rv));
    g_failed = true;
    return false;
}

struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    ~Module()
    {
        if (f) f->C_Finalize(nullptr);
        if (handle) dlclose(handle);
    }
};

// Threads of this process.
int threadCount()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

// The first object of a class with the ID; 0 when there is none (or on failure).
CK_OBJECT_HANDLE findObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, std::vector<CK_BYTE>& id)
{
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    if (!check("C_FindObjectsInit", f->C_FindObjectsInit(s, tmpl, 2))) return 0;
    bool ok = check("C_FindObjects", f->C_FindObjects(s, &h, 1, &n));
    ok = check("C_FindObjectsFinal", f->C_FindObjectsFinal(s)) && ok;
    return ok && n == 1 ? h : 0;
}

using Clock = std::chrono::steady_clock;

// When a thread's first and last signatures were done.
struct Timing {
    Clock::time_point first, last;
    size_t signatures = 0;
};

// One thread's run; the signatures go to `sigs` when they are to be written (--out), the
// loop otherwise signing into one buffer, so that the client's own allocations do not
// count against the module in a benchmark.
void signer(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const Options& o, std::vector<CK_BYTE> id,
            const std::vector<CK_BYTE>& input, std::vector<std::vector<CK_BYTE>>& sigs, Timing& timing)
{
    CK_SESSION_HANDLE s = 0;
    if (!check("C_OpenSession", f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s))) return;
    findObject(f, s, CKO_CERTIFICATE, id);
    const bool loggedIn =
        !g_failed && check("C_Login",
                           f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(o.pin.c_str())),
                                      o.pin.size()),
                           CKR_USER_ALREADY_LOGGED_IN);
    CK_OBJECT_HANDLE key = loggedIn ? findObject(f, s, CKO_PRIVATE_KEY, id) : 0;
    if (loggedIn && key == 0 && !g_failed) {
        std::lock_guard<std::mutex> lock(g_report);
        std::fprintf(stderr, "p11sign: no private key with ID %s\n", o.idHex.c_str());
        g_failed = true;
    }
    CK_MECHANISM mech = {o.key == "rsa" ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    std::vector<CK_BYTE> sig(1024);
    for (unsigned i = 0; key != 0 && i < o.count && !g_failed; ++i) {
        CK_ULONG len = sig.size();
        if (o.loginEach && i > 0 &&
            (!check("C_Logout", f->C_Logout(s)) ||
             !check("C_Login", f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(o.pin.c_str())),
                                          o.pin.size()))))
            break;
        if (o.loginEach && i > 0 && (key = findObject(f, s, CKO_PRIVATE_KEY, id)) == 0) {
            std::lock_guard<std::mutex> lock(g_report);
            std::fprintf(stderr, "p11sign: the private key was not found again after C_Login\n");
            g_failed = true;
            break;
        }
        if (!check("C_SignInit", f->C_SignInit(s, &mech, key))) break;
        if (!check("C_Sign", f->C_Sign(s, const_cast<CK_BYTE_PTR>(input.data()), input.size(), sig.data(), &len)))
            break;
        if (!o.out.empty()) sigs.emplace_back(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(len));
        ++timing.signatures;
        timing.last = Clock::now();
        if (i == 0) timing.first = timing.last;
        if (o.everyMs) std::this_thread::sleep_for(std::chrono::milliseconds(o.everyMs));
    }
    check("C_CloseSession", f->C_CloseSession(s));
}

}  // namespace

int run(const Options& o);

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--module")
            o.module = value();
        else if (a == "--token")
            o.token = value();
        else if (a == "--pin")
            o.pin = value();
        else if (a == "--id")
            o.idHex = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--data")
            o.data = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--count")
            o.count = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--threads")
            o.threads = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--times")
            o.times = true;
        else if (a == "--login-each")
            o.loginEach = true;
        else if (a == "--every")
            o.everyMs = static_cast<unsigned>(std::stoul(value()));
        else
            usage();
    }
    if (o.module.empty() || o.token.empty() || o.idHex.empty() || (o.key != "rsa" && o.key != "ec") || o.threads == 0)
        usage();

    const int before = threadCount();
    const int rc = run(o);
    int left = threadCount() - before;
    for (int i = 0; i < 30 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = threadCount() - before;
    }
    if (left > 0) {
        std::fprintf(stderr, "p11sign: the module left %d threads running after it was unloaded\n", left);
        return 1;
    }
    return rc;
}

int run(const Options& o)
{
    std::vector<CK_BYTE> message(64, 0x5A);
    if (!o.data.empty()) {
        std::ifstream in(o.data, std::ios::binary);
        message.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<CK_BYTE> input = message;
    if (o.key == "ec") {
        input.resize(SHA256_DIGEST_LENGTH);
        SHA256(message.data(), message.size(), input.data());
    }

    Module m;
    m.handle = dlopen(o.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        std::fprintf(stderr, "p11sign: %s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.handle, "C_GetFunctionList"));
    if (!getList || !check("C_GetFunctionList", getList(&m.f))) return 1;
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    if (!check("C_Initialize", m.f->C_Initialize(&args))) {
        m.f = nullptr;
        return 1;
    }

    CK_ULONG n = 0;
    if (!check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, nullptr, &n))) return 1;
    std::vector<CK_SLOT_ID> slots(n);
    if (!check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, slots.data(), &n))) return 1;
    slots.resize(n);
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_SLOT_ID id : slots) {
        CK_TOKEN_INFO info;
        if (!check("C_GetTokenInfo", m.f->C_GetTokenInfo(id, &info))) return 1;
        std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
        label.erase(label.find_last_not_of(' ') + 1);
        if (label == o.token) {
            slot = id;
            found = true;
            break;
        }
    }
    if (!found) {
        std::fprintf(stderr, "p11sign: no token '%s'\n", o.token.c_str());
        return 1;
    }

    const std::vector<CK_BYTE> id = fromHex(o.idHex);
    std::vector<std::vector<std::vector<CK_BYTE>>> sigs(o.threads);
    std::vector<Timing> timings(o.threads);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < o.threads; ++t)
        threads.emplace_back(signer, m.f, slot, std::cref(o), id, std::cref(input), std::ref(sigs[t]),
                             std::ref(timings[t]));
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (g_failed) return 1;

    size_t total = 0, again = 0;
    std::chrono::duration<double> againTook{0};
    for (unsigned t = 0; t < o.threads; ++t) {
        if (timings[t].signatures > 1) {
            again += timings[t].signatures - 1;
            againTook += timings[t].last - timings[t].first;
        }
        for (size_t i = 0; i < sigs[t].size(); ++i) {
            if (o.out.empty()) continue;
            std::ofstream(o.out + "/" + std::to_string(t) + "-" + std::to_string(i) + ".sig", std::ios::binary)
                .write(reinterpret_cast<const char*>(sigs[t][i].data()),
                       static_cast<std::streamsize>(sigs[t][i].size()));
        }
        total += timings[t].signatures;
    }
    if (o.times) {
        std::printf("sign: %zu signatures in %.3f s, %.2f ms each\n", total, took.count(),
                    total ? took.count() * 1000 / static_cast<double>(total) : 0.0);
        if (again)
            std::printf("back to back: %zu signatures after the first, %.3f ms each\n", again,
                        againTook.count() * 1000 / static_cast<double>(again));
    }
    return total == static_cast<size_t>(o.count) * o.threads ? 0 : 1;
}
