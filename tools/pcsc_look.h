#pragma once
// The PC/SC service as the card library sees it, for the command-line tools: one
// look lists the readers (with the ATR of the card in each one) and tells a service
// that answers with no reader apart from a service that cannot be reached.
//
//     tools::PcscLook pcsc;                // registers the PC/SC reader driver
//     tools::PcscLook::Result r = pcsc.look(false);
//     if (!r.reachable) puts(r.why.c_str());
//
// A PcscLook keeps one reader object of its own, so repeated looks (a tool that
// waits for a reader) reuse its PC/SC context.
#include <map>

#include "cardprofiles.h"
#include <memory>
#include <string>
#include <vector>

class MW_ReaderPCSC;

namespace tools {

using Readers = std::map<std::string, std::vector<unsigned char>>;  // name -> ATR, empty when no card

class PcscLook {
public:
    struct Result {
        bool reachable = false;
        std::string why;  // when not reachable: what failed, in words for the user
        Readers readers;
    };

    PcscLook();
    ~PcscLook();
    PcscLook(const PcscLook&) = delete;
    PcscLook& operator=(const PcscLook&) = delete;

    // One look; `supportedOnly` keeps only readers holding a card the library supports.
    Result look(bool supportedOnly);

private:
    bool registered_ = false;
    std::unique_ptr<MW_ReaderPCSC> probe_;
};

// The socket the PC/SC client library talks to: PCSCLITE_CSOCK_NAME or pcscd's default.
std::string pcscSocket();

// Bytes as upper-case hex, one blank between bytes ("3B 02 12").
std::string hex(const std::vector<unsigned char>& bytes);

// The model a card type stands for, as the card profiles name it ("KELVANOR_TOVU"), or
// "generic card" for the default type.
std::string cardTypeName(CardProfile::card_type type);

// The model of the supported card with this ATR, or "" when no profile matches.
std::string modelOf(const std::vector<unsigned char>& atr);

// What a user does for a contactless card that waits for its card access number.
extern const char kCanHint[];

// Outside text (a reader's name as PC/SC gives it, a token's label) as a tool prints it.
// On a terminal (standard output is one) it is shown as the desktop programs show it
// (security::shownUtf8: a control, an escape or a bidirectional control as its code, so
// the text cannot steer the terminal or reorder the line); into a pipe or a file it goes
// as it is, the name a script looks up.
std::string shown(const std::string& outside);

}  // namespace tools
