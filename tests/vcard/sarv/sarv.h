// The KELVANOR_SARV card as the card sees it: its "Generic PKI" PKCS#15 application behind a
// fixed AID, the IAS-ECC Diffie-Hellman key agreement that opens two-key 3DES secure messaging
// with the retail MAC, the PIN and PUK objects, key objects, certificate files and signatures.
// Built on the emulator's ISO file system and the ChipDoc card side (PIN and key objects,
// MSE/PSO); OpenSSL does the arithmetic. It shares nothing with the card library.
//
// Card content:
//   MF 3F00
//     DF 5000  the application, DF name (AID) E8 28 BD 08 0F D2 50 47 65 6E 65 72 69 63
//       EF 5031  ODF (never needed by the host)            EF 5032  TokenInfo
//       EF 7001  AODF: "Card PIN" (authId 01, reference 81) and "Card PUK" (authId 02,
//                reference 82, unblockingPin), the labels of the card's PIN and PUK
//       EF 7002  PrKDF, 2000 bytes of zeros                EF 7004  PuKDF, 1500 bytes: the
//       EF 7005  CDF, 3000 bytes of zeros                           Diffie-Hellman entry first
//       EF 7006  DODF, 1500 bytes of zeros                          ("Generic Domain Parameters",
//       EF DC00  PIN Complexity file                                key reference 0E), zeros
//       EF DC01  PIN History file: 6 header bytes (byte 1 = 32, SHA-256), then room for
//                Config::historySlots digests
//       EF 0010 .. 001D  certificate files, created and deleted by the host
//     Key agreement object BF A1 0E: a 2048-bit domain with a 256-bit prime-order subgroup
//     (RFC 5114, 2.3), read with GET DATA 00 CB 3F FF 4D 0A 70 08 BF A1 0E 04 A3 02 tt 00 for
//     tt = 97 (g), 98 (p), 99 (q).
//
// Access. Every file rule is a list of pairs (access mode, condition) in the FCP under
// 62 / A1 / 8C (modes 40 delete, 10 activate, 02 update, 01 read; condition 00 always, 1x the
// PIN of security environment x verified under secure messaging). Environment 3 is the PIN,
// environment 7 the PUK. CREATE FILE in the application needs the PIN or the PUK; the new
// file gets the rules its FCP carries. Key objects follow the same two environments: creating,
// filling, generating and deleting them needs the PIN or the PUK; PSO needs the PIN of the
// private key's rules (D3: the PIN).
//
// Secure channel (the card's side of the IAS-ECC key agreement):
//   MSE SET 00 22 41 A6  80 01 9B, 83 01 8E, 91 <host value>     -> 90 00
//   GET DATA 00 CB 3F FF 4D 04 A6 02 91 00                        -> A6 { 91 <card value> }
//   Z = host^x mod p (as long as p), K_ENC / K_MAC = the first 16 bytes of SHA-256(Z || 00000001)
//   / SHA-256(Z || 00000002), send sequence counter 1. Answer data to a command sent without Le
//   is announced with 61xx and fetched with GET RESPONSE.
// From then on every command must come protected (CLA | 0C; DO 85/87, 97, 8E) and every answer
// is protected (DO 87, 99, 8E; outer SW 90 00). A protected command without a session, or one
// whose MAC or padding is wrong, is answered 69 88 and ends the session. A plain command ends
// the session (the PINs verified in it are forgotten), GET RESPONSE excepted; plain, the card
// answers only SELECT, READ BINARY of the files readable always, GET DATA of the serial number
// and the domain, the key agreement and the PIN state (VERIFY without data); anything else
// 69 82. Protected chains are unwrapped piece by piece.
//
// Scripted faults: refuseProtected answers the n-th protected command from now with a status
// word under secure messaging. The card's failNext / dropNext answer a protected command before
// it reaches the channel. The channel counts such an exchange as a command it received and refused (the
// send sequence counter moves on by one, as the host's does for a bare status word), so the
// session goes on after the fault.
//
// Use in-process, or `kelvanor-vcard --model KELVANOR_SARV --ext sarv` on the vpcd reader
// (settings from KELVANOR_VCARD_SARV, see configFromText). Do not combine with "chipdoc".
#pragma once

