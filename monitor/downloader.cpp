/*
 * Runs a single GET and brings its outcome, whatever ended it, together in dwFinished(). run()
 * drops the previous download, creates the target file if one is named, resets the counters and
 * flags and sends the request. dwReadyRead() then moves bytes to memory or the file. The size
 * check, a failed write and the two timers only set a flag and abort the reply; the abort makes
 * the reply finish, and dwFinished() turns the flag into lastError and keeps or removes the file.
 */
#include "downloader.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslSocket>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

Downloader::Downloader() : QWidget(nullptr)
{
    qDebug() << "ssl version " << QSslSocket::sslLibraryBuildVersionString();
    timer.setSingleShot(false);
    connect(&timer, &QTimer::timeout, this, &Downloader::timeout);
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &Downloader::deadlinePassed);
}

Downloader::~Downloader()
{
    if (reply) {
        // abort() emits the reply's finished signal at once, so without this disconnect
        // dwFinished() would signal the owner in the middle of destruction.
        reply->disconnect(this);
        reply->abort();
    }
    dropTarget();
}

QNetworkRequest Downloader::request(const QString& url, const QSslConfiguration& config)
{
    QNetworkRequest req{QUrl(url)};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setSslConfiguration(config);
    // Only the bytes as sent: a compressed body would be inflated before it is counted.
    req.setRawHeader("Accept-Encoding", "identity");
    return req;
}

Downloader::ERRORS Downloader::run(QNetworkAccessManager* manager, const QString& url, const QString& fileName,
                                   int timeoutMs)
{
    qDebug() << "get" << url << fileName;
    if (reply) {
        // A download still running is dropped without a word to the owner.
        reply->disconnect(this);
        // The reply outlives its download until the event loop deletes it, so a non-null pointer
        // alone does not mean that a transfer is running.
        if (running) reply->abort();
        reply->deleteLater();
    }
    running = false;
    timer.stop();
    deadline.stop();
    // Must come before targetName is cleared, since the removal goes by that name; a completed
    // file stays.
    dropTarget();
    target.setFileName(QString());
    targetName.clear();
    if (!fileName.isEmpty()) {
        // Created here, by this process, or not at all: an existing file (or a link
        // planted in its place) is never opened.
        const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Saved at once, because the string work below may change errno.
        const int openErrno = errno;
        targetName = fileName;
        target.setFileName(fileName);
        if (fd < 0) {
            lastErrorText = QString::fromLocal8Bit(::strerror(openErrno));
            qDebug() << "cannot create" << fileName << lastErrorText;
            return FILE_OPEN;
        }
        // Set only after O_EXCL has succeeded, so dropTarget() cannot remove a file that was there
        // before.
        incomplete = true;
        if (!target.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            dropTarget();
            return FILE_OPEN;
        }
    }
    received.clear();
    count = 0;
    tooLarge = false;
    overDeadline = false;
    writeFailed = false;
    stalled = false;
    lastError = QNetworkReply::NoError;
    lastErrorText.clear();
    this->timeoutMs = timeoutMs;
    elapsed.start();
    timer.start(timeoutMs);
    if (deadlineMs > 0) deadline.start(deadlineMs);
    running = true;
    reply = manager->get(request(url, sslConfig));
    reply->setReadBufferSize(kReadBufferBytes);
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::dwProgress);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::dwReadyRead);
    connect(reply, &QNetworkReply::finished, this, &Downloader::dwFinished);
    return OK;
}

void Downloader::dwReadyRead()
{
    while (reply && running && !tooLarge && !writeFailed) {
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) return;
        // The size is checked before the piece is kept.
        if (count + available > maxBytes) {
            // All waiting bytes count, not just the next piece: with the default limit of 1048576
            // and 1048000 already taken, 576 more are accepted and 600 are refused.
            refuseTooLarge();
            return;
        }
        const QByteArray piece = reply->read(qMin(available, kReadBufferBytes));
        if (piece.isEmpty()) return;
        count += piece.size();
        // An open target decides where bytes go; with a file, data() stays empty.
        if (!target.isOpen()) {
            received.append(piece);
        } else if (target.write(piece) != piece.size()) {
            // Set before abort(), which runs dwFinished() before it returns.
            writeFailed = true;
            lastErrorText = target.errorString();
            reply->abort();
        }
    }
}

