// kelvanor-ctk: lists what the user's token host has published.
//   kelvanor-ctk --list   one block per token: its items with ids, labels,
//                         capabilities and the certificate or public key in PEM;
//                         when nothing is published, "no tokens" and why: each
//                         reader that holds a card with its note (for example
//                         "waiting for a CAN check"), or that no reader holds one
//   kelvanor-ctk --help   the usage line
// On a terminal every text the host passes on (reader names, labels, instance ids,
// notes) is shown as the desktop programs show it; into a pipe or a file it is
// printed as it is.
// Exit status 0 on success, 1 when the host cannot be reached, 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ctk/keychain_bus.h"
#include "security/shown_utf8.h"

namespace {

// Outside text as it is printed. On a terminal (standard output is one) through
// security::shownUtf8: a control, an escape or a bidirectional control as its code, so
// the text can neither steer the terminal nor reorder the line; into a pipe or a file
// as it is, the name a script looks up.
std::string shown(const std::string& outside)
{
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal ? kelvanor::security::shownUtf8(outside) : outside;
}

void usage(FILE* to, const char* program)
{
    std::fprintf(to, "usage: %s --list | --help\n", program);
}

// Why nothing is listed, as far as the host can tell.
std::string noTokens()
{
    std::string error;
    auto notes = kelvanor::ctk::listReaderNotesOverBus(&error);
    if (!notes) return "no tokens\n";
    if (notes->empty()) return "no tokens (no card in a reader)\n";
    std::string out = "no tokens\n";
    for (const auto& [reader, note] : *notes)
        out += "  reader \"" + shown(reader) + "\": " + (note.empty() ? "nothing published" : shown(note)) + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        usage(stdout, argv[0]);
        return 0;
    }
    if (argc != 2 || std::strcmp(argv[1], "--list") != 0) {
        usage(stderr, argv[0]);
        return 2;
    }
    std::string error;
    auto items = kelvanor::ctk::listKeychainOverBus(&error);
    if (!items) {
        std::fprintf(stderr, "kelvanor-ctk: %s\n", error.c_str());
        return 1;
    }
    std::fputs(items->empty() ? noTokens().c_str() : kelvanor::ctk::formatListing(*items, shown).c_str(), stdout);
    return 0;
}
