/*
 * Looks for a newer release, downloads its packages and hands them to the package installer. The
 * check is a chain of callbacks: run and run2 fetch the manifest, run3 its signature, run4
 * verifies and compares, and after the user's click run5, downloadPackage and run6 work through
 * the packages one at a time. All transfers share one loader, and each step is connected to its
 * end only once the transfer has started. The check closes in finish(), which the active flag lets
 * through once and which emits either canceledByUser or finishedSig. Versions, digests and sizes
 * are read from the manifest only after its signature has been verified.
 */
#include "updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkReply>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QSpacerItem>
#include <QSslSocket>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>

#include "app.h"
#include "common.h"
#include "downloader.h"
#include "gui_scaler.h"
#include "kelvanor_version.h"
#include "settings.h"
#include "style_theme.h"
#include "verifier.h"

// Q_INIT_RESOURCE names a global function: it has to be called outside a namespace.
static void initUpdaterResources()
{
    // Resources linked in from a static library need this call, or the linker may leave them out.
    // It may run repeatedly: the constructor, registerResources and readResource all come through
    // here, in whatever order.
    Q_INIT_RESOURCE(monitor_updater);
    Q_INIT_RESOURCE(monitor_updater_i18n);
}

void Updater::registerResources()
{
    initUpdaterResources();
}

