// kelvanor-ctkapp: the host of the token extension.
//
//   kelvanor-ctkapp [--tick-only | --help | --version]
//
// An argument whose first 11 characters are "--tick-only" (the program path
// included) logs "tick only, close" and ends with 0 at once. "--help" prints the
// usage line, "--version" the suite's version, both with 0; any other argument is
// refused with the usage line on standard error and 2. Without arguments the app logs
// "Hello, World!" and runs the token host: it watches the readers through pcsc-lite,
// has the token extension make a token per inserted card, lists the published items
// on the session bus (`kelvanor-ctk --list`) and answers the control channel
// "kelvanor_ctk", until SIGINT, SIGTERM or the end of the session bus (exit 0, within
// 2 s whatever pcscd does).
// Exit 1 when the session bus or a bus name cannot be had: a second host ends so
// while the first owns the names.
//
// On Linux this program is the host of the token extension: no system daemon loads
// the extension, so the app runs it itself instead of only logging its line.
//
// Its texts (the CAN check's progress line, the PIN errors) are in the language the
// programs show: their stored setting "language" at the start, then each "setLanguage".
//
// Environment: KELVANOR_CTK_LANGUAGES, the folder of the language tables (default:
// the installed ones, else the build tree's); KELVANOR_CTK_HOME, a home folder in place of the user's (every
// per-user path of the suite moves with it: the log, the settings, the data folder that
// may hold "instance_id.txt").
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ctk/host.h"
#include "Common/trace.h"
#include "ctk/keychain_bus.h"
#include "kelvanor_layout.h"
#include "kelvanor_version.h"
#include "logger.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "token_driver.h"
#include "utils.h"

MW_TRACE_SOURCE("ctkapp/main", MW_ErrorDomain::Library);

namespace {

// The language tables: KELVANOR_CTK_LANGUAGES when set, else the installed folder
// (<prefix>/share/kelvanor/languages beside <prefix>/bin), else the build tree's
// (<build>/ctkext/languages beside <build>/ctkapp), found from this program's own path.
std::string languagesDir()
{
    if (const char* v = std::getenv("KELVANOR_CTK_LANGUAGES"); v != nullptr && *v != 0) return v;
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    const std::string installed = dir + "/../" KELVANOR_DATA_SUBDIR "/languages";
    struct stat st;
    if (stat((installed + "/en.strings").c_str(), &st) == 0) return installed;
    return dir + "/../ctkext/languages";
}

// The end is bounded. A pcscd that takes requests and answers none (stopped with SIGSTOP,
// hung) holds every pcsc-lite call of the process for good: the watcher's cancel, a CAN
// check's command, the release of a card. Past this the host ends without them; its bus
// names go with its connections, and its tokens, keychain items and CANs live only in
// its memory.
constexpr auto kEndLimit = std::chrono::seconds(2);
std::atomic<bool> endDone{false};

void boundTheEnd()
{
    std::thread([] {
        std::this_thread::sleep_for(kEndLimit);
        if (endDone.load()) return;
        MW_ERROR("the end waits on pcscd: the host ends without it");
        _exit(0);
    }).detach();
}

void usage(FILE* to)
{
    std::fputs("usage: kelvanor-ctkapp [--tick-only | --help | --version]\n", to);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--tick-only", 11) == 0) {
            std::puts("tick only, close");
            return 0;
        }
    }
    if (argc > 2) {
        usage(stderr);
        return 2;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("kelvanor-ctkapp %s\n", KELVANOR_VERSION);
            return 0;
        }
        std::fprintf(stderr, "kelvanor-ctkapp: unknown option %s\n", argv[1]);
        usage(stderr);
        return 2;
    }
    std::puts("Hello, World!");
    std::fflush(stdout);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

    namespace ctk = kelvanor::ctk;
    namespace ctkext = kelvanor::ctkext;
    // The host's slots; a CAN check of a card the host has not come to yet (it reconnects
    // to pcscd after a restart) waits for its token.
    const std::shared_ptr<ctk::SlotManager> slots = ctk::makePcscManager();
    ctkext::TokenDriver::Options options;
    options.languagesDir = languagesDir();
    options.cardInReader = [slots](const std::string& reader) {
        return ctk::slotHoldsCard(*slots, reader, std::chrono::seconds(5));
    };
    if (const char* home = std::getenv("KELVANOR_CTK_HOME")) kelvanor::paths::setRoot(home);
    MW_Logger::reset();
    options.documentsDir = kelvanor::paths::dataDir();
    // The texts in the language the programs show, from their stored setting (read only;
    // "setLanguage" from the monitor and the manager changes it later).
    options.language = ctkext::Language::storedSetting();
    auto driver = std::make_shared<ctkext::TokenDriver>(options);
    if (!driver->listen()) {
        const std::string channel = ctkext::listenId();
        if (kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(channel)).empty()) {
            std::fprintf(stderr, "kelvanor-ctkapp: the control channel %s cannot be had (no session bus?)\n",
                         channel.c_str());
        } else {
            std::fprintf(stderr, "kelvanor-ctkapp: the control channel %s has another owner (a host runs already)\n",
                         channel.c_str());
        }
        return 1;
    }
    ctk::TokenHost::Options hostOptions;
    hostOptions.slots = slots;
    ctk::TokenHost host(driver, hostOptions);
    // The host serves this session's bus; when the bus daemon ends (the session
    // is over), so does the host, the way SIGTERM ends it.
    static std::atomic<bool> busLost{false};
    ctk::KeychainBusService service(host.store(), [&host] { return host.readerNotes(); },
                                    [] {
                                        busLost.store(true);
                                        kill(getpid(), SIGTERM);
                                    });
    if (!service.start()) {
        std::fprintf(stderr, "kelvanor-ctkapp: the host's bus name cannot be had\n");
        driver->stop();
        return 1;
    }
    host.start();
    int signal = 0;
    sigwait(&signals, &signal);
    boundTheEnd();
    if (busLost.load()) MW_INFO(MW_LOG_INFO, "the session bus closed, close");
    host.stop();
    service.stop();
    driver->stop();
    endDone.store(true);
    return 0;
}
