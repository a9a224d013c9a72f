#include "cert_panel.h"

#include <QColor>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QQmlEngine>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "gui_base.h"
#include "popup.h"
#include "security/certificate.h"
#include "style_theme.h"

namespace CertPanel {

namespace {

// The content's widest side at 72 dpi, and the room the pop-up's frame and shadow take
// around it there.
constexpr int kWidestContent = 560;
constexpr int kFrameAround = 2 * (Popup::kFrameMargin + Popup::kContentMargin);
constexpr int kFrameAbove = Popup::kHeaderHeight;

QString tr(const char* text)
{
    return QCoreApplication::translate("CertificateDialog", text);
}

// The scroll bar of the manager's pages (ScrollBarCustom.qml) for the values that scroll:
// 9 pixels across, a 3-pixel track and a round handle that darkens while hovered or
// pressed, in the theme's colours; no arrows. Empty without a theme.
QString scrollBarSheet(const QObject* colours)
{
    if (!colours) return {};
    const auto role = [colours](const char* name) {
        return colours->property(name).value<QColor>().name(QColor::HexArgb);
    };
    return QStringLiteral(
               "QScrollBar { background: transparent; border: 0; margin: 0; }"
               "QScrollBar:vertical { width: 9px; }"
               "QScrollBar:horizontal { height: 9px; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: %1; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { margin: 0 3px; }"
               "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { margin: 3px 0; }"
               "QScrollBar::handle { background: %2; border-radius: 4px; }"
               "QScrollBar::handle:vertical { min-height: 20px; }"
               "QScrollBar::handle:horizontal { min-width: 20px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
               "QScrollBar::add-line, QScrollBar::sub-line { border: 0; width: 0; height: 0; }"
               "QAbstractScrollArea::corner { background: transparent; }")
        .arg(role("scrollBarCustomColor"), role("scrollBarCustomNotInteractedColor"),
             role("scrollBarCustomInteractedColor"));
}

}  // namespace

bool show(const QByteArray& der, const QRect& window, const QObject* colours, Popup** out)
{
    if (out) *out = nullptr;
    kelvanor::security::CertificateFields fields;
    if (!kelvanor::security::readCertificate(std::vector<unsigned char>(der.begin(), der.end()), fields)) return false;

    QRect area = window;
    QScreen* screen = area.isEmpty() ? QGuiApplication::primaryScreen() : QGuiApplication::screenAt(area.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) area = area.isEmpty() ? screen->availableGeometry() : area.intersected(screen->availableGeometry());
    // The pop-up is laid out at 72 dpi and grown to the screen's resolution.
    const qreal scale = std::max<qreal>(1.0, GuiBase::primaryLogicalDpi() / 72.0);
    const int roomWide = static_cast<int>(area.width() / scale) - kFrameAround;
    const int roomHigh = static_cast<int>(area.height() / scale) - kFrameAround - kFrameAbove;

    // The theme chosen last in the window (the setting): the pop-up's sheet is read from it.
    StyleTheme::instance()->readTheme();
    auto* popup = new Popup(nullptr, tr("Szczegóły certyfikatu"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* content = new QWidget;
    content->setObjectName("certificatePanel");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* form = kelvanor::security::certificateForm(fields, content);
    // The suite's fonts; the colours are the pop-up theme's, the scroll bars' the window's.
    form->setStyleSheet(QStringLiteral("QLabel { font: 12px \"Poppins\"; }") + scrollBarSheet(colours));
    for (QLabel* label : form->findChildren<QLabel*>())
        if (label->objectName().endsWith(QLatin1String(" label")))
            label->setStyleSheet(QStringLiteral("font: 12px \"Poppins SemiBold\";"));
    if (auto* grid = qobject_cast<QFormLayout*>(form->layout())) {
        grid->setVerticalSpacing(8);
        grid->setHorizontalSpacing(16);
    }
    layout->addWidget(form);
    layout->addStretch();
    auto* close = new QPushButton(tr("Zamknij"), content);
    close->setObjectName("closeButton");
    close->setDefault(true);
    close->setCursor(Qt::PointingHandCursor);
    QObject::connect(close, &QPushButton::clicked, popup, &Popup::closePopup);
    layout->addWidget(close, 0, Qt::AlignRight);

    const int w = std::max(200, std::min(kWidestContent, roomWide));
    content->ensurePolished();
    for (QWidget* child : content->findChildren<QWidget*>()) child->ensurePolished();
    layout->activate();
    const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
    const int h = std::max(120, std::min(wanted + 16, roomHigh));
    popup->setMainWidget(content, QSize(w, h));
    // Centred on the manager's window and kept inside its screen.
    QRect placed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, popup->size(), area);
    if (screen) {
        const QRect s = screen->availableGeometry();
        placed.moveLeft(std::max(s.left(), std::min(placed.left(), s.right() - placed.width() + 1)));
        placed.moveTop(std::max(s.top(), std::min(placed.top(), s.bottom() - placed.height() + 1)));
    }
    popup->move(placed.topLeft());
    if (out) *out = popup;
    return true;
}

const QObject* themeColours(QQmlEngine* engine)
{
    const int type = qmlTypeId("Style", 1, 0, "Theme");
    QObject* theme = engine && type >= 0 ? engine->singletonInstance<QObject*>(type) : nullptr;
    return theme ? theme->property("get").value<QObject*>() : nullptr;
}

}  // namespace CertPanel