namespace {

const char kManifestUrlKey[] = "updateManifestUrl";
// The fallback element counts only where this one is absent or empty, see manifestVersion.
const char kVersionElement[] = "linVersion";
const char kVersionFallback[] = "Version";
// The single package of the releases before the split, named by its digest alone.
const char kSinglePackageDigestElement[] = "linSha256";

// The packages of a release and the manifest elements of each.
struct PackageElements {
    // Also the first part of the package's file name, on disk and on the server.
    const char* name;
    const char* digest;
    const char* size;
};
// The position in this table is the package index used throughout: packageDigests, packageSizes
// and packageFiles follow it, and the downloads run in this order.
constexpr PackageElements kPackages[Updater::kPackageCount] = {
    {"kelvanor-pkcs11", "linPkcs11Sha256", "linPkcs11Size"},
    {"kelvanor-desktop", "linDesktopSha256", "linDesktopSize"},
};

// The package installer: pkexec asks for the administrator's consent through the
// desktop's agent and runs apt-get as root, which installs the local files in one
// transaction (without a terminal: kept changed configuration files, no questions).
const char kInstallerProgram[] = "pkexec";
// An absolute path, because this is what runs as root; only pkexec itself is looked up in PATH.
const char kAptGet[] = "/usr/bin/apt-get";
constexpr int kInstallerLogBytes = 4096;

QFont poppins(bool bold = false)
{
    QFont font("Poppins");
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QLabel* newLabel(QWidget* parent, const char* name, const QString& style)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setStyleSheet(style);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

QPushButton* newButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFixedSize(110, 40);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A page of the pager with its vertical layout.
QWidget* newPage(const char* name, QVBoxLayout** layout, const char* layoutName, int spacing, const QMargins& margins)
{
    // Made without a parent: the pager takes ownership when setupUi adds the page.
    auto* page = new QWidget;
    page->setObjectName(name);
    *layout = new QVBoxLayout(page);
    (*layout)->setObjectName(layoutName);
    (*layout)->setSpacing(spacing);
    (*layout)->setContentsMargins(margins);
    return page;
}

// A new item at each call, since a layout owns the items it is given and one item cannot sit in
// two places.
QSpacerItem* hSpacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

QSpacerItem* vSpacer()
{
    return new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Registers the resources itself, so the static builtin... functions work before an Updater
// exists. A resource that cannot be opened gives an empty array.
QByteArray readResource(const QString& path)
{
    initUpdaterResources();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Builds the widgets by hand. The order in which the pages are added to the pager fixes their
// indexes, which other methods use as plain numbers: 0 is the offer with the two versions, 1 the
// progress page. Swapping the addWidget calls would swap what setAvailableDownloadWidget and
// clickDownload show.
void Ui::Updater::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName("Updater");
    dialog->setWindowModality(Qt::WindowModal);
    dialog->resize(380, 209);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout->setSizeConstraint(QLayout::SetMinimumSize);

    pager = new QStackedWidget(dialog);
    pager->setObjectName("pager");
    pager->setFont(poppins());
    pager->setStyleSheet(
        ".QFrame {border:0}\n.QPushButton{margin-top: 15%}\n"
        "QPushButton {font-size:13px;font-family:Poppins}");

    AvailableDownloadFrame_2 =
        newPage("AvailableDownloadFrame_2", &verticalLayout_2, "verticalLayout_2", 0, QMargins(0, 0, 0, 0));
    AvailableDownloadFrame_2->setStyleSheet(".QLabel {\nfont-size: 14px;\nfont-family:Poppins;\n}");
    lVersionAvailableDesc = newLabel(AvailableDownloadFrame_2, "lVersionAvailableDesc",
                                     ".QLabel{\n\tfont:15px \"Poppins\";\n\tfont-weight:600;\n}\n\n"
                                     ".QPushButton {height:50px}");
    lVersionAvailableDesc->setFixedHeight(26);
    lVersionAvailableDesc->setFont(poppins(true));
    lVersionVal = newLabel(AvailableDownloadFrame_2, "lVersionVal", ".QLabel::span {color:red}");
    lVersionVal->setFixedHeight(20);
    lVersionVal->setMaximumWidth(99999);
    lActualVersionVal = newLabel(AvailableDownloadFrame_2, "lActualVersionVal", QString());
    lActualVersionVal->setFixedHeight(20);
    fNewVersionButtons = new QFrame(AvailableDownloadFrame_2);
    fNewVersionButtons->setObjectName("fNewVersionButtons");
    fNewVersionButtons->setMinimumWidth(320);
    fNewVersionButtons->setMinimumHeight(20);
    fNewVersionButtons->setMaximumHeight(40);
    horizontalLayout = new QHBoxLayout(fNewVersionButtons);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(3);
    horizontalLayout->setContentsMargins(0, 0, 0, 17);
    bDownload = newButton(fNewVersionButtons, "bDownload");
    bCancel = newButton(fNewVersionButtons, "bCancel");
    bCancel->setFlat(true);
    horizontalLayout->addItem(hSpacer());
    horizontalLayout->addWidget(bDownload);
    horizontalLayout->addWidget(bCancel);
    horizontalLayout->addItem(hSpacer());
    verticalLayout_2->addItem(vSpacer());
    verticalLayout_2->addWidget(lVersionAvailableDesc);
    verticalLayout_2->addItem(vSpacer());
    verticalLayout_2->addWidget(lVersionVal);
    verticalLayout_2->addWidget(lActualVersionVal);
    verticalLayout_2->addItem(vSpacer());
    verticalLayout_2->addWidget(fNewVersionButtons);
    pager->addWidget(AvailableDownloadFrame_2);

    ProgressBarFrame = newPage("ProgressBarFrame", &verticalLayout2, "verticalLayout2", 9, QMargins(0, 9, 0, 9));
    DownloadingDesc = newLabel(ProgressBarFrame, "DownloadingDesc",
                               "QLabel{\n\tfont-family:\"Poppins\";\n\tfont-size:15px;\n\tfont-weight:600;\n}\n");
    progressBar = new QProgressBar(ProgressBarFrame);
    progressBar->setObjectName("progressBar");
    progressBar->setStyleSheet(
        "QProgressBar{\nfont-size: 18px;\nfont-family:Poppins;\nmargin-left:10px;\nmargin-right:10px;\n}");
    progressBar->setValue(0);
    progressBar->setAlignment(Qt::AlignCenter);
    progressBar->setTextVisible(true);
    lDownloadSpeed = newLabel(ProgressBarFrame, "lDownloadSpeed", "QLabel{\nfont-size: 14px;\nfont-family:Poppins;\n}");
    // Replaces the top alignment newLabel gave it.
    lDownloadSpeed->setAlignment(Qt::AlignCenter);
    frame_2 = new QFrame(ProgressBarFrame);
    frame_2->setObjectName("frame_2");
    horizontalLayout_4 = new QHBoxLayout(frame_2);
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    horizontalLayout_4->setContentsMargins(0, 11, 0, 11);
    bCloseDownload = newButton(frame_2, "bCloseDownload");
    horizontalLayout_4->addItem(hSpacer());
    horizontalLayout_4->addWidget(bCloseDownload);
    horizontalLayout_4->addItem(hSpacer());
    verticalLayout2->addWidget(DownloadingDesc);
    verticalLayout2->addWidget(progressBar);
    verticalLayout2->addWidget(lDownloadSpeed);
    verticalLayout2->addWidget(frame_2);
    pager->addWidget(ProgressBarFrame);

    verticalLayout->addWidget(pager);
    pager->setCurrentIndex(1);
    // Comes last because it writes to labels and buttons of both pages, which must exist by then.
    retranslateUi(dialog);
}

void Ui::Updater::retranslateUi(QDialog* dialog)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("Updater", text); };
    dialog->setWindowTitle(tr("Aktualizacja"));
    lVersionAvailableDesc->setText(tr("Istnieje nowa wersja oprogramowania"));
    // Only a sample text. setVersionTexts writes the real versions over it, so every retranslation
    // while an offer is open has to call that again, as changeEvent does.
    lVersionVal->setText(tr("Twoja wersja: <span>1.0</span>"));
    lActualVersionVal->setText(tr("Aktualna wersja"));
    bDownload->setText(tr("Aktualizuj"));
    bCancel->setText(tr("Anuluj"));
    DownloadingDesc->setText(tr("Pobieranie instalatora"));
    bCloseDownload->setText(tr("Anuluj"));
}

// ---------------------------------------------------------------- construction

Updater::Updater(QWidget* parent, Settings* settings)
    : GuiDialog(parent),
      popupWindow(std::make_unique<Popup>(nullptr, QString())),
      ui(std::make_unique<Ui::Updater>()),
      settings(settings),
      manifestCert(builtinManifestCertificate()),
      openInstaller([this](const QStringList& files) { startInstaller(files); })
{
    // manifestCert was filled before this line, in the initialiser list; that works because
    // readResource registers the resources on its own.
    initUpdaterResources();
    ui->setupUi(this);
    const QVariant stored = settings->value(kManifestUrlKey);
    // A stored address wins over the built-in one even when it is an empty string, since such a
    // value is still valid. The address then has no https scheme, and checks are off.
    manifestUrl = stored.isValid() ? stored.toString() : QString::fromLatin1(kDefaultManifestUrl);
    if (buildAvailability() == Availability::NoKeys)
        qDebug() << "update check off: this build carries the placeholder update certificate, no update keys";
    else if (buildAvailability() == Availability::SwitchedOff)
        qDebug() << "update check off: switched off when this build was made";
    theme = StyleTheme::instance();
    loadTheme();
    popupWindow->loadTheme();
    // Has to exist before the connections below, because guiScale uses it whenever the popup
    // reports another dpi.
    scaler = std::make_unique<GuiScaler>(QString());

    // Three ways to stop: the popup's close and the offer's "Anuluj" end the check, the popup's
    // cancel only aborts the transfer, and the progress page's "Anuluj" does both.
    connect(popupWindow.get(), &Popup::closeClicked, this, &Updater::closeClicked);
    connect(popupWindow.get(), &Popup::cancelClicked, this, &Updater::cancelDownloadClicked);
    connect(popupWindow.get(), &Popup::logicalDotsPerInchChanged, this, &Updater::guiScale);
    connect(ui->bDownload, &QPushButton::clicked, this, &Updater::clickDownload);
    connect(ui->bCancel, &QPushButton::clicked, this, &Updater::closeClicked);
    connect(ui->bCloseDownload, &QPushButton::clicked, this, &Updater::cancelDownloadAndClose);

    // One loader serves every check until the destructor, so the TLS configuration given to it is
    // set once.
    loader = std::make_unique<Downloader>();
    if (popupWindow->property("shadowButtons").toBool())
        for (QWidget* b : {ui->bCancel, ui->bDownload, ui->bCloseDownload}) Popup::addShadow(popupWindow.get(), b);
}

Updater::~Updater()
{
    qDebug() << "destroy updater object";
    // The loader goes first, so that no transfer is left to report to slots that use the popup.
    loader.reset();
    popupWindow.reset();
}

// The switched-off macro is tested first and wins when both are defined.
Updater::Availability Updater::buildAvailability()
{
#if defined(KELVANOR_UPDATER_SWITCHED_OFF)
    return Availability::SwitchedOff;
#elif defined(KELVANOR_UPDATE_KEYS_PLACEHOLDER)
    return Availability::NoKeys;
#else
    return Availability::On;
#endif
}

Updater::Availability Updater::availability() const
{
    const Availability built = buildAvailability();
    // A certificate given at run time makes up for missing keys, but never turns on a build that
    // was switched off.
    return built == Availability::NoKeys && certificateGiven ? Availability::On : built;
}

// An empty text means the build can check; UpdateCheck::showAvailability enables the menu item on
// exactly that. The switch has no default, so the compiler can warn when a new value is left out.
QString Updater::unavailableText(Availability availability)
{
    switch (availability) {
        case Availability::On: break;
        case Availability::NoKeys: return tr("Aktualizacje wyłączone: ta wersja nie ma kluczy aktualizacji");
        case Availability::SwitchedOff: return tr("Aktualizacje wyłączone w tej wersji");
    }
    return QString();
}

bool Updater::hasHttpsAddress() const
{
    // QUrl gives the scheme in lower case, so an address written with "HTTPS" counts too. An empty
    // address has no scheme and fails.
    return QUrl(manifestUrl).scheme() == QLatin1String("https");
}

bool Updater::isEnabled() const
{
    return hasHttpsAddress() && availability() == Availability::On;
}

void Updater::setSslConfiguration(const QSslConfiguration& config)
{
    loader->setSslConfiguration(config);
}

// Empty before the first download, and again once startInstaller has moved the folder out to the
// installer's process.
QString Updater::downloadFolder() const
{
    return folder ? folder->path() : QString();
}

// ---------------------------------------------------------------- pure parts

QString Updater::programVersion()
{
    return QStringLiteral(KELVANOR_VERSION);
}

QByteArray Updater::builtinManifestCertificate()
{
    return readResource(":/updater/manifest.pem");
}

QByteArray Updater::builtinSubCaRoot()
{
    return readResource(":/updater/subca-root.pem");
}

QString Updater::manifestVersion(const QByteArray& manifest)
{
    auto element = [&manifest](const char* name) {
        QByteArray text = Common::tagValue(manifest, QString::fromLatin1(name));
        // Cut at the first NUL byte, so that the log and the comparison see the same text and
        // nothing hides behind it.
        const int nul = text.indexOf('\0');
        if (nul >= 0) text.truncate(nul);
        return QString::fromUtf8(text);
    };
    const QString text = element(kVersionElement);
    // The fallback is also used when the cut leaves nothing of the first element.
    return text.isEmpty() ? element(kVersionFallback) : text;
}

QString Updater::packageName(int package)
{
    return package >= 0 && package < kPackageCount ? QString::fromLatin1(kPackages[package].name) : QString();
}

namespace {

// Gives the 32 bytes of a SHA-256 written as 64 hex digits, in either case and with blanks around
// it. Anything else gives an empty array, which the callers treat the same as a missing element.
QByteArray digestOf(const QByteArray& manifest, const char* element)
{
    const QByteArray hex = Common::tagValue(manifest, QString::fromLatin1(element)).trimmed().toLower();
    if (hex.size() != 64) return QByteArray();
    // Checked by hand because QByteArray::fromHex skips characters that are not hex digits: one
    // bad character among 64 would yield a shorter digest instead of an error.
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return QByteArray();
    return QByteArray::fromHex(hex);
}

}  // namespace

QByteArray Updater::manifestPackageDigest(const QByteArray& manifest, int package)
{
    if (package < 0 || package >= kPackageCount) return QByteArray();
    return digestOf(manifest, kPackages[package].digest);
}

// True only when the old digest is there and at least one package of the split has none. A
// manifest with the old digest and both new ones is not a single-package manifest and can be
// offered.
bool Updater::isSinglePackageManifest(const QByteArray& manifest)
{
    if (digestOf(manifest, kSinglePackageDigestElement).isEmpty()) return false;
    for (int i = 0; i < kPackageCount; ++i)
        if (manifestPackageDigest(manifest, i).isEmpty()) return true;
    return false;
}

// Returns 0 for everything that cannot be used: an absent element, a sign or other non-digit, too
// many digits, or a size above the ceiling. run4 refuses 0, so a package is never fetched without
// a limit.
qint64 Updater::manifestPackageSize(const QByteArray& manifest, int package)
{
    if (package < 0 || package >= kPackageCount) return 0;
    const QByteArray text = Common::tagValue(manifest, QString::fromLatin1(kPackages[package].size)).trimmed();
    // Twelve digits are at most 999,999,999,999, which toLongLong takes without overflow.
    if (text.isEmpty() || text.size() > 12) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    const qint64 size = text.toLongLong();
    return size <= kInstallerCeiling ? size : 0;
}

qint64 Updater::installerDeadlineMs(qint64 bytes, int timeoutMs)
{
    // Four timeouts of grace plus the time the bytes need at the slowest accepted rate. If that
    // rate were 50,000 bytes a second, 10,000,000 bytes with a timeout of 30,000 ms would get
    // 120,000 + 200,000 = 320,000 ms. The cast comes before the multiplication so that a large
    // timeout cannot overflow an int.
    return 4 * qint64(timeoutMs) + bytes * 1000 / kInstallerMinRate;
}

bool Updater::isNewer(const QString& versionText)
{
    const QVersionNumber remote = QVersionNumber::fromString(versionText);
    // Compared number by number, not as text, so 1.10 is newer than 1.9. A text that does not
    // begin with a number gives a null version and is never newer.
    return !remote.isNull() && QVersionNumber::compare(remote, QVersionNumber::fromString(programVersion())) > 0;
}

// normalized() drops trailing zeros, so version 2.1.0 gives kelvanor-desktop_2.1_amd64.deb.
// packageUrl asks the server for this same name, which means the files there must be named without
// the trailing zeros as well.
QString Updater::packageFileName(int package, const QVersionNumber& version)
{
    // Digits and dots only: nothing of the name comes from the manifest's text as such.
    return QStringLiteral("%1_%2_amd64.deb").arg(packageName(package), version.normalized().toString());
}

// Puts the package's name in place of everything after the last slash, so the packages are
// expected beside the manifest: "/rel/version.xml" leads to "/rel/kelvanor-pkcs11_2.1_amd64.deb".
QString Updater::packageUrl(const QString& manifestUrl, int package, const QVersionNumber& version)
{
    return manifestUrl.left(manifestUrl.lastIndexOf('/')) + "/" + packageFileName(package, version);
}

// Empty when pkexec is not in PATH. run5 tests that before any download, startInstaller again
// before the start.
QString Updater::installerProgram()
{
    return QStandardPaths::findExecutable(QString::fromLatin1(kInstallerProgram));
}

QStringList Updater::installArguments(const QStringList& files)
{
    // These are the arguments of pkexec, so the first one is the program it is to run. The files
    // of all packages end up in a single call.
    QStringList args{
        QString::fromLatin1(kAptGet),     "install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
        "Dpkg::Options::=--force-confold"};
    // Absolute paths ending in ".deb": apt-get takes them as local files, never as
    // names to look up.
    for (const QString& file : files) args << QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    return args;
}

// ---------------------------------------------------------------- messages and settings

Updater::NoticeForm Updater::noticeForm(Notice notice)
{
    // The texts are only marked here and translated by noticeText at each use, so the same table
    // serves after a change of language. Width and height go to the popup's exec.
    switch (notice) {
        case Notice::SignatureMissing:
            return {300, 100, Popup::Critical, QT_TR_NOOP("Nie można pobrać pliku z podpisem")};
        case Notice::SignatureInvalid:
            return {300, 100, Popup::Critical, QT_TR_NOOP("Błąd podczas weryfikacji podpisu pliku")};
        case Notice::InstallerFailed: return {300, 100, Popup::Critical, QT_TR_NOOP("Nieudane pobieranie instalatora")};
        case Notice::InstallerCorrupt:
            return {300, 100, Popup::Critical, QT_TR_NOOP("Pobrany instalator jest uszkodzony")};
        case Notice::InstallerMissing:
            return {370, 120, Popup::Critical,
                    QT_TR_NOOP("Nie znaleziono instalatora pakietów (pkexec).<br>Zainstaluj pakiet pkexec.")};
        case Notice::Downloaded:
            return {340, 100, Popup::Information, QT_TR_NOOP("Pobrano nową wersję, kliknij zainstaluj")};
        case Notice::UpToDate: return {300, 100, Popup::Information, QT_TR_NOOP("Zainstalowana wersja jest aktualna")};
        case Notice::VersionInfo:
            return {370, 120, Popup::Information,
                    QT_TR_NOOP("Nie można pobrać informacji o wersji. <br>Sprawdź swoje ustawienia sieciowe lub <br/> "
                               "spróbuj ponownie później.")};
        case Notice::CertServer:
            return {370, 100, Popup::Information, QT_TR_NOOP("Nie można połączyć z serwerem certyfikatów")};
    }
    // For a value outside the switch: no icon and an empty text.
    return {300, 100, Popup::NoIcon, ""};
}

QString Updater::noticeText(Notice notice)
{
    return tr(noticeForm(notice).text);
}

int Updater::message(Notice notice, const QString& logText)
{
    const NoticeForm form = noticeForm(notice);
    return message(form.width, form.height, form.icon, noticeText(notice), logText);
}

// Returns the button that answered the popup. A silent check only writes the log and returns 0 at
// once, so callers may call this without asking which kind of check runs.
int Updater::message(int width, int height, Popup::Icon icon, const QString& text, const QString& logText)
{
    qDebug().noquote() << logText;
    if (silent) return 0;
    popupWindow->setMessage(icon, text, QDialogButtonBox::Close);
    // Closing a message answers it; it does not cancel the check a second time.
    inMessage = true;
    const int button = popupWindow->exec(width, height);
    inMessage = false;
    return button;
}

// The stored flag is for the next start, when UpdateCheck's constructor reads it; the signal is
// for the running program.
void Updater::setUpdateAvailable(bool available)
{
    settings->setValue("updateAvailable", available ? "true" : "false");
    settings->sync();
    emit updateAvailable(available);
}

// The silent and the standard check each have their own setting. A missing, non-numeric, zero or
// negative value is replaced by the default, which is also written back so that the setting can be
// found and edited. The result limits the small downloads and is part of a package's deadline.
int Updater::timeout() const
{
    const char* key = silent ? "silentTimeout" : "standardTimeout";
    const int def = silent ? kSilentTimeout : kStandardTimeout;
    bool ok = false;
    const int value = settings->value(key).toInt(&ok);
    if (ok && value > 0) return value;
    settings->setValue(key, def);
    return def;
}

void Updater::loadTheme()
{
    const QString name = QStringLiteral("styles-updater.css");
    if (!theme->css(name).isEmpty()) qDebug() << "css loaded" << name;
}

// setupUi gave the labels fixed heights and the buttons a fixed size, which a layout does not
// change, so they are adjusted here together with their fonts. Apart from the popup's dpi signal,
// setAvailableDownloadWidget calls this with 0 after the pager has moved into the popup.
void Updater::guiScale(qreal dpi)
{
    scaler->setDpi(dpi);
    qDebug() << "scale" << scaler->factor();
    const QList<QWidget*> labels{ui->lVersionVal, ui->lActualVersionVal, ui->lVersionAvailableDesc};
    scaler->heights(labels);
    scaler->font(".QLabel", labels);
    scaler->sizes({ui->bDownload, ui->bCancel});
    scaler->font(".QPushButton", {ui->bDownload, ui->bCancel});
    scaler->margins({ui->fNewVersionButtons});
    scaler->font(".QLabel", {ui->DownloadingDesc, ui->lDownloadSpeed});
    scaler->sizes({ui->bCloseDownload});
    scaler->font(".QPushButton", {ui->bCloseDownload});
}

// ---------------------------------------------------------------- the check

void Updater::run(bool silentCheck)
{
    // A second call is dropped before anything is reset, so the state below belongs to one check
    // at a time.
    if (active) {
        qDebug() << "update check already running";
        return;
    }
    popupWindow->setTitle("Kelvanor Manager" + tr(" - Aktualizacja"));
    popupWindow->setWindowTitle("Kelvanor Manager");
    // The object is reused, so whatever the last check left has to go first. A stale cancelled
    // flag, for one, would make run2 return at once and leave active set.
    updateFound = false;
    cancelled = false;
    failed = false;
    active = true;
    silent = silentCheck;
    manifest.clear();
    for (int i = 0; i < kPackageCount; ++i) {
        packageDigests[i].clear();
        packageSizes[i] = 0;
    }
    // The packages of an earlier check were handed over long since (a running
    // installer keeps its own hold on the folder) or deleted.
    folder.reset();
    packageFiles.clear();
    // Were this still true from an earlier install, finish() would keep the packages of a download
    // that is cancelled now.
    handedOver = false;
    newVersion = QVersionNumber();
    if (!silent) {
        popupWindow->loadTheme();
        popupWindow->setMessage("Warning", theme->path("loader.svg"), tr("Trwa łączenie z serwerem ..."),
                                QDialogButtonBox::NoButton);
        popupWindow->show(305, 50);
    }
    // Leaves to the event loop first, so the popup can be painted before the network is used. The
    // user may close it within this delay; run2 looks for that.
    QTimer::singleShot(kDelayMs, this, &Updater::run2);
}

// Starts one transfer. On true the caller connects its next step to the loader; on false the user
// has been told and finish() has run, so the caller has nothing left to do but return.
bool Updater::download(const QString& url, const QString& fileName, qint64 maxBytes, qint64 deadlineMs)
{
    // Cuts the handlers of the previous transfer, the progress lambda included. Without this, run3
    // would run again when the signature arrives.
    loader->disconnect(this);
    loader->setMaxBytes(maxBytes);
    // The deadline is computed in 64 bits and the loader takes an int; a larger value is capped at
    // about 24.8 days instead of wrapping to a negative one.
    loader->setDeadline(int(qMin<qint64>(deadlineMs, std::numeric_limits<int>::max())));
    // Made on first use and shared by all transfers of a check; finish() gives it away, so the
    // next check gets a new one. A redirect is followed only to the same scheme, host and port.
    if (!network) {
        network = std::make_unique<QNetworkAccessManager>();
        network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    if (loader->run(network.get(), url, fileName, timeout()) == Downloader::OK) return true;
    failed = true;
    // The text is markup, so the file name is escaped before it is put in.
    message(400, 120, Popup::Critical,
            tr("Zamknij inne programy mogące korzystać z pliku:") + "<div style='margin-top:5px;font-weight:normal'>" +
                fileName.toHtmlEscaped() + "</div>",
            "Problem opening save file  '" + fileName + "' for download '" + url + "': " + loader->errorString());
    // Once the user closed the message (at once in a silent check) the check is over.
    finish();
    return false;
}

void Updater::run2()
{
    // The popup was closed during the delay of run(), and finish() has already been through.
    if (!active || cancelled) return;
    // Asked here as well as in UpdateCheck, because run() itself starts without looking.
    if (!isEnabled()) {
        qDebug() << "update check off:" << (hasHttpsAddress() ? "this build cannot check" : "not an HTTPS address")
                 << manifestUrl;
        finish();
        return;
    }
    // The connection has to follow the call: download() drops all connections from the loader to
    // this object, and one made earlier would be lost. The same order holds in run3 and
    // downloadPackage.
    if (download(manifestUrl, QString(), kManifestMaxBytes, timeout()))
        connect(loader.get(), &Downloader::finished, this, &Updater::run3);
}

void Updater::run3()
{
    if (loader->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "manifest download failed:" << loader->errorString();
        finish();
        return;
    }
    // Taken over now, since the loader is about to be used for the signature and its data will
    // then be that.
    manifest = loader->data();
    // Every manifest is checked before anything in it is read.
    if (!download(manifestUrl + ".sig", QString(), kSignatureMaxBytes, timeout())) return;
    connect(loader.get(), &Downloader::finished, this, &Updater::run4);
}

void Updater::run4()
{
    if (loader->error() != QNetworkReply::NoError) {
        failWith(Notice::SignatureMissing, "File with extension .xml.sig download failed: " + loader->errorString());
        return;
    }
    qDebug() << "downloaded update sig file";
    // The signature is checked over the bytes exactly as they came. Only 1 is a pass; 0 and
    // negative results alike end the check.
    const int result = Verifier::verifyBuf(manifest, loader->data(), manifestCert);
    if (result != 1) {
        failWith(Notice::SignatureInvalid, "Verify version file failed!, err: " + QString::number(result));
        return;
    }
    const QString text = manifestVersion(manifest);
    qDebug() << "remote version is" << text;
    newVersion = QVersionNumber::fromString(text);
    // Equal and older versions end here too, so a validly signed manifest of an earlier release
    // does not lead to a downgrade.
    if (!isNewer(text)) {
        finish();
        return;
    }
    // Only what the signature covers is believed, the packages' digests included:
    // without them no downloaded package could be told from a forged one.
    if (isSinglePackageManifest(manifest)) {
        failWith(Notice::SignatureInvalid,
                 "Verified manifest names the single package of the releases before the split (linSha256), not "
                 "kelvanor-pkcs11 and kelvanor-desktop: not offered");
        return;
    }
    // Every package needs both a digest and a size before anything is offered; one gap refuses the
    // whole release, as the packages are installed together.
    for (int i = 0; i < kPackageCount; ++i) {
        packageDigests[i] = manifestPackageDigest(manifest, i);
        if (packageDigests[i].isEmpty()) {
            failWith(Notice::SignatureInvalid, "Verified manifest carries no installer digest for " + packageName(i) +
                                                   " (" + QString::fromLatin1(kPackages[i].digest) + ")");
            return;
        }
        // The stated size bounds the download (bytes kept, time taken): a package of
        // unknown size could trickle for hours or fill the temporary folder.
        packageSizes[i] = manifestPackageSize(manifest, i);
        if (packageSizes[i] <= 0) {
            failWith(Notice::SignatureInvalid, "Verified manifest states no size for " + packageName(i) + " (" +
                                                   QString::fromLatin1(kPackages[i].size) + "): not offered");
            return;
        }
    }
    updateFound = true;
    // Emitted before finish(), so UpdateCheck knows of the update, and may have asked for its
    // reminder, before the check reports its end.
    setUpdateAvailable(true);
    // A silent check stops at the reminder. A click on that balloon starts a new check, which
    // comes past this point and shows the offer.
    if (silent) {
        finish();
        return;
    }
    qDebug() << "setting available download widget";
    // No finish() here: the check stays active while the offer is open, until clickDownload or
    // closeClicked carries on.
    setAvailableDownloadWidget(programVersion(), newVersion.toString());
}

void Updater::setAvailableDownloadWidget(const QString& current, const QString& newest)
{
    qDebug() << "setting up available download widget";
    ui->pager->setVisible(true);
    ui->pager->setCurrentIndex(0);
    // Kept apart from the labels, so that setVersionTexts can build the texts again in another
    // language.
    offeredCurrent = current;
    offeredNewest = newest;
    setVersionTexts();
    ui->lVersionVal->setProperty("cssClass", "version");
    ui->lActualVersionVal->setProperty("cssClass", "version");
    ui->bDownload->setDefault(true);
    popupWindow->setMainWidget(ui->pager, QSize(320, 180));
    guiScale(0);
}

void Updater::setVersionTexts()
{
    ui->lVersionVal->setText(tr("Twoja wersja:") + " " + offeredCurrent);
    ui->lActualVersionVal->setText(tr("Najnowsza wersja:") + " " + offeredNewest);
}

void Updater::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi has just put the sample text back. An empty version means nothing has been
        // offered yet and there is nothing to restore.
        if (!offeredNewest.isEmpty()) setVersionTexts();
        popupWindow->setTitle("Kelvanor Manager" + tr(" - Aktualizacja"));
    }
    GuiDialog::changeEvent(event);
}

