/*
 * Fills command APDUs for one chip card and turns its answers into card codes, DER public keys and
 * Diffie-Hellman domain values. A caller runs one builder, has the APDU sent, hands the answered
 * one to checkSW and, after a key or domain read, passes the answer to the matching convert
 * method. Keys and PINs live on the card as nested TLV objects addressed by a class byte and a
 * reference, so the create, exist, delete, generate and read commands must agree on those class
 * bytes. The four key creation methods share createKeyObject, which holds the whole object layout.
 * PINs and private key parts arrive by value, and these local copies are wiped before the builder
 * returns.
 */
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"

#include "CardController/Card/card_private.h"

#include "asn1.h"
#include "ec_params.h"

#include "Common/trace.h"

MW_TRACE_SOURCE("CardController/Card/card_NXP_P60_chipdoc_2_0", MW_ErrorDomain::Card);

using namespace card_detail;

// checkSW searches these rows before the ISO table, so a status word listed in both takes the
// meaning given here. 69 83 means missing file data in this table, which is why PIN operations
// have to be handled before the lookup.
const std::vector<MW_Card::sw_error> MW_Card_NXP_P60_ChipDoc_2_0::nxp_p60_errors = {
    {{0x62, 0x83}, MW_CARD_ERROR_FILE_DEACTIVATED, "Warning: Selected file is deactivated"},
    {{0x62, 0x85}, MW_CARD_ERROR_FILE_TERMINATED, "Warning: Selected file is terminated"},
    {{0x63, 0x00}, MW_CARD_ERROR_SIGNATURE_VERIFICATION, "Warning: Data signautre verification fails"},
    {{0x63, 0x81}, MW_CARD_ERROR_END_OF_FILE, "Warning: End of file/record reached before writing LC bytes"},
    {{0x65, 0x00}, MW_CARD_ERROR_EXECUTION, "Execution Error: Unexpected execution error"},
    {{0x65, 0x01}, MW_CARD_ERROR_NOT_ENOUGH_RAM, "Execution Error: Not enough RAM for this operation"},
    {{0x65, 0x02}, MW_CARD_ERROR_NOT_ENOUGH_EEPROM, "Execution Error: Not enough EEPROM left on card"},
    {{0x65, 0x03}, MW_CARD_ERROR_CRYPTO_PROCESSOR, "Execution Error: Error in parameters to crypto processor"},
    {{0x65, 0x04}, MW_CARD_ERROR_CRYPTO_PROCESSOR, "Execution Error: Error in crypto processor execution"},
    {{0x65, 0x82}, MW_CARD_ERROR_EXECUTION, "Execution Error: Incorrect memory operation"},
    {{0x69, 0x83}, MW_CARD_ERROR_NO_VALID_DATA, "Checking Error: File does not contain valid data"},
    {{0x69, 0x84}, MW_CARD_ERROR_DATA_INVALID, "Checking Error: Given data o data in the card is invalid"},
    {{0x69, 0x99}, MW_CARD_ERROR_APPLET_SELECT_FAILED, "Checking Error: Not used - Applet select failed"},
    {{0x69, 0x82}, MW_CARD_ERROR_SECURITY_STATUS, "Checking Error: Security status not satisfied"},
    {{0x69, 0x85}, MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED, "Checking Error: Conditions of use not satisfied"},
};

