// The three ZARN-controller card models (KELVANOR_SARV_II, KELVANOR_TOVU, KELVANOR_TOVU_CL) as
// the card sees them: PACE with the CAN, secure messaging for everything behind it, the
// signature application with its key DFs, PIN objects with activation, key objects and
// signatures. Built on the emulator's ISO file system, the ChipDoc card side (PIN and key
// objects, MSE/PSO) and the OpenPACE chip side; it shares nothing with the card library.
//
// Card content:
//   MF 3F00 (DF name A0 00 "KELVANOR")
//     EF 2F00   EF.DIR: the signature application (AID, label "SSCD", path = its DF name)
//     EF 2F02   CAN file: 80 len CAN. Readable in plain and protected on the contact models;
//               never readable on KELVANOR_TOVU_CL (69 82), whose CAN comes from outside.
//     EF 2F03   card serial number: 80 08 serial.
//     EF 011C   EF.CardAccess (one PACEInfo, generic mapping).
//     DF 5000   signature application, DF name A0 00 "KEL_SSCD", also selected by the AID
//               A0 00 00 01 67 45 53 49 47 40
//       EF 5031 / 5101 / 5102 / 5103   ODF, AODF (PUK, Admin PIN and the three user PINs),
//                         DODF (empty), SKDF (the "Admin Symmetric Key"): the image the ZARN
//                         controller holds built in
//       EF 5032           TokenInfo (label "ZARN KELVANOR")
//       DF DF0A / DF1A / DF2A   key DFs of the containers "Auth" (key reference 1),
//                         "Non-Qualified" (2, 3) and "Qualified" (4 to 7)
//       EF 5201 / 5211 / 5221   key directory files (PrKDF, PuKDF, CDF at 0, 0x200, 0x400), zeros
//       EF 5202 / 5212 / 5222   certificate files, zeros
//     Everything under DF 5000 is read and written only under secure messaging.
//
// Use in-process (the handle shows what the card holds), or on the rig's vpcd reader:
//
//   vcard::VirtualCard card("KELVANOR_TOVU");
//   auto zarn = vcard::zarn::install(card);          // the "zarn" extension does the same
//   vcard::VpcdLink link(card, vcard::kFirstVpcdPort);
//   link.start();
//   ... zarn->objects().verified(vcard::zarn::PIN_AUTH), zarn->sessionOpen() ...
//
// or `KELVANOR_VCARD_ZARN=new=1 kelvanor-vcard --model KELVANOR_TOVU_CL --ext zarn`. The
// extension brings its own ChipDoc objects and PACE chip: do not combine it with "chipdoc" or
// "pace" on one card.
//
// PINs (VERIFY references, tries 3, the PUK 5): 0x81 "PIN Auth", 0x83 "PIN Non-Qualified", 0x85 "PIN Qualified"
// (each reset by the PUK 0x94), 0x94 PUK, 0x8C Admin PIN, 0x82 activation PIN. A new card
// (Config::activated false) has no user PIN objects: VERIFY 81/83/85 answers 6A 88 until the
// PIN object is created with CREATE 00 E1 81 ref (ref 01, 03 or 05), which needs the
// activation PIN verified.
//
// Secure messaging. After PACE every command must come protected. A plain command ends the
// session (the PINs verified in it are forgotten) and is answered under the plain access
// rules: SELECT, READ BINARY of the MF files and PACE itself are allowed, every other command
// is refused with 69 82. A protected command without a session, or one whose MAC fails, is
// refused with 69 88. Protected command chains are unwrapped piece by piece. A protected
// command without Le still gets its answer data.
//
// Key commands address the key DF selected last: a key reference that does not belong to the
// current key DF is not found (6A 88). PSO COMPUTE DIGITAL SIGNATURE needs the PIN the key
// object's access rule names (se + 0xD0 in the 8C rules: the PIN with reference se - 2) or,
// without rules, the PIN of the key's DF; before that PIN is verified it answers 69 82.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chipdoc.h"
#include "vcard.h"

