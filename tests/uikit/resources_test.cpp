// The shared resources every application loads by path, the tray icon's frames read
// as the monitor reads them, the fonts, and the language of the widget texts.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSvgRenderer>
#include <QtTest>

#include "common.h"
#include "gui_base.h"
#include "gui_language.h"
#include "popup.h"
#include "settings.h"
#include "uikit_test.h"

namespace {

// Renders an SVG document at size; a null image when it does not parse.
QImage render(const QByteArray& svg, const QSize& size)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return QImage();
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without the fill, alphaSum() would count leftovers as
    // ink.
    img.fill(Qt::transparent);
    QPainter p(&img);
    renderer.render(&p);
    return img;
}

qint64 alphaSum(const QImage& img)
{
    // Adds up the opacity of all pixels and ignores colour, so it measures how much is drawn. A
    // fully opaque 48 × 48 picture gives 2304 × 255 = 587520, an empty one 0.
    qint64 sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += qAlpha(img.pixel(x, y));
    return sum;
}

// Each entry is a complete SVG document. The ordinary frames keep the order of the file; the two
// update variants are told apart by their section names and do not count as frames.
struct TrayFrames {
    QList<QByteArray> frames;
    QByteArray updateNoPace;
    QByteArray updateIsPace;
};

// The animation file read line by line as the tray reads it: "name = value" lines set
// variables, "--name" opens a section, shorter lines are dropped, the others are
// style lines; a closed section's style goes into the template's style element.
TrayFrames readTrayFrames(const QString& templateText, const QString& animation)
{
    const int open = templateText.indexOf("<style>");
    const int close = templateText.lastIndexOf("</style>");
    // 8 is the length of "</style>". Everything from the first opening tag to the last closing one
    // is cut out and one empty element put in its place, which is the spot each frame's style goes
    // into later.
    const QString svg = templateText.left(open) + "<style></style>" + templateText.mid(close + 8);
    // Starting values, which a line of the animation file with the same name overrides.
    QMap<QString, QString> vars{{"trayFontColor", "#272321"}, {"ispaceUpdateOpacity", "0"}};
    TrayFrames out;
    QString section;
    bool inSection = false;
    QString style;
    for (QString line : animation.split('\n')) {
        line = line.trimmed();
        // Tested before the section marker, so a line holding "=" always counts as a variable.
        // Only the first "=" separates: "a = b = c" gives a the value "b = c".
        if (line.contains('=')) {
            const QString name = line.section('=', 0, 0).trimmed();
            if (!name.isEmpty()) vars[name] = line.section('=', 1).trimmed();
        } else if (line.startsWith("--")) {
            // A section is written out only when the next "--" line arrives, so the last one needs
            // such a line after it. A bare "--" will do: its name is empty and no frame comes from
            // it.
            if (inSection && !section.isEmpty()) {
                // Names are replaced as plain text wherever they occur in the style, with the
                // values known when the section closes rather than when it was opened.
                for (auto it = vars.cbegin(); it != vars.cend(); ++it) style.replace(it.key(), it.value());
                const QByteArray frame =
                    QString(svg).replace("<style></style>", "<style>\n" + style + "\n</style>\n").toLatin1();
                if (section == "frame-isupdate-nopace") {
                    out.updateNoPace = frame;
                } else if (section == "frame-isupdate-ispace") {
                    out.updateIsPace = frame;
                } else {
                    out.frames << frame;
                    // Only an ordinary frame empties the style. After an update section it is
                    // kept, so the section that follows begins with those lines already in place.
                    style.clear();
                }
            }
            section = line.mid(2).trimmed();
            inSection = true;
        } else if (line.size() >= 3) {
            style += line + "\n";
        }
    }
    return out;
}

}  // namespace

// The tests share one process, with its settings, translators and default locale, so what one
// leaves behind is what the next one starts with.
class ResourcesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { uikit::initResources(); }

    void everyPathResolves_data();
    void everyPathResolves();
    void picturesRender_data();
    void picturesRender();
    void themeStyleSheetsParse();
    void trayIconFramesAnimate();
    void popupSettings();
    void fontsAreThePoppinsFamily();

    void languageChangesTheTexts_data();
    void languageChangesTheTexts();
    void unknownLanguageIsPolish();
};

