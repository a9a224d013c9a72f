/*
 * Sets Qt's per-screen scale factors before the real application starts, renders SVG pictures, and
 * scales widgets by the one factor a GuiScaler holds. QT_SCREEN_SCALE_FACTORS is read when an
 * application object is created, so the pre-pass has to run ahead of it. The widget methods keep
 * each unscaled metric in a dynamic property of the widget at first use and multiply from that, so
 * they can run again after the factor changes without compounding it.
 */
#include "gui_scaler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QSvgRenderer>
#include <QVariant>
#include <QWidget>

#include <cmath>

#include "common.h"
#include "gui_base.h"

namespace {

int nearest(double v)
{
    return static_cast<int>(std::lround(v));  // halves away from zero
}

int truncated(double v)
{
    return static_cast<int>(std::trunc(v));
}

// The stored unscaled value of a metric, stored first from `current` when missing.
QVariant unscaled(QObject* object, const char* name, const QVariant& current)
{
    // The first value stored wins: a width of 100 becomes 150 at factor 1.5 and 200 at factor 2,
    // not 300. Later changes made to the widget by other code are therefore not picked up.
    QVariant stored = object->property(name);
    if (!stored.isValid()) {
        object->setProperty(name, current);
        stored = current;
    }
    return stored;
}

}  // namespace

// ---------------------------------------------------------------- GuiBase: scale factors

int GuiBase::screenScaleFactor(qreal logicalDpi, const QSize& screenSize, const QSize& minimum)
{
    const double f = logicalDpi / 96.0;
    if (!std::isfinite(f)) return static_cast<int>(kMinScale);
    // Bounded before rounding so the result fits an int. With 144 dpi, 1.5 rounds to 2; for a
    // minimum of 1000 x 700 a 1920 x 1080 screen would need 2000 pixels of width, so the loop
    // lowers it to 1.
    int g = nearest(qBound(0.0, f, kMaxScale));
    while (g >= 2) {
        if (screenSize.width() >= g * minimum.width() && screenSize.height() >= g * minimum.height()) break;
        --g;
    }
    return qMax(g, static_cast<int>(kMinScale));
}

bool GuiBase::clampScaleFactors(const QByteArray& text, QByteArray* clamped)
{
    const QList<QByteArray> entries = text.split(';');
    QList<QByteArray> out;
    for (const QByteArray& entry : entries) {
        if (entry.isEmpty()) continue;
        const int eq = entry.indexOf('=');
        const QByteArray name = eq < 0 ? QByteArray() : entry.left(eq);
        if (eq == 0) return false;
        bool ok = false;
        // Without "=" eq is -1, so mid(0) reads the whole entry as the factor. "HDMI-1=8" comes
        // out as "HDMI-1=4", and "0.5" as "1".
        const double factor = entry.mid(eq + 1).trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(factor) || factor <= 0) return false;
        const QByteArray value = QByteArray::number(qBound(kMinScale, factor, kMaxScale));
        out << (eq < 0 ? value : name + "=" + value);
    }
    if (out.isEmpty()) return false;
    if (clamped != nullptr) *clamped = out.join(';');
    return true;
}

void GuiBase::scalePrePass(int argc, char** argv, const QStringList& skipArgs, int minWidth, int minHeight)
{
    for (int i = 0; i < argc; ++i)
        if (skipArgs.contains(QString::fromLocal8Bit(argv[i]))) return;
    if (!qEnvironmentVariable("QT_SCREEN_SCALE_FACTORS").isEmpty()) return;
    // QApplication removes the options it recognises from the arguments it is given, so it works
    // on a copy and the real application still sees them all. The copy is declared first so that
    // it outlives scan, which keeps referring to it.
    ArgvCopy copy(argc, argv);
    QApplication scan(copy.argc(), copy.argv());
    calcScaleFactorEnv(minWidth, minHeight);
}

void GuiBase::calcScaleFactorEnv(int minWidth, int minHeight)
{
    const QByteArray current = qgetenv("QT_SCREEN_SCALE_FACTORS");
    if (!current.isEmpty()) {
        QByteArray kept;
        if (clampScaleFactors(current, &kept)) {
            if (kept != current) qDebug() << "QT_SCREEN_SCALE_FACTORS" << current << "kept within bounds:" << kept;
            qDebug() << "Scale factors:  " << kept;
            qputenv("QT_SCREEN_SCALE_FACTORS", kept);
            return;
        }
        qDebug() << "QT_SCREEN_SCALE_FACTORS ignored, it is no list of scale factors:" << current;
    }

    QString list;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen == nullptr) {
            qDebug() << "Screen: null";
            // Leaves the environment as it was: a list with a gap would shift the factors of the
            // screens after it, as unnamed factors are matched by position.
            return;
        }
        const QSize size = screen->size();
        const double f = screen->logicalDotsPerInch() / 96.0;
        const int g = screenScaleFactor(screen->logicalDotsPerInch(), size, QSize(minWidth, minHeight));
        if (!list.isEmpty()) list += ";";
        list += QString::number(g);
        qDebug().nospace() << "Screen:" << size.width() << "x" << size.height() << " scale:" << f
                           << "| QT_SCALE_FACTOR:" << g;
    }
    qDebug() << "Scale factors:  " << list;
    qputenv("QT_SCREEN_SCALE_FACTORS", list.toLatin1());
}