void Downloader::refuseTooLarge()
{
    qDebug() << "download larger than" << maxBytes << "bytes refused";
    tooLarge = true;
    received.clear();
    if (running && reply) reply->abort();
}

void Downloader::dwProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!running) return;
    // An unstated length arrives as -1 and passes the first test, so the second one and
    // dwReadyRead() keep the limit.
    if (bytesTotal > maxBytes || bytesReceived > maxBytes) {
        refuseTooLarge();
        return;
    }
    timer.start(timeoutMs);
    emit downloadProgress(bytesReceived, bytesTotal, int(elapsed.elapsed()));
}

void Downloader::timeout()
{
    qDebug() << "timeout";
    timer.stop();
    stalled = running;
    if (reply) reply->abort();
}

void Downloader::deadlinePassed()
{
    qDebug() << "deadline of" << deadlineMs << "ms passed";
    timer.stop();
    overDeadline = true;
    if (running && reply) reply->abort();
}

void Downloader::abort()
{
    qDebug() << "abort";
    timer.stop();
    // No flag is set, so dwFinished() reports the reply's own cancellation error.
    if (running && reply) reply->abort();
}

void Downloader::dwFinished()
{
    timer.stop();
    deadline.stop();
    // A repeated finished signal stops here, which keeps the owner's signal to one per download.
    if (!reply || !running) return;
    // Takes the bytes still buffered while running is true, as dwReadyRead() requires; this may
    // itself set tooLarge or writeFailed, so the flags are read afterwards.
    dwReadyRead();
    running = false;
    // The flags go before the reply's error, which after an abort would say only that the
    // operation was cancelled.
    if (tooLarge) {
        lastError = QNetworkReply::UnknownContentError;
        lastErrorText = QStringLiteral("the download is larger than %1 bytes").arg(maxBytes);
    } else if (overDeadline) {
        lastError = QNetworkReply::TimeoutError;
        lastErrorText = QStringLiteral("the download did not end within %1 ms").arg(deadlineMs);
    } else if (writeFailed) {
        lastError = QNetworkReply::UnknownContentError;
    } else if (stalled) {
        lastError = QNetworkReply::OperationCanceledError;
        lastErrorText = QStringLiteral("nothing came for %1 ms").arg(timeoutMs);
    } else {
        lastError = reply->error();
        lastErrorText = reply->errorString();
    }
    // Other failures leave the partial bytes in data(), so it is whole only when error() is
    // NoError.
    if (tooLarge || overDeadline || writeFailed) received.clear();
    if (target.isOpen()) {
        // QFile buffers writes, so a full disk may show only at this flush.
        const bool ok = lastError == QNetworkReply::NoError && target.flush();
        if (!ok && lastError == QNetworkReply::NoError) {
            lastError = QNetworkReply::UnknownContentError;
            lastErrorText = target.errorString();
        }
        target.close();
        if (ok)
            incomplete = false;
        else
            dropTarget();
    }
    reply->deleteLater();
    // Emitted last, with the state settled, so the owner may call run() again from its slot.
    emit finished();
}

void Downloader::dropTarget()
{
    if (target.isOpen()) target.close();
    // Only a file this downloader created and did not complete is removed.
    if (incomplete) QFile::remove(targetName);
    incomplete = false;
}

QNetworkReply::NetworkError Downloader::error() const
{
    if (lastError != QNetworkReply::NoError)
        qDebug() << "error " << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(lastError);
    return lastError;
}

QString Downloader::errorString() const
{
    return lastErrorText;
}
