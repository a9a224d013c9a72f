// kelvanor-ctk: lists what the user's token host has published.
//   kelvanor-ctk --list   one block per token: its items with ids, labels,
//                         capabilities and the certificate or public key in PEM
// Exit status 0 on success, 1 when the host cannot be reached, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "ctk/keychain_bus.h"

int main(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--list") != 0) {
        std::fprintf(stderr, "usage: %s --list\n", argv[0]);
        return 2;
    }
    std::string error;
    auto items = kelvanor::ctk::listKeychainOverBus(&error);
    if (!items) {
        std::fprintf(stderr, "kelvanor-ctk: %s\n", error.c_str());
        return 1;
    }
    std::fputs(kelvanor::ctk::formatListing(*items).c_str(), stdout);
    return 0;
}