void Updater::clickDownload()
{
    run5();
    // run5 can end the check before it returns, for instance without pkexec or without a usable
    // folder; the page is switched only when a download is really under way.
    if (active) ui->pager->setCurrentIndex(1);
}

void Updater::run5()
{
    // Nothing is fetched that could not be handed over.
    if (!openerGiven && installerProgram().isEmpty()) {
        // Applies only to the built-in way of installing: with openerGiven another function
        // receives the files, and pkexec is not needed.
        failWith(Notice::InstallerMissing,
                 "No package installer: " + QString::fromLatin1(kInstallerProgram) + " not found in PATH");
        return;
    }
    // A fresh private folder for every check: nothing another user or process
    // placed in the temporary directory is ever opened or overwritten.
    folder = std::make_shared<QTemporaryDir>(QDir::tempPath() + "/kelvanor-update-XXXXXX");
    if (!folder->isValid()) {
        failWith(Notice::InstallerFailed, "Cannot create the download folder: " + folder->errorString());
        return;
    }
    // Owner only; the execute right is what lets the owner enter a folder.
    QFile::setPermissions(folder->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    packageFiles.clear();
    // All paths are set before the first transfer, so dropPackages knows every file that may come
    // to exist, and the list handed to the installer is in package order.
    for (int i = 0; i < kPackageCount; ++i) packageFiles << folder->path() + "/" + packageFileName(i, newVersion);
    ui->progressBar->setValue(0);
    ui->lDownloadSpeed->clear();
    // This count and the clock run over the whole release, so the speed shown is the average since
    // the first package began.
    packagesDone = 0;
    downloadClock.start();
    downloadPackage(0);
}

void Updater::downloadPackage(int package)
{
    // run6 finds the file and the expected digest through this index.
    currentPackage = package;
    const qint64 size = packageSizes[package];  // stated by every offered manifest
    // The signed size serves twice: as the most bytes the loader accepts, and as the base of the
    // deadline.
    if (!download(packageUrl(manifestUrl, package, newVersion), packageFiles[package], size,
                  installerDeadlineMs(size, timeout())))
        return;
    connect(loader.get(), &Downloader::finished, this, &Updater::run6);
    // One bar for the whole release.
    qint64 total = 0;
    for (qint64 s : packageSizes) total += s;
    // The loader's own total covers one file and is ignored. With packages of 10 and 30 MB, the
    // second one half done gives (10 + 15) * 100 / 40 = 62 percent. The handler goes with the next
    // download(), which drops it.
    connect(loader.get(), &Downloader::downloadProgress, this, [this, total](qint64 received, qint64, int) {
        updateProgressBar(packagesDone + received, total, int(downloadClock.elapsed()));
    });
}

void Updater::updateProgressBar(qint64 received, qint64 total, int elapsedMs)
{
    // A total of 0 shows 0 percent rather than dividing by it.
    const qint64 percent = total > 0 ? received * 100 / total : 0;
    const QString rate = Common::transferRate(received, elapsedMs);
    // Without a rate to show, the bar and the text keep their last state.
    if (percent >= 0 && !rate.isEmpty()) {
        ui->progressBar->setValue(int(percent));
        ui->lDownloadSpeed->setText(rate);
    }
}

void Updater::run6()
{
    const QString file = packageFiles.value(currentPackage);
    if (loader->error() != QNetworkReply::NoError) {
        // One failed package discards those already verified, because a release is installed whole
        // or not at all. They are deleted before failWith, whose message may stay open for long.
        dropPackages();
        failWith(Notice::InstallerFailed, "Unable to download current version installer " + QFileInfo(file).fileName() +
                                              ": " + loader->errorString());
        return;
    }
    // The package on disk, not the bytes in memory, is what the installer gets.
    QFile package(file);
    QCryptographicHash sha(QCryptographicHash::Sha256);
    // addData reads the file to its end and returns false when it cannot, so a read error is
    // caught as such and not left to the comparison.
    const bool read = package.open(QIODevice::ReadOnly) && sha.addData(&package);
    // Counted from the file itself, as the starting point for the next package's progress.
    packagesDone += package.size();
    package.close();
    // The expected digest cannot be empty here: run4 offered nothing without one.
    if (!read || sha.result() != packageDigests[currentPackage]) {
        dropPackages();
        failWith(Notice::InstallerCorrupt, "Installer digest does not match the signed manifest: " +
                                               QFileInfo(file).fileName() + "; deleted the downloaded packages");
        return;
    }
    qDebug().noquote() << "verified" << QFileInfo(file).fileName();
    // The next package starts only after this one has passed; the question below comes once, after
    // the last.
    if (currentPackage + 1 < kPackageCount) {
        downloadPackage(currentPackage + 1);
        return;
    }
    qDebug() << "New version is ready to install";
    const NoticeForm form = noticeForm(Notice::Downloaded);
    popupWindow->setMessage(form.icon, noticeText(Notice::Downloaded), QDialogButtonBox::Yes);
    popupWindow->setButtonText(QDialogButtonBox::Yes, tr("Zainstaluj"));
    // While this is set, closeClicked does nothing, so closing the question counts as an answer
    // other than "Zainstaluj" and not as a cancelled check.
    inMessage = true;
    const int button = popupWindow->exec(form.width, form.height);
    inMessage = false;
    if (button == QDialogButtonBox::Yes) {
        // Set before finish() runs, which would otherwise delete the files the installer is about
        // to read.
        handedOver = true;
        // With the built-in opener this returns as soon as the process is started; how the install
        // went comes later through installerEnded, when the check is long over.
        openInstaller(packageFiles);
    }
    finish();
}

// Can run twice in one check, from run6 and then from finish(); files already gone are passed
// over.
void Updater::dropPackages()
{
    // Only the files of this check, in its private folder: each was created by the
    // downloader, or is not there.
    for (const QString& file : packageFiles)
        if (QFile::exists(file) && !QFile::remove(file)) qDebug().noquote() << "cannot delete" << file;
}

void Updater::startInstaller(const QStringList& files)
{
    const QString program = installerProgram();
    const QStringList args = installArguments(files);
    qDebug().noquote() << "install:" << program << args.join(' ');
    // Repeated although run5 has asked, because the user may have left the question open for a
    // while. The end is still signalled, so the listener gets an answer.
    if (program.isEmpty()) {
        qDebug() << "no package installer:" << kInstallerProgram << "not found";
        emit installerEnded(false);
        return;
    }
    // Not a child of the updater: an install under way is never killed with the
    // monitor. The process holds the folder until it ends (at the monitor's end it
    // stays for the system's temporary files to clear).
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(args);
    process->setProcessEnvironment(Common::childEnvironment());
    // There is nobody to answer a prompt, so a read from standard input meets its end at once
    // instead of waiting.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The move leaves the member empty, so the folder.reset() of the next check cannot delete
    // files still being installed. The copy captured by the finished handler keeps the folder
    // alive; it goes, and the files with it, when the process object is deleted.
    std::shared_ptr<QTemporaryDir> hold = std::move(folder);
    // The process may outlive the updater; this pointer then turns null and the handlers skip the
    // signal. For the same reason their context object is the process, not the updater.
    const QPointer<Updater> self(this);
    // The end of what it printed, for the log when it fails.
    auto tail = std::make_shared<QByteArray>();
    // Reading as it comes keeps memory bounded: 4000 bytes held and 500 new ones make 4500, of
    // which the last 4096 stay.
    connect(process, &QProcess::readyRead, process, [process, tail] {
        tail->append(process->readAll());
        if (tail->size() > kInstallerLogBytes) *tail = tail->right(kInstallerLogBytes);
    });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
            [process, hold, self, tail](int code, QProcess::ExitStatus status) {
                // Picks up what arrived after the last readyRead.
                tail->append(process->readAll());
                qDebug().noquote() << "package installer ended:"
                                   << (status == QProcess::CrashExit ? QStringLiteral("crashed")
                                                                     : "exit code " + QString::number(code));
                // Both are needed, as the exit code means nothing after a crash. A refused consent
                // makes pkexec exit with a code other than 0 and so counts as not installed.
                const bool installed = code == 0 && status == QProcess::NormalExit;
                if (!installed) qDebug().noquote() << QString::fromUtf8(tail->right(kInstallerLogBytes));
                // Deferred, because this runs inside a signal of the process itself.
                process->deleteLater();
                if (self) emit self->installerEnded(installed);
            });
    connect(process, &QProcess::errorOccurred, process, [process, self](QProcess::ProcessError error) {
        // A process that started reports its end through finished, a crash included. Only a failed
        // start has no such signal, so installerEnded is emitted once either way.
        if (error != QProcess::FailedToStart) return;
        qDebug().noquote() << "package installer could not be started:" << process->errorString();
        process->deleteLater();
        if (self) emit self->installerEnded(false);
    });
    // Started after all connections are made, so that an immediate failure is not missed.
    process->start();
}

