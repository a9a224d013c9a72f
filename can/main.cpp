// kelvanor-can: the CAN application. The tray monitor starts it with
// "-m requestFromMonitor" when a card in a reader needs its CAN; it waits hidden for the
// monitor's reader report, asks the user for the CAN and has the token host publish the
// card's certificates.
#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QLibraryInfo>
#include <QThread>
#include <QTranslator>

#include <cstdio>
#include <memory>

#include "app.h"
#include "app_messages.h"
#include "can_app.h"
#include "common.h"
#include "gui_language.h"
#include "ipc_objc.h"
#include "popup.h"
#include "shared.h"
#include "window.h"

int main(int argc, char** argv)
{
    App* app = App::instance();
    app->init("Can", Common::appRoot(), 64, QByteArray());
    Shared::loadResources();
    CanApp::loadResources();
    // Per-screen factors the monitor set for itself do not apply here.
    qputenv("QT_SCREEN_SCALE_FACTORS", "");
    QApplication qapp(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QCoreApplication::setApplicationVersion(CanApp::kVersion);

    QCommandLineParser parser;
    parser.addVersionOption();
    QCommandLineOption mode(appmsg::kArgMode + 1, "requestFromMonitor", "requestFromMonitor");
    QCommandLineOption test("t", "Test");
    parser.addOption(mode);
    parser.addOption(test);
    parser.process(qapp);

    if (parser.isSet(test)) {
        std::fputs(CanApp::selfTestLine().toUtf8().constData(), stdout);
        std::fflush(stdout);
        return 0;
    }
    app->initQApp();
    // The texts in the language the manager chose (the stored one, else the system's).
    GuiLanguage::applySetting();
    if (!app->lock()) {
        IpcObjc ipc;
        ipc.setName(*app);
        ipc.msgToCan(IpcMsg{{appmsg::kWindowFocus, appmsg::kOne}});
        return 1;
    }
    CanApp can;
    if (parser.value(mode) != appmsg::kArgRequestFromMonitor && !Common::isDev()) {
        Popup::information(
            can.window(), QCoreApplication::translate("Window", "Informacja"),
            QCoreApplication::translate("Window", "Aby uruchomić aplikację przyłóż ponownie odpowiednią kartę"),
            QDialogButtonBox::Close);
        qDebug() << "the application will be closed beacouse request not from monitor";
        return 0;
    }
    can.start();
    // Point sizes at 96 dpi whatever the screen says (the form itself is sized in pixels
    // and scaled by the window).
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    QFont font = QApplication::font();
    font.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(font);
    return qapp.exec();
}
