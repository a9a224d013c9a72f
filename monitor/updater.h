#pragma once
// Updater: the tray monitor's update check and update dialog.
//
// A check (run) fetches the signed manifest "KelManUpdate.xml" from the manifest
// address (setting "updateManifestUrl", an HTTPS address; default kDefaultManifestUrl)
// and always its signature "<manifest>.sig", checks it with the built-in manifest
// certificate (Verifier::verifyBuf) and only then reads the newest Linux version
// (element "linVersion", else "Version"): no version of an unsigned or badly signed
// manifest is believed, and such a check never says "up to date" nor changes
// "updateAvailable".
//
// A release is two Debian packages, kelvanor-pkcs11 and kelvanor-desktop (the
// table packageName), named <package>_<version>_amd64.deb beside the manifest. A
// verified manifest carries the SHA-256 of each (64 hex digits: "linPkcs11Sha256",
// "linDesktopSha256") and each one's size in bytes ("linPkcs11Size",
// "linDesktopSize"; scripts/update-manifest.sh writes both). A newer version whose
// manifest lacks either digest or either size (or states one above
// kInstallerCeiling) is not offered (logged, the signature notice shown); that
// includes the manifests of the releases before the split, which named one package
// kelvanor_<version>_amd64.deb by "linSha256": that package cannot replace the two.
//
// Every download is bounded by its kind: the manifest by kManifestMaxBytes, the
// signature by kSignatureMaxBytes, both within the check's time-out in all; each
// package by the size the manifest states, within four time-outs plus the time its
// size takes at kInstallerMinRate. The packages are streamed to their files, never
// held in memory.
//
// A newer verified version sets "updateAvailable" = "true" and, unless the check is
// silent, is offered; on "Aktualizuj" both packages are downloaded, one after the
// other, into a fresh private folder (mode 0700, each file created exclusively,
// 0600), each checked against its signed SHA-256 as soon as it is complete. Only
// when both verified is "Zainstaluj" offered; on it both files go to the system's
// package installer in one call (installerProgram with installArguments: pkexec,
// which asks for the administrator's consent, runs apt-get install with the two
// local files, one transaction). A failed, mismatched, refused or cancelled
// download, or an install question closed without "Zainstaluj", deletes every
// package of the check at once: nothing half-written or unverified is left, and
// nothing is handed over. The packages are never executed here.
//
// A check ends exactly once: finishedSig (then the sub-CA step, UpdaterSubCa, ends
// it towards the tray window) or canceledByUser when the user closed the dialog.
// A step that failed with a message (hasFailed) is not followed by the sub-CA step's
// "up to date". The download folder lives until the next check or the updater's
// end; once handed to the installer it lives until the installer ends instead.
//
// Everything the user sees is in the member pop-up; a silent check shows nothing and
// uses the "silentTimeout" setting (ms, default 10000) instead of "standardTimeout"
// (default 30000). GUI thread only.
#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QVersionNumber>

#include <functional>
#include <memory>

#include "gui_base.h"
#include "popup.h"

class Downloader;
class GuiScaler;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTemporaryDir;
class QTextStream;
class QVBoxLayout;
class Settings;
class StyleTheme;

namespace Ui {

// The update form; object names as the style sheets and the tests use them.
struct Updater {
    QVBoxLayout* verticalLayout = nullptr;
    QStackedWidget* pager = nullptr;
    QWidget* AvailableDownloadFrame_2 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* lVersionAvailableDesc = nullptr;
    QLabel* lVersionVal = nullptr;
    QLabel* lActualVersionVal = nullptr;
    QFrame* fNewVersionButtons = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* bDownload = nullptr;
    QPushButton* bCancel = nullptr;
    QWidget* ProgressBarFrame = nullptr;
    QVBoxLayout* verticalLayout2 = nullptr;
    QLabel* DownloadingDesc = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* lDownloadSpeed = nullptr;
    QFrame* frame_2 = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QPushButton* bCloseDownload = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

class Updater : public GuiDialog {
    Q_OBJECT
public:
    static constexpr const char* kDefaultManifestUrl =
        "https://update.kelvanor.pl/files/kelvanor_manager/KelManUpdate.xml";
    static constexpr int kDelayMs = 500;
    static constexpr int kStandardTimeout = 30000;
    static constexpr int kSilentTimeout = 10000;
    static constexpr int kSelfTestTimeoutMs = 10000;
    static constexpr qint64 kManifestMaxBytes = qint64(1) << 20;
    static constexpr qint64 kSignatureMaxBytes = 64 * 1024;
    static constexpr qint64 kInstallerCeiling = qint64(512) << 20;
    static constexpr qint64 kInstallerMinRate = 32 * 1024;  // bytes per second

