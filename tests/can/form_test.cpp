// The CAN window's form as a user sees it, with the fonts the program ships: in every
// theme, both languages and at 1x, 1.5x and 2x every text of every page fits its widget
// and no widget covers another (the error under the field, never over the digits), and
// the window lies inside its screen (on a small screen of high density too, where the
// form is scaled below its own size: can_form_test_small_screen);
// the scaling reaches every size of the form and goes back; "Dalej" shows whether it
// can be pressed, and both buttons show hover and keyboard focus.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTest>
#include <QTimer>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "anim_widget.h"
#include "can_app.h"
#include "gui_base.h"
#include "gui_language.h"
#include "uikit_test.h"
#include "window.h"

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("Window", text);
}

QRect inWindow(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Every visible text of the window fits the widget that shows it.
void textsFit(Window& w, const std::string& where)
{
    for (QLabel* l : w.findChildren<QLabel*>()) {
        if (!l->isVisible() || l->text().isEmpty()) continue;
        SCOPED_TRACE(where + " " + l->objectName().toStdString() + ": " + l->text().toStdString());
        if (l->wordWrap()) {
            const QRect room = l->contentsRect();
            const QString plain =
                l->textFormat() == Qt::PlainText ? l->text() : QTextDocumentFragment::fromHtml(l->text()).toPlainText();
            EXPECT_LE(
                l->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, plain).height(),
                room.height());
        } else {
            EXPECT_LE(l->sizeHint().width(), l->width());
            EXPECT_LE(l->sizeHint().height(), l->height() + 1);
        }
    }
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || b->text().isEmpty()) continue;
        SCOPED_TRACE(where + " " + b->objectName().toStdString() + ": " + b->text().toStdString());
        EXPECT_LE(b->sizeHint().width(), b->width());
        EXPECT_LE(b->sizeHint().height(), b->height());
    }
}

// The rows of the entry page neither overlap each other nor leave the frame.
void rowsApart(Window& w, const std::string& where)
{
    const QRect frame = inWindow(w.findChild<QFrame*>("mainFrame"));
    QList<QWidget*> rows;
    for (const char* name : {"lCan", "inputBox", "lLog", "checkRemember", "description", "buttons", "footer"})
        rows << w.findChild<QWidget*>(name);
    for (int i = 0; i < rows.size(); ++i) {
        ASSERT_NE(rows[i], nullptr);
        SCOPED_TRACE(where + " " + rows[i]->objectName().toStdString());
        EXPECT_TRUE(frame.contains(inWindow(rows[i])));
        for (int j = i + 1; j < rows.size(); ++j)
            EXPECT_FALSE(inWindow(rows[i]).intersects(inWindow(rows[j]))) << rows[j]->objectName().toStdString();
    }
}

// The window set up as the program does and shown for a reader.
void showFor(Window& w, const QString& reader = "Virtual PCD 00 00")
{
    w.initUi();
    w.setReader(reader, reader);
    w.guiShow(false);
}

class Form : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);  // the test's own display when it has one
        static int argc = 1;
        static char name[] = "can_form_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        uikit::initResources();
        CanApp::loadResources();
        QCoreApplication::setApplicationVersion(CanApp::kVersion);
    }
    static void TearDownTestSuite()
    {
        GuiLanguage::apply("pl");
        delete app;
        app = nullptr;
    }
    static void theme(const char* name)
    {
        Settings::instance()->setValue("theme", name);
        StyleTheme::instance()->readTheme();
    }
    static QApplication* app;
};
QApplication* Form::app = nullptr;

