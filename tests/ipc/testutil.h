#pragma once
// Helpers of the framework tests: a receiver for request completions and a way to
// start this test program again as a peer process.
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include "ipc_msg.h"

// Collects the completions that IpcBase::sendReceive delivers.
class Catcher : public QObject {
    Q_OBJECT
public:
    QList<IpcMsg> got;
    int count() const { return got.size(); }
    IpcMsg last() const { return got.isEmpty() ? IpcMsg() : got.last(); }

public slots:
    void take(IpcMsg m) { got << m; }
};

// The peers this program starts stand in for programs of the suite: they are trusted
// as such (KELVANOR_PEER_PROGRAMS), before anything asks who the suite's programs are.
inline void trustThisProgramAsPeer()
{
    qputenv("KELVANOR_PEER_PROGRAMS", QFile::encodeName(QCoreApplication::applicationFilePath()));
}

// Starts this program (or program) with args; true once it printed a line starting with ready.
inline bool startPeer(QProcess& peer, const QStringList& args, const QByteArray& ready = "ready",
                      const QString& program = QString())
{
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, args);
    if (!peer.waitForStarted(10000)) return false;
    QByteArray seen;
    while (!seen.contains(ready)) {
        if (!peer.waitForReadyRead(20000)) return false;
        seen += peer.readAllStandardOutput();
    }
    return true;
}

// Starts a copy of this program, made in dir, with args: a process of the user that is
// no program of the suite. True once it printed a line starting with "ready".
inline bool startStranger(QProcess& stranger, const QTemporaryDir& dir, const QStringList& args)
{
    const QString copy = dir.path() + "/stranger";
    QFile::remove(copy);
    if (!dir.isValid() || !QFile::copy(QCoreApplication::applicationFilePath(), copy) ||
        !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
        return false;
    return startPeer(stranger, args, "ready", copy);
}

// Names the case of a table row in the log when a check in its scope fails.
class CaseTrace {
public:
    explicit CaseTrace(const QByteArray& name) : name_(name) {}
    ~CaseTrace()
    {
        if (QTest::currentTestFailed()) qWarning("  in case: %s", name_.constData());
    }

private:
    QByteArray name_;
};
#define KV_CAT2(a, b) a##b
#define KV_CAT(a, b) KV_CAT2(a, b)
#define SCOPED_TRACE(x)                    \
    CaseTrace KV_CAT(caseTrace_, __LINE__) \
    {                                      \
        QByteArray(x)                      \
    }
