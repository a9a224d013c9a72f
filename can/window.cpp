#include "window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QSvgWidget>
#include <QVBoxLayout>

#include "anim_widget.h"
#include "common.h"
#include "gui_base.h"
#include "gui_scaler.h"
#include "style_theme.h"

namespace {

QString trWindow(const char* text)
{
    return QCoreApplication::translate("Window", text);
}

QLabel* label(const char* name, QWidget* parent = nullptr)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    return l;
}

QPushButton* button(const char* name)
{
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QHBoxLayout* centred(QWidget* a, QWidget* b, int spacing)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    row->addStretch();
    row->addWidget(a);
    if (b) row->addWidget(b);
    row->addStretch();
    return row;
}

void repolish(QWidget* w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

}  // namespace

bool Hover2focus::eventFilter(QObject* watched, QEvent* event)
{
    if (auto* b = qobject_cast<QPushButton*>(watched)) {
        if (event->type() == QEvent::Enter) b->setFocus(Qt::OtherFocusReason);
        if (event->type() == QEvent::Leave) b->clearFocus();
    }
    return QObject::eventFilter(watched, event);
}

Window::Window(QWidget* parent) : QMainWindow(parent)
{
    buildForm();
    unused->hide();
}

Window::~Window() = default;

void Window::setFlow(CanFlow* f)
{
    flow = f;
}

