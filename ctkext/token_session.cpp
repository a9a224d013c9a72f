/*
 * Tells which signature algorithms a published key can be used with, checks the PIN and signs
 * through the card driver. beginAuth hands out an operation that shares the session's atomic PIN
 * state. Its finish() sets that state to 1 once the driver accepts the PIN; signData refuses to
 * work unless it reads 1, and puts it back to 0 after the driver's signing call. supportsOperation
 * filters fixed algorithm tables by the key's usage and its container's mechanism records, and
 * signing reuses the same mapping to driver codes.
 */
#include "token_session.h"

#include <openssl/crypto.h>

#include "Common/trace.h"
#include "token.h"
#include "utils.h"

MW_TRACE_SOURCE("ctkext/token_session", MW_ErrorDomain::Library);

namespace kelvanor {
namespace ctkext {

namespace {

using ctk::KeyAlgorithm;

// Hash bits of a mechanism record and padding bits.
constexpr uint64_t kHashNone = 0x01, kHashSha1 = 0x02, kHashSha224 = 0x04, kHashSha256 = 0x08, kHashSha384 = 0x10,
                   kHashSha512 = 0x20;
constexpr uint64_t kPaddingNone = 0x01, kPaddingPkcs1 = 0x02, kPaddingPss = 0x04;
// Bit 0 of a record's key types counts as RSA, any of bits 1 to 9 (0x3FE) as EC. The masks do not
// overlap, so a record with 0x003 passes both tests and the key's own type decides which offers
// apply.
constexpr uint64_t kKeyTypeRsa = 0x001, kKeyTypesEc = 0x3FE;

// Key-usage bits each operation needs.
uint64_t usageFor(int operation)
{
    // supportsOperation ANDs this mask with the key's usage, so one common bit is enough: a key
    // with only the non-repudiation bit still passes for signing. The 0 for other operations
    // matches no key, which refuses them.
    switch (operation) {
        case ctk::OPERATION_SIGN_DATA: return MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION;
        case ctk::OPERATION_DECRYPT_DATA: return MW_Object::KEY_USAGE_WRAP;
        case ctk::OPERATION_PERFORM_KEY_EXCHANGE: return MW_Object::KEY_USAGE_DERIVE;
        default: return 0;
    }
}

// One algorithm that can be offered, with the bits a mechanism record must have in its paddings
// and hashFormats for it.
struct Offer {
    uint64_t padding;  // 0: any record of the key type
    uint64_t hash;
    KeyAlgorithm algorithm;
};

// The raw forms need the kHashNone bit: a record with hashFormats 0x08 alone can offer the SHA-256
// rows but neither raw one.
const Offer kRsaOffers[] = {
    {kPaddingNone, kHashNone, KeyAlgorithm::RSASignatureRaw},
    {kPaddingPkcs1, kHashNone, KeyAlgorithm::RSASignatureDigestPKCS1v15Raw},
    {kPaddingPkcs1, kHashSha1, KeyAlgorithm::RSASignatureDigestPKCS1v15SHA1},
    {kPaddingPkcs1, kHashSha224, KeyAlgorithm::RSASignatureDigestPKCS1v15SHA224},
    {kPaddingPkcs1, kHashSha256, KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256},
    {kPaddingPkcs1, kHashSha384, KeyAlgorithm::RSASignatureDigestPKCS1v15SHA384},
    {kPaddingPkcs1, kHashSha512, KeyAlgorithm::RSASignatureDigestPKCS1v15SHA512},
    {kPaddingPss, kHashSha256, KeyAlgorithm::RSASignatureDigestPSSSHA256},
    {kPaddingPss, kHashSha384, KeyAlgorithm::RSASignatureDigestPSSSHA384},
    {kPaddingPss, kHashSha512, KeyAlgorithm::RSASignatureDigestPSSSHA512},
};
// EC rows are matched by hash alone, since padding 0 makes offered() skip the padding test.
const Offer kEcOffers[] = {
    {0, kHashNone, KeyAlgorithm::ECDSASignatureDigestX962},
    {0, kHashSha1, KeyAlgorithm::ECDSASignatureDigestX962SHA1},
    {0, kHashSha224, KeyAlgorithm::ECDSASignatureDigestX962SHA224},
    {0, kHashSha256, KeyAlgorithm::ECDSASignatureDigestX962SHA256},
    {0, kHashSha384, KeyAlgorithm::ECDSASignatureDigestX962SHA384},
    {0, kHashSha512, KeyAlgorithm::ECDSASignatureDigestX962SHA512},
};

// Pairs a platform algorithm with the driver's code for it. An offer also needs a row here,
// because offered() drops whatever signatureAlgorithmFor cannot map; a new algorithm therefore has
// to be added to both tables.
struct Mapping {
    KeyAlgorithm algorithm;
    Driver::signature_alghoritm driver;
};
const Mapping kSignatureAlgorithms[] = {
    {KeyAlgorithm::RSASignatureRaw, Driver::SIG_RSA_RAW},
    {KeyAlgorithm::RSAEncryptionRaw, Driver::SIG_RSA_RAW},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15Raw, Driver::SIG_RSA_PKCS1},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA1, Driver::SIG_RSA_PKCS1_SHA1},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA224, Driver::SIG_RSA_PKCS1_SHA224},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256, Driver::SIG_RSA_PKCS1_SHA256},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA384, Driver::SIG_RSA_PKCS1_SHA384},
    {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA512, Driver::SIG_RSA_PKCS1_SHA512},
    {KeyAlgorithm::RSASignatureDigestPSSSHA256, Driver::SIG_RSA_PSS_SHA256},
    {KeyAlgorithm::RSASignatureDigestPSSSHA384, Driver::SIG_RSA_PSS_SHA384},
    {KeyAlgorithm::RSASignatureDigestPSSSHA512, Driver::SIG_RSA_PSS_SHA512},
    {KeyAlgorithm::ECDSASignatureDigestX962SHA1, Driver::SIG_ECDSA_SHA1},
    {KeyAlgorithm::ECDSASignatureDigestX962SHA224, Driver::SIG_ECDSA_SHA224},
    {KeyAlgorithm::ECDSASignatureDigestX962SHA256, Driver::SIG_ECDSA_SHA256},
    {KeyAlgorithm::ECDSASignatureDigestX962SHA384, Driver::SIG_ECDSA_SHA384},
    {KeyAlgorithm::ECDSASignatureDigestX962SHA512, Driver::SIG_ECDSA_SHA512},
    {KeyAlgorithm::ECDSASignatureDigestX962, Driver::SIG_ECDSA},
};

