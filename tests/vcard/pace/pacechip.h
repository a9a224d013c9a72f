#pragma once
// Chip side of PACE (Generic Mapping on elliptic curves) for the virtual card,
// built on OpenPACE, with ISO/IEC 7816-4 secure messaging for the card's
// answers once PACE has succeeded. It shares no code with the card library:
// the terminal side under test meets an independent implementation.
//
// `PaceChip` handles MSE:Set AT (00 22 C1 A4) and the four General
// Authenticate steps (x0 86 00 00) and, once the channel is open, unwraps
// protected commands and wraps answers. `PaceCard` adds a tiny file system
// (MF with EF.CardAccess and one data file readable only through the channel)
// so tests can drive a whole card in-process.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vcard_pace {

using Bytes = std::vector<uint8_t>;

struct ChipConfig {
    // Cipher code of the PACEInfo: 1 3DES, 2 AES-128, 3 AES-192, 4 AES-256.
    int cipher = 2;
    // Standardized domain parameter identifier (10 to 18).
    int domain = 13;
    // Secrets the chip accepts, by password reference (1 MRZ text, 2 CAN, 4 PUK).
    std::map<int, std::string> secrets;
    // Extra SecurityInfos placed before the PACEInfo in EF.CardAccess.
    Bytes extraSecurityInfos;
};

// DER encoding of EF.CardAccess with one PACEInfo for the configuration.
Bytes buildCardAccess(const ChipConfig& config);

class PaceChip {
public:
    explicit PaceChip(ChipConfig config);
    ~PaceChip();
    PaceChip(const PaceChip&) = delete;
    PaceChip& operator=(const PaceChip&) = delete;

    const ChipConfig& config() const { return cfg; }
    const Bytes& cardAccess() const { return efCardAccess; }

    // Answers a PACE command (plain APDU bytes); nullopt for any other command.
    std::optional<Bytes> handle(const Bytes& apdu);

    bool channelOpen() const { return open; }
    // Unwraps a protected command. On failure `error` holds the bare status
    // word to answer and the channel is closed.
    bool unwrap(const Bytes& protectedApdu, Bytes& plainApdu, Bytes& error);
    // Wraps a plain answer (data followed by SW1 SW2).
    Bytes wrap(const Bytes& plainResponse);
    void closeChannel();

    // Runs so far and how many ended with a refused secret.
    int runs() const { return runCount; }
    int refusals() const { return refusalCount; }

private:
    struct Run;
    Bytes generalAuthenticate(const Bytes& apdu);
    Bytes mseSetAt(const Bytes& apdu);

    ChipConfig cfg;
    Bytes efCardAccess;
    std::unique_ptr<Run> run;
    void* sm = nullptr;  // EAC_CTX of the open channel
    bool open = false;
    int runCount = 0;
    int refusalCount = 0;
};

// A whole card for in-process tests: PACE plus MF 3F 00 with EF.CardAccess
// (01 1C) and a data file (01 01) that only the secure channel may read.
class PaceCard {
public:
    explicit PaceCard(ChipConfig config, Bytes protectedFile = {});
    Bytes transmit(const Bytes& apdu);
    PaceChip& chip() { return paceChip; }
    const Bytes& protectedFile() const { return fileContent; }
    // Commands received, as sent on the wire.
    const std::vector<Bytes>& log() const { return received; }

private:
    Bytes dispatch(const Bytes& apdu, bool secured);

    PaceChip paceChip;
    Bytes fileContent;
    int selected = 0;  // 0 MF, 1 EF.CardAccess, 2 protected file
    std::vector<Bytes> received;
};

}  // namespace vcard_pace

#ifdef KELVANOR_VCARD_PACE_EXTENSION
namespace vcard {
class VirtualCard;
}
namespace vcard_pace {
// Puts EF.CardAccess into the card's MF and lets the chip answer PACE; after a
// successful run its secure messaging becomes the card's secure channel.
void installPace(vcard::VirtualCard& card, const ChipConfig& config);
}  // namespace vcard_pace
#endif
