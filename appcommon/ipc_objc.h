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
// A started endpoint owns its channel's bus name (notify::ownerBusName); a second
// endpoint of the same channel (a second instance of the application) still
// listens but start() answers false. Each message is marked with whether its sender
// owns the bus name of the channel in its "from" (IpcMsg::senderVerified).
#include <QByteArray>

#include "ipc_base.h"
#include "notify/notify.h"

class App;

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
    static QByteArray wireText(const IpcMsg& m);
    static IpcMsg fromWireText(const QByteArray& text);

public slots:
    // Starts listening; true when this endpoint also owns its channel's bus name.
    bool start();
    bool send(IpcMsg m) override;

protected:
    // How the channel's bus name is claimed: an application's endpoint claims it
    // exclusively (a second instance sees the first); a service takes it over.
    virtual kelvanor::notify::NameClaim nameClaim() const { return kelvanor::notify::NameClaim::Exclusive; }

private:
    void take(const QByteArray& text, const QByteArray& sender);

    QByteArray channelName;
    kelvanor::notify::Token token_ = 0;
    bool ownsName_ = false;
};

// Each application's endpoint for its own channel, and the monitor's end of the
// cache channel.
class Ipc : public IpcObjc {
public:
    using IpcObjc::IpcObjc;
};

class CacheIpc : public IpcObjc {
public:
    using IpcObjc::IpcObjc;

protected:
    // A restarted monitor gets the cache channel back from a process that still holds it.
    kelvanor::notify::NameClaim nameClaim() const override { return kelvanor::notify::NameClaim::TakeOver; }
};
