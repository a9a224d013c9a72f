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
    QTextStream manifest(stdout);

    struct Run {
        const char* setting;
        const char* folder;
        const char* language;
    };
    for (const Run& run : {Run{"light", "light", "pl"}, Run{"dark", "dark", "pl"}, Run{"highContrast", "hc", "pl"},
                           Run{"light", "light", "en"}}) {
        Settings::instance()->setValue("theme", run.setting);
        Settings::instance()->setValue("language", run.language);
        StyleTheme::instance()->readTheme();
        GuiLanguage::applySetting();
        const bool english = QByteArray(run.language) == "en";
        for (const char* variant : {"one", "two", "result"}) {
            if (english && QByteArray(variant) != "two") continue;
            browsers::FakeHome fresh;
            const bool two = QByteArray(variant) != "one";
            if (!fresh.install("firefox") || (two && !fresh.install("chromium"))) return 1;
            fresh.addProfile(".mozilla/firefox", "abc.default-esr");
            Integrator integrator(App::instance());
            Settings settings(fresh.path() + "/config.ini");
            BrowserDialog dialog;
            dialog.attach(&integrator, &settings);
            if (!dialog.run()) return 1;
            if (QByteArray(variant) == "result") {
                dialog.form().pager->findChild<QCheckBox*>("Firefox")->setChecked(true);
                dialog.form().bUstaw->click();
            } else {
                dialog.form().pager->findChild<QCheckBox*>("Firefox")->setChecked(two);
            }
            uikit::settle(150);
            const QString file = QString("browsers-%1-%2%3.png").arg(run.folder, variant, english ? "-en" : "");
            if (!dialog.popup()->grab().save(out + "/" + file)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
            const QSize pager = BrowserDialog::pagerSize(two ? 2 : 1);
            manifest << file << " " << pager.width() << " " << pager.height() << "\n";
            manifest.flush();
            dialog.popup()->hide();
        }
    }
    return 0;
}
