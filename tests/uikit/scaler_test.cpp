// Scaling from 72 dpi (GuiScaler, the screen scale factors) and the frameless-window
// operations of GuiBase and GuiDialog: tray pixmap, colours, placing, drag band.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#include <memory>

#include "common.h"
#include "gui_base.h"
#include "gui_scaler.h"
#include "uikit_test.h"

namespace {

// Feeds fixed resolutions, sizes and mouse positions to the scaling and window helpers and
// compares what comes back with numbers written out beforehand. Where a case has many inputs, a
// method ending in _data fills a table and the method of the same name runs once for each row,
// fetching the columns by name. Each test builds its own widgets and scalers; what outlives a test
// is the set of resources prepared at the start and one environment variable, which a guard
// restores. An expected debug message is announced before the call that logs it, since the test
// fails if the message does not come.
QByteArray rectSvg(const char* colour)
{
    // The rectangle fills the whole view box, so a pixel sampled well inside the drawn picture has
    // the plain colour at whatever size it is rendered. The colour goes between single quotes and
    // must not contain one.
    return QByteArray(
               "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10' viewBox='0 0 10 10'>"
               "<rect width='10' height='10' fill='") +
           colour + "'/></svg>";
}

// The screen variable as the test found it, put back at the end of each test.
class EnvGuard {
public:
    // The flag is kept apart from the value because a variable that is set but empty and one that
    // is not set both read as an empty array.
    EnvGuard() : had(qEnvironmentVariableIsSet(kName)), value(qgetenv(kName)) {}
    // Restoring in the destructor covers failing tests too: a failed QCOMPARE returns from the
    // test function at once, and code at its end would not run.
    ~EnvGuard()
    {
        if (had) {
            qputenv(kName, value);
        } else {
            qunsetenv(kName);
        }
    }
    static constexpr const char* kName = "QT_SCREEN_SCALE_FACTORS";

private:
    bool had;
    QByteArray value;
};

// Delivers the event directly, so its effect can be checked on the next line. The local point is
// also passed as the position in the window, which holds only when the widget is itself a window.
// A move reports the left button as held whatever was pressed before, so a receiver cannot tell
// from the event alone that no drag is under way.
void sendMouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, const QPoint& local, const QPoint& global)
{
    QMouseEvent event(type, local, local, global, button, type == QEvent::MouseMove ? Qt::LeftButton : button,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

}  // namespace

// Qt Test finds the tests through the meta-object: private slots run in the order they are
// declared, and a slot ending in _data only fills the table of its test. A test that is not
// declared among these slots is not run.
class ScalerTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test. svgForLabelsAndButtons later asks for popup-info.svg, which
    // it does not write into its own folder.
    void initTestCase() { uikit::initResources(); }

    void factor_data();
    void factor();
    void lowerToFit_data();
    void lowerToFit();
    void metricsFromTheStoredValues_data();
    void metricsFromTheStoredValues();
    void unscaledValueFixedByTheCaller();
    void fontWithoutPixelSizeEndsTheList();
    void cssValuesScaled();
    void svgForLabelsAndButtons();

    void screenScaleFactor_data();
    void screenScaleFactor();
    void scaleFactorsFromTheEnvironment_data();
    void scaleFactorsFromTheEnvironment();
    void calcScaleFactorEnvKeepsOrReplacesTheVariable_data();
    void calcScaleFactorEnvKeepsOrReplacesTheVariable();

    void svgToPixmapCarriesTheRatio();
    void trayPixmap_data();
    void trayPixmap();
    void color_data();
    void color();
    void framelessPlacesWindowAndFrame();
    void roundedCornersMask();
    void sizeWithMargins();

    void dragBand_data();
    void dragBand();
    void dialogFollowsADragFromTheBand();
    void resizeAndCenterOnTheWidget();
};

