/*
 * Turns each request about a card into keychain jobs and waits for them one at a time in a local
 * event loop. Reads, writes and deletes go through runJob and end in note, which switches the
 * object off after a failure so that later calls return at once. A card's value and the list of
 * card keys are separate entries, changed in an order that keeps a stored value from missing in
 * the list.
 */
#include "remembered_can.h"

#include <QDebug>
#include <QEventLoop>
#include <QTimer>

#include <qt5keychain/keychain.h>

namespace {

const QString kCardsAccount = QStringLiteral("cards");

// The "can:" prefix keeps a card's account from ever equalling "cards", the account of the list.
QString canAccount(const QString& cardKey)
{
    return QStringLiteral("can:") + cardKey;
}

// Runs a job (deleting itself when done) and waits at most timeoutMs for it. A job
// still running at the time-out is left to finish on its own: only its answer is
// no longer waited for.
template <typename Job, typename Done>
bool runJob(Job* job, int timeoutMs, Done done)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job*) {
        finished = true;
        done(job);
        loop.quit();
    });
    // With the loop as its context, the timer dies with it and cannot fire after an early answer.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    // A job may finish inside start(); its quit() then comes before the loop runs and is lost, so
    // entering the loop would wait out the whole time limit.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished) {
        // The job may still answer later; it must not reach this frame then.
        QObject::disconnect(job, &QKeychain::Job::finished, &loop, nullptr);
        qDebug() << "remembered CAN: no answer from the Secret Service within" << timeoutMs << "ms";
    }
    return finished;
}

}  // namespace

RememberedCan::RememberedCan(int timeoutMs) : timeoutMs_(timeoutMs) {}

QString RememberedCan::cardKey(const QString& reader, const QString& prefix, const QString& serial)
{
    // The prefixes keep the two kinds of key apart: serial "A1" gives "serial:A1", while reader
    // "R" with prefix "P" gives "reader:R|P".
    if (!serial.isEmpty()) return QStringLiteral("serial:") + serial;
    return QStringLiteral("reader:") + reader + QStringLiteral("|") + prefix;
}

bool RememberedCan::isCan(const QByteArray& can)
{
    if (can.size() != 6) return false;
    for (char c : can)
        if (c < '0' || c > '9') return false;
    return true;
}

void RememberedCan::wipe(QByteArray& secret)
{
    // On a shared array data() would detach and zero a fresh copy, leaving the original bytes as
    // they were.
    if (!secret.isEmpty() && !secret.isDetached()) {
        secret.clear();  // shared: the other holder wipes its copy
        return;
    }
    // volatile keeps the compiler from dropping writes to a buffer that is about to be freed.
    volatile char* p = secret.data();
    for (int i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

void RememberedCan::note(Result r)
{
    // NotFound is still an answer and changes nothing here; once set, 0 is never raised again.
    if (r == Result::Failed) availability_ = 0;
}

RememberedCan::Result RememberedCan::readEntry(const QString& account, QByteArray& out)
{
    out.clear();
    if (availability_ == 0) return Result::Failed;
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(account);
    Result r = Result::Failed;
    runJob(job, timeoutMs_, [&](QKeychain::ReadPasswordJob* j) {
        if (j->error() == QKeychain::NoError) {
            QByteArray data = j->binaryData();
            out = QByteArray(data.constData(), data.size());  // an own copy, wiped by the caller
            wipe(data);
            r = Result::Ok;
        } else if (j->error() == QKeychain::EntryNotFound) {
            r = Result::NotFound;
        } else {
            qDebug() << "remembered CAN: read failed:" << j->errorString();
        }
    });
    note(r);
    return r;
}

RememberedCan::Result RememberedCan::writeEntry(const QString& account, const QByteArray& data)
{
    if (availability_ == 0) return Result::Failed;
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(account);
    job->setBinaryData(data);
    Result r = Result::Failed;
    runJob(job, timeoutMs_, [&](QKeychain::WritePasswordJob* j) {
        if (j->error() == QKeychain::NoError)
            r = Result::Ok;
        else
            qDebug() << "remembered CAN: store failed:" << j->errorString();
    });
    note(r);
    return r;
}

RememberedCan::Result RememberedCan::deleteEntry(const QString& account)
{
    if (availability_ == 0) return Result::Failed;
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(account);
    Result r = Result::Failed;
    runJob(job, timeoutMs_, [&](QKeychain::DeletePasswordJob* j) {
        if (j->error() == QKeychain::NoError)
            r = Result::Ok;
        else if (j->error() == QKeychain::EntryNotFound)
            r = Result::NotFound;
        else
            qDebug() << "remembered CAN: remove failed:" << j->errorString();
    });
    note(r);
    return r;
}

bool RememberedCan::isAvailable()
{
    if (availability_ < 0) {
        QByteArray list;
        const Result r = readEntry(kCardsAccount, list);
        // An absent list counts as available too, because a service that reports NotFound has
        // answered.
        if (r != Result::Failed) availability_ = 1;
    }
    return availability_ == 1;
}

QStringList RememberedCan::cards()
{
    QByteArray list;
    if (readEntry(kCardsAccount, list) != Result::Ok) return {};
    return QString::fromUtf8(list).split('\n', Qt::SkipEmptyParts);
}

bool RememberedCan::setCards(const QStringList& list)
{
    // An empty list is stored as no entry at all, so deleting one already gone succeeds.
    if (list.isEmpty()) return deleteEntry(kCardsAccount) != Result::Failed;
    return writeEntry(kCardsAccount, list.join('\n').toUtf8()) == Result::Ok;
}

bool RememberedCan::store(const QString& key, const QByteArray& can)
{
    // A newline separates the keys in the stored list, so a key holding one would come back as
    // two.
    if (key.isEmpty() || key.contains('\n') || !isCan(can) || !isAvailable()) return false;
    // A failed read also gives an empty list, but it has switched the object off, so setCards
    // fails and the stored list is not overwritten.
    QStringList list = cards();
    if (!list.contains(key)) {
        list << key;
        if (!setCards(list)) return false;
    }
    return writeEntry(canAccount(key), can) == Result::Ok;
}

QByteArray RememberedCan::read(const QString& key)
{
    if (key.isEmpty() || !isAvailable()) return {};
    QByteArray can;
    if (readEntry(canAccount(key), can) != Result::Ok || !isCan(can)) wipe(can);
    return can;
}

bool RememberedCan::forget(const QString& key)
{
    if (key.isEmpty() || !isAvailable()) return false;
    // The value goes before its key leaves the list: if this fails, forgetAll can still find the
    // entry.
    if (deleteEntry(canAccount(key)) == Result::Failed) return false;
    QStringList list = cards();
    if (list.removeAll(key) > 0) return setCards(list);
    return true;
}

bool RememberedCan::forgetAll()
{
    if (!isAvailable()) return false;
    bool ok = true;
    // deleteEntry stands left of "&& ok" so that it is called for every key. After a failure
    // setCards fails as well, and the list stays for a later try.
    for (const QString& key : cards()) ok = deleteEntry(canAccount(key)) != Result::Failed && ok;
    return setCards({}) && ok;
}
