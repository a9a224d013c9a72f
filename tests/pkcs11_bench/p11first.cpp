// p11first: the first signature of a fresh process, the way `pkcs11-tool --login --sign` makes it,
// with the time of each step (the first-signature benchmark's login phase):
//
//   p11first --module SO --token LABEL --pin PIN --id HEX [--rounds N]
//
// dlopen, C_Initialize, C_GetSlotList (slots with a token), C_GetTokenInfo until the label
// matches, C_OpenSession, C_Login (user), C_FindObjects for the private key with the ID, C_SignInit
// + C_Sign with CKM_ECDSA over a 32-byte digest (RSA keys: CKM_SHA256_RSA_PKCS over the same 32
// bytes), C_Finalize, dlclose. Prints one line of milliseconds:
//
//   load L init I open O login G find F sign S finalize Z total T cpu-login C
//
// where login is C_Login alone, the login phase of the benchmark is open + login + find, and
// cpu-login is the process's CPU time (every thread's) during C_Login: the rest of C_Login is
// waiting, for pcscd, the card or the card-state store. With
// --rounds N the same is done N times in the one process (the module loaded again each time): the
// first round is the fresh process's, the others show what stays set up in a process. Any other
// result than CKR_OK: the function and the code go to stderr, exit 1.
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoki.h"

namespace {

[[noreturn]] void fail(const char* what, CK_RV rv)
{
    std::fprintf(stderr, "p11first: %s: 0x%08lx\n", what, static_cast<unsigned long>(rv));
    std::exit(1);
}

void check(const char* what, CK_RV rv)
{
    if (rv != CKR_OK) fail(what, rv);
}

std::vector<CK_BYTE> fromHex(const std::string& hex)
{
    std::vector<CK_BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string padded(const std::string& label)
{
    std::string out = label.substr(0, 32);
    out.resize(32, ' ');
    return out;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point& mark)
{
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
    return ms;
}

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Options {
    std::string module, token, pin, idHex;
    long rounds = 1;
};

void round(const Options& o)
{
    double t[7] = {};
    Clock::time_point mark = Clock::now();
    const Clock::time_point start = mark;
    void* lib = dlopen(o.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "p11first: %s\n", dlerror());
        std::exit(1);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr) fail("C_GetFunctionList missing", CKR_GENERAL_ERROR);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    check("C_GetFunctionList", getList(&p11));
    t[0] = since(mark);

    check("C_Initialize", p11->C_Initialize(nullptr));
    CK_ULONG count = 0;
    check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    if (count) check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots.data(), &count));
    slots.resize(count);
    const std::string label = padded(o.token);
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_SLOT_ID s : slots) {
        CK_TOKEN_INFO info;
        check("C_GetTokenInfo", p11->C_GetTokenInfo(s, &info));
        if (std::memcmp(info.label, label.data(), 32) == 0) {
            slot = s;
            found = true;
            break;
        }
    }
    if (!found) fail("no token with that label", CKR_TOKEN_NOT_PRESENT);
    t[1] = since(mark);

    CK_SESSION_HANDLE session = 0;
    check("C_OpenSession", p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    t[2] = since(mark);
    std::vector<CK_UTF8CHAR> pin(o.pin.begin(), o.pin.end());
    const double cpuBefore = cpuMs();
    check("C_Login", p11->C_Login(session, CKU_USER, pin.data(), static_cast<CK_ULONG>(pin.size())));
    t[3] = since(mark);
    const double cpuLogin = cpuMs() - cpuBefore;

    std::vector<CK_BYTE> id = fromHex(o.idHex);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    check("C_FindObjectsInit", p11->C_FindObjectsInit(session, find, 2));
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG got = 0;
    check("C_FindObjects", p11->C_FindObjects(session, &key, 1, &got));
    check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    if (got != 1) fail("no private key with that ID", CKR_KEY_HANDLE_INVALID);
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE typeAttr = {CKA_KEY_TYPE, &type, sizeof(type)};
    check("C_GetAttributeValue", p11->C_GetAttributeValue(session, key, &typeAttr, 1));
    t[4] = since(mark);

    CK_MECHANISM mechanism = {type == CKK_EC ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE digest[32];
    for (size_t i = 0; i < sizeof(digest); ++i) digest[i] = static_cast<CK_BYTE>(i * 7 + 1);
    CK_BYTE signature[1024];
    CK_ULONG length = sizeof(signature);
    check("C_SignInit", p11->C_SignInit(session, &mechanism, key));
    check("C_Sign", p11->C_Sign(session, digest, sizeof(digest), signature, &length));
    t[5] = since(mark);

    check("C_Finalize", p11->C_Finalize(nullptr));
    dlclose(lib);
    t[6] = since(mark);
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "load %.3f init %.3f open %.3f login %.3f find %.3f sign %.3f finalize %.3f total %.3f cpu-login %.3f\n", t[0],
        t[1], t[2], t[3], t[4], t[5], t[6], total, cpuLogin);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    bool bad = argc % 2 == 0;
    for (int i = 1; !bad && i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--module")
            o.module = value;
        else if (name == "--token")
            o.token = value;
        else if (name == "--pin")
            o.pin = value;
        else if (name == "--id")
            o.idHex = value;
        else if (name == "--rounds")
            o.rounds = std::strtol(value, nullptr, 10);
        else
            bad = true;
    }
    if (bad || o.module.empty() || o.token.empty() || o.pin.empty() || o.idHex.empty() || o.rounds < 1) {
        std::fprintf(stderr, "usage: p11first --module SO --token LABEL --pin PIN --id HEX [--rounds N]\n");
        return 2;
    }
    for (long r = 0; r < o.rounds; ++r) round(o);
    return 0;
}
