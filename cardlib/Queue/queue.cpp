#include "Queue/queue.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>

#include "Common/trace.h"
#include "logger.h"
#include "security_lib.h"

namespace {

// The queue's results are 1 for success, 0 and -1 for failures, not codes: its exit
// lines go through the logger with the result as it is.
MW_TRACE_SOURCE("Queue/queue", MW_ErrorDomain::Cache);

// RFC 7919 ffdhe2048, generator 2.
const char* const kFfdhe2048P =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF";

constexpr size_t kIdLength = 8;
// Private exponents of 256 bits: twice the group's 112-bit strength and more, as
// NIST SP 800-56A allows for the safe-prime groups (a full-length exponent costs
// eight times as much, on both sides of every process's key agreement).
constexpr int kExponentBits = 256;
constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

SecureVector<unsigned char> bnBytes(const BIGNUM* bn)
{
    SecureVector<unsigned char> out;
    out.resize(static_cast<unsigned long>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

bool sha256(const SecureVector<unsigned char>& data, SecureVector<unsigned char>& digest)
{
    digest.clear();
    std::vector<SecureVector<unsigned char>> parts{data};
    if (MW_Security::hashValuesToKey(MW_Security::HASH_SHA256, parts, digest) != 0 || digest.size() != kKeyLength) {
        digest.clear();
        return false;
    }
    return true;
}

SecureVector<unsigned char> additionalData(const SecureVector<unsigned char>& id, uint64_t request, char direction)
{
    SecureVector<unsigned char> out(id);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(request >> (8 * i)));
    out.push_back(static_cast<unsigned char>(direction));
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// nonce | ciphertext | tag
bool seal(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
          const SecureVector<unsigned char>& plain, SecureVector<unsigned char>& out)
{
    out.clear();
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char nonce[kNonceLength];
    if (!ctx || RAND_bytes(nonce, sizeof nonce) != 1) return false;
    int n = 0;
    SecureVector<unsigned char> body;
    body.resize(plain.size() + kTagLength);
    unsigned char tag[kTagLength];
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1)
        return false;
    int total = n;
    if (EVP_EncryptFinal_ex(ctx.get(), body.data() + total, &n) != 1) return false;
    total += n;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1) return false;
    body.resize(static_cast<unsigned long>(total));
    out.append(nonce, kNonceLength);
    out.append(body);
    out.append(tag, kTagLength);
    return true;
}

bool open(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
          const SecureVector<unsigned char>& sealed, SecureVector<unsigned char>& plain)
{
    plain.clear();
    if (sealed.size() < kNonceLength + kTagLength) return false;
    size_t length = sealed.size() - kNonceLength - kTagLength;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    SecureVector<unsigned char> body;
    body.resize(length + kTagLength);
    unsigned char tag[kTagLength];
    std::memcpy(tag, sealed.data() + kNonceLength + length, kTagLength);
    int n = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), body.data(), &n, sealed.data() + kNonceLength, static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1)
        return false;
    int total = n;
    if (EVP_DecryptFinal_ex(ctx.get(), body.data() + total, &n) != 1) return false;
    total += n;
    body.resize(static_cast<unsigned long>(total));
    plain = body;
    return true;
}

bool fieldEquals(const MW_QueueFields& fields, const char* name, const SecureVector<unsigned char>& expected)
{
    auto it = fields.find(name);
    return it != fields.end() && it->second == expected;
}

SecureVector<unsigned char> textBytes(const std::string& s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return out;
}

// The detail dumps of one body: its printable text and its hex.
void dump(const char* function, int line, const char* title, const SecureVector<unsigned char>& body)
{
    if (!MW_LoggerC::levelEnabled(MW_LOG_QUEUE | MW_LOG_DETAIL)) return;
    MW_Bytes bytes(body);
    MW_LoggerC::log(function, mwTraceSource_.name, line, MW_LOG_QUEUE | MW_LOG_DETAIL, title);
    MW_LoggerC::logf(function, mwTraceSource_.name, line, MW_LOG_QUEUE | MW_LOG_DETAIL, "PLAIN: %s",
                     bytes.toPlainText().c_str());
    MW_LoggerC::logf(function, mwTraceSource_.name, line, MW_LOG_QUEUE | MW_LOG_DETAIL, "HEX: %s",
                     bytes.toHex(false, true).c_str());
}

// An exchange's result in the log: 1 is a success, anything else an error.
void logResult(const char* function, int line, long r)
{
    MW_LoggerC::ret1(function, mwTraceSource_.name, line, r == 1 ? MW_LOG_QUEUE : MW_LOG_ERROR, static_cast<int>(r));
}

}  // namespace

struct MW_Queue::Agreement {
    SecureVector<unsigned char> id;
    Bn p, x;  // x in the secure heap, cleared when freed
    SecureVector<unsigned char> a;
};

void MW_Queue::AgreementFree::operator()(Agreement* agreement) const
{
    delete agreement;
}

MW_Queue::MW_Queue(const char* name) : MW_QueueDefault(name) {}

MW_Queue::~MW_Queue()
{
    dropConnection();
}