namespace {

// Class byte of a key object, used as the second tag byte after BF and as a header parameter. EC
// is RSA plus 02 and public is private plus 10, so 90 + 02 + 10 gives A2, an EC public key.
// existKey and deleteObject rely on this arithmetic, so the four values can't be changed
// independently.
constexpr unsigned char CLS_RSA_PRIVATE = 0x90;
constexpr unsigned char CLS_EC_PRIVATE = 0x92;
constexpr unsigned char CLS_RSA_PUBLIC = 0xA0;
constexpr unsigned char CLS_EC_PUBLIC = 0xA2;
// Only deleteObject compares with this value; the other methods use KEY_TYPE_RSA, which is 0.
// Mixing the two numberings would address an object of the wrong class.
constexpr int OBJECT_KEY_RSA = 2;  // MW_Object::key_type of an RSA key

// Largest security-environment number a condition byte holds (its low nibble).
constexpr unsigned char MAX_SE = 0x0F;

// Curves by key type 1..9.
const MW_EC_Params::ec_nid kCurveByKeyType[9] = {
    MW_EC_Params::EC_SECP224R1,       MW_EC_Params::EC_PRIME256V1,      MW_EC_Params::EC_SECP384R1,
    MW_EC_Params::EC_SECP521R1,       MW_EC_Params::EC_BRAINPOOLP224R1, MW_EC_Params::EC_BRAINPOOLP256R1,
    MW_EC_Params::EC_BRAINPOOLP320R1, MW_EC_Params::EC_BRAINPOOLP384R1, MW_EC_Params::EC_BRAINPOOLP512R1,
};

// Writes just the four header bytes. Data and Le keep what they held, so callers clear the APDU
// first.
void setHeader(MW_APDU& apdu, unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
{
    apdu.setCLA(cla);
    apdu.setINS(ins);
    apdu.setP1(p1);
    apdu.setP2(p2);
}

// Minimal unsigned INTEGER content: leading zeros dropped (one kept), 00 put in front
// of a value whose top bit is set.
Bytes integerContent(Bytes v)
{
    // The loop stops one byte before the end, so a value of zero keeps a single 00. For example 00
    // 00 81 first shrinks to 81 and then becomes 00 81, while 01 00 01 passes through unchanged
    // and empty input stays empty.
    size_t skip = 0;
    while (skip + 1 < v.size() && v[skip] == 0x00) ++skip;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(skip));
    // DER integers are signed, so without the extra 00 a value with its top bit set would read as
    // negative.
    if (!v.empty() && v[0] >= 0x80) v.insert(v.begin(), 0x00);
    return v;
}

Bytes responseBytes(MW_APDU& response)
{
    return response.responseData.toVector();
}

// SEQUENCE { SEQUENCE { algorithm }, BIT STRING { 00, key } }
Bytes subjectPublicKeyInfo(const Bytes& algorithm, const Secure& key)
{
    // The algorithm argument already consists of complete TLVs (an OID and its parameters), so it
    // is only wrapped in a SEQUENCE here.
    Secure alg;
    appendBytes(alg, algorithm);
    Secure bits;
    // The first content byte of a BIT STRING counts the unused bits at its end; keys are whole
    // bytes, hence 00.
    bits.push_back(0x00);
    appendBytes(bits, key);
    Secure spki;
    appendTlv(spki, {0x30}, alg);
    appendTlv(spki, {0x03}, bits);
    return tlv({0x30}, spki).toVector();
}

}  // namespace

MW_Card_NXP_P60_ChipDoc_2_0::~MW_Card_NXP_P60_ChipDoc_2_0() {}

unsigned long MW_Card_NXP_P60_ChipDoc_2_0::getMaxApduSize(bool forUpdate)
{
    return forUpdate ? MAX_UPDATE_SIZE : MAX_READ_SIZE;
}

int MW_Card_NXP_P60_ChipDoc_2_0::select(MW_APDU& apdu, bytes path, bool answer, bool childDF, bool byName)
{
    MW_CALL(MW_LOG_CARD);
    // The chip returns the FCP template for P2 04; the master file goes without answer on P2 0C.
    if (!buildSelect(apdu, path, answer, childDF, byName, 0x04, 0x00, 0x0C))
        MW_FAIL(MW_CARD_ERROR_WRONG_PATH_SIZE, "Path size is wrong");
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::read(MW_APDU& apdu, unsigned long count, unsigned long offset)
{
    MW_CALL(MW_LOG_CARD);
    // Clearing comes before the range checks, so a refused request leaves no earlier command in
    // the APDU.
    apdu.clear();
    // READ BINARY carries the offset in P1 and P2, and the top bit of P1 switches to short file
    // identifiers. That leaves 15 bits, so 0x7FFF is the last offset that can be addressed this
    // way.
    if (offset > 0x7FFF) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Index is to big, biger than 0x7FFF");
    if (count > MAX_READ_SIZE) MW_FAIL(MW_CARD_ERROR_COUNT_TOO_BIG, "Count is to big, biger than card supported size");
    MW_RETURN(MW_LOG_CARD, MW_Card::read(apdu, count, offset));
}

int MW_Card_NXP_P60_ChipDoc_2_0::update(MW_APDU& apdu, bytes data, unsigned long offset)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // The same 15-bit offset limit applies as in read, because UPDATE BINARY uses the same P1 and
    // P2 coding.
    if (offset > 0x7FFF) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Index is to bigg, biger than 0x7FFF");
    if (data.size() > MAX_READ_SIZE)
        MW_FAIL(MW_CARD_ERROR_COUNT_TOO_BIG, "Count is to big, biger than card supported size");
    MW_RETURN(MW_LOG_CARD, MW_Card::update(apdu, data, offset));
}

int MW_Card_NXP_P60_ChipDoc_2_0::verifyPassword(MW_APDU& apdu, unsigned char ref, bytes pin)
{
    MW_CALL(MW_LOG_CARD);
    // The result is held in rc so that this method's copy of the PIN is wiped on success and on
    // failure alike.
    const int rc = MW_Card::verifyPassword(apdu, ref, pin);
    wipe(pin);
    MW_RETURN(MW_LOG_CARD, rc);
}

int MW_Card_NXP_P60_ChipDoc_2_0::logoutPassword(MW_APDU& apdu, unsigned char ref)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_Card::logoutPassword(apdu, ref));
}

