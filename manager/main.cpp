// kelvanor-manager: start-up of the manager application. Parses the command line,
// answers the self-test, keeps one running instance (a second one asks the first
// to come to the front and ends with 1), registers the QML types and loads the root
// document, whose Backend drives the rest.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include <cstdio>
#include <memory>

#include "app.h"
#include "app_messages.h"
#include "appcommon/settings.h"
#include "backend.h"
#include "gui_language.h"
#include "manager_ui.h"
#include "cardlib/commonstr.h"
#include "common.h"
#include "gui_base.h"
#include "ipc_objc.h"
#include "kelvanor_version.h"
#include "shared/shared.h"

namespace {

constexpr int kBuildNumber = KELVANOR_VERSION_TWEAK;
const char* const kVersion = KELVANOR_VERSION_SHORT;
constexpr int kWindowWidth = 900, kWindowHeight = 697;

// The QML directory: the compiled resources; a debug build takes a folder on disk
// only when KELVANOR_MANAGER_QML_DIR names one.
QString qmlDir()
{
    const QString disk = qEnvironmentVariable("KELVANOR_MANAGER_QML_DIR");
    if (isDebug() && !disk.isEmpty() && QFile::exists(disk + "/main.qml"))
        return QUrl::fromLocalFile(QDir(disk).absolutePath() + "/").toString();
    return ManagerUi::qmlDir();
}

}  // namespace

int main(int argc, char** argv)
{
    App* app = App::instance();
    app->init("Manager", Common::appRoot(), 64, "Manager");

    GuiBase::scalePrePass(argc, argv, {"-t"}, kWindowWidth, kWindowHeight);

    QApplication qapp(argc, argv);
    QCoreApplication::setApplicationVersion(kVersion);

    QCommandLineParser parser;
    parser.addVersionOption();
    const QCommandLineOption readerOption("r", "Reader name", "readers");
    const QCommandLineOption pageOption("p", "Page settings", "page");
    const QCommandLineOption cardOption("c", "Card in reader", "card info");
    const QCommandLineOption paceOption("e", "Is PACE established", "PACE info");
    const QCommandLineOption testOption("t", "Test");
    const QCommandLineOption demoOption("d", "Demo mode");
    parser.addOptions({readerOption, pageOption, cardOption, paceOption, testOption, demoOption});
    parser.process(qapp);

    if (parser.isSet(testOption)) {
        app->loadQtTranslator();
        const QString line = "<Version>" + QCoreApplication::applicationVersion() + "</Version><Fix>" +
                             QString::number(kBuildNumber) + "</Fix><Translation>" +
                             QCoreApplication::translate("QPlatformTheme", "Close") + "</Translation>\n";
        std::fputs(line.toUtf8().constData(), stdout);
        return 0;
    }

    Shared::loadResources();
    app->initQApp();
    ManagerUi::initResources();  // the QML resources, and with them the translations
    GuiLanguage::applySetting();

    if (!app->lock()) {
        IpcObjc ipc;
        ipc.setName(*app);
        ipc.msgToManager(IpcMsg{{appmsg::kWindowFocus, appmsg::kOne}});
        return 1;
    }

    if (parser.isSet(demoOption)) {
        if (!isDebug()) {
            std::fputs("Debug version is required!\n", stdout);
            return 1;
        }
        app->settings()->setValue("demo", true);
    }

    const QString dir = qmlDir();
    const QString startView = parser.isSet(pageOption) ? QStringLiteral("settingsView") : QString();

    QQmlApplicationEngine engine;
    app->setQmlEngine(&engine);
    ManagerUi::registerTypes(dir);
    ManagerUi::setContext(engine, startView, app->settings()->value("theme").toString());

    const QUrl root(dir + "main.qml");
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &qapp,
        [root](QObject* object, const QUrl& url) {
            if (!object && url == root) QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine.load(root);
    const int rc = qapp.exec();
    app->setQmlEngine(nullptr);
    return rc;
}
