// Checks, one line each, that what the suite needs works on this machine: OpenSSL,
// the PC/SC service and its readers, the PKCS#11 module, and the session bus; and
// says whether logging is on and whether readers.conf is kept, from the walks the card
// library makes itself (paths::loggingState, paths::readersConfState), or switches
// logging on. Where a folder is refused the line names the step and the reason
// ("logging is off: ~/.local is writable by group staff"). Then two
// verdicts: signing through the module (every check but the session bus), and the
// desktop programs (the session bus). A contactless card that waits for its card
// access number (CAN) gets a line of its own saying how to give it. Where the set-up
// is sound but signing still waits for the user (no card the module can use, a
// blocked PIN, a CAN not given), the signing verdict says so and what to do.
//
//   kelvanor-selftest [--enable-logging] [--module PATH] [--help] [--version]
//
// Each check prints "NAME: ok (...)", "NAME: FAILED: why" or "NAME: skipped: why"
// (a check that cannot run because an earlier one failed). The signing verdict is
// "ok", "FAILED: ..." or, with the set-up sound, what the user must do first: "no
// card: ...", "no supported card: ...", "CAN needed: ...", "PIN blocked: ...". Exit
// status: 0 when the set-up for signing through the module is sound (also in a shell
// with no session bus, where only the desktop programs cannot run, and when the user
// has a step to take first), 1 when a check of it failed, 2 for a wrong command line.
//
// The module is the one given with --module, else kelvanor-pkcs11.so next to this
// tool, else the one in the system's PKCS#11 module folder.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "kelvanor_layout.h"
#include "kelvanor_version.h"
#include "paths/datafiles.h"
#include "paths/paths.h"
#include "pcsc_look.h"

