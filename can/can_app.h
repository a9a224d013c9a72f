#pragma once
// CanApp: the CAN application put together: the window, the endpoint on
// "kelvanor_can", the propagator with its worker thread, the remembered CAN and the
// flow that joins them. main builds one; tests build one in their own process.
//
// start() starts listening, asks the monitor for its reader report (or starts the
// monitor when it does not run) and arms the remember box. The destructor stops the
// worker thread (cooperatively, never terminated) before the objects it serves go.
#include <QByteArray>
#include <QString>
#include <QThread>

#include <memory>

#include "kelvanor_version.h"

class CanFlow;
class CertPropagator;
class Ipc;
class RememberedCan;
class Window;

class CanApp {
public:
    static constexpr const char* kVersion = KELVANOR_VERSION_SHORT;
    static constexpr int kBuild = KELVANOR_VERSION_TWEAK;

    // The application's own resources (themes' styles-can.css, images), once.
    static void loadResources();
    // "<Version>…</Version><Fix>…</Fix><Translation>…</Translation>\n", with Qt's
    // Polish base translation loaded for the word "Close".
    static QString selfTestLine();

    CanApp();
    ~CanApp();
    CanApp(const CanApp&) = delete;
    CanApp& operator=(const CanApp&) = delete;

    // Listens and asks the monitor; monitorRunning < 0 asks the single-instance lock.
    void start(int monitorRunning = -1);

    Window* window() const { return win.get(); }
    CanFlow* flow() const { return canFlow.get(); }
    CertPropagator* propagator() const { return certPropagator.get(); }
    Ipc* endpoint() const { return ipc.get(); }

private:
    QThread worker;
    std::unique_ptr<Window> win;
    std::unique_ptr<Ipc> ipc;
    std::unique_ptr<CertPropagator> certPropagator;
    std::unique_ptr<RememberedCan> remembered;
    std::unique_ptr<CanFlow> canFlow;
};
