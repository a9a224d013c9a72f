// PIN operations done through the manager's window with the card library's own
// Driver over the rig's pcscd, on the virtual ZARN card and the virtual Sarv card: the
// reader's tile opens the card's page, the PIN button its form, keys go into the
// fields. A wrong current PIN shows the tries left the card counts and "Wróć" brings
// the form back; the right one changes the PIN, which pkcs11-tool then logs in with, in
// a process of its own. On the Sarv card the PIN is also blocked and unblocked with the
// PUK through the window, and the page shows its PUK button.
#include <QQmlApplicationEngine>

#include <chrono>

#include "backend_fixture.h"
#include "in_reader.h"
#include "manager_ui.h"
#include "ui_rig.h"
#include "pcsc_client.h"
#include "pin_steps.h"
#include "sarv.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "window_driver.h"
#include "zarn.h"

using namespace std::chrono_literals;

class WindowPinTest : public QObject {
    Q_OBJECT
private:
    mgrtest::InReader zarnIn{"KELVANOR_TOVU", vcard::kFirstVpcdPort};
    mgrtest::InReader sarvIn{"KELVANOR_SARV", uint16_t(vcard::kFirstVpcdPort + 1)};
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;

    QString popupTitle() { return uiwin::text(w, "infoTitle"); }
    QString popupText() { return uiwin::text(w, "infoDescription"); }
    void submitChange(const QString& current, const QString& fresh)
    {
        QVERIFY(pinsteps::submitForm(w, {current, fresh, fresh}));
    }
    bool popupSays(const QString& title)
    {
        return uiwin::waitFor([&] { return popupTitle() == title; }, 60000);
    }
    void openPinForm(const std::string& reader, const QString& page, const QString& container)
    {
        QVERIFY(pinsteps::openPinForm(w, reader, page, container));
    }
    void checkLogin(const std::string& container, const std::string& good, const std::string& old)
    {
        std::string out;
        QVERIFY2(pinsteps::pinIsNow(container, good, old, out), out.c_str());
    }

private slots:
    void initTestCase()
    {
        zarn = vcard::zarn::install(zarnIn.card);
        sarv = vcard::sarv::install(sarvIn.card);
        QVERIFY(zarnIn.insert());
        QVERIFY(sarvIn.insert());

        mgrtest::initManagerApp();
        engine = std::make_unique<QQmlApplicationEngine>();
        Backend* backend = nullptr;
        w = uirig::openManager(*engine, &backend);
        QVERIFY(w);
        mgrtest::deliver(*backend,
                         mgrtest::readersMessage(
                             ("KELVANOR_TOVU:" + zarnIn.reader + "||KELVANOR_SARV:" + sarvIn.reader + "||").c_str()));
    }
    void cleanupTestCase()
    {
        engine.reset();
        zarnIn.remove();
        sarvIn.remove();
    }
    void cleanup()
    {
        // Back on the home page for the next card.
        if (uiwin::item(w, "infoRightButton")) uiwin::click(w, "infoRightButton");
        uiwin::click(w, "sideMenuLogo");
        uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; });
    }

    void changePinThroughTheWindow()
    {
        openPinForm(zarnIn.reader, "kelvanor_tovu", "pin auth");

        // A wrong current PIN: the card counts it, the pop-up says how many tries are left.
        submitChange("0000", "5678");
        QVERIFY(popupSays("Nieudana zmiana PIN."));
        QVERIFY2(popupText().contains("Pozostało prób: 2"), qPrintable(popupText()));
        QCOMPARE(zarn->objects().triesLeft(vcard::zarn::PIN_AUTH), 2);

        // "Wróć" reopens the form; the right PIN changes it.
        QVERIFY(uiwin::click(w, "infoRightButton"));
        submitChange("1234", "5678");
        QVERIFY(popupSays("PIN został zmieniony."));
        QCOMPARE(zarn->objects().triesLeft(vcard::zarn::PIN_AUTH), 3);

        // Another process logs in with the new PIN; the old one is refused.
        checkLogin("PIN Auth", "5678", "1234");
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }

    // The Sarv card's page shows its one PIN container ("Card PIN") with its PIN button
    // and the PUK button ("Card PUK") in the header.
    void sarvPinThroughTheWindow()
    {
        const vcard::sarv::Config& config = sarv->config();
        openPinForm(sarvIn.reader, "kelvanor_sarv", "card pin");
        QVERIFY(uiwin::item(w, "certTile_card pin"));
        QCOMPARE(uiwin::text(w, "pukLink"), QString("Zmień PUK"));

        submitChange("0000", "5678");
        QVERIFY(popupSays("Nieudana zmiana PIN."));
        const QString left = QString("Pozostało prób: %1").arg(config.pinTries - 1);
        QVERIFY2(popupText().contains(left), qPrintable(popupText()));
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PIN_REF), config.pinTries - 1);
        QVERIFY(uiwin::click(w, "infoRightButton"));
        submitChange(QString::fromStdString(config.pin), "5678");
        QVERIFY(popupSays("PIN został zmieniony."));
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PIN_REF), config.pinTries);

        // Wrong PINs until the card blocks it; the last pop-up offers the unblock form.
        for (int i = 1; i < config.pinTries; ++i) {
            QVERIFY(uiwin::click(w, "infoRightButton"));  // "OK", then "Wróć"
            if (i == 1)
                QVERIFY(uiwin::click(w, uiwin::item(w, "pinButton_card pin")->findChild<QQuickItem*>("pinLink")));
            submitChange("0000", "1111");
            QVERIFY(popupSays("Nieudana zmiana PIN."));
            QVERIFY2(popupText().contains(QString("Pozostało prób: %1").arg(config.pinTries - i)),
                     qPrintable(popupText()));
        }
        QVERIFY(uiwin::click(w, "infoRightButton"));
        submitChange("0000", "1111");
        QVERIFY(popupSays("PIN został zablokowany."));
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PIN_REF), 0);

        // A wrong PUK is counted too; the right one sets the new PIN.
        QVERIFY(uiwin::click(w, "infoLeftButton"));  // "Odblokuj PIN"
        QVERIFY(pinsteps::submitForm(w, {"00000000", "4321", "4321"}));
        QVERIFY(popupSays("Nieudane odblokowanie PIN."));
        QVERIFY2(popupText().contains(QString("Pozostało prób: %1").arg(config.pukTries - 1)), qPrintable(popupText()));
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PUK_REF), config.pukTries - 1);
        QVERIFY(uiwin::click(w, "infoRightButton"));  // "Wróć"
        QVERIFY(pinsteps::submitForm(w, {QString::fromStdString(config.puk), "4321", "4321"}));
        QVERIFY(popupSays("PIN został odblokowany."));
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PIN_REF), config.pinTries);
        QCOMPARE(sarv->objects().triesLeft(vcard::sarv::PUK_REF), config.pukTries);
        QVERIFY(uiwin::click(w, "infoRightButton"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "pinLink") == "Zmień PIN"; }));

        checkLogin("Card PIN", "4321", "5678");
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }
};

QTEST_MAIN(WindowPinTest)
#include "window_pin_test.moc"