int MW_Card_NXP_P60_ChipDoc_2_0::changePassword(MW_APDU& apdu, unsigned char ref, bytes oldPin, bytes newPin,
                                                bool& oldPinEmpty)
{
    MW_CALL(MW_LOG_CARD);
    // The base method reports through this local whether the old PIN was empty. The caller gets
    // false instead, whatever the base found.
    bool ignored = false;
    const int rc = MW_Card::changePassword(apdu, ref, oldPin, newPin, ignored);
    // P1 00 announces old and new PIN together in the data field. It replaces the base method's
    // choice only when the build succeeded.
    if (rc == 0) apdu.setP1(0x00);
    oldPinEmpty = false;
    wipe(oldPin);
    wipe(newPin);
    MW_RETURN(MW_LOG_CARD, rc);
}

int MW_Card_NXP_P60_ChipDoc_2_0::unblockPassword(MW_APDU& apdu, unsigned char ref, bytes newPin, bool withUpdate,
                                                 bytes resettingCode)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // P1 02 sends a new PIN, while 03 resets the retry counter without any data. The resetting
    // code is not part of either form; its copy is only wiped below.
    setHeader(apdu, 0x00, 0x2C, withUpdate ? 0x02 : 0x03, ref);
    if (withUpdate) {
        // An empty new PIN still builds a command with P1 02, just without a data field, and the
        // method returns 0.
        if (!newPin.empty()) apdu.setData(toSecure(newPin));
    } else {
        apdu.setLe(0);
    }
    wipe(newPin);
    wipe(resettingCode);
    MW_RETURN(MW_LOG_CARD, 0);
}

// ACTIVATE FILE goes out with zero parameters and no data; the value passed in is not used.
int MW_Card_NXP_P60_ChipDoc_2_0::activePassword(MW_APDU& apdu, bytes)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    setHeader(apdu, 0x00, 0x44, 0x00, 0x00);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::existKey(MW_APDU& apdu, unsigned char ref, int keyType, bool priv)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // keyType follows the key_type numbering, where 0 is RSA and any other value selects the EC
    // class. A public EC key gives 90 + 02 + 10 = A2.
    unsigned char cls = CLS_RSA_PRIVATE;
    if (keyType != KEY_TYPE_RSA) cls += 0x02;
    if (!priv) cls += 0x10;
    setHeader(apdu, 0x00, 0xCB, 0x3F, 0xFF);
    // Extended header list 4D { 70 { BF cls ref { A0 } } }. It names A0, the template in which
    // createKeyObject puts access rules and size, so the existence test asks for no key values.
    // The lengths are fixed: six bytes inside 70 and eight inside 4D, and both must change if an
    // element is added.
    apdu.setData(toSecure({0x4D, 0x08, 0x70, 0x06, 0xBF, cls, ref, 0x02, 0xA0, 0x80}));
    apdu.setLe(0);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::existPIN(MW_APDU& apdu, unsigned char ref)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // This is VERIFY without a data field, so it asks about the PIN reference without presenting a
    // PIN value.
    setHeader(apdu, 0x00, 0x20, 0x00, ref);
    apdu.setLe(0);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::deleteObject(MW_APDU& apdu, unsigned char ref, int keyType, bool priv)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    unsigned char cls = priv ? CLS_RSA_PRIVATE : CLS_RSA_PUBLIC;
    // keyType is MW_Object::key_type here, where RSA is 2, unlike the key_type of the other key
    // methods. Passing KEY_TYPE_RSA would select the EC object.
    if (keyType != OBJECT_KEY_RSA) cls += 0x02;
    setHeader(apdu, 0x80, 0xE5, cls, ref);
    MW_RETURN(MW_LOG_CARD, 0);
}

// Creates the object without key values, ready for generateKeyPair. An RSA object then holds only
// its header, while an EC object also carries the curve parameters.
int MW_Card_NXP_P60_ChipDoc_2_0::createPrivateKey(MW_APDU& apdu, unsigned char ref, unsigned char se,
                                                  unsigned long keySize, key_type keyType, unsigned char se1,
                                                  unsigned char se2, unsigned char seExt)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, createKeyObject(apdu, true, false, ref, se, keySize, keyType, {}, se1, se2, seExt));
}

int MW_Card_NXP_P60_ChipDoc_2_0::createPublicKey(MW_APDU& apdu, unsigned char ref, unsigned char se,
                                                 unsigned long keySize, key_type keyType, unsigned char se1,
                                                 unsigned char se2, unsigned char seExt)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, createKeyObject(apdu, false, false, ref, se, keySize, keyType, {}, se1, se2, seExt));
}

