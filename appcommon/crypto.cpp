#include "crypto.h"

#include <QCryptographicHash>
#include <QDebug>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <memory>
#include <mutex>

namespace {

// RFC 7919 ffdhe2048, generator 2.
const char* const kFfdhe2048P =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF";

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QByteArray bnBytes(const BIGNUM* bn)
{
    QByteArray out(BN_num_bytes(bn), '\0');
    if (!out.isEmpty()) BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// A bignum for a secret (an exponent, a shared value) of up to 2048 bits: in OpenSSL's
// secure heap when it has room, else in ordinary memory; wiped when freed either way.
// The heap may be small and shared: a process that loads the card library (the PKCS#11
// module inside the CAN application) has it set up for the library's own secrets. The
// work space of a computation (BN_CTX) stays in ordinary memory for that reason.
Bn secretBn()
{
    constexpr int kSecretBits = 2048;
    Bn bn(BN_secure_new());
    if (bn && BN_set_bit(bn.get(), kSecretBits)) {
        BN_zero(bn.get());
        return bn;
    }
    ERR_clear_error();
    return Bn(BN_new());
}

Bn bnFrom(const QByteArray& bytes, bool secret = false)
{
    Bn bn(secret ? secretBn() : Bn(BN_new()));
    if (bn && !BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), bn.get())) bn.reset();
    return bn;
}

// The group: p, g = 2, q = (p - 1) / 2.
struct Group {
    Bn p, g, q;
    bool ok = false;
    Group()
    {
        BIGNUM* rawP = nullptr;
        ok = BN_hex2bn(&rawP, kFfdhe2048P) > 0;
        p.reset(rawP);
        g.reset(BN_new());
        q.reset(BN_new());
        ok = ok && g && q && BN_set_word(g.get(), 2) && BN_rshift1(q.get(), p.get());
    }
};

// 2 <= v <= p - 2 and v^q = 1 mod p; for the safe prime p the latter is v being a
// quadratic residue (Euler's criterion), told by the Legendre symbol.
bool acceptableElement(const Group& group, const BIGNUM* v, BN_CTX* ctx)
{
    Bn pMinus2(BN_new());
    if (!pMinus2 || !BN_copy(pMinus2.get(), group.p.get()) || !BN_sub_word(pMinus2.get(), 2)) return false;
    if (BN_cmp(v, BN_value_one()) <= 0 || BN_cmp(v, pMinus2.get()) > 0) return false;
    return BN_kronecker(v, group.p.get(), ctx) == 1;
}

// x uniform in [2, 2^256 - 1] (twice the group's 112-bit strength and more, as NIST
// SP 800-56A allows for the safe-prime groups), then g^x mod p.
bool drawExponent(const Group& group, BN_CTX* ctx, Bn& x, Bn& gx)
{
    constexpr int kExponentBits = 256;
    Bn limit(BN_new());
    x = secretBn();
    gx.reset(BN_new());
    bool ok = limit && x && gx && BN_set_bit(limit.get(), kExponentBits) && BN_sub_word(limit.get(), 2) &&
              BN_priv_rand_range(x.get(), limit.get()) && BN_add_word(x.get(), 2);
    if (ok) BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    return ok && BN_mod_exp_mont_consttime(gx.get(), group.g.get(), x.get(), group.p.get(), ctx, nullptr);
}

// SHA-256 of (peer ^ x mod p), after checking the peer's value.
QByteArray sharedKey(const Group& group, BN_CTX* ctx, const BIGNUM* peer, const BIGNUM* x)
{
    if (!acceptableElement(group, peer, ctx)) return QByteArray();
    Bn s = secretBn();
    if (!s || !BN_mod_exp_mont_consttime(s.get(), peer, x, group.p.get(), ctx, nullptr)) return QByteArray();
    QByteArray shared = bnBytes(s.get());
    QByteArray key = QCryptographicHash::hash(shared, QCryptographicHash::Sha256);
    wipe(shared);
    return key;
}

// The responder's next exponent and g^y, drawn ahead on the service's own thread
// while it is idle (Crypto::prepareAnswers, Crypto::drawAhead): an agreement then
// answers with one exponentiation, A^y, and no other thread is woken for it. A pair
// serves one agreement; it ends with that agreement or the process (wiped at exit).
// A forked child never takes its parent's pair (both would answer with one exponent).
class NextPair {
public:
    static NextPair& instance()
    {
        static NextPair pool;
        return pool;
    }