namespace {

const char kUsage[] =
    "usage: kelvanor-selftest [--enable-logging] [--module PATH] [--help] [--version]\n"
    "\n"
    "Checks that the suite can work on this machine, one line per check: the logs\n"
    "folder (logging is on while it exists and is the user's own), readers.conf\n"
    "(where the card library keeps the sizes it learns of the readers, or why it\n"
    "cannot), OpenSSL (a hash and a signature with\n"
    "known values), the PC/SC service (pcscd), its card readers, the PKCS#11 module\n"
    "(loads and lists its slots; slot IDs in hexadecimal as pkcs11-tool shows them),\n"
    "and the D-Bus session bus. Then a verdict for signing through the module and\n"
    "one for the desktop programs, which alone need the session bus. Where the\n"
    "set-up is sound but no reader holds a card the module can use, a card waits\n"
    "for its CAN or a PIN is blocked, the signing verdict says what to do first.\n"
    "\n"
    "  --enable-logging  switch logging on first: make the logs folder (and every\n"
    "                    missing folder above it), so this run and every later\n"
    "                    start of the suite's programs log there\n"
    "  --module PATH     the PKCS#11 module to load; default kelvanor-pkcs11.so next\n"
    "                    to this tool (a build tree), else the installed one in\n"
    "                    ../" KELVANOR_PKCS11_SUBDIR
    "/ from this tool's folder, else\n"
    "                    " KELVANOR_PKCS11_INSTALL_DIR
    "/\n"
    "  --help            show this text\n"
    "  --version         show the suite's version\n"
    "\n"
    "Exit status: 0 the set-up for signing through the module is sound (the\n"
    "verdicts may still say what the user or the desktop lacks), 1 a check of it\n"
    "failed, 2 wrong command line.\n";

constexpr char kBuildTreeModule[] = "kelvanor-pkcs11.so";

// The outcome of one check.
struct Check {
    enum State { Ok, Failed, Skipped } state = Ok;
    std::string text;                  // after "ok" (in parentheses), or the reason
    std::vector<std::string> details;  // printed indented below the line
};

Check ok(std::string text = {})
{
    return {Check::Ok, std::move(text), {}};
}
Check failed(std::string why)
{
    return {Check::Failed, std::move(why), {}};
}
Check skipped(std::string why)
{
    return {Check::Skipped, std::move(why), {}};
}

// ---------------------------------------------------------------- logging

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs before anything of the card library, whose logger looks for the folder once. On or off
// as the library's own walk finds the folder and the file; --enable-logging makes the folder as
// the library would use it, and names the step and the reason where it cannot.
Check checkLogsFolder(bool enable)
{
    if (enable && !kelvanor::paths::logsDir().empty()) {
        kelvanor::paths::Refusal why;
        if (kelvanor::paths::makeLogsDir(nullptr, &why) != 0)
            return failed("cannot switch logging on: " + kelvanor::paths::describe(why));
    }
    const kelvanor::paths::FolderState state = kelvanor::paths::loggingState();
    // Switched on, and still off for a reason of the log file's: said as the failure it is.
    if (enable && !state.on && !kelvanor::paths::logsDir().empty())
        return failed("cannot switch logging on: " + state.why);
    return ok(state.missing ? state.text + "; --enable-logging makes it" : state.text);
}

// Whether the card library keeps the reader sizes it learns: "kept in <folder>" (made when the
// first size is learnt where it is missing), or "not kept: <why>".
Check checkReadersConf()
{
    const kelvanor::paths::FolderState state = kelvanor::paths::readersConfState();
    return ok(state.on ? "kept in " + state.folder : "not kept: " + state.why);
}

// ---------------------------------------------------------------- OpenSSL

std::vector<unsigned char> unhex(const char* text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        const char pair[3] = {text[i], text[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// A P-256 public key from its uncompressed point.
std::unique_ptr<EVP_PKEY, PkeyFree> p256Key(std::vector<unsigned char> point)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// 1 when the r || s signature of SHA-256(message) verifies, 0 when it does not, -1 on an error.
int verifyP256(EVP_PKEY* key, const std::vector<unsigned char>& rs, const std::string& message)
{
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return -1;
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) return -1;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    int rv = -1;
    if (md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1)
        rv = EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    OPENSSL_free(der);
    return rv == 1 ? 1 : rv == 0 ? 0 : -1;
}

Check checkOpenSsl()
{
    // SHA-256 of "abc" (FIPS 180-2) and the P-256 / SHA-256 signature of "sample"
    // (RFC 6979, A.2.5); the same signature must not verify another message.
    const auto abc = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto point = unhex(
        "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const auto rs = unhex(
        "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest("abc", 3, digest, &digestLen, EVP_sha256(), nullptr) != 1) return failed("SHA-256 is not available");
    if (std::vector<unsigned char>(digest, digest + digestLen) != abc) return failed("SHA-256 of \"abc\" is wrong");

    auto key = p256Key(point);
    if (!key) return failed("a P-256 public key cannot be loaded");
    const int good = verifyP256(key.get(), rs, "sample");
    if (good < 0) return failed("ECDSA verification cannot run");
    if (good == 0) return failed("a known P-256 signature does not verify");
    if (verifyP256(key.get(), rs, "samplf") != 0) return failed("a P-256 signature of another message verifies");
    return ok(OpenSSL_version(OPENSSL_VERSION));
}

// ---------------------------------------------------------------- PC/SC

Check describeReaders(const tools::PcscLook::Result& pcsc)
{
    if (!pcsc.reachable) return skipped("the PC/SC service cannot be reached");
    if (pcsc.readers.empty()) return failed("the PC/SC service lists no card reader (is one plugged in?)");
    size_t cards = 0;
    Check c;
    for (const auto& r : pcsc.readers) {
        if (!r.second.empty()) ++cards;
        c.details.push_back(tools::shown(r.first) + ": " +
                            (r.second.empty() ? "no card" : "card, ATR " + tools::hex(r.second)));
    }
    c.text = std::to_string(pcsc.readers.size()) + " reader(s), " + std::to_string(cards) + " with a card";
    return c;
}

// ---------------------------------------------------------------- session bus

Check checkSessionBus()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string where;
    if (address != nullptr && address[0] != '\0')
        where = address;
    else if (runtime != nullptr && runtime[0] != '\0')
        where = std::string("unix:path=") + runtime + "/bus";
    else
        return failed("no session bus is set (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR)");

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return failed("the bus at " + where + " cannot be reached: " + std::strerror(-r));
    sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           &error, &reply, "");
    Check c;
    if (r < 0)
        c = failed("the bus at " + where +
                   " does not answer: " + (error.message != nullptr ? error.message : std::strerror(-r)));
    else
        c = ok(where);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return c;
}

// ---------------------------------------------------------------- PKCS#11 module

std::string toolDir()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The module to load, or the places looked in (`looked`) when none is there.
std::string findModule(const std::string& given, std::string& looked)
{
    if (!given.empty()) {
        looked = given;
        return isFile(given) ? given : std::string();
    }
    const std::string dir = toolDir();
    std::vector<std::string> places;
    if (!dir.empty()) {
        places.push_back(dir + "/" + kBuildTreeModule);
        places.push_back(dir + "/../" KELVANOR_PKCS11_SUBDIR "/" KELVANOR_PKCS11_FILE);
    }
    places.push_back(KELVANOR_PKCS11_INSTALL_DIR "/" KELVANOR_PKCS11_FILE);
    for (const std::string& path : places) {
        if (!isFile(path)) {
            looked += (looked.empty() ? "" : ", ") + path;
            continue;
        }
        char real[PATH_MAX];
        return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    }
    return {};
}

std::string blankPadded(const unsigned char* text, size_t size)
{
    std::string s(reinterpret_cast<const char*>(text), size);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string ckr(CK_RV rv)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "CKR 0x%lX", static_cast<unsigned long>(rv));
    return buf;
}

// The module's vendor slot flag of a card that waits for its CAN.
constexpr CK_FLAGS kSlotWaitsForCan = 0x80;

// "0xa (10)": a slot ID as pkcs11-tool shows it, and in decimal.
std::string slotName(CK_SLOT_ID id)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%lx (%lu)", static_cast<unsigned long>(id), static_cast<unsigned long>(id));
    return buf;
}

