#pragma once
// Transport of the cache channel over broadcast notifications (platform/notify).
//
// A request is one notification posted under the recipient's channel name; its text
// is the compact JSON object {"xml": "BASE64" + Base64(payload)}, the payload being
// "<from>" + listen name + "</from>" + body. Replies come back as notifications under
// the listen name; each is a flat JSON object of string values, a value starting with
// "BASE64" standing for the Base64 decoding of the rest.
//
// Every client process asks for its replies under the same name. A process is
// subscribed to it only from a request's post until its reply is taken or the wait ends
// (notify::Exchange: the subscription reaches the bus before the request, and the reply
// is read by the thread that waits for it): it receives the replies to other processes
// that come meanwhile, and none while it waits for nothing.
// A reply (the key agreement's answer as every other) is taken only when
//   - it was sent by the connection that owned the recipient channel's well-known bus
//     name (kelvanor::notify::ownerBusName) when the request went out, and still owns
//     it when the reply arrives (asked of the bus again), and
//   - it passes the matcher of the exchange that is waiting (its connection id and
//     request number).
// Anything else is dropped and the wait goes on; a wait ends at its deadline whatever
// arrives (texts above the channel's limit never reach it).
//
// Trust boundary: the user's own session bus (notify/notify.h). The owner checks and
// the enciphered exchange keep the replies of the other processes of the same user
// apart from ours; the service's name cannot be taken over while the service holds it
// (notify::requestName). A process that claims it while no service runs would own it
// too: no request goes out unless the owner is a program of the suite
// (notify::isSuitePeer).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Data/bytes.h"
#include "Queue/queuecodec.h"
#include "notify/notify.h"

class MW_QueueObjC;

// Decides whether a reply belongs to the exchange that waits. Runs on the thread
// that waits.
using MW_QueueMatcher = std::function<bool(const MW_QueueFields&)>;

// Subscription and reply buffer of one MW_QueueObjC. Everything runs on the thread of
// the exchange (MW_Queue lets one through at a time), the reply's check included.
class MW_QueueObjCInt {
public:
    MW_QueueObjCInt(MW_QueueObjC* queue, const std::string& listenName);
    MW_QueueObjCInt(const MW_QueueObjCInt&) = delete;
    MW_QueueObjCInt& operator=(const MW_QueueObjCInt&) = delete;

    // The bus was reachable when the queue was made.
    bool isObserving() const { return observing_; }
    // Opens the buffer for one reply from sender, the owner of busName, that passes
    // matcher.
    void arm(const std::string& sender, const std::string& busName, MW_QueueMatcher matcher);
    void disarm();
    // Posts the request, subscribed to the listen name first.
    bool send(const std::string& to, const std::string& json);
    // Waits up to timeout for the armed reply: true with its fields in out. The
    // subscription ends with the wait, unless keepSubscribed and the reply came: then it
    // serves the next send, whose wait ends it (endSubscription when none follows).
    bool recvLoop(MW_QueueFields& out, std::chrono::milliseconds timeout, bool keepSubscribed = false);
    void endSubscription() { exchange_.end(); }
    // Takes one notification if it is the armed reply.
    bool received(const kelvanor::notify::Notification& notification);

    MW_QueueObjC* queue() const { return queue_; }
    const std::string& listenName() const { return listenName_; }

private:
    MW_QueueObjC* queue_;
    std::string listenName_;
    kelvanor::notify::Exchange exchange_;
    bool observing_ = false;

    bool armed_ = false;
    std::string sender_;
    std::string busName_;
    MW_QueueMatcher matcher_;
    MW_QueueFields buf_;
};

class MW_QueueObjC {
public:
    static constexpr long kDefaultTimeoutMs = 3000;

    explicit MW_QueueObjC(const char* name);
    virtual ~MW_QueueObjC();
    MW_QueueObjC(const MW_QueueObjC&) = delete;
    MW_QueueObjC& operator=(const MW_QueueObjC&) = delete;

    // Sets the matcher for the reply to the next send.
    void expect(MW_QueueMatcher matcher);
    // Posts one message carrying the body to the channel `to`. 1 when posted; 0 when
    // nothing was posted (no observer, bad name); -1 when no service owns the channel,
    // which counts as a reply that never came (failed is set).
    int send(const char* to, SecureVector<unsigned char> data);
    // Waits for the reply to the last send. 1 with its fields in out; 0 without an
    // observer; -1 when nothing came within the wait (failed is set). keepSubscribed: a
    // send follows at once and takes its reply on the same subscription
    // (MW_QueueObjCInt::recvLoop; endSubscription ends it when the send does not come).
    int receive(MW_QueueFields& out, bool keepSubscribed = false);
    void endSubscription();

    void setReceiveTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds receiveTimeout() const;
    bool isFailed() const { return failed.load(); }

    MW_Bytes listenName;
    MW_QueueObjCInt* impl = nullptr;
    // True from construction until the observer exists, and for good after a wait in vain.
    std::atomic<bool> failed{true};

private:
    MW_QueueMatcher matcher_;
    std::atomic<long> timeoutMs_{kDefaultTimeoutMs};
};

// The platform's default transport.
class MW_QueueDefault : public MW_QueueObjC {
public:
    using MW_QueueObjC::MW_QueueObjC;
};
