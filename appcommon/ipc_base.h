#pragma once
// IpcBase: the protocol half of a messaging endpoint. It routes incoming messages
// (answers to its request, sealed-session steps, everything else to `received`),
// makes one request at a time with a time-out, answers requests and addresses the
// applications by name. Subclasses transmit: IpcObjc posts notifications, IpcProxy
// forwards through another endpoint under a sub-address.
//
// Threads: an endpoint and its timer belong to the thread it was built in;
// receive() and every completion run there. Completions are queued calls into the
// receiver's thread (the slot never runs inside receive()). The key table is shared
// with the endpoint's proxies and guarded (crypto.h).
//
// Sealed sessions (crypto.h for the cipher). On the wire:
//   key agreement   initiator -> responder  "encID" B64(id), "A" B64(A)
//                   responder -> initiator  "encID" id, "B" B   (refusal: "encID" id, "res" "0")
//   sealed request  initiator -> responder  "encID" B64(id), "req" n, "msg" B64(sealed)
//   sealed answer   responder -> initiator  "encID" id, "req" n, "msg" sealed
// plus "from" and "to" in clear. The sealed text is the tag text of every other
// field ("reply" included). This is the cache channel's form, so a service answers
// the card library's cache client and an application alike. A message with an
// empty "encID" is plain; an endpoint set sealed-only refuses plain messages
// (answers to its own plain requests excepted).
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "crypto.h"
#include "ipc_msg.h"

class IpcBase : public QObject {
    Q_OBJECT
public:
    IpcBase();
    ~IpcBase() override;

    // The endpoint's own address (its channel, or channel/sub-address for a proxy).
    virtual QByteArray name() const = 0;

    // Routes one incoming message.
    void receive(IpcMsg m);

    // Sends m as a request to the application target ("Manager", "Monitor", "Can",
    // "Ctk", or any other id: channel "kelvanor_" + lower-case id) and calls slot
    // (SLOT(name(IpcMsg))) on receiver once: with the answer, with "TIMEOUT" = "1"
    // after timeoutMs, or at once with "BUSY" = "1" when a request is already
    // outstanding. An answer is taken only from the process that owns the target
    // channel's bus name when the answer arrives, with that channel in its "from";
    // any other is dropped and the wait goes on. A message with an encryptionId is
    // sealed in that session and its answer must be sealed in it too.
    void sendReceive(const QByteArray& target, IpcMsg m, const QObject* receiver, const char* slot, int timeoutMs);
    // Forgets the outstanding request: its answer or time-out reaches no slot.
    void sendReceiveCancel();
    bool isWaiting() const { return waiting_; }

    // Opens a sealed session with target as initiator. The slot gets "res" = "1" with
    // the session's id in encryptionId, or "res" = "0" (refused or unacceptable
    // answer), "TIMEOUT" or "BUSY" as for sendReceive. Only an answer posted by the
    // owner of the target channel's bus name is taken.
    void openSession(const QByteArray& target, const QObject* receiver, const char* slot, int timeoutMs);

    // Answers request q: "to" = q's "from", sealed in q's session when q was sealed.
    bool sendReply(const IpcMsg& q, IpcMsg a);
    // Sets "to" to target's channel and sends.
    bool msgTo(const QByteArray& target, IpcMsg m);
    static QByteArray channelOf(const QByteArray& target);

    // Refuse plain messages (a service that only speaks in sealed sessions).
    void setSealedOnly(bool sealedOnly) { sealedOnly_ = sealedOnly; }
    bool isSealedOnly() const { return sealedOnly_; }

    Crypto& crypto() { return *crypto_; }

    // Key agreements answered per sending bus connection within one window; the ones
    // beyond are dropped before any big-number work, so a flood of set-ups from one
    // process costs little and cannot hold back other peers' requests.
    static constexpr int kAgreementsPerWindow = 32;
    static constexpr qint64 kAgreementWindowMs = 10000;
    // After an answered agreement, the wait before the next one's pair is drawn
    // (Crypto::prepareAnswers): past the requests that follow an agreement.
    static constexpr int kDrawAheadDelayMs = 20;

signals:
    void received(IpcMsg m);

public slots:
    virtual bool send(IpcMsg m) = 0;
    void sendReceiveTimeout();
    bool msgToCan(IpcMsg m) { return msgTo("Can", m); }
    bool msgToCtk(IpcMsg m) { return msgTo("Ctk", m); }
    bool msgToManager(IpcMsg m) { return msgTo("Manager", m); }
    bool msgToMonitor(IpcMsg m) { return msgTo("Monitor", m); }

protected:
    // Seals m in place when it has an encryptionId; false when it cannot be sealed.
    bool prepareMsg(IpcMsg& m);
    void sendReceiveFin(const IpcMsg& m);

private:
    enum class Pending { Plain, Sealed, Agreement };

    bool beginRequest(const QByteArray& target, const QObject* receiver, const char* slot, int timeoutMs);
    void completeAnswer(const IpcMsg& m);
    void answerAgreement(const IpcMsg& m, const QByteArray& id);
    void openSealed(const IpcMsg& m, const QByteArray& id);
    static void deliver(const QObject* receiver, const QByteArray& slot, const IpcMsg& m);
    bool admitAgreement(const QByteArray& sender);

    struct AgreementBudget {
        qint64 windowStart = 0;
        int count = 0;
    };
    QElapsedTimer clock_;
    QHash<QByteArray, AgreementBudget> agreementBudget_;  // by sender; bounded (admitAgreement)

    bool waiting_ = false;
    std::unique_ptr<QTimer> requestTimer;
    QByteArray requestId;
    QPointer<QObject> replyReceiver;
    QByteArray replySlot;
    Pending pending_ = Pending::Plain;
    QByteArray pendingSession_;
    QByteArray pendingChannel_;  // the channel the outstanding request was sent to
    quint64 pendingNumber_ = 0;
    bool sealedOnly_ = false;
    std::shared_ptr<Crypto> crypto_;  // shared by an endpoint and its proxies

    friend class IpcProxy;
};

// Forwards through a parent endpoint under the sub-address proxyName
// (parent's name + "/" + sub): sends through the parent and takes from the
// parent's `received` the messages addressed to proxyName or below. Proxy and
// parent share one key table: a session the proxy opens is the parent's as well,
// the parent seals what the proxy sends in it, and the proxy opens the sealed
// answers the parent passes on unopened. The parent must outlive the proxy's use;
// the proxy may live in another thread (the parent's `received` reaches it queued).
class IpcProxy : public IpcBase {
    Q_OBJECT
public:
    IpcProxy(IpcBase* parent, const QByteArray& sub);
    QByteArray name() const override { return proxyName; }

public slots:
    bool send(IpcMsg m) override;
    void _received(IpcMsg m);

private:
    QPointer<IpcBase> parentIpc;
    QByteArray proxyName;
};
