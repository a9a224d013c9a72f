// Key agreement and sealing, checked against OpenSSL's own X25519 and ffdhe2048 (the
// earlier form, still answered) and the openssl command.
#include <QCryptographicHash>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "crypto.h"
#include "testutil.h"

namespace {

// unique_ptr skips its deleter on null, so a failed OpenSSL call that leaves no object needs no
// cleanup path of its own.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL's side of an ffdhe2048 agreement: its own key pair, its public value and
// SHA-256 of the shared value (without leading zero bytes) with a peer value.
class OpensslParty {
public:
    // Makes the key pair in OpenSSL alone, so that agreement with Crypto is checked against
    // independent arithmetic. On failure mine_ stays empty, and publicValue() and key() then
    // return empty arrays.
    OpensslParty()
    {
        // A length of 0 lets OpenSSL measure the string itself. The end marker has to close the
        // array, since OpenSSL finds the length of the list by it.
        OSSL_PARAM group[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0),
            OSSL_PARAM_construct_end()};
        PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY* raw = nullptr;
        // The order matters: the context must be in key generation mode before it takes the group,
        // and it needs the group before it can generate. The calls report failure as 0 or a
        // negative number, hence the test for more than 0.
        if (gen && EVP_PKEY_keygen_init(gen.get()) > 0 && EVP_PKEY_CTX_set_params(gen.get(), group) > 0 &&
            EVP_PKEY_generate(gen.get(), &raw) > 0)
            mine_.reset(raw);
    }

    QByteArray publicValue() const
    {
        // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which then belongs to
        // this method and is freed below.
        BIGNUM* pub = nullptr;
        if (!mine_ || EVP_PKEY_get_bn_param(mine_.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) return QByteArray();
        // BN_num_bytes counts no leading zero bytes, so the big-endian value is now and then
        // shorter than the group's 256 bytes.
        QByteArray out(BN_num_bytes(pub), '\0');
        BN_bn2bin(pub, reinterpret_cast<unsigned char*>(out.data()));
        BN_free(pub);
        return out;
    }

    // Rebuilds the peer's public key from its bare bytes, derives the shared value with mine_ and
    // hashes it. An empty result means that OpenSSL refused the value or a step failed.
    QByteArray key(const QByteArray& peerValue) const
    {
        BIGNUM* peerBn =
            BN_bin2bn(reinterpret_cast<const unsigned char*>(peerValue.constData()), peerValue.size(), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "ffdhe2048", 0);
        // The builder keeps a reference to peerBn until OSSL_PARAM_BLD_to_param has run, so the
        // number must not be freed before that.
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, peerBn);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY* peerRaw = nullptr;
        const bool ok = mine_ && from && EVP_PKEY_fromdata_init(from.get()) > 0 &&
                        EVP_PKEY_fromdata(from.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) > 0;
        // Takes ownership before the check of ok, so the key is released on the early returns too.
        // The parameters, the builder and the number have no such owner and are freed by hand
        // before the first return.
        Pkey peer(peerRaw);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(peerBn);
        if (!ok) return QByteArray();
        PkeyCtx derive(EVP_PKEY_CTX_new(mine_.get(), nullptr));
        size_t length = 0;
        // The last argument of EVP_PKEY_derive_set_peer_ex asks OpenSSL to validate the peer's
        // key. The derive call with a null buffer just reports how much room the secret may need.
        if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
            EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 1) <= 0 ||
            EVP_PKEY_derive(derive.get(), nullptr, &length) <= 0)
            return QByteArray();
        QByteArray secret(static_cast<int>(length), '\0');
        if (EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) <= 0)
            return QByteArray();
        // The second derive call sets length to the bytes really written. Leading zeros then go,
        // because both sides must hash the same form of the number: a 256-byte secret that starts
        // 00 7f is hashed as the 255 bytes from 7f on. One byte stays in any case.
        secret.truncate(static_cast<int>(length));
        while (secret.size() > 1 && secret[0] == '\0') secret.remove(0, 1);
        return QCryptographicHash::hash(secret, QCryptographicHash::Sha256);
    }

