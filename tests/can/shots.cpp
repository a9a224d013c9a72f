// Renders the CAN window's pages in every theme, in Polish and English and at 1x, 1.5x
// and 2x to PNG files (scripts/screenshots.sh checks them): the entry page with a
// reader, the entry page with an error, the progress page and the token host's error
// page; in every theme at 1x that page saying a program outside the suite holds the name the
// host serves under (can-<theme>-hosttaken[-en].png) and the entry page's note that the
// settings are not kept (no home: can-<theme>-notkept[-en].png); the entry page on a reader whose name
// holds controls and markup
// (can-light-reader-names[-en].png); and, in every theme at 1x, the footer's tool tip
// on that reader as the screen shows it, with the window behind it
// (can-<theme>-footer-tooltip[-en].png). Each manifest line gives the picture's own size
// ("exact"). Names: can-<theme>-<page>[-en][-<scale>].png (no scale part at 1x).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTextStream>

#include <cstdio>

#include "can_app.h"
#include "gui_language.h"
#include "settings.h"
#include "style_theme.h"
#include "tool_tip.h"
#include "uikit_test.h"
#include "window.h"

namespace {

const char kNamesReader[] = "Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth 00 00";

// Writes the picture and its manifest line; false when it cannot be written.
bool save(const QImage& image, const QString& out, const QString& file, QTextStream& manifest)
{
    if (!image.save(out + "/" + file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    manifest << file << " " << image.width() << " " << image.height() << " exact\n";
    manifest.flush();
    return true;
}

// The footer's tool tip on the reader with controls and markup, as the screen shows it (taken
// from the screen, so a tool tip that paints no background shows as what the screen keeps
// there), over the window as it draws itself, on a grey desktop.
QImage footerToolTip()
{
    Window w;
    w.initUi();
    w.setReader(QString::fromUtf8(kNamesReader), QString::fromUtf8(kNamesReader));
    w.guiShow(false);
    w.guiScale(72);
    w.setEnteredCan("123");
    uikit::settle(200);
    QWidget* tip = cantest::showToolTip(w.findChild<QLabel*>("lCurrReader"));
    if (tip == nullptr) {
        std::fprintf(stderr, "no tool tip on the footer's reader name\n");
        return QImage();
    }
    const QRect window = w.geometry(), shown = tip->frameGeometry(), area = window.united(shown);
    // The tool tip is on the screen once the X server has shown it (its expose) and it has drawn
    // itself there; the screen is read until it shows more than one colour in its place (a loaded
    // machine takes its time for both).
    if (!QTest::qWaitForWindowExposed(tip, 20000)) {
        std::fprintf(stderr, "the footer's tool tip was never shown on the screen\n");
        return QImage();
    }
    QPixmap onScreen;
    QElapsedTimer waited;
    waited.start();
    do {
        uikit::settle(100);
        onScreen = QGuiApplication::primaryScreen()->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height());
    } while (uikit::detailPixels(onScreen.toImage()) == 0 && waited.elapsed() < 20000);
    if (uikit::detailPixels(onScreen.toImage()) == 0) {
        std::fprintf(stderr, "the footer's tool tip shows one colour on the screen\n");
        return QImage();
    }
    QImage image(area.size(), QImage::Format_RGB32);
    image.fill(QColor(0x80, 0x80, 0x80));
    QPainter painter(&image);
    painter.drawImage(window.topLeft() - area.topLeft(), w.grab().toImage());
    painter.drawPixmap(shown.topLeft() - area.topLeft(), onScreen);
    painter.end();
    return image;
}

}  // namespace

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
                for (const char* page :
                     {"entry", "error", "progress", "ctkerror", "hosttaken", "notkept", "reader-names"}) {
                    const QString name(page);
                    if (name == "reader-names" && (run.folder != QString("light") || scale.dpi != 72)) continue;
                    if ((name == "hosttaken" || name == "notkept") && scale.dpi != 72) continue;
                    const QString reader =
                        name == "reader-names" ? QString::fromUtf8(kNamesReader) : QString("Virtual PCD 00 00");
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
                    if (name == "hosttaken") w.showPageHostTaken("org.kelvanor.TokenHost");
                    // With no home, the note the flow gives the first time it asks for the CAN.
                    if (name == "notkept")
                        w.log(QCoreApplication::translate(
                            "Window", "Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji."));
                    uikit::settle(200);
                    const QString file = QString("can-%1-%2%3%4.png").arg(run.folder, name, lang, scale.suffix);
                    if (!save(w.grab().toImage(), out, file, manifest)) return 1;
                    w.hide();
                }
            }
            const QImage tip = footerToolTip();
            if (tip.isNull() || !save(tip, out, QString("can-%1-footer-tooltip%2.png").arg(run.folder, lang), manifest))
                return 1;
        }
    }
    GuiLanguage::apply("pl");
    return 0;
}