// Example: a record with paddings 0x02 and hashFormats 0x08 passes the PKCS#1 SHA-256 row (0x02 &
// 0x02, 0x08 & 0x08), fails the PSS SHA-256 row (0x02 & 0x04 is 0) and fails the PKCS#1 SHA-1 row
// (0x08 & 0x02 is 0). The cheap bit tests come before the driver is asked.
bool offered(const Offer& offer, const MW_Container::mechanism_info& record, const ctk::TokenKeyAlgorithm& a)
{
    if (offer.padding != 0 && (record.paddings & offer.padding) == 0) return false;
    if ((record.hashFormats & offer.hash) == 0) return false;
    if (!a.isAlgorithm(offer.algorithm)) return false;
    // Only what the Driver can sign is offered (SHA-224 among them).
    return signatureAlgorithmFor(a) != 0;
}

std::string keyLog(const Bytes& id)
{
    return Utils::toHex(id);
}

}  // namespace

// Walks the table from the top; the first row that matches settles the answer, so a driver that
// does not know that row's code gives 0 and later rows are not tried.
int signatureAlgorithmFor(const ctk::TokenKeyAlgorithm& algorithm)
{
    for (const Mapping& m : kSignatureAlgorithms) {
        if (!algorithm.isAlgorithm(m.algorithm)) continue;
        // Only the return value of algorithmInfo matters here; info is just the place it needs for
        // its output.
        Driver::algorithm_info info{};
        return Driver::algorithmInfo(m.driver, info) ? m.driver : 0;
    }
    return 0;
}

