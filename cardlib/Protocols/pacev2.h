#pragma once
// One run of PACE version 2 on the terminal side: Generic Mapping on elliptic
// curves with the standardized domain parameters 10 to 18, ECDH key agreement
// on the mapped curve, session keys and authentication tokens. The object
// holds the run's state and never talks to the card: `MW_PaceController`
// sends the commands and hands every answer to the next step.
//
// Steps return 0 or one `MW_PACE_STEP_*` code.

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vector>

#include "Common/errors.h"
#include "Data/bytes.h"
#include "Protocols/passwordtype.h"
#include "Protocols/securemessaging.h"

class MW_Pace {
public:
    using Buffer = SecureVector<unsigned char>;

    // The PACE session record, owned by whoever opened the channel: the
    // secure-messaging members first, so a pointer to it is an `sm_params`
    // pointer; then what a restore needs to run PACE again.
    struct pace_params : public MW_SecureMessaging::sm_params {
        int domainParameterId = 0;
        DRIVER::TYPE_PASSWORD passwordType = DRIVER::PASSWORD_NONE;
        SecureVector<unsigned char> password;

        ~pace_params() override;
    };

    static const std::vector<unsigned char> MW_ECDH_GM_3DES_CBC_CBC;
    static const std::vector<unsigned char> MW_ECDH_GM_AES_CBC_CMAC_128;
    static const std::vector<unsigned char> MW_ECDH_GM_AES_CBC_CMAC_192;
    static const std::vector<unsigned char> MW_ECDH_GM_AES_CBC_CMAC_256;

    MW_Pace();
    MW_Pace(const MW_Pace&) = delete;
    MW_Pace& operator=(const MW_Pace&) = delete;
    virtual ~MW_Pace();

    // First half of the run.
    int verifySecret(pace_params* params, const std::vector<unsigned char>& secret, const int& passwordType);
    int verifySecret(pace_params* params, const Buffer& secret, const int& passwordType);
    int calculateMRZInfo(std::vector<unsigned char>& mrz);
    int calculateMRZInfo(Buffer& mrz);
    int selectPaceParams(pace_params* params, std::vector<unsigned char> cardAccess);
    bool isAlgorithmStronger(std::vector<unsigned char> candidate);
    int mseSet(pace_params* params, Buffer& out);
    static int keyDerivation(std::vector<Buffer>& parts, Buffer& key, int cipher);
    int decryptNonce(pace_params* params, Buffer& response);
    void freeHandle();

    // Second half of the run. prepareMappingNonce makes the mapping's key pair on the domain's
    // curve (from the next fixed key of the test seam when one is given), mappingNonce s*G
    // and the mapped generator: on the caller's thread, between the commands.
    int getPubKeyPointXY(std::vector<unsigned char>& out);
    int prepareMappingNonce(Buffer& out);
    int mappingNonce(Buffer& response);
    int prepareKeyAgreement(Buffer& out);
    int keyAgreement(Buffer& response);
    int calculateSecretAndSessionKeys(pace_params* params);
    static int calculateSessionKeys(pace_params* params, const Buffer& secret, int cipher);
    int calculateToken(pace_params* params, Buffer& out);
    int verifyToken(Buffer response, pace_params* params);

    // Test seam: private scalars (big-endian) to use, in order, for the next
    // ephemeral key pairs instead of fresh random ones (the mapping key, then
    // the key-agreement key). Production code never calls it.
    void setFixedEphemeralKeys(const std::vector<Buffer>& privateScalars);

    // Read access for diagnostics and tests.
    const std::vector<unsigned char>& getProtocolOid() const { return protocolOid; }
    int getDomainParameterId() const { return domainParameterId; }
    int getCipher() const { return cipher; }
    int getBlockSize() const { return blockSize; }
    const Buffer& getNonce() const { return nonce; }
    // The mapped generator G' (uncompressed point) once the mapping is done.
    int getMappedGenerator(std::vector<unsigned char>& out) const;
    // The shared secret K (x-coordinate of the key-agreement point).
    int getSharedSecret(Buffer& out) const;

    // Byte layout of one standardized domain: curve, point length and the
    // headers of the General Authenticate data.
    struct DomainInfo {
        int id;
        int nid;
        const char* name;
        size_t pointLength;
    };
    static const DomainInfo* domainInfo(int domainParameterId);
    static const std::vector<unsigned char>* protocolOidForCipher(int cipher);

private:
    int generateEphemeralKey(const EC_GROUP* group);
    EC_POINT* readCardPoint(const EC_GROUP* group, const Buffer& response);
    void releaseKey();

    Buffer tokenData;
    std::vector<unsigned char> protocolOid;
    int domainParameterId = 0;
    int cipher = 0;
    int blockSize = 0;
    Buffer nonce;
    // The run's ephemeral key pair (first on the domain's curve, then on the
    // mapped one): private scalar, public point and its uncompressed encoding.
    BIGNUM* ephemeralPrivate = nullptr;
    EC_POINT* ephemeralPublic = nullptr;
    std::vector<unsigned char> ephemeralPublicEncoded;
    EC_GROUP* domainGroup = nullptr;
    EC_POINT* cardPublicKey = nullptr;
    EC_POINT* sharedPoint = nullptr;
    EC_GROUP* mappedGroup = nullptr;
    std::vector<Buffer> fixedKeys;
};
