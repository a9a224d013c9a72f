// The update check end to end against the local HTTPS host: the updater, its
// dialog and the sub-CA step that ends every check that was not cancelled.
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslKey>
#include <QStackedWidget>
#include <QTranslator>

#include <sys/stat.h>

#include "downloader.h"
#include "settings.h"
#include "subca.h"
#include "updater.h"
#include "updater_test.h"
#include "verifier.h"

namespace {

// lstat looks at the entry itself, so a link put in place of a file or folder would show its own
// mode and not that of its target. The mask keeps the permission bits with setuid, setgid and
// sticky, and drops the file type. A path that cannot be read gives 0, which fails the comparisons
// with 0700 and 0600.
mode_t fileMode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The tag is the one byte that sets the two packages of a release apart when they have the same
// length. The fixed head is 24 bytes and the tag makes 25, so a smaller size is not honoured:
// release(10) gives two packages of 25 bytes, different in the tag alone. The filler depends on
// the position only, so the same arguments give the same bytes in a data function and in its test.
QByteArray package(int size, char tag)
{
    QByteArray b("!<arch>\ndebian-binary   ");
    b.append(tag);
    while (b.size() < size) b.append(char('0' + b.size() % 10));
    return b;
}

// The two packages of a release, in the updater's order (kelvanor-pkcs11,
// kelvanor-desktop); a null entry is a package the host does not have.
using Release = QList<QByteArray>;
// The sizes differ by 7 so that a mix-up of the two packages shows in the sizes too:
// release(60000) gives 60000 and 60007 bytes, the two limits the installer rows expect in the log.
Release release(int size)
{
    return {package(size, 'p'), package(size + 7, 'd')};
}

// Lower-case hex, 64 characters. The same form goes into the manifests and is compared with the
// output of sha256sum in installerHandover.
QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A manifest as the release script writes it: each package's digest and its size.
QByteArray manifestOf(const QByteArray& version, const Release& packages, const QByteArray& element = "linVersion")
{
    // The version's element is a parameter so that a test can leave out "linVersion" and give the
    // version under another name, while the digests and sizes stay those of the Linux packages.
    QByteArray m = "<?xml version=\"1.0\"?>\n<KelManUpdate>\n  <" + element + ">" + version + "</" + element + ">\n";
    // The order has to match that of Release, because the same index picks the name and the
    // package.
    const char* names[] = {"Pkcs11", "Desktop"};
    for (int i = 0; i < 2; ++i) {
        // Digest and size come from the packages passed in, not from what the host serves. A test
        // can therefore sign a manifest for one release and publish other bytes under it.
        m += "  <lin" + QByteArray(names[i]) + "Sha256>" + sha256Hex(packages[i]) + "</lin" + names[i] + "Sha256>\n";
        m += "  <lin" + QByteArray(names[i]) + "Size>" + QByteArray::number(packages[i].size()) + "</lin" + names[i] +
             "Size>\n";
    }
    return m + "</KelManUpdate>\n";
}

// The manifest of a release before the split: one package, named by "linSha256".
QByteArray singlePackageManifest(const QByteArray& version, const QByteArray& installer)
{
    return "<KelManUpdate>\n  <linVersion>" + version + "</linVersion>\n  <linSha256>" + sha256Hex(installer) +
           "</linSha256>\n  <linSize>" + QByteArray::number(installer.size()) + "</linSize>\n</KelManUpdate>\n";
}

// A Debian package of that name and version made by dpkg-deb, under the name
// package.sh gives it (<name>_<version>_amd64.deb), with some payload.
bool makeDeb(const QString& folder, const QString& name, const QString& version, const QByteArray& depends = {})
{
    // The package tree is built in a folder of its own that goes away on return, so the target
    // folder gets nothing but the finished .deb. releaseScript relies on that when it compares the
    // folder's entries.
    QTemporaryDir root;
    const QString doc = root.filePath("usr/share/doc/" + name);
    if (!QDir().mkpath(root.filePath("DEBIAN")) || !QDir().mkpath(doc)) return false;
    const QByteArray control = "Package: " + name.toUtf8() + "\nVersion: " + version.toUtf8() +
                               "\nArchitecture: amd64\n" + (depends.isEmpty() ? "" : "Depends: " + depends + "\n") +
                               "Maintainer: Test <test@example.invalid>\n"
                               "Description: a package of the release script's test\n";
    // Character 9 is the first one after "kelvanor-", so the payload's tag is 'p' for
    // kelvanor-pkcs11 and 'd' for kelvanor-desktop, as in release(). A name needs at least ten
    // characters for this.
    if (!uikit::writeBytes(root.filePath("DEBIAN/control"), control) ||
        !uikit::writeBytes(doc + "/payload", package(20000, name.at(9).toLatin1())))
        return false;
    QProcess dpkg;
    dpkg.setProcessChannelMode(QProcess::ForwardedChannels);
    // With --root-owner-group the packed files belong to root although the test runs as an
    // ordinary user. A dpkg-deb that does not start, takes over a minute, crashes or exits with
    // another code than 0 makes the function return false.
    dpkg.start("dpkg-deb",
               {"--root-owner-group", "--build", root.path(), folder + "/" + name + "_" + version + "_amd64.deb"});
    return dpkg.waitForFinished(60000) && dpkg.exitStatus() == QProcess::NormalExit && dpkg.exitCode() == 0;
}

// Hidden and system entries are listed too, so a partial file under a dotted name or a dangling
// link counts as something left behind. The list comes sorted by name, which lets releaseScript
// compare it with a fixed list. A folder that does not exist gives an empty list as well.
QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
}

// The process's resident memory in KiB: now ("VmRSS") or its peak ("VmHWM").
qint64 memoryKiB(const char* field)
{
    // A line of this file reads like "VmRSS:   12345 kB". The text after the colon is trimmed and
    // its first word taken, here 12345. A field that is not there gives -1, which the check for a
    // positive start value in hostileHost catches.
    const QByteArray status = uikit::readBytes("/proc/self/status");
    const int at = status.indexOf(QByteArray(field) + ":");
    if (at < 0) return -1;
    const int end = status.indexOf('\n', at);
    return status.mid(at + int(qstrlen(field)) + 1, end - at).trimmed().split(' ').value(0).toLongLong();
}