void ScalerTest::factor_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("factor");
    QTest::newRow("72") << 72.0 << 1.0;
    // The division is done in float and then widened, giving about 1.33333337. The quotient in
    // double differs by some 3 parts in 100 million, more than QCOMPARE tolerates for doubles.
    QTest::newRow("96 in single precision") << 96.0 << double(96.0f / 72.0f);
    QTest::newRow("144") << 144.0 << 2.0;
    // 40 / 72 is about 0.56, raised to the lower bound of 1; in the next row 1000 / 72 is about
    // 13.9, cut to the upper bound of 4.
    QTest::newRow("below 72 kept at 1") << 40.0 << 1.0;
    QTest::newRow("far too high kept at 4") << 1000.0 << 4.0;
}

void ScalerTest::factor()
{
    QFETCH(double, dpi);
    QFETCH(double, factor);
    GuiScaler scaler(QString(), dpi);
    QCOMPARE(scaler.factor(), factor);
    // Zero and negative values are ignored rather than clamped: the factor set by the constructor
    // must survive all three calls.
    scaler.setDpi(0);
    scaler.setDpi(-96);
    scaler.setFactor(0);
    QCOMPARE(scaler.factor(), factor);
    scaler.setFactor(2.5);
    QCOMPARE(scaler.factor(), 2.5);
    scaler.setFactor(9);
    QCOMPARE(scaler.factor(), 4.0);
    // With no earlier factor to keep, a resolution of 0 in the constructor gives 1.
    QCOMPARE(GuiScaler(QString(), 0).factor(), 1.0);
}

void ScalerTest::lowerToFit_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("fit");
    QTest::addColumn<double>("factor");
    // The CAN window on 1366 x 768 at a device pixel ratio of 2: 683 x 384 logical
    // pixels at 96 dpi, room for (384 - 20) / 376 of its form.
    QTest::newRow("below 1 when it must") << 96.0 << 364.0 / 376 << 364.0 / 376;
    // 144 dpi starts at 2, so the limit of 1.25 takes effect although the result is still above 1.
    QTest::newRow("lowered, above 1") << 144.0 << 1.25 << 1.25;
    QTest::newRow("never below the least") << 96.0 << 0.5 << GuiBase::kMinFitScale;
    // The call only lowers: a limit of 2 does not raise the 1.33 that 96 dpi gives.
    QTest::newRow("room enough: kept") << 96.0 << 2.0 << double(96.0f / 72.0f);
    QTest::newRow("no room given: kept") << 96.0 << 0.0 << double(96.0f / 72.0f);
    QTest::newRow("bogus: kept") << 96.0 << -1.0 << double(96.0f / 72.0f);
    // Every ordered comparison with a NaN is false, so a test such as "fit <= 0" alone would let
    // it through.
    QTest::newRow("not a number: kept") << 96.0 << std::nan("") << double(96.0f / 72.0f);
}

void ScalerTest::lowerToFit()
{
    QFETCH(double, dpi);
    QFETCH(double, fit);
    QFETCH(double, factor);
    GuiScaler scaler(QString(), dpi);
    const double before = scaler.factor();
    // The return value tells whether the factor changed. The expectation uses an exact comparison,
    // so the rows that keep the factor must hold the very same single-precision quotient the
    // scaler computes.
    QCOMPARE(scaler.lowerToFit(fit), factor != before);
    QCOMPARE(scaler.factor(), factor);
    // The form's metrics follow it, below 1 too.
    QWidget w;
    // With the property set beforehand, sizes() works from 497 × 376 and not from the widget's own
    // size. At 364 / 376 the width is 481.1, so 481, and the height is 364.
    w.setProperty("sizeBeforeScaling", QSize(497, 376));
    scaler.sizes({&w});
    QCOMPARE(w.size(), QSize(int(std::lround(497 * factor)), int(std::lround(376 * factor))));
}

void ScalerTest::metricsFromTheStoredValues_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("size");     // 40 × 40, nearest
    QTest::addColumn<int>("height");   // 40, truncated
    QTest::addColumn<int>("margin");   // 15, nearest
    QTest::addColumn<int>("spacing");  // 7, truncated
    QTest::addColumn<int>("font");     // 12 px, truncated
    QTest::newRow("72 restores") << 72.0 << 40 << 40 << 15 << 7 << 12;
    QTest::newRow("96") << 96.0 << 53 << 53 << 20 << 9 << 16;
    // The row that tells the two roundings apart: at a factor of 1.5 the margin of 15 gives 22.5
    // and becomes 23, while the spacing of 7 gives 10.5 and becomes 10.
    QTest::newRow("108") << 108.0 << 60 << 60 << 23 << 10 << 18;
    QTest::newRow("144") << 144.0 << 80 << 80 << 30 << 14 << 24;
}