// The reader of a slot: its description up to the " #<slot>" the module puts after it.
std::string readerOf(const std::string& description)
{
    const size_t mark = description.rfind(" #");
    return mark == std::string::npos ? description : description.substr(0, mark);
}

// What the module's slots say about signing now: the tokens it shows, the readers whose
// card waits for its CAN, and the tokens whose PIN is blocked ("LABEL" in READER).
struct SlotsSeen {
    size_t tokens = 0;
    std::vector<std::string> waitingForCan;
    std::vector<std::string> pinBlocked;
};

// The module's information and its slots, with a card or not.
Check listSlots(CK_FUNCTION_LIST_PTR f, const std::string& path, SlotsSeen& seen)
{
    CK_INFO info{};
    CK_RV rv = f->C_GetInfo(&info);
    if (rv != CKR_OK) return failed("C_GetInfo answers " + ckr(rv));
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv == CKR_OK) {
        slots.resize(count);
        rv = f->C_GetSlotList(CK_FALSE, slots.data(), &count);
    }
    if (rv != CKR_OK) return failed("C_GetSlotList answers " + ckr(rv));
    slots.resize(count);

    Check c;
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO slot{};
        rv = f->C_GetSlotInfo(id, &slot);
        if (rv != CKR_OK) {
            c.details.push_back("slot " + slotName(id) + ": C_GetSlotInfo answers " + ckr(rv));
            continue;
        }
        // A card that waits for its CAN has one slot for its reader, with or without a token
        // shown on it, and none of its containers yet.
        const bool waits = (slot.flags & kSlotWaitsForCan) != 0;
        const bool token = !waits && (slot.flags & CKF_TOKEN_PRESENT) != 0;
        const std::string description = blankPadded(slot.slotDescription, sizeof slot.slotDescription);
        std::string state = waits ? ", the card waits for its CAN" : token ? ", token present" : "";
        if (waits) seen.waitingForCan.push_back(tools::shown(readerOf(description)));
        if (token) {
            ++seen.tokens;
            CK_TOKEN_INFO t{};
            if (f->C_GetTokenInfo(id, &t) == CKR_OK && (t.flags & CKF_USER_PIN_LOCKED) != 0) {
                state += ", its PIN is blocked";
                seen.pinBlocked.push_back("\"" + tools::shown(blankPadded(t.label, sizeof t.label)) + "\" in " +
                                          tools::shown(readerOf(description)));
            }
        }
        c.details.push_back("slot " + slotName(id) + ": " + tools::shown(description) + state);
    }
    c.text = path + ", " + blankPadded(info.libraryDescription, sizeof info.libraryDescription) + ", " +
             std::to_string(slots.size()) + " slot(s), " + std::to_string(seen.tokens) + " with a token";
    return c;
}

struct DlClose {
    void operator()(void* handle) const { dlclose(handle); }
};

// Loads the module as a PKCS#11 caller does, lists its slots and lets it go again.
Check checkModule(const std::string& path, SlotsSeen& seen)
{
    std::unique_ptr<void, DlClose> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) return failed(std::string("cannot be loaded: ") + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle.get(), "C_GetFunctionList"));
    if (getList == nullptr) return failed(path + " has no C_GetFunctionList: not a PKCS#11 module");
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_RV rv = getList(&f);
    if (rv != CKR_OK || f == nullptr) return failed("C_GetFunctionList answers " + ckr(rv));
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    rv = f->C_Initialize(&args);
    if (rv != CKR_OK) return failed("C_Initialize answers " + ckr(rv));
    Check c = listSlots(f, path, seen);
    rv = f->C_Finalize(nullptr);
    if (rv != CKR_OK && c.state == Check::Ok) c = failed("C_Finalize answers " + ckr(rv));
    return c;
}