    void enable()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        enabled_ = true;
    }
    bool enabled()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return enabled_;
    }

    // True with the pair drawn ahead; false (y and gy untouched) when none is ready.
    bool take(Bn& y, Bn& gy)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!y_ || pid_ != getpid()) return false;
        y = std::move(y_);
        gy = std::move(gy_);
        return true;
    }

    // Draws the next pair unless one is ready (or the pool is off).
    void fill()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!enabled_ || (y_ && pid_ == getpid())) return;
        }
        Group group;
        BnCtx ctx(BN_CTX_new());
        Bn y, gy;
        if (!group.ok || !ctx || !drawExponent(group, ctx.get(), y, gy)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        y_ = std::move(y);
        gy_ = std::move(gy);
        pid_ = getpid();
    }

private:
    std::mutex mutex_;
    bool enabled_ = false;
    pid_t pid_ = 0;
    Bn y_, gy_;
};

// The responder's side of an agreement up to B: A checked as a group element, then the
// exponent y and B = g^y (the pair drawn ahead, or drawn now).
bool responderPair(const QByteArray& A, const Group& group, BN_CTX* ctx, Bn& a, Bn& y, Bn& gy)
{
    if (A.isEmpty()) {
        qDebug() << "Crypto: key generation failed | wrong A parameter";
        return false;
    }
    a = bnFrom(A);
    if (!group.ok || !ctx || !a) {
        qDebug() << "Crypto: key generation failed | wrong bnA parameter";
        return false;
    }
    if (!acceptableElement(group, a.get(), ctx)) {
        qDebug() << "Crypto: key generation failed | A is not an element of the group";
        return false;
    }
    if (!NextPair::instance().take(y, gy) && !drawExponent(group, ctx, y, gy)) {
        qDebug() << "Crypto: key generation failed | wrong bnB parameter";
        return false;
    }
    return true;
}

const unsigned char* u8(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey x25519Private(const unsigned char* raw)
{
    return Pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw, Crypto::kX25519Length),
                EVP_PKEY_free);
}

// X25519 (RFC 7748): a fresh private key and its public value, 32 bytes; the raw private
// key too when priv is given. The key is drawn here and taken in raw, not generated by
// OpenSSL, whose key generation wants room in the secure heap: a process whose small heap
// is taken (the card library sets one up for its own secrets) still agrees.
Pkey x25519Draw(QByteArray* priv, QByteArray& pub)
{
    unsigned char raw[Crypto::kX25519Length];
    Pkey key(nullptr, EVP_PKEY_free);
    pub = QByteArray(Crypto::kX25519Length, '\0');
    size_t length = static_cast<size_t>(pub.size());
    if (RAND_priv_bytes(raw, Crypto::kX25519Length) == 1) key = x25519Private(raw);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &length) != 1 ||
        length != static_cast<size_t>(Crypto::kX25519Length)) {
        key.reset();
        pub.clear();
    } else if (priv) {
        *priv = QByteArray(reinterpret_cast<const char*>(raw), Crypto::kX25519Length);
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

bool x25519Pair(QByteArray& priv, QByteArray& pub)
{
    return x25519Draw(&priv, pub) != nullptr;
}

// SHA-256 of the X25519 shared secret of the own key and the peer's public value; empty
// when the value is not 32 bytes or the secret is all zeros (a low-order point: OpenSSL
// refuses it).
QByteArray x25519Derive(EVP_PKEY* own, const QByteArray& peer)
{
    if (!own || peer.size() != Crypto::kX25519Length) return QByteArray();
    Pkey other(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, u8(peer), Crypto::kX25519Length),
               EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        other ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr, EVP_PKEY_CTX_free);
    QByteArray shared(Crypto::kX25519Length, '\0');
    size_t length = static_cast<size_t>(shared.size());
    const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1 &&
                    EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &length) == 1 &&
                    length == static_cast<size_t>(Crypto::kX25519Length);
    ERR_clear_error();
    QByteArray key = ok ? QCryptographicHash::hash(shared, QCryptographicHash::Sha256) : QByteArray();
    wipe(shared);
    return key;
}

