// The downloader and the monitor's HTTPS self-test against the local update host
// (HTTPS on 127.0.0.1 with the test's own CA).
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTextStream>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "downloader.h"
#include "updater.h"
#include "updater_test.h"

namespace {

// Permission bits of the path itself: lstat does not follow a link, and the mask removes the file
// type. A path that cannot be read gives 0, which never equals the expected 0600.
mode_t fileMode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Letters a to w over and over. The period of 23 fits no round block size, so a lost or repeated
// block shows: 1000 missing bytes shift the pattern by 1000 % 23 = 11 letters.
QByteArray payload(int size)
{
    QByteArray b;
    for (int i = 0; i < size; ++i) b.append(char('a' + i % 23));
    return b;
}

}  // namespace

// The certificates, the host, the manager and the output folder serve all tests of the class,
// while each test makes its own Downloader. As a download refuses a target that exists, tests
// writing into the folder need file names of their own.
class DownloaderTest : public QObject {
    Q_OBJECT
    updtest::Pki pki;
    updtest::Host host;
    QNetworkAccessManager manager;
    QTemporaryDir out;

    // Runs one download to its end; false when `finished` did not come exactly once.
    bool fetch(Downloader& d, const QString& rel, const QString& file, int timeoutMs,
               QNetworkAccessManager* through = nullptr)
    {
        // Connected before run(), so that even a very early signal is counted.
        QSignalSpy done(&d, &Downloader::finished);
        if (d.run(through ? through : &manager, host.url(rel), file, timeoutMs) != Downloader::OK) return false;
        // At least 30 s, and 5 s beyond a longer inactivity limit: 3000 gives 30000, 60000 gives
        // 65000. The downloader thus has time to report its own timeout first.
        if (!done.wait(qMax(30000, timeoutMs + 5000))) return false;
        // Leaves a moment for a wrong second signal, which the count below would then show.
        QTest::qWait(50);
        return done.count() == 1;
    }

private slots:
    void initTestCase()
    {
        // The host is started with these certificates, so they have to be made first.
        QVERIFY(pki.make());
        QVERIFY(host.start(pki));
        QVERIFY(host.put("data.bin", payload(200000)));
        QVERIFY(host.put("stall.bin", payload(50000), "stall"));
        // 10 pieces 600 ms apart: about 6 s in all, twice the 3 s inactivity limit.
        QVERIFY(host.put("slow.bin", payload(8000), "slow 10 600"));
        QVERIFY(host.put("redirect.bin", payload(100), "redirect"));
        QVERIFY(host.put("endless.bin", payload(1000), "endless"));
        // Ten pieces 400 ms apart: moving all the time, but 4 s in all.
        QVERIFY(host.put("trickle.bin", payload(10), "slow 10 400"));
        QVERIFY(host.put("gzip.bin", payload(100000), "gzip"));
        QVERIFY(host.put("bomb.bin", QByteArray(), "gzip 200"));
    }