void ScalerTest::metricsFromTheStoredValues()
{
    QFETCH(double, dpi);
    QFETCH(int, size);
    QFETCH(int, height);
    QFETCH(int, margin);
    QFETCH(int, spacing);
    QFETCH(int, font);

    QWidget box;
    auto* layout = new QHBoxLayout(&box);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(7);
    auto* icon = new QLabel(&box);
    icon->setFixedSize(40, 40);
    auto* bar = new QLabel(&box);
    bar->setFixedHeight(40);
    QFont f = bar->font();
    f.setPixelSize(12);
    bar->setFont(f);
    layout->addWidget(icon);
    layout->addWidget(bar);

    // Scaled once at another resolution first: every metric comes from the stored value.
    GuiScaler scaler(QString(), 120);
    // The pass at 120 dpi leaves the 40-pixel icon at 67. Were the second pass to start from that,
    // 96 dpi would give 89 instead of 53.
    for (double d : {120.0, dpi}) {
        scaler.setDpi(d);
        scaler.sizes({icon});
        scaler.heights({bar});
        scaler.margins({&box});
        scaler.spacing({&box});
        scaler.font(".QLabel", {bar});
    }
    QCOMPARE(icon->size(), QSize(size, size));
    QCOMPARE(bar->height(), height);
    QCOMPARE(bar->minimumHeight(), height);
    QCOMPARE(layout->contentsMargins(), QMargins(margin, margin, margin, margin));
    QCOMPARE(layout->spacing(), spacing);
    // Each call appends its rule, and among equal selectors the last one in a style sheet wins, so
    // the newest size has to stand at the end.
    QVERIFY2(bar->styleSheet().endsWith(QString("\n.QLabel{font-size:%1px}").arg(font)), qPrintable(bar->styleSheet()));
    QCOMPARE(bar->styleSheet().count("font-size"), 2);  // one rule per call
    QCOMPARE(icon->property("sizeBeforeScaling").toSize(), QSize(40, 40));
    // The four margins are stored in a QRect, as its x, y, width and height; they are not the
    // corners of an area.
    QCOMPARE(box.property("marginsBeforeScaling").toRect(), QRect(15, 15, 15, 15));
}

void ScalerTest::unscaledValueFixedByTheCaller()
{
    QWidget w;
    w.setProperty("sizeBeforeScaling", QSize(30, 10));
    GuiScaler::rememberHeight(&w, 25);
    GuiScaler::rememberHeight(&w, 99);  // kept from the first call
    GuiScaler scaler(QString(), 144);
    scaler.sizes({&w});
    QCOMPARE(w.size(), QSize(60, 20));
    // The remembered height is separate from the stored size and wins here: 25 × 2 gives 50, where
    // the stored size would give 20 and the second remembered value 198.
    scaler.heights({&w});
    QCOMPARE(w.height(), 50);
}

void ScalerTest::fontWithoutPixelSizeEndsTheList()
{
    QLabel a, points, c;
    QFont px = a.font();
    px.setPixelSize(10);
    a.setFont(px);
    c.setFont(px);
    QFont pt = points.font();
    // A font set by point size reports a pixel size of -1, so there is no pixel value to multiply.
    pt.setPointSize(10);
    points.setFont(pt);
    points.setObjectName("points");

    GuiScaler scaler(QString(), 144);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("scale skipped, .*points.* has font.pixelSize=-1"));
    // The order of the list matters: the first label gets 10 × 2 = 20 pixels, the second stops the
    // run, and the third stays unstyled although its font has a pixel size.
    scaler.font("QLabel", {&a, &points, &c});
    QCOMPARE(a.styleSheet(), QString("\nQLabel{font-size:20px}"));
    QCOMPARE(points.styleSheet(), QString());
    QCOMPARE(c.styleSheet(), QString());
}