QByteArray x25519Key(const QByteArray& priv, const QByteArray& peer)
{
    if (priv.size() != Crypto::kX25519Length) return QByteArray();
    return x25519Derive(x25519Private(u8(priv)).get(), peer);
}

// The responder's side of an X25519 agreement: a key of its own, B its public value and
// the key with A; empty (B empty) when A gives no key.
QByteArray x25519Answer(const QByteArray& A, QByteArray& B)
{
    B.clear();
    QByteArray gy;
    const Pkey y = x25519Draw(nullptr, gy);
    QByteArray key = x25519Derive(y.get(), A);
    if (key.isEmpty()) {
        qDebug() << "Crypto: key generation failed | A is not an acceptable X25519 value";
        return QByteArray();
    }
    B = gy;
    return key;
}

QByteArray additionalData(const QByteArray& id, quint64 n, Crypto::Direction d)
{
    QByteArray ad = id;
    for (int i = 7; i >= 0; --i) ad.append(static_cast<char>((n >> (8 * i)) & 0xFF));
    ad.append(static_cast<char>(d));
    return ad;
}

// AES-256-GCM fetched once for the process: a cipher named by EVP_aes_256_gcm() is looked
// up again by OpenSSL at every initialisation, and the store opens two values per entry
// it answers with.
const EVP_CIPHER* aes256Gcm()
{
    static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

QByteArray gcmSeal(const QByteArray& key, const QByteArray& ad, const QByteArray& plain)
{
    if (key.size() != Crypto::kKeyLength || plain.isEmpty()) return QByteArray();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(Crypto::kNonceLength + plain.size() + Crypto::kTagLength, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, total = 0;
    if (!ctx || RAND_bytes(o, Crypto::kNonceLength) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), aes256Gcm(), nullptr, u8(key), o) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(ad), ad.size()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o + Crypto::kNonceLength, &n, u8(plain), plain.size()) != 1)
        return QByteArray();
    total = n;
    if (EVP_EncryptFinal_ex(ctx.get(), o + Crypto::kNonceLength + total, &n) != 1) return QByteArray();
    total += n;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, Crypto::kTagLength, o + Crypto::kNonceLength + total) != 1)
        return QByteArray();
    return out;
}

QByteArray gcmOpen(const QByteArray& key, const QByteArray& ad, const QByteArray& sealed)
{
    if (key.size() != Crypto::kKeyLength || sealed.size() <= Crypto::kNonceLength + Crypto::kTagLength)
        return QByteArray();
    const int length = sealed.size() - Crypto::kNonceLength - Crypto::kTagLength;
    const unsigned char* s = u8(sealed);
    unsigned char tag[Crypto::kTagLength];
    std::copy(s + Crypto::kNonceLength + length, s + sealed.size(), tag);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(length, '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    int n = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes256Gcm(), nullptr, u8(key), s) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(ad), ad.size()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), p, &n, s + Crypto::kNonceLength, length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, Crypto::kTagLength, tag) != 1) {
        wipe(plain);
        return QByteArray();
    }
    total = n;
    if (EVP_DecryptFinal_ex(ctx.get(), p + total, &n) != 1) {
        wipe(plain);
        return QByteArray();
    }
    return plain;
}

}  // namespace

Crypto::~Crypto()
{
    for (auto& s : sessions_) wipe(s.key);
    for (auto& x : pending_) wipe(x);
}

QByteArray Crypto::getKey(const QByteArray& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.constFind(id);
    if (it == sessions_.cend()) {
        qDebug() << "The key was not found";
        return QByteArray();
    }
    return it->key;
}

Crypto::Session& Crypto::newSession(const QByteArray& id, const QByteArray& key, bool initiator, const QByteArray& peer)
{
    // A peer at its own limit gives up its oldest session; then the table as a whole.
    auto evictOldest = [this](const QByteArray* onlyPeer) {
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if ((onlyPeer == nullptr || it->peer == *onlyPeer) &&
                (oldest == sessions_.end() || it->agreedAt < oldest->agreedAt))
                oldest = it;
        if (oldest == sessions_.end()) return;
        wipe(oldest->key);
        sessions_.erase(oldest);
    };
    if (!sessions_.contains(id) && !peer.isEmpty()) {
        int ofPeer = 0;
        for (const Session& s : sessions_) ofPeer += s.peer == peer ? 1 : 0;
        if (ofPeer >= kMaxSessionsPerPeer) evictOldest(&peer);
    }
    if (!sessions_.contains(id) && sessions_.size() >= kMaxSessions) evictOldest(nullptr);
    Session& s = sessions_[id];
    wipe(s.key);
    s.key = key;
    s.initiator = initiator;
    s.lastRequest = 0;
    s.agreedAt = ++agreements_;
    s.peer = peer;
    return s;
}

