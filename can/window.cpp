/*
 * Builds and runs the one-window form that asks for a card's CAN: a home page with the digit
 * field, a loading page and a connection error page, stacked in one pager between a title bar and
 * a footer. The constructor creates and links the widgets; initUi must follow before the window is
 * shown, since it makes the scaler and the loader and connects the signals. User actions go out to
 * the CanFlow object given to setFlow, and the public methods come back in to switch pages, show
 * texts and set the reader. The reader's name and the field's text together decide whether the
 * verify button is enabled. Texts, theme and scale can each be applied again while the window
 * lives.
 */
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

#include <openssl/crypto.h>

#include <cstddef>

#include "anim_widget.h"
#include "app_messages.h"
#include "common.h"
#include "gui_base.h"
#include "gui_scaler.h"
#include "security/shown_text.h"
#include "style_theme.h"

namespace {

// The form's fonts: the family the program ships, in pixels (the scaler grows them).
QFont poppins(int pixels, int weight = QFont::Normal)
{
    // The size is in pixels, so the font does not follow the screen's DPI by itself; guiScale has
    // to grow it.
    QFont f("Poppins");
    f.setPixelSize(pixels);
    f.setWeight(weight);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// The label has no parent yet. It gets one, and with it an owner, when it is put in a layout that
// belongs to a widget.
QLabel* label(const char* name, int pixels, int weight = QFont::Normal)
{
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setFont(poppins(pixels, weight));
    return l;
}

// A row of widgets centred by stretches, in a widget of its own (the scaler reaches its
// spacing through it).
QWidget* centredRow(const char* name, const QList<QWidget*>& items, int spacing)
{
    // The two stretches share the spare width equally, so the items stay together in the middle.
    // Adding them to the layout makes box their parent, and the caller must place box in turn.
    auto* box = new QWidget;
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    row->addStretch();
    for (QWidget* w : items) row->addWidget(w);
    row->addStretch();
    return box;
}

QPushButton* button(const char* name, const QSize& minimum)
{
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumSize(minimum);
    // The scaler starts from the form's size, not from whatever the layout gave.
    b->setProperty("sizeBeforeScaling", minimum);
    return b;
}

// Qt does not evaluate stylesheet rules again when a property they select on changes. Removing and
// reapplying the style makes rules on is_error or text take effect; without this the widget keeps
// its old look.
void repolish(QWidget* w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

}  // namespace

// Turns hovering into keyboard focus for push buttons, so the pointer and the Tab key lead to the
// same focused state. The event is passed on to the base class, not consumed, so the button still
// handles its own enter and leave.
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
    // An explicit hide outlasts the show of the parent window, and a hidden widget gets no room in
    // the button row, so the two real buttons stay centred.
    unused->hide();
}

Window::~Window()
{
    // The cursor flash time belongs to the whole application, so a value changed by restCursor has
    // to be put back before the window goes. The timer is stopped as well.
    wakeCursor(false);
    // Emptying the field can emit textChanged and run inputValidator. With no text its length test
    // fails first, so the flow pointer is not used at this point.
    clearEnteredCan();
}

void Window::setFlow(CanFlow* f)
{
    // The pointer is only stored, and nothing here deletes it. Null is allowed: the button
    // handlers then do nothing, and inputValidator leaves out the questions it would ask the flow.
    flow = f;
}

void Window::buildForm()
{
    setObjectName("Window");
    setWindowModality(Qt::WindowModal);
    resize(kFormSize);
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
    mainFrame->setFrameShadow(QFrame::Raised);
    mainFrame->setProperty("shadowButtons", false);
    mainFrame->setProperty("sizeBeforeScaling", kFormSize);
    QFont frameFont("Poppins", 10);
    frameFont.setStyleStrategy(QFont::PreferAntialias);
    mainFrame->setFont(frameFont);
    outer->addWidget(mainFrame);
    auto* v = new QVBoxLayout(mainFrame);
    v->setObjectName("verticalLayout_8");
    v->setSpacing(0);
    v->setContentsMargins(30, 0, 30, 0);

    // Title bar.
    top = new QWidget;
    top->setObjectName("top");
    top->setMinimumHeight(42);
    GuiScaler::rememberHeight(top, 42);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 0);
    lTitle = label("lTitle", 14, QFont::Bold);
    lTitle->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    bclose = button("bclose", QSize(13, 13));
    bclose->setIconSize(QSize(13, 13));
    bclose->setFocusPolicy(Qt::TabFocus);
    // This layout has no widget of its own. The close button added to it gets its parent when the
    // layout is added to topRow below.
    auto* closeBox = new QVBoxLayout;
    closeBox->setObjectName("closeBox");
    closeBox->setContentsMargins(0, 15, 0, 0);
    closeBox->addWidget(bclose);
    closeBox->addStretch();
    topRow->addWidget(lTitle, 1);
    topRow->addLayout(closeBox);

