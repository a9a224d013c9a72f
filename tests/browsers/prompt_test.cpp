// The monitor's browser prompt over the integrator in a private home: the pager's
// size for 0, 1 and 2 browsers and the pop-up around it, the three ways out and
// "installVersion", a second run (buttons connected once, the size of the new
// list), the rescaled form and the English texts.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

#include "app.h"
#include "browser_dialog.h"
#include "browsers_test.h"
#include "gui_language.h"
#include "integrator.h"
#include "popup.h"
#include "settings.h"
#include "uikit_test.h"

using browsers::FakeHome;
using browsers::readBytes;

namespace {

const char kVersion[] = "2.5.1";

// A prompt over an integrator and a settings file of its own in a private home.
struct Prompt {
    FakeHome home;
    Integrator integrator{App::instance()};
    Settings settings{home.path() + "/config.ini"};
    BrowserDialog dialog;
    Prompt() { dialog.attach(&integrator, &settings); }
    // The prompt shown with one browser installed.
    bool runWith(const QString& program) { return home.install(program) && dialog.run(); }
    const Ui::browserDialog& ui() const { return dialog.form(); }
    QList<QCheckBox*> boxes() const { return ui().pager->findChildren<QCheckBox*>(); }
    QCheckBox* box(const QString& name) const { return ui().pager->findChild<QCheckBox*>(name); }
};

}  // namespace

class PromptTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pagerFollowsTheBrowsers_data();
    void pagerFollowsTheBrowsers();
    void noBrowserShowsNothing();
    void answers_data();
    void answers();
    void secondRunConnectsOnceAndResizes();
    void rescaled();
    void englishTexts();
    void languageChangeReachesTheShownPrompt();
};

void PromptTest::initTestCase()
{
    QCoreApplication::setApplicationVersion(kVersion);
    uikit::initResources();
    GuiLanguage::apply("pl");
}

void PromptTest::pagerFollowsTheBrowsers_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QSize>("pager");
    QTest::newRow("none (shown all the same)") << QStringList{} << QSize(380, 259);
    QTest::newRow("one") << QStringList{"firefox"} << QSize(380, 251);
    QTest::newRow("two") << QStringList{"firefox", "chromium"} << QSize(380, 276);
}

void PromptTest::pagerFollowsTheBrowsers()
{
    QFETCH(QStringList, programs);
    QFETCH(QSize, pager);
    Prompt p;
    for (const QString& program : programs) QVERIFY(p.home.install(program));
    QVERIFY(p.dialog.run(true));
    const Ui::browserDialog& ui = p.ui();
    QVERIFY(p.dialog.popup()->isVisible());
    QVERIFY(!p.dialog.isVisible());  // the prompt shows in the pop-up, not in its own window
    QCOMPARE(p.dialog.popup()->contentWidget(), ui.pager);
    QCOMPARE(ui.pager->size(), pager);
    QCOMPARE(BrowserDialog::pagerSize(programs.size()), pager);
    // At 72 dpi the frame is the content plus its 15-pixel margins and the 60-pixel header.
    QCOMPARE(p.dialog.popup()->form().mainFrame->size(), pager + QSize(30, 90));
    QCOMPARE(p.dialog.popup()->size(), pager + QSize(70, 130));  // and 20 around it for the shadow
    QCOMPARE(p.dialog.popup()->form().lMainTitle->text(), QString("Integracja"));
    QCOMPARE(ui.pager->currentIndex(), 0);
    QCOMPARE(p.boxes().size(), programs.size());
    QCOMPARE(ui.bUstaw->isEnabled(), !programs.isEmpty());
    QCOMPARE(ui.layoutChecks->spacing(), 10);
    QCOMPARE(ui.lDesc3->text(),
             QString("Integracja jest dostępna w ustawieniach aplikacji. Zawsze możesz ją zmienić. Niektóre "
                     "przeglądarki nie wymagają integracji, będziesz mógł w nich korzystać z karty Kelvanor."));
    if (programs.isEmpty()) {
        auto* label = qobject_cast<QLabel*>(ui.layoutChecks->itemAt(0)->widget());
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), QString("Brak zainstalowanych przeglądarek wymagających integracji"));
    }
    for (QPushButton* b : {ui.bUstaw, ui.bSkip, ui.bCloseInfo}) QVERIFY(b->graphicsEffect() != nullptr);
}

void PromptTest::noBrowserShowsNothing()
{
    Prompt p;
    QVERIFY(!p.dialog.run());
    QVERIFY(!p.dialog.popup()->isVisible());
    QVERIFY(!p.settings.value("installVersion").isValid());
}

void PromptTest::answers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("attached");
    QTest::newRow("Ustaw") << "bUstaw" << true << true;
    QTest::newRow("Pomiń") << "bSkip" << true << false;
    QTest::newRow("the pop-up's close button") << "bClose" << false << false;
}

