#pragma once
// ISO 7816-4 command set. A command set only fills a caller-owned MW_APDU and reads
// the status word of the answered one; it never talks to a reader. Chip-specific
// command sets derive from MW_Card and replace single operations.
//
// Every builder clears the APDU first and returns 0 or a card code (MW_CARD_ERROR_*);
// an APDU whose build failed must not be sent.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Data/bytes.h"
#include "apdu.h"
#include "Common/errors.h"

// Card codes: the result of a builder's argument check or of a status-word lookup.

class MW_Card {
public:
    using bytes = std::vector<unsigned char>;

    // Key algorithm of the key operations: 0 RSA, 1..9 the named curves in the order of
    // the curve table. (Not the same numbering as MW_Object::key_type.)
    enum key_type : int {
        KEY_TYPE_RSA = 0,
        KEY_TYPE_EC_SECP224R1 = 1,
        KEY_TYPE_EC_PRIME256V1 = 2,
        KEY_TYPE_EC_SECP384R1 = 3,
        KEY_TYPE_EC_SECP521R1 = 4,
        KEY_TYPE_EC_BRAINPOOLP224R1 = 5,
        KEY_TYPE_EC_BRAINPOOLP256R1 = 6,
        KEY_TYPE_EC_BRAINPOOLP320R1 = 7,
        KEY_TYPE_EC_BRAINPOOLP384R1 = 8,
        KEY_TYPE_EC_BRAINPOOLP512R1 = 9,
    };

    // Kind of MANAGE SECURITY ENVIRONMENT; any value other than SE_SET is sent as P1.
    enum operation_SE : unsigned int { SE_SET = 1 };

    // Control reference template, sent as P2 of MANAGE SECURITY ENVIRONMENT.
    enum template_SE : unsigned int {
        TEMPLATE_KAT = 0xA6,
        TEMPLATE_DST = 0xB6,
        TEMPLATE_CT = 0xB8,
    };

    // No command set offers on-card hashing.
    enum hash_type : int {};
    enum hash_mode : int {};

    // Which kind of command an answer belongs to (status-word context).
    enum operation : int {
        OP_SELECT = 1,
        OP_READ = 2,
        OP_UPDATE = 3,
        OP_VERIFY = 4,
        OP_LOGOUT = 5,
        OP_CHANGE = 6,
        OP_UNBLOCK = 7,
        OP_DELETE_OBJECT = 10,
        OP_MSE = 11,
        OP_PSO = 12,
        OP_SDO = 13,
        OP_PACE_KEY_AGREEMENT = 14,
        OP_PACE_GET_NONCE = 16,
        OP_PACE_MAP_NONCE = 17,
        OP_PACE_MUTUAL_AUTHENTICATE = 18,
        OP_FILE = 19,
        OP_GET_SDO_PUBLIC_KEY = 21,
        OP_CREATE_PIN_SDO = 22,
    };

    // One row of a status-word table.
    struct sw_error {
        std::vector<unsigned char> sw;  // SW1, SW2
        int code;                       // card code, 0 for success
        std::string text;               // description for the log
    };

    // ISO 7816-4 status words, in lookup order.
    static const std::vector<sw_error> iso7816_errors;

    MW_Card() = default;
    virtual ~MW_Card();

    // Largest data block per command: forUpdate true when sizing UPDATE BINARY
    // chunks, false when sizing READ BINARY chunks.
    virtual unsigned long getMaxApduSize(bool forUpdate);

