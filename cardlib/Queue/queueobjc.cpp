/*
 * Sends one request at a time to the process that owns a channel's bus name, then waits for the
 * one reply that fits it. MW_QueueObjC resolves and checks the owner, wraps the body and arms its
 * MW_QueueObjCInt, which holds the subscription and filters what arrives. A receive() belongs
 * after a successful send(), since a finished wait disarms the filter. The outer object keeps the
 * matcher and the failed flag across exchanges; sender, bus name and reply buffer last for one.
 */
#include "Queue/queueobjc.h"

#include <cstring>

#include "Common/trace.h"
#include "logger.h"

namespace {
// The queue's results are 1 for success, 0 and -1 for failures, not codes: its exit
// lines go through the logger with the result as it is.
MW_TRACE_SOURCE("Queue/queueobjc", MW_ErrorDomain::Cache);
static_assert(MW_QueueCodec::kMaxTextBytes == kelvanor::notify::kMaxTextBytes,
              "the channel's texts and the notifications have one limit");
}  // namespace

MW_QueueObjCInt::MW_QueueObjCInt(MW_QueueObjC* queue, const std::string& listenName)
    : queue_(queue), listenName_(listenName), exchange_(listenName)
{
    observing_ = exchange_.connect();
}

void MW_QueueObjCInt::arm(const std::string& sender, const std::string& busName, MW_QueueMatcher matcher)
{
    armed_ = true;
    sender_ = sender;
    busName_ = busName;
    matcher_ = std::move(matcher);
    buf_.clear();
}

void MW_QueueObjCInt::disarm()
{
    exchange_.end();
    armed_ = false;
    matcher_ = nullptr;
    buf_.clear();
}

bool MW_QueueObjCInt::send(const std::string& to, const std::string& json)
{
    return exchange_.post(to, json);
}

// take() hands each notification to received() until one is accepted or the deadline passes. The
// deadline is fixed once, before the wait, so rejected messages do not prolong it. out is written
// only on success.
bool MW_QueueObjCInt::recvLoop(MW_QueueFields& out, std::chrono::milliseconds timeout, bool keepSubscribed)
{
    const bool got = exchange_.take([this](const kelvanor::notify::Notification& n) { return received(n); },
                                    std::chrono::steady_clock::now() + timeout);
    if (!got || !keepSubscribed) exchange_.end();
    if (got) {
        out = buf_;
        MW_INFO(MW_LOG_QUEUE, "recv success");
    } else {
        MW_ERROR("recv timeout");
    }
    // Disarmed even when the subscription is kept: until the next send() arms it again, received()
    // turns down whatever arrives.
    armed_ = false;
    matcher_ = nullptr;
    buf_.clear();
    return got;
}

// The sender is compared before the bus is asked for the name's owner, so messages from other
// connections cost no bus query. Returning false drops the message and lets the wait go on.
bool MW_QueueObjCInt::received(const kelvanor::notify::Notification& notification)
{
    if (!armed_) return false;  // nobody waits
    if (notification.sender != sender_) {
        MW_INFO(MW_LOG_QUEUE | MW_LOG_DETAIL, "message from a sender other than the service ignored");
        return false;
    }
    // The service that was asked must still own its name: a process whose name went
    // elsewhere answers for nobody.
    if (kelvanor::notify::nameOwner(busName_) != notification.sender) {
        MW_INFO(MW_LOG_QUEUE | MW_LOG_DETAIL, "message from a sender that no longer owns the service's name ignored");
        return false;
    }
    // Parsed into a local, so a message that is turned down leaves buf_ as it was. An object
    // without fields counts as unreadable.
    MW_QueueFields fields;
    if (!MW_QueueCodec::parseFlatObject(notification.text, fields) || fields.empty()) {
        MW_ERROR("unreadable message ignored");
        return false;
    }
    if (matcher_ && !matcher_(fields)) {
        MW_INFO(MW_LOG_QUEUE | MW_LOG_DETAIL, "message for another exchange ignored");
        return false;
    }
    MW_INFO(MW_LOG_QUEUE, "message received");
    buf_.swap(fields);
    return true;
}

