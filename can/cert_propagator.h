#pragma once
// CertPropagator: one CAN verification at a time for the CAN window. Given the reader
// and the CAN, it asks the window to arm its propagation state ("startPropagation"),
// asks the monitor whether the card already has a verified CAN ("existCanVerified"),
// then has a method do the work, and reports one result, "propagationFin" with the
// reader as "rid", to the window and to the monitor (the monitor's copy of a success
// also marks the card read: "setCardIsRead" = 1, "reply" = 0).
//
// Methods: "ctk" (the default, an empty name): the token host opens PACE with the CAN
// and publishes the card ("getVersion", then a sealed session and a sealed "checkCan":
// the CAN never travels in clear); "minidriver": no Linux form, "-1"; any other name:
// the suite's PKCS#11 module through C_SetCAN, on the worker thread.
//
// Every message leaves through an IpcProxy on the CAN application's endpoint, under the
// sub-address "canchecker", so the answers reach this object and not the window.
//
// One verification at a time: a second setCan/run while one runs is refused with
// "ERR_BUSY" to that caller only (busyRefused), and the running one keeps its timer and
// its liveness poll. Each verification has an id; finish() ends it once, cancels its
// outstanding request and stops its timer, so a late answer of an earlier verification
// reaches nothing: exactly one "propagationFin" per verification.
//
// With "checkCanTimeout" 0 or below no verification is timed, so none counts as busy:
// a new setCan/run is never refused, it ends the running verification without a
// report (its outstanding request cancelled, its late results dropped by id) and takes
// its place; no liveness poll runs (the "checkCan" request's own 30 s bound the wait).
//
// Threads: lives on the GUI thread with its proxy; the worker (PKCS#11 method) on the
// thread given to the constructor. State ends with the verification (finish), the CAN
// is overwritten there.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

#include "ipc_base.h"

class QThread;
class Settings;

class CertPropagatorTh : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void byMdFin(quint64 id, QString res);
    void byPkcsFin(quint64 id, QString res);
public slots:
    void byMd(quint64 id, QString reader, QByteArray can);
    void byPkcs(quint64 id, QString reader, QByteArray can);
};

class CertPropagator : public QObject {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 30000;
    static constexpr int kAlivePollMs = 2500;

    CertPropagator(QThread* workerThread, IpcBase* appIpc);
    ~CertPropagator() override;

    // Stores reader and CAN for the next run; false (and busyRefused) while busy.
    bool setCan(const QString& reader, const QByteArray& can);
    // Starts the verification with the stored reader and CAN; false while busy.
    bool run(const QString& method = QString());
    // A verification runs and refuses another (never with no time-out).
    bool isBusy() const { return busy_ && timed(); }
    bool isRunning() const { return busy_; }
    quint64 currentId() const { return id_; }
    QString reader() const { return reader_; }
    IpcBase* proxy() const { return ipc.get(); }
    // The liveness test of the token host's process (tests replace it).
    void setPidAlive(std::function<bool(int)> test) { pidAlive = std::move(test); }

signals:
    // A request refused because one runs; the running one is untouched.
    void busyRefused(QString result);
    // The result of a verification, as sent in "propagationFin".
    void finished(QString result);
    void byMdTh(quint64 id, QString reader, QByteArray can);
    void byPkcsTh(quint64 id, QString reader, QByteArray can);

public slots:
    void run2(IpcMsg d);
    void run3(IpcMsg d);
    void finish(QString res);
    void workerFin(quint64 id, QString res);
    void runTimeout();
    void methodCtk(IpcMsg d);
    void methodCtkSession(IpcMsg d);
    void methodCtk2(IpcMsg d);
    void methodCtkCheckAliveLoop();

private:
    void request(const QByteArray& target, IpcMsg m, const char* slot, int timeoutMs);
    void wipeCan();
    bool timed() const { return timeoutMs > 0; }
    // The running verification ends without a report (no time-out: a new one takes over).
    void supersede();

    std::unique_ptr<IpcProxy> ipc;
    QTimer timer;
    QByteArray can_;
    QString reader_;
    QString method_;
    std::unique_ptr<CertPropagatorTh> worker;
    Settings* settings = nullptr;
    int ctkPid = -1;
    int timeoutMs = 150000;
    bool busy_ = false;
    quint64 id_ = 0;
    std::function<bool(int)> pidAlive;
};
