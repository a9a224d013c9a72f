#pragma once
// IpcObjc: the endpoint that leaves the process. It posts each message as a
// notification (platform/notify) named after the message's channel and listens for
// the notifications of its own channel.
//
// Wire form: a compact JSON object with one string member per field; a value that
// is not printable UTF-8, holds a zero byte or begins with "BASE64" travels as
// "BASE64" + Base64. The card library's cache client writes {"xml": "BASE64" +
// Base64(tag text)}, which is read as well.
//
// Notifications arrive on the notification thread; they are handed to this object's
// own thread as queued calls, where they are read and routed (IpcBase::receive).
// A started endpoint owns its channel's bus name (notify::ownerBusName), claimed so
// that no other process can take it over while this endpoint lives; a second
// endpoint of the same channel (a second instance of the application, a second
// service) still listens but start() answers false, and a service must not serve
// then. Each message is marked with whether its sender owns the bus name of the
// channel in its "from" and is a program of the suite (notify::isSuitePeer)
// (IpcMsg::senderVerified), asked of the bus when the message is taken in; when that name has no owner any more (the sender ended right after
// posting), the sender counts as verified when it is the connection this endpoint saw
// owning the name last.
//
// Sending checks the other end the same way: a message to a channel of the suite's
// applications ("kelvanor_manager", "kelvanor_monitor", "kelvanor_can", "kelvanor_ctk")
// whose bus name a process outside the suite owns is not posted (send() is false, and
// the log says so once per owner; ForeignHolders, which the token extension's channel
// uses as well): such a process is sent nothing, however it took the name. A channel
// whose name nobody owns is posted to as before (an application that is starting, or
// none: the message is lost).
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include "ipc_base.h"
#include "notify/notify.h"

class App;

// The refusal of every endpoint that posts (IpcObjc, the token extension's channel) to
// send to a channel of the suite's applications whose bus name a process outside the
// suite holds (IpcObjc::foreignOwner). Each channel and holder is told once (up to
// kTold pairs; beyond that the table starts afresh). Any thread.
class ForeignHolders {
public:
    // True when nothing may be posted to `channel` (an address on it too); the first time
    // for that holder, *tell (when given) gets the line that says so, for the log.
    bool refuses(const QByteArray& channel, QString* tell = nullptr);

    static constexpr int kTold = 64;

private:
    QMutex mutex_;
    QSet<QByteArray> told_;  // "channel holder" pairs whose refusal was told
};

class IpcObjc : public IpcBase {
    Q_OBJECT
public:
    IpcObjc();
    ~IpcObjc() override;

    // A name already holding "kelvanor" is the channel; else "kelvanor_" + name.
    void setName(const QByteArray& name);
    void setName(const App& app);
    QByteArray name() const override { return channelName; }
    bool ownsName() const { return ownsName_; }

    // The message as it travels (JSON text), and back; exposed for tests and peers.
    // Keys and values come back byte for byte: wireText refuses (empty) a message with
    // a key that could not (a zero byte, bytes that are not printable UTF-8, "xml",
    // which names the card library's form), and fromWireText refuses (no fields) a
    // text with a member name or "xml" pair it could not write again.
    static QByteArray wireText(const IpcMsg& m);
    static IpcMsg fromWireText(const QByteArray& text);
    static bool isWireKey(const QByteArray& key);
    // The unique bus name of the process that owns the bus name of a suite application's
    // channel ("kelvanor_ctk", or an address on it) and is no program of the suite; empty
    // when nobody owns it, a program of the suite does, or the channel is none of those.
    static QByteArray foreignOwner(const QByteArray& channel);

public slots:
    // Starts listening and claims the channel's bus name; true when this endpoint listens
    // and owns the name. Called again, it does what is still missing (a bus that did not
    // answer the first time).
    bool start();
    bool send(IpcMsg m) override;

private:
    static bool hasWireKeys(const IpcMsg& m);
    void take(const QByteArray& text, const QByteArray& sender);

    static constexpr int kKnownOwners = 64;
    QByteArray channelName;
    QHash<QByteArray, QByteArray> knownOwners_;  // channel -> the unique name last seen owning it
    ForeignHolders foreign_;                     // send() may be called from any thread
    kelvanor::notify::Token token_ = 0;
    bool ownsName_ = false;
};

// Each application's endpoint for its own channel, and the monitor's end of the
// cache channel.
class Ipc : public IpcObjc {
public:
    using IpcObjc::IpcObjc;
};

// The cache service's start() is false while another process holds the channel's
// name (a monitor that runs already, or a stale one): it must not serve then.
class CacheIpc : public IpcObjc {
public:
    using IpcObjc::IpcObjc;
};