void ScalerTest::cssValuesScaled()
{
    QWidget w;
    w.setStyleSheet("QWidget{border:0}");
    // At 96 dpi 15 becomes 20, put in at both places of %1, and 7 becomes 9.33, cut to 9. The new
    // rule is added after the widget's existing sheet on a line of its own.
    GuiScaler(QString(), 96).css(&w, "QWidget{margin:%1px; padding:%2px %1px}", 15, 7);
    QCOMPARE(w.styleSheet(), QString("QWidget{border:0}\nQWidget{margin:20px; padding:9px 20px}"));
}

void ScalerTest::svgForLabelsAndButtons()
{
    QTemporaryDir dir;
    QVERIFY(Common::writeFile(dir.filePath("Logo.svg"), rectSvg("#ff0000")));
    QVERIFY(Common::writeFile(dir.filePath("Play.svg"), rectSvg("#ff0000")));
    QVERIFY(Common::writeFile(dir.filePath("Play_hover.svg"), rectSvg("#00ff00")));
    GuiScaler scaler(dir.path() + "/", 144);

    QLabel logo;
    // The file name comes from the object name without its first letter: lLogo takes Logo.svg, and
    // bPlay below takes Play.svg and Play_hover.svg.
    logo.setObjectName("lLogo");
    // The picture a label already shows supplies the unscaled size, here 20 × 10, so a label needs
    // one before it can be scaled.
    QPixmap start(20, 10);
    start.fill(Qt::blue);
    logo.setPixmap(start);
    scaler.svg({&logo});
    QPixmap shown = logo.pixmap(Qt::ReturnByValue);
    // Dividing by the pixel ratio gives the logical size, so the check holds whatever ratio the
    // picture was rendered for.
    QCOMPARE(shown.size() / shown.devicePixelRatio(), QSize(40, 20));
    QCOMPARE(shown.toImage().pixelColor(5, 5), QColor(Qt::red));
    scaler.setDpi(72);  // from the stored 20 × 10, not from the 40 × 20 shown now
    scaler.svg({&logo});
    shown = logo.pixmap(Qt::ReturnByValue);
    QCOMPARE(shown.size() / shown.devicePixelRatio(), QSize(20, 10));

    QPushButton play;
    play.setObjectName("bPlay");
    play.setIconSize(QSize(16, 16));
    scaler.setDpi(144);
    // An empty file name makes the scaler derive it from the object name; the calls further down
    // name the file themselves.
    scaler.svgOne(&play, QString());
    QCOMPARE(play.iconSize(), QSize(32, 32));
    const QIcon icon = play.icon();
    QCOMPARE(icon.pixmap(QSize(32, 32), QIcon::Normal).toImage().pixelColor(16, 16), QColor(Qt::red));
    // Qt shows the Active picture while the pointer is over the button, so this mode must come
    // from the hover file. Qt::green is #00ff00, not the darker SVG colour called green.
    QCOMPARE(icon.pixmap(QSize(32, 32), QIcon::Active).toImage().pixelColor(16, 16), QColor(Qt::green));

    // Pictures of the shared resources come first; no such file is a transparent picture.
    QLabel info;
    info.setPixmap(start);
    scaler.svgOne(&info, "popup-info.svg");
    QVERIFY(uikit::detailPixels(info.pixmap(Qt::ReturnByValue).toImage()) > 0);
    QLabel none;
    none.setPixmap(start);
    scaler.svgOne(&none, "no-such.svg");
    // The label started out blue, so a transparent pixel shows that the old picture was replaced,
    // not left in place.
    QCOMPARE(none.pixmap(Qt::ReturnByValue).toImage().pixelColor(3, 3).alpha(), 0);

    QLabel empty;
    empty.setObjectName("lEmpty");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("svg scale failed, .*lEmpty.* pixmap is empty"));
    // Without a starting picture there is no size to scale from, so the call logs the label's name
    // and gives up.
    scaler.svgOne(&empty, QString());
}