// A null name gives an empty listen name. impl is set only when the bus could be reached;
// otherwise it stays null, failed stays true, and send() and receive() return 0.
MW_QueueObjC::MW_QueueObjC(const char* name)
    : listenName(name != nullptr ? std::strlen(name) : 0UL, name != nullptr ? name : "")
{
    MW_CALL(MW_LOG_QUEUE);
    std::string listen(listenName.begin(), listenName.end());
    auto* created = new MW_QueueObjCInt(this, listen);
    if (created->isObserving()) {
        impl = created;
        failed = false;
        MW_LoggerC::end1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_QUEUE);
    } else {
        delete created;
        MW_LoggerC::end2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "cannot observe notifications");
    }
}

MW_QueueObjC::~MW_QueueObjC()
{
    delete impl;
    impl = nullptr;
}

// send() passes on a copy, so the matcher also holds for later sends until it is replaced. An
// empty one lets through every readable message from the right sender.
void MW_QueueObjC::expect(MW_QueueMatcher matcher)
{
    matcher_ = std::move(matcher);
}

int MW_QueueObjC::send(const char* to, SecureVector<unsigned char> data)
{
    MW_CALL(MW_LOG_QUEUE);
    if (impl == nullptr) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "no observer");
        return 0;
    }
    if (to == nullptr || *to == '\0') {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "no recipient");
        return 0;
    }
    const std::string busName = kelvanor::notify::ownerBusName(to);
    // Looked up once: the connection checked here is the same one arm() records as the only
    // accepted sender.
    std::string owner = kelvanor::notify::nameOwner(busName);
    if (owner.empty()) {
        failed = true;
        MW_LoggerC::ret2f(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, -1, "no service owns the channel %s",
                          to);
        return -1;
    }
    // A process that claimed the store's free name first owns it as well: requests go
    // only to a program of the suite.
    if (!kelvanor::notify::isSuitePeer(owner)) {
        failed = true;
        MW_LoggerC::ret2f(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, -1,
                          "the owner of the channel %s is not a program of the suite", to);
        return -1;
    }
    SecureVector<unsigned char> payload;
    MW_QueueCodec::appendTag(payload, "from", listenName.begin(), static_cast<size_t>(listenName.size()));
    payload.append(data);
    data.clear();
    // Base64 has no quotes or backslashes, so the text needs no JSON escaping.
    std::string json = "{\"xml\":\"BASE64" + MW_QueueCodec::base64Encode(payload) + "\"}";
    impl->arm(owner, busName, matcher_);
    bool posted = impl->send(to, json);
    // The encoded text still carries the payload, so it is wiped before the result is looked at,
    // on success and failure alike.
    mwSecureWipe(&json[0], json.size());
    if (!posted) {
        impl->disarm();
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "post failed");
        return 0;
    }
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_QUEUE, 1);
    return 1;
}

void MW_QueueObjC::endSubscription()
{
    if (impl != nullptr) impl->endSubscription();
}

// out is cleared first, so it is empty after any failure. A wait in vain sets failed, and a later
// success does not reset it.
int MW_QueueObjC::receive(MW_QueueFields& out, bool keepSubscribed)
{
    MW_CALL(MW_LOG_QUEUE);
    out.clear();
    if (impl == nullptr) {
        MW_LoggerC::ret2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, 0, "no observer");
        return 0;
    }
    if (!impl->recvLoop(out, receiveTimeout(), keepSubscribed)) {
        failed = true;
        MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, -1);
        return -1;
    }
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_QUEUE, 1);
    return 1;
}

void MW_QueueObjC::setReceiveTimeout(std::chrono::milliseconds timeout)
{
    // Zero or negative becomes 1 ms: -5 is stored as 1. receive() reads the value as it starts, so
    // a change during a wait counts from the next one.
    timeoutMs_ = timeout.count() > 0 ? static_cast<long>(timeout.count()) : 1;
}

std::chrono::milliseconds MW_QueueObjC::receiveTimeout() const
{
    return std::chrono::milliseconds(timeoutMs_.load());
}