// The common end of a failed step. After a cancel the error is usually just the aborted transfer,
// so it goes to the log and the user is not asked to close a message about it.
void Updater::failWith(Notice notice, const QString& logText)
{
    failed = true;
    if (cancelled) {
        qDebug().noquote() << logText;
    } else {
        message(notice, logText);
    }
    finish();
}

void Updater::finish()
{
    // Several paths can lead here for one check, such as a step failing through the abort in
    // closeClicked and then closeClicked itself. The first one does the work and emits the signal.
    if (!active) return;
    active = false;
    // What was not handed over is not kept: a cancelled or refused download, or an
    // install question closed without "Zainstaluj".
    if (!handedOver) dropPackages();
    // Its last reply may still be on the stack (a download's end ends the check); as
    // a child it goes with the updater at the latest.
    if (network) {
        // release() empties the member at once, so a check started from one of the signals below
        // makes its own manager.
        QNetworkAccessManager* done = network.release();
        done->setParent(this);
        done->deleteLater();
    }
    if (popupWindow->isVisible()) popupWindow->hide();
    // The signals come last, when the check's state is already put away. UpdateCheck sends the
    // finished case through the sub-CA step and skips that after a cancel.
    if (cancelled)
        emit canceledByUser();
    else
        emit finishedSig();
}

