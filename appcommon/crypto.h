#pragma once
// Sealed sessions between messaging endpoints, and the small local ciphers.
//
// Key agreement: X25519 (RFC 7748). A and B are the two sides' 32-byte public values,
// each side's private key 32 bytes from RAND_priv_bytes, fresh for every agreement; the
// key is SHA-256 of the 32-byte shared secret, and a value that makes it all zeros (a
// low-order point) is refused. The initiator names the session with 8 random bytes.
// A responder also answers an initiator of an earlier release, whose A (longer than 32
// bytes) is a finite-field value in the RFC 7919 ffdhe2048 group (g = 2, subgroup order
// q = (p-1)/2): its 256-bit exponent from BN_priv_rand_range, the peer's value checked
// (2 <= v <= p-2 and v^q = 1 mod p, told by the Legendre symbol), the key SHA-256 of
// the shared value's minimal big-endian bytes.
//
// Sealing: AES-256-GCM with a fresh 96-bit nonce per message; the sealed bytes are
// nonce | ciphertext | 16-byte tag. The additional data binds each message to its
// session, its request number and its direction:
//   session id | request number (8 bytes big-endian) | "Q" (request) or "R" (answer)
// The card library's cache client speaks the same (cardlib/Queue/queue.h).
//
// Request numbers: the initiator numbers its sealed requests 1, 2, ...; the
// responder takes a request only when its number is above every number it took
// before in that session, so a replayed request is refused.
//
// Thread-safe: an endpoint and its proxies share one table (a proxy may live in
// another thread); one lock guards it, never held while big numbers are computed.
#include <QByteArray>
#include <QMap>

#include <cstdint>
#include <mutex>

class Crypto {
public:
    static constexpr int kIdLength = 8;
    static constexpr int kX25519Length = 32;
    static constexpr int kKeyLength = 32;
    static constexpr int kNonceLength = 12;
    static constexpr int kTagLength = 16;
    // Sessions kept at most; a new agreement beyond it replaces the oldest, so a flood
    // of agreements cannot grow the table without bound.
    static constexpr int kMaxSessions = 256;
    // Sessions of one peer (a bus connection) kept at most; its next agreement
    // replaces its own oldest session, never another peer's.
    static constexpr int kMaxSessionsPerPeer = 8;

    enum class Direction : char { Request = 'Q', Answer = 'R' };

    Crypto() = default;
    ~Crypto();
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    // The key of a session; empty ("The key was not found") when there is none.
    QByteArray getKey(const QByteArray& id) const;
    // Stores a session as responder, counted against peer (empty: no peer limit). A
    // later agreement under the same id replaces it when it comes from the same peer;
    // another peer cannot take a session over by its id (ids are seen on the bus):
    // false, and the session stays as it was.
    bool setKey(const QByteArray& id, const QByteArray& key, const QByteArray& peer = QByteArray());
    bool hasSession(const QByteArray& id) const;
    bool isInitiator(const QByteArray& id) const;

    // Responder: answers the initiator's value A. The agreed 32-byte key, and B
    // filled; empty (B empty) when A is not an acceptable value or a step fails.
    static QByteArray generateKey(const QByteArray& A, QByteArray& B);
    // For a service that answers agreements of the earlier finite-field form: the
    // responder's exponent and B of the next such agreement are drawn ahead (one now), so that an answer costs one
    // exponentiation. drawAhead draws the next on the calling thread when none is
    // ready (the endpoint calls it a while after each answer it gives, when it is
    // idle); drawsAhead tells whether prepareAnswers was called. Each pair serves one
    // agreement; a forked child draws its own; the pair ends with the process.
    static void prepareAnswers();
    static void drawAhead();
    static bool drawsAhead();