void ResourcesTest::everyPathResolves_data()
{
    QTest::addColumn<QString>("path");
    for (const char* p :
         {":/icons/trayicon-16x16.svg", ":/icons/trayicon-animate.txt", ":/settings/popup.ini",
          ":/images/popup-info.svg", ":/images/warning.svg", ":/images/popup-cert.svg", ":/images/footer_short.svg",
          ":/fonts/LICENSE_FONT", ":/i18n/uikit_en.qm", ":/i18n/uikit_pl.qm"})
        QTest::newRow(p) << QString(p);
    // Three themes with four files each add 12 rows to the 10 above, named like "light/close.svg";
    // newRow() copies the name, so the temporary string is enough.
    for (const char* theme : {"light", "dark", "hc"})
        for (const char* file : {"styles-popup.css", "close.svg", "loader.svg", "checkbox-checked.svg"})
            QTest::newRow(qPrintable(QString("%1/%2").arg(theme, file))) << QString(":/themes/%1/%2").arg(theme, file);
}

void ResourcesTest::everyPathResolves()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.size() > 0);
}

void ResourcesTest::picturesRender_data()
{
    QTest::addColumn<QString>("path");
    for (const char* p : {":/icons/trayicon-16x16.svg", ":/images/popup-info.svg", ":/images/warning.svg",
                          ":/images/popup-cert.svg", ":/images/footer_short.svg"})
        QTest::newRow(p) << QString(p);
    for (const char* theme : {"light", "dark", "hc"})
        for (const char* file : {"close.svg", "loader.svg", "checkbox-checked.svg"})
            QTest::newRow(qPrintable(QString("%1/%2").arg(theme, file))) << QString(":/themes/%1/%2").arg(theme, file);
}

void ResourcesTest::picturesRender()
{
    QFETCH(QString, path);
    const QImage img = render(Common::readFileBytes(path), QSize(48, 48));
    // The two checks separate two failures: a null image means the document does not parse, a sum
    // of 0 that it parses but draws nothing.
    QVERIFY2(!img.isNull(), "not a valid SVG");
    QVERIFY(alphaSum(img) > 0);
}

void ResourcesTest::themeStyleSheetsParse()
{
    for (const char* theme : {"light", "dark", "hc"}) {
        const QString css = Common::readFile(QString(":/themes/%1/styles-popup.css").arg(theme));
        QVERIFY2(GuiBase::isStyleSheetValid(css), theme);
        // Each sheet names the images of its own folder.
        QVERIFY2(css.contains(QString("url(:/themes/%1/close.svg)").arg(theme)), theme);
    }
}

void ResourcesTest::trayIconFramesAnimate()
{
    const TrayFrames tray = readTrayFrames(Common::readFile(":/icons/trayicon-16x16.svg"),
                                           Common::readFile(":/icons/trayicon-animate.txt"));
    QCOMPARE(tray.frames.size(), 15);
    QVERIFY(!tray.updateNoPace.isEmpty());
    QVERIFY(!tray.updateIsPace.isEmpty());

    // How much of the ring is lit: frames 2 to 8 light one more segment each, 9 to 14
    // put them out again from the first, 15 is the whole ring.
    QList<qint64> ink;
    for (const QByteArray& frame : tray.frames) {
        const QImage img = render(frame, QSize(64, 64));
        QVERIFY(!img.isNull());
        ink << alphaSum(img);
    }
    // Indices are one less than the frame numbers: k = 1 compares frame 2 with frame 1. The loop
    // below starts at k = 8, frame 9 against frame 8.
    for (int k = 1; k < 7; ++k) QVERIFY2(ink[k] > ink[k - 1], qPrintable(QString("frame %1").arg(k + 1)));
    for (int k = 8; k < 14; ++k) QVERIFY2(ink[k] < ink[k - 1], qPrintable(QString("frame %1").arg(k + 1)));
    // Frame 15 must match frame 8 to the last unit of alpha, since both show the whole ring.
    QCOMPARE(ink[14], ink[7]);
    QVERIFY(ink[14] > ink[0]);
    // The update variants add the orange dot to the idle icon; the card-read one keeps it
    // hidden (its opacity is 0).
    QVERIFY(alphaSum(render(tray.updateNoPace, QSize(64, 64))) > ink[0]);
    // A dot with opacity 0 adds no alpha, so the sum equals that of the whole ring exactly.
    QCOMPARE(alphaSum(render(tray.updateIsPace, QSize(64, 64))), ink[14]);
}

void ResourcesTest::popupSettings()
{
    QSettings ini(":/settings/popup.ini", QSettings::IniFormat);
    QCOMPARE(ini.value("shadowButtons").toInt(), 0);
    // A missing key also reads as 0, so it is the 13 and 20 here that prove the file was found and
    // read.
    QCOMPARE(ini.value("bCloseSize").toInt(), 13);
    QCOMPARE(ini.value("bCloseRightMargin").toInt(), 20);
}