int MW_Card_NXP_P60_ChipDoc_2_0::createPrivateKey(MW_APDU& apdu, unsigned char ref, unsigned char se,
                                                  unsigned long keySize, key_type keyType, bytes p, bytes q, bytes qInv,
                                                  bytes dp, bytes dq, unsigned char se1, unsigned char se2,
                                                  unsigned char seExt)
{
    MW_CALL(MW_LOG_CARD);
    // The order matters because createKeyObject gives these entries the tags 92 to 96 by position.
    // For an EC key, p carries the private scalar and the other four must be empty.
    std::vector<bytes> parts = {p, q, qInv, dp, dq};
    const int rc = createKeyObject(apdu, true, true, ref, se, keySize, keyType, parts, se1, se2, seExt);
    // The arguments and their copies in parts are separate buffers, so both sets are wiped.
    // createKeyObject returns its error as a code, so this also runs after a failed build.
    for (bytes* v : {&p, &q, &qInv, &dp, &dq}) wipe(*v);
    for (bytes& v : parts) wipe(v);
    MW_RETURN(MW_LOG_CARD, rc);
}

// For an EC key the modulus argument carries the uncompressed public point, and the exponent must
// be empty.
int MW_Card_NXP_P60_ChipDoc_2_0::createPublicKey(MW_APDU& apdu, unsigned char ref, unsigned char se,
                                                 unsigned long keySize, key_type keyType, bytes modulus, bytes exponent,
                                                 unsigned char se1, unsigned char se2, unsigned char seExt)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD,
              createKeyObject(apdu, false, true, ref, se, keySize, keyType, {modulus, exponent}, se1, se2, seExt));
}

// Builds 70 { A0 { access rules, size }, 7F48 or 7F49 { key data } } for creation and import
// alike. When importing, parts must hold five entries for an RSA private key, two for an RSA
// public key and at least one for EC, since they are read by index without a count check. A failed
// check leaves a partly filled APDU behind that must not be sent.
int MW_Card_NXP_P60_ChipDoc_2_0::createKeyObject(MW_APDU& apdu, bool priv, bool import, unsigned char ref,
                                                 unsigned char se, unsigned long keySize, key_type keyType,
                                                 const std::vector<bytes>& parts, unsigned char se1, unsigned char se2,
                                                 unsigned char seExt)
{
    const bool rsa = keyType == KEY_TYPE_RSA;
    apdu.clear();
    unsigned char cls = priv ? CLS_RSA_PRIVATE : CLS_RSA_PUBLIC;
    if (!rsa) cls = priv ? CLS_EC_PRIVATE : CLS_EC_PUBLIC;
    setHeader(apdu, 0x00, 0xE1, cls, ref);

    // This range check also protects the index keyType - 1 into the nine-entry curve table further
    // down.
    if (!rsa && (keyType < KEY_TYPE_EC_SECP224R1 || keyType > KEY_TYPE_EC_BRAINPOOLP512R1))
        MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Wrong EC type");
    // The numbers are added to D0, 50 or E0 and have to stay in the low nibble. With 16, D0 would
    // turn into E0, a different kind of condition.
    if (se > MAX_SE || se1 > MAX_SE || se2 > MAX_SE || seExt > MAX_SE)
        MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Security environment number out of range");
    // Bits are rounded up to bytes and stored in two bytes: 521 bits give 66, written 00 42, and
    // 2048 bits give 256, written 01 00.
    const unsigned long sizeBytes = (keySize + 7) / 8;
    if (sizeBytes > 0xFFFF) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Key size out of range");

    // Access rules in compact form.
    Bytes rules;
    // In the compact form each bit set below the top bit of the access mode byte needs one
    // condition byte. DB has five such bits and CB four, so the count and the mode byte must
    // change together. A private key to be generated on the card with se 1 gets DB D1 D1 D1 D1 D1;
    // the fifth condition is absent for imported keys.
    const int seCount = (priv && !import) ? 5 : 4;
    rules.push_back((priv && !import) ? 0xDB : 0xCB);
    for (int i = 0; i < seCount; ++i) rules.push_back(static_cast<unsigned char>(0xD0 + se));
    for (unsigned char extra : {se1, se2}) {
        // Zero means that no alternative condition is wanted. An se1 of 2 adds 8B D2 D2 D2, where
        // 8B has three mode bits and therefore three condition bytes.
        if (extra == 0) continue;
        rules.push_back(0x8B);
        for (int i = 0; i < 3; ++i) rules.push_back(static_cast<unsigned char>(0xD0 + extra));
    }
    if (seExt != 0) {
        rules.push_back(0x8B);
        for (int i = 0; i < 3; ++i) rules.push_back(static_cast<unsigned char>(0xE0 + seExt));
    }
    if (!priv) {
        // 81 has a single mode bit, so one condition byte follows. With se 1 the pair is 81 51,
        // and only public keys get it.
        rules.push_back(0x81);
        rules.push_back(static_cast<unsigned char>(0x50 + se));
    }

    Secure attrs;
    // Both tags carry the same rules, so a change to the rules above affects both.
    appendTlv(attrs, {0x8C}, rules);
    appendTlv(attrs, {0x9C}, rules);
    Secure header;
    appendTlv(header, {0xA1}, attrs);
    appendTlv(header, {0x80},
              Bytes{static_cast<unsigned char>(sizeBytes >> 8), static_cast<unsigned char>(sizeBytes & 0xFF)});
    if (priv) appendTlv(header, {0x9E}, Bytes{0x00});

    Secure object;
    appendTlv(object, {0xA0}, header);

    Secure keyData;
    if (rsa) {
        if (import) {
            // Each RSA component must have a value, because an empty one would produce a TLV
            // without content.
            for (const bytes& part : parts)
                if (part.empty()) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Key component is empty");
            if (priv) {
                // Tags 92 to 96 stand for p, q, qInv, dp and dq, in exactly the order in which the
                // importing createPrivateKey lists them.
                const unsigned char tags[5] = {0x92, 0x93, 0x94, 0x95, 0x96};
                for (size_t i = 0; i < 5; ++i) appendTlv(keyData, {tags[i]}, parts[i]);
            } else {
                appendTlv(keyData, {0x81}, parts[0]);
                appendTlv(keyData, {0x82}, parts[1]);
            }
        }
    } else {
        const auto it = MW_EC_Params::EC_Params.find(kCurveByKeyType[keyType - 1]);
        if (it == MW_EC_Params::EC_Params.end()) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Wrong EC type");
        const MW_EC_Params::ec_param& curve = it->second;
        // The curve parameters are written for created and imported EC keys alike, since the
        // object names its curve by values and not by an identifier. Tag 86 is skipped here
        // because it belongs to the public point added below.
        appendTlv(keyData, {0x81}, curve.p);
        appendTlv(keyData, {0x82}, curve.a);
        appendTlv(keyData, {0x83}, curve.b);
        appendTlv(keyData, {0x84}, curve.G);
        appendTlv(keyData, {0x85}, curve.n);
        appendTlv(keyData, {0x87}, curve.h);
        if (import) {
            const size_t fieldLength = curve.p.size();
            const bytes& component = parts[0];
            // EC uses only the first entry. Anything in the later ones is refused, so that RSA
            // components passed with an EC type don't get dropped silently.
            for (size_t i = 1; i < parts.size(); ++i)
                if (!parts[i].empty()) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Unexpected key component");
            if (priv) {
                // Private scalar, left-padded to the field length.
                if (component.empty() || component.size() > fieldLength)
                    MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Private key value is missing or too long");
                Secure scalar;
                // A 31-byte scalar on a 32-byte field gets one 00 in front. One of 33 bytes is
                // refused above even if its first byte is zero.
                for (size_t i = component.size(); i < fieldLength; ++i) scalar.push_back(0x00);
                appendBytes(scalar, component);
                appendTlv(keyData, {0x90}, scalar);
            } else {
                // The point must be uncompressed: 04, then x and y at full field length, which
                // makes 65 bytes for a 32-byte field. The length is compared first, so
                // component[0] is not read from an empty value.
                if (component.size() != 1 + 2 * fieldLength || component[0] != 0x04)
                    MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Public point is missing or malformed");
                appendTlv(keyData, {0x86}, component);
            }
        }
    }
    // Key data is empty only for an RSA object created without import; the template is then left
    // out altogether.
    if (keyData.size() > 0) {
        if (priv)
            appendTlv(object, {0x7F, 0x48}, keyData);
        else
            appendTlv(object, {0x7F, 0x49}, keyData);
    }
    apdu.setData(tlv({0x70}, object));
    return 0;
}

