// Lists the card readers, the card each one holds (its ATR) and the card's
// profile, through the card library.
//
//   kelvanor-cardinfo [--supported] [--wait SECONDS]
//
// --supported lists only readers with a card the library supports; --wait keeps
// polling until at least one reader shows up or the time runs out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardprofiles.h"
#include "factory.h"

namespace {

std::string hex(const std::vector<unsigned char>& bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The card type the library chooses for the card in `reader`, by opening it.
std::string openCard(const std::string& reader)
{
    MW_Controller controller;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    long rv = controller.create(reader, type, true, nullptr);
    if (rv != MW_LIB_SUCCESS) return "cannot open card (" + std::to_string(rv) + ")";
    try {
        return CardProfiles::getCardProfile(type).cardName + " (card type " + std::to_string(type) + ")";
    } catch (const std::logic_error&) {
        return "DEFAULT (generic card, card type " + std::to_string(type) + ")";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool supportedOnly = false;
    double wait = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--supported") == 0) {
            supportedOnly = true;
        } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--supported] [--wait SECONDS]\n", argv[0]);
            return 2;
        }
    }
    if (MW_Factory::addDriver(MW_Factory::DRIVER_PCSC) != MW_LIB_SUCCESS) {
        std::fprintf(stderr, "cannot register the PC/SC reader driver\n");
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(wait * 1000));
    std::map<std::string, std::vector<unsigned char>> readers;
    for (;;) {
        readers = MW_Factory::getReadersList(supportedOnly, !supportedOnly);
        if (!readers.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (readers.empty()) {
        std::printf("No %sreaders found.\n", supportedOnly ? "supported " : "");
        return 0;
    }
    std::printf("%zu reader(s)%s:\n", readers.size(), supportedOnly ? " with a supported card" : "");
    for (auto& r : readers) {
        std::printf("\nReader:  %s\n", r.first.c_str());
        if (r.second.empty()) {
            std::printf("  Card:    none\n");
            continue;
        }
        std::printf("  ATR:     %s\n", hex(r.second).c_str());
        std::string profile;
        try {
            profile = CardProfiles::isSupportedATR(r.second).cardName;
        } catch (const std::logic_error&) {
            profile = "none (not a supported model; handled as a generic card)";
        }
        std::printf("  Profile: %s\n", profile.c_str());
        if (profile.rfind("none", 0) != 0) std::printf("  Opened:  %s\n", openCard(r.first).c_str());
    }
    return 0;
}
