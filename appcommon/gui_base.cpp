/*
 * Checks and appends style sheets, gives frameless windows a drop shadow, paints small pixmaps,
 * and places and drags dialogs. Style text passes through a trial parse before it reaches a
 * widget, so a bad addition leaves the widget's sheet as it was. A frameless window is enlarged by
 * margins, and the shadow is drawn in that spare room by a sibling widget stacked under the frame.
 * That sibling watches the frame and its parent through event filters and repaints from a cached
 * picture. The dialog code remembers where the mouse was pressed and moves the window so that this
 * point stays under the cursor.
 */
#include "gui_base.h"

#include <QBitmap>
#include <QDebug>
#include <QDesktopServices>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <cstdlib>

// ---------------------------------------------------------------- style sheets

namespace {

// Shared between isStyleSheetValid and the message handler, which Qt runs on whichever thread logs
// a message.
std::atomic<bool> styleParseFailed{false};
QtMessageHandler styleProbePrevious = nullptr;

// Qt reports a sheet it cannot parse by this warning and then ignores the sheet.
void styleProbeHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.startsWith(QLatin1String("Could not parse stylesheet"))) {
        styleParseFailed = true;
        return;
    }
    // Unrelated messages still reach the handler that was there before. The pointer is null until
    // qInstallMessageHandler has returned, hence the check.
    if (styleProbePrevious != nullptr) styleProbePrevious(type, context, text);
}

}  // namespace

// Tries the text on a throwaway widget and learns the verdict from the warning caught by
// styleProbeHandler, because setStyleSheet itself reports nothing. The handler is process-wide
// while the trial runs.
bool GuiBase::isStyleSheetValid(const QString& text)
{
    if (text.trimmed().isEmpty()) return true;
    styleParseFailed = false;
    styleProbePrevious = qInstallMessageHandler(styleProbeHandler);
    {
        QWidget probe;
        probe.setStyleSheet(text);
        // Forces the style to be applied now instead of at first show, so that a parse warning
        // arrives while the handler is installed.
        probe.ensurePolished();
    }
    // Restored before the pointer is cleared; the other way round, a message in between would find
    // no handler to go to.
    qInstallMessageHandler(styleProbePrevious);
    styleProbePrevious = nullptr;
    return !styleParseFailed;
}

bool GuiBase::appendStyleSheet(QWidget* widget, const QString& text)
{
    if (widget == nullptr) return false;
    // The combination is tested, not the addition alone: Qt ignores a sheet that does not parse as
    // a whole, so a bad addition would also cost the widget its earlier styles.
    const QString combined = widget->styleSheet() + "\n" + text;
    if (!isStyleSheetValid(combined)) {
        qDebug() << "css not applied, it does not parse on" << widget->objectName() << ":" << text;
        return false;
    }
    widget->setStyleSheet(combined);
    return true;
}

void GuiBase::setStyles(QWidget* root, const QMap<QString, QString>& styles)
{
    if (root == nullptr) return;
    // The map runs in key order, so the empty key, which stands for root itself, comes first.
    // Other keys are object names of root's descendants; an unknown one is logged and the rest
    // still apply.
    for (auto it = styles.cbegin(); it != styles.cend(); ++it) {
        const QString text = it.value().trimmed();
        QWidget* target = root;
        if (!it.key().isEmpty()) {
            target = root->findChild<QWidget*>(it.key(), Qt::FindChildrenRecursively);
            if (target == nullptr) {
                qDebug().noquote() << QString("add css: element #%1 not found").arg(it.key());
                continue;
            }
        }
        appendStyleSheet(target, text);
    }
}

void GuiBase::css(QWidget* widget, const QString& styleTemplate, int a, int b)
{
    QString text = styleTemplate;
    // Plain text replacement, not QString::arg: a template without placeholders is fine, but "%12"
    // with a = 4 becomes "42".
    text.replace("%1", QString::number(a));
    text.replace("%2", QString::number(b));
    appendStyleSheet(widget, text);
}

void GuiBase::comboBoxFix(QWidget* widget)
{
    // The leading dot matches QComboBox itself and not classes derived from it.
    appendStyleSheet(widget, ".QComboBox{ margin-bottom:-5; padding-top:5; padding-bottom:10;}");
}

// ---------------------------------------------------------------- frameless windows

Qt::WindowFlags GuiBase::framelessFlags()
{
    return Qt::Window | Qt::FramelessWindowHint | Qt::CustomizeWindowHint | Qt::NoDropShadowWindowHint;
}

