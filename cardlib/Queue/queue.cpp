#include "Queue/queue.h"

#include <memory>
#include <string>

#include "Common/trace.h"
#include "Queue/queuecrypto.h"
#include "logger.h"

namespace {

// The queue's results are 1 for success, 0 and -1 for failures, not codes: its exit
// lines go through the logger with the result as it is.
MW_TRACE_SOURCE("Queue/queue", MW_ErrorDomain::Cache);

constexpr size_t kIdLength = 8;
using MW_QueueCrypto::kX25519Length;

SecureVector<unsigned char> additionalData(const SecureVector<unsigned char>& id, uint64_t request, char direction)
{
    SecureVector<unsigned char> out(id);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(request >> (8 * i)));
    out.push_back(static_cast<unsigned char>(direction));
    return out;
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
    SecureVector<unsigned char> x;  // the private key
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

// The id, a fresh X25519 private key x and its public value A.
MW_Queue::AgreementPtr MW_Queue::drawAgreement()
{
    AgreementPtr agreement(new Agreement);
    agreement->id.resize(kIdLength);
    agreement->x.resize(kX25519Length);
    if (!MW_QueueCrypto::randomBytes(agreement->id.data(), kIdLength) ||
        !MW_QueueCrypto::randomBytes(agreement->x.data(), kX25519Length)) {
        MW_ERROR("random failed");
        return nullptr;
    }
    if (!MW_QueueCrypto::x25519Public(agreement->x, agreement->a)) {
        MW_ERROR("key pair step failed");
        return nullptr;
    }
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

// Takes the answer to the posted A and derives the key. requestFollows: the answer's
// subscription is left for the request that goes out next (post), which ends it.
long MW_Queue::completeAgreement(bool requestFollows)
{
    AgreementPtr pending = std::move(pending_);
    if (!pending) return 0;
    MW_QueueFields reply;
    int r = receive(reply, requestFollows);
    if (r != 1) {
        MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, r);
        return r;
    }
    auto itB = reply.find("B");
    if (itB == reply.end() || itB->second.empty()) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "key agreement refused");
        return 0;
    }

    // B is the service's 32-byte public value; a low-order point, which would make the
    // shared secret all zeros, fails the derivation.
    SecureVector<unsigned char> shared;
    if (!MW_QueueCrypto::x25519Shared(pending->x, itB->second, shared)) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "service public value rejected");
        return 0;
    }
    SecureVector<unsigned char> key;
    if (!MW_QueueCrypto::sha256(shared, key)) {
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

    // An agreement posted ahead: its answer's subscription takes the request's too, one
    // subscription less to make and end on the bus. Whatever keeps the request from going
    // out ends it.
    struct SubscriptionEnd {
        MW_Queue& queue;
        bool handedOn = false;
        ~SubscriptionEnd()
        {
            if (!handedOn) queue.endSubscription();
        }
    } subscriptionEnd{*this};
    if (!isConnected()) {
        long r = pending_ ? completeAgreement(true) : establishEncryptConnection(to);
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
    if (!MW_QueueCrypto::gcmSeal(encKey, additionalData(encID, number, 'Q'), data, sealed)) {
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
    subscriptionEnd.handedOn = true;  // the answer's wait ends it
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
    if (key.size() != MW_QueueCrypto::kKeyLength ||
        !MW_QueueCrypto::gcmOpen(key, additionalData(id, number, 'R'), msg->second, out)) {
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
