// Terminal side of PACE and of ISO 7816-4 secure messaging on OpenPACE, for driving a virtual
// ZARN card with raw APDUs (tests of the card, and the reference run beside the card library
// in benchmarks). It shares nothing with the card library.
//
//   vcard::zarn::PaceTerminal t([&](const vcard::Bytes& c) { return card.transmit(c); });
//   t.establish("123456");                            // -> 0x9000
//   vcard::Bytes r = t.send(vcard::hex("00 20 00 81 04 31323334"));  // plain answer
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vcard::zarn {

using Bytes = std::vector<uint8_t>;

class PaceTerminal {
public:
    using Transmit = std::function<Bytes(const Bytes&)>;
    explicit PaceTerminal(Transmit transmit);
    ~PaceTerminal();
    PaceTerminal(const PaceTerminal&) = delete;
    PaceTerminal& operator=(const PaceTerminal&) = delete;

    // Reads EF.CardAccess (SELECT MF, SELECT 01 1C, READ BINARY, all plain) and runs PACE with
    // the password (reference 2: CAN). Returns the status word that ended the run: 90 00 when
    // the channel is open (the card's token checked too), the card's refusal otherwise (63 00
    // for a wrong password), 0 when an answer could not be parsed or checked.
    uint16_t establish(const std::string& password, uint8_t passwordReference = 2);
    bool open() const;
    void close();

    // Sends one command under secure messaging (a 61xx answer is fetched with plain GET
    // RESPONSE first) and returns the plain answer (data + SW). A protected answer that does
    // not verify closes the channel and gives an empty vector; an unprotected answer (the
    // card refused the command before secure messaging) is returned as it came.
    Bytes send(const Bytes& plainCommand);
    // Sends as it is, fetching 61xx with GET RESPONSE.
    Bytes sendPlain(const Bytes& command);

    // Commands sent so far (every APDU on the wire).
    size_t exchanges() const { return count; }

private:
    struct Session;
    Transmit transmit;
    std::unique_ptr<Session> session;
    size_t count = 0;
};

}  // namespace vcard::zarn
