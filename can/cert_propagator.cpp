/*
 * Runs one CAN verification at a time as a chain of asynchronous steps. setCan stores the reader
 * and the CAN, then run() announces the start, run3 asks the monitor's answer whether to go on and
 * picks the method: the token host over a sealed session, or a worker object on its own thread.
 * Every path ends in finish(), which wipes the CAN and reports the result to the window and the
 * monitor. busy_ tells whether a verification is open, and id_ tells its late results from those
 * of the next one.
 */
#include "cert_propagator.h"

#include <QDebug>
#include <QThread>

#include "app_messages.h"
#include "os.h"
#include "pkcs11_client.h"
#include "remembered_can.h"
#include "settings.h"

using namespace appmsg;

namespace {

// A text value up to its first zero byte.
QString textOf(const QByteArray& value)
{
    // "ERR_TIMEOUT", a zero byte and "xy" give "ERR_TIMEOUT"; without a zero byte the whole value
    // is used.
    const int nul = value.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? value : value.left(nul));
}

}  // namespace

// ---------------------------------------------------------------- worker

void CertPropagatorTh::byMd(quint64 id, QString, QByteArray can)
{
    qDebug() << "byMdTh()";
    RememberedCan::wipe(can);
    // No smart-card minidriver exists here: the method ends as a missing registry does.
    emit byMdFin(id, "-1");
}

void CertPropagatorTh::byPkcs(quint64 id, QString reader, QByteArray can)
{
    qDebug() << "byPkcsTh()";
    QString result;
    {
        // The inner block destroys the client before the result is sent, so its clean-up is over
        // when the next step starts.
        Pkcs11 client;
        result = client.checkCan(reader, can);
    }
    RememberedCan::wipe(can);
    emit byPkcsFin(id, result);
}

// ---------------------------------------------------------------- propagator

CertPropagator::CertPropagator(QThread* workerThread, IpcBase* appIpc)
    : ipc(new IpcProxy(appIpc, kCanCheckerSub)), worker(new CertPropagatorTh), pidAlive(&OsLinux::isPidAlive)
{
    settings = Settings::instance();
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &CertPropagator::runTimeout);
    // With the worker on another thread the signals below are queued, so the PKCS#11 call does not
    // block the GUI. Without a thread they run directly in the caller.
    if (workerThread) worker->moveToThread(workerThread);
    connect(this, &CertPropagator::byMdTh, worker.get(), &CertPropagatorTh::byMd);
    connect(worker.get(), &CertPropagatorTh::byMdFin, this, &CertPropagator::workerFin);
    connect(this, &CertPropagator::byPkcsTh, worker.get(), &CertPropagatorTh::byPkcs);
    connect(worker.get(), &CertPropagatorTh::byPkcsFin, this, &CertPropagator::workerFin);
    timeoutMs = settings->checkCanTimeout(150000);
}

CertPropagator::~CertPropagator()
{
    wipeCan();
    ipc->sendReceiveCancel();
    // The worker goes on its own thread's terms: the window stops that thread first.
    worker.reset();
}

void CertPropagator::wipeCan()
{
    RememberedCan::wipe(can_);
}

void CertPropagator::supersede()
{
    if (!busy_) return;
    qDebug() << "the running verification is superseded";
    busy_ = false;
    // A worker call cannot be recalled. The new number makes workerFin drop its result when it
    // comes.
    ++id_;
    timer.stop();
    ipc->sendReceiveCancel();
}

bool CertPropagator::setCan(const QString& reader, const QByteArray& can)
{
    // A verification that timed() does not cover has no limit to end it, so a new one replaces it;
    // a timed one is left alone and the new request refused.
    if (!timed()) supersede();
    if (busy_) {
        qDebug() << "setCan() refused: a verification runs";
        emit busyRefused(kErrBusy);
        return false;
    }
    reader_ = reader;
    wipeCan();
    // A deep copy, so that wiping can_ and wiping the caller's array do not touch the same buffer.
    can_ = QByteArray(can.constData(), can.size());
    return true;
}

void CertPropagator::request(const QByteArray& target, IpcMsg m, const char* slot, int ms)
{
    // The slot is passed as text and resolved at run time, so renaming a step also means changing
    // its SLOT() string; the compiler does not notice a mismatch.
    ipc->sendReceive(target, m, this, slot, ms);
}

bool CertPropagator::run(const QString& method)
{
    qDebug() << "run()";
    if (!timed()) supersede();
    if (busy_) {
        emit busyRefused(kErrBusy);
        return false;
    }
    method_ = method.isEmpty() ? QStringLiteral("ctk") : method;
    ctkPid = -1;
    busy_ = true;
    ++id_;
    // One limit for the whole chain, on top of the limit of each request. With 0 only the
    // requests' own limits apply.
    if (timeoutMs > 0) timer.start(timeoutMs);
    request("Can", IpcMsg{{kStartPropagation, reader_.toUtf8()}}, SLOT(run2(IpcMsg)), kRequestTimeoutMs);
    return true;
}

