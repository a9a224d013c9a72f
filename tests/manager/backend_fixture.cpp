#include "backend_fixture.h"

#include "app_messages.h"
#include "shared.h"

namespace mgrtest {

container_ptr container(const std::string& name, uint64_t flags, bool withPin, uint8_t transportRef)
{
    auto c = std::make_shared<MW_Container>();
    c->name = name;
    c->flags = flags;
    if (withPin) {
        c->pin = std::make_unique<MW_Container::pin_record>();
        c->pin->minLength = 4;
        c->pin->maxLength = 8;
        c->pin->triesLeft = 3;
        c->pin->transportReference = transportRef;
    }
    return c;
}

void initManagerApp()
{
    static bool done = false;
    if (done) return;
    done = true;
    testkit::useFreshRoot("kelvanor-manager");
    App::instance()->init("Manager", QCoreApplication::applicationDirPath(), 64, "Manager");
    Shared::loadResources();  // as the program does: the Poppins fonts initQApp loads
    App::instance()->initQApp();
}

IpcMsg readersMessage(const QByteArray& value)
{
    IpcMsg m{{"readers", value}, {"canAppStatus", QString("")}};
    m.insert("from", QByteArray("kelvanor_monitor"));
    m.insert("to", QByteArray("kelvanor_manager"));
    return m;
}

void deliver(Backend& b, const IpcMsg& m)
{
    // As the bus hands over a message from the monitor, which owns its channel.
    IpcMsg verified = m;
    if (verified.from().isEmpty()) verified.setFrom(appmsg::kChannelMonitor);
    verified.senderVerified = true;
    QVERIFY(QMetaObject::invokeMethod(&b, "recvIpcMsg", Qt::DirectConnection, Q_ARG(IpcMsg, verified)));
}

bool arrived(QSignalSpy& spy, int count, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (spy.count() < count && t.elapsed() < timeoutMs) QTest::qWait(10);
    return spy.count() >= count;
}

}  // namespace mgrtest