namespace vcard::zarn {

// The signature application.
const Bytes& sscdAid();     // A0 00 00 01 67 45 53 49 47 40
const Bytes& sscdDfName();  // A0 00 "KEL_SSCD"
const Bytes& rootDfName();  // A0 00 "KELVANOR"

constexpr uint16_t SSCD_DF = 0x5000;
constexpr uint16_t CAN_FILE = 0x2F02;
constexpr uint16_t CSN_FILE = 0x2F03;
constexpr uint16_t TOKEN_INFO_FILE = 0x5032;

// VERIFY references (P2) of the PINs.
constexpr uint8_t PIN_AUTH = 0x81;
constexpr uint8_t PIN_NON_QUALIFIED = 0x83;
constexpr uint8_t PIN_QUALIFIED = 0x85;
constexpr uint8_t PIN_ACTIVATION = 0x82;
constexpr uint8_t PIN_ADMIN = 0x8C;
constexpr uint8_t PUK = 0x94;

// One container's place on the card.
struct KeyDf {
    uint16_t df;         // DF 0A, 1A or 2A
    uint16_t directory;  // 52 x1
    uint16_t certFile;   // 52 x2
    uint8_t pin;         // VERIFY reference of the container's PIN
    uint8_t firstRef, lastRef;
};
const std::vector<KeyDf>& keyDfs();

struct Config {
    std::string can = "123456";
    int paceCipher = 2;   // AES-128
    int paceDomain = 13;  // brainpoolP256r1
    // false: a new card whose user PINs are not yet created (activation needed).
    bool activated = true;
    std::string pinAuth = "1234";
    std::string pinNonQualified = "2345";
    std::string pinQualified = "345678";
    std::string puk = "12345678";
    std::string adminPin = "87654321";
    std::string activationCode = "112233";
    int pinTries = 3;
    int pukTries = 5;
    Bytes serial = hex("4B56000000000001");
};

// Config from KELVANOR_VCARD_ZARN: comma-separated key=value pairs, keys can, cipher, domain,
// new (1: not activated), pin-auth, pin-nq, pin-q, puk, admin, activation. Unknown keys are
// refused with std::invalid_argument.
Config configFromText(const std::string& text);
Config configFromEnvironment();

class ZarnCard;

// Installs the ZARN card content and command handling on a card of one of the three models
// (std::invalid_argument for any other model) and returns the handle for tests.
std::shared_ptr<ZarnCard> install(VirtualCard& card, const Config& config = {});

class ZarnCard : public CommandHandler {
public:
    ZarnCard(VirtualCard& card, Config config);
    ~ZarnCard() override;

    std::optional<Bytes> handle(VirtualCard& card, const Command& command) override;
    void onReset() override;
    bool takesChainPieces(const Command& piece) const override;

    const Config& config() const { return config_; }
    bool contactless() const { return contactless_; }
    // PIN and key objects (tries left, verified state, public keys as DER).
    chipdoc::ChipDocHandler& objects() { return *objects_; }
    bool sessionOpen() const;
    // PACE runs so far and how many of them were refused (wrong CAN).
    int paceRuns() const;
    int paceRefusals() const;

    // Fault: counting from the first protected command with INS `fromIns` (which counts 1),
    // the n-th protected command is not executed and is answered `sw` under secure
    // messaging. One refusal at a time; a reset does not cancel it.
    void refuseProtected(uint8_t fromIns, unsigned n, uint16_t sw);
    // True while the scripted refusal is armed and not yet given.
    bool refusalPending() const;
    void cancelRefusal();

    struct Impl;

private:
    friend std::shared_ptr<ZarnCard> install(VirtualCard& card, const Config& config);
    Config config_;
    bool contactless_;
    std::shared_ptr<chipdoc::ChipDocHandler> objects_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vcard::zarn