void Crypto::wipe(QByteArray& bytes)
{
    ::wipe(bytes);
}

bool Crypto::setKey(const QByteArray& id, const QByteArray& key, const QByteArray& peer)
{
    quint64 agreedAt = 0;
    return claimSession(id, key, peer, agreedAt);
}

bool Crypto::claimSession(const QByteArray& id, const QByteArray& key, const QByteArray& peer, quint64& agreedAt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.constFind(id);
    if (it != sessions_.cend() && it->peer != peer) {
        qDebug() << "agreement under another peer's session id refused";
        return false;
    }
    agreedAt = newSession(id, key, false, peer).agreedAt;
    return true;
}

bool Crypto::isInitiator(const QByteArray& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.constFind(id);
    return it != sessions_.cend() && it->initiator;
}

QByteArray Crypto::generateKey(const QByteArray& A, QByteArray& B)
{
    B.clear();
    if (A.size() == kX25519Length) return x25519Answer(A, B);
    Group group;
    BnCtx ctx(BN_CTX_new());
    Bn a, y, gy;
    if (!responderPair(A, group, ctx.get(), a, y, gy)) return QByteArray();
    QByteArray key = sharedKey(group, ctx.get(), a.get(), y.get());
    if (key.isEmpty()) {
        qDebug() << "Crypto: key generation failed | wrong bnS parameter";
        return QByteArray();
    }
    B = bnBytes(gy.get());
    return key;
}

Crypto::Answer::~Answer()
{
    wipe(y_);
    wipe(a_);
    wipe(key_);
}

bool Crypto::beginAnswer(const QByteArray& id, const QByteArray& A, const QByteArray& peer, Answer& answer,
                         QByteArray& B)
{
    B.clear();
    wipe(answer.y_);
    wipe(answer.key_);
    if (A.size() == kX25519Length) {
        // Cheap enough to derive at once: a value that gives no key is refused here.
        QByteArray key = x25519Answer(A, B);
        if (key.isEmpty()) return false;
        if (!claimSession(id, QByteArray(), peer, answer.agreedAt_)) {
            wipe(key);
            B.clear();
            return false;
        }
        answer.id_ = id;
        answer.peer_ = peer;
        answer.key_ = std::move(key);
        return true;
    }
    Group group;
    BnCtx ctx(BN_CTX_new());
    Bn a, y, gy;
    if (!responderPair(A, group, ctx.get(), a, y, gy) || !claimSession(id, QByteArray(), peer, answer.agreedAt_))
        return false;
    answer.id_ = id;
    answer.peer_ = peer;
    answer.a_ = A;
    answer.y_ = bnBytes(y.get());
    B = bnBytes(gy.get());
    return true;
}

bool Crypto::completeAnswer(Answer& answer)
{
    // An X25519 answer has its key already; the earlier form derives it now.
    QByteArray key = std::move(answer.key_);
    if (key.isEmpty() && !answer.y_.isEmpty()) {
        Group group;
        BnCtx ctx(BN_CTX_new());
        Bn y = bnFrom(answer.y_, true), a = bnFrom(answer.a_);
        if (group.ok && ctx && y && a) {
            BN_set_flags(y.get(), BN_FLG_CONSTTIME);
            key = sharedKey(group, ctx.get(), a.get(), y.get());
        }
    }
    wipe(answer.y_);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(answer.id_);
    // The session is still the one this answer took (not replaced or dropped since).
    const bool ours = it != sessions_.end() && it->agreedAt == answer.agreedAt_ && it->peer == answer.peer_;
    if (ours && !key.isEmpty()) {
        it->key = key;
        return true;
    }
    wipe(key);
    if (ours) sessions_.erase(it);
    qDebug() << "Crypto: key generation failed | wrong bnS parameter";
    return false;
}