void PromptTest::answers()
{
    QFETCH(QString, answer);
    QFETCH(bool, stored);
    QFETCH(bool, attached);
    Prompt p;
    QVERIFY(p.home.install("firefox"));
    const QString profile = p.home.addProfile(".mozilla/firefox", "a.default");
    QVERIFY(p.dialog.run());
    QCheckBox* firefox = p.box("Firefox");
    QVERIFY(firefox != nullptr && !firefox->isChecked());
    firefox->setChecked(true);
    if (answer == "bClose")
        p.dialog.popup()->form().bClose->click();
    else
        p.ui().pager->findChild<QPushButton*>(answer)->click();

    QCOMPARE(p.settings.value("installVersion").toString(), stored ? QString(kVersion) : QString());
    QCOMPARE(ProfileSql::namesModule(readBytes(profile + "/pkcs11.txt"), p.integrator.pkcs11Path64), attached);
    if (answer == "bUstaw") {
        QVERIFY(p.dialog.popup()->isVisible());
        QCOMPARE(p.ui().pager->currentIndex(), 1);
        QVERIFY(!p.ui().bCloseInfo->isHidden());
        QCOMPARE(p.ui().lCloseDesc->text(), p.integrator.resultText);
        QVERIFY(p.ui().lCloseDesc->text().startsWith("<span>Podłączono moduł obsługujący kartę Kelvanor"));
        p.ui().bCloseInfo->click();
    }
    QVERIFY(!p.dialog.popup()->isVisible());
}

// Asked again (another start, a browser installed since): the boxes are made anew,
// the pager takes the new list's size, and one press of "Ustaw" applies them once.
void PromptTest::secondRunConnectsOnceAndResizes()
{
    Prompt p;
    QVERIFY(p.home.install("firefox"));
    const QString profile = p.home.addProfile(".mozilla/firefox", "a.default");
    QVERIFY(p.dialog.run());
    QCOMPARE(p.ui().pager->size(), QSize(380, 251));
    p.dialog.popup()->close();
    QVERIFY(p.home.install("chromium"));
    QVERIFY(p.dialog.run());
    QCOMPARE(p.boxes().size(), 2);
    QCOMPARE(p.ui().pager->size(), QSize(380, 276));
    QCOMPARE(p.dialog.popup()->form().mainFrame->size(), QSize(410, 366));
    p.box("Firefox")->setChecked(true);
    p.ui().bUstaw->click();
    // Pressed twice, the second pass would find Firefox attached already ("bez zmian").
    QVERIFY2(p.ui().lCloseDesc->text().startsWith("<span>Podłączono moduł obsługujący kartę Kelvanor<br/> w "
                                                  "programie \"Firefox\""),
             qPrintable(p.ui().lCloseDesc->text()));
    QVERIFY(ProfileSql::namesModule(readBytes(profile + "/pkcs11.txt"), p.integrator.pkcs11Path64));
}

void PromptTest::rescaled()
{
    Prompt p;
    QVERIFY(p.home.install("firefox"));
    QVERIFY(p.dialog.run());
    p.dialog.popup()->guiScale(144);  // factor 2, passed on to the prompt
    const Ui::browserDialog& ui = p.ui();
    QCOMPARE(ui.pager->size(), QSize(760, 502));
    QCOMPARE(ui.bUstaw->size(), QSize(260, 60));
    QCOMPARE(ui.layoutChecks->spacing(), 20);
    QCOMPARE(ui.frameTop->layout()->spacing(), 20);
    QVERIFY(p.box("Firefox")->styleSheet().endsWith(".QCheckBox{font-size:24px}"));
    QVERIFY(ui.label->styleSheet().endsWith(".QLabel{font-size:26px}"));
    p.dialog.popup()->guiScale(72);
    QCOMPARE(ui.pager->size(), QSize(380, 251));
    QCOMPARE(ui.bUstaw->size(), QSize(130, 30));
}

void PromptTest::englishTexts()
{
    GuiLanguage::apply("en");
    {
        Prompt p;
        QVERIFY(p.runWith("firefox"));
        const Ui::browserDialog& ui = p.ui();
        QCOMPARE(p.dialog.windowTitle(), QString("e-ID Integration with web browsers"));
        QCOMPARE(ui.label->text(), QString("Integration with web browsers"));
        QCOMPARE(ui.lDesc2->text(), QString("Use your e-ID in:"));
        QCOMPARE(ui.bUstaw->text(), QString("Aply"));
        QCOMPARE(ui.bSkip->text(), QString("Skip"));
        QVERIFY(ui.lDesc3->text().endsWith("you will be able to use the card Kelvanor."));
        // The integrator's boxes and its result, in the same language.
        QCOMPARE(p.box("Firefox")->text(), QString("Browser Firefox"));
        ui.bUstaw->click();
        QVERIFY2(ui.lCloseDesc->text().contains("Settings left unchanged for \"Firefox\""), qPrintable(ui.lCloseDesc->text()));
    }
    GuiLanguage::apply("pl");
}

void PromptTest::languageChangeReachesTheShownPrompt()
{
    GuiLanguage::apply("pl");
    Prompt p;
    QVERIFY(p.runWith("firefox"));
    const Ui::browserDialog& ui = p.ui();
    GuiLanguage::apply("en");
    QCoreApplication::processEvents();  // the change reaches every window as an event
    QCOMPARE(ui.bSkip->text(), QString("Skip"));
    QCOMPARE(p.dialog.popup()->form().lMainTitle->text(), QString("Integration"));
    QVERIFY(ui.lDesc3->text().endsWith("you will be able to use the card Kelvanor."));
    // On the result page the integrator's result stays what it was.
    ui.bUstaw->click();
    const QString result = ui.lCloseDesc->text();
    GuiLanguage::apply("pl");
    QCoreApplication::processEvents();
    QCOMPARE(ui.bSkip->text(), QString("Pomiń"));
    QCOMPARE(ui.lCloseDesc->text(), result);
}

QTEST_MAIN(PromptTest)
#include "prompt_test.moc"
