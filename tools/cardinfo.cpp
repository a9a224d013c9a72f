// Lists the card readers, the card each one holds (its ATR) and the card's
// profile, through the card library; a contactless card that waits for its card
// access number (CAN) is said to, with how to give it.
//
//   kelvanor-cardinfo [--supported] [--wait SECONDS] [--help] [--version]
//
// Where the card library's log or readers.conf is refused (a folder on the way another user
// can write, a link), standard error says so once, with the step and the reason, as the
// self-test does ("kelvanor-cardinfo: readers.conf is not kept: ~/.local is writable by
// group staff").
//
// Exit status: 0 when the readers could be listed (also when there are none),
// 1 when the PC/SC service cannot be reached or its library cannot be loaded,
// 2 for a wrong command line.
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardprofiles.h"
#include "kelvanor_version.h"
#include "paths/datafiles.h"
#include "pcsc_look.h"

namespace {

constexpr double kMaxWaitSeconds = 3600;

const char kUsage[] =
    "usage: kelvanor-cardinfo [--supported] [--wait SECONDS] [--help] [--version]\n"
    "\n"
    "Lists the card readers of the PC/SC service, the ATR of the card in each one,\n"
    "the card's profile (its model) and the model the card library opens it as; for a\n"
    "contactless card whose card access number (CAN) has not been given, how to give it.\n"
    "\n"
    "  --supported      list only readers holding a card the library supports\n"
    "  --wait SECONDS   keep polling until a reader shows up or SECONDS (0 to 3600,\n"
    "                   fractions allowed) have passed; default 0, one look\n"
    "  --help           show this text\n"
    "  --version        show the suite's version\n"
    "\n"
    "Exit status: 0 listed (also when no reader or card is found), 1 the PC/SC service\n"
    "cannot be reached, 2 wrong command line.\n";

struct Opened {
    std::string as;         // the model the library opens the card as, or why it cannot
    bool needsCan = false;  // a card that opens only with its CAN, none given yet
};

// Opens the card in `reader` as the library does: the model it chooses, and whether the
// card waits for its CAN (none given to the library, none kept for the reader).
Opened openCard(const std::string& reader)
{
    MW_Controller controller;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    const long rv = controller.create(reader, type, true, nullptr);
    if (rv != MW_LIB_SUCCESS) return {"cannot open the card (library code " + std::to_string(rv) + ")"};
    Opened o{"as " + tools::cardTypeName(type)};
    int features = 0;
    o.needsCan = controller.readerFeatures(features) == MW_LIB_SUCCESS &&
                 (features & MW_Controller::READER_FEATURE_NO_SECURE_PASSWORD) != 0;
    return o;
}

// A number of seconds in [0, kMaxWaitSeconds], the whole text read.
bool parseSeconds(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > kMaxWaitSeconds) return false;
    out = v;
    return true;
}

int usageError(const char* fmt, const char* arg)
{
    std::fprintf(stderr, "kelvanor-cardinfo: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\n\n%s", kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool supportedOnly = false;
    double wait = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kelvanor-cardinfo %s\n", KELVANOR_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--supported") == 0) {
            supportedOnly = true;
        } else if (std::strcmp(argv[i], "--wait") == 0) {
            if (i + 1 >= argc) return usageError("%s needs a number of seconds", argv[i]);
            if (!parseSeconds(argv[++i], wait))
                return usageError("--wait takes a number of seconds from 0 to 3600, not '%s'", argv[i]);
        } else {
            return usageError("unknown argument '%s'", argv[i]);
        }
    }
    for (const kelvanor::paths::FolderState& state :
         {kelvanor::paths::loggingState(), kelvanor::paths::readersConfState()})
        if (!state.on && state.refused) std::fprintf(stderr, "kelvanor-cardinfo: %s\n", state.text.c_str());
    tools::PcscLook pcsc;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(wait * 1000));
    tools::PcscLook::Result look;
    for (;;) {
        look = pcsc.look(supportedOnly);
        if (!look.readers.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!look.reachable) {
        std::fprintf(stderr, "kelvanor-cardinfo: %s\n", look.why.c_str());
        return 1;
    }
    const tools::Readers& readers = look.readers;
    if (readers.empty()) {
        // With --supported the look keeps only readers holding a supported card.
        std::fputs(supportedOnly ? "No supported card found.\n" : "No readers found.\n", stdout);
        return 0;
    }
    std::printf("%zu reader(s)%s:\n", readers.size(), supportedOnly ? " with a supported card" : "");
    for (const auto& r : readers) {
        std::printf("\nReader:  %s\n", tools::shown(r.first).c_str());
        if (r.second.empty()) {
            std::printf("  Card:    none\n");
            continue;
        }
        std::printf("  ATR:     %s\n", tools::hex(r.second).c_str());
        const std::string model = tools::modelOf(r.second);
        if (model.empty()) {
            std::printf("  Profile: none (not a supported model; handled as a generic card)\n");
            continue;
        }
        std::printf("  Profile: %s\n", model.c_str());
        const Opened opened = openCard(r.first);
        std::printf("  Opened:  %s\n", opened.as.c_str());
        if (opened.needsCan) std::printf("  CAN:     not given yet; %s\n", tools::kCanHint);
    }
    return 0;
}