// The key size is not sent. The command names just the private key object by class and reference,
// and createKeyObject has already written the size into that object.
int MW_Card_NXP_P60_ChipDoc_2_0::generateKeyPair(MW_APDU& apdu, unsigned char ref, key_type keyType, unsigned long)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    const unsigned char cls = keyType == KEY_TYPE_RSA ? CLS_RSA_PRIVATE : CLS_EC_PRIVATE;
    setHeader(apdu, 0x00, 0x47, 0x00, 0x00);
    apdu.setData(toSecure({0x70, 0x03, 0xBF, cls, ref}));
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::getPublicKey(MW_APDU& apdu, unsigned char ref, key_type keyType)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    const unsigned char cls = keyType == KEY_TYPE_RSA ? CLS_RSA_PUBLIC : CLS_EC_PUBLIC;
    setHeader(apdu, 0x00, 0xCB, 0x3F, 0xFF);
    // Header list 4D { 70 { BF cls ref { 7F49 } } }, asking for the public key template. The
    // answer comes wrapped in the same outer tags, which convertPubKeyRSA and convertPubKeyEC
    // strip again.
    apdu.setData(toSecure({0x4D, 0x09, 0x70, 0x07, 0xBF, cls, ref, 0x03, 0x7F, 0x49, 0x00}));
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::getDiffieHellmanDomain(MW_APDU& apdu, unsigned char ref, unsigned long element)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    setHeader(apdu, 0x00, 0xCB, 0x3F, 0xFF);
    // One call reads one element of the domain object BF A1 ref, nested in A3, and only the low
    // byte of element is used as its tag. convertDiffieHellmanDomain takes three such answers.
    apdu.setData(toSecure(
        {0x4D, 0x0A, 0x70, 0x08, 0xBF, 0xA1, ref, 0x04, 0xA3, 0x02, static_cast<unsigned char>(element & 0xFF), 0x00}));
    apdu.setLe(0);
    MW_RETURN(MW_LOG_CARD, 0);
}