    // Responder, in two steps, so that B is on its way while the key is derived.
    // beginAnswer checks A, takes the session id for peer (as setKey does: another
    // peer's id is refused) and gives B; the session has no key, and opens and seals
    // nothing, until completeAnswer derives it (an X25519 key, cheap, is derived by
    // beginAnswer and only stored by completeAnswer). False (nothing kept) when A is not
    // an acceptable value, a step fails or the id is another peer's. An answer ends with
    // its object (its secrets wiped); a session whose key could not be derived is
    // forgotten.
    class Answer {
    public:
        Answer() = default;
        ~Answer();
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;

    private:
        friend class Crypto;
        QByteArray id_, peer_, a_, y_, key_;
        quint64 agreedAt_ = 0;
    };
    bool beginAnswer(const QByteArray& id, const QByteArray& A, const QByteArray& peer, Answer& answer, QByteArray& B);
    bool completeAnswer(Answer& answer);

    // Initiator: a new session id and X25519 value A; the private key is kept until
    // completeAgreement or forgetAgreement.
    bool beginAgreement(QByteArray& id, QByteArray& A);
    // Initiator: checks B and stores the session key. False (nothing stored) when B
    // is unacceptable or the id has no agreement under way.
    bool completeAgreement(const QByteArray& id, const QByteArray& B);
    void forgetAgreement(const QByteArray& id);

    // Initiator: the number for the next sealed request of a session (1, 2, ...).
    quint64 nextRequest(const QByteArray& id);
    // Responder: true (and remembered) when n is above every number taken before.
    bool acceptRequest(const QByteArray& id, quint64 n);

    // Seals / opens one message of a session; empty on failure (unknown session,
    // empty input, failed authentication).
    QByteArray seal(const QByteArray& id, quint64 n, Direction d, const QByteArray& plain) const;
    QByteArray open(const QByteArray& id, quint64 n, Direction d, const QByteArray& sealed) const;

    // Local sealing of a value under key material of any length (its SHA-256 is the
    // AES-256-GCM key): nonce | ciphertext | tag. decryptValue gives the plain value
    // back, or empty when the bytes were not made under that key or were altered.
    static QByteArray encryptValue(const QByteArray& data, const QByteArray& key);
    static QByteArray decryptValue(const QByteArray& sealed, const QByteArray& key);
    // The same in two steps, for a holder that seals many values under one key: the
    // AES-256-GCM key made once of the material (empty for empty material), then each value
    // sealed or opened under it.
    static QByteArray valueKey(const QByteArray& key);
    static QByteArray sealValue(const QByteArray& data, const QByteArray& valueKey);
    static QByteArray openValue(const QByteArray& sealed, const QByteArray& valueKey);

    // Overwrites a buffer held by the caller alone (a shared one would be copied
    // first, and the copy wiped) and empties it.
    static void wipe(QByteArray& bytes);
    static QByteArray randomKey();                     // 32 bytes from RAND_bytes
    static QByteArray hashId(const QByteArray& data);  // 6 bytes of SHA-256(data)
    static QByteArray newGuid();                       // 64 lower-case hex digits

    // The earlier form's group, for tests and peers: p as big-endian bytes.
    static QByteArray groupPrime();

private:
    struct Session {
        QByteArray key;
        bool initiator = false;
        quint64 lastRequest = 0;  // initiator: last number given; responder: last taken
        quint64 agreedAt = 0;     // order of agreement, for replacing the oldest
        QByteArray peer;          // responder: the initiator's bus connection
    };
    // The session id for a responder's peer (another peer's id is refused), with its key.
    bool claimSession(const QByteArray& id, const QByteArray& key, const QByteArray& peer, quint64& agreedAt);
    // under mutex_
    Session& newSession(const QByteArray& id, const QByteArray& key, bool initiator, const QByteArray& peer);
    mutable std::mutex mutex_;
    quint64 agreements_ = 0;
    QMap<QByteArray, Session> sessions_;
    QMap<QByteArray, QByteArray> pending_;  // id -> initiator's X25519 private key
};
