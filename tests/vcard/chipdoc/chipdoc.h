// Card side of the ChipDoc security data objects for the virtual card: PIN objects,
// RSA and EC key objects, the security environment and the security operations.
//
// Written from the command formats only, with OpenSSL for the cryptography; it shares
// nothing with the card library.
//
// What it answers (all CLA 00 unless noted; anything else goes on to the ISO commands):
//   VERIFY 00 20 00 ref [PIN]    PIN check; no data asks the state (90 00 or 63 Cx).
//                                Wrong PIN: 63 Cx with the tries left; blocked: 69 83.
//   VERIFY 00 20 FF ref          logout.
//   CHANGE 00 24 00 ref old||new (the old PIN is as long as the stored one).
//   RESET RETRY COUNTER 00 2C 02 ref newPIN / 00 2C 03 ref, allowed while the PIN's
//                                resetting PIN (its PUK) is verified.
//   ACTIVATE 00 44 00 00.
//   CREATE 00 E1 81 ref          PIN object 70 { A0 { A1, 9A tries, 9B, 80 }, 7F41 { 80 max,
//                                81 min, 82 PIN } }.
//   CREATE 00 E1 cls ref         key object 70 { A0 { A1, 80 size, [9E] }, [7F48 | 7F49] },
//                                cls 90/92 private RSA/EC, A0/A2 public RSA/EC; RSA CRT
//                                components 92..96, RSA public 81/82, EC domain 81..87 with
//                                the private scalar 90 or the public point 86.
//   GENERATE 00 47 00 00 70 03 BF cls ref: generates into the private object (RSA of its
//                                size, EC on its curve) and fills the public object of the
//                                same reference.
//   GET DATA 00 CB 3F FF 4D ...  object header (A0 80) or public key (7F49 00) of BF cls ref:
//                                answer 70 { BF cls ref { ... } }; EC keys answer 81 (prime)
//                                and 86 (point), RSA keys 81 (modulus) and 82 (exponent).
//   GET DATA 00 CB 7F FF         the 8-byte serial number.
//   PUT DATA 00 DB 3F FF         70 { BF cls ref { 7F48 | 7F49 components } } into an
//                                existing key object (RSA CRT components also one at a time).
//   DELETE 80 E5 cls ref.
//   MSE SET 00 22 x1 B6|B8|A6    80 01 alg, 84 01 (80 | key reference): B6 with 8A
//                                (PKCS#1 v1.5 over a DigestInfo), 8C (raw RSA) or CC (ECDSA);
//                                B8 with 8C (raw RSA deciphering). Other algorithms: 69 85.
//   PSO 00 2A 9E 9A              COMPUTE DIGITAL SIGNATURE (ECDSA answers a DER
//                                ECDSA-Sig-Value); 00 2A 80 86 DECIPHER.
// Security operations need a verified PIN (69 82 otherwise). Answer data to a command
// without Le is announced with 61xx and fetched with GET RESPONSE.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vcard.h"

namespace vcard::chipdoc {

class ChipDocHandler : public CommandHandler {
public:
    ChipDocHandler();
    ~ChipDocHandler() override;

    std::optional<Bytes> handle(VirtualCard& card, const Command& command) override;
    void onReset() override;

    // Provisioning for tests. resetBy: the reference of the PIN that may reset this one
    // (0: any other verified PIN).
    void addPin(uint8_t ref, const std::string& pin, int maxTries, uint8_t resetBy = 0, size_t minLength = 4,
                size_t maxLength = 12);
    // Tries left, -1 when there is no such PIN.
    int triesLeft(uint8_t ref) const;
    bool verified(uint8_t ref) const;
    bool hasObject(uint8_t cls, uint8_t ref) const;
    // The header (A0 content) of the key object BF cls ref as created; empty when absent.
    Bytes objectHeader(uint8_t cls, uint8_t ref) const;
    // Which PIN may reset the PIN `ref` (see addPin); no effect when there is no such PIN.
    void setResetBy(uint8_t ref, uint8_t resetBy);
    // The public key of the public object BF cls ref as DER SubjectPublicKeyInfo (empty when
    // absent), for checks made with OpenSSL.
    Bytes publicKeyDer(uint8_t cls, uint8_t ref) const;

    // The default card content of the "chipdoc" extension: user PIN 01 "123456" and its
    // PUK 02 "12345678", three tries each.
    static constexpr uint8_t DEFAULT_PIN_REF = 0x01;
    static constexpr uint8_t DEFAULT_PUK_REF = 0x02;
    static constexpr const char* DEFAULT_PIN = "123456";
    static constexpr const char* DEFAULT_PUK = "12345678";
    static constexpr int DEFAULT_TRIES = 3;

    struct State;

private:
    std::optional<Bytes> dispatch(VirtualCard& card, const Command& command);
    std::unique_ptr<State> state_;
};

// Adds a ChipDoc handler to the card and returns it.
std::shared_ptr<ChipDocHandler> install(VirtualCard& card, bool withDefaultPins = true);

}  // namespace vcard::chipdoc
