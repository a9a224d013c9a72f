#pragma once
// Downloader: one HTTP(S) GET at a time for the updater (the manifest, its
// signature, the installer). The bytes are kept in memory; when a target file is
// named it is created exclusively (it must not exist yet, mode 0600) and the bytes
// go into it only when the transfer succeeded: a failed, timed-out or aborted
// download removes the file it created, so nothing half-written is left behind.
//
// Redirects are followed unless they lead from HTTPS to HTTP (those end with
// QNetworkReply::InsecureRedirectError). The transfer is watched by an inactivity
// timer that restarts on every progress report, so a slow download that keeps
// moving runs as long as it needs while a stalled one is aborted (operation
// cancelled). TLS certificates are checked as the SSL configuration given says
// (the system's trust store by default).
//
// `finished` comes exactly once for every download that run() started, also after
// a time-out or abort. The owner supplies the access manager and reads data() and
// error() after `finished`. GUI thread only (the access manager's thread).
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QWidget>

class QNetworkAccessManager;

class Downloader : public QWidget {
    Q_OBJECT
public:
    enum ERRORS { OK = 0, FILE_OPEN = 1 };

    Downloader();
    ~Downloader() override;

    // Starts a GET of url; fileName empty: to memory only. FILE_OPEN, with nothing
    // sent, when the target file cannot be created (it exists already, or its
    // folder cannot be written).
    ERRORS run(QNetworkAccessManager* manager, const QString& url, const QString& fileName, int timeoutMs);
    // The last reply's error; NoError when it succeeded or no download ran yet.
    QNetworkReply::NetworkError error() const;
    QString errorString() const;
    const QByteArray& data() const { return received; }
    const QFile& file() const { return target; }
    QString fileName() const { return targetName; }
    bool isRunning() const { return running; }

    // The most bytes a download may bring (a manifest, a signature or an installer);
    // beyond it the download ends with UnknownContentError and leaves nothing.
    static constexpr qint64 kDefaultMaxBytes = qint64(1) << 30;
    void setMaxBytes(qint64 bytes) { maxBytes = bytes; }

    // The TLS settings of every later request (tests give their own CA here).
    void setSslConfiguration(const QSslConfiguration& config) { sslConfig = config; }
    const QSslConfiguration& sslConfiguration() const { return sslConfig; }

    // The request every download and the HTTPS self-test send: redirects followed
    // except from HTTPS to HTTP.
    static QNetworkRequest request(const QString& url, const QSslConfiguration& config);

signals:
    void downloadProgress(qint64 received, qint64 total, int elapsedMs);
    void finished();

public slots:
    void abort();
    void dwProgress(qint64 bytesReceived, qint64 bytesTotal);
    void dwFinished();
    void dwReadyRead();
    void timeout();

private:
    void dropTarget();
    void refuseTooLarge();

    int timeoutMs = -1;
    QTimer timer;
    QElapsedTimer elapsed;
    QFile target;
    QString targetName;
    QPointer<QNetworkReply> reply;
    QByteArray received;
    QSslConfiguration sslConfig = QSslConfiguration::defaultConfiguration();
    QNetworkReply::NetworkError lastError = QNetworkReply::NoError;
    QString lastErrorText;
    qint64 maxBytes = kDefaultMaxBytes;
    bool tooLarge = false;
    bool running = false;
    bool incomplete = false;  // the target was created here and is not complete
};
