// Renders the pop-ups of an update check in every theme to PNG files (run by
// scripts/screenshots.sh under Xvfb): connecting, the offer, the download, the
// install question and the messages; the offer, the install question and the missing
// installer's message in English too. Usage: updater_shots OUTPUT_DIR. For each
// picture it prints "file content-width content-height" (the pop-up's content), from
// which the checker derives the window's size.
#include <QApplication>
#include <QDialogButtonBox>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include "popup.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"
#include "updater.h"

namespace {

// Puts the pop-up of a real Updater into one state after another and saves each as a picture. main
// walks the table from shots(); an entry's function sets the state, shows the pop-up and returns
// the content size that saveShot needs. A picture has its own Settings and Updater, both on one
// config.ini in a temporary folder. The title and theme are set before the entry runs, and the
// pop-up settles before it is saved.
struct Shot {
    const char* name;
    bool english;
    std::function<QSize(Updater&)> show;
};

// The size returned is the one given to show(), so the reported content size agrees with the
// picture.
QSize notice(Updater& u, Updater::Notice n, QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::Close)
{
    const Updater::NoticeForm form = Updater::noticeForm(n);
    u.popup()->setMessage(form.icon, Updater::noticeText(n), buttons);
    if (n == Updater::Notice::Downloaded)
        u.popup()->setButtonText(QDialogButtonBox::Yes, QCoreApplication::translate("Updater", "Zainstaluj"));
    u.popup()->show(form.width, form.height);
    return {form.width, form.height};
}

QSize offer(Updater& u, int page)
{
    u.setAvailableDownloadWidget(Updater::programVersion(), "1.0.13");
    if (page == 1) {
        u.form().pager->setCurrentIndex(1);
        // 27 MiB of 64 MiB, about 42 %; fixed figures keep the progress bar the same in every run.
        u.updateProgressBar(27 * 1024 * 1024, 64 * 1024 * 1024, 9000);
    }
    return {320, 180};
}

const QList<Shot>& shots()
{
    // The list is built once, but its functions translate when called, so texts follow the
    // language in use at that moment.
    static const QList<Shot> list{
        {"connecting", false,
         [](Updater& u) {
             u.popup()->setMessage("Warning", StyleTheme::instance()->path("loader.svg"),
                                   QCoreApplication::translate("Updater", "Trwa łączenie z serwerem ..."),
                                   QDialogButtonBox::NoButton);
             u.popup()->show(305, 50);
             return QSize(305, 50);
         }},
        {"offer", true, [](Updater& u) { return offer(u, 0); }},
        {"downloading", false, [](Updater& u) { return offer(u, 1); }},
        {"install", true, [](Updater& u) { return notice(u, Updater::Notice::Downloaded, QDialogButtonBox::Yes); }},
        {"signature-error", false, [](Updater& u) { return notice(u, Updater::Notice::SignatureInvalid); }},
        {"installer-damaged", false, [](Updater& u) { return notice(u, Updater::Notice::InstallerCorrupt); }},
        {"installer-missing", true, [](Updater& u) { return notice(u, Updater::Notice::InstallerMissing); }},
        {"up-to-date", false, [](Updater& u) { return notice(u, Updater::Notice::UpToDate); }},
        {"no-version-info", false, [](Updater& u) { return notice(u, Updater::Notice::VersionInfo); }},
    };
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = uikit::startShots(argc, argv);
    // Exit code 2 means no output folder was obtained; 1 means a picture failed.
    if (out.isEmpty()) return 2;
    Updater::registerResources();
    QTemporaryDir home;
    const bool done = uikit::forEachShotRun([&](const QString& folder, bool english) {
        for (const Shot& shot : shots()) {
            // The English run takes just the flagged entries; "offer" then ends in "offer-en.png".
            if (english && !shot.english) continue;
            Settings settings(home.filePath("config.ini"));
            // Declared after settings, so it is destroyed first, while the object it was given
            // still exists.
            Updater updater(nullptr, &settings);
            updater.popup()->setTitle("Kelvanor Manager" + QCoreApplication::translate("Updater", " - Aktualizacja"));
            updater.popup()->loadTheme();
            const QSize content = shot.show(updater);
            uikit::settle(150);
            const QString file = QString("updater-%1-%2%3.png").arg(folder, shot.name, english ? "-en" : "");
            if (!uikit::saveShot(updater.popup(), out, file, content)) return false;
            updater.popup()->hide();
        }
        return true;
    });
    return done ? 0 : 1;
}