private:
    Pkey mine_;
};

// OpenSSL's side of an X25519 agreement: its own key pair, its public value and SHA-256
// of the shared secret with a peer value.
class OpensslX25519 {
public:
    // The key generation gives null on failure; publicValue() and key() test for that and return
    // an empty array.
    OpensslX25519() : mine_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {}

    QByteArray publicValue() const
    {
        QByteArray out(32, '\0');
        // Goes in as the size of the buffer and comes back as the number of bytes written.
        size_t length = 32;
        if (!mine_ ||
            EVP_PKEY_get_raw_public_key(mine_.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
            return QByteArray();
        return out;
    }

    // Unlike the ffdhe2048 side, the secret is a fixed string of 32 bytes, not a number: all of it
    // is hashed, leading zeros included. Stripping them here would make about one agreement in 256
    // differ.
    QByteArray key(const QByteArray& peerValue) const
    {
        // A peer value of the wrong length gives a null key here, which the check below turns into
        // an empty result.
        Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr,
                                                 reinterpret_cast<const unsigned char*>(peerValue.constData()),
                                                 static_cast<size_t>(peerValue.size())));
        PkeyCtx derive(mine_ ? EVP_PKEY_CTX_new(mine_.get(), nullptr) : nullptr);
        QByteArray secret(32, '\0');
        size_t length = 32;
        if (!peer || !derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
            EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
            EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) <= 0)
            return QByteArray();
        return QCryptographicHash::hash(secret, QCryptographicHash::Sha256);
    }

private:
    Pkey mine_;
};

// X25519 values that give no key: points of small order (u = 0, 1, p - 1, p, p + 1 and
// the two of order 8), which make the secret all zeros whatever the other key.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
};

// A fixed key for the tests of the session table, where the ids and peers matter and the key's
// content does not.
QByteArray key32()
{
    return QByteArray(Crypto::kKeyLength, '\x5a');
}

// A responder session and an initiator session sharing one key.
void pairedSessions(Crypto& initiator, Crypto& responder, QByteArray& id)
{
    // The initiator opens with A, generateKey answers with B and the key, and B completes the
    // initiator's side. A failed check returns from this helper alone: the calling test records
    // the failure but runs on.
    QByteArray A, B;
    QVERIFY(initiator.beginAgreement(id, A));
    const QByteArray key = Crypto::generateKey(A, B);
    QCOMPARE(key.size(), Crypto::kKeyLength);
    responder.setKey(id, key);
    QVERIFY(initiator.completeAgreement(id, B));
}

}  // namespace

// Qt Test runs the slots in the order they are declared. The tests make their own Crypto objects,
// but the secure heap and the pairs drawn ahead belong to the process and outlast a single test.
class CryptoTest : public QObject {
    Q_OBJECT
private slots:
    void groupIsOpensslsFfdhe2048();
    void responderAgreesWithOpenssl();
    void initiatorAgreesWithOpenssl();
    void unacceptablePeerValuesAreRefused();
    void lowOrderX25519ValuesAreRefused();
    void sealedMessagesAreBoundToSessionNumberAndDirection();
    void requestNumbersOnlyGrow();
    void localValueSealing();
    void smallKeys();
    void answersInTwoStepsWithPairsDrawnAhead();
    // Last: it sets up the process's secure heap.
    void agreementsWithAFullSecureHeap();
};

