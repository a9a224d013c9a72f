#pragma once
// What every kit test needs: the shared resources with the Poppins fonts loaded, a
// private per-user root (settings never touch the real home), a short run of the
// event loop, the start of a screenshot renderer, and a count of a picture's detail.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QString>
#include <QtTest>

#include <cstdio>
#include <functional>

#include "gui_language.h"
#include "settings.h"
#include "style_theme.h"

#include "shared.h"
#include "testkit.h"

namespace uikit {

// A file's bytes (empty when it cannot be read); writing makes the folders above it.
inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline void initResources()
{
    static bool done = false;
    if (done) return;
    done = true;
    testkit::useFreshRoot("kelvanor-uikit");
    Shared::loadResources();
    const QDir fonts(":/fonts/");
    for (const QString& entry : fonts.entryList({"*.ttf"}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(entry));
}

// What a screenshot renderer does first: the resources and the Poppins 12-pixel font
// of every picture, and its output folder (the one argument, made when missing);
// empty, after the usage line, without it.
inline QString startShots(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return QString();
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    initResources();
    QFont font("Poppins");
    font.setPixelSize(12);
    QApplication::setFont(font);
    return out;
}

// The theme and language runs of a screenshot renderer: light, dark and high
// contrast in Polish, then light in English. Each is stored and applied before
// shoot(folder, english) is called; false from it ends the runs with false.
inline bool forEachShotRun(const std::function<bool(const QString& folder, bool english)>& shoot)
{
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
        if (!shoot(run.folder, QByteArray(run.language) == "en")) return false;
    }
    return true;
}

// Saves a picture of the window into out and prints its manifest line ("file
// content-width content-height"); false, with a line on standard error, when it
// cannot be written.
inline bool saveShot(QWidget* window, const QString& out, const QString& file, const QSize& content)
{
    if (!window->grab().save(out + "/" + file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s %d %d\n", qPrintable(file), content.width(), content.height());
    std::fflush(stdout);
    return true;
}

// Runs the event loop for ms milliseconds (a window drawn before it is grabbed).
inline void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Counts the pixels of an image that are not fully transparent and differ from
// its first opaque colour: 0 for a blank or one-colour picture.
inline int detailPixels(const QImage& image)
{
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    QRgb first = 0;
    bool haveFirst = false;
    int count = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) == 0) continue;
            if (!haveFirst) {
                first = p;
                haveFirst = true;
            } else if (p != first) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace uikit
