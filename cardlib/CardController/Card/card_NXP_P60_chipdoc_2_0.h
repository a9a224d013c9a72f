#pragma once
// Command set of the NXP P60 ChipDoc 2.0 chip: the ISO 7816-4 builder with the chip's
// own select, PIN, serial-number, security-environment and deciphering commands, its
// security data objects (key and PIN objects, Diffie-Hellman domain) and its own
// status-word table, which falls back to the ISO one.
//
// Key objects are addressed by a class byte and the key reference (SDO tag BF cls ref):
// 0x90 RSA private, 0x92 EC private, 0xA0 RSA public, 0xA2 EC public.
//
// Numbers that end up in access-rule bytes (security environments, PIN conditions) are
// range-checked: a value the card cannot encode is refused with -12 instead of being
// folded into a different rule.

#include <vector>

#include "CardController/Card/card.h"

class MW_Card_NXP_P60_ChipDoc_2_0 : public MW_Card {
public:
    // Chip status words, looked up before the ISO table.
    static const std::vector<sw_error> nxp_p60_errors;

    // Largest command data and READ BINARY block the chip takes.
    static constexpr unsigned long MAX_READ_SIZE = 1792;
    static constexpr unsigned long MAX_UPDATE_SIZE = 512;

    MW_Card_NXP_P60_ChipDoc_2_0() = default;
    ~MW_Card_NXP_P60_ChipDoc_2_0() override;

    unsigned long getMaxApduSize(bool forUpdate) override;
    int select(MW_APDU& apdu, bytes path, bool answer, bool childDF, bool byName) override;
    int read(MW_APDU& apdu, unsigned long count, unsigned long offset) override;
    int update(MW_APDU& apdu, bytes data, unsigned long offset) override;
    int verifyPassword(MW_APDU& apdu, unsigned char ref, bytes pin) override;
    int logoutPassword(MW_APDU& apdu, unsigned char ref) override;
    // P1 is always 00 and oldPinEmpty is always set to false on this chip.
    int changePassword(MW_APDU& apdu, unsigned char ref, bytes oldPin, bytes newPin, bool& oldPinEmpty) override;
    // The resetting code is not sent: the chip expects the PUK to be verified first.
    int unblockPassword(MW_APDU& apdu, unsigned char ref, bytes newPin, bool withUpdate, bytes resettingCode) override;
    int activePassword(MW_APDU& apdu, bytes value) override;
    // keyType is a MW_Card::key_type value (0 RSA, else EC).
    int existKey(MW_APDU& apdu, unsigned char ref, int keyType, bool priv) override;
    int existPIN(MW_APDU& apdu, unsigned char ref) override;
    // keyType is a MW_Object::key_type value (2 RSA, else EC).
    int deleteObject(MW_APDU& apdu, unsigned char ref, int keyType, bool priv) override;

    // Empty key objects for on-card generation. se, se1, se2 and seExt are security
    // environment numbers (0..15; 0 leaves se1, se2 or seExt out of the rules).
    int createPrivateKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize, key_type keyType,
                         unsigned char se1, unsigned char se2, unsigned char seExt) override;
    int createPublicKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize, key_type keyType,
                        unsigned char se1, unsigned char se2, unsigned char seExt) override;
    // Key objects carrying imported components. RSA: the CRT components p, q, qInv,
    // dp, dq. EC: the private scalar in `p` (big-endian, at most the field length; the
    // other four empty). An EC import without a scalar is refused.
    int createPrivateKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize, key_type keyType,
                         bytes p, bytes q, bytes qInv, bytes dp, bytes dq, unsigned char se1, unsigned char se2,
                         unsigned char seExt);
    // RSA: modulus and exponent. EC: the public point in uncompressed form
    // (04 || x || y) in `modulus`, `exponent` empty. An EC import without a point is
    // refused.
    int createPublicKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize, key_type keyType,
                        bytes modulus, bytes exponent, unsigned char se1, unsigned char se2, unsigned char seExt);

    int generateKeyPair(MW_APDU& apdu, unsigned char ref, key_type keyType, unsigned long keySize) override;
    int getPublicKey(MW_APDU& apdu, unsigned char ref, key_type keyType) override;
    int getDiffieHellmanDomain(MW_APDU& apdu, unsigned char ref, unsigned long element);

    // data: for TEMPLATE_KAT a pointer to a std::vector<unsigned char> sent as it is;
    // for TEMPLATE_DST and TEMPLATE_CT a pointer to two bytes, key reference then
    // algorithm reference.
    int manageSecurityEnvironment(MW_APDU& apdu, operation_SE op, template_SE tmpl, unsigned long long usageQualifier,
                                  const void* data) override;
    int decipherData(MW_APDU& apdu, bytes data, unsigned long keySize) override;
    int getSerialNumber(MW_APDU& apdu) override;
    int checkSW(operation op, MW_APDU& apdu) override;
    // se and se2 are condition numbers 0..13 (written as se + 0xD2); the PIN is at most
    // 255 bytes long.
    int createPIN(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned char withSecond, unsigned char se2,
                  bytes pin, int maxTries, int minLength, int maxLength) override;

    // DER SubjectPublicKeyInfo of the public key in an answered getPublicKey APDU;
    // empty when the answer cannot be used.
    static std::vector<unsigned char> convertPubKeyRSA(MW_APDU& response);
    static std::vector<unsigned char> convertPubKeyEC(MW_APDU& response);
    // Cuts the headers 70 / BF A1 ref / A3 / element off one domain answer, in place;
    // empties it when it is too short.
    static void convertDiffieHellmanDomainHellper(std::vector<unsigned char>& data);
    // The three bare values, or nothing when any of them cannot be stripped.
    static std::vector<std::vector<unsigned char>> convertDiffieHellmanDomain(std::vector<unsigned char> first,
                                                                              std::vector<unsigned char> second,
                                                                              std::vector<unsigned char> third);

private:
    int createKeyObject(MW_APDU& apdu, bool priv, bool import, unsigned char ref, unsigned char se,
                        unsigned long keySize, key_type keyType, const std::vector<bytes>& parts, unsigned char se1,
                        unsigned char se2, unsigned char seExt);
};