TEST_F(Form, EveryTextFitsInEveryThemeLanguageAndScale)
{
    struct Page {
        const char* name;
        const char* error;  // shown under the field (entry page)
    };
    const Page pages[] = {
        {"entry", nullptr},
        {"wrong CAN", "Nie udało się zestawić połączenia, sprawdź kod CAN"},
        {"not six digits", "Niepoprawny CAN. Popraw numer CAN"},
        {"reader", "Upłynął czas połączenia, sprawdź zgodność czytnika z wymaganiami."},
        {"progress", nullptr},
        {"ctkerror", nullptr},
    };
    for (const char* language : {"pl", "en"}) {
        GuiLanguage::apply(language);
        for (const char* look : {"light", "dark", "highContrast"}) {
            theme(look);
            for (const qreal dpi : {72.0, 108.0, 144.0}) {
                for (const Page& page : pages) {
                    const std::string where =
                        std::string(language) + " " + look + " " + std::to_string(int(dpi)) + " " + page.name;
                    SCOPED_TRACE(where);
                    Window w;
                    showFor(w, "ACS ACR1252 1S CL Reader [ACR1252 Dual Reader PICC] 00 00");
                    w.guiScale(dpi);
                    w.setEnteredCan("654321");
                    if (page.error) w.showPageError(tr(page.error));
                    if (std::string(page.name) == "progress")
                        w.showProgressPage(tr("Nie zdejmuj karty z czytnika."), tr("Weryfikowanie numeru CAN."));
                    if (std::string(page.name) == "ctkerror") w.showPageCtkError();
                    uikit::settle(30);
                    textsFit(w, where);
                    if (w.page() == Window::kHome) rowsApart(w, where);
                    EXPECT_TRUE(w.screen()->availableGeometry().contains(w.geometry()))
                        << "the window inside its screen";
                    if (page.error) {
                        EXPECT_TRUE(w.errorLabel()->isVisible());
                        EXPECT_EQ(w.errorLabel()->text(), tr(page.error));
                        EXPECT_FALSE(inWindow(w.errorLabel()).intersects(inWindow(w.input())))
                            << "the error is not drawn over the digits";
                        EXPECT_EQ(w.input()->width(), w.findChild<QWidget*>("inputBox")->width())
                            << "the field keeps its width";
                    }
                    if (std::string(language) == "en") {
                        EXPECT_EQ(w.findChild<QLabel*>("lCan")->text(), "To read the card enter CAN number");
                        EXPECT_EQ(w.verifyButton()->text(), "Next");
                        EXPECT_EQ(tr("Zamykanie aplikacji"), "Closing application");
                    }
                }
            }
        }
    }
    GuiLanguage::apply("pl");
}

TEST_F(Form, ALanguageChangeRetranslatesTheShownWindow)
{
    theme("light");
    GuiLanguage::apply("pl");
    Window w;
    showFor(w);
    struct Case {
        const char* language;
        const char* title;
        const char* next;
        const char* reader;
    };
    for (const Case& c :
         {Case{"en", "Unlock card", "Next", "Reader: "}, Case{"pl", "Odblokuj kartę", "Dalej", "Czytnik: "}}) {
        SCOPED_TRACE(c.language);
        // What the language message does (the stored language), nothing more.
        Settings::instance()->setValue("language", c.language);
        GuiLanguage::applySetting();
        QApplication::processEvents();
        EXPECT_EQ(w.windowTitle(), c.title);
        EXPECT_EQ(w.verifyButton()->text(), c.next);
        EXPECT_EQ(w.findChild<QLabel*>("lReaderDesc")->text(), c.reader);
    }
    Settings::instance()->remove("language");
}

// The reader's name in the footer, its tool tip and what assistive technology reads is
// the text it is: its controls as their codes, its markup as text.
TEST_F(Form, TheReaderIsShownAsTheTextItIs)
{
    theme("light");
    GuiLanguage::apply("pl");
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Bank \u202eredaeR\u202c <b>B</b> 00 00", "Bank [U+202E]redaeR[U+202C] <b>B</b> 00 00"},
        {"\u2066x\u2069 Zero\u200bWidth 00 01", "[U+2066]x[U+2069] Zero[U+200B]Width 00 01"},
        {"Virtual PCD 00 00", "Virtual PCD 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = QString::fromUtf8(c.shown);
        Window w;
        showFor(w, QString::fromUtf8(c.name));
        QApplication::processEvents();
        const QLabel* reader = w.findChild<QLabel*>("lCurrReader");
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->textFormat(), Qt::PlainText);
        // Elided to its room, the start of the shown name.
        QString start = reader->text();
        if (start.endsWith(QChar(0x2026))) start.chop(1);
        EXPECT_FALSE(start.isEmpty());
        EXPECT_TRUE(shown.startsWith(start)) << reader->text().toStdString();
        EXPECT_EQ(QTextDocumentFragment::fromHtml(reader->toolTip()).toPlainText(), shown);
        EXPECT_TRUE(w.findChild<QLabel*>("lReaderDesc")->accessibleName().endsWith(" " + shown))
            << w.findChild<QLabel*>("lReaderDesc")->accessibleName().toStdString();
    }
}