    virtual int select(MW_APDU& apdu, bytes path, bool answer, bool childDF, bool byName);
    virtual int read(MW_APDU& apdu, unsigned long count, unsigned long offset);
    virtual int update(MW_APDU& apdu, bytes data, unsigned long offset);
    virtual int createFile(MW_APDU& apdu, bytes fid, int size, unsigned char firstRef, unsigned char secondRef,
                           bool activated, unsigned char shortFileId);
    virtual int deleteFile(MW_APDU& apdu);
    virtual int verifyPassword(MW_APDU& apdu, unsigned char ref, bytes pin);
    virtual int logoutPassword(MW_APDU& apdu, unsigned char ref);
    virtual int changePassword(MW_APDU& apdu, unsigned char ref, bytes oldPin, bytes newPin, bool& oldPinEmpty);
    virtual int unblockPassword(MW_APDU& apdu, unsigned char ref, bytes newPin, bool withUpdate, bytes resettingCode);
    virtual int activePassword(MW_APDU& apdu, bytes value);
    virtual int existKey(MW_APDU& apdu, unsigned char ref, int keyType, bool priv);
    virtual int existPIN(MW_APDU& apdu, unsigned char ref);
    virtual int deleteObject(MW_APDU& apdu, unsigned char ref, int keyType, bool priv);
    virtual int createPrivateKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize,
                                 key_type keyType, unsigned char se1, unsigned char se2, unsigned char seExt);
    virtual int createPublicKey(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize,
                                key_type keyType, unsigned char se1, unsigned char se2, unsigned char seExt);
    virtual int createKeyPair(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned long keySize,
                              key_type keyType, unsigned char se1, unsigned char se2, unsigned char seExt);
    virtual int generateKeyPair(MW_APDU& apdu, unsigned char ref, key_type keyType, unsigned long keySize);
    virtual int getPublicKey(MW_APDU& apdu, unsigned char ref, key_type keyType);
    virtual int manageSecurityEnvironment(MW_APDU& apdu, operation_SE op, template_SE tmpl,
                                          unsigned long long usageQualifier, const void* data);
    virtual int signatureData(MW_APDU& apdu, bytes data, unsigned long keySize);
    virtual int decipherData(MW_APDU& apdu, bytes data, unsigned long keySize);
    virtual int hashData(MW_APDU& apdu, bytes data, hash_type type, hash_mode mode);
    virtual int getResponse(MW_APDU& apdu, unsigned long le);
    virtual int getSerialNumber(MW_APDU& apdu);
    virtual int checkSW(operation op, MW_APDU& apdu);
    virtual int parseFilesize(SecureVector<unsigned char> answer, unsigned long* size);
    virtual int getData(MW_APDU& apdu, bytes tag, bytes data);
    virtual int putData(MW_APDU& apdu, bytes data);
    // PUT DATA of key components into a secure data object:
    // 70 { BF cls ref { outer { tag value ... } } }. The components are read in place and
    // every copy made of them is wiped. MW_CARD_ERROR_WRONG_PARAMETERS (APDU cleared) for
    // an empty outer tag or no component.
    int putSdoData(MW_APDU& apdu, uint8_t cls, uint8_t ref, const bytes& outer,
                   const std::vector<std::pair<uint8_t, const bytes*>>& parts);
    // PIN object creation: ref, se, withSecond (non-zero: a second condition se2), se2,
    // the PIN, then max tries, min length, max length.
    virtual int createPIN(MW_APDU& apdu, unsigned char ref, unsigned char se, unsigned char withSecond,
                          unsigned char se2, bytes pin, int maxTries, int minLength, int maxLength);

protected:
    // SELECT: clears the APDU, then the master file (3F 00) with P2 mfAnswerP2 or
    // mfQuietP2, anything else by P1 01 (child DF), 04 (name) or 02 with P2 answerP2 or
    // 0C; Le 0 when an answer is wanted. False for a path that is not two bytes when
    // not selecting by name.
    static bool buildSelect(MW_APDU& apdu, const bytes& path, bool answer, bool childDF, bool byName,
                            unsigned char answerP2, unsigned char mfAnswerP2, unsigned char mfQuietP2);
    // Status-word lookup in one table; -1 when no row matches.
    static const sw_error* findSW(const std::vector<sw_error>& table, const MW_APDU& apdu);
    // The status word of an answered APDU as four upper-case hex digits.
    static std::string swText(const MW_APDU& apdu);
};
