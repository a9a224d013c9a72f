// A PIN change on the virtual ZARN card done through the manager's window, with the
// card library's own Driver over the rig's pcscd: the reader's tile opens the
// card's page, the PIN button its change form, keys go into the fields; a wrong
// current PIN shows the tries left and "Wróć" brings the form back; the right one
// changes the PIN, which pkcs11-tool then logs in with, in a process of its own.
#include <QQmlApplicationEngine>

#include <chrono>
#include <cstdlib>

#include "backend_fixture.h"
#include "manager_ui.h"
#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "window_driver.h"
#include "zarn.h"

using namespace std::chrono_literals;

namespace {

// pkcs11-tool with the built module (the sanitized one takes its runtime from the preload).
int pkcs11Tool(const std::string& args, std::string& out)
{
    std::string env;
    if (const char* preload = std::getenv("KELVANOR_PRELOAD"); preload && *preload)
        env = std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
    return testkit::run(env + "pkcs11-tool --module " KELVANOR_PKCS11_MODULE " " + args + " 2>&1", &out);
}

std::string slotOf(const std::string& label)
{
    std::string out;
    if (pkcs11Tool("-L", out) != 0) return "";
    const size_t at = out.find("(" + label + ") #");
    if (at == std::string::npos) return "";
    const size_t slot = out.rfind("Slot ", at);
    const size_t open = out.find("(0x", slot);
    return out.substr(open + 1, out.find(')', open) - open - 1);
}

}  // namespace

class WindowPinTest : public QObject {
    Q_OBJECT
private:
    vcard::VirtualCard card{"KELVANOR_TOVU"};
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<vcard::VpcdLink> link;
    std::string reader;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;

    QString popupTitle() { return uiwin::text(w, "infoTitle"); }
    void submitChange(const QString& current, const QString& fresh)
    {
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "field1") != nullptr; }));
        QVERIFY(uiwin::click(w, "pinInput"));  // the first field
        uiwin::typeFields(w, {current, fresh, fresh});
        QVERIFY(uiwin::click(w, "acceptButton"));
    }

private slots:
    void initTestCase()
    {
        zarn = vcard::zarn::install(card);
        reader = rig::readerForPort(vcard::kFirstVpcdPort);
        link = std::make_unique<vcard::VpcdLink>(card, vcard::kFirstVpcdPort);
        link->start();
        QVERIFY(link->waitForPowerUp(20s));
        QVERIFY(rig::waitForCard(reader, true, 20s));

        mgrtest::initManagerApp();
        uiwin::collectWarnings();
        ManagerUi::registerTypes();
        engine = std::make_unique<QQmlApplicationEngine>();
        ManagerUi::setContext(*engine, QString(), "light");
        engine->load(QUrl("qrc:/qml/main.qml"));
        w = uiwin::window(*engine);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    void cleanupTestCase()
    {
        engine.reset();
        if (link) {
            link->stop();
            rig::waitForCard(reader, false, 10s);
        }
    }

    void changePinThroughTheWindow()
    {
        auto* backend = qobject_cast<Backend*>(w->findChild<QObject*>("backend"));
        QVERIFY(backend);
        mgrtest::deliver(*backend, mgrtest::readersMessage(("KELVANOR_TOVU:" + reader + "||").c_str()));

        // The reader's tile opens the card's page once its certificates are read.
        QVERIFY(uiwin::click(w, QString::fromStdString("readerTile_" + reader)));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "kelvanor_tovu"; }, 60000));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "pinButton_pin auth") != nullptr; }));
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QQuickItem* button = uiwin::item(w, "pinButton_pin auth");
        QVERIFY(uiwin::click(w, button->findChild<QQuickItem*>("pinLink")));

        // A wrong current PIN: the card counts it, the pop-up says how many tries are left.
        submitChange("0000", "5678");
        QVERIFY(uiwin::waitFor([&] { return popupTitle() == "Nieudana zmiana PIN."; }, 60000));
        QVERIFY2(uiwin::text(w, "infoDescription").contains("Pozostało prób: 2"),
                 qPrintable(uiwin::text(w, "infoDescription")));
        QCOMPARE(zarn->objects().triesLeft(vcard::zarn::PIN_AUTH), 2);

        // "Wróć" reopens the form; the right PIN changes it.
        QVERIFY(uiwin::click(w, "infoRightButton"));
        submitChange("1234", "5678");
        QVERIFY(uiwin::waitFor([&] { return popupTitle() == "PIN został zmieniony."; }, 60000));
        QCOMPARE(zarn->objects().triesLeft(vcard::zarn::PIN_AUTH), 3);

        // Another process logs in with the new PIN; the old one is refused.
        const std::string slot = slotOf("PIN Auth");
        QVERIFY(!slot.empty());
        std::string out;
        QVERIFY2(pkcs11Tool("--slot " + slot + " --login --pin 5678 -O", out) == 0, out.c_str());
        QVERIFY2(pkcs11Tool("--slot " + slot + " --login --pin 1234 -O", out) != 0, out.c_str());
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }
};

QTEST_MAIN(WindowPinTest)
#include "window_pin_test.moc"
