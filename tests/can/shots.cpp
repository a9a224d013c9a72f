// Renders the CAN window's pages in every theme, in Polish and English and at 1x, 1.5x
// and 2x to PNG files (scripts/screenshots.sh checks them): the entry page with a
// reader, the entry page with an error, the progress page and the token host's error
// page; and the entry page on a reader whose name holds controls and markup
// (can-light-reader-names[-en].png). Each manifest line gives the window's own size
// ("exact"). Names: can-<theme>-<page>[-en][-<scale>].png (no scale part at 1x).
#include <QApplication>
#include <QTextStream>

#include <cstdio>

#include "can_app.h"
#include "gui_language.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"
#include "window.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = uikit::startShots(argc, argv);
    if (out.isEmpty()) return 2;
    QCoreApplication::setApplicationVersion(CanApp::kVersion);
    CanApp::loadResources();
    QTextStream manifest(stdout);
    struct Run {
        const char* setting;
        const char* folder;
    };
    struct Scale {
        qreal dpi;
        const char* suffix;
    };
    for (const char* language : {"pl", "en"}) {
        GuiLanguage::apply(language);
        const QString lang = QString(language) == "pl" ? QString() : "-en";
        for (const Run& run : {Run{"light", "light"}, Run{"dark", "dark"}, Run{"highContrast", "hc"}}) {
            Settings::instance()->setValue("theme", run.setting);
            StyleTheme::instance()->readTheme();
            for (const Scale& scale : {Scale{72, ""}, Scale{108, "-1.5x"}, Scale{144, "-2x"}}) {
                for (const char* page : {"entry", "error", "progress", "ctkerror", "reader-names"}) {
                    const QString name(page);
                    if (name == "reader-names" && (run.folder != QString("light") || scale.dpi != 72)) continue;
                    const QString reader =
                        name == "reader-names"
                            ? QString::fromUtf8("Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth 00 00")
                            : QString("Virtual PCD 00 00");
                    Window w;
                    w.initUi();
                    w.setReader(reader, reader);
                    w.guiShow(false);
                    w.guiScale(scale.dpi);
                    if (name == "entry" || name == "reader-names") w.setEnteredCan("123");
                    if (name == "error") {
                        w.setEnteredCan("654321");
                        w.showPageError(QCoreApplication::translate(
                            "Window", "Nie udało się zestawić połączenia, sprawdź kod CAN"));
                    }
                    if (name == "progress")
                        w.showProgressPage(QCoreApplication::translate("Window", "Nie zdejmuj karty z czytnika."),
                                           QCoreApplication::translate("Window", "Weryfikowanie numeru CAN."));
                    if (name == "ctkerror") w.showPageCtkError();
                    uikit::settle(200);
                    const QString file = QString("can-%1-%2%3%4.png").arg(run.folder, name, lang, scale.suffix);
                    const QImage image = w.grab().toImage();
                    if (!image.save(out + "/" + file)) {
                        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                        return 1;
                    }
                    manifest << file << " " << image.width() << " " << image.height() << " exact\n";
                    manifest.flush();
                    w.hide();
                }
            }
        }
    }
    GuiLanguage::apply("pl");
    return 0;
}