    // The messages of a check: size, icon and text (translated in the context "Updater").
    enum class Notice {
        SignatureMissing,
        SignatureInvalid,
        InstallerFailed,
        InstallerCorrupt,
        InstallerMissing,
        Downloaded,
        UpToDate,
        VersionInfo,
        CertServer
    };
    struct NoticeForm {
        int width;
        int height;
        Popup::Icon icon;
        const char* text;
    };
    static NoticeForm noticeForm(Notice notice);
    static QString noticeText(Notice notice);

    // Whether this build can check for updates at all: a build whose manifest
    // certificate is the project's placeholder (whose key exists nowhere) could never
    // verify a manifest, and a distributor may switch the updater off
    // (KELVANOR_UPDATER=OFF); both keep the check off and say why.
    enum class Availability { On, NoKeys, SwitchedOff };
    static Availability buildAvailability();
    Availability availability() const;
    // Why the check is off (translated, context "Updater"); empty when it is on.
    static QString unavailableText(Availability availability);

    Updater(QWidget* parent, Settings* settings);
    ~Updater() override;

    // The manifest address is set and is an HTTPS address, and the build can check.
    bool isEnabled() const;
    bool hasHttpsAddress() const;
    QString manifestAddress() const { return manifestUrl; }
    Downloader* downloader() const { return loader.get(); }
    int message(int width, int height, Popup::Icon icon, const QString& text, const QString& logText);
    int message(Notice notice, const QString& logText);
    // The offer of a newer version in the pop-up (page 0 of the form).
    void setAvailableDownloadWidget(const QString& current, const QString& newest);
    void setUpdateAvailable(bool available);

    bool isRunning() const { return active; }
    bool isSilent() const { return silent; }
    bool isUpdateFound() const { return updateFound; }
    bool isCancelled() const { return cancelled; }
    // The check ended on an error the updater showed (signature, installer).
    bool hasFailed() const { return failed; }
    QVersionNumber newestVersion() const { return newVersion; }
    // The local files of this check's packages, in packageName's order (empty before
    // the download starts); each exists only while it is being fetched or verified.
    QStringList packagePaths() const { return packageFiles; }
    QString downloadFolder() const;
    int timeout() const;

    Popup* popup() const { return popupWindow.get(); }
    const Ui::Updater& form() const { return *ui; }

    // The TLS settings of the downloads (tests give their own CA).
    void setSslConfiguration(const QSslConfiguration& config);
    // The certificate the manifest signature is checked with (the built-in one by default).
    // A certificate given here (tests, a host of one's own) is a key the build has.
    void setManifestCertificate(const QByteArray& pem)
    {
        manifestCert = pem;
        certificateGiven = true;
    }
    QByteArray manifestCertificate() const { return manifestCert; }
    // What hands the verified packages, all in one call, to the package installer
    // (installCommand run as a child by default; a test records them instead).
    void setInstallerOpener(std::function<void(const QStringList&)> opener)
    {
        openInstaller = std::move(opener);
        openerGiven = true;
    }