// ---------------------------------------------------------------- main

int usageError(const std::string& text)
{
    std::fprintf(stderr, "kelvanor-selftest: %s\n\n%s", text.c_str(), kUsage);
    return 2;
}

// Prints the check's line (and its details); true when it did not fail. The names of
// the failed checks go to `failures`.
bool report(const char* name, const Check& c, std::vector<std::string>& failures)
{
    switch (c.state) {
        case Check::Ok:
            std::printf("%s: ok%s%s%s\n", name, c.text.empty() ? "" : " (", c.text.c_str(), c.text.empty() ? "" : ")");
            break;
        case Check::Failed: std::printf("%s: FAILED: %s\n", name, c.text.c_str()); break;
        case Check::Skipped: std::printf("%s: skipped: %s\n", name, c.text.c_str()); break;
    }
    for (const std::string& d : c.details) std::printf("    %s\n", d.c_str());
    std::fflush(stdout);
    if (c.state == Check::Failed) failures.push_back(name);
    return c.state != Check::Failed;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The signing verdict of a sound set-up: ok, or the step the user must take first.
std::string signingVerdict(const SlotsSeen& seen, const tools::Readers& readers)
{
    if (!seen.pinBlocked.empty())
        return "PIN blocked: the PIN of " + joined(seen.pinBlocked) +
               " is blocked; unblock it with the card's PUK (the manager's PUK form on the card's page, or "
               "pkcs11-tool --unlock-pin); the set-up is sound";
    if (seen.tokens == 0 && !seen.waitingForCan.empty())
        return "CAN needed: give the card's CAN first (the CAN line above); the set-up is sound";
    std::vector<std::string> withCard;
    for (const auto& r : readers)
        if (!r.second.empty()) withCard.push_back(tools::shown(r.first));
    if (seen.tokens == 0 && withCard.empty())
        return "no card: no reader holds a card; put the card in a reader (or on a contactless one) and run the "
               "self-test again; the set-up is sound";
    if (seen.tokens == 0)
        return "no supported card: the card in " + joined(withCard) +
               " is of no model the suite reads (kelvanor-cardinfo names the model); put in a Kelvanor card; "
               "the set-up is sound";
    return "ok (the module works with the PC/SC service and OpenSSL)";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string modulePath;
    bool enableLogging = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kelvanor-selftest %s\n", KELVANOR_VERSION);
            return 0;
        }
        if (arg == "--enable-logging") {
            enableLogging = true;
        } else if (arg == "--module") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError("--module needs the path of a module");
            modulePath = argv[++i];
        } else {
            return usageError("unknown argument '" + arg + "'");
        }
    }

    std::printf("Kelvanor self-test %s\n", KELVANOR_VERSION);
    std::vector<std::string> signing;  // the failed checks signing needs
    report("log folder", checkLogsFolder(enableLogging), signing);
    report("readers.conf", checkReadersConf(), signing);
    report("OpenSSL", checkOpenSsl(), signing);

    tools::PcscLook pcsc;
    const tools::PcscLook::Result look = pcsc.look(false);
    report("PC/SC service", look.reachable ? ok(tools::pcscSocket()) : failed(look.why), signing);
    report("card readers", describeReaders(look), signing);

    std::string looked;
    SlotsSeen seen;
    const std::string module = findModule(modulePath, looked);
    report("PKCS#11 module",
           module.empty() ? failed("not found (looked for " + looked + ")") : checkModule(module, seen), signing);
    std::vector<std::string> desktop;
    const Check bus = checkSessionBus();
    report("session bus", bus, desktop);
    for (const std::string& reader : seen.waitingForCan)
        std::printf("CAN: needed for the card in %s: %s\n", reader.c_str(), tools::kCanHint);

    std::printf("\n");
    if (signing.empty())
        std::printf("signing: %s\n", signingVerdict(seen, look.readers).c_str());
    else
        std::printf("signing: FAILED: it needs what failed above (%s)\n", joined(signing).c_str());
    if (desktop.empty())
        std::printf("desktop: ok (the session bus the desktop programs share is there)\n");
    else
        std::printf(
            "desktop: FAILED: %s: the monitor, the CAN window and the manager need a session bus, "
            "and without one the programs do not share the card state; signing through the module %s\n",
            bus.text.c_str(), signing.empty() ? "works without it" : "does not need it");
    return signing.empty() ? 0 : 1;
}