    void toMemoryAndToFile()
    {
        Downloader d;
        // The host's certificate comes from the test's own CA; without this configuration the
        // handshake fails, as the untrusted row further down expects.
        d.setSslConfiguration(pki.tls());
        // An empty file name keeps the body in memory, to be read with data(). The same object is
        // then used again with a file as target.
        QVERIFY(fetch(d, "data.bin", QString(), 5000));
        QCOMPARE(d.error(), QNetworkReply::NoError);
        QCOMPARE(d.data(), payload(200000));

        const QString file = out.filePath("data.bin");
        // Created after the first download, so that it records the progress of the second alone.
        QSignalSpy progress(&d, &Downloader::downloadProgress);
        QVERIFY(fetch(d, "data.bin", file, 5000));
        QCOMPARE(d.error(), QNetworkReply::NoError);
        QCOMPARE(updtest::readBytes(file), payload(200000));
        QCOMPARE(fileMode(file), mode_t(0600));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(200000));
    }

    // A target that exists already, or a link planted in its place, is never opened.
    void existingTargetIsRefused()
    {
        Downloader d;
        d.setSslConfiguration(pki.tls());
        const QString file = out.filePath("present.bin");
        QVERIFY(updtest::writeBytes(file, "keep me"));
        QSignalSpy done(&d, &Downloader::finished);
        // The refusal is the return value of run() itself. The text checked next is the system's
        // own for EEXIST, so the file was not opened and then rejected for its content.
        QCOMPARE(d.run(&manager, host.url("data.bin"), file, 5000), Downloader::FILE_OPEN);
        QCOMPARE(d.errorString(), QString::fromLocal8Bit(::strerror(EEXIST)));
        const QString victim = out.filePath("victim");
        QVERIFY(updtest::writeBytes(victim, "victim"));
        const QString link = out.filePath("link.bin");
        QVERIFY(QFile::link(victim, link));
        // The link leads to an existing, writable file: following it would overwrite the victim.
        QCOMPARE(d.run(&manager, host.url("data.bin"), link, 5000), Downloader::FILE_OPEN);
        // Lets the event loop run, so that a late signal would be counted: a run that never
        // started must not emit finished.
        QTest::qWait(300);
        QCOMPARE(done.count(), 0);
        QCOMPARE(updtest::readBytes(file), QByteArray("keep me"));
        QCOMPARE(updtest::readBytes(victim), QByteArray("victim"));
        // Missing folders above the target are not created; the caller has to make them.
        QCOMPARE(d.run(&manager, host.url("data.bin"), out.filePath("no/such/folder/x"), 5000), Downloader::FILE_OPEN);
    }

    // A failed download leaves no file behind; each case is its own error.
    void failuresLeaveNothing_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("error");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<QString>("said");  // in the error text, when given
        // Every row sets a limit, so those that are not about size pass the default.
        const qint64 any = Downloader::kDefaultMaxBytes;
        // The 3000 ms in the text is the inactivity limit that failuresLeaveNothing() gives to
        // fetch().
        QTest::newRow("stalls after the first piece")
            << "stall.bin" << true << int(QNetworkReply::OperationCanceledError) << any << 0
            << QString("nothing came for 3000 ms");
        QTest::newRow("HTTPS to HTTP redirect")
            << "redirect.bin" << true << int(QNetworkReply::InsecureRedirectError) << any << 0 << QString("");
        QTest::newRow("not found") << "missing.bin" << true << int(QNetworkReply::ContentNotFoundError) << any << 0
                                   << QString("");
        QTest::newRow("server certificate not trusted")
            << "data.bin" << false << int(QNetworkReply::SslHandshakeFailedError) << any << 0 << QString("");
        QTest::newRow("larger than the limit") << "data.bin" << true << int(QNetworkReply::UnknownContentError)
                                               << qint64(10) << 0 << QString("larger than 10 bytes");
        QTest::newRow("endless body") << "endless.bin" << true << int(QNetworkReply::UnknownContentError)
                                      << qint64(300000) << 0 << QString("larger than 300000 bytes");
        // Pieces 400 ms apart stay well within the 3000 ms inactivity limit, and all ten need
        // about 4 s, so only the 1500 ms deadline can end this one.
        QTest::newRow("moving, but past the deadline") << "trickle.bin" << true << int(QNetworkReply::TimeoutError)
                                                       << any << 1500 << QString("did not end within 1500 ms");
    }
    void failuresLeaveNothing()
    {
        QFETCH(QString, rel);
        QFETCH(bool, trusted);
        QFETCH(int, error);
        QFETCH(qint64, maxBytes);
        QFETCH(int, deadlineMs);
        QFETCH(QString, said);
        Downloader d;
        d.setMaxBytes(maxBytes);
        d.setDeadline(deadlineMs);
        if (trusted) d.setSslConfiguration(pki.tls());
        const QString file = out.filePath("failed-" + rel);
        // A manager of its own: connections of an earlier trusted session are not reused.
        QNetworkAccessManager fresh;
        QElapsedTimer t;
        t.start();
        QVERIFY(fetch(d, rel, file, 3000, &fresh));
        // Ending within 3 s rules out both other ends: the inactivity limit of 3 s and the full
        // body at about 4 s.
        if (deadlineMs > 0) QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(int(d.error()), error);
        // Every text contains the empty string, so rows without a text check only the error code.
        QVERIFY2(d.errorString().contains(said), qPrintable(d.errorString()));
        QVERIFY(d.data().isEmpty());
        QVERIFY(!QFile::exists(file));
        // The same name can be used again once the failure removed it.
        QCOMPARE(d.run(&manager, host.url("data.bin"), file, 5000), Downloader::OK);
        // Two rows use the name failed-data.bin, so the file this run creates has to be gone
        // before the second of them starts.
        d.abort();
    }

    // The bytes are asked for as they are and counted as sent: a gzip body stays
    // compressed (and a bomb costs its compressed size, within the limit).
    void encodedBodyIsNotInflated()
    {
        Downloader d;
        d.setSslConfiguration(pki.tls());
        QVERIFY(fetch(d, "gzip.bin", QString(), 5000));
        QCOMPARE(d.error(), QNetworkReply::NoError);
        // The two bytes every gzip stream begins with: the body was handed over still packed.
        QVERIFY(d.data().startsWith("\x1f\x8b"));
        QVERIFY(d.data().size() < 100000);
        // The host makes the bomb at its first request, nothing sent meanwhile: seconds of its
        // CPU, more on a loaded machine. Nothing here is timed.
        QVERIFY(fetch(d, "bomb.bin", QString(), 60000));
        QCOMPARE(d.error(), QNetworkReply::NoError);
        QVERIFY(d.data().startsWith("\x1f\x8b"));
        QVERIFY2(d.data().size() < Downloader::kDefaultMaxBytes, qPrintable(QString::number(d.data().size())));
    }

    // A file target is written as the bytes come: the downloader holds none of them.
    void fileTargetIsStreamed()
    {
        Downloader d;
        d.setSslConfiguration(pki.tls());
        // 64 MiB, far above the 4 MiB waited for below, so that the size limit does not end the
        // download first.
        d.setMaxBytes(qint64(64) << 20);
        const QString file = out.filePath("endless.bin");
        QSignalSpy done(&d, &Downloader::finished);
        QCOMPARE(d.run(&manager, host.url("endless.bin"), file, 5000), Downloader::OK);
        // The body never ends, so a file growing past 4 MiB can only have been written while the
        // download was still running.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > (qint64(4) << 20), 20000);
        QVERIFY(d.data().isEmpty());
        d.abort();
        // An abort still ends with one finished signal, and the megabytes already written are
        // removed.
        QTRY_COMPARE(done.count(), 1);
        QVERIFY(!QFile::exists(file));
    }

    void slowButMovingCompletes()
    {
        Downloader d;
        d.setSslConfiguration(pki.tls());
        QElapsedTimer t;
        t.start();
        QVERIFY(fetch(d, "slow.bin", out.filePath("slow.bin"), 3000));
        QCOMPARE(d.error(), QNetworkReply::NoError);
        // Without this the test could pass on a fast transfer. Living longer than 3 s shows that
        // the limit counts from the last piece received, not from the start.
        QVERIFY(t.elapsed() > 3000);
        QCOMPARE(updtest::readBytes(out.filePath("slow.bin")), payload(8000));
    }

    void abort()
    {
        Downloader idle;
        QSignalSpy idleDone(&idle, &Downloader::finished);
        // With nothing running, abort() does nothing: no signal and no error.
        idle.abort();
        QCOMPARE(idleDone.count(), 0);
        QCOMPARE(idle.error(), QNetworkReply::NoError);

        Downloader d;
        d.setSslConfiguration(pki.tls());
        QSignalSpy done(&d, &Downloader::finished);
        const QString file = out.filePath("aborted.bin");
        // The 30 s limit keeps the stalled transfer from timing out, so the canceled error below,
        // the same code a stall gives, comes from abort().
        QCOMPARE(d.run(&manager, host.url("stall.bin"), file, 30000), Downloader::OK);
        QTest::qWait(300);
        d.abort();
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(d.error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!QFile::exists(file));
    }

    void httpsSelfTest()
    {
        struct Case {
            const char* rel;
            bool trusted;
            int status;
            const char* last;
        };
        // The last field is how the third line of output begins. Of the five cases only the
        // trusted, complete download gives status 0; the endless one is stopped by the self-test's
        // own time limit.
        for (const Case& c : {Case{"data.bin", true, 0, "Get SUCCESS"}, Case{"data.bin", false, -1, "Err: "},
                              Case{"missing.bin", true, -1, "Err: "}, Case{"redirect.bin", true, -1, "Err: "},
                              Case{"endless.bin", true, -1, "HTTPS TEST FAILED, TIMEOUT"}}) {
            QString text;
            QTextStream stream(&text);
            // The default configuration does not know the test's CA, so the same address that
            // succeeds in the first case fails here.
            const QSslConfiguration config = c.trusted ? pki.tls() : QSslConfiguration::defaultConfiguration();
            QCOMPARE(Updater::httpsSelfTest(host.url(c.rel), stream, config), c.status);
            const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines[0], "Get: " + host.url(c.rel));
            // Both SSL facts are on one line with no break between them; that is why three lines
            // are expected and not four.
            QVERIFY2(lines[1].startsWith("ssl supported = 1ssl version   = "), qPrintable(lines[1]));
            QVERIFY2(lines[2].startsWith(c.last), qPrintable(lines[2]));
        }
        // Anything but an HTTPS address is refused before anything is sent.
        for (const QString& address : {QString("http://127.0.0.1:%1/data.bin").arg(host.httpPort),
                                       QString("127.0.0.1:%1/data.bin").arg(host.httpsPort), QString("data.bin")}) {
            QString text;
            QTextStream stream(&text);
            QCOMPARE(Updater::httpsSelfTest(address, stream, pki.tls()), -1);
            QVERIFY2(text.contains("\nErr: not an HTTPS address"), qPrintable(text));
            // The SSL line is printed for accepted addresses, so its absence shows that the
            // refusal came before that step.
            QVERIFY(!text.contains("ssl supported"));
        }
    }

    void checkSignSelfTestFails()
    {
        QString text;
        QTextStream stream(&text);
        // The check has to report failure through its status as well as in the text; the text is
        // compared whole, so an extra line would fail too.
        QVERIFY(Updater::checkSignSelfTest(stream) != 0);
        QCOMPARE(text, QString("Verifying signature of components\nCHECK SIGN: UNSUPPORTED\n"));
    }
};

QTEST_MAIN(DownloaderTest)
#include "downloader_test.moc"