// The type behind data depends on the template: a vector of bytes for TEMPLATE_KAT, and at least
// two raw bytes, key reference then algorithm, for TEMPLATE_DST and TEMPLATE_CT. A mismatch can't
// be detected here. With another template the data is ignored.
int MW_Card_NXP_P60_ChipDoc_2_0::manageSecurityEnvironment(MW_APDU& apdu, operation_SE op, template_SE tmpl,
                                                           unsigned long long usageQualifier, const void* data)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0x22);
    if (op == SE_SET) {
        // SET without a usage has no meaning for this command, so it is refused with a code and no
        // error text.
        if (usageQualifier == 0) MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_COMMAND_NOT_ALLOWED);
        // The usage goes into the high nibble and SET, 1, into the low one: usage 4 gives P1 41
        // and usage 8 gives 81. Usage bits above the lowest four are cut off by the mask.
        apdu.setP1(static_cast<unsigned char>(((usageQualifier << 4) | 0x01) & 0xFF));
    } else {
        apdu.setP1(static_cast<unsigned char>(op & 0xFF));
    }
    apdu.setP2(static_cast<unsigned char>(tmpl & 0xFF));
    if (data != nullptr) {
        if (tmpl == TEMPLATE_KAT) {
            const auto* crt = static_cast<const std::vector<unsigned char>*>(data);
            if (!crt->empty()) apdu.setData(toSecure(*crt));
        } else if (tmpl == TEMPLATE_DST || tmpl == TEMPLATE_CT) {
            const auto* refs = static_cast<const unsigned char*>(data);
            // Only the low nibble of the key reference is kept and the top bit is set, so 03 is
            // sent as 83. References that differ only in the high nibble, such as 03 and 13, end
            // up the same.
            const unsigned char keyRef = static_cast<unsigned char>((refs[0] & 0x0F) | 0x80);
            // Two one-byte elements: 80 carries the algorithm reference and 84 the key reference.
            apdu.setData(toSecure({0x80, 0x01, refs[1], 0x84, 0x01, keyRef}));
        }
    }
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::decipherData(MW_APDU& apdu, bytes data, unsigned long)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // P1 80 asks for the plain value, and P2 86 announces a padding indicator byte followed by the
    // cryptogram. Nothing is added here, so that byte has to come with the data.
    setHeader(apdu, 0x00, 0x2A, 0x80, 0x86);
    if (!data.empty()) apdu.setData(toSecure(data));
    apdu.setLe(0);
    wipe(data);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::getSerialNumber(MW_APDU& apdu)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    setHeader(apdu, 0x00, 0xCB, 0x7F, 0xFF);
    apdu.setLe(8);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card_NXP_P60_ChipDoc_2_0::checkSW(operation op, MW_APDU& apdu)
{
    MW_CALL(MW_LOG_CARD);
    // For these operations 69 83 concerns the PIN itself and not file contents, so they are told
    // apart before the table is searched.
    const bool pinOperation = op == OP_VERIFY || op == OP_LOGOUT || op == OP_CHANGE || op == OP_UNBLOCK;
    const char* label = "";
    if (pinOperation)
        label = "PIN operation";
    else if (op == OP_SELECT)
        label = "Select";
    else if (op == OP_MSE)
        label = "Manage security environment";
    const std::string sw = swText(apdu);

    // A blocked PIN answers 69 83, which the ISO table reads as "authentication blocked".
    if (pinOperation && apdu.SW1 == 0x69 && apdu.SW2 == 0x83) {
        MW_RETURN(MW_LOG_CARD, MW_Card::checkSW(op, apdu));
    }
    // The table would report 69 85 as unsatisfied conditions. For this command it means a wrong or
    // missing algorithm, so the special case must stay ahead of the lookup.
    if (op == OP_MSE && apdu.SW1 == 0x69 && apdu.SW2 == 0x85) {
        MW_ERROR("%s operation: Error in CSE(wrong alghoritm, algorithm missing) | SW: %s", label, sw.c_str());
        MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_WRONG_ALGORITHM);
    }
    // 90 00 has no row in this table, so success falls through to the base lookup. Warnings that
    // do have a row, such as 62 83, are logged as errors and returned as their code.
    if (const sw_error* row = findSW(nxp_p60_errors, apdu)) {
        MW_ERROR("%s operation: %s  | SW: %s", label, row->text.c_str(), sw.c_str());
        MW_RETURN(MW_LOG_CARD, row->code);
    }
    MW_RETURN(MW_LOG_CARD, MW_Card::checkSW(op, apdu));
}