#include <memory>
#include <vector>
#include <string>

#include "chipdoc.h"
#include "vcard.h"

namespace vcard::sarv {

const Bytes& applicationAid();  // E8 28 BD 08 0F D2 50 47 65 6E 65 72 69 63

constexpr uint16_t APPLICATION_DF = 0x5000;
constexpr uint16_t TOKEN_INFO = 0x5032;
constexpr uint16_t AODF = 0x7001;
constexpr uint16_t PRKDF = 0x7002;
constexpr uint16_t PUKDF = 0x7004;
constexpr uint16_t CDF = 0x7005;
constexpr uint16_t DODF = 0x7006;
constexpr uint16_t PIN_COMPLEXITY = 0xDC00;
constexpr uint16_t PIN_HISTORY = 0xDC01;

// VERIFY references and the security environments they stand for.
constexpr uint8_t PIN_REF = 0x81;
constexpr uint8_t PUK_REF = 0x82;
constexpr uint8_t PIN_SE = 3;
constexpr uint8_t PUK_SE = 7;
// Reference of the key agreement object BF A1 0E (MSE SET names it 8E).
constexpr uint8_t DH_REF = 0x0E;
constexpr uint8_t HISTORY_DIGEST_LENGTH = 32;

struct Config {
    std::string pin = "1234";  // while not activated: the transport value
    std::string puk = "12345678";
    int pinTries = 3;
    int pukTries = 5;
    bool activated = true;      // false: DC00 marks the PIN as still holding its transport value
    unsigned historyDepth = 3;  // DC00 rule list, position 10, of the PIN
    unsigned historySlots = 3;  // digests DC01 has room for
    bool prkdfPinOnly = true;   // 7002 personalised with PIN-only rules (40 13 10 13 02 13 01 00)
    Bytes serial = hex("4B56534152560001");
    std::string label = "Kelvanor Sarv";
};

// Config from KELVANOR_VCARD_SARV: comma-separated key=value pairs, keys pin, puk, new
// (1: not activated), history (depth), slots (DC01 digests), prkdf (pin-only | full).
// Unknown keys are refused with std::invalid_argument.
Config configFromText(const std::string& text);
Config configFromEnvironment();

class SarvCard;

// Installs the Sarv card content and command handling on a KELVANOR_SARV card
// (std::invalid_argument for any other model) and returns the handle for tests.
std::shared_ptr<SarvCard> install(VirtualCard& card, const Config& config = {});

class SarvCard : public CommandHandler {
public:
    SarvCard(VirtualCard& card, Config config);
    ~SarvCard() override;

    std::optional<Bytes> handle(VirtualCard& card, const Command& command) override;
    void onReset() override;
    bool takesChainPieces(const Command& piece) const override;

    const Config& config() const { return config_; }
    // PIN and key objects (tries left, verified state, public keys as DER).
    chipdoc::ChipDocHandler& objects() { return *objects_; }
    bool sessionOpen() const;
    int keyAgreements() const;
    // Position 3 of the PIN's state list in DC00 is 0 (the host has recorded the activation).
    bool activated() const;

    // Scripted refusal: the n-th whole protected command from now (1: the next; with `ins`
    // not 0, the n-th of that INS) and the `count` - 1 commands after it are not carried out
    // and answered `sw` under secure messaging, as the card answers a command it cannot do;
    // the session goes on. n = 0 cancels.
    void refuseProtected(unsigned n, uint16_t sw, unsigned count = 1, uint8_t ins = 0);
    // CLA INS P1 P2 of every whole protected command handled since the last clear.
    std::vector<Bytes> protectedCommands() const;
    void clearProtectedCommands();

    struct Impl;

private:
    friend std::shared_ptr<SarvCard> install(VirtualCard& card, const Config& config);
    Config config_;
    std::shared_ptr<chipdoc::ChipDocHandler> objects_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vcard::sarv