// Call this only for a failed result: 0 has no case of its own and would be reported as a
// communication error through the default branch.
void statusToError(long result, ctk::TokenError* error)
{
    MW_INFO(MW_LOG_INFO, "TokenDriver:statusToError | called");
    if (error) {
        switch (result) {
            case MW_LIB_ERROR_WRONG_PIN:
            case MW_LIB_ERROR_WRONG_PIN_LENGTH:
            case MW_LIB_ERROR_PIN_BLOCKED:
                MW_INFO(MW_LOG_INFO, "Error MW_LIB_ERROR_WRONG_PIN");
                ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_FAILED);
                break;
            case MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED:
                MW_INFO(MW_LOG_INFO, "Error MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED");
                ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
                break;
            default:
                // Every other code is still a failure the caller must see.
                MW_INFO(MW_LOG_INFO, "OTHER ERROR: %ld", result);
                // The text carries both the name and the number of the code, because several
                // different failures end in this one token error.
                ctk::setTokenError(
                    error, ctk::TOKEN_ERR_COMMUNICATION,
                    std::string("card error ") + mwErrorName(result) + " (" + std::to_string(result) + ")");
                break;
        }
    }
    MW_INFO(MW_LOG_INFO, "TokenDriver:statusToError | completed");
}

// ---- TokenSession -----------------------------------------------------------

TokenSession::TokenSession(std::shared_ptr<Token> token, int sessId)
    : ctk::TokenSession(token),
      token_(std::move(token)),
      sessId_(sessId),
      authStatus_(std::make_shared<std::atomic<int>>(0))
{
    // Bases are initialised before members, so the base class still gets a filled token pointer
    // although token_ then moves from the same parameter. authStatus_ starts at 0, which makes
    // signData ask for a PIN first.
    MW_INFO(MW_LOG_INFO, "TokenSession:initWithToken");
    MW_INFO(MW_LOG_INFO, "initWithToken completed");
}

TokenSession::~TokenSession()
{
    MW_INFO(MW_LOG_INFO, "TokenSession:dealloc sessId=%d", sessId_);
}

// The operation gets a shared pointer to authStatus_, not a copy of the value, so its finish()
// unlocks this session's signData. The state also stays valid if the operation outlives the
// session.
std::shared_ptr<ctk::TokenAuthOperation> TokenSession::beginAuth(int operation, const ctk::TokenConstraint& constraint,
                                                                 ctk::TokenError* error)
{
    (void)error;
    const char* name = Utils::operationName(operation);
    MW_INFO(MW_LOG_INFO, "TokenSession:beginAuthForOperation %s", name ? name : "(null)");
    // A constraint that does not hold bytes gives null here and the operation an empty authID,
    // which finish() reads as container number 0.
    const Bytes* id = std::get_if<Bytes>(&constraint);
    auto op = std::make_shared<TokenAuthOperation>(token_, id ? *id : Bytes{}, authStatus_);
    op->setSmartCard(token_->smartCard());
    return op;
}

// True as soon as one record and one offer fit the key and the algorithm. The PIN state plays no
// part, so the question can be asked before any PIN entry.
bool TokenSession::supportsOperation(int operation, const Bytes& keyObjectID, const ctk::TokenKeyAlgorithm& algorithm)
{
    auto lock = token_->cardLock();
    MW_Object* object = nullptr;
    container_ptr container = token_->findContainerByPrivKey(keyObjectID, &object);
    // An object that is not a private key becomes null in the cast and is treated like a key that
    // was not found.
    auto* key = dynamic_cast<MW_PrivKeyObject*>(object);
    if (!container || !key) {
        MW_INFO(MW_LOG_INFO, "TokenSession:supportsOperation | Key %s not found", keyLog(keyObjectID).c_str());
        return false;
    }
    if ((key->usage & usageFor(operation)) != 0) {
        for (const auto& record : container->getSupportedMechanism()) {
            // Empty record slots are skipped, as are records that can neither sign nor verify.
            if (!record || !(record->sign || record->verify)) continue;
            if ((record->keyTypes & kKeyTypeRsa) != 0 && key->keyType == MW_Object::KEY_RSA) {
                for (const Offer& offer : kRsaOffers)
                    if (offered(offer, *record, algorithm)) return true;
            }
            if ((record->keyTypes & kKeyTypesEc) != 0 && key->keyType == MW_Object::KEY_EC) {
                for (const Offer& offer : kEcOffers)
                    if (offered(offer, *record, algorithm)) return true;
            }
        }
    }
    const char* op = Utils::operationName(operation);
    // Positive answers have returned from the loops above, so this line logs refusals only and its
    // result is a constant 0.
    MW_INFO(MW_LOG_INFO, "TokenSession:supportsOperation | %s %s = %i", op ? op : "(null)",
            ctk::keyAlgorithmName(algorithm.algorithm()).c_str(), 0);
    return false;
}

