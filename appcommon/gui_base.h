#pragma once
// Widget operations shared by the desktop applications' windows, and the dialog
// base they derive from.
//
// Windows are laid out for 72 dots per inch and scaled by a GuiScaler
// (gui_scaler.h); the static scale-factor, SVG and unit operations live here so the
// start-up code can use them before any window exists. Frameless windows draw their
// own rounded frame with a drop shadow on a translucent window, 20 pixels inside the
// window on the left, right and bottom (room for the shadow). On X11 without a
// compositing manager the window still draws and moves; the area around the frame
// is then opaque.
//
// Style sheets are only ever appended to. An addition that Qt cannot parse would make
// Qt drop the widget's whole sheet, so appendStyleSheet checks the combined sheet
// first and, when it does not parse, keeps the previous one and logs the widget.
//
// GUI thread only. GuiDialog has no Qt parent: its owner deletes it.
#include <QColor>
#include <QDialog>
#include <QList>
#include <QMap>
#include <QMargins>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVariant>

class QGraphicsDropShadowEffect;
class QScreen;

class GuiBase {
public:
    // ---- style sheets
    // Appends each text of the map to the sheet of the widget it names (the empty
    // name is root itself); names are looked for among root's descendants.
    static void setStyles(QWidget* root, const QMap<QString, QString>& styles);
    // widget's sheet becomes its sheet, a line feed and text, when Qt can parse the
    // result; otherwise the sheet stays and false is returned (logged).
    static bool appendStyleSheet(QWidget* widget, const QString& text);
    // Whether Qt's style-sheet parser takes the text.
    static bool isStyleSheetValid(const QString& text);
    // Every "%1" of the template by a, then every "%2" by b; appended to the sheet.
    static void css(QWidget* widget, const QString& styleTemplate, int a, int b);
    static void comboBoxFix(QWidget* widget);

    // ---- scaling (gui_scaler.cpp)
    // Sane bounds of every scale factor, whatever the screen or the environment says.
    static constexpr double kMinScale = 1.0;
    static constexpr double kMaxScale = 4.0;
    // A window on a screen too small for it at the scale of the screen's resolution
    // lowers its scale until it fits, below 1 when it must (a small screen at a device
    // pixel ratio of 2: 1366 x 768 is 683 x 384 logical pixels), but never below this:
    // the smallest texts, 10 pixels at 72 dpi, stay 7 pixels (14 device pixels at that
    // ratio).
    static constexpr double kMinFitScale = 0.75;
    // Sets QT_SCREEN_SCALE_FACTORS: per screen the whole factor its logical
    // resolution asks for (dpi / 96, rounded), lowered until a window of the minimum
    // size fits, and kept within kMinScale..kMaxScale. A value the user set already
    // is kept (each factor brought within the bounds) when it reads as a list of
    // factors; anything else is ignored with a log line. Needs a QGuiApplication.
    static void calcScaleFactorEnv(int minWidth, int minHeight);
    // A program's scale pre-pass, before its application object: unless an argument
    // equals one of skipArgs exactly, and only when QT_SCREEN_SCALE_FACTORS is empty,
    // a temporary application over a copy of the arguments runs calcScaleFactorEnv.
    static void scalePrePass(int argc, char** argv, const QStringList& skipArgs, int minWidth, int minHeight);
    // The factor of one screen (the rule above).
    static int screenScaleFactor(qreal logicalDpi, const QSize& screenSize, const QSize& minimum);
    // A QT_SCREEN_SCALE_FACTORS text ("2;1" or "HDMI-1=2;eDP-1=1.5") with every
    // factor brought within the bounds; false, nothing written, when it does not read
    // as such a list.
    static bool clampScaleFactors(const QByteArray& text, QByteArray* clamped);

    // An SVG document rendered over a transparent pixmap of size × the ratio (the
    // primary screen's when not given); the pixmap carries the ratio.
    static QPixmap svgToPixmap(const QByteArray& svg, const QSize& size);
    static QPixmap svgToPixmap(const QByteArray& svg, const QSize& size, qreal ratio);
    static qreal pixelsToPoints(qreal pixels);
    static qreal pointsToPixels(qreal points);
    static qreal primaryRatio();
    static qreal primaryLogicalDpi();

