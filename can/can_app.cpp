/*
 * Builds the CAN application's objects, joins them and takes them down in a fixed order. The
 * constructor makes only the window; start() makes the rest and ends with the flow, which takes
 * raw pointers to the others. CanApp owns them all, so the destructor removes the flow before what
 * it points to.
 */
#include "can_app.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QTranslator>

#include <vector>

#include "app.h"
#include "can_flow.h"
#include "cert_propagator.h"
#include "common.h"
#include "ipc_objc.h"
#include "os.h"
#include "remembered_can.h"
#include "window.h"

void CanApp::loadResources()
{
    static bool done = false;
    if (done) return;
    done = true;
    Q_INIT_RESOURCE(can);
    Q_INIT_RESOURCE(can_i18n);
}

QString CanApp::selfTestLine()
{
    QTranslator translator;
    if (translator.load("qtbase_pl", QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);
    const QString close = QCoreApplication::translate("QPlatformTheme", "Close");
    QCoreApplication::removeTranslator(&translator);
    return QString("<Version>%1</Version><Fix>%2</Fix><Translation>%3</Translation>\n")
        .arg(kVersion)
        .arg(kBuild)
        .arg(close);
}

CanApp::CanApp()
{
    loadResources();
    qDebug() << "create window";
    win.reset(new Window);
    qDebug() << "window created";
    win->initUi();
}

CanApp::~CanApp()
{
    // Connections from the flow's signals go first. The thread stops before certPropagator goes,
    // because that destructor deletes the worker object living on the thread; certPropagator in
    // turn goes before ipc, which it still needs to cancel its requests.
    if (canFlow) QObject::disconnect(canFlow.get(), nullptr, nullptr, nullptr);
    std::vector<QThread*> threads{&worker};
    Common::stopThreads(threads);
    canFlow.reset();
    certPropagator.reset();
    ipc.reset();
    win.reset();
    remembered.reset();
}

void CanApp::start(int monitorRunning)
{
    worker.start();
    ipc.reset(new Ipc);
    ipc->setName(*App::instance());
    if (!ipc->start()) qDebug() << "the channel's bus name is held by another process";
    qDebug() << "create cert propagator";
    certPropagator.reset(new CertPropagator(&worker, ipc.get()));
    remembered.reset(new RememberedCan);
    canFlow.reset(new CanFlow(win.get(), ipc.get(), certPropagator.get(), remembered.get()));
    win->setFlow(canFlow.get());
    canFlow->setCtkCheckLimit(OsLinux::uptime() < 300 ? 30 : 5);
    QObject::connect(ipc.get(), &IpcBase::received, canFlow.get(), &CanFlow::recvIpcMsg);
    // -1 asks the lock, 0 counts as not running and 1 as running. With false, the flow's start()
    // sends no reader request.
    const bool running = monitorRunning < 0 ? CommonAppLock::isRunning(QByteArray("Monitor"), QByteArray("kelvanor"))
                                            : monitorRunning > 0;
    if (!running) App::instance()->runMonitor();
    canFlow->start(running);
    qDebug() << "afterMonitorCheck";
}