// Needs a successful finish() beforehand and uses it up: whether or not the driver signs, the next
// call needs a new PIN entry. A refusal before the driver call, such as a key that is not found,
// leaves the PIN state as it was.
std::optional<Bytes> TokenSession::signData(const Bytes& data, const Bytes& keyObjectID,
                                            const ctk::TokenKeyAlgorithm& algorithm, ctk::TokenError* error)
{
    MW_INFO(MW_LOG_INFO, "TokenSession:signData | called, sessId=%d authStatus=%d, keyId=%s", sessId_,
            authStatus_->load(), keyLog(keyObjectID).c_str());
    // The clock starts at the first call and keeps running over refused or failed ones until a
    // signature succeeds, so the logged time can include the wait for the PIN.
    if (!signRunning_) {
        signStartTime_ = std::chrono::steady_clock::now();
        signRunning_ = true;
    }
    if (authStatus_->load() != 1) {
        MW_INFO(MW_LOG_INFO, "TokenSession:signData return TKErrorCodeAuthenticationNeeded");
        ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
        return std::nullopt;
    }
    auto lock = token_->cardLock();
    MW_Object* key = nullptr;
    container_ptr container = token_->findContainerByPrivKey(keyObjectID, &key);
    auto driver = token_->driver();
    if (!container || !key || !driver) {
        MW_ERROR("TokenSession:signData | private key %s not found", keyLog(keyObjectID).c_str());
        ctk::setTokenError(error, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
        return std::nullopt;
    }
    MW_INFO(MW_LOG_INFO, "TokenSession:signData | signatureData()");
    // This is the mapping supportsOperation checked with, so an algorithm accepted there reaches
    // the driver under the same code.
    const auto alg = static_cast<Driver::signature_alghoritm>(signatureAlgorithmFor(algorithm));
    Bytes signature;
    const long r = driver->signatureData(container, key, data, alg, signature);
    MW_INFO(MW_LOG_INFO, "TokenSession:signData | r=%ld", r);
    // Cleared before r is looked at, so a failed signature costs the PIN entry too and the state
    // never stays 1 past the logout below.
    authStatus_->store(0);
    MW_INFO(MW_LOG_INFO, "cardLogout | container=%s", container->name.c_str());
    // A failed logout is only logged; the caller's result depends on r alone.
    if (driver->logoutPassword(container, Driver::USER_PIN) != 0) MW_ERROR("cardLogout failed");
    if (r != 0) {
        MW_ERROR("TokenSession:signData | Wrror sign, r=%ld", r);
        statusToError(r, error);
        return std::nullopt;
    }
    signRunning_ = false;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signStartTime_;
    MW_INFO(MW_LOG_INFO, "TokenSession:signData | completed %.5f s", took.count());
    return signature;
}

// Refuses every input without touching the card or authStatus_, so a verified PIN is not used up.
// The error code is the same even when the PIN has been verified.
std::optional<Bytes> TokenSession::decryptData(const Bytes& ciphertext, const Bytes& keyObjectID,
                                               const ctk::TokenKeyAlgorithm& algorithm, ctk::TokenError* error)
{
    (void)ciphertext;
    (void)keyObjectID;
    (void)algorithm;
    MW_INFO(MW_LOG_INFO, "TokenSession:decryptData | called");
    ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED, "Authentication required!");
    return std::nullopt;
}