    // Pages.
    pager = new QStackedWidget;
    pager->setObjectName("pager");
    pageHome = new QWidget;
    pageHome->setObjectName("pageHome");
    auto* home = new QVBoxLayout(pageHome);
    home->setSpacing(13);
    home->setContentsMargins(0, 13, 0, 0);
    lCan = label("lCan", 12);
    lCan->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lCan->setProperty("isError", true);
    inputBox = new QWidget;
    inputBox->setObjectName("inputBox");
    inputBox->setAttribute(Qt::WA_StyledBackground, true);
    inputBox->setMinimumSize(50, 33);
    GuiScaler::rememberHeight(inputBox, 33);
    inputBox->setProperty("is_error", "false");
    auto* inputRow = new QHBoxLayout(inputBox);
    inputRow->setSpacing(0);
    inputRow->setContentsMargins(0, 0, 0, 0);
    inpCan = new QLineEdit;
    inpCan->setObjectName("inpCan");
    inpCan->setFont(poppins(16, QFont::Bold));
    inpCan->setMinimumHeight(26);
    inpCan->setFocusPolicy(Qt::TabFocus);
    // Together with the password echo mode this keeps the field's copy and paste menu from opening
    // over the digits.
    inpCan->setContextMenuPolicy(Qt::NoContextMenu);
    inpCan->setLayoutDirection(Qt::LeftToRight);
    inpCan->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                                Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
    // Six characters is the full length of a CAN here. inputValidator tests for more than 5 and
    // setVerifyEnabled for exactly 6, so a change of this limit has to be made in those places
    // too.
    inpCan->setMaxLength(6);
    inpCan->setEchoMode(QLineEdit::Password);
    inpCan->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    inpCan->setProperty("is_error", "false");
    inputRow->addWidget(inpCan);
    // The error and the notes stand in a label of their own under the field: never over
    // the digits, wrapped when a translation is longer than the line, and its line is
    // kept while it is empty, so the page does not jump when an error comes.
    lLog = label("lLog", 10, QFont::Light);
    lLog->setTextFormat(Qt::PlainText);  // notes from the bus are shown as they are
    lLog->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lLog->setWordWrap(true);
    lLog->setFocusPolicy(Qt::NoFocus);
    lLog->setProperty("is_error", true);
    QSizePolicy keep = lLog->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    lLog->setSizePolicy(keep);
    checkRemember = new QCheckBox;
    checkRemember->setObjectName("checkRemember");
    checkRemember->setFont(poppins(11));
    checkRemember->setChecked(true);
    checkRemember->setCursor(Qt::PointingHandCursor);
    checkRemember->setFocusPolicy(Qt::TabFocus);
    lcard = label("lcard", 10);
    lcard->setPixmap(QIcon(":/images/cards/card_default.svg").pixmap(86, 54));
    lcard->setProperty("sizeBeforeScaling", QSize(86, 54));
    lcard->setScaledContents(true);
    lCanDesc = label("lCanDesc", 10);
    lCanDesc->setTextFormat(Qt::AutoText);
    lCanDesc->setFocusPolicy(Qt::NoFocus);
    description = centredRow("description", {lcard, lCanDesc}, 18);
    bPassVerify = button("bPassVerify", QSize(118, 40));
    bPassVerify->setFont(poppins(14));
    // The button starts disabled; inputValidator enables it once the field is full and a reader is
    // known.
    bPassVerify->setEnabled(false);
    bPassVerify->setDefault(true);
    bPassVerify->setAutoDefault(false);
    bPassVerifyCancel = button("bPassVerifyCancel", QSize(118, 40));
    bPassVerifyCancel->setFont(poppins(14));
    bPassVerifyCancel->setAutoDefault(true);
    bPassVerifyCancel->setCheckable(false);
    unused = new QWidget;
    unused->setObjectName("unused");
    unused->setMaximumSize(200, 50);
    buttons = centredRow("buttons", {bPassVerify, bPassVerifyCancel, unused}, 25);
    home->addWidget(lCan);
    home->addWidget(inputBox);
    home->addWidget(lLog);
    home->addWidget(checkRemember);
    home->addStretch();
    home->addWidget(description);
    home->addStretch();
    home->addWidget(buttons);
    home->addStretch();