    // ---- pure parts of the check
    // The built-in certificates and the English texts; call before GuiLanguage
    // loads the translations (the constructor registers them too).
    static void registerResources();
    static QString programVersion();  // "1.0.12.2306"
    static QByteArray builtinManifestCertificate();
    static QByteArray builtinSubCaRoot();
    // The version text of a manifest: "linVersion", else "Version" (cut at a NUL).
    static QString manifestVersion(const QByteArray& manifest);
    // The packages of a release, in the order they are fetched and handed over.
    static constexpr int kPackageCount = 2;
    static QString packageName(int package);  // "kelvanor-pkcs11", "kelvanor-desktop"
    // A package's SHA-256 the manifest vouches for; empty when missing or malformed.
    static QByteArray manifestPackageDigest(const QByteArray& manifest, int package);
    // A package's size the manifest states (decimal bytes); 0 when missing,
    // malformed or above kInstallerCeiling.
    static qint64 manifestPackageSize(const QByteArray& manifest, int package);
    // The manifest of a release before the split: one package's digest ("linSha256")
    // and not both of the packages' own.
    static bool isSinglePackageManifest(const QByteArray& manifest);
    // The time a package of that many bytes has in all, for a check's time-out.
    static qint64 installerDeadlineMs(qint64 bytes, int timeoutMs);
    // Whether a version text is newer than this program (an unreadable one never is).
    static bool isNewer(const QString& versionText);
    // "<package>_<version>_amd64.deb", and its address in the manifest's folder.
    static QString packageFileName(int package, const QVersionNumber& version);
    static QString packageUrl(const QString& manifestUrl, int package, const QVersionNumber& version);
    // The package installer's program ("pkexec" as found in PATH; empty when missing)
    // and the arguments that install the given local files in one transaction.
    static QString installerProgram();
    static QStringList installArguments(const QStringList& files);

    // ---- self-tests of the monitor's command line
    // "-s": no component check exists on this platform; prints so and fails (1).
    static int checkSignSelfTest(QTextStream& out);
    // "--t_https URL": one GET of an HTTPS address (any other is refused with a
    // message); 0 on success, -1 on an error (certificate errors included) or after
    // kSelfTestTimeoutMs. The body is read and dropped, kReadBufferBytes at a time.
    static int httpsSelfTest(const QString& url, QTextStream& out,
                             const QSslConfiguration& config = QSslConfiguration::defaultConfiguration());

signals:
    void canceledByUser();
    void finishedSig();
    void updateAvailable(bool available);
    void downloadClicked();
    // The package installer the verified packages were handed to ended: installed
    // is whether it ended with exit code 0 (false too when it could not start). Not
    // emitted for an opener given with setInstallerOpener, nor after the updater's end.
    void installerEnded(bool installed);

public slots:
    void updateProgressBar(qint64 received, qint64 total, int elapsedMs);
    void cancelDownloadClicked();
    void closeClicked();
    void clickDownload();
    void cancelDownloadAndClose();
    void guiScale(qreal dpi);
    void loadTheme();
    void run(bool silent = false);
    void run2();
    void run3();
    void run4();
    void run5();
    void run6();

protected:
    // A language change (the manager's "setLanguage"): the shown form in the new language.
    void changeEvent(QEvent* event) override;

private:
    void setVersionTexts();
    bool download(const QString& url, const QString& fileName, qint64 maxBytes, qint64 deadlineMs);
    void downloadPackage(int package);
    void dropPackages();
    void startInstaller(const QStringList& files);
    void failWith(Notice notice, const QString& logText);
    void finish();

    std::unique_ptr<Popup> popupWindow;
    QString offeredCurrent, offeredNewest;  // the versions of the offer on page 0
    bool silent = false;
    bool updateFound = false;
    std::unique_ptr<Ui::Updater> ui;
    StyleTheme* theme = nullptr;
    std::unique_ptr<GuiScaler> scaler;
    Settings* settings = nullptr;
    std::unique_ptr<Downloader> loader;
    QByteArray manifest;
    QByteArray packageDigests[kPackageCount];
    qint64 packageSizes[kPackageCount] = {};
    // Made when a check fetches its first file and let go when the check ends: while
    // an access manager exists, Qt's network bearer thread looks at the network every
    // 10 s, which a monitor at rest (or one whose check is off) has no need of.
    std::unique_ptr<QNetworkAccessManager> network;
    QVersionNumber newVersion;
    bool cancelled = false;
    bool failed = false;
    bool active = false;
    bool inMessage = false;
    QString manifestUrl;
    QByteArray manifestCert;
    bool certificateGiven = false;
    // Moved to the installer it is handed to, which keeps it until it ends.
    std::shared_ptr<QTemporaryDir> folder;
    QStringList packageFiles;
    int currentPackage = 0;
    qint64 packagesDone = 0;  // the bytes of the packages fetched before the current one
    QElapsedTimer downloadClock;
    bool handedOver = false;
    std::function<void(const QStringList&)> openInstaller;
    bool openerGiven = false;
};