void ScalerTest::screenScaleFactor_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("factor");
    const QSize min(900, 697);
    Q_UNUSED(min);
    // A factor is accepted only if the screen has room for the 900 × 697 window at that factor.
    // Factor 2 needs 1800 × 1394, too much for 1600 × 1000 but not for 2560 × 1440.
    QTest::newRow("192 dpi, 1600x1000: 2 does not fit") << 192.0 << QSize(1600, 1000) << 1;
    QTest::newRow("192 dpi, 2560x1440") << 192.0 << QSize(2560, 1440) << 2;
    QTest::newRow("96 dpi") << 96.0 << QSize(1920, 1080) << 1;
    QTest::newRow("288 dpi, 1920x1080 lowered to 1") << 288.0 << QSize(1920, 1080) << 1;
    QTest::newRow("144 dpi rounds up to 2") << 144.0 << QSize(2000, 1400) << 2;
    QTest::newRow("40 dpi") << 40.0 << QSize(1920, 1080) << 1;
    // At 4 the window needs 3600 × 2788, which this screen has to spare, so it is the upper bound
    // that stops the factor and not the room.
    QTest::newRow("960 dpi kept at 4") << 960.0 << QSize(8000, 6000) << 4;
    QTest::newRow("no resolution") << 0.0 << QSize(1920, 1080) << 1;
}

void ScalerTest::screenScaleFactor()
{
    QFETCH(double, dpi);
    QFETCH(QSize, screen);
    QFETCH(int, factor);
    QCOMPARE(GuiBase::screenScaleFactor(dpi, screen, QSize(900, 697)), factor);
}

void ScalerTest::scaleFactorsFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("clamped");
    QTest::newRow("two screens") << QByteArray("2;1") << true << QByteArray("2;1");
    // Entries outside 1 to 4 are moved to the nearer bound and do not spoil the list: 0.5 becomes
    // 1 and 8 becomes 4.
    QTest::newRow("out of bounds") << QByteArray("0.5;8") << true << QByteArray("1;4");
    QTest::newRow("named screens") << QByteArray("HDMI-1=2;eDP-1=1.5") << true << QByteArray("HDMI-1=2;eDP-1=1.5");
    QTest::newRow("empty entry skipped") << QByteArray("2;;1;") << true << QByteArray("2;1");
    QTest::newRow("not a number") << QByteArray("abc") << false << QByteArray();
    QTest::newRow("zero") << QByteArray("0") << false << QByteArray();
    // One bad entry refuses the whole list, although the 2 before it is fine.
    QTest::newRow("negative") << QByteArray("2;-1") << false << QByteArray();
    // The text "inf" converts to a number without an error, so it has to be refused by a check of
    // its own.
    QTest::newRow("not finite") << QByteArray("inf") << false << QByteArray();
    QTest::newRow("name without factor") << QByteArray("HDMI-1=") << false << QByteArray();
    QTest::newRow("factor without name") << QByteArray("=2") << false << QByteArray();
    QTest::newRow("separators only") << QByteArray(";") << false << QByteArray();
}

void ScalerTest::scaleFactorsFromTheEnvironment()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, clamped);
    // A marker no valid list can produce: when the text is refused, the output must be left as the
    // caller had it.
    QByteArray out = "untouched";
    QCOMPARE(GuiBase::clampScaleFactors(text, &out), ok);
    QCOMPARE(out, ok ? clamped : QByteArray("untouched"));
}

void ScalerTest::calcScaleFactorEnvKeepsOrReplacesTheVariable_data()
{
    // The offscreen screen: 800 × 600 at 72 dpi, so its own factor is 1.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("log");
    QTest::newRow("unset: computed") << QByteArray() << QByteArray("1") << QString();
    // At 3 the 900 × 697 window would need 2700 × 2091, far more than the screen has. A factor set
    // by the user is held to the bounds but not lowered to fit.
    QTest::newRow("user's factor kept") << QByteArray("3") << QByteArray("3") << QString();
    QTest::newRow("user's factor kept within bounds")
        << QByteArray("0.25") << QByteArray("1") << QString("kept within bounds");
    QTest::newRow("bad variable ignored") << QByteArray("abc") << QByteArray("1")
                                          << QString("QT_SCREEN_SCALE_FACTORS ignored, it is no list of scale factors");
}

