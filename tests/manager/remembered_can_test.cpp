// Switching "remember the CAN" off in the manager removes the CANs the CAN
// application remembered in the Secret Service (gnome-keyring on this test's own
// session bus), and no settings file keeps one.
#include "appcommon/settings.h"
#include "backend_fixture.h"
#include "remembered_can.h"

using namespace mgrtest;

class RememberedCanTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initManagerApp(); }

    void switchingOffForgetsTheCards()
    {
        RememberedCan store;
        QVERIFY(store.isAvailable());
        const QString first = RememberedCan::cardKey("Virtual PCD 00 00", "TOVU_CL", "4B56000000000001");
        const QString second = RememberedCan::cardKey("Virtual PCD 00 01", "SARV_II");
        QVERIFY(store.store(first, "123456"));
        QVERIFY(store.store(second, "654321"));

        Backend backend([](const std::string&) { return std::shared_ptr<CardAccess>(); }, nullptr);
        backend.changeSaveCan(true);  // already on: nothing
        QCOMPARE(store.read(first), QByteArray("123456"));
        backend.changeSaveCan(false);
        QVERIFY(RememberedCan().read(first).isEmpty());
        QVERIFY(RememberedCan().read(second).isEmpty());
        QCOMPARE(App::instance()->settings()->value("hideCheckboxCANRemember").toBool(), true);
        QVERIFY(!App::instance()->settings()->value("e-code:").isValid());
    }
};

QTEST_MAIN(RememberedCanTest)
#include "remembered_can_test.moc"