int MW_Card_NXP_P60_ChipDoc_2_0::createPIN(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned char withSecond,
                                           unsigned char se2, bytes pin, int maxTries, int minLength, int maxLength)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    setHeader(apdu, 0x00, 0xE1, 0x81, ref);
    // Conditions are written as number + 0xD2, so 13 is the largest that stays in its nibble.
    constexpr unsigned char maxCondition = MAX_SE - 2;
    // The checks only collect a code, so the PIN is wiped in one place before MW_FAIL leaves the
    // method.
    int rc = 0;
    // The PIN length has to fit the single low byte written under tag 80 of the header.
    if (pin.size() > 0xFF)
        rc = MW_CARD_ERROR_WRONG_PARAMETERS;
    else if (se > maxCondition || (withSecond != 0 && se2 > maxCondition))
        rc = MW_CARD_ERROR_WRONG_PARAMETERS;
    if (rc != 0) {
        wipe(pin);
        MW_FAIL(rc, "PIN object parameters out of range");
    }

    Bytes rules;
    // As in createKeyObject, the mode byte fixes the number of condition bytes: F0 has three bits
    // below the top one and E0 has two. With se 1 and se2 2 the rule is F0 D3 C2 D4, and without a
    // second condition it is E0 D3 C2.
    if (withSecond != 0)
        rules = {0xF0, static_cast<unsigned char>(se + 0xD2), 0xC2, static_cast<unsigned char>(se2 + 0xD2)};
    else
        rules = {0xE0, static_cast<unsigned char>(se + 0xD2), 0xC2};

    Secure attrs;
    appendTlv(attrs, {0x8C}, rules);
    appendTlv(attrs, {0x9C}, rules);
    // Only the low byte is kept, so 256 tries would be stored as 0. Tags 9A and 9B both receive
    // this value.
    const unsigned char tries = static_cast<unsigned char>(maxTries & 0xFF);
    Secure header;
    appendTlv(header, {0xA1}, attrs);
    appendTlv(header, {0x9A}, Bytes{tries});
    appendTlv(header, {0x9B}, Bytes{tries});
    appendTlv(header, {0x80}, Bytes{0x00, static_cast<unsigned char>(pin.size())});

    Secure pinData;
    // Maximum and minimum length are each cut to one byte and are not compared with each other or
    // with the PIN, so the caller has to pass consistent values.
    appendTlv(pinData, {0x80}, Bytes{static_cast<unsigned char>(maxLength & 0xFF)});
    appendTlv(pinData, {0x81}, Bytes{static_cast<unsigned char>(minLength & 0xFF)});
    appendTlv(pinData, {0x82}, toSecure(pin));
    // This is the earliest point for the wipe, because the header above needs the PIN's size and
    // tag 82 needs its content.
    wipe(pin);

    Secure object;
    appendTlv(object, {0xA0}, header);
    appendTlv(object, {0x7F, 0x41}, pinData);
    apdu.setData(tlv({0x70}, object));
    MW_RETURN(MW_LOG_CARD, 0);
}

