// The CAN window's progress texts in each theme: the theme's own colour and size, so
// they read against the page (a size set on the label alone once kept the dark theme's
// light grey from reaching it: dark text on the dark page); and the footer's tool tip on
// the reader's name, a ground of its own under a text that reads on it (the window's
// transparent ground once reached it: a black box on the screen).
#include <QApplication>
#include <QFrame>
#include <QLabel>

#include <gtest/gtest.h>

#include <cstdlib>

#include "can_app.h"
#include "settings.h"
#include "style_theme.h"
#include "testkit.h"
#include "tool_tip.h"
#include "window.h"

TEST(CanTheme, ProgressTextsAndTheFooterToolTipStandOutInEveryTheme)
{
    testkit::useFreshRoot("kelvanor-can-theme");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "can_theme_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    CanApp::loadResources();
    for (const char* theme : {"light", "dark", "highContrast"}) {
        SCOPED_TRACE(theme);
        Settings::instance()->setValue("theme", theme);
        StyleTheme::instance()->readTheme();
        Window w;
        w.initUi();
        w.guiShow(false);
        w.guiScale(72);  // the form's own sizes (the screen here has 96 dpi)
        w.showProgressPage("Nie zdejmuj karty z czytnika.", "Weryfikowanie numeru CAN.");
        QApplication::processEvents();
        const auto* page = w.findChild<QFrame*>("mainFrame");
        ASSERT_NE(page, nullptr);
        const int background = page->palette().color(page->backgroundRole()).lightness();
        for (const char* label : {"lLoading", "lLoadingDesc"}) {
            SCOPED_TRACE(label);
            const auto* l = w.findChild<QLabel*>(label);
            ASSERT_NE(l, nullptr);
            EXPECT_GT(std::abs(l->palette().color(l->foregroundRole()).lightness() - background), 96);
            EXPECT_EQ(l->font().pixelSize(), 17);
        }
        EXPECT_GT(w.findChild<QLabel*>("lLoading")->font().weight(), QFont::Normal);

        w.setReader("Virtual PCD 00 00", "Virtual PCD 00 00");
        QWidget* tip = cantest::showToolTip(w.findChild<QLabel*>("lCurrReader"));
        ASSERT_NE(tip, nullptr);
        const QColor ground = tip->palette().color(tip->backgroundRole());
        EXPECT_EQ(ground.alpha(), 255) << "the tool tip's ground";
        EXPECT_GT(std::abs(tip->palette().color(tip->foregroundRole()).lightness() - ground.lightness()), 96);
    }
}