void GuiBase::frameless(QWidget* window, QWidget* frame, const QSize& content)
{
    if (window == nullptr) return;
    framelessGeometry(window, frame, content);
    // Changing the flags hides a window that is already on screen, so the caller has to show it
    // afterwards.
    window->setWindowFlags(framelessFlags());
    for (Qt::WidgetAttribute attribute : framelessAttributes()) window->setAttribute(attribute, true);
}

void GuiBase::framelessGeometry(QWidget* window, QWidget* frame, const QSize& content)
{
    if (window == nullptr) return;
    // Without a content height the window's current size counts as the content, so a repeated call
    // starts from the size already enlarged by the margins.
    const QSize size = content.height() > 0 ? content : window->size();
    const QMargins m = framelessMargins();
    // With margins of 10 on every side, content of 300x200 gives a window of 320x220.
    QRect outer(QPoint(0, 0), size + QSize(m.left() + m.right(), m.top() + m.bottom()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) outer.moveCenter(screen->availableGeometry().center());
    window->setGeometry(outer);

    auto* main = qobject_cast<QMainWindow*>(window);
    QWidget* central = main != nullptr ? main->centralWidget() : nullptr;
    if (central != nullptr && central->layout() != nullptr) {
        // A layout places the frame itself, so the margins go to the window; without one the frame
        // is positioned by hand.
        window->setContentsMargins(m);
    } else if (frame != nullptr) {
        frame->setGeometry(QRect(QPoint(m.left(), m.top()), size));
    }
    // The left margin doubles as the blur radius; a left margin of 0 means no shadow.
    shadow(frame, m.left());
}

void GuiBase::shadow(QWidget* widget, int blurRadius)
{
    if (widget == nullptr || blurRadius <= 0) return;
    if (widget->parentWidget() == nullptr) {
        // A window of its own has no sibling to draw behind it.
        auto* effect = new QGraphicsDropShadowEffect(widget);
        effect->setOffset(3, 3);
        effect->setBlurRadius(blurRadius);
        widget->setGraphicsEffect(effect);
        return;
    }
    if (FrameShadow* existing = FrameShadow::of(widget)) {
        // Reusing the frame's shadow keeps repeated calls from stacking several under it.
        existing->setBlurRadius(blurRadius);
        return;
    }
    // Owned by the frame's parent, and deleted when the frame is destroyed.
    new FrameShadow(widget, blurRadius, QPointF(3, 3));
}

// ---------------------------------------------------------------- FrameShadow

namespace {

// The frame's stand-in when its shadow is made: an opaque rectangle of its size.
class OpaqueShape : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

}  // namespace

FrameShadow::FrameShadow(QWidget* frame, int blurRadius, const QPointF& offset)
    : QWidget(frame->parentWidget()), frameWidget(frame), shadowOffset(offset)
{
    setObjectName(frame->objectName() + "Shadow");
    // The shadow reaches beyond the frame, so clicks there must pass through to what lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setBlurRadius(blurRadius);
    frame->installEventFilter(this);
    connect(frame, &QObject::destroyed, this, &QObject::deleteLater);
    // setBlurRadius returns early when the radius equals the field's initial value, so the first
    // placement is made here in any case.
    follow();
}

FrameShadow* FrameShadow::of(const QWidget* frame)
{
    if (frame == nullptr || frame->parentWidget() == nullptr) return nullptr;
    for (FrameShadow* s : frame->parentWidget()->findChildren<FrameShadow*>(QString(), Qt::FindDirectChildrenOnly))
        if (s->frame() == frame) return s;
    return nullptr;
}

void FrameShadow::setBlurRadius(int blurRadius)
{
    if (blurRadius == radius) return;
    radius = blurRadius;
    QGraphicsDropShadowEffect effect;
    effect.setBlurRadius(radius);
    effect.setOffset(shadowOffset);
    const QRect unit(0, 0, 100, 100);
    const QRect bounds = effect.boundingRectFor(unit).toAlignedRect();
    // How far the shadow extends past each side; the unit rectangle's own size cancels out. Blur
    // 10 with offset (3, 3) gives bounds from -7 to 112 against 0 to 99, so 7 on the left and top,
    // 13 on the right and bottom.
    reachOut = QMargins(unit.left() - bounds.left(), unit.top() - bounds.top(), bounds.right() - unit.right(),
                        bounds.bottom() - unit.bottom());
    // paintEvent compares size and pixel ratio but not the radius, so the old picture must be
    // dropped here.
    picture = QPixmap();
    follow();
    update();
}

void FrameShadow::follow()
{
    if (frameWidget == nullptr) return;
    QWidget* parent = frameWidget->parentWidget();
    // The shadow has to stay a sibling of the frame: its geometry is in the parent's coordinates
    // and stackUnder works among siblings. setParent hides it; setVisible below brings it back.
    if (parentWidget() != parent) setParent(parent);
    if (watchedParent != parent) {
        if (watchedParent != nullptr) watchedParent->removeEventFilter(this);
        watchedParent = parent;
        if (parent != nullptr) parent->installEventFilter(this);
    }
    // With reaches of 7, 7, 13 and 13, a 100x50 frame at (20, 20) gets a 120x70 shadow at (13,
    // 13).
    setGeometry(frameWidget->geometry().marginsAdded(reachOut));
    stackUnder(frameWidget);
    // A frame that fills its parent leaves no room for its shadow: nothing to draw.
    const bool room = parent != nullptr && !frameWidget->geometry().contains(parent->rect());
    // isHidden, unlike !isVisible, can be false while the parent is not shown yet, so a shadow
    // made before the window opens appears along with it.
    setVisible(!frameWidget->isHidden() && room);
}

bool FrameShadow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == watchedParent) {
        // The parent's size decides whether the frame fills it and leaves no room for a shadow.
        if (event->type() == QEvent::Resize) follow();
    } else if (watched == frameWidget) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange:
            case QEvent::ZOrderChange: follow(); break;
            default: break;
        }
    }
    // The base returns false, so the watched widgets still receive their events.
    return QWidget::eventFilter(watched, event);
}