void ScalerTest::calcScaleFactorEnvKeepsOrReplacesTheVariable()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QString, log);
    // Must come before the first change of the variable, since it saves the value it finds on
    // construction.
    EnvGuard guard;
    if (before.isEmpty()) {
        qunsetenv(EnvGuard::kName);
    } else {
        qputenv(EnvGuard::kName, before);
    }
    if (!log.isEmpty()) QTest::ignoreMessage(QtDebugMsg, QRegularExpression(log));
    // The window asked for is larger than the 800 × 600 screen, yet the computed factor stays at
    // 1, the lower bound.
    GuiBase::calcScaleFactorEnv(900, 697);
    QCOMPARE(qgetenv(EnvGuard::kName), after);
}

void ScalerTest::svgToPixmapCarriesTheRatio()
{
    const QPixmap p = GuiBase::svgToPixmap(rectSvg("#ff0000"), QSize(15, 12), 1.5);
    QCOMPARE(p.size(), QSize(23, 18));  // 22.5 rounds away from zero
    QCOMPARE(p.devicePixelRatio(), 1.5);
    QCOMPARE(p.toImage().pixelColor(11, 9), QColor(Qt::red));
    // An empty SVG still yields a picture of the requested size, fully transparent, so callers get
    // no null pixmap to handle.
    const QPixmap empty = GuiBase::svgToPixmap(QByteArray(), QSize(10, 10), 1);
    QCOMPARE(empty.size(), QSize(10, 10));
    QCOMPARE(empty.toImage().pixelColor(5, 5).alpha(), 0);
}

void ScalerTest::trayPixmap_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("icon");  // opaque area in device pixels
    // The square icon is centred in a wider canvas: (22 - 16) / 2 leaves 3 columns on each side,
    // and at ratio 2 (44 - 32) / 2 leaves 6.
    QTest::newRow("ratio 1") << 1.0 << QSize(22, 16) << QRect(3, 0, 16, 16);
    QTest::newRow("ratio 2") << 2.0 << QSize(44, 32) << QRect(6, 0, 32, 32);
}

void ScalerTest::trayPixmap()
{
    QFETCH(double, ratio);
    QFETCH(QSize, size);
    QFETCH(QRect, icon);
    const QPixmap tray = GuiBase::trayPixmap(rectSvg("#000000"), ratio);
    QCOMPARE(tray.size(), size);
    // The picture is made larger for a denser screen but still declares a ratio of 1, so its size
    // is in device pixels.
    QCOMPARE(tray.devicePixelRatio(), 1.0);
    const QImage img = tray.toImage();
    // Starts as a null rectangle; uniting that with the first opaque pixel gives just the pixel,
    // and each further one stretches it to the bounding box.
    QRect opaque;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).alpha() == 255) opaque |= QRect(x, y, 1, 1);
    QCOMPARE(opaque, icon);
}

void ScalerTest::color_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("three numbers") << QVariant(QStringList{"255", "255", "255"}) << QColor(Qt::white);
    // One component above 255 makes the whole colour invalid; it is not clamped.
    QTest::newRow("one out of range") << QVariant(QStringList{"256", "0", "0"}) << QColor();
    QTest::newRow("text reads as 0") << QVariant(QStringList{"x", "128", "0"}) << QColor(0, 128, 0);
    QTest::newRow("hex") << QVariant("#ff0000") << QColor(Qt::red);
    QTest::newRow("name") << QVariant("green") << QColor("green");
    QTest::newRow("unknown name") << QVariant("nocolour") << QColor();
    QTest::newRow("two items") << QVariant(QStringList{"1", "2"}) << QColor();
}

void ScalerTest::color()
{
    QFETCH(QVariant, value);
    QFETCH(QColor, colour);
    const QColor got = GuiBase::color(value);
    // Validity is compared first, and the colour itself only where a valid one is expected.
    QCOMPARE(got.isValid(), colour.isValid());
    if (colour.isValid()) QCOMPARE(got, colour);
}