// ---------------------------------------------------------------- GuiBase: pictures and units

qreal GuiBase::primaryRatio()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

qreal GuiBase::primaryLogicalDpi()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->logicalDotsPerInch() : 72.0;
}

QPixmap GuiBase::svgToPixmap(const QByteArray& svg, const QSize& size)
{
    return svgToPixmap(svg, size, primaryRatio());
}

QPixmap GuiBase::svgToPixmap(const QByteArray& svg, const QSize& size, qreal ratio)
{
    // Device pixels: 24 x 24 at ratio 1.5 gives a 36 x 36 pixmap that still lays out as 24 x 24.
    // An empty size gives a null pixmap, while an SVG that cannot be parsed gives a transparent
    // one of full size.
    const QSize device(nearest(size.width() * ratio), nearest(size.height() * ratio));
    if (device.isEmpty()) return QPixmap();
    QPixmap pixmap(device);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(device)));
    }
    // Set only after painting; set earlier, the painter would apply the ratio to coordinates that
    // are already in device pixels.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

qreal GuiBase::pixelsToPoints(qreal pixels)
{
    // Uses the physical resolution, unlike primaryLogicalDpi(), so the result follows the screen's
    // reported dimensions and not the desktop's font setting.
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen != nullptr ? screen->physicalDotsPerInch() : 72.0;
    return dpi > 0 ? pixels * 72.0 / dpi : pixels;
}

qreal GuiBase::pointsToPixels(qreal points)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen != nullptr ? screen->physicalDotsPerInch() : 72.0;
    return points / 72.0 * dpi;
}

// ---------------------------------------------------------------- GuiScaler

double GuiScaler::rawFactor(double dpi)
{
    // Divided in single precision: 96 dpi gives about 1.33333337, so 15 pixels scale to just above
    // 20 and truncate to 20.
    return static_cast<double>(static_cast<float>(dpi) / 72.0f);
}

GuiScaler::GuiScaler(const QString& dir) : imagesDir(dir)
{
    setDpi(GuiBase::primaryLogicalDpi());
}

GuiScaler::GuiScaler(const QString& dir, double dpi) : imagesDir(dir)
{
    setDpi(dpi);
}

double GuiScaler::clamped(double factor) const
{
    const double bounded = qBound(GuiBase::kMinScale, factor, GuiBase::kMaxScale);
    if (bounded != factor) qDebug() << "scale factor" << factor << "out of bounds, using" << bounded;
    return bounded;
}

void GuiScaler::setDpi(double dpi)
{
    // A zero, negative or non-finite resolution leaves the current factor alone. 144 dpi gives 2;
    // 360 dpi gives 5, which is bounded to 4.
    if (dpi > 0 && std::isfinite(dpi)) scaleFactor = clamped(rawFactor(dpi));
}

void GuiScaler::setFactor(double factor)
{
    if (factor > 0 && std::isfinite(factor)) scaleFactor = clamped(factor);
}

bool GuiScaler::lowerToFit(double fit)
{
    // fit is the new factor itself, not a multiplier, and the negated test also rejects NaN. From
    // 2, a fit of 1.4 gives 1.4 and a fit of 0.5 gives 0.75; a second call with 0.5 then returns
    // false. Only the factor changes, so after true the widgets need their scaling methods run
    // again.
    if (!(fit > 0) || !std::isfinite(fit) || fit >= scaleFactor) return false;
    const double lowered = qMax(fit, GuiBase::kMinFitScale);
    if (lowered >= scaleFactor) return false;
    qDebug() << "scale factor" << scaleFactor << "lowered to" << lowered << "to fit the screen";
    scaleFactor = lowered;
    return true;
}

void GuiScaler::rememberHeight(QObject* object, int height)
{
    // Called ahead of heights(), this fixes the base height that heights() will scale; once one is
    // stored, later calls change nothing.
    if (object != nullptr && !object->property("heightBeforeScaling").isValid())
        object->setProperty("heightBeforeScaling", height);
}

void GuiScaler::sizes(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        // Rounds, while widths() and heights() truncate: 15 at factor 1.5 becomes 23 here and 22
        // there. The three also keep separate base values.
        const QSize s = unscaled(w, "sizeBeforeScaling", w->size()).toSize();
        w->setFixedSize(nearest(s.width() * scaleFactor), nearest(s.height() * scaleFactor));
    }
}