void Updater::closeClicked()
{
    if (inMessage) return;
    qDebug() << "Close clicked";
    // Set before the abort: if the abort makes a waiting step fail, failWith then stays silent and
    // finish() reports a cancel instead of an end. The finish() below has no effect in that case.
    cancelled = true;
    loader->abort();
    popupWindow->hide();
    finish();
}

void Updater::cancelDownloadClicked()
{
    // The check is not marked as cancelled here, so an error the loader reports for this is
    // treated like any other failed transfer.
    loader->abort();
}

void Updater::cancelDownloadAndClose()
{
    // Flag and abort are repeated here because closeClicked returns at once while a message is
    // open; this way they take effect in that state too.
    cancelled = true;
    loader->abort();
    closeClicked();
}

// ---------------------------------------------------------------- self-tests

int Updater::checkSignSelfTest(QTextStream& out)
{
    out << "Verifying signature of components\n";
    out << "CHECK SIGN: UNSUPPORTED\n";
    out.flush();
    // Nothing was checked: a caller must not take this for a pass.
    return 1;
}

// One GET to show that TLS and the transfer work: returns 0 on success and -1 for an unusable
// address, an error or a timeout. It blocks in a local event loop and uses neither the loader nor
// the settings.
int Updater::httpsSelfTest(const QString& url, QTextStream& out, const QSslConfiguration& config)
{
    const QUrl address(url);
    out << "Get: " << address.toDisplayString() << "\n";
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty()) {
        out << "Err: not an HTTPS address (https://host/...): " << url << "\n";
        out.flush();
        return -1;
    }
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    out << "ssl supported = " << (QSslSocket::supportsSsl() ? 1 : 0)
        << "ssl version   = " << QSslSocket::sslLibraryBuildVersionString() << "\n";
    out.flush();
    // Declared after the manager, so the reply is destroyed before it.
    std::unique_ptr<QNetworkReply> reply(manager.get(Downloader::request(url, config)));
    // The body only proves the transfer works: it is dropped as it comes.
    reply->setReadBufferSize(Downloader::kReadBufferBytes);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&reply] {
        // The inner test ends the loop when a read gives nothing although bytes are announced; it
        // would spin otherwise.
        while (reply->bytesAvailable() > 0)
            if (reply->read(Downloader::kReadBufferBytes).isEmpty()) break;
    });
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Limits the transfer as a whole, not the pause between two pieces.
    limit.start(kSelfTestTimeoutMs);
    // A reply that has already finished will not emit again, and the loop would then wait for the
    // full limit.
    if (!reply->isFinished()) loop.exec();
    int status = -1;
    // The loop was left with the reply unfinished, so it was the timer that ended it.
    if (!reply->isFinished()) {
        out << "HTTPS TEST FAILED, TIMEOUT\n";
        reply->abort();
    } else if (reply->error() != QNetworkReply::NoError) {
        // HTTP error answers such as 404 arrive here as well, since QNetworkReply reports them as
        // errors.
        out << "Err: " << reply->errorString() << "\n";
    } else {
        out << "Get SUCCESS\n";
        status = 0;
    }
    out.flush();
    return status;
}