void MW_Queue::dropConnection()
{
    encKey.clear();
    encID.clear();
    requestNumber_ = 0;
    pending_.reset();
}

long MW_Queue::establishEncryptConnection(const char* to)
{
    MW_CALL(MW_LOG_QUEUE);
    dropConnection();
    const long posted = postAgreement(to, nullptr);
    if (posted != 1) return posted;
    return completeAgreement();
}

long MW_Queue::beginEncryptConnection(const char* to, AgreementPtr drawn)
{
    std::lock_guard<std::mutex> lock(exchange_);
    MW_CALL(MW_LOG_QUEUE);
    dropConnection();
    const long posted = postAgreement(to, std::move(drawn));
    if (posted != 1) dropConnection();
    logResult(__func__, __LINE__, posted);
    return posted;
}

// The id, x uniform in [2, 2^kExponentBits - 1] and A = g^x mod p.
MW_Queue::AgreementPtr MW_Queue::drawAgreement()
{
    AgreementPtr agreement(new Agreement);
    agreement->id.resize(kIdLength);
    if (RAND_bytes(agreement->id.data(), static_cast<int>(kIdLength)) != 1) {
        MW_ERROR("random failed");
        return nullptr;
    }
    BnCtx ctx(BN_CTX_secure_new());
    BIGNUM* rawP = nullptr;
    Bn g(BN_new()), a(BN_new()), limit(BN_new());
    agreement->x.reset(BN_secure_new());
    BIGNUM* x = agreement->x.get();
    bool ok = ctx && g && x && a && limit && BN_hex2bn(&rawP, kFfdhe2048P) > 0;
    agreement->p.reset(rawP);
    ok = ok && BN_set_word(g.get(), 2) && BN_set_bit(limit.get(), kExponentBits) && BN_sub_word(limit.get(), 2) &&
         BN_priv_rand_range(x, limit.get()) && BN_add_word(x, 2);
    if (ok) BN_set_flags(x, BN_FLG_CONSTTIME);
    ok = ok && BN_mod_exp_mont_consttime(a.get(), g.get(), x, agreement->p.get(), ctx.get(), nullptr);
    if (!ok) {
        MW_ERROR("big number step failed");
        return nullptr;
    }
    agreement->a = bnBytes(a.get());
    return agreement;
}

// Posts A and keeps what its answer is taken with.
long MW_Queue::postAgreement(const char* to, AgreementPtr drawn)
{
    AgreementPtr agreement = drawn ? std::move(drawn) : drawAgreement();
    if (!agreement) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "no key pair");
        return 0;
    }
    SecureVector<unsigned char> body;
    MW_QueueCodec::appendTag(body, "encID", MW_QueueCodec::base64Encode(agreement->id));
    MW_QueueCodec::appendTag(body, "A", MW_QueueCodec::base64Encode(agreement->a));
    const SecureVector<unsigned char> id = agreement->id;
    expect([id](const MW_QueueFields& f) { return fieldEquals(f, "encID", id) && f.count("req") == 0; });
    const int r = send(to, body);
    if (r != 1) {
        MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, r);
        return r;
    }
    pending_ = std::move(agreement);
    return 1;
}

// Takes the answer to the posted A and derives the key.
long MW_Queue::completeAgreement()
{
    AgreementPtr pending = std::move(pending_);
    if (!pending) return 0;
    MW_QueueFields reply;
    int r = receive(reply);
    if (r != 1) {
        MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, r);
        return r;
    }
    auto itB = reply.find("B");
    if (itB == reply.end() || itB->second.empty()) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "key agreement refused");
        return 0;
    }

    // The service's value must be a proper element of the prime-order subgroup.
    BnCtx ctx(BN_CTX_secure_new());
    const BIGNUM* p = pending->p.get();
    Bn b(BN_bin2bn(itB->second.data(), static_cast<int>(itB->second.size()), nullptr));
    Bn pMinus2(BN_new()), s(BN_secure_new());
    bool ok = ctx && b && pMinus2 && s && BN_copy(pMinus2.get(), p) && BN_sub_word(pMinus2.get(), 2);
    bool inRange = ok && BN_cmp(b.get(), BN_value_one()) > 0 && BN_cmp(b.get(), pMinus2.get()) <= 0;
    // p is a safe prime: B^q = 1 mod p exactly when B is a quadratic residue (Euler's
    // criterion), which the Legendre symbol tells at a fraction of the exponentiation's cost.
    bool inGroup = inRange && BN_kronecker(b.get(), p, ctx.get()) == 1;
    if (!inGroup) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "service public value rejected");
        return 0;
    }
    SecureVector<unsigned char> key;
    if (!BN_mod_exp_mont_consttime(s.get(), b.get(), pending->x.get(), p, ctx.get(), nullptr) ||
        !sha256(bnBytes(s.get()), key)) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "key derivation failed");
        return 0;
    }
    encID = pending->id;
    encKey = key;
    requestNumber_ = 0;
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_QUEUE, 1);
    return 1;
}

