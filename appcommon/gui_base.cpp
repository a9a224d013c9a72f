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

std::atomic<bool> styleParseFailed{false};
QtMessageHandler styleProbePrevious = nullptr;

// Qt reports a sheet it cannot parse by this warning and then ignores the sheet.
void styleProbeHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.startsWith(QLatin1String("Could not parse stylesheet"))) {
        styleParseFailed = true;
        return;
    }
    if (styleProbePrevious != nullptr) styleProbePrevious(type, context, text);
}

}  // namespace

bool GuiBase::isStyleSheetValid(const QString& text)
{
    if (text.trimmed().isEmpty()) return true;
    styleParseFailed = false;
    styleProbePrevious = qInstallMessageHandler(styleProbeHandler);
    {
        QWidget probe;
        probe.setStyleSheet(text);
        probe.ensurePolished();
    }
    qInstallMessageHandler(styleProbePrevious);
    styleProbePrevious = nullptr;
    return !styleParseFailed;
}

bool GuiBase::appendStyleSheet(QWidget* widget, const QString& text)
{
    if (widget == nullptr) return false;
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
    text.replace("%1", QString::number(a));
    text.replace("%2", QString::number(b));
    appendStyleSheet(widget, text);
}

void GuiBase::comboBoxFix(QWidget* widget)
{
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
    window->setWindowFlags(framelessFlags());
    for (Qt::WidgetAttribute attribute : framelessAttributes()) window->setAttribute(attribute, true);
}

void GuiBase::framelessGeometry(QWidget* window, QWidget* frame, const QSize& content)
{
    if (window == nullptr) return;
    const QSize size = content.height() > 0 ? content : window->size();
    const QMargins m = framelessMargins();
    QRect outer(QPoint(0, 0), size + QSize(m.left() + m.right(), m.top() + m.bottom()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) outer.moveCenter(screen->availableGeometry().center());
    window->setGeometry(outer);

    auto* main = qobject_cast<QMainWindow*>(window);
    QWidget* central = main != nullptr ? main->centralWidget() : nullptr;
    if (central != nullptr && central->layout() != nullptr) {
        window->setContentsMargins(m);
    } else if (frame != nullptr) {
        frame->setGeometry(QRect(QPoint(m.left(), m.top()), size));
    }
    shadow(frame, m.left());
}

void GuiBase::shadow(QWidget* widget, int blurRadius)
{
    if (widget == nullptr || blurRadius <= 0) return;
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setOffset(3, 3);
    effect->setBlurRadius(blurRadius);
    widget->setGraphicsEffect(effect);
}

void GuiBase::roundedCorners(QWidget* widget)
{
    if (widget == nullptr || widget->size().isEmpty()) return;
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
    const QStringList items = value.toStringList();
    if (items.size() == 3) {
        int rgb[3];
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            rgb[i] = items.at(i).trimmed().toInt(&ok);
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
    const int bx = std::abs((dialog.width() - content.width()) / 2);
    const int by = std::abs((dialog.height() - content.height()) / 2);
    return bx < press.x() && press.x() < bx + kBandWidth && by < press.y() && press.y() < by + kBandHeight;
}

void GuiDialog::mousePressEvent(QMouseEvent* event)
{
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
    if (!inDragBand(size(), dragWidget->size(), QPoint(pressX, pressY))) return;
    const int dx = static_cast<int>(std::lround(event->screenPos().x())) - pressX;
    const int dy = static_cast<int>(std::lround(event->screenPos().y())) - pressY;
    if (std::abs(dx) > kMaxJump || std::abs(dy) > kMaxJump) return;
    move(dx, dy);
}