    auto* pageLoading = new QWidget;
    pageLoading->setObjectName("pageLoading");
    auto* loading = new QVBoxLayout(pageLoading);
    loading->setContentsMargins(11, 11, 11, 11);
    loaderLabel = label("loaderLabel", 10);
    loaderLabel->setAlignment(Qt::AlignCenter);
    loaderLabel->setMinimumSize(128, 128);
    loaderLabel->setProperty("sizeBeforeScaling", QSize(128, 128));
    lLoading = label("lLoading", 17, QFont::DemiBold);
    lLoading->setAlignment(Qt::AlignCenter);
    lLoading->setWordWrap(true);
    lLoadingDesc = label("lLoadingDesc", 17);
    // Notes given to log land in this label while the loading page is up, so markup in them is
    // shown as text and not interpreted.
    lLoadingDesc->setTextFormat(Qt::PlainText);
    lLoadingDesc->setAlignment(Qt::AlignCenter);
    lLoadingDesc->setWordWrap(true);
    loading->addStretch();
    loading->addWidget(centredRow("loadingBox", {loaderLabel}, 0));
    loading->addStretch();
    loading->addWidget(lLoading);
    loading->addWidget(lLoadingDesc);
    loading->addStretch();

    auto* ctkError = new QWidget;
    ctkError->setObjectName("ctkError");
    auto* err = new QVBoxLayout(ctkError);
    err->setContentsMargins(11, 11, 11, 11);
    lchange_card = label("lchange_card", 10);
    lchange_card->setAlignment(Qt::AlignCenter);
    lchange_card->setPixmap(QIcon(":/images/change_card.svg").pixmap(96, 64));
    lCtkError = label("lCtkError", 12, QFont::Bold);
    lCtkError->setMinimumHeight(50);
    lCtkError->setAlignment(Qt::AlignCenter);
    lCtkError->setWordWrap(true);
    lCtkError->setStyleSheet("#lCtkError { color: #2b9eeb; background: transparent; }");
    err->addStretch();
    err->addWidget(lchange_card);
    err->addWidget(lCtkError);
    err->addStretch();

    // The order of these three calls gives the pages their indexes 0, 1 and 2. kHome, kLoading and
    // kCtkError are used as those indexes, so a page inserted or moved here needs the constants
    // changed with it.
    pager->addWidget(pageHome);
    pager->addWidget(pageLoading);
    pager->addWidget(ctkError);

