// The update check end to end against the local HTTPS host: the updater, its
// dialog and the sub-CA step that ends every check that was not cancelled.
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslKey>
#include <QStackedWidget>

#include <sys/stat.h>

#include "downloader.h"
#include "settings.h"
#include "subca.h"
#include "updater.h"
#include "updater_test.h"
#include "verifier.h"

namespace {

mode_t fileMode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QByteArray package(int size)
{
    QByteArray b("!<arch>\ndebian-binary   ");
    while (b.size() < size) b.append(char('0' + b.size() % 10));
    return b;
}

QByteArray manifestOf(const QByteArray& version, const QByteArray& installer, const QByteArray& element = "linVersion",
                      qint64 statedSize = 0)
{
    const QByteArray size = statedSize > 0 ? "  <linSize>" + QByteArray::number(statedSize) + "</linSize>\n" : "";
    return "<?xml version=\"1.0\"?>\n<KelManUpdate>\n  <" + element + ">" + version + "</" + element +
           ">\n  <linSha256>" + QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex() +
           "</linSha256>\n" + size + "</KelManUpdate>\n";
}

// The process's resident memory in KiB: now ("VmRSS") or its peak ("VmHWM").
qint64 memoryKiB(const char* field)
{
    const QByteArray status = uikit::readBytes("/proc/self/status");
    const int at = status.indexOf(QByteArray(field) + ":");
    if (at < 0) return -1;
    const int end = status.indexOf('\n', at);
    return status.mid(at + int(qstrlen(field)) + 1, end - at).trimmed().split(' ').value(0).toLongLong();
}

// The peak starts again from the present size.
void resetPeakMemory()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

}  // namespace

class FlowTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    updtest::Pki pki;
    updtest::Host host;
    int caseNo = 0;

    // One check's world: its settings, the updater and the sub-CA step, and what
    // they signalled.
    struct Check {
        std::unique_ptr<Settings> settings;
        std::unique_ptr<Updater> updater;
        std::unique_ptr<UpdaterSubCa> subCa;
        std::unique_ptr<QSignalSpy> ended, cancelled, available;
        std::unique_ptr<updtest::Watchdog> watchdog;
        QStringList opened;

        bool waitEnd(int ms = 30000)
        {
            QElapsedTimer t;
            t.start();
            while (ended->count() + cancelled->count() == 0 && t.elapsed() < ms) QTest::qWait(20);
            QTest::qWait(100);
            return ended->count() + cancelled->count() == 1;
        }
    };

    // The files of one case on the host: the manifest, its signature and the installer.
    QString publish(const QByteArray& manifest, const QByteArray& signature, const QByteArray& installer,
                    const QByteArray& installerMode = QByteArray(), const QByteArray& manifestMode = QByteArray(),
                    const QByteArray& signatureMode = QByteArray())
    {
        const QString dir = QString("case%1").arg(++caseNo);
        host.put(dir + "/KelManUpdate.xml", manifest, manifestMode);
        if (!signature.isNull()) host.put(dir + "/KelManUpdate.xml.sig", signature, signatureMode);
        const QVersionNumber v = QVersionNumber::fromString(Updater::manifestVersion(manifest));
        if (!installer.isNull()) host.put(dir + "/" + Updater::installerName(v), installer, installerMode);
        return host.url(dir + "/KelManUpdate.xml");
    }

    std::unique_ptr<Check> check(const QString& url, const QMap<QString, QVariant>& stored = {})
    {
        auto c = std::make_unique<Check>();
        c->settings = updtest::freshSettings(home.filePath("config.ini"), url, stored);
        c->updater = updtest::testUpdater(c->settings.get(), pki);
        Check* raw = c.get();
        c->updater->setInstallerOpener([raw](const QString& path) { raw->opened << path; });
        c->subCa = std::make_unique<UpdaterSubCa>(c->updater.get());
        connect(c->updater.get(), &Updater::finishedSig, c->subCa.get(), &UpdaterSubCa::run);
        c->ended = std::make_unique<QSignalSpy>(c->subCa.get(), &UpdaterSubCa::finishedSig);
        c->cancelled = std::make_unique<QSignalSpy>(c->updater.get(), &Updater::canceledByUser);
        c->available = std::make_unique<QSignalSpy>(c->updater.get(), &Updater::updateAvailable);
        c->watchdog = std::make_unique<updtest::Watchdog>(c->updater->popup());
        return c;
    }

    // Waits for the offer of a newer version in the pop-up.
    static bool offerShown(Check& c)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (c.updater->popup()->isVisible() && c.updater->popup()->contentWidget() == c.updater->form().pager &&
                c.updater->form().pager->currentIndex() == 0)
                return true;
            if (c.ended->count() + c.cancelled->count() > 0) return false;
            QTest::qWait(20);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(".config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(".cache")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(".local/share")));
        uikit::initResources();
        QVERIFY(pki.make());
        QVERIFY(host.start(pki));
    }

    void cleanup() { Popup::clearAnswers(); }

    // Silent checks: no pop-up, the silent time-out, and the verified outcome in
    // "updateAvailable".
    void versions_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("offered");
        const QByteArray pkg = package(3000);
        QTest::newRow("same version") << manifestOf("1.0.12.2306", pkg) << false << "";
        QTest::newRow("one more segment") << manifestOf("1.0.12.2306.1", pkg) << true << "1.0.12.2306.1";
        QTest::newRow("newer minor") << manifestOf("1.0.13", pkg) << true << "1.0.13";
        QTest::newRow("older") << manifestOf("1.0.12", pkg) << false << "";
        QTest::newRow("Version fallback") << manifestOf("1.1", pkg, "Version") << true << "1.1";
        QTest::newRow("empty linVersion, Version given")
            << QByteArray("<linVersion></linVersion>" + manifestOf("1.1", pkg, "Version")) << true << "1.1";
        QTest::newRow("unreadable") << manifestOf("soon", pkg) << false << "";
        QTest::newRow("other platform only") << manifestOf("9.9", pkg, "macVersion") << false << "";
    }
    void versions()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, newer);
        QFETCH(QString, offered);
        updtest::LogCapture log;
        auto c = check(publish(manifest, pki.signDigest(manifest), package(3000)), {{"updateAvailable", "true"}});
        c->updater->run(true);
        QVERIFY(c->waitEnd());
        QCOMPARE(c->ended->count(), 1);
        QCOMPARE(c->updater->isUpdateFound(), newer);
        QCOMPARE(c->settings->value("updateAvailable").toString(), QString(newer ? "true" : "false"));
        QCOMPARE(c->available->count(), 1);
        QCOMPARE(c->available->at(0).at(0).toBool(), newer);
        QCOMPARE(c->settings->value("silentTimeout").toInt(), Updater::kSilentTimeout);
        QCOMPARE(c->watchdog->unexpected, 0);
        QVERIFY(!c->updater->popup()->isVisible());
        if (newer) QCOMPARE(c->updater->newestVersion().toString(), offered);
        QCOMPARE(log.count("current version is up to date"), newer ? 0 : 1);
    }

    // An interactive check without update shows one message; a stored time-out of 0
    // is replaced by the default.
    void upToDateInteractive()
    {
        const QByteArray manifest = manifestOf("1.0.12", package(10));
        updtest::LogCapture log;
        auto c = check(publish(manifest, pki.signDigest(manifest), package(10)), {{"standardTimeout", 0}});
        Popup::answerNext(QDialogButtonBox::Close);
        c->updater->run(false);
        QVERIFY(c->waitEnd());
        QCOMPARE(c->ended->count(), 1);
        QCOMPARE(log.count("current version is up to date"), 1);
        QCOMPARE(c->settings->value("standardTimeout").toInt(), Updater::kStandardTimeout);
        QCOMPARE(c->watchdog->unexpected, 0);
    }

    // A manifest that cannot be fetched: exactly one message, the version-information one.
    void manifestUnreachable()
    {
        updtest::LogCapture log;
        auto c = check(host.url("nowhere/KelManUpdate.xml"), {{"updateAvailable", "true"}});
        Popup::answerNext(QDialogButtonBox::Close);
        c->updater->run(false);
        QVERIFY(c->waitEnd());
        QCOMPARE(log.exactly(" download failed"), 1);
        QCOMPARE(log.count("current version is up to date"), 0);
        QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
        QCOMPARE(c->watchdog->unexpected, 0);
    }

    // A manifest or signature that does not verify ends with the error only: no "up
    // to date" after it, and "updateAvailable" is left as it was.
    void badSignature_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("logged");
        const QByteArray m = manifestOf("1.0.13", package(10));
        QByteArray flipped = pki.signDigest(m);
        flipped[20] = char(flipped[20] ^ 0x40);
        QByteArray tampered = m;
        tampered.replace("1.0.13", "1.0.19");
        QTest::newRow("tampered manifest") << tampered << pki.signDigest(m) << "Verify version file failed!, err: 0";
        QTest::newRow("tampered signature") << m << flipped << "Verify version file failed!, err: 0";
        QTest::newRow("signature over the raw manifest")
            << m << pki.signRaw(m) << "Verify version file failed!, err: 0";
        QTest::newRow("no signature file") << m << QByteArray() << "File with extension .xml.sig download failed";
        const QByteArray noDigest = "<linVersion>1.0.13</linVersion>";
        QTest::newRow("signed manifest without installer digest")
            << noDigest << pki.signDigest(noDigest) << "Verified manifest carries no installer digest";
        // No version is believed before the signature: an old one unsigned or
        // badly signed never makes the check say "up to date".
        const QByteArray old = manifestOf("1.0.11", package(10));
        QTest::newRow("older version, no signature file")
            << old << QByteArray() << "File with extension .xml.sig download failed";
        QByteArray oldFlipped = pki.signDigest(old);
        oldFlipped[20] = char(oldFlipped[20] ^ 0x40);
        QTest::newRow("older version, bad signature") << old << oldFlipped << "Verify version file failed!, err: 0";
        QTest::newRow("same version, signed by another key")
            << manifestOf("1.0.12.2306", package(10)) << pki.signDigest(manifestOf("1.0.12.2306", package(10)), "pss")
            << "Verify version file failed!, err: 0";
    }
    void badSignature()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(QString, logged);
        for (bool silent : {false, true}) {
            qInfo() << "silent check:" << silent;
            updtest::LogCapture log;
            const QString url = publish(manifest, signature.isEmpty() ? QByteArray() : signature, package(10));
            auto c = check(url, {{"updateAvailable", "true"}});
            if (!silent) Popup::answerNext(QDialogButtonBox::Close);
            c->updater->run(silent);
            QVERIFY(c->waitEnd());
            QCOMPARE(c->ended->count(), 1);
            QVERIFY(c->updater->hasFailed());
            QVERIFY(!c->updater->isUpdateFound());
            QCOMPARE(log.count(logged), 1);
            QCOMPARE(log.count("current version is up to date"), 0);
            QCOMPARE(log.exactly(" download failed"), 0);
            QCOMPARE(c->available->count(), 0);
            QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
            QCOMPARE(c->watchdog->unexpected, 0);
        }
    }

    // From the offer to the package tool: only a package whose SHA-256 is the signed
    // one is handed over; any failed download leaves nothing behind.
    void installer_data()
    {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<qint64>("stated");
        const QByteArray pkg = package(60000);
        QByteArray other = pkg;
        other[500] = 'X';
        QTest::newRow("verified package")
            << pkg << QByteArray() << true << "New version is ready to install" << qint64(0);
        QTest::newRow("slow but moving") << pkg << QByteArray("slow 10 600") << true
                                         << "New version is ready to install" << qint64(0);
        QTest::newRow("wrong digest") << other << QByteArray() << false << "Installer digest does not match"
                                      << qint64(0);
        QTest::newRow("stalls") << pkg << QByteArray("stall") << false << "Unable to download current version installer"
                                << qint64(0);
        QTest::newRow("redirected to HTTP")
            << pkg << QByteArray("redirect") << false << "Unable to download current version installer" << qint64(0);
        QTest::newRow("size stated, verified package")
            << pkg << QByteArray() << true << "New version is ready to install" << qint64(pkg.size());
        QTest::newRow("larger than the stated size")
            << pkg + "more" << QByteArray() << false
            << "Unable to download current version installer: the download is larger than 60000 bytes"
            << qint64(pkg.size());
        QTest::newRow("endless, size stated")
            << pkg << QByteArray("endless") << false
            << "Unable to download current version installer: the download is larger than 60000 bytes"
            << qint64(pkg.size());
    }
    void installer()
    {
        QFETCH(QByteArray, served);
        QFETCH(QByteArray, mode);
        QFETCH(bool, good);
        QFETCH(QString, logged);
        QFETCH(qint64, stated);
        const QByteArray pkg = package(60000);
        const QByteArray manifest = manifestOf("1.0.13", pkg, "linVersion", stated);
        updtest::LogCapture log;
        auto c = check(publish(manifest, pki.signDigest(manifest), served, mode), {{"standardTimeout", 3000}});
        c->updater->run(false);
        QVERIFY(offerShown(*c));
        QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
        QVERIFY(c->updater->form().lVersionVal->text().endsWith("1.0.12.2306"));
        QVERIFY(c->updater->form().lActualVersionVal->text().endsWith("1.0.13"));
        Popup::answerNext(good ? QDialogButtonBox::Yes : QDialogButtonBox::Close);
        c->updater->form().bDownload->click();
        QVERIFY(c->waitEnd());
        QCOMPARE(c->ended->count(), 1);
        QCOMPARE(log.count(logged), 1);
        QCOMPARE(log.count("current version is up to date"), 0);
        QCOMPARE(c->watchdog->unexpected, 0);
        const QString path = c->updater->installerPath();
        QCOMPARE(QFileInfo(path).fileName(), QString("kelvanor_1.0.13_amd64.deb"));
        QCOMPARE(QFileInfo(path).absolutePath(), c->updater->downloadFolder());
        QCOMPARE(fileMode(c->updater->downloadFolder()), mode_t(0700));
        if (good) {
            QCOMPARE(c->opened, QStringList{path});
            QCOMPARE(updtest::readBytes(path), pkg);
            QCOMPARE(fileMode(path), mode_t(0600));
            // The next check drops the folder of the earlier package.
            const QString folder = c->updater->downloadFolder();
            c->ended->clear();
            c->updater->run(true);
            QVERIFY(c->waitEnd());
            QVERIFY(!QFileInfo::exists(folder));
        } else {
            QVERIFY(c->opened.isEmpty());
            QVERIFY(c->updater->hasFailed());
            QVERIFY(QDir(c->updater->downloadFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        }
    }

    // Closing the dialog ends the check with canceledByUser alone: no sub-CA step,
    // no message, nothing downloaded after it.
    void cancel_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("while connecting") << "connecting";
        QTest::newRow("during the manifest download") << "manifest";
        QTest::newRow("at the offer") << "offer";
        QTest::newRow("during the installer download") << "installer";
    }
    void cancel()
    {
        QFETCH(QString, when);
        const QByteArray pkg = package(60000);
        const QByteArray manifest = manifestOf("1.0.13", pkg);
        updtest::LogCapture log;
        const QString url =
            publish(manifest, pki.signDigest(manifest), pkg, "stall", when == "manifest" ? "stall" : "");
        auto c = check(url);
        c->updater->run(false);
        if (when == "manifest") QVERIFY(host.waitForRequest(url));
        if (when == "offer" || when == "installer") QVERIFY(offerShown(*c));
        if (when == "installer") {
            c->updater->form().bDownload->click();
            QTest::qWait(500);
            c->updater->form().bCloseDownload->click();
        } else if (when == "offer") {
            c->updater->form().bCancel->click();
        } else {
            c->updater->popup()->form().bClose->click();
        }
        QVERIFY(c->waitEnd());
        QTest::qWait(Updater::kDelayMs + 500);
        QCOMPARE(c->cancelled->count(), 1);
        QCOMPARE(c->ended->count(), 0);
        QVERIFY(c->updater->isCancelled());
        QCOMPARE(log.count("current version is up to date"), 0);
        QCOMPARE(log.exactly(" download failed"), 0);
        QCOMPARE(c->watchdog->unexpected, 0);
        QVERIFY(!c->updater->popup()->isVisible());
        if (when == "connecting") QCOMPARE(log.count("get \""), 0);
        if (when == "installer") QVERIFY(!QFileInfo::exists(c->updater->installerPath()));
    }

    // A hostile update host: each answer ends the check within its deadline with a
    // message, costs a bounded amount of memory, and never yields "up to date" nor
    // touches the "update available" of an earlier verified check.
    void hostileHost_data()
    {
        QTest::addColumn<QByteArray>("manifestMode");
        QTest::addColumn<bool>("withSignature");
        QTest::addColumn<QByteArray>("signatureMode");
        QTest::addColumn<QString>("logged");
        const QByteArray none;
        QTest::newRow("endless manifest")
            << QByteArray("endless") << true << none << "manifest download failed: the download is larger than";
        QTest::newRow("gzip bomb as manifest")
            << QByteArray("gzip 256") << true << none << "Verify version file failed!, err: 0";
        QTest::newRow("manifest one byte a second")
            << QByteArray("slow 400 1000") << true << none << "manifest download failed: the download did not end";
        QTest::newRow("old version, unsigned")
            << none << false << none << "File with extension .xml.sig download failed";
        QTest::newRow("endless signature") << none << true << QByteArray("endless")
                                           << "File with extension .xml.sig download failed: the download is larger";
        QTest::newRow("signature one byte a second")
            << none << true << QByteArray("slow 256 1000")
            << "File with extension .xml.sig download failed: the download did not end";
    }
    void hostileHost()
    {
        QFETCH(QByteArray, manifestMode);
        QFETCH(bool, withSignature);
        QFETCH(QByteArray, signatureMode);
        QFETCH(QString, logged);
        const int timeoutMs = 3000;
        const QByteArray manifest = manifestOf("1.0.11", package(10));
        const QString url = publish(manifest, withSignature ? pki.signDigest(manifest) : QByteArray(), package(10),
                                    QByteArray(), manifestMode, signatureMode);
        // The host makes a gzip bomb once, which takes a while: not within a deadline.
        if (manifestMode.startsWith("gzip")) {
            Downloader warm;
            warm.setSslConfiguration(pki.tls());
            QNetworkAccessManager manager;
            QSignalSpy done(&warm, &Downloader::finished);
            QCOMPARE(warm.run(&manager, url, QString(), 60000), Downloader::OK);
            QVERIFY(done.wait(60000));
        }
        // Silent, the check's own memory is measured (a pop-up's drawing would count
        // under the sanitizer's quarantine); shown, the message is answered.
        for (const bool silent : {true, false}) {
            qInfo() << "silent check:" << silent;
            updtest::LogCapture log;
            auto c =
                check(url, {{"updateAvailable", "true"}, {silent ? "silentTimeout" : "standardTimeout", timeoutMs}});
            QTest::qWait(100);
            resetPeakMemory();
            const qint64 startKiB = memoryKiB("VmRSS");
            QVERIFY(startKiB > 0);
            if (!silent) Popup::answerNext(QDialogButtonBox::Close);
            QElapsedTimer t;
            t.start();
            c->updater->run(silent);
            QVERIFY(c->waitEnd());
            // The manifest and the signature have one time-out each in all.
            const qint64 bound = Updater::kDelayMs + 2 * timeoutMs + 2000;
            QVERIFY2(t.elapsed() < bound, qPrintable(QString("%1 ms").arg(t.elapsed())));
            if (silent) {
                const qint64 grownKiB = memoryKiB("VmHWM") - startKiB;
                std::printf("peak memory above the start: %lld KiB\n", static_cast<long long>(grownKiB));
                QVERIFY2(grownKiB < 64 * 1024, qPrintable(QString("%1 KiB").arg(grownKiB)));
            }
            QCOMPARE(c->ended->count(), 1);
            QCOMPARE(log.count(logged), 1);
            QCOMPARE(log.count("current version is up to date"), 0);
            QCOMPARE(c->available->count(), 0);
            QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
            QCOMPARE(c->watchdog->unexpected, 0);
        }
    }

    void subCaCertificates()
    {
        Settings settings(home.filePath("subca.ini"));
        Updater updater(nullptr, &settings);
        UpdaterSubCa sub(&updater);
        QVERIFY(sub.listAddress().isEmpty());
        QVERIFY(sub.certsDirectory().endsWith("certs/"));
        sub.setRoot(pki.file("root.pem"));
        QVERIFY(sub.acceptCert(pki.der("subca"), "subca.der"));
        QVERIFY(!sub.acceptCert(pki.der("notca"), "notca.der"));
        QVERIFY(!sub.acceptCert(pki.der("expired"), "expired.der"));
    }

    void builtinCertificates()
    {
        // The resources chosen at build time: the manifest certificate checks
        // manifests (an RSA key, SHA-256), the root is a CA over EC P-384.
        QSslCertificate manifest(Updater::builtinManifestCertificate(), QSsl::Pem);
        QVERIFY(!manifest.isNull());
        QCOMPARE(manifest.publicKey().algorithm(), QSsl::Rsa);
        QCOMPARE(manifest.publicKey().length(), 2048);
        QSslCertificate root(Updater::builtinSubCaRoot(), QSsl::Pem);
        QVERIFY(!root.isNull());
        QCOMPARE(root.publicKey().algorithm(), QSsl::Ec);
        QCOMPARE(Verifier::verifyBuf("x", "not a signature", Updater::builtinManifestCertificate()), 0);
    }
};

QTEST_MAIN(FlowTest)
#include "flow_test.moc"