void Window::buildForm()
{
    setObjectName("Window");
    setWindowModality(Qt::WindowModal);
    resize(497, 376);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet("background:transparent");

    auto* mainWidget = new QWidget;
    mainWidget->setObjectName("mainWidget");
    auto* outer = new QVBoxLayout(mainWidget);
    outer->setObjectName("verticalLayout_3");
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    mainFrame = new QFrame;
    mainFrame->setObjectName("mainFrame");
    mainFrame->setFrameShape(QFrame::StyledPanel);
    mainFrame->setProperty("shadowButtons", false);
    outer->addWidget(mainFrame);
    auto* v = new QVBoxLayout(mainFrame);
    v->setObjectName("verticalLayout_8");
    v->setSpacing(0);
    v->setContentsMargins(30, 0, 30, 0);

    // Title bar.
    auto* top = new QWidget;
    top->setObjectName("top");
    top->setMinimumHeight(42);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 0);
    lTitle = label("lTitle");
    lTitle->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    bclose = button("bclose");
    bclose->setMinimumSize(13, 13);
    bclose->setIconSize(QSize(13, 13));
    bclose->setFocusPolicy(Qt::TabFocus);
    topRow->addWidget(lTitle, 1);
    topRow->addWidget(bclose, 0, Qt::AlignTop);

    // Pages.
    pager = new QStackedWidget;
    pager->setObjectName("pager");
    auto* pageHome = new QWidget;
    pageHome->setObjectName("pageHome");
    auto* home = new QVBoxLayout(pageHome);
    home->setSpacing(13);
    home->setContentsMargins(0, 13, 0, 0);
    lCan = label("lCan");
    lCan->setProperty("isError", true);
    inputBox = new QWidget;
    inputBox->setObjectName("inputBox");
    inputBox->setAttribute(Qt::WA_StyledBackground, true);
    inputBox->setMinimumSize(50, 33);
    inputBox->setProperty("is_error", "false");
    auto* inputRow = new QHBoxLayout(inputBox);
    inputRow->setSpacing(0);
    inputRow->setContentsMargins(0, 0, 0, 0);
    inpCan = new QLineEdit;
    inpCan->setObjectName("inpCan");
    inpCan->setMinimumHeight(26);
    inpCan->setFocusPolicy(Qt::TabFocus);
    inpCan->setContextMenuPolicy(Qt::NoContextMenu);
    inpCan->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                                Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
    inpCan->setMaxLength(6);
    inpCan->setEchoMode(QLineEdit::Password);
    inpCan->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    inpCan->setProperty("is_error", "false");
    lLog = label("lLog");
    lLog->setTextFormat(Qt::PlainText);  // notes from the bus are shown as they are
    lLog->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lLog->setFocusPolicy(Qt::NoFocus);
    lLog->setProperty("is_error", true);
    inputRow->addWidget(inpCan);
    inputRow->addWidget(lLog, 1);
    checkRemember = new QCheckBox;
    checkRemember->setObjectName("checkRemember");
    checkRemember->setChecked(true);
    checkRemember->setCursor(Qt::PointingHandCursor);
    checkRemember->setFocusPolicy(Qt::TabFocus);
    lcard = label("lcard");
    lcard->setPixmap(QIcon(":/images/cards/card_default.svg").pixmap(86, 54));
    lCanDesc = label("lCanDesc");
    lCanDesc->setFocusPolicy(Qt::NoFocus);
    bPassVerify = button("bPassVerify");
    bPassVerify->setEnabled(false);
    bPassVerify->setMinimumSize(118, 40);
    bPassVerify->setDefault(true);
    bPassVerify->setAutoDefault(false);
    bPassVerifyCancel = button("bPassVerifyCancel");
    bPassVerifyCancel->setMinimumSize(118, 40);
    bPassVerifyCancel->setAutoDefault(true);
    unused = new QWidget;
    unused->setObjectName("unused");
    unused->setMaximumSize(200, 50);
    home->addWidget(lCan);
    home->addWidget(inputBox);
    home->addWidget(checkRemember);
    home->addStretch();
    home->addLayout(centred(lcard, lCanDesc, 18));
    home->addStretch();
    auto* buttons = centred(bPassVerify, bPassVerifyCancel, 25);
    buttons->insertWidget(3, unused);
    home->addLayout(buttons);
    home->addStretch();

    auto* pageLoading = new QWidget;
    pageLoading->setObjectName("pageLoading");
    auto* loading = new QVBoxLayout(pageLoading);
    loading->setContentsMargins(11, 11, 11, 11);
    loaderLabel = label("loaderLabel");
    loaderLabel->setAlignment(Qt::AlignCenter);
    loaderLabel->setMinimumSize(128, 128);
    lLoading = label("lLoading");
    lLoading->setAlignment(Qt::AlignCenter);
    lLoadingDesc = label("lLoadingDesc");
    lLoadingDesc->setTextFormat(Qt::PlainText);
    lLoadingDesc->setAlignment(Qt::AlignCenter);
    loading->addStretch();
    loading->addLayout(centred(loaderLabel, nullptr, 0));
    loading->addStretch();
    loading->addWidget(lLoading);
    loading->addWidget(lLoadingDesc);
    loading->addStretch();

    auto* ctkError = new QWidget;
    ctkError->setObjectName("ctkError");
    auto* err = new QVBoxLayout(ctkError);
    err->setContentsMargins(11, 11, 11, 11);
    lchange_card = label("lchange_card");
    lchange_card->setAlignment(Qt::AlignCenter);
    lchange_card->setPixmap(QIcon(":/images/change_card.svg").pixmap(96, 64));
    lCtkError = label("lCtkError");
    lCtkError->setMinimumHeight(50);
    lCtkError->setAlignment(Qt::AlignCenter);
    lCtkError->setStyleSheet("font-weight: bold; font-size: 12px; color: #2b9eeb; background: transparent;");
    err->addStretch();
    err->addWidget(lchange_card);
    err->addWidget(lCtkError);
    err->addStretch();

    pager->addWidget(pageHome);
    pager->addWidget(pageLoading);
    pager->addWidget(ctkError);

    auto* footer = new QWidget;
    footer->setObjectName("footer");
    footer->setAttribute(Qt::WA_StyledBackground, true);
    footer->setMinimumHeight(38);
    auto* foot = new QHBoxLayout(footer);
    foot->setContentsMargins(0, 0, 0, 0);
    lReaderDesc = label("lReaderDesc");
    lReaderDesc->setFocusPolicy(Qt::NoFocus);
    lCurrReader = label("lCurrReader");
    lCurrReader->setTextFormat(Qt::PlainText);
    lVersion = label("lVersion");
    lVersion->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    foot->addWidget(lReaderDesc);
    foot->addWidget(lCurrReader, 1);
    foot->addWidget(lVersion);

    v->addWidget(top);
    v->addWidget(pager, 1);
    v->addWidget(footer);
    setCentralWidget(mainWidget);

    setTabOrder(inpCan, checkRemember);
    setTabOrder(checkRemember, bPassVerify);
    setTabOrder(bPassVerify, bPassVerifyCancel);
    setTabOrder(bPassVerifyCancel, bclose);
    pager->setCurrentIndex(kHome);
    retranslate();
}