std::vector<unsigned char> MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(MW_APDU& response)
{
    MW_LoggerC::call1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    Bytes data = responseBytes(response);
    // Headers 70, BF A0 ref and 7F49 take 15 bytes in the 82 length form, 12 in the 81 form.
    if (data.size() > 256)
        data.erase(data.begin(), data.begin() + 15);
    else if (data.size() > 12)
        data.erase(data.begin(), data.begin() + 12);

    std::vector<MW_ASN1::item> items;
    const int parsed = MW_ASN1::deserialize(items, data, true);
    if (parsed != 0) {
        MW_LoggerC::end2f(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR,
                          "Error when deserialize a file contnet | %ld", static_cast<long>(parsed));
        return {};
    }
    MW_ASN1::item modulus, exponent;
    // 81 holds the modulus and 82 the exponent, the same tags createKeyObject writes when it
    // imports a public key.
    MW_ASN1::getData(items, Bytes{0x81}, modulus);
    MW_ASN1::getData(items, Bytes{0x82}, exponent);
    if (modulus.value.empty()) {
        MW_LoggerC::end2(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Data tag 0x81 is empty");
        return {};
    }
    // The card leaves the exponent out when it is the usual 65537.
    if (exponent.value.empty()) exponent.value = {0x01, 0x00, 0x01};
    Bytes mod = modulus.value;
    // The modulus gets only the sign byte, so B5 at the front becomes 00 B5. The check above
    // guarantees that there is a first byte to look at.
    if (mod[0] >= 0x80) mod.insert(mod.begin(), 0x00);

    Secure rsaKey;
    appendTlv(rsaKey, {0x02}, mod);
    appendTlv(rsaKey, {0x02}, integerContent(exponent.value));
    // Encoded OID rsaEncryption followed by the NULL parameter that belongs to it.
    const Bytes algorithm = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    Bytes out = subjectPublicKeyInfo(algorithm, tlv({0x30}, rsaKey));
    MW_LoggerC::end1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    return out;
}

std::vector<unsigned char> MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(MW_APDU& response)
{
    MW_LoggerC::call1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    Bytes data = responseBytes(response);
    size_t header = 6;
    // Two headers are removed, 70 and BF A2 ref, each with its length. They take 2 + 4 = 6 bytes
    // with short lengths, 3 + 5 = 8 in the 81 form and 4 + 6 = 10 in the 82 form. The first length
    // byte decides for both, so both are taken to use the same form.
    if (data.size() >= 3) header = data[1] == 0x81 ? 8 : (data[1] == 0x82 ? 10 : 6);
    if (data.size() < 3 || data.size() < header) {
        MW_LoggerC::end2(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Data is too short");
        return {};
    }
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header));

    std::vector<MW_ASN1::item> items;
    const int parsed = MW_ASN1::deserialize(items, data, true);
    if (parsed != 0) {
        MW_LoggerC::end2f(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR,
                          "Error when deserialize a public key | %ld", static_cast<long>(parsed));
        return {};
    }
    MW_ASN1::item prime, point;
    // Unlike in the RSA conversion, 7F49 is still in place here, so both lookups use the full tag
    // path.
    MW_ASN1::getData(items, Bytes{0x7F, 0x49, 0x81}, prime);
    MW_ASN1::getData(items, Bytes{0x7F, 0x49, 0x86}, point);

    Bytes algorithm;
    if (!prime.value.empty() && !point.value.empty()) {
        for (const auto& entry : MW_EC_Params::EC_Params) {
            // The curve is recognised by its prime, compared byte for byte with the table, so a
            // prime with an additional leading zero would not match.
            if (entry.second.p != prime.value) continue;
            const auto oid = MW_EC_Params::ec_OID.find(entry.first);
            if (oid == MW_EC_Params::ec_OID.end()) continue;
            algorithm = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
            // The OID id-ecPublicKey is followed by the curve's OID. No header is added, so the
            // table entry must already be a complete TLV.
            algorithm.insert(algorithm.end(), oid->second.begin(), oid->second.end());
            break;
        }
    }
    // A missing prime, a missing point and an unknown curve all end here and give an empty result.
    if (algorithm.empty()) {
        MW_LoggerC::end2f(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR,
                          "Error when deserialize a public key | %ld", 0L);
        return {};
    }
    Bytes out = subjectPublicKeyInfo(algorithm, toSecure(point.value));
    MW_LoggerC::end1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    return out;
}

// Strips four nested headers in place, leaving the bare element value. Empty data afterwards is
// the failure signal that convertDiffieHellmanDomain checks.
void MW_Card_NXP_P60_ChipDoc_2_0::convertDiffieHellmanDomainHellper(std::vector<unsigned char>& data)
{
    MW_LoggerC::call1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    // Tag sizes of the four headers: 70, BF A1 ref, A3, the element.
    const size_t tagSizes[4] = {1, 3, 1, 1};
    for (size_t tagSize : tagSizes) {
        if (data.size() < tagSize + 2) {
            data.clear();
            MW_LoggerC::end2(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Data is too short");
            return;
        }
        const unsigned char lengthByte = data[tagSize];
        // The length field takes one byte in short form, two after 81 and three after 82. With
        // short lengths the four passes remove 2, 4, 2 and 2 bytes, ten in all.
        const size_t header = tagSize + (lengthByte == 0x81 ? 2 : (lengthByte == 0x82 ? 3 : 1));
        if (data.size() < header) {
            data.clear();
            MW_LoggerC::end2(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Data is too short");
            return;
        }
        // Each pass removes its header before the next begins, so the next tag is at the front
        // again and tagSize can serve as the index of its length byte.
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header));
    }
    MW_LoggerC::end1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
}

std::vector<std::vector<unsigned char>> MW_Card_NXP_P60_ChipDoc_2_0::convertDiffieHellmanDomain(
    std::vector<unsigned char> first, std::vector<unsigned char> second, std::vector<unsigned char> third)
{
    MW_LoggerC::call1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    convertDiffieHellmanDomainHellper(first);
    convertDiffieHellmanDomainHellper(second);
    convertDiffieHellmanDomainHellper(third);
    std::vector<std::vector<unsigned char>> out;
    // The result is all or nothing: three values in the order of the arguments, or an empty list
    // as soon as one answer could not be unwrapped.
    if (!first.empty() && !second.empty() && !third.empty()) out = {first, second, third};
    MW_LoggerC::end1(__FUNCTION__, mwTraceSource_.name, __LINE__, MW_LOG_CARD_CONTROLLER);
    return out;
}
