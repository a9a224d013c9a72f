// The CAN window's place on the screen, with the real program: this driver plays the
// monitor (it holds the monitor's lock and channel and answers "getCurrReader" with a
// contactless card's reader, whose CAN is required), starts kelvanor-can with
// "-m requestFromMonitor", waits for its window, takes a picture of the whole screen
// and checks that the window lies inside the screen's available area, centred, and
// as large as the scale asks for or as the area allows. Then the monitor's "close"
// ends the program, which says "canClosed" for its reader.
//   can_placement KELVANOR_CAN SCREENSHOT.png
// placement.sh runs it on Xvfb screens of several sizes, resolutions and device pixel
// ratios.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QtMath>

#include <cstdio>

#include "app_messages.h"
#include "common.h"
#include "ipc_objc.h"

namespace {

using namespace appmsg;

const QByteArray kReader = "ACS ACR1252 1S CL Reader [ACR1252 Dual Reader PICC] 00 00";

int fails = 0;

void check(bool ok, const QString& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", qPrintable(what));
    std::fflush(stdout);
    if (!ok) ++fails;
}

QString run(const QString& command)
{
    QProcess p;
    p.start("sh", {"-c", command});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The geometry of the program's visible window as the X server has it (empty: none).
QRect windowOf(qint64 pid)
{
    const QString id = run(QString("xdotool search --onlyvisible --pid %1 2>/dev/null | head -1").arg(pid));
    if (id.isEmpty()) return QRect();
    const QString shell = run("xdotool getwindowgeometry --shell " + id);
    auto value = [&](const char* key) {
        const QRegularExpressionMatch m = QRegularExpression(QString("^%1=(-?\\d+)$").arg(key),
                                                             QRegularExpression::MultilineOption)
                                              .match(shell);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: can_placement KELVANOR_CAN SCREENSHOT.png\n");
        return 2;
    }
    qRegisterMetaType<IpcMsg>("IpcMsg");
    CommonAppLock lock(QString::fromUtf8(Common::ipcName("Monitor", "kelvanor")));
    if (!lock.lock()) return 2;
    Ipc ipc;
    ipc.setName(QByteArray(kChannelMonitor));
    QList<IpcMsg> closed;
    QObject::connect(&ipc, &IpcBase::received, &app, [&](IpcMsg m) {
        if (m.to() != ipc.name()) return;
        if (m.contains(kGetCurrReader))
            ipc.msgToCan(IpcMsg{{kCurrReader, kReader}, {kCanRequired, kTrue}, {kCertLoad, kTrue}, {kIsr, kOne}});
        if (m.contains(kCanClosed)) closed << m;
    });
    if (!ipc.start()) return 2;

    QProcess can;
    can.setProcessChannelMode(QProcess::ForwardedChannels);
    can.start(QString::fromLocal8Bit(argv[1]), {"-m", "requestFromMonitor"});
    if (!can.waitForStarted(10000)) return 2;
    // Shown, then scaled and placed: the place counts once it holds still.
    QRect window, before;
    QElapsedTimer clock;
    clock.start();
    int still = 0;
    while (clock.elapsed() < 60000 && still < 10) {
        QTest::qWait(100);
        window = windowOf(can.processId());
        still = window.isValid() && window == before ? still + 1 : 0;
        before = window;
    }
    // The X server speaks device pixels, Qt logical ones (the screen's ratio apart).
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen->devicePixelRatio();
    const QRect logical = screen->availableGeometry();
    const QRect area(logical.topLeft() * ratio, logical.size() * ratio);
    const qreal dpi = screen->logicalDotsPerInch();
    const QString where = QString("%1x%2 at %3 dpi, ratio %4").arg(area.width()).arg(area.height()).arg(dpi).arg(ratio);
    check(window.isValid(), where + ": the CAN window is shown");
    if (window.isValid()) {
        std::printf("window %d,%d %dx%d on %s\n", window.x(), window.y(), window.width(), window.height(),
                    qPrintable(where));
        check(screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2])), "picture of the whole screen");
        check(area.contains(window), where + ": inside the available area");
        const int left = window.left() - area.left(), right = area.right() - window.right();
        const int top = window.top() - area.top(), bottom = area.bottom() - window.bottom();
        const int slack = qCeil(ratio);
        check(qAbs(left - right) <= slack && qAbs(top - bottom) <= slack, where + ": centred");
        // The form (497 x 376 at 72 dpi) and its shadow's margins (20 left, right and below):
        // grown by the scale, or as far as the area lets it (in logical pixels).
        const qreal factor = dpi / 72.0;
        const int wanted = qRound(376 * factor) + 20;
        const int height = qRound(qMin(wanted, logical.height()) * ratio);
        check(qAbs(window.height() - height) <= 2 * slack,
              where + QString(": %1 pixels high, %2 expected").arg(window.height()).arg(height));
    }
    ipc.msgToCan(IpcMsg{{kClose, kOne}});
    check(can.waitForFinished(30000) && can.exitStatus() == QProcess::NormalExit && can.exitCode() == 0,
          "the monitor's close ends the program");
    QTest::qWait(300);
    check(closed.size() == 1 && closed.value(0).value(kRid) == kReader, "\"canClosed\" with its reader");
    return fails == 0 ? 0 : 1;
}
