#pragma once
// A message posted on the session bus by another process (dbus-send), with whatever
// "from" the message carries: the suite's programs must tell it from their peers,
// which they cannot when the stranger shares the test's own bus connection.
#include <QProcess>

#include "ipc_msg.h"
#include "ipc_objc.h"

inline bool postFromAnotherProcess(const IpcMsg& m)
{
    QProcess send;
    send.start("dbus-send", {"--session", "--type=signal", "/org/kelvanor/Notify", "org.kelvanor.Notify.Notification",
                             "string:" + QString::fromUtf8(m.channel()),
                             "string:" + QString::fromUtf8(IpcObjc::wireText(m))});
    return send.waitForFinished(10000) && send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
}