void CertPropagator::run2(IpcMsg)
{
    if (!busy_) return;
    qDebug() << "run2()";
    // Whatever the window answered, a time-out included, the verification goes on.
    request("Monitor", IpcMsg{{kExistCanVerified, reader_.toUtf8()}}, SLOT(run3(IpcMsg)), kRequestTimeoutMs);
}

void CertPropagator::run3(IpcMsg d)
{
    if (!busy_) return;
    qDebug() << "run3()";
    if (d.isTimeout() || d.isBusy()) return finish(kErrTimeout);
    // The monitor says this reader's CAN is already verified, so the run ends before any method is
    // tried.
    if (d.value(kExistCanVerifiedRes) == kOne) return finish(kErrConnected);
    if (method_ == "ctk") {
        request("Ctk", IpcMsg{{kGetVersion, kOne}}, SLOT(methodCtk(IpcMsg)), kRequestTimeoutMs);
    } else if (method_ == "minidriver") {
        emit byMdTh(id_, reader_, can_);
    } else {
        // Any method name other than "ctk" and "minidriver" ends up here.
        emit byPkcsTh(id_, reader_, can_);
    }
}

void CertPropagator::methodCtk(IpcMsg d)
{
    if (!busy_) return;
    qDebug() << "methodCtk()";
    if (d.isTimeout() || d.isBusy()) return finish(kErrCtkNotResponding);
    if (d.contains("pid")) ctkPid = d.value("pid").toInt();
    // The host takes a CAN only inside a sealed session.
    ipc->openSession("Ctk", this, SLOT(methodCtkSession(IpcMsg)), kRequestTimeoutMs);
    methodCtkCheckAliveLoop();
}

void CertPropagator::methodCtkSession(IpcMsg d)
{
    if (!busy_) return;
    if (d.isTimeout() || d.isBusy() || d.value("res") != kOne || d.encryptionId.isEmpty()) {
        qDebug() << "methodCtk(): no sealed session with the token host";
        return finish(kErrCtkNotResponding);
    }
    IpcMsg check{{kCheckCan, can_}, {kRid, reader_.toUtf8()}};
    // The request carries the session's id, so the CAN travels inside the session just opened.
    check.encryptionId = d.encryptionId;
    request("Ctk", check, SLOT(methodCtk2(IpcMsg)), timeoutMs > 0 ? timeoutMs : kRequestTimeoutMs);
}

void CertPropagator::methodCtkCheckAliveLoop()
{
    if (!busy_ || !timed()) return;
    // The id is captured so that a poll left over from an ended verification stops instead of
    // joining the loop of the next one.
    const quint64 id = id_;
    auto again = [this, id] {
        QTimer::singleShot(kAlivePollMs, this, [this, id] {
            if (busy_ && id_ == id) methodCtkCheckAliveLoop();
        });
    };
    // Without a known process id there is nothing to test; the loop goes on and leaves the end to
    // the time limits.
    if (ctkPid <= 0) {
        qDebug() << "ctk pid" << ctkPid;
        again();
    } else if (pidAlive(ctkPid)) {
        qDebug() << "pid" << ctkPid << "alive";
        again();
    } else {
        qDebug() << "ctk #" << ctkPid << "has gone";
        finish(kErrCtkNotResponding);
    }
}

void CertPropagator::methodCtk2(IpcMsg d)
{
    if (!busy_) return;
    qDebug().noquote() << "methodCtk2()" << d.toString();
    if (d.isTimeout() || d.isBusy()) return finish(kErrCtkNotResponding);
    finish(textOf(d.value(kCanResult)));
}

void CertPropagator::workerFin(quint64 id, QString res)
{
    // If run 4 is superseded by run 5, a worker result with id 4 is dropped although busy_ is true
    // again.
    if (!busy_ || id != id_) {
        qDebug() << "late result of an earlier verification dropped";
        return;
    }
    finish(res);
}

void CertPropagator::runTimeout()
{
    if (!busy_) return;
    qDebug() << "timeout: " << timeoutMs << "ms";
    finish(kErrTimeout);
}

void CertPropagator::finish(QString res)
{
    if (!busy_) return;
    qDebug().noquote() << "finish()" << res << "rdr=" << reader_;
    // Cleared first, so whichever of the timer, the alive poll and an answer comes second returns
    // at its busy_ check and only one result goes out.
    busy_ = false;
    timer.stop();
    // The outstanding request of this verification is forgotten: its late answer or
    // time-out reaches no step.
    ipc->sendReceiveCancel();
    wipeCan();
    IpcMsg m{{kPropagationFin, res.toUtf8()}, {kRid, reader_.toUtf8()}};
    // The window gets the plain result; the two fields added after a success go only to the
    // monitor.
    ipc->msgToCan(m);
    if (res.startsWith(kSuccessWord)) {
        m.insert(kSetCardIsRead, 1);
        m.insert("reply", 0);
    }
    ipc->msgToMonitor(m);
    emit finished(res);
}
