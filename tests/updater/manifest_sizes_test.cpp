// A newer release is offered only when its signed manifest states the size of both
// packages: the size is what bounds each package's download (the bytes kept and the
// time it may take). Against the local HTTPS host, silent and interactive checks.
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

#include "settings.h"
#include "subca.h"
#include "updater.h"
#include "updater_test.h"

namespace {

// Hashes 1000 copies of one character, so each tag yields its own well-formed 64-digit digest. The
// length matches the "1000" used as the valid size in the rows below. This test puts no package on
// the host, only manifests and their signatures.
QByteArray hexDigest(char tag)
{
    return QCryptographicHash::hash(QByteArray(1000, tag), QCryptographicHash::Sha256).toHex();
}

// A manifest of version 1.0.13 with both packages' digests and the given size texts
// (a null size: no element).
QByteArray manifest(const QByteArray& pkcs11Size, const QByteArray& desktopSize)
{
    QByteArray m = "<KelManUpdate>\n  <linVersion>1.0.13</linVersion>\n";
    m += "  <linPkcs11Sha256>" + hexDigest('p') + "</linPkcs11Sha256>\n";
    // Null and empty differ here: a default-constructed QByteArray drops the element, while "" is
    // empty but not null and writes an element with no text. The rows "the module package's
    // missing" and "empty" depend on this.
    if (!pkcs11Size.isNull()) m += "  <linPkcs11Size>" + pkcs11Size + "</linPkcs11Size>\n";
    m += "  <linDesktopSha256>" + hexDigest('d') + "</linDesktopSha256>\n";
    if (!desktopSize.isNull()) m += "  <linDesktopSize>" + desktopSize + "</linDesktopSize>\n";
    return m + "</KelManUpdate>\n";
}

}  // namespace

// Each data row runs twice, silent then interactive, with a fresh updater reading a freshly signed
// manifest from the shared host. Keys and host are set up once, and the host needs the keys made
// first.
class ManifestSizesTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    updtest::Pki pki;
    updtest::Host host;
    // Counts runs, not rows, so every run gets its own directory on the host: the first row uses
    // case1 and case2.
    int caseNo = 0;

private slots:
    void initTestCase()
    {
        // Home and the XDG directories point into the temporary directory before any settings or
        // updater exist, keeping the user's own files out of the test.
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(".config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(".local/share")));
        uikit::initResources();
        QVERIFY(pki.make());
        QVERIFY(host.start(pki));
    }
    // Runs after every row, even a failed one, so an answer queued but never used can't reach the
    // next row's popup.
    void cleanup() { Popup::clearAnswers(); }

    void sizes_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("refusal");  // empty: offered
        const QByteArray none;
        const QString pkcs11 = "Verified manifest states no size for kelvanor-pkcs11 (linPkcs11Size): not offered";
        const QString desktop = "Verified manifest states no size for kelvanor-desktop (linDesktopSize): not offered";
        QTest::newRow("both stated") << manifest("1000", "1000") << QString();
        // With both sizes absent only the pkcs11 message is expected, and exactly once.
        QTest::newRow("neither stated") << manifest(none, none) << pkcs11;
        QTest::newRow("the desktop package's missing") << manifest("1000", none) << desktop;
        QTest::newRow("the module package's missing") << manifest(none, "1000") << pkcs11;
        QTest::newRow("empty") << manifest("", "1000") << pkcs11;
        QTest::newRow("zero") << manifest("1000", "0") << desktop;
        QTest::newRow("not a number") << manifest("1000", "12k") << desktop;
        QTest::newRow("negative") << manifest("-5", "1000") << pkcs11;
        // One byte over the limit: 536870912 + 1 = 536870913.
        QTest::newRow("above 512 MiB") << manifest("1000", QByteArray::number((qint64(512) << 20) + 1)) << desktop;
    }
    void sizes()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, refusal);
        for (bool silent : {true, false}) {
            qInfo() << "silent check:" << silent;
            const QString dir = QString("case%1").arg(++caseNo);
            host.put(dir + "/KelManUpdate.xml", manifest);
            // Signed over the exact bytes served, so a refusal comes from the size and not from a
            // bad signature.
            host.put(dir + "/KelManUpdate.xml.sig", pki.signDigest(manifest));
            auto settings = updtest::freshSettings(home.filePath("config.ini"), host.url(dir + "/KelManUpdate.xml"),
                                                   {{"updateAvailable", "false"}});
            auto updater = updtest::testUpdater(settings.get(), pki);
            UpdaterSubCa subCa(updater.get());
            connect(updater.get(), &Updater::finishedSig, &subCa, &UpdaterSubCa::run);
            // The spies and the log capture must exist before run(), or early signals and messages
            // would be missed.
            QSignalSpy ended(&subCa, &UpdaterSubCa::finishedSig);
            QSignalSpy cancelled(updater.get(), &Updater::canceledByUser);
            updtest::Watchdog watchdog(updater->popup());
            updtest::LogCapture log;
            const bool offered = refusal.isEmpty();
            // Queued before run() because the notice appears during the check.
            if (!silent && !offered) Popup::answerNext(QDialogButtonBox::Close);  // the signature notice
            updater->run(silent);
            if (offered && !silent) {
                // The offer waits for the user; closing it ends the check.
                QTRY_VERIFY_WITH_TIMEOUT(updater->popup()->isVisible() &&
                                             updater->popup()->contentWidget() ==
                                                 static_cast<QWidget*>(updater->form().pager),
                                         20000);
                updater->form().bCancel->click();
            }
            // A check ends either through the sub-CA step or by the user's cancel, so the two
            // counts must add up to one.
            QTRY_COMPARE_WITH_TIMEOUT(ended.count() + cancelled.count(), 1, 30000);
            QCOMPARE(updater->isUpdateFound(), offered);
            QCOMPARE(updater->hasFailed(), !offered);
            QCOMPARE(settings->value("updateAvailable").toString(), QString(offered ? "true" : "false"));
            if (!offered) QCOMPARE(log.exactly(refusal), 1);
            // A refused release must not be reported as no newer release.
            QCOMPARE(log.count("current version is up to date"), 0);
            QCOMPARE(watchdog.unexpected, 0);
        }
    }
};

QTEST_MAIN(ManifestSizesTest)
#include "manifest_sizes_test.moc"