// Has the openssl command write out its named group and compares the prime with the one built into
// Crypto. Both sides of an agreement must use the same prime, or their keys differ.
void CryptoTest::groupIsOpensslsFfdhe2048()
{
    QProcess gen, parse;
    // The pipe between the two processes has to be set up before either starts.
    gen.setStandardOutputProcess(&parse);
    gen.start("openssl", {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"});
    parse.start("openssl", {"asn1parse"});
    QVERIFY(gen.waitForFinished(30000) && parse.waitForFinished(30000));
    const QByteArray out = parse.readAllStandardOutput();
    // The first INTEGER in the listing is the prime. The search for the colon starts at that word
    // because the line has colons before it. With INTEGER at 30 and the colon 18 characters on,
    // the digits start at 30 + 18 + 1 = 49.
    const int at = out.indexOf("INTEGER") + out.mid(out.indexOf("INTEGER")).indexOf(':') + 1;
    const QByteArray p = out.mid(at, out.indexOf('\n', at) - at).trimmed();
    // toHex writes small letters and asn1parse capitals, hence toUpper.
    QCOMPARE(Crypto::groupPrime().toHex().toUpper(), p);
}

// In both forms: an X25519 initiator, and one of an earlier release (ffdhe2048); in one
// step and in two.
void CryptoTest::responderAgreesWithOpenssl()
{
    OpensslX25519 x25519;
    OpensslParty ffdhe;
    const struct {
        const char* name;
        QByteArray A;
        // The lambdas hold x25519 and ffdhe by reference, so both must outlive this table.
        std::function<QByteArray(const QByteArray&)> key;
        int bLength;
    } cases[] = {{"X25519", x25519.publicValue(), [&](const QByteArray& B) { return x25519.key(B); }, 32},
                 {"ffdhe2048", ffdhe.publicValue(), [&](const QByteArray& B) { return ffdhe.key(B); }, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVERIFY(!c.A.isEmpty());
        QByteArray B;
        const QByteArray key = Crypto::generateKey(c.A, B);
        QCOMPARE(key.size(), Crypto::kKeyLength);
        // Leaves room for a value written without its leading zero bytes: for ffdhe2048 the
        // lengths 253 to 256 pass.
        QVERIFY(B.size() <= c.bLength && B.size() > c.bLength - 4);
        QCOMPARE(c.key(B), key);

        Crypto responder;
        Crypto::Answer answer;
        const QByteArray id(Crypto::kIdLength, 'q');
        // Draws a new B over the one from generateKey, so the key to expect has to be computed
        // again from this B.
        QVERIFY(responder.beginAnswer(id, c.A, "peer", answer, B));
        // After the first step the session has no key yet; completeAnswer supplies it.
        QVERIFY(responder.getKey(id).isEmpty());
        QVERIFY(responder.completeAnswer(answer));
        QCOMPARE(responder.getKey(id), c.key(B));
    }
}

void CryptoTest::initiatorAgreesWithOpenssl()
{
    Crypto c;
    QByteArray id, A;
    QVERIFY(c.beginAgreement(id, A));
    QCOMPARE(id.size(), Crypto::kIdLength);
    QCOMPARE(A.size(), 32);
    OpensslX25519 openssl;
    // Computed from A before the agreement completes, so the expected key owes nothing to Crypto's
    // own result.
    const QByteArray expected = openssl.key(A);
    QVERIFY(!expected.isEmpty());
    QVERIFY(c.completeAgreement(id, openssl.publicValue()));
    QCOMPARE(c.getKey(id), expected);
    QVERIFY(c.isInitiator(id));
    QVERIFY(!c.completeAgreement(id, openssl.publicValue()));  // one answer per agreement
}

// Offers the values that would make the shared secret predictable or that lie outside the group,
// to a responder and to an initiator. Both must refuse, and the initiator must drop the session it
// had begun.
void CryptoTest::unacceptablePeerValuesAreRefused()
{
    const QByteArray p = Crypto::groupPrime();
    QByteArray pMinus1 = p, pMinus2 = p;
    // The prime ends in the byte 0xff, so taking off 1 or 2 gives 0xfe or 0xfd and needs no borrow
    // from the byte before.
    pMinus1[pMinus1.size() - 1] = static_cast<char>(static_cast<unsigned char>(p.back()) - 1);
    pMinus2[pMinus2.size() - 1] = static_cast<char>(static_cast<unsigned char>(p.back()) - 2);
    // 2^q = 1 for this safe prime's subgroup of quadratic residues; p-2 = -2 is not a residue.
    const struct {
        const char* name;
        QByteArray value;
    } cases[] = {{"empty", QByteArray()},
                 {"zero", QByteArray(1, '\0')},
                 {"one", QByteArray(1, '\1')},
                 {"p-1", pMinus1},
                 {"p", p},
                 {"above p", QByteArray(257, '\xff')},
                 {"not in subgroup", pMinus2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts filled, so that the check for empty shows that a refusal clears B and leaves no
        // old value to be sent.
        QByteArray B = "stale";
        // For p-2 the subgroup test decides: q is odd, so (-2)^q = -(2^q) = -1, which is not 1.
        // The range alone would let this value pass.
        QVERIFY(Crypto::generateKey(c.value, B).isEmpty());
        QVERIFY(B.isEmpty());
        Crypto initiator;
        QByteArray id, A;
        QVERIFY(initiator.beginAgreement(id, A));
        QVERIFY(!initiator.completeAgreement(id, c.value));
        QVERIFY(!initiator.hasSession(id));
    }
    QByteArray B;
    // The counterpart to the refusals: without it, a generateKey that refused everything would
    // pass. It also shows that a value may come without leading zeros, here as a single byte.
    QVERIFY(!Crypto::generateKey(QByteArray(1, '\2'), B).isEmpty());  // the generator itself is fine
}

void CryptoTest::lowOrderX25519ValuesAreRefused()
{
    for (const char* hex : kLowOrderPoints) {
        SCOPED_TRACE(hex);
        const QByteArray value = QByteArray::fromHex(hex);
        QByteArray B = "stale";
        QVERIFY(Crypto::generateKey(value, B).isEmpty());
        QVERIFY(B.isEmpty());
        Crypto responder;
        Crypto::Answer answer;
        const QByteArray id(Crypto::kIdLength, 'l');
        // The refusal has to come in the first step, before a B goes out, and must leave no
        // session behind.
        QVERIFY(!responder.beginAnswer(id, value, "peer", answer, B));
        QVERIFY(!responder.hasSession(id));
        Crypto initiator;
        QByteArray session, A;
        QVERIFY(initiator.beginAgreement(session, A));
        QVERIFY(!initiator.completeAgreement(session, value));
        QVERIFY(!initiator.hasSession(session));
    }
    // 31 and 33 bytes: an initiator takes neither; a responder would read 33 as the earlier form.
    Crypto initiator;
    QByteArray id, A;
    QVERIFY(initiator.beginAgreement(id, A));
    QVERIFY(!initiator.completeAgreement(id, QByteArray(31, '\x09')));
    // Begins again because a refused value ends the agreement; completing the old id would fail
    // whatever the length of the value.
    QVERIFY(initiator.beginAgreement(id, A));
    QVERIFY(!initiator.completeAgreement(id, QByteArray(33, '\x09')));
}

// Seals one request and then changes one thing at a time: a byte of the message, its number, its
// direction or its session. open() has to answer each change with an empty array.
void CryptoTest::sealedMessagesAreBoundToSessionNumberAndDirection()
{
    Crypto initiator, responder;
    QByteArray id;
    pairedSessions(initiator, responder, id);
    const QByteArray plain = "<rid>7</rid><get>TRIES</get>";
    const QByteArray sealed = initiator.seal(id, 5, Crypto::Direction::Request, plain);
    // The sealed form is the nonce, the cipher text and the tag, in that order. The cipher text is
    // as long as the plain text, here 28 bytes.
    QCOMPARE(sealed.size(), Crypto::kNonceLength + plain.size() + Crypto::kTagLength);
    QVERIFY(!sealed.contains(plain));
    QCOMPARE(responder.open(id, 5, Crypto::Direction::Request, sealed), plain);
    QVERIFY(initiator.seal(id, 5, Crypto::Direction::Request, plain) != sealed);  // a fresh nonce each time

    QByteArray flipped = sealed;
    // The first byte after the nonce is the first cipher byte. XOR with a nonzero value is certain
    // to change it, where writing a fixed byte might not.
    flipped[Crypto::kNonceLength] = static_cast<char>(flipped[Crypto::kNonceLength] ^ 1);
    QByteArray badTag = sealed;
    badTag[badTag.size() - 1] = static_cast<char>(badTag[badTag.size() - 1] ^ 0x80);
    QByteArray badNonce = sealed;
    badNonce[0] = static_cast<char>(badNonce[0] ^ 1);
    Crypto other, otherResponder;
    QByteArray otherId;
    pairedSessions(other, otherResponder, otherId);
    const struct {
        const char* name;
        // A reference, so that the cases open with the very sessions set up above; open() is const
        // and can be called through it.
        const Crypto& opener;
        QByteArray id;
        quint64 n;
        Crypto::Direction d;
        QByteArray bytes;
    } cases[] = {{"cipher byte", responder, id, 5, Crypto::Direction::Request, flipped},
                 {"tag byte", responder, id, 5, Crypto::Direction::Request, badTag},
                 {"nonce byte", responder, id, 5, Crypto::Direction::Request, badNonce},
                 {"other number", responder, id, 6, Crypto::Direction::Request, sealed},
                 {"reflected as answer", responder, id, 5, Crypto::Direction::Answer, sealed},
                 {"other session", otherResponder, otherId, 5, Crypto::Direction::Request, sealed},
                 {"unknown session", responder, "12345678", 5, Crypto::Direction::Request, sealed},
                 {"truncated", responder, id, 5, Crypto::Direction::Request, sealed.left(Crypto::kNonceLength + 3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVERIFY(c.opener.open(c.id, c.n, c.d, c.bytes).isEmpty());
    }
}

// Covers the two limits of the session table: request numbers that must rise within a session, and
// a bounded number of sessions, in total and per peer.
void CryptoTest::requestNumbersOnlyGrow()
{
    Crypto initiator, responder;
    QByteArray id;
    pairedSessions(initiator, responder, id);
    QCOMPARE(initiator.nextRequest(id), quint64(1));
    QCOMPARE(initiator.nextRequest(id), quint64(2));
    // The number need not follow the last one directly, it just has to be higher: 2 is taken
    // though 1 was not seen, and later 9 after 2.
    QVERIFY(responder.acceptRequest(id, 2));
    QVERIFY(!responder.acceptRequest(id, 2));  // replay
    QVERIFY(!responder.acceptRequest(id, 1));  // older
    QVERIFY(responder.acceptRequest(id, 9));
    QVERIFY(!responder.acceptRequest("unknown!", 10));
    // A new agreement under the same id replaces the key and starts the count anew.
    QByteArray B;
    // The group's generator as a one-byte value: the shortest way to a key that generateKey
    // accepts.
    const QByteArray A = QByteArray(1, '\2');
    responder.setKey(id, Crypto::generateKey(A, B));
    QVERIFY(responder.acceptRequest(id, 1));

    // A flood of agreements keeps the table bounded and drops the oldest first.
    for (int i = 0; i < Crypto::kMaxSessions; ++i)
        responder.setKey(QByteArray::number(i).rightJustified(8, '0'), key32());
    // The loop added kMaxSessions entries to the one already there, which is one too many, so the
    // oldest had to go.
    QVERIFY(!responder.hasSession(id));
    QVERIFY(responder.hasSession(QByteArray::number(Crypto::kMaxSessions - 1).rightJustified(8, '0')));

    // One peer's flood replaces only its own sessions: another peer's stays.
    Crypto table;
    table.setKey("victim00", key32(), ":1.7");
    for (int i = 0; i < 1000; ++i) table.setKey(QByteArray::number(i).rightJustified(8, '0'), key32(), ":1.9");
    QVERIFY(table.hasSession("victim00"));
    QVERIFY(table.hasSession("00000999"));
    // Nor can another peer take the session over by its id; its own peer can agree anew.
    const QByteArray victimKey = table.getKey("victim00");
    // Differs from the key in the table, so a takeover would show in the comparison of getKey
    // below.
    const QByteArray otherKey(Crypto::kKeyLength, '\x11');
    QVERIFY(!table.setKey("victim00", otherKey, ":1.9"));
    QVERIFY(!table.setKey("victim00", otherKey));
    QCOMPARE(table.getKey("victim00"), victimKey);
    QVERIFY(table.setKey("victim00", key32(), ":1.7"));
    // The flood leaves the newest kMaxSessionsPerPeer ids of its peer, and this is the youngest
    // one dropped. With a limit of 4, the ids 996 to 999 would stay and 999 - 4 = 995 would be
    // gone.
    QVERIFY(!table.hasSession(QByteArray::number(999 - Crypto::kMaxSessionsPerPeer).rightJustified(8, '0')));
}

// Values are sealed here under a key taken from a guid, with no session. A wrong key or a changed
// bit has to give an empty result and not garbled text.
void CryptoTest::localValueSealing()
{
    const QByteArray key = Crypto::hashId(Crypto::newGuid());
    const QByteArray sealed = Crypto::encryptValue("123456", key);
    QVERIFY(!sealed.contains("123456"));
    QCOMPARE(Crypto::decryptValue(sealed, key), QByteArray("123456"));
    QVERIFY(Crypto::decryptValue(sealed, Crypto::hashId("another guid")).isEmpty());
    QByteArray altered = sealed;
    altered[13] = static_cast<char>(altered[13] ^ 4);
    QVERIFY(Crypto::decryptValue(altered, key).isEmpty());
    // An empty result stands for failure, so an empty value is refused outright, as is an empty
    // key.
    QVERIFY(Crypto::encryptValue("", key).isEmpty());
    QVERIFY(Crypto::encryptValue("x", "").isEmpty());
}

void CryptoTest::smallKeys()
{
    // SHA-256("abc") starts with 0xba = 186, 186 mod 26 = 4.
    const QByteArray h = QCryptographicHash::hash("abc", QCryptographicHash::Sha256);
    // The slice is six bytes at offset 4, so bytes 4 to 9. The largest offset mod 26 gives is 25,
    // and 25 + 6 = 31 still fits in the 32 bytes of the hash.
    QCOMPARE(Crypto::hashId("abc"), h.mid(4, 6));
    QCOMPARE(Crypto::randomKey().size(), 32);
    QVERIFY(Crypto::randomKey() != Crypto::randomKey());
    const QByteArray guid = Crypto::newGuid();
    QCOMPARE(guid.size(), 64);
    for (char c : guid) QVERIFY((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// A service answers with B first and derives the key after; the pairs drawn ahead serve
// one agreement each and agree with OpenSSL, and a forked child never answers with its
// parent's.
void CryptoTest::answersInTwoStepsWithPairsDrawnAhead()
{
    Crypto::prepareAnswers();
    Crypto responder;
    QSet<QByteArray> answered;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(QByteArray::number(round));
        OpensslParty openssl;
        // The ids run from all 'a' to all 'd'; the first is used again below as the id another
        // peer tries to take.
        const QByteArray id(Crypto::kIdLength, static_cast<char>('a' + round));
        QByteArray B;
        Crypto::Answer answer;
        QVERIFY(responder.beginAnswer(id, openssl.publicValue(), "peer", answer, B));
        // Until the key is derived the session opens and seals nothing.
        QVERIFY(responder.hasSession(id));
        QVERIFY(responder.getKey(id).isEmpty());
        QVERIFY(responder.seal(id, 1, Crypto::Direction::Answer, "<res>1</res>").isEmpty());
        QVERIFY(responder.completeAnswer(answer));
        QCOMPARE(responder.getKey(id), openssl.key(B));
        // Collects B from each round. A pair used twice would show as fewer than four entries in
        // the set.
        answered.insert(B);
        if (round % 2 == 0) Crypto::drawAhead();  // odd rounds take a pair drawn ahead
    }
    QCOMPARE(answered.size(), 4);  // every agreement had a pair of its own

    // Another peer cannot take an id, and a value outside the group is refused: nothing kept.
    const QByteArray taken(Crypto::kIdLength, 'a'), key = responder.getKey(taken);
    OpensslParty other;
    QByteArray B = "stale";
    Crypto::Answer refused;
    QVERIFY(!responder.beginAnswer(taken, other.publicValue(), "another peer", refused, B));
    QVERIFY(B.isEmpty());
    QCOMPARE(responder.getKey(taken), key);
    const QByteArray fresh(Crypto::kIdLength, 'z');
    QVERIFY(!responder.beginAnswer(fresh, QByteArray(1, '\1'), "peer", refused, B));
    QVERIFY(!responder.hasSession(fresh));

    // A pair must be waiting before the fork, so that the child inherits a copy of it and could
    // answer with it.
    Crypto::drawAhead();
    int fds[2];
    QCOMPARE(pipe(fds), 0);
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    // The child reports through its exit status, not through QVERIFY, which would run the parent's
    // test on in a second process. _exit also skips the exit handlers and the output buffers
    // copied from the parent.
    if (pid == 0) {
        OpensslParty openssl;
        Crypto child;
        QByteArray childB;
        Crypto::Answer answer;
        const bool ok = child.beginAnswer(fresh, openssl.publicValue(), "peer", answer, childB) &&
                        child.completeAnswer(answer) && child.getKey(fresh) == openssl.key(childB);
        const ssize_t n = write(fds[1], childB.constData(), static_cast<size_t>(childB.size()));
        _exit(ok && n == childB.size() ? 0 : 1);
    }
    // The parent has to give up its writing end, or read() below would wait for ever if the child
    // died without writing.
    close(fds[1]);
    QByteArray childB(512, '\0');
    const ssize_t n = read(fds[0], childB.data(), static_cast<size_t>(childB.size()));
    close(fds[0]);
    // A failed read gives -1 and so an empty childB, which the check below catches. Otherwise 512
    // zero bytes would count as a value that differs from the parent's.
    childB.truncate(n > 0 ? static_cast<int>(n) : 0);
    OpensslParty openssl;
    QByteArray parentB;
    Crypto::Answer answer;
    // The id is still free in the parent: its earlier use was refused, and the child's session
    // lives in the child's copy of memory.
    QVERIFY(responder.beginAnswer(fresh, openssl.publicValue(), "peer", answer, parentB));
    QVERIFY(responder.completeAnswer(answer));
    QVERIFY(!childB.isEmpty());
    QVERIFY(childB != parentB);  // the pair drawn ahead stayed the parent's
    int status = -1;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// A process whose secure heap is small and taken (the card library sets one up for its
// own secrets): key agreements still work, in ordinary memory.
void CryptoTest::agreementsWithAFullSecureHeap()
{
    // The heap has to exist before the loop below, because CRYPTO_secure_malloc falls back to
    // ordinary memory without one and the loop would not end when a heap is full. Here 16384 bytes
    // in blocks of at least 32 make 512 blocks at most.
    if (CRYPTO_secure_malloc_initialized() != 1) QVERIFY(CRYPTO_secure_malloc_init(16384, 32) == 1);
    std::vector<void*> taken;
    // Takes blocks of the smallest size until none is left, so that no key, however small, finds
    // room in the secure heap.
    for (void* p; (p = CRYPTO_secure_malloc(32, __FILE__, __LINE__)) != nullptr;) taken.push_back(p);
    QVERIFY(!taken.empty());
    Crypto initiator, responder;
    QByteArray id, A, B;
    QVERIFY(initiator.beginAgreement(id, A));
    QCOMPARE(A.size(), Crypto::kX25519Length);
    const QByteArray key = Crypto::generateKey(A, B);
    QCOMPARE(key.size(), Crypto::kKeyLength);
    QVERIFY(initiator.completeAgreement(id, B));
    QCOMPARE(initiator.getKey(id), key);
    // Gives the blocks back, since the heap belongs to the whole process.
    for (void* p : taken) CRYPTO_secure_free(p, __FILE__, __LINE__);
}

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(CryptoTest)
#include "crypto_test.moc"