void ResourcesTest::fontsAreThePoppinsFamily()
{
    QVERIFY(QFontDatabase().families().contains("Poppins"));
    // The families the QML names, each a weight of its own.
    for (const char* named : {"Poppins Medium", "Poppins SemiBold"})
        QVERIFY2(QFontDatabase().families().contains(named), named);
    for (int weight : {QFont::Light, QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
        QFont font("Poppins");
        font.setWeight(weight);
        // QFontInfo describes the font Qt really found, not the one requested, so a weight missing
        // from the resources would show up as another weight or family.
        const QFontInfo info(font);
        QCOMPARE(info.family(), QString("Poppins"));
        QCOMPARE(info.weight(), weight);
    }
    QCOMPARE(QFontInfo(QFont("Poppins Light")).family(), QString("Poppins Light"));
}

void ResourcesTest::languageChangesTheTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("close");
    QTest::addColumn<QString>("yes");
    QTest::newRow("en") << "en"
                        << "One Two Three"
                        << "E-ID"
                        << "Close"
                        << "&Yes";
    QTest::newRow("pl") << "pl"
                        << "Jeden Dwa Trzy"
                        << "e-travik"
                        << "Zamknij"
                        << "&Tak";
    // Going back to English shows that the Polish texts are fully replaced and not only laid over
    // the first ones.
    QTest::newRow("en again") << "en"
                              << "One Two Three"
                              << "E-ID"
                              << "Close"
                              << "&Yes";
}

void ResourcesTest::languageChangesTheTexts()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, title);
    QFETCH(QString, close);
    QFETCH(QString, yes);
    Popup before;  // made in the language before, follows the change
    before.setButtons(QDialogButtonBox::Close, QDialogButtonBox::NoButton);

    Settings::instance()->setValue("language", language);
    QCOMPARE(GuiLanguage::language(Settings::instance()), language);
    // Storing the setting changes no text by itself; applySetting() switches the translations, and
    // a result that is not empty means it found some.
    QVERIFY(!GuiLanguage::applySetting().isEmpty());
    // Qt posts the language change to windows that already exist, so the old pop-up follows only
    // once events are processed. The pop-up made below needs no waiting, as it is built in the new
    // language.
    QTRY_COMPARE(before.form().buttonBox->button(QDialogButtonBox::Close)->text(), close);

    Popup popup;
    QCOMPARE(popup.form().lText->text(), text);
    QCOMPARE(popup.windowTitle(), title);
    popup.setButtons(QDialogButtonBox::Yes | QDialogButtonBox::Close, QDialogButtonBox::Yes);
    QCOMPARE(popup.form().buttonBox->button(QDialogButtonBox::Close)->text(), close);
    QCOMPARE(popup.form().buttonBox->button(QDialogButtonBox::Yes)->text(), yes);
}

void ResourcesTest::unknownLanguageIsPolish()
{
    QCOMPARE(GuiLanguage::available(), (QStringList{"pl", "en"}));
    Settings::instance()->setValue("language", "de");
    // Has to stand before the call that logs: the message is then expected, and the test fails if
    // it does not come.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("language \"de\" has no translations"));
    QCOMPARE(GuiLanguage::language(Settings::instance()), QString("pl"));
    Settings::instance()->remove("language");
    // The C locale names no language, so with nothing stored either the fallback is Polish; the
    // same holds when no settings object is passed.
    QLocale::setDefault(QLocale::c());
    QCOMPARE(GuiLanguage::language(Settings::instance()), QString("pl"));
    QCOMPARE(GuiLanguage::language(nullptr), QString("pl"));

    // None stored: the system's language, as the manager picks it on its first start;
    // a stored locale tag counts by its language.
    struct Case {
        const char* stored;
        const char* locale;
        const char* language;
    };
    const Case cases[] = {
        {"", "en_GB", "en"},      {"", "pl_PL", "pl"},   {"en-GB", "pl_PL", "en"},
        {"EN_us", "pl_PL", "en"}, {"pl", "en_US", "pl"},
    };
    for (const Case& c : cases) {
        QLocale::setDefault(QLocale(c.locale));
        // An empty entry means that no language is stored. The key has to be removed then, because
        // the case before may have left one. In the other cases the stored tag wins over the
        // locale, whatever its case or separator: "EN_us" under pl_PL gives "en".
        if (*c.stored)
            Settings::instance()->setValue("language", c.stored);
        else
            Settings::instance()->remove("language");
        QCOMPARE(GuiLanguage::language(Settings::instance()), QString(c.language));
    }
    Settings::instance()->remove("language");
    QLocale::setDefault(QLocale::c());
}

int main(int argc, char** argv)
{
    // Fonts, pictures and widgets need the QApplication, so it exists before any test runs.
    QApplication app(argc, argv);
    ResourcesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "resources_test.moc"
