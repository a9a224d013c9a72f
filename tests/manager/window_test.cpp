// The manager's window on scripted cards: it starts and shows its home page without
// one QML warning, lists the reported cards, opens the page of each card model and
// of the identity card (with the holder's photograph drawn), refuses an unknown card with its pop-up, returns home when
// the card goes, speaks English with the English translation, shows its system report in
// the language chosen, leaves no copy of the PINs typed into its change form in memory,
// and ends cleanly when closed.
#include <QQmlApplicationEngine>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QThreadPool>
#include <QtQml>
#include <QWheelEvent>

#include "backend_fixture.h"
#include "gui_language.h"
#include "memory_scan.h"
#include "paths/paths.h"
#include "popup.h"
#include "testkit.h"
#include "ui_rig.h"
#include "window_driver.h"

class WindowTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    QObject* backend = nullptr;

    void report(const QStringList& models) { uirig::Rig().report(backend, uirig::readersValue(models)); }
    QObject* themeSingleton() { return engine->singletonInstance<QObject*>(qmlTypeId("Style", 1, 0, "Theme")); }
    // The suite's widget pop-up shown now (the certificate's details), or null.
    static Popup* shownPopup()
    {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<Popup*>(t); p && p->isVisible()) return p;
        return nullptr;
    }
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
        // The report is shown in the information section, made when it opens.
        QVERIFY(uiwin::click(w, uiwin::item(w, "helpSection")->findChild<QQuickItem*>("toggle")));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "sysInfoText") != nullptr; }));
        const struct {
            const char* language;
            QString shown, gone;
        } steps[] = {{"en", "Application version: ", "Wersja aplikacji: "},
                     {"pl", "Wersja aplikacji: ", "Application version: "},
                     {"en", "Gathering logs: ", "Zbieranie logów: "}};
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

    // The certificate's "Szczegóły" open its details in the suite's pop-up: every text in
    // the language chosen, the pop-up themed, inside the manager's window and its screen,
    // gone with its "Zamknij".
    void certificateDetailsInOneLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("foreign");
        const QStringList polish{"Szczegóły certyfikatu", "Podmiot", "Wystawca", "Numer seryjny", "Ważny od",
                                 "Ważny do", "Odcisk SHA-256", "Zamknij"};
        const QStringList english{"Certificate details", "Subject", "Issuer", "Serial number", "Valid from",
                                  "Valid until", "SHA-256 fingerprint", "Close"};
        QTest::newRow("pl") << "pl" << polish << english;
        QTest::newRow("en") << "en" << english << polish;
    }
    void certificateDetailsInOneLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, foreign);
        GuiLanguage::apply(language);
        engine->retranslate();
        const auto restore = qScopeGuard([&] {
            GuiLanguage::apply("pl");
            engine->retranslate();
        });
        const QString page = "kelvanor_tovu";
        report({"KELVANOR_TOVU"});
        QVERIFY(openCard("KELVANOR_TOVU reader", page));
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "detailsLink") != nullptr; }));
        uirig::shot(w, "certificate_page_" + language);
        QVERIFY(uiwin::click(w, "detailsLink"));
        QVERIFY(uiwin::waitFor([&] { return shownPopup() != nullptr; }));
        Popup* p = shownPopup();
        QStringList texts;  // what the pop-up shows
        for (QLabel* l : p->findChildren<QLabel*>())
            if (l->isVisibleTo(p)) texts << l->text();
        for (QPushButton* b : p->findChildren<QPushButton*>())
            if (b->isVisibleTo(p)) texts << b->text();
        for (const QString& t : shown) QVERIFY2(texts.contains(t), qPrintable(t + " in " + texts.join(" | ")));
        for (const QString& t : foreign) QVERIFY2(!texts.contains(t), qPrintable(t + " in " + texts.join(" | ")));
        // The pop-up theme's sheet on its frame; inside the window and the screen.
        QVERIFY(!p->form().mainFrame->styleSheet().isEmpty());
        QVERIFY2(w->geometry().contains(p->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4").arg(p->x()).arg(p->y()).arg(p->width()).arg(p->height())));
        QVERIFY(w->screen()->availableGeometry().contains(p->frameGeometry()));
        uirig::shot(p, "certificate_details_" + language);
        QPushButton* close = p->findChild<QPushButton*>("closeButton");
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(uiwin::waitFor([&] { return shownPopup() == nullptr; }));
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
    }

    // The pop-ups under Qt Quick's software renderer (this test's, a machine's without GL)
    // draw their background in the theme's colour, as under GL: the theme chosen with
    // clicks in the theme chooser, itself checked once re-coloured, then the row's pop-up
    // shown as the window shows it, checked at the corners inside it. The certificate's
    // details are the suite's widget pop-up, in the theme chosen last.
    void popupsDrawTheirBackground_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QColor>("background");  // the theme's pop-up colour
        QTest::newRow("PIN change result, light") << "light" << "pinResult" << QColor("#FFFFFF");
        QTest::newRow("card taken out, high contrast") << "highContrast" << "cardGone" << QColor("#FFFFFF");
        QTest::newRow("certificate details, dark") << "dark" << "details" << QColor("#111111");
    }
    void popupsDrawTheirBackground()
    {
        QFETCH(QString, theme);
        QFETCH(QString, shown);
        QFETCH(QColor, background);
        const auto restore = qScopeGuard([&] {
            QMetaObject::invokeMethod(w->findChild<QObject*>("popup"), "closeAndClear");
            QMetaObject::invokeMethod(themeSingleton(), "change", Q_ARG(QVariant, "light"));
            report({"KELVANOR_TOVU", "KELVANOR_SARV", "TRAVIK"});
            QMetaObject::invokeMethod(w, "loadPageHome", Q_ARG(QVariant, true), Q_ARG(QVariant, ""));
            uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; });
        });
        const auto drawn = [&](const QString& what) {
            const QVector<QColor> corners = uiwin::popupCorners(w);
            QStringList names;
            for (const QColor& c : corners) names << c.name();
            QVERIFY2(corners.size() == 4 && names.count(background.name()) == 4,
                     qPrintable(what + ": " + names.join(" ") + ", not " + background.name()));
        };
        report({"KELVANOR_TOVU", "KELVANOR_SARV", "TRAVIK"});
        QVERIFY(uiwin::click(w, "contrastButton"));
        QQuickItem* column = nullptr;
        QVERIFY(uiwin::waitFor([&] { return (column = uiwin::item(w, "themeColumn_" + theme)) != nullptr; }));
        QTest::qWait(300);  // the chooser's opening
        // Its label: the round button above it would choose and close at once.
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier,
                          column->mapToScene(QPointF(column->width() / 2, column->height() - 5)).toPoint());
        QVERIFY(uiwin::waitFor([&] { return themeSingleton()->property("name").toString() == theme; }));
        drawn("the theme chooser");
        if (QTest::currentTestFailed()) return;
        QVERIFY(uiwin::click(w, "themeCancel"));
        // The side menu's icons stand out from its colour (white on black in the
        // high-contrast theme).
        QVERIFY(uiwin::waitFor([&] { return !w->findChild<QObject*>("popup")->property("visible").toBool(); }));
        QTest::qWait(100);
        const QImage window = w->grabWindow();
        QQuickItem* button = uiwin::item(w, "contrastButton");
        const QRect round = button->mapRectToScene(QRectF(0, 0, button->width(), button->height())).toRect();
        const int menu = window.pixelColor(round.topLeft() - QPoint(3, 3)).lightness();
        int icon = 0;
        for (int y = round.top(); y <= round.bottom(); ++y)
            for (int x = round.left(); x <= round.right(); ++x) icon += std::abs(window.pixelColor(x, y).lightness() - menu) > 100;
        QVERIFY2(icon >= 20, qPrintable(QString("%1 pixels of the icon").arg(icon)));

        QObject* stack = w->findChild<QObject*>("stackView");
        if (shown == "pinResult") {
            QVERIFY(openCard("KELVANOR_TOVU reader", "kelvanor_tovu"));
            QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
            QVERIFY(uiwin::click(w, uiwin::item(w, "pinButton_pin qualified")->findChild<QQuickItem*>("pinLink")));
            QVERIFY(uiwin::click(w, "pinInput"));
            uiwin::typeFields(w, {"123456", "654321", "654321"});
            QVERIFY(uiwin::click(w, "acceptButton"));
            QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "PIN został zmieniony."; }));
            drawn("the PIN change's result");
            QVERIFY(uiwin::click(w, "infoRightButton"));
        } else if (shown == "cardGone") {
            QVERIFY(openCard("KELVANOR_SARV reader", "kelvanor_sarv"));
            report({"KELVANOR_TOVU"});
            QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "Brak połączenia z kartą."; }));
            drawn("the card taken out");
            QVERIFY(uiwin::click(w, "infoRightButton"));
        } else {
            QVERIFY(openCard("KELVANOR_TOVU reader", "kelvanor_tovu"));
            QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
            QVERIFY(uiwin::click(w, "detailsLink"));
            Popup* p = nullptr;
            QVERIFY(uiwin::waitFor([&] { return (p = shownPopup()) != nullptr; }));
            QTest::qWait(300);
            const QImage panel = p->grab().toImage();
            const QRect frame(p->form().mainFrame->mapTo(p, QPoint()), p->form().mainFrame->size());
            const QColor inside = panel.pixelColor(frame.bottomLeft() + QPoint(16, -16));
            p->closePopup();
            QVERIFY(uiwin::waitFor([&] { return shownPopup() == nullptr; }));
            QCOMPARE(inside.name(), background.name());
        }
        QVERIFY(uiwin::click(w, "sideMenuLogo"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
    }

    // The Firefox box on the settings page tries the integration with the profiles there
    // are at each click, shows the integrator's result and then what the profiles hold:
    // first with no profile (refused, the box stays clear), then with a profile Firefox
    // made after the window started (attached; NSS's own tool lists the module), then
    // detached again.
    void browserIntegrationShowsTheResult()
    {
        testkit::TempDir home;
        const QByteArray ownHome = qgetenv("HOME");
        const std::string ownRoot = kelvanor::paths::homeDir();
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", ownHome);
            kelvanor::paths::setRoot(ownRoot);
        });
        const std::string profile = home.path() + "/late-profile";
        const auto box = [&] { return uiwin::item(w, "browserBox_Firefox"); };
        // The box scrolled into sight with the mouse wheel, as a user brings it there.
        const auto reveal = [&] {
            for (int i = 0; i < 20 && box() && box()->mapToScene(QPointF(0, box()->height())).y() > w->height() - 40;
                 ++i) {
                const QPointF at(w->width() / 2.0, w->height() / 2.0);
                QWheelEvent wheel(at, w->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(w, &wheel);
                QTest::qWait(100);
            }
        };
        const auto click = [&](const char* said, bool checked, const char* shotName) {
            reveal();
            QVERIFY(uiwin::click(w, box()));
            QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "Integracja z przeglądarkami"; }));
            QVERIFY2(uiwin::text(w, "infoDescription").contains(said), qPrintable(uiwin::text(w, "infoDescription")));
            QVERIFY(uiwin::waitFor([&] { return box() && box()->property("checked").toBool() == checked; }));
            QTest::qWait(500);  // the pop-up's opening animation
            uirig::shot(w, shotName);
            QVERIFY(uiwin::click(w, "infoRightButton"));
            QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "infoTitle") == nullptr; }));
        };
        const auto listed = [&] {
            std::string out;
            testkit::run("modutil -dbdir sql:" + profile + " -list </dev/null 2>&1", &out);
            return out.find("Kelvanor (64 bits)") != std::string::npos;
        };

        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(uiwin::click(w, uiwin::item(w, "settingsSection")->findChild<QQuickItem*>("toggle")));
        QVERIFY(uiwin::waitFor([&] { return box() != nullptr; }));
        QVERIFY(!box()->property("checked").toBool());
        // With no home (a HOME that is not there, and no paths' root standing for one) there is
        // no profile to look for: the box says so and what helps, not to start Firefox.
        qputenv("HOME", QByteArray::fromStdString(home.path() + "/gone"));
        kelvanor::paths::setRoot("");
        click("Brak katalogu domowego: aplikacja \"Firefox\" nie ma profilu", false, "integration_no_home");
        if (QTest::currentTestFailed()) return;
        QVERIFY(!uiwin::text(w, "infoDescription").contains("uruchom aplikacje"));
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        kelvanor::paths::setRoot(ownRoot);
        click("color=\"#EA0449\">Nie udało się odnaleźć profilu aplikacji", false, "integration_no_profile");
        if (QTest::currentTestFailed()) return;

        // A profile made by Firefox itself, and its first start, which makes its NSS database.
        QVERIFY(testkit::run("firefox-esr --headless -CreateProfile 'late " + profile + "' </dev/null >/dev/null 2>&1") ==
                0);
        testkit::writeFile(profile + "/user.js",
                           std::string("user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                       "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                       "user_pref(\"app.update.disabledForTesting\", true);\n"));
        testkit::run("timeout 120 firefox-esr --headless --no-remote --profile " + profile + " --screenshot " +
                     home.path() + "/first.png about:blank </dev/null >/dev/null 2>&1");
        QVERIFY(QFile::exists(QString::fromStdString(profile + "/pkcs11.txt")));
        click("Podłączono moduł obsługujący kartę", true, "integration_attached");
        if (QTest::currentTestFailed()) return;
        QVERIFY(listed());
        click("Odłączono moduł obsługujący kartę", false, "integration_detached");
        QVERIFY(!listed());
    }

    // Settings kept in memory only (no home): the settings page says so, over its first entry.
    void settingsPageSaysTheSettingsAreNotKept()
    {
        auto* scripted = qobject_cast<uirig::ScriptedBackend*>(backend);
        QVERIFY(scripted);
        QMetaObject::invokeMethod(w, "loadPageHome", Q_ARG(QVariant, false), Q_ARG(QVariant, "settingsView"));
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "saveCanBox") != nullptr; }));
        QVERIFY(uiwin::item(w, "settingsNotKept") == nullptr);  // kept in the file: no note
        scripted->keepSettingsInMemory();
        QVERIFY(uiwin::waitFor([&] { return uiwin::item(w, "settingsNotKept") != nullptr; }));
        QCOMPARE(uiwin::text(w, "settingsNotKept"),
                 QString("Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji."));
        uirig::shot(w, "settings_not_kept");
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