TEST_F(Form, ScalingReachesEverySizeAndGoesBack)
{
    theme("light");
    Window w;
    showFor(w);
    struct Size {
        const char* name;
        QSize unscaled;
    };
    const Size sizes[] = {{"mainFrame", {497, 376}}, {"bPassVerify", {118, 40}}, {"bPassVerifyCancel", {118, 40}},
                          {"lcard", {86, 54}},       {"bclose", {13, 13}},       {"loaderLabel", {128, 128}}};
    // A length of the form at 1x: a height, a font's pixel size or a layout's spacing.
    struct Length {
        const char* name;
        int unscaled;
    };
    const Length heights[] = {{"top", 42}, {"footer", 38}, {"inputBox", 33}};
    const Length fonts[] = {{"lTitle", 14},   {"lCan", 12},          {"lCanDesc", 10},     {"lReaderDesc", 12},
                            {"lVersion", 12}, {"lLoading", 17},      {"lLoadingDesc", 17}, {"lCtkError", 12},
                            {"lLog", 10},     {"checkRemember", 11}, {"bPassVerify", 14},  {"bPassVerifyCancel", 14}};
    const Length spacings[] = {{"pageHome", 13}, {"description", 18}, {"buttons", 25}};
    for (const qreal factor : {2.0, 1.5, 1.0}) {
        SCOPED_TRACE(factor);
        w.guiScale(72 * factor);
        uikit::settle(20);
        for (const Size& s : sizes) {
            SCOPED_TRACE(s.name);
            const QWidget* x = w.findChild<QWidget*>(s.name);
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(x->size(), QSize(qRound(s.unscaled.width() * factor), qRound(s.unscaled.height() * factor)));
        }
        for (const Length& h : heights) {
            SCOPED_TRACE(h.name);
            EXPECT_EQ(w.findChild<QWidget*>(h.name)->height(), int(h.unscaled * factor));
        }
        for (const Length& f : fonts) {
            SCOPED_TRACE(f.name);
            QWidget* x = w.findChild<QWidget*>(f.name);
            x->ensurePolished();
            EXPECT_EQ(QFontInfo(x->font()).pixelSize(), int(f.unscaled * factor));
        }
        for (const Length& s : spacings) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(w.findChild<QWidget*>(s.name)->layout()->spacing(), int(s.unscaled * factor));
        }
        EXPECT_EQ(w.findChild<QWidget*>("mainFrame")->layout()->contentsMargins().left(), qRound(30 * factor));
        EXPECT_EQ(w.findChild<QPushButton*>("bclose")->iconSize(), QSize(qRound(13 * factor), qRound(13 * factor)));
        EXPECT_GE(w.width(), qRound(497 * factor)) << "the window follows its frame";
        EXPECT_LE(w.width(), qRound(497 * factor) + 40);
    }
}

