/*
 * Plays the card vendor's side for the token host tests: OpenSSL makes a throwaway key with its
 * certificate, a token publishes both, and a session signs with that key in software. Control runs
 * from createToken to a token, from its createSession to a session, from beginAuth to a PIN
 * operation, and back to signData. A flag in the session links the last two: a right PIN sets it
 * and the next signData uses it up. Each of these steps is written to the driver's call log, which
 * tests can read back.
 */
#include "scripted_driver.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

namespace ctktest {
namespace ctk = kelvanor::ctk;
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

class ScriptedToken;

// The PIN operation: the right PIN authorises the session's next signature.
class ScriptedPinOperation : public ctk::TokenSmartCardPINAuthOperation {
public:
    // `authorised` points into the session that began the operation, so finish() may run only
    // while that session lives.
    ScriptedPinOperation(ScriptedDriver& driver, bool* authorised) : driver_(driver), authorised_(authorised) {}
    bool finish(ctk::TokenError* error) override
    {
        driver_.record("finish");
        const std::string& want = driver_.script().pin;
        // Comes before the PIN is compared, so with this switch even the right PIN fails, and
        // `error` is left as the caller passed it.
        if (driver_.script().finishWithoutError) return false;
        // The sizes are compared first because std::equal reads as many bytes from `want` as PIN()
        // has.
        if (PIN().size() == want.size() && std::equal(PIN().begin(), PIN().end(), want.begin())) {
            *authorised_ = true;
            return true;
        }
        ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_FAILED, "Incorrect PIN");
        return false;
    }

private:
    ScriptedDriver& driver_;
    bool* authorised_;
};

class ScriptedSession : public ctk::TokenSession {
public:
    ScriptedSession(std::shared_ptr<ctk::SmartCardToken> token, std::shared_ptr<ScriptedDriver> driver)
        : TokenSession(std::move(token)), driver_(std::move(driver))
    {
    }

    std::shared_ptr<ctk::TokenAuthOperation> beginAuth(int operation, const ctk::TokenConstraint& constraint,
                                                       ctk::TokenError* error) override
    {
        // The constraint is a variant, and get_if gives null when it holds something other than
        // bytes. The one-byte constraint 01 that createToken sets is logged as "1", any other
        // shape as "?".
        const Bytes* bytes = std::get_if<Bytes>(&constraint);
        driver_->record("beginAuth " + std::to_string(operation) + " " +
                        (bytes && bytes->size() == 1 ? std::to_string((*bytes)[0]) : std::string("?")));
        if (operation != ctk::OPERATION_SIGN_DATA) {
            ctk::setTokenError(error, ctk::TOKEN_ERR_NOT_IMPLEMENTED);
            return nullptr;
        }
        // A new PIN entry starts from nothing: an earlier right PIN that no signature has used
        // stops counting here.
        authorised_ = false;
        auto operationForPin = std::make_shared<ScriptedPinOperation>(*driver_, &authorised_);
        driver_->lastPinOperation = operationForPin;
        return operationForPin;
    }

    bool supportsOperation(int operation, const Bytes& keyObjectID, const ctk::TokenKeyAlgorithm& algorithm) override
    {
        driver_->record("supportsOperation " + std::to_string(operation) + " " +
                        ctk::keyAlgorithmName(algorithm.algorithm()));
        // Without a key in the script this is false, and the EC algorithm is the one expected.
        const bool rsa = driver_->script().identity.key &&
                         EVP_PKEY_get_base_id(driver_->script().identity.key.get()) == EVP_PKEY_RSA;
        const auto wanted = rsa ? ctk::KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256
                                : ctk::KeyAlgorithm::ECDSASignatureDigestX962SHA256;
        return operation == ctk::OPERATION_SIGN_DATA && keyObjectID == driver_->keyObjectId() &&
               algorithm.isAlgorithm(wanted);
    }

    std::optional<Bytes> signData(const Bytes& data, const Bytes& keyObjectID, const ctk::TokenKeyAlgorithm& algorithm,
                                  ctk::TokenError* error) override
    {
        driver_->record("signData");
        if (!authorised_) {
            ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
            return std::nullopt;
        }
        // Cleared before the checks below, so a signature that fails also costs the PIN entry.
        authorised_ = false;  // one PIN entry per signature
        if (driver_->script().signError) {
            ctk::setTokenError(error, driver_->script().signError);
            return std::nullopt;
        }
        // supportsOperation logs a line of its own, so a signature that gets this far leaves
        // "signData" followed by "supportsOperation ..." in the log. A refusal here sets no error.
        if (keyObjectID != driver_->keyObjectId() ||
            !supportsOperation(ctk::OPERATION_SIGN_DATA, keyObjectID, algorithm))
            return std::nullopt;
        EVP_PKEY* key = driver_->script().identity.key.get();
        std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
        size_t len = 0;
        // `data` is already a digest and isn't hashed again; naming SHA-256 makes OpenSSL expect
        // 32 bytes and, for RSA, put the hash's identifier in front of them.
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
            return std::nullopt;
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        // With no output buffer this call only reports the largest size a signature can have.
        if (EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) return std::nullopt;
        Bytes out(len);
        if (EVP_PKEY_sign(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) return std::nullopt;
        // An ECDSA signature in DER is often shorter than that largest size, so the unused tail is
        // cut off; an RSA one with a 2048-bit key stays at 256 bytes.
        out.resize(len);
        return out;
    }

    std::optional<Bytes> decryptData(const Bytes&, const Bytes&, const ctk::TokenKeyAlgorithm&,
                                     ctk::TokenError* error) override
    {
        // Refuses every call, even straight after a right PIN.
        driver_->record("decryptData");
        ctk::setTokenError(error, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED, "Authentication required!");
        return std::nullopt;
    }

private:
    std::shared_ptr<ScriptedDriver> driver_;
    bool authorised_ = false;
};

class ScriptedToken : public ctk::SmartCardToken {
public:
    using SmartCardToken::SmartCardToken;
    std::shared_ptr<ctk::TokenSession> createSession(ctk::TokenError*) override
    {
        // The cast holds because createToken hands each token this driver as its own.
        auto driver = std::static_pointer_cast<ScriptedDriver>(tokenDriver());
        driver->record("createSession");
        return std::make_shared<ScriptedSession>(shared_from_this(), driver);
    }
};

}  // namespace

