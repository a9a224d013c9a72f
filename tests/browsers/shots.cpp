// Renders the monitor's browser prompt in every theme to PNG files (run by
// scripts/screenshots.sh under Xvfb): with one browser, with two, and its result
// page; the two-browser prompt in English too. Usage: browsers_shots OUTPUT_DIR.
// For each picture it prints "file content-width content-height" (the pager's size,
// the pop-up's content), from which the checker derives the window's size.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextStream>

#include <cstdio>

#include "app.h"
#include "browser_dialog.h"
#include "browsers_test.h"
#include "gui_language.h"
#include "integrator.h"
#include "popup.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = uikit::startShots(argc, argv);
    if (out.isEmpty()) return 2;
    browsers::FakeHome home;
    const bool done = uikit::forEachShotRun([&](const QString& folder, bool english) {
        for (const char* variant : {"one", "two", "result"}) {
            if (english && QByteArray(variant) != "two") continue;
            browsers::FakeHome fresh;
            const bool two = QByteArray(variant) != "one";
            if (!fresh.install("firefox") || (two && !fresh.install("chromium"))) return false;
            fresh.addProfile(".mozilla/firefox", "abc.default-esr");
            Integrator integrator(App::instance());
            Settings settings(fresh.path() + "/config.ini");
            BrowserDialog dialog;
            dialog.attach(&integrator, &settings);
            if (!dialog.run()) return false;
            if (QByteArray(variant) == "result") {
                dialog.form().pager->findChild<QCheckBox*>("Firefox")->setChecked(true);
                dialog.form().bUstaw->click();
            } else {
                dialog.form().pager->findChild<QCheckBox*>("Firefox")->setChecked(two);
            }
            uikit::settle(150);
            const QString file = QString("browsers-%1-%2%3.png").arg(folder, variant, english ? "-en" : "");
            if (!uikit::saveShot(dialog.popup(), out, file, BrowserDialog::pagerSize(two ? 2 : 1))) return false;
            dialog.popup()->hide();
        }
        return true;
    });
    return done ? 0 : 1;
}