// Renders the blur once into a pixmap, so that later repaints just copy it. The stage owns the
// shape and the shape owns the effect, so all three go at the end of the call.
void FrameShadow::makePicture(qreal ratio)
{
    // The effect itself, once, on a stage that is never shown.
    const QSize outer = frameWidget->size().grownBy(reachOut);
    QWidget stage;
    stage.resize(outer);
    auto* shape = new OpaqueShape(&stage);
    shape->setGeometry(QRect(QPoint(reachOut.left(), reachOut.top()), frameWidget->size()));
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setBlurRadius(radius);
    effect->setOffset(shadowOffset);
    shape->setGraphicsEffect(effect);
    shape->show();
    // The image is sized in device pixels: 120x70 at ratio 1.5 becomes 180x105. Setting the ratio
    // lets the painting below keep using logical coordinates.
    QImage image(QSize(qRound(outer.width() * ratio), qRound(outer.height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the stage's own background, which would otherwise fill the
    // transparent area.
    stage.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Where the frame is, the frame paints itself.
    QPainter painter(&image);
    // Source mode replaces pixels; with the default blending, a transparent fill would change
    // nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(shape->geometry(), Qt::transparent);
    painter.end();
    picture = QPixmap::fromImage(image);
    pictureSize = frameWidget->size();
    pictureRatio = ratio;
    ++made;
}

void FrameShadow::paintEvent(QPaintEvent*)
{
    if (frameWidget == nullptr || frameWidget->size().isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    // Moving the frame keeps the picture; a new size or a screen with another pixel ratio makes a
    // new one.
    if (picture.isNull() || pictureSize != frameWidget->size() || pictureRatio != ratio) makePicture(ratio);
    QPainter(this).drawPixmap(QPoint(0, 0), picture);
}

void GuiBase::roundedCorners(QWidget* widget)
{
    if (widget == nullptr || widget->size().isEmpty()) return;
    // The mask fits the widget's present size, so it has to be made again after a resize. Pixels
    // of color1 stay visible, those of color0 are cut away.
    QBitmap mask(widget->size());
    mask.fill(Qt::color0);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::color1));
    painter.setBrush(QBrush(Qt::color1));
    painter.drawRoundedRect(QRect(QPoint(0, 0), widget->size()), 11, 11, Qt::AbsoluteSize);
    painter.end();
    widget->setMask(mask);
}

void GuiBase::roundedCornersRemove(QWidget* widget)
{
    qDebug() << "Remove Corners";
    if (widget != nullptr) widget->clearMask();
}

QPixmap GuiBase::trayPixmap(const QByteArray& svg)
{
    return trayPixmap(svg, primaryRatio());
}

QPixmap GuiBase::trayPixmap(const QByteArray& svg, qreal ratio)
{
    const QPixmap icon = svgToPixmap(svg, QSize(16, 16), ratio);
    QPixmap canvas(static_cast<int>(std::lround(22 * ratio)), static_cast<int>(std::lround(16 * ratio)));
    // Ratio 1 makes the coordinates below count device pixels; at ratio 2 the result is a plain
    // 44x32 pixmap with the icon centred.
    canvas.setDevicePixelRatio(1);
    canvas.fill(Qt::transparent);
    QRect target(QPoint(0, 0), icon.size());
    target.moveCenter(canvas.rect().center());
    QPainter painter(&canvas);
    QPixmap plain = icon;
    plain.setDevicePixelRatio(1);
    painter.drawPixmap(target, plain);
    return canvas;
}

QColor GuiBase::color(const QVariant& value)
{
    // Three items are red, green and blue, a single one is a colour name, and other counts give an
    // invalid colour.
    const QStringList items = value.toStringList();
    if (items.size() == 3) {
        int rgb[3];
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            rgb[i] = items.at(i).trimmed().toInt(&ok);
            // An item that is not a number counts as 0, so "10", "x", "30" gives (10, 0, 30),
            // while a number outside 0 to 255 makes the whole colour invalid.
            if (!ok) rgb[i] = 0;
            if (rgb[i] < 0 || rgb[i] > 255) return QColor();
        }
        return QColor(rgb[0], rgb[1], rgb[2]);
    }
    if (items.size() == 1) return QColor(items.first());
    return QColor();
}

void GuiBase::openPath(const QString& path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

GuiBase::Sizes GuiBase::sizeWithMargins(QWidget* widget, const QSize& content, const QMargins& margins)
{
    Sizes out;
    // Only the height tells whether content was given; without a widget, content is taken as it
    // is.
    out.content = content.height() > 0 || widget == nullptr ? content : widget->size();
    out.outer = out.content + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    return out;
}

// ---------------------------------------------------------------- GuiDialog

GuiDialog::GuiDialog(QWidget* centerOnWidget) : QDialog(nullptr), centerOn(centerOnWidget) {}

void GuiDialog::resizeAndCenter(int w, int h)
{
    QRect area;
    if (centerOn != nullptr) {
        qDebug() << "Center in parent widget";
        // geometry() is in screen coordinates for a top-level widget, but relative to the parent
        // for a child.
        area = centerOn->geometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, QSize(w, h), area));
}

void GuiDialog::bringToFront()
{
    activateWindow();
    raise();
}

bool GuiDialog::inDragBand(const QSize& dialog, const QSize& content, const QPoint& press)
{
    // Assumes the content is centred in the dialog: widths of 420 and 400 put its left edge at 10.
    // The band starts there, and its borders are excluded.
    const int bx = std::abs((dialog.width() - content.width()) / 2);
    const int by = std::abs((dialog.height() - content.height()) / 2);
    return bx < press.x() && press.x() < bx + kBandWidth && by < press.y() && press.y() < by + kBandHeight;
}

void GuiDialog::mousePressEvent(QMouseEvent* event)
{
    // Recorded for every button, in the dialog's own coordinates; mouseMoveEvent relies on both
    // values.
    pressX = static_cast<int>(std::lround(event->localPos().x()));
    pressY = static_cast<int>(std::lround(event->localPos().y()));
    if (event->button() == Qt::LeftButton) dragging = true;
    QDialog::mousePressEvent(event);
}

void GuiDialog::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragging) dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void GuiDialog::mouseMoveEvent(QMouseEvent* event)
{
    // Without a content widget there is no band to drag by.
    if (!dragging || dragWidget == nullptr) return;
    // Tests the point of the press, not the cursor, so a drag goes on after the cursor has left
    // the band.
    if (!inDragBand(size(), dragWidget->size(), QPoint(pressX, pressY))) return;
    // A press at (50, 20) with the cursor now at screen (500, 300) puts the dialog's corner at
    // (450, 280).
    const int dx = static_cast<int>(std::lround(event->screenPos().x())) - pressX;
    const int dy = static_cast<int>(std::lround(event->screenPos().y())) - pressY;
    // These are target positions, not steps, so the limit bounds where the dialog may go; beyond
    // it the move is skipped and the drag stays active.
    if (std::abs(dx) > kMaxJump || std::abs(dy) > kMaxJump) return;
    move(dx, dy);
}
