// The manager's window on scripted cards: it starts and shows its home page without
// one QML warning, lists the reported cards, opens the page of each card model and
// of the identity card (with the holder's photograph drawn), refuses an unknown card with its pop-up, returns home when
// the card goes, speaks English with the English translation, shows its system report in
// the language chosen, leaves no copy of the PINs typed into its change form in memory,
// and ends cleanly when closed.
#include <QQmlApplicationEngine>
#include <QThreadPool>

#include "backend_fixture.h"
#include "gui_language.h"
#include "memory_scan.h"
#include "ui_rig.h"
#include "window_driver.h"

class WindowTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    QObject* backend = nullptr;

    void report(const QStringList& models) { uirig::Rig().report(backend, uirig::readersValue(models)); }
    bool openCard(const QString& reader, const QString& page)
    {
        QObject* stack = w->findChild<QObject*>("stackView");
        uiwin::waitFor([&] { return !stack->property("busy").toBool(); });
        if (!uiwin::click(w, "readerTile_" + reader)) return false;
        return uiwin::waitFor([&] { return uiwin::currentPage(w) == page; });
    }

private slots:
    void initTestCase()
    {
        uirig::init();
        uiwin::collectWarnings();  // after the App's own handler, which it passes on to
        engine = std::make_unique<QQmlApplicationEngine>();
        uirig::setContext(*engine);
        engine->load(QUrl("qrc:/qml/main.qml"));
        w = uiwin::window(*engine);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        backend = w->findChild<QObject*>("backend");
        QVERIFY(backend);
    }

    void startsOnTheHomePage()
    {
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QCOMPARE(w->width(), 1026);
        QCOMPARE(w->height(), 622);
        QCOMPARE(uiwin::text(w, "readersHeading"), QString("Brak karty na czytniku"));
        // The texts are drawn in the fonts the program ships.
        const QFont font = uiwin::item(w, "readersHeading")->property("font").value<QFont>();
        QCOMPARE(QFontInfo(font).family(), QString("Poppins SemiBold"));
    }

    void listsTheReportedCards()
    {
        report({"KELVANOR_TOVU", "KELVANOR_SARV", "TRAVIK"});
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == "Twoje czytniki (3)"; }));
        QVERIFY(uiwin::item(w, "sideMenuCard_KELVANOR_SARV reader"));
    }

    void opensEachCardPage()
    {
        QVERIFY(openCard("KELVANOR_TOVU reader", "kelvanor_tovu"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "certTile_pin non-qualified") != nullptr; }));
        QCOMPARE(uiwin::item(w, "certTile_pin non-qualified")->findChild<QQuickItem*>("certTitle")->property("text"),
                 QVariant("Kontener na certyfikaty niekwalifikowane (2)"));
        QCOMPARE(uiwin::text(w, "pinLink"), QString("Zmień PIN"));
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QCOMPARE(backend->property("selectedReader").toString(), QString());

        QVERIFY(openCard("TRAVIK reader", "travik"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "fullName").contains("JAN"); }));
        // The holder's photograph, read from the card's DG2 by the Backend, is drawn.
        QQuickItem* photo = nullptr;
        QVERIFY(uiwin::waitFor([&] { return (photo = uiwin::item(w, "photo")) != nullptr; }));
        QVERIFY(uiwin::waitFor([&] { return photo->property("status").toInt() == 1; }));  // Image.Ready
        QVERIFY(photo->implicitWidth() > 0 && photo->implicitHeight() > 0);
        QVERIFY(photo->isVisible() && photo->width() > 0 && photo->height() > 0);
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
    }

    // A click on the card already shown, and the title bar's refresh, read the card
    // again: the page comes back and no overlay stays up.
    void theShownCardIsReadAgain()
    {
        QVERIFY(openCard("KELVANOR_TOVU reader", "kelvanor_tovu"));
        QObject* popup = w->findChild<QObject*>("popup");
        QQuickItem* overlay = w->findChild<QQuickItem*>("loaderImg");
        QVERIFY(popup && overlay);
        const auto settled = [&] {
            return uiwin::waitFor([&] {
                return !overlay->isVisible() && !popup->property("loaderVisible").toBool() &&
                       uiwin::currentPage(w) == "kelvanor_tovu" && uiwin::item(w, "pinButton_pin auth") != nullptr;
            });
        };
        QSignalSpy read(backend, SIGNAL(certsChanged()));
        QVERIFY(uiwin::click(w, "menuArrow"));  // the side menu's cards
        QVERIFY(uiwin::click(w, "sideMenuCard_KELVANOR_TOVU reader"));
        QVERIFY(uiwin::waitFor([&] { return read.count() >= 1; }));
        QVERIFY(settled());
        QCOMPARE(uiwin::text(w, "refreshButton"), QString("Odśwież"));
        QVERIFY(uiwin::click(w, "refreshButton"));
        QVERIFY(uiwin::waitFor([&] { return read.count() >= 2; }));
        QVERIFY(settled());
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QVERIFY(!uiwin::item(w, "refreshButton"));
    }

    // The PINs (or PUKs) typed into a change form by keys, sent, the result's pop-up closed:
    // no copy of them stays in the process, in UTF-8 or UTF-16, nor of the field's text
    // before its last key.
    void pinFormLeavesNoPinInMemory_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("result");
        QTest::newRow("PIN change") << "pinButton_pin qualified"
                                    << "pinLink"
                                    << "29517364"
                                    << "80461925"
                                    << "PIN został zmieniony.";
        QTest::newRow("PUK change") << "pukButton"
                                    << "pukLink"
                                    << "61839027"
                                    << "45072918"
                                    << "PUK został zmieniony.";
    }

    void pinFormLeavesNoPinInMemory()
    {
        QFETCH(QString, button);
        QFETCH(QString, link);
        QFETCH(QString, current);
        QFETCH(QString, fresh);
        QFETCH(QString, result);
        // Made at run time from the table's digits, so that no text of the test holds them.
        const std::string old = mgrtest::runtimeSecret(qPrintable(current), 7),
                          typed = mgrtest::runtimeSecret(qPrintable(fresh), 7);
        QVERIFY(openCard("KELVANOR_TOVU reader", "kelvanor_tovu"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, button) != nullptr; }));
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(uiwin::click(w, uiwin::item(w, button)->findChild<QQuickItem*>(link)));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "field1") != nullptr; }));
        QVERIFY(uiwin::click(w, "pinInput"));
        for (const std::string* value : {&old, &typed, &typed}) {
            for (char c : *value) QTest::keyClick(w, c);
            QTest::keyClick(w, Qt::Key_Tab);
        }
        QVERIFY(uiwin::click(w, "acceptButton"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == result; }));
        QVERIFY(uiwin::click(w, "infoRightButton"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "infoTitle") == nullptr; }));
        QThreadPool::globalInstance()->waitForDone();  // the card task and its buffers ended
        for (const std::string* s : {&old, &typed}) {
            const testkit::MemoryHits hits = testkit::scanMemory(getpid(), *s);
            QCOMPARE(hits.utf8, 0);
            QCOMPARE(hits.utf16, 0);
            // Nor what the field held before its last key (the secret itself holds it in UTF-8).
            std::string typedBefore;
            typedBefore.reserve(64);
            typedBefore.assign(*s, 0, s->size() - 1);
            QCOMPARE(testkit::scanMemory(getpid(), typedBefore).utf16, 0);
        }
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
    }

    void unknownCardKeepsThePage()
    {
        QVERIFY(QMetaObject::invokeMethod(w, "loadPage", Q_ARG(QVariant, "PageUnknown.qml"), Q_ARG(QVariant, "unknown"),
                                          Q_ARG(QVariant, "X"), Q_ARG(QVariant, "readersView")));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "Karta nieznana"; }));
        QCOMPARE(uiwin::currentPage(w), QString("pageHome"));
        QVERIFY(uiwin::click(w, "infoRightButton"));
    }

    void removedCardBringsTheHomePage()
    {
        QVERIFY(openCard("KELVANOR_SARV reader", "kelvanor_sarv"));
        report({"TRAVIK"});
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "Brak połączenia z kartą."; }));
        QVERIFY(uiwin::click(w, "infoRightButton"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "infoTitle") == nullptr; }));
    }

    void englishTexts()
    {
        // The QML texts' translation, compiled from manager_en.ts, by the files' base names.
        QVERIFY(GuiLanguage::apply("en").contains("manager_en.qm"));
        engine->retranslate();
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == "Your readers (1)"; }));
        GuiLanguage::apply("pl");
        engine->retranslate();
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == "Twoje czytniki (1)"; }));
    }

    // The language chosen in the window: the system report shown follows it at once,
    // each time (two changes within a moment, as a user switching back).
    void reportFollowsTheLanguage()
    {
        const struct {
            const char* language;
            QString shown, gone;
        } steps[] = {{"en", "Application version: ", "Wersja aplikacji: "},
                     {"pl", "Wersja aplikacji: ", "Application version: "},
                     {"en", "Log collection: ", "Zbieranie logów: "}};
        for (const auto& step : steps) {
            // The translators first, as setLanguage installs them in the program (this
            // rig gives the Backend no engine of its own).
            GuiLanguage::apply(step.language);
            QVERIFY(QMetaObject::invokeMethod(backend, "setLanguage", Q_ARG(QString, step.language)));
            const auto report = [&] { return uiwin::item(w, "sysInfoText")->property("text").toString(); };
            QVERIFY2(uiwin::waitFor([&] { return report().contains(step.shown) && !report().contains(step.gone); }),
                     qPrintable(step.language + (": " + report())));
        }
        GuiLanguage::apply("pl");
        QVERIFY(QMetaObject::invokeMethod(backend, "setLanguage", Q_ARG(QString, "pl")));
    }

    void closesCleanly()
    {
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        QVERIFY(uiwin::click(w, "closeButton"));
        QVERIFY(quit.wait(5000) || quit.count() == 1);
        engine.reset();
        QCoreApplication::processEvents();
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