void ScalerTest::framelessPlacesWindowAndFrame()
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    {
        QMainWindow window;
        window.resize(300, 200);
        auto* frame = new QWidget(&window);
        // An invalid size means the window's present size. The 40 is 20 on the left and 20 on the
        // right; the 20 is all at the bottom, which is why the frame sits at (20, 0).
        GuiBase::frameless(&window, frame, QSize());  // own size: grows by 40 × 20
        QCOMPARE(window.size(), QSize(340, 220));
        QCOMPARE(window.geometry().center(), area.center());
        QCOMPARE(frame->geometry(), QRect(20, 0, 300, 200));
        QVERIFY(FrameShadow::of(frame) != nullptr);
        QCOMPARE(FrameShadow::of(frame)->blurRadius(), 20);
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        // Compares the whole flag word, so a flag added or dropped fails here even if the single
        // checks above still pass.
        QCOMPARE(int(GuiBase::framelessFlags()), 0x42000801);
    }
    {
        QMainWindow window;
        auto* central = new QWidget(&window);
        new QHBoxLayout(central);
        window.setCentralWidget(central);
        // A main window lays out its central widget itself, so the border is made with the
        // window's contents margins instead of by moving the widget.
        GuiBase::framelessGeometry(&window, central, QSize(500, 400));
        QCOMPARE(window.size(), QSize(540, 420));
        QCOMPARE(window.contentsMargins(), QMargins(20, 0, 20, 20));
    }
    QWidget plain;
    GuiBase::shadow(&plain, 0);
    QVERIFY(plain.graphicsEffect() == nullptr);
    GuiBase::shadow(&plain, 10);  // a window of its own: the effect
    QVERIFY(plain.graphicsEffect() != nullptr);
}

void ScalerTest::roundedCornersMask()
{
    QWidget w;
    w.resize(100, 60);
    GuiBase::roundedCorners(&w);
    const QRegion mask = w.mask();
    QVERIFY(!mask.contains(QPoint(0, 0)));
    QVERIFY(!mask.contains(QPoint(99, 59)));
    QVERIFY(mask.contains(QPoint(50, 30)));
    // The cut corner must be small: a point 15 pixels along the top edge already belongs to the
    // window.
    QVERIFY(mask.contains(QPoint(15, 0)));
    QTest::ignoreMessage(QtDebugMsg, "Remove Corners");
    GuiBase::roundedCornersRemove(&w);
    // An empty mask region means that no mask is set and the widget is a full rectangle again.
    QVERIFY(w.mask().isEmpty());
}

void ScalerTest::sizeWithMargins()
{
    QWidget w;
    w.resize(120, 80);
    const QMargins m(20, 0, 20, 20);
    GuiBase::Sizes s = GuiBase::sizeWithMargins(&w, QSize(300, 200), m);
    QCOMPARE(s.content, QSize(300, 200));
    QCOMPARE(s.outer, QSize(340, 220));
    // A height of 0 makes the given size unusable as a whole: the width of 300 is dropped too, and
    // both values come from the widget's 120 × 80.
    s = GuiBase::sizeWithMargins(&w, QSize(300, 0), m);
    QCOMPARE(s.content, QSize(120, 80));
    QCOMPARE(s.outer, QSize(160, 100));
}

void ScalerTest::dragBand_data()
{
    // A pop-up: the content sits 20 pixels inside the dialog on every side.
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<bool>("inBand");
    QTest::newRow("first column of the content") << QPoint(20, 50) << false;
    QTest::newRow("first row of the content") << QPoint(50, 20) << false;
    QTest::newRow("just inside") << QPoint(21, 21) << true;
    QTest::newRow("last row of the band") << QPoint(21, 99) << true;
    QTest::newRow("below the band") << QPoint(21, 100) << false;
    QTest::newRow("last column of the band") << QPoint(919, 50) << true;
    QTest::newRow("right of the band") << QPoint(920, 50) << false;
}