    footer = new QWidget;
    footer->setObjectName("footer");
    footer->setAttribute(Qt::WA_StyledBackground, true);
    footer->setMinimumHeight(38);
    GuiScaler::rememberHeight(footer, 38);
    auto* foot = new QHBoxLayout(footer);
    foot->setContentsMargins(0, 0, 0, 0);
    lReaderDesc = label("lReaderDesc", 12);
    lReaderDesc->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lReaderDesc->setFocusPolicy(Qt::NoFocus);
    lCurrReader = label("lCurrReader", 12, QFont::Bold);
    // A reader name containing markup is displayed literally.
    lCurrReader->setTextFormat(Qt::PlainText);
    lCurrReader->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Elided to its room (repaintReaderName): it never pushes the version out, and it is
    // elided again whenever that room changes (the footer's other texts grow with the
    // scale once their style is applied).
    lCurrReader->setMinimumWidth(1);
    lCurrReader->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lCurrReader->installEventFilter(this);
    lVersion = label("lVersion", 12);
    lVersion->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lVersion->setFocusPolicy(Qt::NoFocus);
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

// Sets the texts in the current language. It runs at the end of buildForm and again on each
// LanguageChange event, so it may rely only on widgets that buildForm has made and must give the
// same result when repeated.
void Window::retranslate()
{
    setWindowTitle(QCoreApplication::translate("Window", "Odblokuj kartę"));
    setAccessibleName(QCoreApplication::translate("Window", "Aplikacja odblokuj kartę"));
    lTitle->setText("Kelvanor Manager");
    bclose->setAccessibleDescription(QCoreApplication::translate("Window", "zamknij aplikację"));
    lCan->setText(QCoreApplication::translate("Window", "Aby odczytać kartę wprowadź numer CAN"));
    inpCan->setAccessibleName(QCoreApplication::translate("Window", "wprowadź numer kan"));
    inpCan->setAccessibleDescription(QCoreApplication::translate("Window", "sześć cyfr"));
    inpCan->setPlaceholderText(QCoreApplication::translate("Window", "CAN"));
    checkRemember->setText(QCoreApplication::translate("Window", "Zapamiętaj na tym komputerze"));
    checkRemember->setAccessibleName(QCoreApplication::translate("Window", "nie wymagane"));
    checkRemember->setAccessibleDescription(
        QCoreApplication::translate("Window", "Zapamiętaj wprowadzony numer kan na tym komputerze"));
    lCanDesc->setText(QCoreApplication::translate(
        "Window",
        "<p style=\"line-height:16px\">Numer CAN to 6-cyfrowy <br/>kod nadrukowany <br/>na Twojej karcie.</p>"));
    lCanDesc->setAccessibleName(QCoreApplication::translate(
        "Window", "KAN (Card Access Number) to sześciocyfrowy numer nadrukowany na twojej karcie"));
    bPassVerify->setText(QCoreApplication::translate("Window", "Dalej"));
    bPassVerifyCancel->setText(QCoreApplication::translate("Window", "Anuluj"));
    lLoading->setText(QCoreApplication::translate("Window", "Nie zdejmuj karty z czytnika."));
    lLoadingDesc->setText(QCoreApplication::translate("Window", "Weryfikowanie numeru CAN."));
    // The text is built from hostTakenName, so an error page that names a host keeps that name
    // when the language changes.
    lCtkError->setText(ctkErrorText());
    lReaderDesc->setText(QCoreApplication::translate("Window", "Czytnik: "));
    // Only the placeholder is translated. The name of a connected reader must not be overwritten
    // here.
    if (readerFullName.isEmpty())
        lCurrReader->setText(QCoreApplication::translate("Window", "brak podłączonego czytnika"));
    lVersion->setText(
        QCoreApplication::translate("Window", "Wersja: <b>%1</b>").arg(QCoreApplication::applicationVersion()));
}

// Applies the stylesheet, close icon and image directory of the current theme. On the first call,
// from initUi, the scaler does not exist yet and is given the directory through its constructor
// just afterwards; on later calls from reloadTheme it is updated here.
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
    GuiBase::frameless(this, mainFrame, kFormSize);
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
    // Fewer than six digits are an unfinished input to the validator, so typing goes on, while
    // other characters are refused. With a validator set, QLineEdit emits returnPressed only for
    // acceptable input, so "12345" and Return submits nothing and "123456" does.
    inpCan->setValidator(new QRegularExpressionValidator(QRegularExpression("\\d{6}"), this));
    connect(inpCan, &QLineEdit::textChanged, this, &Window::inputValidator);
    connect(inpCan, &QLineEdit::returnPressed, this, [this] {
        if (flow) flow->submitCanForm();
    });
    // The clicked signal comes from the user's action and not from setChecked, so the state set by
    // setRemember is not reported back to the flow as a choice.
    connect(checkRemember, &QCheckBox::clicked, this, [this](bool checked) {
        if (flow) flow->setSaveCan(checked, true);
    });
    // Brings the button in line with the field and the reader as they are now, since the
    // textChanged connection only covers later edits.
    inputValidator();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Window::guiScale);
    cursorRest.setSingleShot(true);
    cursorRest.setInterval(kCursorRestMs);
    connect(&cursorRest, &QTimer::timeout, this, &Window::restCursor);
    inpCan->installEventFilter(this);
}