void GuiScaler::heights(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        rememberHeight(w, w->height());
        w->setFixedHeight(truncated(w->property("heightBeforeScaling").toInt() * scaleFactor));
    }
}

void GuiScaler::widths(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        const int width = unscaled(w, "widthBeforeScaling", w->width()).toInt();
        w->setFixedWidth(truncated(width * scaleFactor));
    }
}

void GuiScaler::margins(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        QLayout* layout = w->layout();
        if (layout == nullptr) continue;
        const QMargins now = layout->contentsMargins();
        // The QRect is just a holder of four numbers: x, y, width and height stand for left, top,
        // right and bottom. Read the last two with width() and height(), since right() and
        // bottom() would add the origin.
        const QRect m =
            unscaled(w, "marginsBeforeScaling", QRect(now.left(), now.top(), now.right(), now.bottom())).toRect();
        layout->setContentsMargins(nearest(m.x() * scaleFactor), nearest(m.y() * scaleFactor),
                                   nearest(m.width() * scaleFactor), nearest(m.height() * scaleFactor));
    }
}

void GuiScaler::spacing(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        QLayout* layout = w->layout();
        if (layout == nullptr) continue;
        const int s = unscaled(w, "spacingBeforeScaling", layout->spacing()).toInt();
        layout->setSpacing(truncated(s * scaleFactor));
    }
}

void GuiScaler::font(const QString& selector, const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) {
        // pixelSize() is -1 when the font was set in points, which leaves no pixel size to scale.
        const int size = unscaled(w, "fontSizeBeforeScaling", w->font().pixelSize()).toInt();
        if (size < 0) {
            qDebug() << "scale skipped, " << w << "has font.pixelSize=-1";
            return;
        }
        // Each call adds another rule; for the same selector the later one wins, so the latest
        // factor takes effect.
        GuiBase::appendStyleSheet(w, QString("%1{font-size:%2px}").arg(selector).arg(truncated(size * scaleFactor)));
    }
}

void GuiScaler::css(QWidget* widget, const QString& styleTemplate, int a, int b) const
{
    // Nothing is remembered on the widget here, so a and b must be the unscaled values on every
    // call.
    GuiBase::css(widget, styleTemplate, truncated(a * scaleFactor), truncated(b * scaleFactor));
}

void GuiScaler::svg(const QList<QWidget*>& widgets) const
{
    for (QWidget* w : widgets) svgOne(w, QString());
}

void GuiScaler::svgOne(QWidget* widget, const QString& file) const
{
    if (widget == nullptr) return;
    // The default name drops the object name's first character: "_logo" loads "logo.svg". Built-in
    // resources win over imagesDir, which is joined without a separator and so has to end with
    // one.
    const QString name = file.isEmpty() ? widget->objectName().mid(1) + ".svg" : file;
    QString path;
    if (QFileInfo::exists(":/images/" + name)) {
        path = ":/images/" + name;
    } else if (QFileInfo::exists(imagesDir + name)) {
        path = imagesDir + name;
    }

    auto* label = qobject_cast<QLabel*>(widget);
    auto* button = qobject_cast<QPushButton*>(widget);
    QSize reference;
    if (label != nullptr) {
        const QPixmap current = label->pixmap(Qt::ReturnByValue);
        // A pixmap's size is in device pixels; dividing by its ratio gives the logical size that
        // is scaled below. Widgets that are neither labels nor push buttons keep the invalid
        // default size and end at the check that follows.
        reference = current.size() / current.devicePixelRatio();
    } else if (button != nullptr) {
        reference = button->iconSize();
    }
    if (reference.width() <= 0 || reference.height() <= 0) {
        qDebug() << "svg scale failed, " << widget->objectName() << "pixmap is empty";
        return;
    }
    const QSize base = unscaled(widget, "pixmapSize", reference).toSize();
    const QSize scaled(nearest(base.width() * scaleFactor), nearest(base.height() * scaleFactor));
    // With no file found the empty document still yields a transparent picture of the scaled size,
    // so the widget keeps its place in the layout.
    const QByteArray document = path.isEmpty() ? QByteArray() : Common::readFileBytes(path);
    const QPixmap pixmap = GuiBase::svgToPixmap(document, scaled);

    if (label != nullptr) {
        label->setPixmap(pixmap);
        return;
    }
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    // "play.svg" looks for "play_hover.svg" beside it, shown while the pointer is over the button;
    // without that file Qt derives the active look from the normal picture.
    const QString hover = QString(path).replace(".svg", "_hover.svg");
    if (!path.isEmpty() && QFileInfo::exists(hover))
        icon.addPixmap(GuiBase::svgToPixmap(Common::readFileBytes(hover), scaled), QIcon::Active);
    button->setIconSize(scaled);
    button->setIcon(icon);
}