void ScalerTest::dragBand()
{
    QFETCH(QPoint, press);
    QFETCH(bool, inBand);
    // Only the two sizes are passed, so the inset follows from their difference: (1040 - 1000) / 2
    // and (340 - 300) / 2 both give 20. Both edges are exclusive: x runs from 21 to 919 and y from
    // 21 to 99, which leaves the last 100 columns of the content out of the band.
    QCOMPARE(GuiDialog::inDragBand(QSize(1040, 340), QSize(1000, 300), press), inBand);
}

void ScalerTest::dialogFollowsADragFromTheBand()
{
    GuiDialog dialog;
    auto* content = new QWidget(&dialog);
    content->setGeometry(20, 20, 300, 200);
    dialog.setDragWidget(content);
    // The 20-pixel inset on every side matches what inDragBand derives from the sizes, so (30, 30)
    // lies in the band and (30, 150) below it.
    dialog.resize(340, 240);
    dialog.move(100, 100);

    struct Case {
        Qt::MouseButton button;
        QPoint press;
        QPoint to;
        QPoint expected;
    };
    // In the first case the pointer ends at (500, 400) and was pressed 30 pixels into the dialog
    // both ways, so the dialog must land at (470, 370).
    const Case cases[] = {
        {Qt::LeftButton, {30, 30}, {500, 400}, {470, 370}},    // in the band: the pressed point follows
        {Qt::LeftButton, {30, 150}, {500, 400}, {100, 100}},   // below the band
        {Qt::RightButton, {30, 30}, {500, 400}, {100, 100}},   // never drags
        {Qt::LeftButton, {30, 30}, {20000, 400}, {100, 100}},  // implausible jump
    };
    for (const Case& c : cases) {
        // Every case starts from the same place, or the position left by the first drag would
        // carry over into the others.
        dialog.move(100, 100);
        sendMouse(&dialog, QEvent::MouseButtonPress, c.button, c.press, dialog.mapToGlobal(c.press));
        // Any left press sets the state, even the one below the band; whether the dialog then
        // moves is decided separately.
        QCOMPARE(dialog.isDragging(), c.button == Qt::LeftButton);
        sendMouse(&dialog, QEvent::MouseMove, Qt::NoButton, c.press, c.to);
        QCOMPARE(dialog.pos(), c.expected);
        sendMouse(&dialog, QEvent::MouseButtonRelease, c.button, c.press, c.to);
        QVERIFY(!dialog.isDragging());
    }
    // After the release a move drags nothing.
    sendMouse(&dialog, QEvent::MouseMove, Qt::NoButton, QPoint(30, 30), QPoint(600, 600));
    QCOMPARE(dialog.pos(), QPoint(100, 100));

    GuiDialog bare;  // no drag widget: nothing to drag by
    bare.move(50, 50);
    sendMouse(&bare, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(30, 30), QPoint(80, 80));
    sendMouse(&bare, QEvent::MouseMove, Qt::NoButton, QPoint(30, 30), QPoint(300, 300));
    QCOMPARE(bare.pos(), QPoint(50, 50));
}

void ScalerTest::resizeAndCenterOnTheWidget()
{
    QWidget parent;
    parent.setGeometry(100, 100, 400, 300);
    GuiDialog dialog(&parent);
    QTest::ignoreMessage(QtDebugMsg, "Center in parent widget");
    dialog.resizeAndCenter(200, 100);
    // Centred on the parent's rectangle: 100 + (400 - 200) / 2 = 200 across and 100 + (300 - 100)
    // / 2 = 200 down.
    QCOMPARE(dialog.geometry(), QRect(200, 200, 200, 100));
    // The call detaches the dialog from its parent, so the parent no longer deletes it and the
    // caller has to.
    QVERIFY(dialog.parent() == nullptr);

    GuiDialog alone;
    alone.resizeAndCenter(200, 100);
    QCOMPARE(alone.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
}

int main(int argc, char** argv)
{
    // Widgets and pixmaps need the application object, so it is created before the tests and
    // outlives them. The number of failed tests becomes the exit status.
    QApplication app(argc, argv);
    ScalerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "scaler_test.moc"
