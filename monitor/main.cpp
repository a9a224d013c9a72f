// kelvanor-monitor: the tray monitor, the suite's resident process of a desktop
// session. It turns an old shared log folder over, answers the self-tests ("-t", "-s",
// "--t_https"), keeps one running instance (a second one ends with 1 and says nothing
// to the first), starts the token host and runs the tray window. Its start waits on no
// PC/SC call (they are the reader watcher's, on its own thread), so it comes up whatever
// pcscd does. It ends on SIGTERM or SIGINT (the end of the desktop session) within a
// second or so whatever pcscd does: a reader watcher that pcscd holds is left to the
// process's end.
#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPixmapCache>
#include <QSocketNotifier>
#include <QTextStream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app.h"
#include "common.h"
#include "gui_base.h"
#include "gui_language.h"
#include "kelvanor_version.h"
#include "os.h"
#include "paths/paths.h"
#include "shared/shared.h"
#include "updater.h"
#include "window.h"

namespace {

constexpr int kBuildNumber = KELVANOR_VERSION_TWEAK;
const char* const kVersion = KELVANOR_VERSION_SHORT;
constexpr int kReferenceWidth = 900, kReferenceHeight = 697;

void print(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Logging goes only into a logs folder that is not expired: an old one is moved aside
// under its name and the time of the move, in the data folder held open (paths' walk).
void turnLogsOver()
{
    const std::string data = kelvanor::paths::dataDir();
    if (data.empty()) return;
    const int folder = kelvanor::paths::openSoundFolder(data);
    if (folder < 0) return;
    struct stat st;
    if (::fstatat(folder, "logs", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        Common::isExpired(qint64(st.st_ctime))) {
        const QByteArray target = "logs" + QDateTime::currentDateTime().toString("-yyyyMMdd-HHmmss").toLatin1();
        if (::renameat(folder, "logs", folder, target.constData()) != 0)
            qWarning() << "logs folder not turned over:" << OsLinux::ctkLogsDir();
    }
    ::close(folder);
}

// The end of the desktop session (SIGTERM) and an interrupt end the event loop, so the
// tray window's end runs: the other applications are told and the threads joined. A
// signal that comes before the event loop runs waits in the pipe for it.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    ssize_t written = write(signalPipe[1], &byte, 1);
    (void)written;
}

void quitOnSignals(QObject* parent)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte = 0;
        ssize_t got = read(signalPipe[0], &byte, 1);
        (void)got;
        qDebug() << "signal received: quit";
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    turnLogsOver();
    App* app = App::instance();
    app->init("Monitor", Common::appRoot(), 64, QByteArray());

    GuiBase::scalePrePass(argc, argv, {"-t", "--t_https"}, kReferenceWidth, kReferenceHeight);

    QApplication qapp(argc, argv);
    QCoreApplication::setApplicationVersion(kVersion);
    // No pixmap cache: Qt's would wake the GUI thread at rest. Whatever the monitor draws
    // (a dialog's style sheet images, the style's pieces of a balloon or the menu) goes into
    // it, and it then trims itself on a timer, every 30 s and then every 10 s until it is
    // empty, minutes after the last balloon. The monitor draws little and seldom.
    QPixmapCache::setCacheLimit(0);

    QCommandLineParser parser;
    parser.addVersionOption();
    const QCommandLineOption readerOption("r", "Reader name", "readers");
    const QCommandLineOption pageOption("p", "Page settings", "page");
    const QCommandLineOption signOption("s", "Signature validation");
    const QCommandLineOption testOption("t", "Base Test");
    const QCommandLineOption httpsOption("t_https", "Https Test", "t_https");
    parser.addOptions({readerOption, pageOption, signOption, testOption, httpsOption});
    parser.process(qapp);

    QTextStream out(stdout);
    if (parser.isSet(httpsOption)) return Updater::httpsSelfTest(parser.value(httpsOption), out);
    if (parser.isSet(testOption)) {
        app->loadQtTranslator();
        print("<Version>" + QCoreApplication::applicationVersion() + "</Version><Fix>" + QString::number(kBuildNumber) +
              "</Fix><Translation>" + QCoreApplication::translate("QPlatformTheme", "Close") + "</Translation>\n");
        return 0;
    }
    if (parser.isSet(signOption)) return Updater::checkSignSelfTest(out);

    Shared::loadResources();
    Updater::registerResources();
    Window::registerResources();
    app->initQApp();
    GuiLanguage::applySetting();
    if (!app->lock()) return 1;
    // From here on SIGTERM and SIGINT end the monitor the orderly way, also one that comes
    // while the tray window is made: the event loop takes it as soon as it runs.
    quitOnSignals(&qapp);

    // The token host starts once the card-state store serves (Window::onStartCacheChannel):
    // started before, its card library would find no store and do without it.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    QFont font = QApplication::font();
    font.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(font);
    Window window;
    const int status = qapp.exec();
    if (window.shutDown()) return status;
    // The reader watcher is held in a pcsc-lite call that pcscd does not answer: its
    // thread cannot be joined, and the window's and the application's destructors would
    // free what that call touches when it returns. The end's work is done (the other
    // applications told, the store emptied); the lock is let go here, the bus names with
    // the connections the process's end closes, and the log, written line by line, is
    // whole.
    qWarning() << "monitor ends without waiting for pcscd";
    app->appLockObject().unlock();
    std::fflush(nullptr);
    _exit(status);
}