// The progress page's loader runs while it is on the screen and only then: no page
// that is not shown and no hidden window keeps its clock (nor the SVG renderer's own
// timer) going.
TEST_F(Form, TheLoaderRunsOnlyWhileItIsShown)
{
    theme("light");
    Window w;
    showFor(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    AnimWidget* loader = w.loaderAnimation();
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(loader->svg()->renderer()->animated());
    const auto progress = [&] {
        w.showProgressPage(tr("Nie zdejmuj karty z czytnika."), tr("Weryfikowanie numeru CAN."));
    };
    struct Step {
        const char* what;
        std::function<void()> action;
        bool running;
    };
    const Step steps[] = {
        {"the entry page", [] {}, false},
        {"the progress page", progress, true},
        {"an error on the entry page", [&] { w.showPageError(tr("Niepoprawny CAN. Popraw numer CAN")); }, false},
        {"the progress page again", progress, true},
        {"the token host's error page", [&] { w.showPageCtkError(); }, false},
        {"the progress page, then the window hidden", [&] { progress(), w.guiHide(); }, false},
        {"shown again: the entry page", [&] { w.guiShow(false); }, false},
        {"the progress page of the shown window", progress, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.action();
        QApplication::processEvents();
        EXPECT_EQ(loader->isRunning(), step.running);
        for (const QTimer* t : loader->svg()->renderer()->findChildren<QTimer*>())
            EXPECT_FALSE(t->isActive()) << "the renderer's own timer";
    }
}

// The frame's shadow is no effect on the frame: the field's cursor, blinking, repaints
// only itself and what lies under it (no frame rendered again and blurred), and the
// window looks as it did when a drop-shadow effect on the frame drew the shadow.
TEST_F(Form, TheCursorDoesNotRedrawTheShadow)
{
    // The pictures are compared with the cursor shown (not at a phase of its blink).
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    for (const char* look : {"light", "dark", "highContrast"}) {
        for (const qreal dpi : {72.0, 144.0}) {
            SCOPED_TRACE(std::string(look) + " " + std::to_string(int(dpi)));
            theme(look);
            Window w;
            showFor(w);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
            w.guiScale(dpi);
            QApplication::setActiveWindow(&w);
            w.input()->setFocus();
            uikit::settle(30);
            auto* frame = w.findChild<QFrame*>("mainFrame");
            FrameShadow* shadow = FrameShadow::of(frame);
            ASSERT_NE(shadow, nullptr);
            for (QWidget* x = w.input(); x != nullptr; x = x->parentWidget())
                EXPECT_EQ(x->graphicsEffect(), nullptr) << x->objectName().toStdString();
            const QImage drawn = w.grab().toImage();
            // The frame fills the window's central widget, which leaves its shadow no
            // room (as it left the effect's none): nothing is drawn for it.
            EXPECT_FALSE(shadow->isVisible());
            const int made = shadow->picturesMade();
            for (int blink = 0; blink < 4; ++blink) {
                w.input()->repaint();
                QApplication::processEvents();
            }
            EXPECT_EQ(shadow->picturesMade(), made);

            shadow->hide();
            auto* effect = new QGraphicsDropShadowEffect;
            effect->setOffset(3, 3);
            effect->setBlurRadius(20);
            frame->setGraphicsEffect(effect);
            EXPECT_EQ(w.grab().toImage(), drawn) << "as the effect drew it";
        }
    }
    QApplication::setCursorFlashTime(flash);
}

// While the window waits for the CAN, the field's cursor blinks for a while after the
// last input and then rests, shown; a key makes it blink again, and a hidden window
// leaves the application's flash time as it found it.
TEST_F(Form, TheCursorRestsAfterAWhileWithoutInput)
{
    theme("light");
    const int flash = QApplication::cursorFlashTime();
    ASSERT_GT(flash, 0);
    Window w;
    showFor(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::setActiveWindow(&w);
    w.setCursorRestMs(300);
    QTest::keyClick(w.input(), Qt::Key_1);
    EXPECT_FALSE(w.cursorResting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.cursorResting(); }, 10000));
    EXPECT_EQ(QApplication::cursorFlashTime(), 0) << "no blink";
    QApplication::processEvents();
    const QImage rested = w.input()->grab().toImage();
    w.input()->clearFocus();
    QApplication::processEvents();
    EXPECT_NE(w.input()->grab().toImage(), rested) << "the resting cursor is shown";
    w.input()->setFocus();
    EXPECT_FALSE(w.cursorResting()) << "the focus wakes it";
    EXPECT_EQ(QApplication::cursorFlashTime(), flash);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.cursorResting(); }, 10000));
    QTest::keyClick(w.input(), Qt::Key_2);
    EXPECT_FALSE(w.cursorResting()) << "a key wakes it";
    EXPECT_EQ(QApplication::cursorFlashTime(), flash);
    EXPECT_EQ(w.input()->text(), "12");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.cursorResting(); }, 10000));
    w.guiHide();
    EXPECT_FALSE(w.cursorResting());
    EXPECT_EQ(QApplication::cursorFlashTime(), flash) << "given back when the window hides";
}

QImage picture(QWidget* w)
{
    QApplication::processEvents();
    return w->grab().toImage();
}

TEST_F(Form, ButtonsShowDisabledHoverAndFocusInEveryTheme)
{
    for (const char* look : {"light", "dark", "highContrast"}) {
        SCOPED_TRACE(look);
        theme(look);
        Window w;
        showFor(w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QApplication::setActiveWindow(&w);
        QPushButton* next = w.verifyButton();
        auto* cancel = w.findChild<QPushButton*>("bPassVerifyCancel");
        w.setEnteredCan("123");
        ASSERT_FALSE(next->isEnabled());
        const QImage disabled = picture(next);
        w.setEnteredCan("123456");
        ASSERT_TRUE(next->isEnabled());
        EXPECT_NE(picture(next), disabled) << "a disabled Dalej looks disabled";

        for (QPushButton* b : {next, cancel}) {
            SCOPED_TRACE(b->objectName().toStdString());
            w.input()->setFocus();
            // On X the pointer's enter and leave come back from the server.
            QTest::mouseMove(&w, QPoint(2, 2));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !b->underMouse(); }, 2000)) << "the pointer left";
            const QImage rest = picture(b);
            QTest::mouseMove(b, b->rect().center());
            EXPECT_TRUE(QTest::qWaitFor([&] { return b->underMouse(); }, 2000));
            EXPECT_NE(picture(b), rest) << "hover";
            QTest::mouseMove(&w, QPoint(2, 2));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !b->underMouse(); }, 2000)) << "the pointer left";
            b->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(b->hasFocus());
            EXPECT_NE(picture(b), rest) << "keyboard focus";
        }
        // The remember box shows its focus too.
        QCheckBox* box = w.rememberBox();
        w.input()->setFocus();
        const QImage boxRest = picture(box);
        box->setFocus(Qt::TabFocusReason);
        EXPECT_NE(picture(box), boxRest);
    }
}

}  // namespace