// The peak starts again from the present size.
void resetPeakMemory()
{
    // On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. If the file
    // cannot be opened nothing is reset, and the peak read later also covers what earlier tests
    // used.
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

}  // namespace

// The host and the keys live as long as the test object and serve all its tests, while each check
// gets its own settings, updater and spies from check(). A test usually goes through publish(),
// check(), Updater::run() and waitEnd(), and then compares the signals, the log, the stored
// settings and the files.
class FlowTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    // Filled once in initTestCase. The host's TLS, the manifest signatures and the updater under
    // test all draw on it, so they fit together.
    updtest::Pki pki;
    // Started once for all tests. What put() stores is served below the address url() gives, and
    // its request log is what requested() searches.
    updtest::Host host;
    // Counted up by each publish(), so no two cases share a folder and the request log of an
    // earlier case cannot answer for a later one.
    int caseNo = 0;

    // One check's world: its settings, the updater and the sub-CA step, and what
    // they signalled.
    struct Check {
        // The members are destroyed in reverse order: the watchdog and the spies first, then the
        // sub-CA step, the updater and last the settings. The updater is built on the settings'
        // raw pointer and the sub-CA step on the updater's, so each has to be declared after what
        // it points to.
        std::unique_ptr<Settings> settings;
        std::unique_ptr<Updater> updater;
        std::unique_ptr<UpdaterSubCa> subCa;
        // "ended" watches the sub-CA step's signal, not the updater's, so a check counts as ended
        // once that last step is through. "cancelled" and "available" watch the updater itself.
        std::unique_ptr<QSignalSpy> ended, cancelled, available;
        std::unique_ptr<updtest::Watchdog> watchdog;
        // One entry for each call of the installer opener, so two packages handed over together
        // are one list of two paths, and two separate calls would be two lists.
        QList<QStringList> opened;

        // True when the check gave exactly one of its two endings, once. Reaching the time limit
        // leaves the sum at 0 and returns false. A second run on the same Check needs the "ended"
        // spy cleared first, as the old signal would stop the wait at once.
        bool waitEnd(int ms = 30000)
        {
            QElapsedTimer t;
            t.start();
            while (ended->count() + cancelled->count() == 0 && t.elapsed() < ms) QTest::qWait(20);
            // The extra 100 ms give a second ending time to arrive. A check that signals both its
            // end and a cancellation, or its end twice, then has a sum of 2 and fails.
            QTest::qWait(100);
            return ended->count() + cancelled->count() == 1;
        }
    };

    // The files of one case on the host: the manifest, its signature and the
    // packages (each with its own mode, in the release's order).
    QString publish(const QByteArray& manifest, const QByteArray& signature, const Release& packages,
                    const QList<QByteArray>& packageModes = {}, const QByteArray& manifestMode = QByteArray(),
                    const QByteArray& signatureMode = QByteArray())
    {
        // The first case is "case1", the next "case2", and so on. The manifest, the signature and
        // the packages share this folder, as the updater looks for the others beside the manifest.
        const QString dir = QString("case%1").arg(++caseNo);
        host.put(dir + "/KelManUpdate.xml", manifest, manifestMode);
        // A null signature means that the host has no .sig file at all, which is another case than
        // a file with wrong content.
        if (!signature.isNull()) host.put(dir + "/KelManUpdate.xml.sig", signature, signatureMode);
        // The packages' names carry the version read from the manifest, by the updater's own
        // function, so both sides agree on the name: 1.0.13 gives kelvanor-pkcs11_1.0.13_amd64.deb
        // for the first.
        const QVersionNumber v = QVersionNumber::fromString(Updater::manifestVersion(manifest));
        // A null package is left out, so the host does not have it. packageModes may be shorter
        // than the packages: value(i) gives an empty mode past its end, so {"redirect"} changes
        // the first package and leaves the second as it is.
        for (int i = 0; i < packages.size(); ++i)
            if (!packages[i].isNull())
                host.put(dir + "/" + Updater::packageFileName(i, v), packages[i], packageModes.value(i));
        return host.url(dir + "/KelManUpdate.xml");
    }

    // Whether the host was asked for a file of a case (the address's folder).
    bool requested(const QString& manifestUrl, const QString& name) const
    {
        const QString path = QUrl(manifestUrl).path();
        // The pattern runs from the opening quote of the request to the space after the path. That
        // closing space matters: without it a search for KelManUpdate.xml would also match a
        // request for KelManUpdate.xml.sig.
        const QByteArray line = "\"GET " + path.left(path.lastIndexOf('/') + 1).toUtf8() + name.toUtf8() + " ";
        return updtest::readBytes(host.root.filePath("requests.log")).contains(line);
    }

    // recordInstaller: the packages handed over are recorded in `opened`; else they
    // go to the installer the updater finds.
    std::unique_ptr<Check> check(const QString& url, const QMap<QString, QVariant>& stored = {},
                                 bool recordInstaller = true)
    {
        auto c = std::make_unique<Check>();
        c->settings = updtest::freshSettings(home.filePath("config.ini"), url, stored);
        c->updater = updtest::testUpdater(c->settings.get(), pki);
        // The opener keeps this raw pointer. It stays good after the return because moving the
        // unique_ptr moves the pointer and not the Check itself.
        Check* raw = c.get();
        if (recordInstaller) c->updater->setInstallerOpener([raw](const QStringList& paths) { raw->opened << paths; });
        c->subCa = std::make_unique<UpdaterSubCa>(c->updater.get());
        // This links the two stages: the updater's end starts the sub-CA step, whose own end is
        // the one the tests wait for. A cancelled check does not come this way, which is what
        // cancel() verifies.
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
        // The offer is up when the pop-up is visible, holds the pager as its content and the pager
        // is on page 0. All three are needed, since the same pop-up also shows messages and the
        // pager has other pages.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (c.updater->popup()->isVisible() && c.updater->popup()->contentWidget() == c.updater->form().pager &&
                c.updater->form().pager->currentIndex() == 0)
                return true;
            // A check that has already ended or was cancelled will not offer anything more, so the
            // wait stops here instead of running through its 20 seconds.
            if (c.ended->count() + c.cancelled->count() > 0) return false;
            QTest::qWait(20);
        }
        return false;
    }

    // An interactive check up to the offer, "Aktualizuj" clicked, the next message
    // (the install question or a failure) answered; true when the check ended.
    static bool takeOffer(Check& c, QDialogButtonBox::StandardButton answer)
    {
        c.updater->run(false);
        if (!offerShown(c)) return false;
        // The answer is queued before the click, so that it is there however soon the next message
        // opens, even from within the click itself.
        Popup::answerNext(answer);
        c.updater->form().bDownload->click();
        return c.waitEnd();
    }

