#pragma once
// GuiScaler: grows a window laid out for 72 dots per inch to the screen's logical
// resolution. The first time it touches a metric of a widget it keeps the unscaled
// value in a dynamic property of that widget ("sizeBeforeScaling",
// "heightBeforeScaling", "widthBeforeScaling", "marginsBeforeScaling",
// "spacingBeforeScaling", "fontSizeBeforeScaling", "pixmapSize"), and every later
// call starts from that value: scaling twice gives the same result, and scaling
// back to 72 dpi restores the layout. A caller may set a property first to fix the
// unscaled value. Font and css rules are appended to the widgets' style sheets, so
// those grow by one rule per call.
//
// The factor is dpi / 72 (single precision), kept within GuiBase::kMinScale ..
// GuiBase::kMaxScale whatever the screen reports; only lowerToFit, for a window that
// would not fit its screen, goes below kMinScale (down to GuiBase::kMinFitScale).
// Sizes and margins are rounded to the nearest pixel, heights, widths, spacing, fonts
// and css values truncated.
//
// A plain object owned by its window; GUI thread only.
#include <QList>
#include <QString>

class QObject;
class QWidget;

class GuiScaler {
public:
    // imagesDir: folder (ending in "/") where svgOne looks for pictures that are not
    // under ":/images/". The factor comes from the primary screen.
    explicit GuiScaler(const QString& imagesDir);
    GuiScaler(const QString& imagesDir, double dpi);

    // A resolution of 0 or below changes nothing.
    void setDpi(double dpi);
    // A factor of 0 or below changes nothing; others are kept within the bounds.
    void setFactor(double factor);
    // Lowers the factor to `fit` (the largest at which the window fits its screen) when
    // that is smaller, but not below GuiBase::kMinFitScale; a fit of 0 or below changes
    // nothing. Returns whether the factor changed.
    bool lowerToFit(double fit);
    double factor() const { return scaleFactor; }
    void setImagesDir(const QString& dir) { imagesDir = dir; }
    QString imagesDirectory() const { return imagesDir; }

    // The factor of a resolution before the bounds: float(dpi) / 72.
    static double rawFactor(double dpi);

    void sizes(const QList<QWidget*>& widgets) const;
    void heights(const QList<QWidget*>& widgets) const;
    void widths(const QList<QWidget*>& widgets) const;
    // Widgets given to margins() and spacing() must have a layout.
    void margins(const QList<QWidget*>& widgets) const;
    void spacing(const QList<QWidget*>& widgets) const;
    // Appends "<selector>{font-size:Npx}" to each widget's sheet. A widget whose font
    // has no pixel size ends the call (logged); the widgets after it are left alone.
    void font(const QString& selector, const QList<QWidget*>& widgets) const;
    // GuiBase::css with a and b scaled (truncated).
    void css(QWidget* widget, const QString& styleTemplate, int a, int b) const;
    void svg(const QList<QWidget*>& widgets) const;
    // Re-renders a label's pixmap or a push button's icon from an SVG at the scaled
    // size. An empty file name is the object name without its first letter + ".svg".
    // A button gets the "_hover.svg" sibling of its picture, when there is one, for
    // the state under the mouse pointer.
    void svgOne(QWidget* widget, const QString& file) const;

    static void rememberHeight(QObject* object, int height);

private:
    double clamped(double factor) const;

    double scaleFactor = 1.0;
    QString imagesDir;
};