    // ---- frameless windows
    // Places window and frame (framelessGeometry), then sets the frameless flags and
    // attributes.
    static void frameless(QWidget* window, QWidget* frame, const QSize& content);
    // The window becomes content (its own size when content has no height) + 40 by
    // + 20, centred on the primary screen's available area; a central widget with a
    // layout gets the frameless margins as the window's contents margins, otherwise
    // the frame is put at (20, 0) with the content size; the frame gets the shadow.
    static void framelessGeometry(QWidget* window, QWidget* frame, const QSize& content);
    static QMargins framelessMargins() { return QMargins(20, 0, 20, 20); }
    static Qt::WindowFlags framelessFlags();
    static QList<Qt::WidgetAttribute> framelessAttributes() { return {Qt::WA_TranslucentBackground}; }
    // A drop shadow (offset 3, 3) behind the widget, drawn by a FrameShadow (below) when
    // the widget has a parent, else by a drop-shadow effect owned by the widget; nothing
    // for a radius of 0 or below. A second call changes the radius.
    static void shadow(QWidget* widget, int blurRadius);
    static void roundedCorners(QWidget* widget);
    static void roundedCornersRemove(QWidget* widget);
    // The SVG drawn at 16 × 16 in the middle of a transparent 22 × 16 pixmap, all
    // in device pixels of the ratio (the primary screen's when not given); the result
    // has ratio 1.
    static QPixmap trayPixmap(const QByteArray& svg);
    static QPixmap trayPixmap(const QByteArray& svg, qreal ratio);
    // A colour from a setting: "r,g,b" (three items, each 0..255) or one colour name
    // or "#rrggbb"; an invalid colour for anything else.
    static QColor color(const QVariant& value);
    // Opens a local file or folder with the desktop's default application.
    static void openPath(const QString& path);

    struct Sizes {
        QSize content;
        QSize outer;
    };
    // content (the widget's own size when content has no height) and content plus
    // the margins.
    static Sizes sizeWithMargins(QWidget* widget, const QSize& content, const QMargins& margins);
};

// The drop shadow of a frame, drawn behind it from a picture made once for each size
// and pixel ratio of the frame. A drop-shadow effect set on the frame itself renders
// the whole frame again and blurs it whenever anything inside it repaints (a cursor's
// blink, an animation's frame); this picture is made once, and a repaint inside the
// frame only copies the part of it under the repainted area.
//
// The picture is what QGraphicsDropShadowEffect (same radius, offset and colour) draws
// around an opaque frame of that size, rendered at the pixel ratio of the screen (the
// frames of the kit paint their whole rectangle, so the frame covers the rest). The
// FrameShadow is a sibling of the frame, stacked right under it; it follows the frame's
// geometry, visibility and parent, takes no input and goes with the frame. Like the
// effect, it draws only inside the frame's parent: a frame that fills its parent has no
// shadow to show, and the FrameShadow then stays hidden.
class FrameShadow : public QWidget {
    Q_OBJECT
public:
    FrameShadow(QWidget* frame, int blurRadius, const QPointF& offset);
    // The shadow of a frame, or null.
    static FrameShadow* of(const QWidget* frame);

    void setBlurRadius(int radius);
    int blurRadius() const { return radius; }
    QWidget* frame() const { return frameWidget; }
    // How far the shadow reaches past the frame on each side.
    QMargins reach() const { return reachOut; }
    // How many pictures have been made (one for each size and pixel ratio).
    int picturesMade() const { return made; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    void makePicture(qreal ratio);

    QPointer<QWidget> frameWidget;
    QPointer<QWidget> watchedParent;  // its resizes change the room for the shadow
    int radius = 0;
    QPointF shadowOffset;
    QMargins reachOut;
    QPixmap picture;
    QSize pictureSize;
    qreal pictureRatio = 0;
    int made = 0;
};

// A parentless dialog that centres itself on a widget or on the screen and follows
// the mouse when it is dragged by the top band of its content widget.
class GuiDialog : public QDialog {
    Q_OBJECT
public:
    // Width and height of the drag band, measured from the content's top-left corner.
    static constexpr int kBandWidth = 900;
    static constexpr int kBandHeight = 80;
    // Moves further than this (either way) are taken as bogus and ignored.
    static constexpr int kMaxJump = 9999;

    explicit GuiDialog(QWidget* centerOn = nullptr);

    void setDragWidget(QWidget* content) { dragWidget = content; }
    QWidget* dragContent() const { return dragWidget; }
    // Size w × h, centred on the widget given at construction, else on the primary
    // screen's available area.
    void resizeAndCenter(int w, int h);
    void bringToFront();
    bool isDragging() const { return dragging; }

    // Whether a press at `press` (dialog coordinates) lies in the drag band of a
    // content of size `content` centred in a dialog of size `dialog`.
    static bool inDragBand(const QSize& dialog, const QSize& content, const QPoint& press);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPointer<QWidget> centerOn;
    QPointer<QWidget> dragWidget;
    int pressX = 0;
    int pressY = 0;
    bool dragging = false;
};