void Window::retranslate()
{
    setWindowTitle(trWindow("Odblokuj kartę"));
    setAccessibleName(trWindow("Aplikacja odblokuj kartę"));
    lTitle->setText("Kelvanor Manager");
    bclose->setAccessibleDescription(trWindow("zamknij aplikację"));
    lCan->setText(trWindow("Aby odczytać kartę wprowadź numer CAN"));
    inpCan->setAccessibleName(trWindow("wprowadź numer kan"));
    inpCan->setAccessibleDescription(trWindow("sześć cyfr"));
    inpCan->setPlaceholderText(trWindow("CAN"));
    checkRemember->setText(trWindow("Zapamiętaj na tym komputerze"));
    checkRemember->setAccessibleName(trWindow("nie wymagane"));
    checkRemember->setAccessibleDescription(trWindow("Zapamiętaj wprowadzony numer kan na tym komputerze"));
    lCanDesc->setText(trWindow(
        "<p style=\"line-height:16px\">Numer CAN to 6-cyfrowy <br/>kod nadrukowany <br/>na Twojej karcie.</p>"));
    lCanDesc->setAccessibleName(
        trWindow("KAN (Card Access Number) to sześciocyfrowy numer nadrukowany na twojej karcie"));
    bPassVerify->setText(trWindow("Dalej"));
    bPassVerifyCancel->setText(trWindow("Anuluj"));
    lLoading->setText(trWindow("Nie zdejmuj karty z czytnika."));
    lLoadingDesc->setText(trWindow("Weryfikowanie numeru CAN."));
    lCtkError->setText(trWindow("Połączenie nieudane, <br/>spróbuj ponownie przyłożyć kartę do czytnika"));
    lReaderDesc->setText(trWindow("Czytnik: "));
    if (readerFullName.isEmpty()) lCurrReader->setText(trWindow("brak podłączonego czytnika"));
    lVersion->setText(trWindow("Wersja: <b>%1</b>").arg(QCoreApplication::applicationVersion()));
}

void Window::applyTheme()
{
    StyleTheme* theme = StyleTheme::instance();
    theme->load("styles-can.css");
    GuiBase::setStyles(mainFrame, theme->styles());
    bclose->setIcon(QIcon(theme->path("close.svg")));
    if (scaler) scaler->setImagesDir(theme->dir());
}

void Window::initUi()
{
    setWindowIcon(QIcon(":/icons/Project.iconset/Project.ico"));
    applyTheme();
    scaler.reset(new GuiScaler(StyleTheme::instance()->dir()));
    setWindowTitle("Kelvanor Manager");
    setAccessibleName("Kelvanor Manager");
    GuiBase::frameless(this, mainFrame, QSize(497, 376));
    loader.reset(new AnimWidget(loaderLabel, StyleTheme::instance()->path("loader.svg")));
    pager->setCurrentIndex(kHome);
    lLog->hide();
    connect(bclose, &QPushButton::clicked, this, [this] {
        if (flow) flow->quitClicked();
    });
    bclose->installEventFilter(&hoverFilter);
    connect(bPassVerify, &QPushButton::clicked, this, [this] {
        if (flow) flow->submitCanForm();
    });
    connect(bPassVerifyCancel, &QPushButton::clicked, this, [this] {
        if (flow) flow->closeApp();
    });
    inpCan->setValidator(new QRegularExpressionValidator(QRegularExpression("\\d{6}"), this));
    connect(inpCan, &QLineEdit::textChanged, this, &Window::inputValidator);
    connect(inpCan, &QLineEdit::returnPressed, this, [this] {
        if (flow) flow->submitCanForm();
    });
    connect(checkRemember, &QCheckBox::clicked, this, [this](bool checked) {
        if (flow) flow->setSaveCan(checked, true);
    });
    inputValidator();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Window::guiScale);
}

void Window::guiScale(qreal dpi)
{
    if (!scaler) return;
    scaler->setDpi(dpi);
    if (loader) {
        const int side = qRound(scaler->factor() * 128);
        loader->resize(QSize(side, side));
    }
    GuiBase::appendStyleSheet(inpCan, QString("#inpCan {font-size:%1px}").arg(int(16 * scaler->factor())));
    fitInputWidth();
    repaintReaderName();
    inpCan->setFocus(Qt::OtherFocusReason);
}

int Window::page() const
{
    return pager->currentIndex();
}

void Window::inputValidator()
{
    repolish(inpCan);
    const bool ok = inpCan->text().size() > 5 && !readerFullName.isEmpty() &&
                    (!flow || (flow->hasReader() && flow->verifyAllowed()));
    bPassVerify->setEnabled(ok);
}

void Window::setVerifyEnabled(bool enabled)
{
    bPassVerify->setEnabled(enabled && inpCan->text().size() == 6);
}

void Window::selectHomePage()
{
    if (loader) loader->stop();
    pager->setCurrentIndex(kHome);
}

void Window::guiShow(bool raiseIt)
{
    if (!isVisible()) {
        show();
        guiScale(GuiBase::primaryLogicalDpi());
        activateWindow();
        inpCan->setFocusPolicy(Qt::WheelFocus);
        inpCan->setFocus(Qt::OtherFocusReason);
    }
    if (inpCan->text().isEmpty() && flow) {
        QByteArray can = flow->rememberedCan();
        inpCan->setText(QString::fromUtf8(can));
        can.fill('\0');
        inpCan->selectAll();
        inpCan->setFocus(Qt::OtherFocusReason);
    }
    qDebug().noquote() << "current reader: " + readerFullName;
    lReaderDesc->setAccessibleName(
        Common::accessibleText(trWindow("Document został wykryty w czytniku") + " " + readerFullName));
    inputValidator();
    selectHomePage();
    if (raiseIt) activate();
}