// Ends the rest state of the cursor. A restedFlashTime of 0 or more is the application's saved
// flash time and is put back; -1 means nothing is saved, so a second call restores nothing. With
// restLater the single-shot timer starts over, so the cursor rests only after kCursorRestMs
// without another wake-up.
void Window::wakeCursor(bool restLater)
{
    if (restedFlashTime >= 0) {
        QApplication::setCursorFlashTime(restedFlashTime);
        restedFlashTime = -1;
    }
    if (restLater)
        cursorRest.start();
    else
        cursorRest.stop();
}

void Window::restCursor()
{
    // The flash time is the application's; this window's field is its only text field.
    const int flash = QApplication::cursorFlashTime();
    // Does nothing when a value is already saved, because the current one would then be this
    // window's own 0 and would replace the real one. A flash time of 0 or less means the cursor
    // does not blink anyway, and a hidden window leaves the setting alone.
    if (restedFlashTime >= 0 || flash <= 0 || !isVisible()) return;
    restedFlashTime = flash;
    QApplication::setCursorFlashTime(0);  // the field keeps its cursor shown
}

// Can still return null when no screen is present, so callers test the result.
QScreen* Window::placementScreen() const
{
    QScreen* own = screen();
    return own != nullptr ? own : QGuiApplication::primaryScreen();
}

