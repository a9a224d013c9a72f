// A PIN operation the card answered, the card taken out right after it: the manager's
// window (its real Backend, the card library's Driver, the rig's pcscd, the virtual ZARN
// card) shows what the card answered first, and only once the user has left that pop-up
// that the card has gone, and the home page. The card is taken out and the monitor's
// report without it delivered at one of two moments the test holds: right after the card
// answered, before the window was told anything (the test's thread holds the window's
// event loop until the Backend logs the card's result), or once the result shows. Then
// pkcs11-tool, in a process of its own, logs in with the PIN the card holds.
#include <QQmlApplicationEngine>
#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backend_fixture.h"
#include "gui_language.h"
#include "in_reader.h"
#include "pin_steps.h"
#include "ui_rig.h"
#include "vcard.h"
#include "vpcd.h"
#include "window_driver.h"
#include "zarn.h"

using namespace std::chrono_literals;

namespace {

// The lines logged by any thread, and a wait for one that does not run the event loop:
// whatever a card task posts to the window stays queued meanwhile.
struct LogWatch {
    std::mutex m;
    std::condition_variable seen;
    QStringList lines;
    QtMessageHandler previous = nullptr;

    static LogWatch& get()
    {
        static LogWatch one;
        return one;
    }
    static void install()
    {
        get().previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& t) {
            LogWatch& w = get();
            {
                std::lock_guard<std::mutex> l(w.m);
                w.lines << t;
            }
            w.seen.notify_all();
            if (w.previous) w.previous(type, context, t);
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m);
        lines.clear();
    }
    // A line holding both parts, within the time given.
    bool waitFor(const QString& a, const QString& b, std::chrono::seconds within)
    {
        std::unique_lock<std::mutex> l(m);
        return seen.wait_for(l, within, [&] {
            for (const QString& line : lines)
                if (line.contains(a) && line.contains(b)) return true;
            return false;
        });
    }
};

}  // namespace

class WindowPinGoneTest : public QObject {
    Q_OBJECT
private:
    mgrtest::InReader zarnIn{"KELVANOR_TOVU", vcard::kFirstVpcdPort};
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    Backend* backend = nullptr;
    std::string pin = "1234";  // "PIN Auth" as the card holds it
    const std::string puk = "12345678";

    QString popupTitle() { return uiwin::text(w, "infoTitle"); }
    QString popupText() { return uiwin::text(w, "infoDescription"); }
    void report(const std::string& value) { mgrtest::deliver(*backend, mgrtest::readersMessage(value.c_str())); }
    void language(const QString& code)
    {
        GuiLanguage::apply(code);
        engine->retranslate();
    }
    // The PIN blocked by wrong PINs pkcs11-tool gives in processes of their own.
    bool blockPin()
    {
        const std::string slot = pinsteps::slotOf("PIN Auth");
        std::string out;
        for (int i = 0; i < 5 && zarn->objects().triesLeft(vcard::zarn::PIN_AUTH) > 0; ++i)
            pinsteps::logsIn(slot, "0000", out);
        return zarn->objects().triesLeft(vcard::zarn::PIN_AUTH) == 0;
    }

private slots:
    void initTestCase()
    {
        zarn = vcard::zarn::install(zarnIn.card);
        mgrtest::initManagerApp();
        LogWatch::install();  // after the App's own handler, which it passes on to
        engine = std::make_unique<QQmlApplicationEngine>();
        w = uirig::openManager(*engine, &backend);
        QVERIFY(w);
    }
    void cleanupTestCase()
    {
        engine.reset();
        zarnIn.remove();
    }