void Window::guiHide()
{
    hide();
}

void Window::activate()
{
    activateWindow();
    raise();
}

void Window::setError(const QString& text)
{
    selectHomePage();
    lLog->setProperty("is_error", "true");
    lLog->setText(text);
    lLog->show();
    fitInputWidth();
    inputBox->setProperty("is_error", "true");
    repolish(inputBox);
    repolish(lLog);
    inpCan->setAccessibleName(Common::accessibleText(text));
    inpCan->setFocus(Qt::OtherFocusReason);
}

void Window::showPageError(const QString& text)
{
    pager->setCurrentIndex(kHome);
    inpCan->setProperty("is_error", "true");
    inputBox->setProperty("is_error", "true");
    setError(text);
}

void Window::clearError()
{
    lLog->setProperty("is_error", "false");
    inputBox->setProperty("is_error", "false");
    lLog->clear();
    lLog->hide();
    repolish(inputBox);
}

void Window::log(const QString& text)
{
    if (pager->currentIndex() != kHome) {
        lLoadingDesc->setText(text);
        return;
    }
    lLog->setProperty("is_error", "false");
    inputBox->setProperty("is_error", "false");
    lLog->setText(text);
    lLog->show();
    repolish(inputBox);
}

void Window::showPageCtkError()
{
    if (loader) loader->stop();
    pager->setCurrentIndex(kCtkError);
}

void Window::showProgressPage(const QString& title, const QString& description)
{
    if (loader) loader->start();
    pager->setCurrentIndex(kLoading);
    lLoading->setText(title);
    lLoadingDesc->setText(description);
    QString accessible = Common::accessibleText(title + " " + description).replace('.', ' ');
    lLoadingDesc->setAccessibleName(accessible.replace(" CAN", " KAN"));
    lLoadingDesc->setFocus(Qt::OtherFocusReason);
}

void Window::setReader(const QString& fullName, const QString& text)
{
    readerFullName = fullName;
    // Qt takes a tool tip that looks like markup as rich text: the name is escaped.
    lCurrReader->setToolTip(fullName.isEmpty() ? QString() : "<p>" + fullName.toHtmlEscaped() + "</p>");
    lCurrReader->setText(text);
    repaintReaderName();
    inputValidator();
}

void Window::repaintReaderName()
{
    if (!isVisible() || readerFullName.isEmpty()) return;
    lCurrReader->setText(
        lCurrReader->fontMetrics().elidedText(readerFullName, Qt::ElideRight, lCurrReader->width() - 20));
}

void Window::fitInputWidth()
{
    if (!lLog->isVisible()) return;
    inpCan->setFixedWidth(inpCan->fontMetrics().horizontalAdvance(inpCan->displayText()) + 16);
}

QByteArray Window::enteredCan() const
{
    return inpCan->text().toUtf8();
}

void Window::setEnteredCan(const QByteArray& can)
{
    inpCan->setText(QString::fromUtf8(can));
}

bool Window::rememberChecked() const
{
    return !checkRemember->isHidden() && checkRemember->isEnabled() && checkRemember->isChecked();
}

void Window::setRemember(bool visible, bool checked, bool available)
{
    checkRemember->setVisible(visible);
    checkRemember->setChecked(checked && available);
    checkRemember->setEnabled(available);
    checkRemember->setToolTip(available ? QString()
                                        : trWindow("Brak magazynu haseł w sesji: numer CAN nie zostanie zapamiętany"));
}

void Window::reloadTheme()
{
    StyleTheme::instance()->readTheme();
    applyTheme();
}

void Window::quitApp()
{
    hide();
    QCoreApplication::exit(0);
}

void Window::mousePressEvent(QMouseEvent* event)
{
    pressPos = event->pos();
    if (event->button() == Qt::LeftButton) dragging = true;
}

void Window::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) dragging = false;
}

void Window::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging) return;
    QWidget* child = childAt(pressPos);
    if (!child || (child->objectName() != "top" && child->objectName() != "lTitle")) return;
    const QPoint target = event->globalPos() - pressPos;
    if (qAbs(target.x()) > 9999 || qAbs(target.y()) > 9999) return;
    move(target);
}

void Window::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (!screens.isEmpty())
            setGeometry(
                QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screens.first()->availableGeometry()));
    }
    QMainWindow::changeEvent(event);
}