// Refuses in the same way as decryptData, whatever the parameters and the PIN state.
std::optional<Bytes> TokenSession::performKeyExchange(const Bytes& otherPartyPublicKey, const Bytes& keyObjectID,
                                                      const ctk::TokenKeyAlgorithm& algorithm,
                                                      const ctk::KeyExchangeParameters& parameters,
                                                      ctk::TokenError* error)
{
    (void)otherPartyPublicKey;
    (void)keyObjectID;
    (void)algorithm;
    (void)parameters;
    MW_INFO(MW_LOG_INFO, "TokenSession:performKeyExchangeWithPublicKey | called");
    ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED, "Authentication required!");
    return std::nullopt;
}

// ---- TokenAuthOperation -----------------------------------------------------

TokenAuthOperation::TokenAuthOperation(std::shared_ptr<Token> token, Bytes authID,
                                       std::shared_ptr<std::atomic<int>> authStatus)
    : token_(std::move(token)), authID_(std::move(authID)), authStatus_(std::move(authStatus))
{
    MW_INFO(MW_LOG_INFO, "TokenAuthOperation:initWithSession | called authStatus=%d, authID=%s,", authStatus_->load(),
            Utils::toHex(authID_).c_str());
    // Creating an operation withdraws an earlier verification that was not used yet: signData
    // fails from here until a finish() succeeds.
    authStatus_->store(0);
}

TokenAuthOperation::~TokenAuthOperation()
{
    MW_INFO(MW_LOG_INFO, "TokenAuthOperation:dealloc");
}

// Turns authID into a container, has the driver verify the PIN against it and sets the shared
// state to 1 on success only.
bool TokenAuthOperation::finish(ctk::TokenError* error)
{
    MW_INFO(MW_LOG_INFO, "TokenAuthOperation:finishWithError | called");
    // Reset first, so every early return below leaves the session without a verified PIN.
    authStatus_->store(0);
    // Container numbers start at 1 and getContainer's index at 0: the bytes 03 00 00 00 give n = 3
    // and index 2. An empty authID gives 0 and index -1.
    const int n = Utils::toInt(authID_);
    auto lock = token_->cardLock();
    container_ptr container = token_->getContainer(n - 1);
    auto driver = token_->driver();
    if (!container || !driver) {
        MW_ERROR("TokenAuthOperation: getContainer nr %d/%zu failed", n - 1, token_->containerCount());
        ctk::setTokenError(error, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
        return false;
    }
    MW_INFO(MW_LOG_INFO, "cardLogin | container=%s", container->name.c_str());
    Bytes pin(PIN().begin(), PIN().end());
    const long r = driver->verifyPassword(container, pin, Driver::USER_PIN);
    // Wipes this copy of the PIN before the result is examined, so the success and failure paths
    // are both covered.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (r == 0) {
        MW_INFO(MW_LOG_INFO, "TokenAuthOperation: Pin valid");
        authStatus_->store(1);
        return true;
    }
    MW_ERROR("CardLogin failed | Error code %ld", r);
    MW_ERROR("TokenAuthOperation: auth failed: %ld", r);
    // Without an error pointer there is nobody to give a text to, so the look-up is skipped.
    if (!error) {
        MW_INFO(MW_LOG_INFO, "TokenAuthOperation:finishWithError | error variable is NULL");
        return false;
    }
    // These English texts are also the keys of the language tables; changing one here without the
    // tables makes localized() return the English text. Any other driver code becomes "Login
    // failed", still under AUTHENTICATION_FAILED.
    const char* text = r == MW_LIB_ERROR_PIN_BLOCKED        ? "PIN blocked"
                       : r == MW_LIB_ERROR_WRONG_PIN        ? "Incorrect PIN"
                       : r == MW_LIB_ERROR_WRONG_PIN_LENGTH ? "Incorrect PIN length"
                                                            : "Login failed";
    ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_FAILED, Language::localized(text));
    return false;
}

}  // namespace ctkext
}  // namespace kelvanor