void Crypto::prepareAnswers()
{
    NextPair::instance().enable();
    NextPair::instance().fill();
}

void Crypto::drawAhead()
{
    NextPair::instance().fill();
}

bool Crypto::drawsAhead()
{
    return NextPair::instance().enabled();
}

bool Crypto::beginAgreement(QByteArray& id, QByteArray& A)
{
    id = QByteArray(kIdLength, '\0');
    A.clear();
    QByteArray x, gx;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), kIdLength) != 1 || !x25519Pair(x, gx)) {
        id.clear();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wipe(pending_[id]);
        pending_[id] = std::move(x);
    }
    A = gx;
    return true;
}

bool Crypto::completeAgreement(const QByteArray& id, const QByteArray& B)
{
    QByteArray x;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        x = it.value();
        pending_.erase(it);
    }
    QByteArray key = x25519Key(x, B);
    wipe(x);
    if (key.isEmpty()) {
        qDebug() << "Crypto: key agreement failed | B is not an acceptable X25519 value";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    newSession(id, key, true, QByteArray());
    return true;
}

bool Crypto::hasSession(const QByteArray& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.contains(id);
}

void Crypto::forgetAgreement(const QByteArray& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    wipe(it.value());
    pending_.erase(it);
}

quint64 Crypto::nextRequest(const QByteArray& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? 0 : ++it->lastRequest;
}

bool Crypto::acceptRequest(const QByteArray& id, quint64 n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || n <= it->lastRequest) return false;
    it->lastRequest = n;
    return true;
}

QByteArray Crypto::seal(const QByteArray& id, quint64 n, Direction d, const QByteArray& plain) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.constFind(id);
    if (it == sessions_.cend()) {
        qDebug() << "The key was not found";
        return QByteArray();
    }
    if (plain.isEmpty()) {
        qDebug() << "provided empty input array";
        return QByteArray();
    }
    return gcmSeal(it->key, additionalData(id, n, d), plain);
}

QByteArray Crypto::open(const QByteArray& id, quint64 n, Direction d, const QByteArray& sealed) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.constFind(id);
    if (it == sessions_.cend()) {
        qDebug() << "The key was not found";
        return QByteArray();
    }
    return gcmOpen(it->key, additionalData(id, n, d), sealed);
}

namespace {

// Local sealing: the checks, then AES-256-GCM under the value key.
template <typename Step>
QByteArray valueStep(const QByteArray& input, const QByteArray& valueKey, Step step)
{
    if (input.isEmpty()) {
        qDebug() << "provided empty input array";
        return QByteArray();
    }
    if (valueKey.size() != Crypto::kKeyLength) {
        qDebug() << "The key array is empty";
        return QByteArray();
    }
    return step(valueKey, QByteArray("value"), input);
}

}  // namespace

QByteArray Crypto::valueKey(const QByteArray& key)
{
    return key.isEmpty() ? QByteArray() : QCryptographicHash::hash(key, QCryptographicHash::Sha256);
}

QByteArray Crypto::sealValue(const QByteArray& data, const QByteArray& valueKey)
{
    return valueStep(data, valueKey, gcmSeal);
}

QByteArray Crypto::openValue(const QByteArray& sealed, const QByteArray& valueKey)
{
    return valueStep(sealed, valueKey, gcmOpen);
}

QByteArray Crypto::encryptValue(const QByteArray& data, const QByteArray& key)
{
    QByteArray k = valueKey(key);
    QByteArray out = sealValue(data, k);
    wipe(k);
    return out;
}

QByteArray Crypto::decryptValue(const QByteArray& sealed, const QByteArray& key)
{
    QByteArray k = valueKey(key);
    QByteArray out = openValue(sealed, k);
    wipe(k);
    return out;
}

QByteArray Crypto::randomKey()
{
    QByteArray key(kKeyLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLength) != 1) return QByteArray();
    return key;
}

QByteArray Crypto::hashId(const QByteArray& data)
{
    const QByteArray h = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const int offset = static_cast<unsigned char>(h[0]) % 26;
    return h.mid(offset, 6);
}

QByteArray Crypto::newGuid()
{
    QByteArray raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1) return QByteArray();
    return raw.toHex();
}

QByteArray Crypto::groupPrime()
{
    Group group;
    return group.ok ? bnBytes(group.p.get()) : QByteArray();
}
