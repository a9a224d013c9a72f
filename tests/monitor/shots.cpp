// Renders the tray monitor's face to PNG files (scripts/screenshots.sh checks them): the
// tray menu and balloons of the card road (a new card, certificates read, a failed
// read; a new card and certificates read again on a reader whose name holds controls and
// markup, "-names"), the one of a token host's name held by another program, and a monitor
// without its single-instance guard (its balloon and its menu's notice, "-unguarded") as the
// tray window shows them, in Polish and in English (names with "-en").
// The renderer brings its own tray (trayer) and session bus, which the script's display
// does not have. Each manifest line gives the widget's own size ("exact").
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app.h"
#include "testkit.h"
#include "uikit_test.h"
#include "updater.h"
#include "window.h"

namespace {

bool save(QWidget* widget, const QString& out, const QString& file)
{
    // A shaped window (the balloon's rounded body and its arrow) is drawn inside its mask
    // only: what lies outside stays transparent instead of whatever the buffer held.
    const QImage grabbed = widget->grab().toImage();
    QImage image = grabbed;
    const QRegion mask = widget->mask();
    if (!mask.isEmpty()) {
        image = QImage(grabbed.size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(grabbed.devicePixelRatio());
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setClipRegion(mask);
        painter.drawImage(0, 0, grabbed);
    }
    if (!image.save(out + "/" + file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s %d %d exact\n", qPrintable(file), image.width(), image.height());
    std::fflush(stdout);
    return true;
}

QWidget* balloon()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0) return w;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // A session bus of its own for the monitor's channels.
    if (std::getenv("KELVANOR_SHOTS_BUS") == nullptr) {
        setenv("KELVANOR_SHOTS_BUS", "1", 1);
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 2;
    }
    testkit::useFreshRoot("kelvanor-monitor-shots");
    App::instance()->init("Monitor", QString(), 64, QByteArray());
    QApplication app(argc, argv);
    const QString out = uikit::startShots(argc, argv);
    if (out.isEmpty()) return 2;
    Updater::registerResources();
    Window::registerResources();
    App::instance()->initQApp();
    QApplication::setQuitOnLastWindowClosed(false);

    QProcess tray;
    const QString trayer = QStandardPaths::findExecutable("trayer");
    if (trayer.isEmpty()) {
        std::fprintf(stderr, "no trayer: the balloons need a tray\n");
        return 1;
    }
    tray.start(trayer, {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "24",
                        "--transparent", "false"});
    // Each wait below ends at what it waits for; its bound is only there for what never comes
    // (a loaded machine starts the tray and shows a balloon late).
    for (int i = 0; i < 600 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) uikit::settle(50);

    int rc = 0;
    {
        Window w;
        for (int i = 0; i < 600 && !w.isTrayShown(); ++i) uikit::settle(50);
        // The start-up balloon comes (the tray ready, the balloon loop through its step and its
        // period) and is taken away.
        const auto startedUp = [&w] {
            return w.icon().isReady() && w.icon().queued() == 0 && !w.icon().balloonLoopRunning();
        };
        for (int i = 0; i < 600 && !startedUp(); ++i) uikit::settle(50);
        if (QWidget* b = balloon()) b->hide();

        for (const char* language : {"pl", "en"}) {
            // The tray in the language the manager sets: its menu and balloons at once.
            GuiLanguage::apply(language);
            QCoreApplication::processEvents();
            w.retranslate();
            const QString suffix = QString(language) == "pl" ? QString() : "-en";
            w.menu()->popup(QPoint(300, 200));
            uikit::settle(300);
            if (!save(w.menu(), out, "monitor-menu" + suffix + ".png")) rc = 1;
            w.menu()->hide();
            // A monitor without its single-instance guard: the notice at the menu's top.
            w.icon().setNotice(Window::kGuardNotice, Window::unguardedNotice().second);
            w.menu()->popup(QPoint(300, 200));
            uikit::settle(300);
            if (!save(w.menu(), out, "monitor-menu-unguarded" + suffix + ".png")) rc = 1;
            w.menu()->hide();
            w.icon().setNotice(Window::kGuardNotice, QString());

            struct Shot {
                const char* file;
                QString title, text;
            };
            // The balloons as the card events make them, for a reader of the rig and for one whose
            // name holds an override, an isolate, a zero-width space and markup.
            const QString reader = "Virtual PCD 00 00";
            const QString odd =
                QString::fromUtf8("Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth 00 00");
            const auto made = [](const char* file, const QPair<QString, QString>& balloon) {
                return Shot{file, balloon.first, balloon.second};
            };
            const Shot shots[] = {
                made("monitor-balloon-inserted.png", CardEvents::cardBalloon(true, reader)),
                made("monitor-balloon-read.png", CardEvents::resultBalloon("SUCCESS_3", reader)),
                made("monitor-balloon-failed.png", CardEvents::resultBalloon("ERR_WRONG_CARD_TYPE", reader)),
                made("monitor-balloon-inserted-names.png", CardEvents::cardBalloon(true, odd)),
                made("monitor-balloon-read-names.png", CardEvents::resultBalloon("SUCCESS_1", odd)),
                {"monitor-balloon-ctk-held.png", CardEvents::takenNotice("Ctk").first,
                 CardEvents::takenNotice("Ctk").second},
                made("monitor-balloon-tokenhost-held.png", CardEvents::takenNotice(CardEvents::kTokenHost)),
                {"monitor-balloon-can-held.png", CardEvents::takenNotice("Can").first,
                 CardEvents::takenNotice("Can").second},
                made("monitor-balloon-unguarded.png", Window::unguardedNotice()),
            };
            for (const Shot& s : shots) {
                w.icon().showMessage(s.title, s.text);
                w.icon().balloonStep();
                QWidget* b = nullptr;
                for (int i = 0; i < 600 && !(b = balloon()); ++i) uikit::settle(50);
                uikit::settle(300);
                if (!b) {
                    std::fprintf(stderr, "no balloon for %s\n", s.file);
                    rc = 1;
                    continue;
                }
                if (!save(b, out, QString(s.file).replace(".png", suffix + ".png"))) rc = 1;
                b->hide();
            }
        }
    }
    tray.terminate();
    tray.waitForFinished(3000);
    return rc;
}