// Scales the whole form for a DPI value and then sizes and places the window. The order matters:
// the factor is set and lowered before any widget uses it, the widgets come before the window that
// follows the frame's size, and the window has its final size before it is centred. Without the
// scaler from initUi it does nothing.
void Window::guiScale(qreal dpi)
{
    if (!scaler) return;
    scaler->setDpi(dpi);
    // The window stays inside the available area of its screen: a factor that would
    // make it larger is lowered until it fits, below the form's own size when the
    // screen is that small in logical pixels (a high-density screen of few pixels). The
    // whole form shrinks alike, fonts with it, so every row keeps its room.
    if (QScreen* s = placementScreen()) {
        const QRect area = s->availableGeometry();
        const QMargins m = contentsMargins();
        // The smaller of the two ratios decides. An area with room for 0.8 of the form's width and
        // 1.2 of its height passes 0.8, so the width fits and the height has room to spare.
        scaler->lowerToFit(qMin(double(area.width() - m.left() - m.right()) / kFormSize.width(),
                                double(area.height() - m.top() - m.bottom()) / kFormSize.height()));
    }
    if (loader) {
        // The loader is square with a base side of 128, so a factor of 1.25 gives 160.
        const int side = qRound(scaler->factor() * 128);
        loader->resize(QSize(side, side));
    }
    scaler->sizes({mainFrame, bPassVerify, lcard, bclose, loaderLabel});
    scaler->heights({top, footer});
    scaler->svgOne(lcard, "cards/card_default.svg");
    scaler->svg({lchange_card, bclose});
    scaler->margins({mainFrame, pageHome});
    scaler->spacing({pageHome, description});
    scaler->font(".QLabel",
                 {lTitle, lCan, lCanDesc, lReaderDesc, lCurrReader, lVersion, lLoading, lLoadingDesc, lCtkError});
    scaler->font("#lLog", {lLog});
    scaler->font("#checkRemember", {checkRemember});
    scaler->font("#bPassVerify", {bPassVerify});
    scaler->heights({inputBox});
    scaler->spacing({buttons});
    scaler->sizes({bPassVerifyCancel});
    scaler->font("#bPassVerifyCancel", {bPassVerifyCancel});
    scaler->css(inpCan, "#inpCan {font-size:%1px}", 16, 16);
    scaler->css(inpCan, "#inpCan[text=\"\"] {font-size:%1px}", 12, 12);
    scaler->css(checkRemember, "#checkRemember::indicator{ width:%1px; height:%1px}", 12, 12);
    scaler->css(checkRemember, "#checkRemember::indicator:unchecked{ width:%1px; height:%1px}", 10, 10);
    // The window follows its frame, also back to a smaller size.
    // (the minimum the layout gave the window for the earlier size goes first)
    setMinimumSize(0, 0);
    const QMargins m = contentsMargins();
    resize(mainFrame->width() + m.left() + m.right(), mainFrame->height() + m.top() + m.bottom());
    // Placed once it has its size: centred in the available area of its screen. On a
    // screen smaller still than the smallest scale (a rare case), its top-left corner
    // stays inside, so the title bar to drag it by and the field are there.
    if (QScreen* s = placementScreen()) {
        const QRect area = s->availableGeometry();
        const QPoint at = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), area).topLeft();
        // When the window is larger than the area, centring gives a corner left of or above it.
        // For an area starting at 0 and a computed x of -40, qMax moves the window to x 0.
        move(qMax(at.x(), area.left()), qMax(at.y(), area.top()));
    }
    repaintReaderName();
    inpCan->setFocus(Qt::OtherFocusReason);
}

int Window::page() const
{
    return pager->currentIndex();
}

// Runs on each text change and whenever the reader changes. The field is polished again first
// because guiScale gives it a separate rule for an empty text. The button then needs more than 5
// characters, a reader name and, if there is a flow, its consent: "12345" leaves it disabled.
void Window::inputValidator()
{
    repolish(inpCan);
    const bool ok = inpCan->text().size() > 5 && !readerFullName.isEmpty() &&
                    (!flow || (flow->hasReader() && flow->verifyAllowed()));
    bPassVerify->setEnabled(ok);
}

// Asks only for a full field, not for a reader, and holds until the next inputValidator call sets
// the button anew.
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
        // The window is shown before it is scaled, because guiScale ends in repaintReaderName,
        // which returns early for a window that is not visible.
        show();
        guiScale(GuiBase::primaryLogicalDpi());
        activateWindow();
        inpCan->setFocusPolicy(Qt::WheelFocus);
        inpCan->setFocus(Qt::OtherFocusReason);
    }
    // A remembered CAN is filled in only when the field is empty, so digits already typed are
    // kept. It is selected, so typing replaces it at once.
    if (inpCan->text().isEmpty() && flow) {
        QByteArray can = flow->rememberedCan();
        inpCan->setText(QString::fromUtf8(can));
        // Overwrites the bytes of this array once the field has its own text; clearEnteredCan
        // deals with the field's copy.
        can.fill('\0');
        inpCan->selectAll();
        inpCan->setFocus(Qt::OtherFocusReason);
    }
    qDebug().noquote() << "current reader: " + readerFullName;
    // The reader's name as it is shown, its markup (which the footer shows as text) kept.
    lReaderDesc->setAccessibleName(
        Common::accessibleText(QCoreApplication::translate("Window", "Document został wykryty w czytniku")) + " " +
        readerShown);
    inputValidator();
    selectHomePage();
    if (raiseIt) activate();
}

