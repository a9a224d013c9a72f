#pragma once
// Downloader: one HTTP(S) GET at a time for the updater (the manifest, its
// signature, the installer). Without a target file the bytes are kept in memory;
// when a target file is named it is created exclusively (it must not exist yet,
// mode 0600) and the bytes are streamed into it as they come, never held whole: a
// failed, timed-out or aborted download removes the file it created, so nothing
// half-written is left behind.
//
// Every download is bounded. At most maxBytes arrive (checked before a piece is
// kept, and against a stated Content-Length at once; beyond it the download ends
// with UnknownContentError). The reply's own buffer holds at most kReadBufferBytes,
// and the bytes are asked for unencoded ("Accept-Encoding: identity"), so what is
// counted is what is kept: a compressed body is never inflated here. Redirects are
// followed unless they lead from HTTPS to HTTP (those end with
// QNetworkReply::InsecureRedirectError). The transfer is watched by an inactivity
// timer that restarts on every progress report, so a stalled download is aborted
// (operation cancelled), and by an overall deadline (setDeadline) that no trickle
// of bytes moves (TimeoutError). TLS certificates are checked as the SSL
// configuration given says (the system's trust store by default).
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

    // The most bytes a download may bring; beyond it the download ends with
    // UnknownContentError and leaves nothing. The default fits the small files.
    static constexpr qint64 kDefaultMaxBytes = qint64(1) << 20;
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    void setMaxBytes(qint64 bytes) { maxBytes = bytes; }
    qint64 maxSize() const { return maxBytes; }
    // The time every later download has in all, from its start (0: none, only the
    // inactivity time-out); past it the download ends with TimeoutError.
    void setDeadline(int ms) { deadlineMs = ms; }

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
    void deadlinePassed();

private:
    void dropTarget();
    void refuseTooLarge();

    int timeoutMs = -1;
    QTimer timer;
    QTimer deadline;
    int deadlineMs = 0;
    QElapsedTimer elapsed;
    QFile target;
    QString targetName;
    QPointer<QNetworkReply> reply;
    QByteArray received;
    QSslConfiguration sslConfig = QSslConfiguration::defaultConfiguration();
    QNetworkReply::NetworkError lastError = QNetworkReply::NoError;
    QString lastErrorText;
    qint64 maxBytes = kDefaultMaxBytes;
    qint64 count = 0;
    bool tooLarge = false;
    bool overDeadline = false;
    bool writeFailed = false;
    bool stalled = false;
    bool running = false;
    bool incomplete = false;  // the target was created here and is not complete
};
