#pragma once
// The enciphered cache channel: a key agreement once per process, then one
// authenticated exchange at a time.
//
// Set-up (request body, then the reply's fields):
//   "<encID>" B64(id) "</encID><A>" B64(A) "</A>"
//   -> {"encID": id, "B": B}      or the refusal {"encID": id, "res": "0"}
// id: 8 random bytes naming the connection. A and B are the two sides' X25519 public
// values (RFC 7748, 32 bytes each), from private keys drawn fresh for the connection.
// The key is the SHA-256 digest of the 32-byte shared secret; a B that is not 32 bytes,
// or that makes the secret all zeros (a low-order point), is refused.
//
// Exchange n (n = 1, 2, ... per connection):
//   "<encID>" B64(id) "</encID><req>" n "</req><msg>" B64(nonce | ciphertext | tag) "</msg>"
//   -> {"encID": id, "req": "n", "msg": nonce | ciphertext | tag}
// AES-256-GCM with a fresh 12-byte nonce per message and a 16-byte tag. The
// additional data binds each message to its connection, its request number and its
// direction: id | n as 8 bytes big-endian | "Q" for the request, "R" for the reply.
// n is written in decimal. A reply to another connection or another request is not
// taken; a reply that fails authentication ends the exchange with 0.
//
// B64 is standard Base64; reply values travel as "BASE64" + Base64 (queueobjc.h).
#include <cstdint>
#include <memory>
#include <mutex>

#include "Queue/queueobjc.h"

class MW_Queue : public MW_QueueDefault {
public:
    explicit MW_Queue(const char* name);
    ~MW_Queue() override;

    // 1 when a connection is set up; 0 when the service refused, the reply was
    // malformed or B was not acceptable, or a big-number or digest step failed; the
    // result of send or receive when it is not 1 (0 or -1).
    long establishEncryptConnection(const char* to = "kelvanor_cache");

    // The set-up's id and private exponent, with A; drawn before the queue exists if need
    // be (the bus connections can be made meanwhile).
    struct Agreement;
    struct AgreementFree {
        void operator()(Agreement* agreement) const;
    };
    using AgreementPtr = std::unique_ptr<Agreement, AgreementFree>;
    static AgreementPtr drawAgreement();

    // The first half of the set-up: A is posted (from `drawn` when given) and the answer
    // is left to the next exchange, which takes it (waiting at most the receive time-out
    // from then) before its own request. 1 when posted, otherwise as
    // establishEncryptConnection. The pending half ends with that exchange, the
    // connection being dropped, or the queue.
    long beginEncryptConnection(const char* to = "kelvanor_cache", AgreementPtr drawn = nullptr);
    bool isConnecting() const { return pending_ != nullptr; }

    // One enciphered exchange with `to`. 1 with the plain reply body in out; 0 on a
    // failed set-up, an empty body, a reply that fails authentication or is empty; -1
    // when no reply came within the wait (or no service owns the channel).
    long sendAndRecive(const char* to, SecureVector<unsigned char> data, SecureVector<unsigned char>& out);
    // The same exchange in two halves, for a caller with other work to do meanwhile: the
    // request is posted now (1, or what sendAndRecive would have answered), and its answer
    // is taken by finishExchange, as sendAndRecive would have taken it (waiting at most the
    // receive time-out from then). An exchange that starts before it is finished takes its
    // answer first and keeps it for finishExchange; finishExchange without one answers 0.
    long beginExchange(const char* to, SecureVector<unsigned char> data);
    long finishExchange(SecureVector<unsigned char>& out);

    bool isConnected() const { return !encKey.empty() && !encID.empty(); }

    // The reply fields carry this connection id and request number.
    static bool isReplyTo(const MW_QueueFields& reply, const SecureVector<unsigned char>& id, uint64_t number);
    // Authenticates and deciphers the "msg" of exchange `number`'s reply: 1 with the
    // plain body in out; 0 (out empty) without "msg", when authentication fails or
    // the body is empty.
    static long openReply(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& id,
                          uint64_t number, const MW_QueueFields& reply, SecureVector<unsigned char>& out);

    SecureVector<unsigned char> encKey;  // empty or 32 bytes
    SecureVector<unsigned char> encID;   // empty or 8 bytes

private:
    // An exchange begun and not finished: still waiting for its answer, or taken (its
    // result and plain answer kept).
    struct Posted {
        enum class State { None, Waiting, Taken } state = State::None;
        long result = 0;
        SecureVector<unsigned char> reply;
    };

    void dropConnection();
    long postAgreement(const char* to, AgreementPtr drawn);
    long completeAgreement(bool requestFollows = false);
    void settlePosted();
    long post(const char* to, SecureVector<unsigned char>& data);
    long takeReply(SecureVector<unsigned char>& out);

    std::mutex exchange_;
    uint64_t requestNumber_ = 0;
    AgreementPtr pending_;  // posted, not answered yet
    Posted posted_;
    bool secret_ = false;  // the exchange in flight carries a CAN: nothing of it is logged
};