// Any key type but "EC" gives a 2048-bit RSA key. Throws when the key or the signature can't be
// made.
TestIdentity makeIdentity(const std::string& keyType, const std::string& commonName)
{
    TestIdentity out;
    EVP_PKEY* raw = keyType == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    if (!raw) throw std::runtime_error("key generation failed");
    out.key = Pkey(raw, PkeyFree());
    std::unique_ptr<X509, X509Free> x(X509_new());
    // X.509 counts versions from zero, so 2 means v3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself. The signature covers the
    // fields set above, so X509_sign has to come after them.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), raw);
    if (X509_sign(x.get(), raw, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    int len = i2d_X509(x.get(), nullptr);
    out.certificateDer.resize(static_cast<size_t>(len));
    // i2d_X509 moves the pointer it is given past what it wrote, hence a separate `p`.
    unsigned char* p = out.certificateDer.data();
    i2d_X509(x.get(), &p);
    return out;
}

// Returns standard output only; a caller who wants error text adds 2>&1 to the command. `status`
// may be null.
std::string runCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int rc = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, as does a pipe that couldn't be
    // opened.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

Bytes sha256(const Bytes& data)
{
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// `publicKeyInfo` is a DER SubjectPublicKeyInfo, and `digest` the finished SHA-256 value, not the
// message.
bool verifyDigestSignature(const Bytes& publicKeyInfo, const Bytes& digest, const Bytes& signature)
{
    const unsigned char* p = publicKeyInfo.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    if (!key) return false;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
        return false;
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // A wrong signature gives 0 and other failures a negative value, so only 1 counts as verified.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::shared_ptr<ctk::SmartCardToken> ScriptedDriver::createToken(const std::shared_ptr<ctk::SlotSmartCard>& card,
                                                                 const Bytes& aid, ctk::TokenError* error)
{
    const std::string reader = card && card->slot() ? card->slot()->name() : "";
    // Logged before the checks, so refused cards show up too, with an empty reader name when there
    // is no card or slot.
    record("createToken " + reader);
    if (!card || !card->slot() || !card->valid()) return nullptr;
    // An empty ATR in the script accepts any card. A mismatch returns null without an error: the
    // card is simply not this driver's.
    if (!script_.atr.empty() && card->slot()->atr() != script_.atr) return nullptr;
    std::optional<Bytes> der = script_.readCertificate ? script_.readCertificate(*card)
                                                       : std::optional<Bytes>(script_.identity.certificateDer);
    auto certificate = der ? ctk::Certificate::fromDer(*der) : nullptr;
    if (!certificate) {
        ctk::setTokenError(error, ctk::TOKEN_ERR_CORRUPTED_DATA);
        return nullptr;
    }
    auto token = std::make_shared<ScriptedToken>(
        card, aid, script_.instanceId ? script_.instanceId(reader) : "scripted-" + reader, shared_from_this());
    auto certItem = ctk::TokenKeychainCertificate::make(certificate, certificateId());
    auto keyItem = ctk::TokenKeychainKey::make(certificate, keyObjectId());
    certItem->setLabel(script_.certLabel);
    keyItem->setLabel(script_.keyLabel);
    keyItem->setCanSign(true);
    keyItem->setConstraints({{ctk::OPERATION_SIGN_DATA, Bytes{0x01}}});
    // Tests rely on this order: the key is item 0 and the certificate item 1.
    token->keychainContents().fillWithItems({keyItem, certItem});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reached only when a token was made, so refused cards don't count.
        ++created_;
    }
    return token;
}

void ScriptedDriver::terminateToken(const std::shared_ptr<ctk::SmartCardToken>& token)
{
    record("terminateToken " + token->instanceID());
}

std::vector<std::string> ScriptedDriver::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Takes the mutex itself, so it must not be called with `mutex_` held.
void ScriptedDriver::record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
}

int ScriptedDriver::tokensCreated() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

// The script's key id plus a last byte, 01 for the certificate and 02 for the key: 45 gives 4501
// and 4502.
Bytes ScriptedDriver::certificateId() const
{
    Bytes id = script_.keyId;
    id.push_back(0x01);
    return id;
}

Bytes ScriptedDriver::keyObjectId() const
{
    Bytes id = script_.keyId;
    id.push_back(0x02);
    return id;
}

}  // namespace ctktest