    // The card's answer, then its absence: a PIN changed or unblocked on the card is shown
    // as done though the card went right after, with the tries it counted when the PIN was
    // wrong; its pop-up's button leads to "Brak połączenia z kartą." and the home page,
    // never to a form of a card that has gone.
    void answerFirstThenTheCardsAbsence_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("operation");   // "change" or "unblock"
        QTest::addColumn<bool>("wrongPin");       // the current PIN typed wrong
        QTest::addColumn<bool>("beforeShown");    // the card goes before the window is told anything
        QTest::addColumn<QString>("fresh");       // the new PIN typed
        QTest::addColumn<QString>("title");       // the result's pop-up
        QTest::addColumn<QString>("text");        // part of its description
        QTest::addColumn<QString>("noCard");
        const QString gonePl = "Brak połączenia z kartą.", goneEn = "No card connections.";
        QTest::newRow("change, gone at the answer, pl")
            << "pl" << "change" << false << true << "5678" << "PIN został zmieniony." << "" << gonePl;
        QTest::newRow("change, gone at the answer, en")
            << "en" << "change" << false << true << "6789" << "PIN has been changed." << "" << goneEn;
        QTest::newRow("change, gone once shown, pl")
            << "pl" << "change" << false << false << "7890" << "PIN został zmieniony." << "" << gonePl;
        QTest::newRow("wrong PIN, gone at the answer, en")
            << "en" << "change" << true << true << "1111" << "PIN change failed." << "Remaining attempts: 2" << goneEn;
        QTest::newRow("unblock, gone at the answer, pl") << "pl" << "unblock" << false << true << "2468"
                                                         << "PIN został odblokowany." << "" << gonePl;
        QTest::newRow("unblock, gone at the answer, en")
            << "en" << "unblock" << false << true << "1357" << "PIN unblocked." << "" << goneEn;
    }
    void answerFirstThenTheCardsAbsence()
    {
        QFETCH(QString, lang);
        QFETCH(QString, operation);
        QFETCH(bool, wrongPin);
        QFETCH(bool, beforeShown);
        QFETCH(QString, fresh);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, noCard);
        const auto restore = qScopeGuard([&] {
            if (uiwin::item(w, "infoRightButton")) uiwin::click(w, "infoRightButton");
            language("pl");
        });
        const bool unblock = operation == "unblock";

        QVERIFY(zarnIn.insert());
        if (unblock) QVERIFY(blockPin());
        report("KELVANOR_TOVU:" + zarnIn.reader + "||");
        language(lang);
        QVERIFY(pinsteps::openPinForm(w, zarnIn.reader, "kelvanor_tovu", "pin auth"));
        const QString first = QString::fromStdString(unblock ? puk : wrongPin ? std::string("0000") : pin);
        QSignalSpy gone(backend, &Backend::cardDisconnected);
        LogWatch::get().clear();
        QVERIFY(pinsteps::submitForm(w, {first, fresh, fresh}));

        const QString op = unblock ? "UNBLOCK_PIN" : "CHANGE_PIN";
        if (beforeShown) {
            // The card has answered and the Backend has its result; the window is told
            // nothing until the card is out and the monitor's report says so.
            QVERIFY(LogWatch::get().waitFor(op, "result:", 60s));
        } else {
            QVERIFY(uiwin::waitFor([&] { return popupTitle() == title; }, 60000));
        }
        zarnIn.remove();
        report("NO_READER");

        // The result is shown, and stays once the Backend told the card's absence.
        QVERIFY(uiwin::waitFor([&] { return gone.count() == 1; }, 60000));
        QCOMPARE(popupTitle(), title);
        QVERIFY2(popupText().contains(text), qPrintable(popupText()));
        QCOMPARE(uiwin::currentPage(w), QString("kelvanor_tovu"));

        // Its button ("OK", or "Wróć" to the form after a wrong PIN): the card's absence.
        QVERIFY(uiwin::click(w, "infoRightButton"));
        QVERIFY2(uiwin::waitFor([&] { return popupTitle() == noCard; }), qPrintable(popupTitle()));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QVERIFY(uiwin::item(w, "field1") == nullptr);

        // What the card holds, as another process finds it.
        QVERIFY(zarnIn.insert());
        const std::string now = wrongPin ? pin : fresh.toStdString();
        const std::string before = wrongPin ? fresh.toStdString() : unblock ? std::string("0000") : pin;
        std::string out;
        QVERIFY2(pinsteps::pinIsNow("PIN Auth", now, before, out), out.c_str());
        pin = now;
        zarnIn.remove();
        report("NO_READER");
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }
};

QTEST_MAIN(WindowPinGoneTest)
#include "window_pin_gone_test.moc"
