// Renders every pop-up variant in every theme to PNG files (scripts/screenshots.sh
// runs it under Xvfb). Usage: uikit_shots OUTPUT_DIR. For each picture it prints
// "file content-width content-height": the content size the pop-up was shown with,
// from which the checker derives the window's size.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTextStream>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

#include "gui_language.h"
#include "popup.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"

namespace {

// One picture to render. The name becomes part of the PNG's file name and is also compared in
// main(), where "question" and "content" are handled on their own, so renaming those two changes
// what is drawn. The content size is both what the pop-up is shown with and what the manifest line
// reports. fill only sets the pop-up up; main() shows it.
struct Variant {
    const char* name;
    QSize content;
    std::function<void(Popup&)> fill;
};

// The kind of form the browser-integration prompt puts into a pop-up, in the text
// colour of the theme.
QWidget* browserForm(const QString& textColour)
{
    // Made without a parent, so the caller has to delete it.
    auto* form = new QWidget;
    form->setObjectName("browsers");
    // The selector names QCheckBox, so the colour reaches the two check boxes and leaves the label
    // and the button as the pop-up styles them.
    form->setStyleSheet(QString("QCheckBox{color:%1}").arg(textColour));
    auto* layout = new QVBoxLayout(form);
    auto* label = new QLabel("Zintegrować moduł z przeglądarkami?", form);
    layout->addWidget(label);
    for (const char* name : {"Firefox", "Thunderbird"}) {
        auto* box = new QCheckBox(name, form);
        box->setChecked(true);
        layout->addWidget(box);
    }
    auto* install = new QPushButton("Zainstaluj", form);
    install->setDefault(true);
    layout->addWidget(install, 0, Qt::AlignHCenter);
    return form;
}

const QList<Variant>& variants()
{
    // Built once, at the first call. The fill functions run later, once for each picture, so what
    // they read belongs to the current run.
    static const QList<Variant> list{
        {"information",
         {400, 110},
         [](Popup& p) {
             p.setInformation("Odczytano 3 certyfikaty.<informative>Karta jest gotowa do podpisu.",
                              QDialogButtonBox::Ok);
         }},
        {"warning",
         {305, 50},
         [](Popup& p) { p.setMessage(Popup::Warning, "Trwa łączenie z serwerem ...", QDialogButtonBox::NoButton); }},
        {"critical",
         {400, 120},
         [](Popup& p) {
             p.setCritical(
                 "Zamknij inne programy mogące korzystać z pliku:<div style='margin-top:5px;"
                 "font-weight:normal'>/tmp/instalator.pkg<span>",
                 QDialogButtonBox::Ok);
         }},
        {"question",
         {400, 80},
         [](Popup& p) {
             // The callers' texts are translated by their own translations.
             const bool english = GuiLanguage::language(Settings::instance()) == "en";
             p.setQuestion(english ? "Integrate the PKCS#11 module with the browsers?"
                                   : "Czy zintegrować moduł PKCS#11 z przeglądarkami?",
                           QDialogButtonBox::Yes | QDialogButtonBox::No);
         }},
        {"certificate",
         {580, 100},
         [](Popup& p) {
             p.setMessage("Question", ":/images/popup-cert.svg",
                          "Do poprawnego działania aplikacji konieczna jest aktualizacja konfiguracji.",
                          QDialogButtonBox::Yes | QDialogButtonBox::No);
             p.setButtonText(QDialogButtonBox::Yes, "Zastosuj");
         }},
        {"noicon",
         {360, 60},
         [](Popup& p) {
             p.setIcon(Popup::iconFile(Popup::NoIcon));
             p.setText(Popup::iconClass(Popup::NoIcon), "Aplikacja jest już uruchomiona.", QDialogButtonBox::Close);
         }},
        {"content", {320, 130}, [](Popup&) {}},
    };
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The application object has to exist by now, because startShots() loads fonts and sets the
    // application font. Exit status 2 means the folder argument was missing, 1 that a picture
    // could not be saved.
    const QString out = uikit::startShots(argc, argv);
    if (out.isEmpty()) return 2;
    const bool done = uikit::forEachShotRun([&](const QString& folder, bool english) {
        // The browser form's text colour of each theme.
        const char* text = folder == "dark" ? "white" : folder == "hc" ? "black" : "#4C5358";
        for (const Variant& v : variants()) {
            // The English run draws a single variant, so the total is 3 runs of 7 pictures and 1
            // more, 22.
            if (english && QByteArray(v.name) != "question") continue;
            // A new pop-up for each picture, so that no icon, text or button is carried over from
            // the variant before.
            Popup popup(nullptr, "{PRODUCT_NAME}");
            QWidget* form = nullptr;
            if (QByteArray(v.name) == "content") {
                form = browserForm(text);
                popup.setMainWidget(form, v.content);
            } else {
                v.fill(popup);
                popup.show(v.content.width(), v.content.height());
            }
            // Gives the event loop time to show, lay out and paint the window before it is
            // grabbed.
            uikit::settle(150);
            // Both light runs have the folder "light"; the suffix keeps
            // popup-light-question-en.png from overwriting popup-light-question.png.
            const QString file = QString("popup-%1-%2%3.png").arg(folder, v.name, english ? "-en" : "");
            const bool saved = uikit::saveShot(&popup, out, file, v.content);
            popup.hide();
            // Stands before the check of saved so that the form is also freed when the run stops
            // early. For the other variants form is null, and deleting null does nothing.
            delete form;
            if (!saved) return false;
        }
        return true;
    });
    return done ? 0 : 1;
}