private slots:
    // Runs once before the tests; a failure here keeps them from running. The keys come first
    // because the host is started with them.
    void initTestCase()
    {
        // Home and the XDG folders point into the temporary folder, so settings, caches and
        // certificates that follow these variables stay out of the account of whoever runs the
        // suite. It has to happen before the first Settings or Updater is made.
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(".config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(".cache")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(".local/share")));
        uikit::initResources();
        QVERIFY(pki.make());
        QVERIFY(host.start(pki));
    }

    // Runs after each row, also after a failed one. An answer that no message took would otherwise
    // remain queued and answer a message of the next row.
    void cleanup() { Popup::clearAnswers(); }

    // Silent checks: no pop-up, the silent time-out, and the verified outcome in
    // "updateAvailable".
    void versions_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("offered");
        const Release pkg = release(3000);
        // The installed version is 1.0.12.2306 throughout, as the offer's labels show in
        // installer(). Versions compare segment by segment and a longer one with the same
        // beginning is the newer, so 1.0.12.2306.1 is offered while 1.0.12 is older.
        QTest::newRow("same version") << manifestOf("1.0.12.2306", pkg) << false << "";
        QTest::newRow("one more segment") << manifestOf("1.0.12.2306.1", pkg) << true << "1.0.12.2306.1";
        QTest::newRow("newer minor") << manifestOf("1.0.13", pkg) << true << "1.0.13";
        QTest::newRow("older") << manifestOf("1.0.12", pkg) << false << "";
        QTest::newRow("Version fallback") << manifestOf("1.1", pkg, "Version") << true << "1.1";
        // An element that is present but empty must not hide the version given further on in
        // "Version".
        QTest::newRow("empty linVersion, Version given")
            << QByteArray("<linVersion></linVersion>" + manifestOf("1.1", pkg, "Version")) << true << "1.1";
        // A version that cannot be read counts as no update: the check ends as up to date and
        // stores "false", just like one with the same version.
        QTest::newRow("unreadable") << manifestOf("soon", pkg) << false << "";
        // 9.9 would be far newer, but it is given for another platform, so it must not lead to an
        // offer here.
        QTest::newRow("other platform only") << manifestOf("9.9", pkg, "macVersion") << false << "";
    }
    void versions()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, newer);
        QFETCH(QString, offered);
        updtest::LogCapture log;
        // The setting starts as "true", so the rows without an update prove that a verified check
        // writes "false" and does not merely leave the value alone.
        auto c = check(publish(manifest, pki.signDigest(manifest), release(3000)), {{"updateAvailable", "true"}});
        c->updater->run(true);
        QVERIFY(c->waitEnd());
        QCOMPARE(c->ended->count(), 1);
        QCOMPARE(c->updater->isUpdateFound(), newer);
        QCOMPARE(c->settings->value("updateAvailable").toString(), QString(newer ? "true" : "false"));
        QCOMPARE(c->available->count(), 1);
        QCOMPARE(c->available->at(0).at(0).toBool(), newer);
        // No silent time-out was stored, so the value read here is the default which the check
        // itself has written.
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
        const QByteArray manifest = manifestOf("1.0.12", release(10));
        updtest::LogCapture log;
        // The stored 0 must not be used as it stands; the default in the settings after the check
        // shows that it was replaced.
        auto c = check(publish(manifest, pki.signDigest(manifest), release(10)), {{"standardTimeout", 0}});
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
        // Nothing is ever published under "nowhere", so the host has no such file. The stored
        // "true" must survive, because a failed check has learned nothing about versions.
        auto c = check(host.url("nowhere/KelManUpdate.xml"), {{"updateAvailable", "true"}});
        Popup::answerNext(QDialogButtonBox::Close);
        c->updater->run(false);
        QVERIFY(c->waitEnd());
        // The whole message has to match here. The one for a missing signature, "File with
        // extension .xml.sig download failed", ends in the same words and would be counted by a
        // search for a part.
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
        const QByteArray m = manifestOf("1.0.13", release(10));
        // One flipped bit in byte 20 spoils the signature but keeps its length, so it is the
        // verification that has to refuse it and not a look at the size.
        QByteArray flipped = pki.signDigest(m);
        flipped[20] = char(flipped[20] ^ 0x40);
        QByteArray tampered = m;
        // Only the version changes, to a newer one of equal length. The signature stays that of
        // the 1.0.13 manifest, so nothing but the signature check stands between this manifest and
        // an offer.
        tampered.replace("1.0.13", "1.0.19");
        QTest::newRow("tampered manifest") << tampered << pki.signDigest(m) << "Verify version file failed!, err: 0";
        QTest::newRow("tampered signature") << m << flipped << "Verify version file failed!, err: 0";
        // Made with the right key, but over the manifest's bytes and not over their digest, which
        // is the form the updater accepts.
        QTest::newRow("signature over the raw manifest")
            << m << pki.signRaw(m) << "Verify version file failed!, err: 0";
        QTest::newRow("no signature file") << m << QByteArray() << "File with extension .xml.sig download failed";
        // The signature is good here, so the check gets past it and must stop at the next step,
        // the search for the packages' digests.
        const QByteArray noDigest = "<linVersion>1.0.13</linVersion>";
        QTest::newRow("signed manifest without installer digest")
            << noDigest << pki.signDigest(noDigest)
            << "Verified manifest carries no installer digest for kelvanor-pkcs11";
        // Both packages or neither: a manifest vouching for one alone is not offered.
        QByteArray pkcs11Only = manifestOf("1.0.13", release(10));
        // The replacement hits the opening and the closing tag, so the element stays well formed
        // under a name the updater does not look for. The first package's digest remains valid.
        pkcs11Only.replace("linDesktopSha256", "linDesktopSha255");
        QTest::newRow("signed manifest without the desktop package's digest")
            << pkcs11Only << pki.signDigest(pkcs11Only)
            << "Verified manifest carries no installer digest for kelvanor-desktop (linDesktopSha256)";
        QByteArray shortDigest = manifestOf("1.0.13", release(10));
        // One more character makes the digest 65 long where a SHA-256 in hex has 64. It has to be
        // treated like a missing digest, not cut to length.
        shortDigest.replace("</linPkcs11Sha256>", "0</linPkcs11Sha256>");
        QTest::newRow("signed manifest with a malformed digest")
            << shortDigest << pki.signDigest(shortDigest)
            << "Verified manifest carries no installer digest for kelvanor-pkcs11 (linPkcs11Sha256)";
        // A release before the split named one package, which cannot replace the two:
        // its newer version is not offered.
        const QByteArray single = singlePackageManifest("1.0.13", package(10, 's'));
        QTest::newRow("single-package manifest of an older release")
            << single << pki.signDigest(single)
            << "Verified manifest names the single package of the releases before the split (linSha256)";
        // No version is believed before the signature: an old one unsigned or
        // badly signed never makes the check say "up to date".
        const QByteArray old = manifestOf("1.0.11", release(10));
        QTest::newRow("older version, no signature file")
            << old << QByteArray() << "File with extension .xml.sig download failed";
        QByteArray oldFlipped = pki.signDigest(old);
        oldFlipped[20] = char(oldFlipped[20] ^ 0x40);
        QTest::newRow("older version, bad signature") << old << oldFlipped << "Verify version file failed!, err: 0";
        // The version equals the installed one, so a check that looked at it before the signature
        // would report "up to date".
        QTest::newRow("same version, signed by another key")
            << manifestOf("1.0.12.2306", release(10)) << pki.signDigest(manifestOf("1.0.12.2306", release(10)), "pss")
            << "Verify version file failed!, err: 0";
    }
    void badSignature()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(QString, logged);
        // The same failure is run once with a dialog and once silently. Each pass publishes a new
        // case and builds a new check, so nothing carries over from the first.
        for (bool silent : {false, true}) {
            qInfo() << "silent check:" << silent;
            updtest::LogCapture log;
            // A signature fetched from the table as empty is turned into a null one again, since
            // publish() leaves out the .sig file for a null one only.
            const QString url = publish(manifest, signature.isEmpty() ? QByteArray() : signature, release(10));
            auto c = check(url, {{"updateAvailable", "true"}});
            if (!silent) Popup::answerNext(QDialogButtonBox::Close);
            c->updater->run(silent);
            QVERIFY(c->waitEnd());
            QCOMPARE(c->ended->count(), 1);
            QVERIFY(c->updater->hasFailed());
            QVERIFY(!c->updater->isUpdateFound());
            QCOMPARE(log.count(logged), 1);
            QCOMPARE(log.count("current version is up to date"), 0);
            // The rows about a missing signature contain these words within a longer message, so
            // the comparison is with the whole text: the version-information failure must not be
            // reported on top.
            QCOMPARE(log.exactly(" download failed"), 0);
            // A failed check does not announce a result at all, neither true nor false, and the
            // stored setting below keeps its earlier value.
            QCOMPARE(c->available->count(), 0);
            QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
            QCOMPARE(c->watchdog->unexpected, 0);
        }
    }

    // From the offer to the package installer: both packages, each checked against
    // its signed SHA-256, go over in one call; a failure of either hands nothing over
    // and leaves no file behind, the first package's verified one included.
    void installer_data()
    {
        QTest::addColumn<Release>("served");
        QTest::addColumn<QList<QByteArray>>("modes");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("desktopAsked");
        const Release pkg = release(60000);
        const QByteArray none;
        const int yes = QDialogButtonBox::Yes;
        const int close = QDialogButtonBox::Close;
        // Swaps one package for other bytes on the host. The manifest in installer() is still made
        // from the untouched release, so the two no longer agree.
        auto with = [&pkg](int i, const QByteArray& bytes) {
            Release r = pkg;
            r[i] = bytes;
            return r;
        };
        // Both copies keep their length and differ in one byte, which used to be a digit. The size
        // therefore matches the manifest and only the digest can tell. In the second package the
        // change is near the end, at 59000 of 60007 bytes.
        QByteArray otherPkcs11 = pkg[0], otherDesktop = pkg[1];
        otherPkcs11[500] = 'X';
        otherDesktop[59000] = 'X';
        const QString ready = "New version is ready to install";
        const QString failed = "Unable to download current version installer ";
        const QString mismatch = "Installer digest does not match the signed manifest: ";
        QTest::newRow("verified release") << pkg << QList<QByteArray>{} << yes << ready << true;
        // A download that keeps moving has to succeed although it is slow, whereas the stalled one
        // below fails under the same stored time-out of 3000 ms.
        QTest::newRow("slow but moving") << pkg << QList<QByteArray>{none, "slow 10 600"} << yes << ready
                                         << true;
        // Closing the question is a choice and not a failure: "ready" is logged, hasFailed() stays
        // false, and yet the packages are removed.
        QTest::newRow("install question closed") << pkg << QList<QByteArray>{} << close << ready << true;
        // The last column is false where the first package fails: the packages are fetched one
        // after the other, so the second must not even be asked for.
        QTest::newRow("wrong digest, first package") << with(0, otherPkcs11) << QList<QByteArray>{} << close
                                                     << mismatch + "kelvanor-pkcs11_1.0.13_amd64.deb" << false;
        QTest::newRow("wrong digest, second package") << with(1, otherDesktop) << QList<QByteArray>{} << close
                                                      << mismatch + "kelvanor-desktop_1.0.13_amd64.deb" << true;
        QTest::newRow("first package missing") << with(0, QByteArray()) << QList<QByteArray>{} << close
                                               << failed + "kelvanor-pkcs11_1.0.13_amd64.deb" << false;
        QTest::newRow("second package missing") << with(1, QByteArray()) << QList<QByteArray>{} << close
                                                << failed + "kelvanor-desktop_1.0.13_amd64.deb" << true;
        QTest::newRow("second package stalls") << pkg << QList<QByteArray>{none, "stall"} << close
                                               << failed + "kelvanor-desktop_1.0.13_amd64.deb" << true;
        QTest::newRow("first package redirected to HTTP") << pkg << QList<QByteArray>{"redirect"} << close
                                                          << failed + "kelvanor-pkcs11_1.0.13_amd64.deb" << false;
        // The host serves 60011 bytes where the signed manifest states 60007. The download stops
        // at the stated size, before a digest is worked out.
        QTest::newRow("second package larger than its stated size")
            << with(1, pkg[1] + "more") << QList<QByteArray>{} << close
            << failed + "kelvanor-desktop_1.0.13_amd64.deb: the download is larger than 60007 bytes" << true;
        QTest::newRow("first package endless, size stated")
            << pkg << QList<QByteArray>{"endless"} << close
            << failed + "kelvanor-pkcs11_1.0.13_amd64.deb: the download is larger than 60000 bytes" << false;
    }
    void installer()
    {
        QFETCH(Release, served);
        QFETCH(QList<QByteArray>, modes);
        QFETCH(int, answer);
        QFETCH(QString, logged);
        QFETCH(bool, desktopAsked);
        const Release pkg = release(60000);
        // Made from the untouched release and not from "served"; that difference is what the
        // failing rows test.
        const QByteArray manifest = manifestOf("1.0.13", pkg);
        updtest::LogCapture log;
        const QString url = publish(manifest, pki.signDigest(manifest), served, modes);
        auto c = check(url, {{"standardTimeout", 3000}});
        c->updater->run(false);
        QVERIFY(offerShown(*c));
        // The setting is already "true" at the offer, before a package is fetched, so a later
        // failed download does not take back that a newer version exists.
        QCOMPARE(c->settings->value("updateAvailable").toString(), QString("true"));
        QVERIFY(c->updater->form().lVersionVal->text().endsWith("1.0.12.2306"));
        QVERIFY(c->updater->form().lActualVersionVal->text().endsWith("1.0.13"));
        Popup::answerNext(QDialogButtonBox::StandardButton(answer));
        c->updater->form().bDownload->click();
        QVERIFY(c->waitEnd());
        QCOMPARE(c->ended->count(), 1);
        QCOMPARE(log.count(logged), 1);
        QCOMPARE(log.count("current version is up to date"), 0);
        QCOMPARE(c->watchdog->unexpected, 0);
        // The paths remain known after a failure too, so the names and the folder can be compared
        // in all rows, whether the files still exist or not.
        const QStringList paths = c->updater->packagePaths();
        QCOMPARE(paths.size(), 2);
        QCOMPARE(QFileInfo(paths[0]).fileName(), QString("kelvanor-pkcs11_1.0.13_amd64.deb"));
        QCOMPARE(QFileInfo(paths[1]).fileName(), QString("kelvanor-desktop_1.0.13_amd64.deb"));
        for (const QString& path : paths) QCOMPARE(QFileInfo(path).absolutePath(), c->updater->downloadFolder());
        // The folder is open to its owner alone, and so are the files in it, with mode 0600. Other
        // accounts cannot swap a package between its check and the installation.
        QCOMPARE(fileMode(c->updater->downloadFolder()), mode_t(0700));
        QVERIFY(requested(url, "kelvanor-pkcs11_1.0.13_amd64.deb"));
        QCOMPARE(requested(url, "kelvanor-desktop_1.0.13_amd64.deb"), desktopAsked);
        // Yes occurs only in the rows that succeed. The other rows close either the install
        // question or a failure message.
        if (answer == QDialogButtonBox::Yes) {
            // A list with one entry that holds both paths: one call, with the PKCS#11 package in
            // front.
            QCOMPARE(c->opened, QList<QStringList>{paths});
            for (int i = 0; i < 2; ++i) {
                QCOMPARE(updtest::readBytes(paths[i]), pkg[i]);
                QCOMPARE(fileMode(paths[i]), mode_t(0600));
            }
            QVERIFY(!c->updater->hasFailed());
            // The next check drops the folder of the earlier packages.
            const QString folder = c->updater->downloadFolder();
            // Without this the old signal would satisfy waitEnd() at once, before the silent check
            // has done anything.
            c->ended->clear();
            c->updater->run(true);
            QVERIFY(c->waitEnd());
            QVERIFY(!QFileInfo::exists(folder));
        } else {
            QVERIFY(c->opened.isEmpty());
            // The one row here without a failure is the closed install question, recognised by its
            // "ready" message.
            QCOMPARE(c->updater->hasFailed(), !logged.startsWith("New version is ready"));
            QCOMPARE(folderEntries(c->updater->downloadFolder()), QStringList());
        }
    }

    // The packages go to the system's installer as it is found in PATH (here a
    // stand-in "pkexec" that records what it was given and what the files held, and
    // ends as the row says), in one call; the folder lives until that installer
    // ended, and its end is told.
    void installerHandover_data()
    {
        // 100 is apt-get's exit code for an error and 126 is what pkexec returns when the user
        // dismisses the consent dialog. Both must be told as not installed.
        QTest::addColumn<int>("exitCode");
        QTest::newRow("installed") << 0;
        QTest::newRow("apt-get failed") << 100;
        QTest::newRow("consent refused") << 126;
    }
    void installerHandover()
    {
        QFETCH(int, exitCode);
        const Release pkg = release(5000);
        const QByteArray manifest = manifestOf("1.0.13", pkg);
        const QString url = publish(manifest, pki.signDigest(manifest), pkg);
        QTemporaryDir bin;
        const QByteArray record = QFile::encodeName(bin.filePath("record"));
        const QByteArray stub = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record +
                                ".args\n"
                                "for a; do case \"$a\" in *.deb) sha256sum \"$a\" | cut -d' ' -f1 >> " +
                                record + ".sums;; esac; done\necho \"E: the stand-in ends with " +
                                QByteArray::number(exitCode) + "\"\nexit " + QByteArray::number(exitCode) + "\n";
        QVERIFY(updtest::writeBytes(bin.filePath("pkexec"), stub));
        QVERIFY(QFile::setPermissions(bin.filePath("pkexec"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
        QCOMPARE(Updater::installerProgram(), bin.filePath("pkexec"));
        updtest::LogCapture log;
        auto c = check(url, {}, false);
        QSignalSpy ended(c->updater.get(), &Updater::installerEnded);
        const bool checked = takeOffer(*c, QDialogButtonBox::Yes);
        qputenv("PATH", path);
        QVERIFY(checked);
        QCOMPARE(c->watchdog->unexpected, 0);
        const QStringList paths = c->updater->packagePaths();
        QCOMPARE(paths.size(), 2);
        // The folder is the installer's now, no longer the updater's.
        const QString folder = QFileInfo(paths[0]).absolutePath();
        QVERIFY(c->updater->downloadFolder().isEmpty());
        // The installer runs on its own after the check has ended, so its end is waited for
        // separately.
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QCOMPARE(ended.at(0).at(0).toBool(), exitCode == 0);
        const QStringList expected = Updater::installArguments(paths);
        // "expected" comes from the updater's own function, so comparing with it alone would prove
        // little. These two lines pin down its beginning and its end; the record then shows that
        // exactly this was passed on.
        QCOMPARE(expected.mid(0, 2), (QStringList{"/usr/bin/apt-get", "install"}));
        QCOMPARE(expected.mid(expected.size() - 2), paths);
        QCOMPARE(QString::fromUtf8(updtest::readBytes(record + ".args")).split('\n', Qt::SkipEmptyParts), expected);
        // Hashes in this order also show that the PKCS#11 package came first.
        QCOMPARE(updtest::readBytes(record + ".sums"), sha256Hex(pkg[0]) + "\n" + sha256Hex(pkg[1]) + "\n");
        QCOMPARE(log.count("package installer ended: exit code " + QString::number(exitCode)), 1);
        // What a failing installer printed goes to the log.
        QCOMPARE(log.count("E: the stand-in ends with"), exitCode == 0 ? 0 : 1);
        // Handed over, the packages outlive the check until the installer ended.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 20000);
    }

    // What the installer runs, checked with the real apt-get (simulated, nothing
    // changes): the two local files in one call make one transaction in which the
    // desktop package finds the PKCS#11 package it depends on; the desktop package
    // alone could not be installed. apt-get reads a package status of the test's own
    // in which nothing is installed, so what this machine has installed (the suite's
    // own packages of another version among them) changes nothing of what it says.
    void aptTakesTheRelease_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("both packages") << QStringList{"kelvanor-pkcs11", "kelvanor-desktop"} << 0
                                       << QStringList{"Inst kelvanor-pkcs11 (1.0.13 local-deb [amd64])",
                                                      "Inst kelvanor-desktop (1.0.13 local-deb [amd64])"};
        // Shows why the packages must travel together: with an empty package status nothing meets
        // the dependency, and apt-get ends with its error code 100.
        QTest::newRow("the desktop package alone")
            << QStringList{"kelvanor-desktop"} << 100
            << QStringList{"kelvanor-desktop : Depends: kelvanor-pkcs11 (= 1.0.13)"};
    }
    void aptTakesTheRelease()
    {
        QFETCH(QStringList, given);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);
        // Called without files just to learn which program would run. The test is skipped where
        // that program is not installed.
        QStringList args = Updater::installArguments({});
        if (!QFileInfo(args.value(0)).isExecutable()) QSKIP("no apt-get here");
        QTemporaryDir folder;
        QVERIFY(makeDeb(folder.path(), "kelvanor-pkcs11", "1.0.13"));
        // The dependency names the exact version, so the desktop package accepts no other PKCS#11
        // package than the one built beside it.
        QVERIFY(makeDeb(folder.path(), "kelvanor-desktop", "1.0.13", "kelvanor-pkcs11 (= 1.0.13)"));
        QStringList files;
        for (const QString& name : given) files << folder.filePath(name + "_1.0.13_amd64.deb");
        args = Updater::installArguments(files);
        QCOMPARE(args.value(1), QString("install"));
        const QString status = folder.filePath("status");
        QVERIFY(updtest::writeBytes(status, {}));
        args.insert(2, "--simulate");
        args.insert(3, "-o");
        args.insert(4, "Dir::State::status=" + status);
        QProcess apt;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The expected lines are apt-get's untranslated English ones, so the language of the
        // machine must not matter.
        env.insert("LC_ALL", "C");
        apt.setProcessEnvironment(env);
        apt.setProcessChannelMode(QProcess::MergedChannels);
        // takeFirst() removes the program from the list it returns it from. The list is passed by
        // reference, so the process gets the shortened one as its arguments.
        apt.start(args.takeFirst(), args);
        QVERIFY(apt.waitForFinished(120000));
        const QString out = QString::fromUtf8(apt.readAll());
        QVERIFY2(apt.exitCode() == exitCode, qPrintable(out));
        for (const QString& line : said) QVERIFY2(out.contains(line), qPrintable(out));
    }

    // Without an installer the offer ends with its message before anything is fetched.
    void installerMissing()
    {
        const Release pkg = release(5000);
        const QByteArray manifest = manifestOf("1.0.13", pkg);
        const QString url = publish(manifest, pki.signDigest(manifest), pkg);
        const QByteArray path = qgetenv("PATH");
        QTemporaryDir empty;
        // PATH holds nothing but an empty folder, so pkexec cannot be found even where it is
        // installed. As in installerHandover, it is restored before the first check that could
        // leave the function.
        qputenv("PATH", QFile::encodeName(empty.path()));
        updtest::LogCapture log;
        auto c = check(url, {}, false);
        const bool ended = takeOffer(*c, QDialogButtonBox::Close);
        qputenv("PATH", path);
        QVERIFY(ended);
        QCOMPARE(log.count("No package installer: pkexec not found in PATH"), 1);
        QVERIFY(c->updater->hasFailed());
        QCOMPARE(c->watchdog->unexpected, 0);
        // Together with the empty list of paths this shows that the search for the installer comes
        // before the downloads, so nobody waits for packages that could not be installed.
        QVERIFY(!requested(url, "kelvanor-pkcs11_1.0.13_amd64.deb"));
        QVERIFY(c->updater->packagePaths().isEmpty());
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
        QTest::newRow("during the second package's download") << "second";
    }
    void cancel()
    {
        QFETCH(QString, when);
        const Release pkg = release(60000);
        const QByteArray manifest = manifestOf("1.0.13", pkg);
        updtest::LogCapture log;
        // The stalled package holds the download open, so that the click on the close button
        // surely falls within it. For "second" the first package comes through normally and the
        // other one stalls.
        const QList<QByteArray> modes = when == "second" ? QList<QByteArray>{"", "stall"} : QList<QByteArray>{"stall"};
        const QString url = publish(manifest, pki.signDigest(manifest), pkg, modes, when == "manifest" ? "stall" : "");
        auto c = check(url);
        c->updater->run(false);
        // Waiting until the host has the request makes this row differ from "connecting", where
        // the dialog is closed right after run().
        if (when == "manifest") QVERIFY(host.waitForRequest(url));
        if (when == "offer" || when == "installer" || when == "second") QVERIFY(offerShown(*c));
        if (when == "installer" || when == "second") {
            c->updater->form().bDownload->click();
            const QString folder = url.left(url.lastIndexOf('/') + 1);
            QVERIFY(host.waitForRequest(folder + (when == "second" ? "kelvanor-desktop" : "kelvanor-pkcs11") +
                                        "_1.0.13_amd64.deb"));
            // The first package was verified before the second was asked for.
            if (when == "second") QVERIFY(QFileInfo::exists(c->updater->packagePaths().value(0)));
            // Each stage has its own button: that of the download page here, Cancel at the offer,
            // and the pop-up's own close button before there is an offer. All of them have to lead
            // to the same ending.
            c->updater->form().bCloseDownload->click();
        } else if (when == "offer") {
            c->updater->form().bCancel->click();
        } else {
            c->updater->popup()->form().bClose->click();
        }
        QVERIFY(c->waitEnd());
        // Longer than the updater's own delay, so a step that was already scheduled when the
        // dialog closed would have run by now and would show in the counts below.
        QTest::qWait(Updater::kDelayMs + 500);
        QCOMPARE(c->cancelled->count(), 1);
        QCOMPARE(c->ended->count(), 0);
        QVERIFY(c->updater->isCancelled());
        QCOMPARE(log.count("current version is up to date"), 0);
        QCOMPARE(log.exactly(" download failed"), 0);
        QCOMPARE(c->watchdog->unexpected, 0);
        QVERIFY(!c->updater->popup()->isVisible());
        // Closed this early, the check must not have sent a request at all.
        if (when == "connecting") QCOMPARE(log.count("get \""), 0);
        if (when == "installer" || when == "second") {
            QVERIFY(c->opened.isEmpty());
            // For "second" this includes the first package, which was complete and verified before
            // the cancellation.
            QCOMPARE(folderEntries(c->updater->downloadFolder()), QStringList());
        }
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
        // Expected to pass the download and to end at the signature, since the manifest is not
        // what was signed once it arrives this way. What matters here is the memory it takes on
        // the way.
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
        // The version is older than the installed one, so a check that believed it without a valid
        // signature would say "up to date", which the test rules out.
        const QByteArray manifest = manifestOf("1.0.11", release(10));
        const QString url = publish(manifest, withSignature ? pki.signDigest(manifest) : QByteArray(), release(10), {},
                                    manifestMode, signatureMode);
        // The host makes a gzip bomb once, which takes a while: not within a deadline.
        if (manifestMode.startsWith("gzip")) {
            // A plain download with a generous minute, the result of which is thrown away. The spy
            // is set up before the start so that the end cannot be missed.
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
            // The short time-out is stored under the key that belongs to this kind of check,
            // silent or shown.
            auto c =
                check(url, {{"updateAvailable", "true"}, {silent ? "silentTimeout" : "standardTimeout", timeoutMs}});
            QTest::qWait(100);
            // First the peak is lowered to the present size, then that size is read as the start.
            // The growth is later the new peak less this start, so what earlier tests used does
            // not count.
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
                // 64 * 1024 KiB are 64 MiB, the most a single silent check may add to the memory
                // in use at its start.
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

    // The release script over real Debian packages (dpkg-deb): the manifest and the
    // signature it writes take a check from the offer to the installer; what it
    // refuses leaves the folder as it was.
    void releaseScript_data()
    {
        QTest::addColumn<QString>("pkcs11Version");
        QTest::addColumn<QString>("desktopVersion");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("refusal");
        // An empty desktop version means that this package is not made, an empty certificate that
        // the script is called without one, and an empty refusal that the script must succeed.
        struct Row {
            const char* name;
            const char* pkcs11Version;
            const char* desktopVersion;
            const char* key;
            const char* cert;
            const char* refusal;
        };
        const Row rows[] = {
            {"RSA key, SHA-256 certificate", "1.0.13", "1.0.13", "manifest", "manifest", ""},
            {"EC key, SHA-384 certificate", "1.0.13", "1.0.13", "manifest384", "manifest384", ""},
            {"no certificate named: SHA-256", "1.0.13", "1.0.13", "manifest", "", ""},
            {"versions differ", "1.0.13", "1.0.14", "manifest", "manifest",
             "the packages' versions differ: 1.0.13 and 1.0.14"},
            {"trailing zero segment", "1.0.13.0", "1.0.13.0", "manifest", "manifest",
             "version 1.0.13.0 ends in a zero segment"},
            {"Debian revision", "1.0.13-1", "1.0.13-1", "manifest", "manifest",
             "version 1.0.13-1 is not digits and dots"},
            {"desktop package missing", "1.0.13", "", "manifest", "manifest",
             "no kelvanor-desktop_<version>_amd64.deb"},
            {"key of another certificate", "1.0.13", "1.0.13", "manifest", "manifest384",
             "the signature does not verify with"},
            {"RSA-PSS certificate", "1.0.13", "1.0.13", "pss", "pss", "which the updater cannot check manifests with"},
        };
        for (const Row& r : rows)
            QTest::newRow(r.name) << QString(r.pkcs11Version) << QString(r.desktopVersion) << QString(r.key)
                                  << QString(r.cert) << QString(r.refusal);
    }
    void releaseScript()
    {
        QFETCH(QString, pkcs11Version);
        QFETCH(QString, desktopVersion);
        QFETCH(QString, key);
        QFETCH(QString, cert);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        QVERIFY(makeDeb(folder.path(), "kelvanor-pkcs11", pkcs11Version));
        if (!desktopVersion.isEmpty()) QVERIFY(makeDeb(folder.path(), "kelvanor-desktop", desktopVersion));
        // Taken before the script runs, as the state a refusal has to leave untouched.
        const QStringList debs = folderEntries(folder.path());
        // The script's path is compiled in by the build. Its arguments are the folder, the signing
        // key and, if the row names one, the certificate.
        QStringList args{QStringLiteral(KELVANOR_MANIFEST_SCRIPT), folder.path(), pki.path(key + ".key")};
        if (!cert.isEmpty()) args << pki.path(cert + ".pem");
        QProcess script;
        script.start("bash", args);
        QVERIFY(script.waitForFinished(60000));
        const QString err = QString::fromUtf8(script.readAllStandardError());
        if (!refusal.isEmpty()) {
            QCOMPARE(script.exitCode(), 1);
            QVERIFY2(err.contains(refusal), qPrintable(err));
            // Neither a manifest nor a signature, nor some temporary file, may remain after a
            // refusal.
            QCOMPARE(folderEntries(folder.path()), debs);
            return;
        }
        QVERIFY2(script.exitCode() == 0, qPrintable(err));
        // Exactly two files are added to the two packages, so the script leaves nothing else
        // behind when it succeeds either.
        QCOMPARE(folderEntries(folder.path()),
                 (QStringList{"KelManUpdate.xml", "KelManUpdate.xml.sig", "kelvanor-desktop_1.0.13_amd64.deb",
                              "kelvanor-pkcs11_1.0.13_amd64.deb"}));
        const QByteArray manifest = updtest::readBytes(folder.filePath("KelManUpdate.xml"));
        const Release pkg{updtest::readBytes(folder.filePath("kelvanor-pkcs11_1.0.13_amd64.deb")),
                          updtest::readBytes(folder.filePath("kelvanor-desktop_1.0.13_amd64.deb"))};
        // The sizes written by the script are read back with the updater's own function, which
        // shows that both sides use the same element names and the same order of packages.
        for (int i = 0; i < Updater::kPackageCount; ++i)
            QCOMPARE(Updater::manifestPackageSize(manifest, i), qint64(pkg[i].size()));
        const QString url = publish(manifest, updtest::readBytes(folder.filePath("KelManUpdate.xml.sig")), pkg);
        updtest::LogCapture log;
        auto c = check(url);
        // The updater has to check with the certificate that belongs to the row's key. Where none
        // was named it keeps the one from check(), so the script's default has to fit that.
        if (!cert.isEmpty()) c->updater->setManifestCertificate(pki.file(cert + ".pem"));
        QVERIFY(takeOffer(*c, QDialogButtonBox::Yes));
        QCOMPARE(c->watchdog->unexpected, 0);
        QCOMPARE(c->opened, QList<QStringList>{c->updater->packagePaths()});
        for (int i = 0; i < Updater::kPackageCount; ++i)
            QCOMPARE(updtest::readBytes(c->updater->packagePaths()[i]), pkg[i]);
    }

    // Every message of a check has its English text.
    void noticesInEnglish()
    {
        QTranslator english;
        QVERIFY(english.load(":/i18n/monitor_updater_en.qm"));
        // noticeText() goes through the installed translators, so without this line the loop would
        // compare the Polish text with itself.
        QCoreApplication::installTranslator(&english);
        // The range relies on SignatureMissing and CertServer being the first and the last value
        // of the enumeration. A notice added outside them would not be tested.
        for (int n = int(Updater::Notice::SignatureMissing); n <= int(Updater::Notice::CertServer); ++n) {
            const auto notice = Updater::Notice(n);
            const QString polish = QString::fromUtf8(Updater::noticeForm(notice).text);
            // Qt returns the source text where a translation is missing, so a text equal to the
            // Polish one means that the entry is not in the English file.
            QVERIFY2(!Updater::noticeText(notice).isEmpty() && Updater::noticeText(notice) != polish,
                     qPrintable(polish));
        }
        QCOMPARE(Updater::noticeText(Updater::Notice::InstallerMissing),
                 QString("The package installer (pkexec) was not found.<br>Install the pkexec package."));
        // Taken out again so that the tests that follow see the source texts. If a check above
        // fails first, the translator's destructor does the same.
        QCoreApplication::removeTranslator(&english);
    }

    // No check is run here; the sub-CA step is asked directly. With fresh settings there is no
    // list address. With the test's own root set, a proper sub-CA is accepted, while a certificate
    // that is not a CA and one that has expired are refused.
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
        // Qt gives a null certificate for an empty or unreadable PEM, so this catches a build
        // without the resource before its key is looked at.
        QVERIFY(!manifest.isNull());
        QCOMPARE(manifest.publicKey().algorithm(), QSsl::Rsa);
        QCOMPARE(manifest.publicKey().length(), 2048);
        QSslCertificate root(Updater::builtinSubCaRoot(), QSsl::Pem);
        QVERIFY(!root.isNull());
        QCOMPARE(root.publicKey().algorithm(), QSsl::Ec);
        // 0 is the result for a signature that does not match, the same number the badSignature
        // rows expect in the log. It shows that the built-in certificate gets as far as a real
        // comparison.
        QCOMPARE(Verifier::verifyBuf("x", "not a signature", Updater::builtinManifestCertificate()), 0);
    }
};

// Makes the application object the dialogs need and runs the private slots in the order they are
// declared. The moc file has to be included below because the class with Q_OBJECT is defined in
// this source and not in a header.
QTEST_MAIN(FlowTest)
#include "flow_test.moc"