long MW_Queue::sendAndRecive(const char* to, SecureVector<unsigned char> data, SecureVector<unsigned char>& out)
{
    std::lock_guard<std::mutex> lock(exchange_);
    MW_CALL(MW_LOG_QUEUE);
    out.clear();
    settlePosted();
    const long posted = post(to, data);
    const long r = posted == 1 ? takeReply(out) : posted;
    logResult(__func__, __LINE__, r);
    return r;
}

long MW_Queue::beginExchange(const char* to, SecureVector<unsigned char> data)
{
    std::lock_guard<std::mutex> lock(exchange_);
    MW_CALL(MW_LOG_QUEUE);
    settlePosted();
    const long r = post(to, data);
    if (r == 1) posted_.state = Posted::State::Waiting;
    logResult(__func__, __LINE__, r);
    return r;
}

long MW_Queue::finishExchange(SecureVector<unsigned char>& out)
{
    std::lock_guard<std::mutex> lock(exchange_);
    MW_CALL(MW_LOG_QUEUE);
    out.clear();
    if (posted_.state == Posted::State::None) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "no exchange begun");
        return 0;
    }
    settlePosted();
    const long r = posted_.result;
    out = posted_.reply;
    posted_.reply.clear();
    posted_ = Posted{};
    logResult(__func__, __LINE__, r);
    return r;
}

// An exchange begun and not finished is finished before another goes out (the channel
// carries one at a time); its answer is kept for finishExchange.
void MW_Queue::settlePosted()
{
    if (posted_.state != Posted::State::Waiting) return;
    posted_.result = takeReply(posted_.reply);
    posted_.state = Posted::State::Taken;
}

// Seals and posts one request, the connection set up first when it is not: 1 when posted.
long MW_Queue::post(const char* to, SecureVector<unsigned char>& data)
{
    // Nothing of an exchange that carries a CAN reaches the log.
    secret_ = MW_QueueCodec::contains(data, "CAN_TO_VERIFY") || MW_QueueCodec::contains(data, "CAN_VERIFIED");
    if (!secret_) dump(__FUNCTION__, __LINE__, "CACHE | SEND:", data);

    if (!isConnected()) {
        long r = pending_ ? completeAgreement() : establishEncryptConnection(to);
        if (r != 1) {
            dropConnection();
            data.clear();
            MW_ERROR("no connection");
            return r;
        }
    }
    if (data.empty()) {
        MW_ERROR("empty request");
        return 0;
    }

    const uint64_t number = ++requestNumber_;
    const std::string numberText = std::to_string(number);
    SecureVector<unsigned char> sealed;
    if (!seal(encKey, additionalData(encID, number, 'Q'), data, sealed)) {
        data.clear();
        MW_ERROR("encryption failed");
        return 0;
    }
    data.clear();
    SecureVector<unsigned char> body;
    MW_QueueCodec::appendTag(body, "encID", MW_QueueCodec::base64Encode(encID));
    MW_QueueCodec::appendTag(body, "req", numberText);
    MW_QueueCodec::appendTag(body, "msg", MW_QueueCodec::base64Encode(sealed));
    if (!secret_) dump(__FUNCTION__, __LINE__, "CACHE | ENC | SEND:", body);

    const SecureVector<unsigned char> id = encID;
    expect([id, number](const MW_QueueFields& f) { return isReplyTo(f, id, number); });
    const int r = send(to, body);
    if (r != 1) {
        dropConnection();
        return r;
    }
    return 1;
}

// Waits for the answer to the request just posted and opens it.
long MW_Queue::takeReply(SecureVector<unsigned char>& out)
{
    out.clear();
    const uint64_t number = requestNumber_;
    MW_QueueFields reply;
    const int r = receive(reply);
    if (r != 1) {
        dropConnection();
        return r;
    }
    auto msg = reply.find("msg");
    if (msg != reply.end() && !secret_) dump(__FUNCTION__, __LINE__, "CACHE | ENC | RECV:", msg->second);
    const long opened = openReply(encKey, encID, number, reply, out);
    if (opened != 1) {
        MW_ERROR("reply not usable");
        return 0;
    }
    if (!secret_) dump(__FUNCTION__, __LINE__, "CACHE | RECV:", out);
    return 1;
}

bool MW_Queue::isReplyTo(const MW_QueueFields& reply, const SecureVector<unsigned char>& id, uint64_t number)
{
    return fieldEquals(reply, "encID", id) && fieldEquals(reply, "req", textBytes(std::to_string(number)));
}

long MW_Queue::openReply(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& id, uint64_t number,
                         const MW_QueueFields& reply, SecureVector<unsigned char>& out)
{
    out.clear();
    auto msg = reply.find("msg");
    if (msg == reply.end()) {
        MW_ERROR("reply without message");
        return 0;
    }
    if (key.size() != kKeyLength || !open(key, additionalData(id, number, 'R'), msg->second, out)) {
        out.clear();
        MW_ERROR("reply failed authentication");
        return 0;
    }
    if (out.empty()) {
        MW_ERROR("empty reply");
        return 0;
    }
    return 1;
}