void Window::guiHide()
{
    hide();
    wakeCursor(false);
}

void Window::activate()
{
    activateWindow();
    raise();
}

// Shows text under the field and marks the field as wrong. Going to the home page first also stops
// the loader, so this can be called directly from the loading page. The text becomes the field's
// accessible name before the field takes the focus.
void Window::setError(const QString& text)
{
    selectHomePage();
    lLog->setProperty("is_error", "true");
    lLog->setText(text);
    lLog->show();
    inputBox->setProperty("is_error", "true");
    repolish(inputBox);
    repolish(inpCan);  // the digits in the error colour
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
    // Away from the home page the note replaces the loading description. On the home page it goes
    // to the label that setError also uses, so a note takes the place of an error and the error
    // marking of the box is removed.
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

QString Window::ctkErrorText() const
{
    if (!hostTakenName.isEmpty())
        return QCoreApplication::translate("Window",
                                           "Inny program zajął nazwę hosta tokenów w sesji (%1).<br/>Nie można "
                                           "odczytać karty.")
            .arg(hostTakenName);
    return QCoreApplication::translate("Window",
                                       "Połączenie nieudane, <br/>spróbuj ponownie przyłożyć kartę do czytnika");
}

void Window::showPageCtkError()
{
    if (loader) loader->stop();
    // A plain connection error must not show a host name left from an earlier one, so the name is
    // cleared before the text is built.
    hostTakenName.clear();
    lCtkError->setText(ctkErrorText());
    pager->setCurrentIndex(kCtkError);
}

void Window::showPageHostTaken(const QString& heldName)
{
    // This has to come first: it clears hostTakenName, so a name stored before the call would be
    // lost. The text is then built a second time with the name in it.
    showPageCtkError();
    hostTakenName = heldName;
    lCtkError->setText(ctkErrorText());
}

void Window::showProgressPage(const QString& title, const QString& description)
{
    if (loader) loader->start();
    pager->setCurrentIndex(kLoading);
    lLoading->setText(title);
    lLoadingDesc->setText(description);
    QString accessible = Common::accessibleText(title + " " + description).replace('.', ' ');
    // A description ending in "numeru CAN." is announced as "numeru KAN", with the full stop
    // turned into a space. The leading space in the pattern means a CAN at the very start of the
    // text stays as it is.
    lLoadingDesc->setAccessibleName(accessible.replace(" CAN", " KAN"));
    lLoadingDesc->setFocus(Qt::OtherFocusReason);
}

// An empty fullName means no reader: text is shown in its place, there is no tool tip and the
// verify button is disabled. Both name fields are set before repaintReaderName and inputValidator,
// which read them.
void Window::setReader(const QString& fullName, const QString& text)
{
    readerFullName = fullName;
    readerShown = kelvanor::security::shownText(fullName);
    // Qt takes a tool tip that looks like markup as rich text: the name is escaped. It shows
    // on one line, as it is written (Qt wraps a rich tool tip at its spaces).
    lCurrReader->setToolTip(
        fullName.isEmpty() ? QString() : "<p style=\"white-space:pre\">" + readerShown.toHtmlEscaped() + "</p>");
    // The whole name is set here and shortened by the next call if the window is visible.
    // Otherwise that waits for guiScale or a resize of the label.
    lCurrReader->setText(fullName.isEmpty() ? text : readerShown);
    repaintReaderName();
    inputValidator();
}

void Window::repaintReaderName()
{
    if (!isVisible() || readerFullName.isEmpty()) return;
    // Shortens from the full shown name each time, so a label that grows gets its text back. A
    // width of 120 leaves 100 pixels for the name. The label's horizontal size policy ignores its
    // text, so the new text does not change its width and set off another resize.
    lCurrReader->setText(lCurrReader->fontMetrics().elidedText(readerShown, Qt::ElideRight, lCurrReader->width() - 20));
}

QByteArray Window::enteredCan() const
{
    // The result is a separate copy in a new buffer. clearEnteredCan does not reach it, so the
    // caller has to wipe it.
    return inpCan->text().toUtf8();
}

void Window::setEnteredCan(const QByteArray& can)
{
    inpCan->setText(QString::fromUtf8(can));
}

void Window::clearEnteredCan()
{
    // The copy shares the input's characters: they are overwritten where they lie,
    // then the input is emptied (which also drops its undo steps).
    QString text = inpCan->text();
    // constData is used because data() would detach and the wipe would then hit a private copy,
    // leaving the field's characters in memory. Static string data may be read-only and is
    // skipped. Each character takes two bytes, so six digits mean 12 bytes.
    if (!text.isEmpty() && !text.data_ptr()->ref.isStatic())
        OPENSSL_cleanse(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
    inpCan->setText(QString());
}

bool Window::rememberChecked() const
{
    // isHidden is true only when the box itself was hidden, not when another page covers it. The
    // answer therefore stays right while the loading page is up, where isVisible would give false.
    return !checkRemember->isHidden() && checkRemember->isEnabled() && checkRemember->isChecked();
}

void Window::setRemember(bool visible, bool checked, bool available)
{
    checkRemember->setVisible(visible);
    // Without a password store the box is shown unchecked as well as disabled, whatever checked
    // says.
    checkRemember->setChecked(checked && available);
    checkRemember->setEnabled(available);
    checkRemember->setToolTip(
        available
            ? QString()
            : QCoreApplication::translate("Window", "Brak magazynu haseł w sesji: numer CAN nie zostanie zapamiętany"));
}

void Window::reloadTheme()
{
    StyleTheme::instance()->readTheme();
    applyTheme();
}

// Ends the event loop with exit code 0; the window is hidden first, so it is gone while the
// program winds down.
void Window::quitApp()
{
    hide();
    QCoreApplication::exit(0);
}

bool Window::eventFilter(QObject* watched, QEvent* event)
{
    // Focus, keys, mouse presses and input method events in the field wake the cursor and restart
    // its rest timer. The event is not consumed and still reaches the field.
    if (watched == inpCan) {
        switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::KeyPress:
            case QEvent::MouseButtonPress:
            case QEvent::InputMethod: wakeCursor(); break;
            default: break;
        }
    }
    if (watched == lCurrReader && event->type() == QEvent::Resize) repaintReaderName();
    return QMainWindow::eventFilter(watched, event);
}

void Window::mousePressEvent(QMouseEvent* event)
{
    // Kept in window coordinates for mouseMoveEvent, which uses it both to find the widget that
    // was pressed and as the grip point of the drag.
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
    // Only a press on the title bar or its label drags the window; presses elsewhere in the form
    // are ignored.
    if (!child || (child->objectName() != "top" && child->objectName() != "lTitle")) return;
    // Keeps the grabbed point under the pointer: pressed at (20, 10) with the pointer now at (520,
    // 310), the window's corner goes to (500, 300).
    const QPoint target = event->globalPos() - pressPos;
    if (qAbs(target.x()) > 9999 || qAbs(target.y()) > 9999) return;
    move(target);
}

void Window::changeEvent(QEvent* event)
{
    // A translator installed or removed (the language message): the texts at once.
    if (event->type() == QEvent::LanguageChange) retranslate();
    // A window that becomes active again starts with a blinking cursor and a fresh rest period.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) wakeCursor();
    // On being minimised the window gets a centred position on the first screen, at its current
    // size.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (!screens.isEmpty())
            setGeometry(
                QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screens.first()->availableGeometry()));
    }
    QMainWindow::changeEvent(event);
}
