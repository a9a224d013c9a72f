/*
 * Builds and shows a frameless message window that holds either a text with icon and buttons or a
 * widget supplied by the caller. Content is set first; show() then computes the unscaled frame,
 * centres the window and lets guiScale() enlarge it for the screen. exec() and the static message
 * functions add a modal loop and return the button chosen. The buttons, the header's cross,
 * reject() and closePopup() all record a result and end in finish(). Answers queued beforehand are
 * shared by all popups and taken one at a time as modal popups open.
 */
#include "popup.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMetaEnum>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <deque>

#include "anim_widget.h"
#include "common.h"
#include "gui_scaler.h"
#include "style_theme.h"

namespace {

const char kSettingsFile[] = ":/settings/popup.ini";
const char kPopupSheet[] = "styles-popup.css";

// First in, first out: answerNext() adds at the back and runAnswerSeam() takes from the front. As
// a local static, the queue is created on first use and outlives the single popups.
std::deque<int>& pendingAnswers()
{
    static std::deque<int> answers;
    return answers;
}

QFont poppins(int weight)
{
    QFont font(QStringLiteral("Poppins"));
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace

// ---------------------------------------------------------------- form

void Ui::Popup::setupUi(QDialog* dialog)
{
    // The dialog holds only mainFrame, which stacks the header, contentLayout and the footer. The
    // window is see-through, so what the user sees is mainFrame and the margin around it can carry
    // a shadow.
    if (dialog->objectName().isEmpty()) dialog->setObjectName("Popup");
    dialog->resize(337, 264);
    dialog->setStyleSheet("background:transparent");

    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout->setSizeConstraint(QLayout::SetMinimumSize);

    mainFrame = new QFrame(dialog);
    mainFrame->setObjectName("mainFrame");
    mainFrame->setFrameShape(QFrame::NoFrame);
    mainFrame->setFrameShadow(QFrame::Plain);
    mainFrame->setLineWidth(0);
    verticalLayout_2 = new QVBoxLayout(mainFrame);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    header = new QWidget(mainFrame);
    header->setObjectName("header");
    // Equal minimum and maximum fix the header's height, which show() adds to the content height
    // when it sizes the frame.
    header->setMinimumSize(0, ::Popup::kHeaderHeight);
    header->setMaximumSize(QWIDGETSIZE_MAX, ::Popup::kHeaderHeight);
    QFont headerFont;
    headerFont.setStyleStrategy(QFont::PreferAntialias);
    header->setFont(headerFont);
    header->setStyleSheet(".QWidget{margin:0;padding:0}");
    horizontalLayout_2 = new QHBoxLayout(header);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    // Only left and right are replaced; top and bottom keep what the widget style gave.
    const QMargins styled = horizontalLayout_2->contentsMargins();
    horizontalLayout_2->setContentsMargins(20, styled.top(), 0, styled.bottom());

    lMainTitle = new QLabel(header);
    lMainTitle->setObjectName("lMainTitle");
    lMainTitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QFont titleFont = poppins(QFont::Bold);
    titleFont.setItalic(false);
    lMainTitle->setFont(titleFont);
    lMainTitle->setTextFormat(Qt::AutoText);
    lMainTitle->setWordWrap(false);
    horizontalLayout_2->addWidget(lMainTitle);

    bClose = new QPushButton(header);
    bClose->setObjectName("bClose");
    // The Ignored policy disregards the button's size hint, so its width is bounded by the maximum
    // size below, which the constructor may change from the settings.
    bClose->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    bClose->setMinimumSize(0, 0);
    bClose->setMaximumSize(40, 40);
    bClose->setFont(poppins(QFont::Normal));
    bClose->setIconSize(QSize(15, 12));
    // Push buttons in a dialog are auto-default unless told otherwise; without this, Enter could
    // press the cross instead of a button of the footer.
    bClose->setAutoDefault(false);
    bClose->setDefault(false);
    bClose->setFlat(true);
    horizontalLayout_2->addWidget(bClose);
    verticalLayout_2->addWidget(header);

    contentLayout = new QVBoxLayout();
    contentLayout->setObjectName("contentLayout");
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(::Popup::kContentMargin, ::Popup::kContentMargin, ::Popup::kContentMargin,
                                      ::Popup::kContentMargin);
    textAndIconLayout = new QHBoxLayout();
    textAndIconLayout->setObjectName("textAndIconLayout");
    textAndIconLayout->setSpacing(0);
    const QMargins iconStyled = textAndIconLayout->contentsMargins();
    textAndIconLayout->setContentsMargins(5, iconStyled.top(), iconStyled.right(), iconStyled.bottom());

    lIcon = new QLabel(mainFrame);
    lIcon->setObjectName("lIcon");
    lIcon->setFixedSize(40, 40);
    lIcon->setFrameShape(QFrame::NoFrame);
    lIcon->setScaledContents(false);
    textAndIconLayout->addWidget(lIcon);
    // The spacer is kept as a member because guiScale() changes its width later.
    iconSpacer = new QSpacerItem(15, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    textAndIconLayout->addItem(iconSpacer);

    lText = new QLabel(mainFrame);
    lText->setObjectName("lText");
    lText->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Expanding);
    lText->setMinimumHeight(40);
    lText->setFont(poppins(QFont::Normal));
    lText->setStyleSheet(".QLabel {font-family:Poppins; font-size:12px}");
    lText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lText->setWordWrap(false);
    textAndIconLayout->addWidget(lText);
    contentLayout->addLayout(textAndIconLayout);

    lInformativeText = new QLabel(mainFrame);
    lInformativeText->setObjectName("lInformativeText");
    lInformativeText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    lInformativeText->setFont(QFont(QStringLiteral("Poppins")));
    lInformativeText->setStyleSheet(
        "QLabel{\nfont-size: 11px;\nfont-family:Poppins;\n/*font-weight: bold;*/\n\n"
        "background: transparent;\ncolor: #4C5358;\nmargin-top: 0 px;\n}");
    lInformativeText->setTextFormat(Qt::AutoText);
    lInformativeText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lInformativeText->setWordWrap(true);
    // The text row is item 0 of contentLayout and this label item 1. setMainWidget() counts on
    // that and uses item 2, so a new item here would break it.
    contentLayout->addWidget(lInformativeText);
    verticalLayout_2->addLayout(contentLayout);

    footer = new QFrame(mainFrame);
    footer->setObjectName("footer");
    footer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    footer->setMaximumHeight(60);
    footer->setFrameShape(QFrame::NoFrame);
    footer->setFrameShadow(QFrame::Raised);
    horizontalLayout = new QHBoxLayout(footer);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(30);
    horizontalLayout->setContentsMargins(30, 5, 30, 15);
    buttonBox = new QDialogButtonBox(footer);
    buttonBox->setObjectName("buttonBox");
    // These buttons stand until setButtons() or setText() replaces them.
    buttonBox->setStandardButtons(QDialogButtonBox::Save | QDialogButtonBox::Close);
    buttonBox->setCenterButtons(true);
    horizontalLayout->addWidget(buttonBox);
    verticalLayout_2->addWidget(footer);

    verticalLayout->addWidget(mainFrame);
    // Comes last because it writes into the widgets created above.
    retranslateUi(dialog);
}

void Ui::Popup::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("Popup", "e-travik"));
    mainFrame->setProperty("theme", QCoreApplication::translate("Popup", "dark"));
    lMainTitle->setText(QCoreApplication::translate("Popup", "Kelvanor"));
    lText->setText(QCoreApplication::translate("Popup", "Jeden Dwa Trzy"));
    lInformativeText->setText(QCoreApplication::translate("Popup", "TempInformativeText"));
}

// ---------------------------------------------------------------- construction

Popup::Popup(QWidget* parent, const QString& title) : GuiDialog(parent), ui(new Ui::Popup)
{
    // The widgets must exist before anything below, since the title, theme, icon player and
    // settings all reach into ui.
    ui->setupUi(this);
    setTitle(title);
    setDragWidget(ui->mainFrame);
    loadTheme();
    iconPlayer = std::make_unique<AnimWidget>(ui->lIcon, QString());
    scaler = std::make_unique<GuiScaler>(QString());

    // Each setting is optional: a key missing from the file leaves the value that setupUi() chose.
    QSettings ini(kSettingsFile, QSettings::IniFormat);
    if (ini.contains("shadowButtons") && ini.value("shadowButtons").toBool()) setProperty("shadowButtons", true);
    if (ini.contains("bCloseSize")) {
        const int side = ini.value("bCloseSize").toInt();
        ui->bClose->setMaximumSize(side, side);
    }
    if (ini.contains("bCloseRightMargin")) {
        // The margins are read back first so that only the right one changes.
        QMargins m = ui->horizontalLayout_2->contentsMargins();
        m.setRight(ini.value("bCloseRightMargin").toInt());
        ui->horizontalLayout_2->setContentsMargins(m);
    }

    ui->bClose->setCursor(Qt::PointingHandCursor);
    connect(ui->bClose, &QPushButton::clicked, this, &Popup::buttonCloseClicked);
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, qOverload<QAbstractButton*>(&Popup::buttonClicked));
    // There may be no primary screen, in which case the popup is scaled only when shown.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Popup::guiScale);
    // The parent is known only as a QWidget, so the signal is looked up by name and connected by
    // string. A parent that declares closePopups() can close its popups at once; for others the
    // connection is skipped, which avoids a runtime warning.
    if (parent != nullptr && parent->metaObject()->indexOfSignal("closePopups()") >= 0)
        connect(parent, SIGNAL(closePopups()), this, SLOT(closePopup()));
}

Popup::~Popup()
{
    qDebug() << "popup destruct";
}

void Popup::setTitle(const QString& title)
{
    const QString product = QStringLiteral("Kelvanor Manager");
    // replace() changes the string in place, so it works on a copy. "{PRODUCT_NAME} - PIN" becomes
    // "Kelvanor Manager - PIN", and an empty title becomes the product name alone.
    ui->lMainTitle->setText(title.isEmpty() ? product : QString(title).replace("{PRODUCT_NAME}", product));
}

void Popup::loadTheme()
{
    styleTheme = StyleTheme::instance();
    const QString sheet = styleTheme->css(kPopupSheet);
    if (sheet.isEmpty()) return;
    // A sheet that does not parse is refused as a whole, and mainFrame keeps the look it had.
    if (!GuiBase::isStyleSheetValid(sheet)) {
        qDebug() << "css not applied, it does not parse:" << styleTheme->path(kPopupSheet);
        return;
    }
    ui->mainFrame->setStyleSheet(sheet);
}

// ---------------------------------------------------------------- content

void Popup::setIcon(const QString& file)
{
    // The flag follows the call and not the file: even an empty path makes show() and
    // contentSize() count the icon's space.
    hasIcon = true;
    iconPlayer->setFile(file);
}

void Popup::setButtons(Buttons buttons, Button defaultButton)
{
    hasButtons = true;
    // The old standard buttons are deleted and new ones made, so texts given through
    // setButtonText() must be set after this call.
    ui->buttonBox->setStandardButtons(buttons);
    const QList<QAbstractButton*> row = ui->buttonBox->buttons();
    for (QAbstractButton* b : row) {
        auto* push = qobject_cast<QPushButton*>(b);
        if (push == nullptr) continue;
        // A lone button is the default whatever defaultButton says. With Yes and No and a default
        // of Yes, only Yes gets it; if defaultButton is not in the row, this loop marks none.
        const bool isDefault = row.size() == 1 || ui->buttonBox->standardButton(b) == defaultButton;
        push->setAutoDefault(isDefault);
        push->setDefault(isDefault);
        push->setIcon(QIcon());  // the look is the theme's: no desktop icons on the buttons
        if (row.size() == 1) push->setCursor(Qt::PointingHandCursor);
    }
}

void Popup::setButtonText(Button button, const QString& text)
{
    if (QPushButton* b = ui->buttonBox->button(button)) b->setText(text);
}

void Popup::setMainText(const QString& text)
{
    ui->lText->setText(text);
    // The minimum must be set before adjustSize(), which then cannot make a short text narrower
    // than 170. contentSize() reads the resulting width.
    ui->lText->setMinimumWidth(170);
    ui->lText->adjustSize();
    ui->lText->setAccessibleName(Common::accessibleText(text));
}

void Popup::setInformativeText(const QString& text)
{
    ui->lInformativeText->setText(text);
    ui->lInformativeText->adjustSize();
    // Decides whether show() displays the label and whether contentSize() counts it, so an empty
    // text takes no room.
    hasInformative = !text.isEmpty();
}

void Popup::setText(const QString& cssClass, const QString& text, Buttons buttons)
{
    // Returns the popup to text mode: show() looks at mainWidget to choose between the two. The
    // widget is hidden but not deleted, and it keeps its place in the layout.
    if (mainWidget != nullptr) {
        mainWidget->hide();
        mainWidget = nullptr;
    }
    ui->lText->setProperty("cssClass", cssClass);
    // A changed property does not restyle a widget by itself; unpolish and polish make selectors
    // on cssClass apply again.
    ui->lText->style()->unpolish(ui->lText);
    ui->lText->style()->polish(ui->lText);
    setButtons(buttons, QDialogButtonBox::Yes);

    static const QString marker = QStringLiteral("<informative>");
    QString main = text;
    QString informative;
    // Splits at the first marker: "Saved<informative>In your home" has it at 5, so the main text
    // is "Saved" and the rest, from 5 + 13 = 18, is "In your home". Without a marker the whole
    // text is the main text.
    const int at = text.indexOf(marker);
    if (at >= 0) {
        informative = text.mid(at + marker.size());
        main = text.left(at);
    }
    setInformativeText(informative);
    // The paragraph tag makes the label take the text as rich text, so tags from the caller are
    // rendered and a literal "<" has to come escaped.
    setMainText("<p style='line-height:18px'>" + main + "</p>");
    // Replaces the flags set before, whereas setTextSelectable() adds to them.
    ui->lText->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

QString Popup::iconClass(Icon icon)
{
    // The enumerator's own name serves as the CSS class: Warning gives "Warning". Renaming an
    // enumerator therefore changes the class that style sheets must match. A value without a name
    // gives an empty class.
    const char* key = QMetaEnum::fromType<Icon>().valueToKey(icon);
    return key != nullptr ? QString::fromLatin1(key) : QString();
}

void Popup::setMessage(Icon icon, const QString& text, Buttons buttons)
{
    setMessage(iconClass(icon), iconFile(icon), text, buttons);
}

void Popup::setMessage(const QString& cssClass, const QString& icon, const QString& text, Buttons buttons)
{
    setIcon(icon);
    setText(cssClass, text, buttons);
}

void Popup::setInformation(const QString& text, Buttons buttons)
{
    setMessage(Information, text, buttons);
}

void Popup::setWarning(const QString& text, Buttons buttons)
{
    setMessage(Warning, text, buttons);
}

void Popup::setCritical(const QString& text, Buttons buttons)
{
    setMessage(Critical, text, buttons);
}

void Popup::setQuestion(const QString& text, Buttons buttons)
{
    setIcon(iconFile(Question));
    setText(QStringLiteral("Question"), text, buttons);
}

QString Popup::iconFile(Icon icon)
{
    switch (icon) {
        case Information:
        // Two drawings serve four kinds, so only the CSS class tells a question from an
        // information. Any other value has no picture.
        case Question: return QStringLiteral(":/images/popup-info.svg");
        case Warning:
        case Critical: return QStringLiteral(":/images/warning.svg");
        default: return QString();
    }
}

void Popup::appendTextStyleSheet(const QString& style)
{
    // Appending keeps the font rule from setupUi(), and an added rule of the same weight wins
    // because it comes later.
    ui->lText->setStyleSheet(ui->lText->styleSheet() + style);
}

void Popup::setTextSelectable()
{
    ui->lText->setTextInteractionFlags(ui->lText->textInteractionFlags() | Qt::TextSelectableByMouse);
}

void Popup::setTextWordWrap()
{
    ui->lText->setWordWrap(true);
}

void Popup::setOpenExternalLinks()
{
    ui->lText->setOpenExternalLinks(true);
}

void Popup::setMainWidget(QWidget* widget, const QSize& size)
{
    if (widget == nullptr) return;
    qDebug() << "setting up main widget " << widget->objectName();
    mainWidget = widget;
    // The given size counts only if both sides are positive; otherwise the widget keeps its
    // current size, which must then be set already.
    const bool given = size.width() > 0 && size.height() > 0;
    const int w = given ? size.width() : widget->width();
    const int h = given ? size.height() : widget->height();
    widget->setMinimumWidth(w);
    widget->setMaximumWidth(w);
    widget->setMinimumHeight(h);
    widget->setMaximumHeight(h);
    // Fewer than three items means that no main widget was ever added. Otherwise the one in the
    // third place is swapped, so there is only one at a time in the layout.
    if (ui->contentLayout->count() < 3) {
        ui->contentLayout->addWidget(widget);
    } else if (QWidget* third = ui->contentLayout->itemAt(2)->widget()) {
        // replaceWidget() hands the old layout item to the caller, who must delete it. That frees
        // the item only; the former widget itself lives on.
        delete ui->contentLayout->replaceWidget(third, widget, Qt::FindChildrenRecursively);
    }
    widget->setVisible(true);
    // Unlike setText(), this opens the window at once.
    show(w, h);
}

QSize Popup::contentSize()
{
    // Measures the labels as they are now, so texts, icon and buttons must be set before. A text
    // of 200 by 40 with a 40 by 40 icon gives 240 by 40; an informative text of 300 by 20 below it
    // makes that 300 by 60, before margins and buttons are added.
    int w = ui->lText->width();
    int h = ui->lText->height();
    if (hasIcon) {
        w += ui->lIcon->width() + ui->textAndIconLayout->spacing();
        h = qMax(h, ui->lIcon->height());
    }
    if (hasInformative) {
        w = qMax(w, ui->lInformativeText->width());
        h += ui->lInformativeText->height() + ui->contentLayout->spacing();
    }
    const QMargins m = ui->contentLayout->contentsMargins();
    w += m.left() + m.right();
    if (hasButtons) {
        ui->buttonBox->adjustSize();
        // The row of buttons lies under the text: it can widen the content but always adds its
        // full height.
        w = qMax(w, ui->buttonBox->width());
        h += ui->buttonBox->height() + m.top() + m.bottom();
    }
    return QSize(w, h);
}

void Popup::addShadow(QObject* owner, QWidget* widget)
{
    if (widget == nullptr) return;
    // setGraphicsEffect() takes over the effect and deletes the widget's former one, so repeated
    // calls do not pile up shadows.
    auto* effect = new QGraphicsDropShadowEffect(owner);
    effect->setBlurRadius(10);
    effect->setOffset(1, 1);
    widget->setGraphicsEffect(effect);
}

// ---------------------------------------------------------------- showing

void Popup::show(int w, int h)
{
    // A main widget replaces the whole message: text, icon and footer are hidden while one is set.
    const bool plain = mainWidget == nullptr;
    ui->footer->setVisible(plain && !ui->buttonBox->buttons().isEmpty());
    ui->lText->setVisible(plain);
    ui->lInformativeText->setVisible(plain && hasInformative);
    ui->lIcon->setVisible(plain && hasIcon);
    if (plain) {
        if (property("shadowButtons").toBool())
            for (QAbstractButton* b : ui->buttonBox->buttons()) addShadow(this, b);
        ui->lMainTitle->setFixedHeight(42);
    }

    const QVariant stored = ui->header->property("heightBeforeScaling");
    // When the property is set it is preferred to the current height, which an earlier guiScale()
    // may have enlarged; a second show() would otherwise start from a scaled header.
    const int hh = stored.isValid() ? stored.toInt() : ui->header->height();
    // The content gets its margin on both sides and the header on top. With a margin of 10 and a
    // header of 40, content of 200 by 100 needs a frame of 220 by 160.
    const QSize frame(w + 2 * kContentMargin, h + hh + 2 * kContentMargin);
    qDebug() << "show size:" << frame.width() << frame.height();
    ui->mainFrame->setMinimumSize(frame);
    ui->mainFrame->setMaximumSize(frame);
    // guiScale() reads this as the base when it works out how far the frame may grow.
    ui->mainFrame->setProperty("sizeBeforeScaling", frame);

    // Lifts the minimum left by an earlier layout, so that the window can also become smaller than
    // it was.
    setMinimumSize(0, 0);
    // This margin around the frame is the room in which its shadow is drawn.
    layout()->setContentsMargins(kFrameMargin, kFrameMargin, kFrameMargin, kFrameMargin);
    const QSize expected = frame + QSize(2 * kFrameMargin, 2 * kFrameMargin);
    resizeAndCenter(expected.width(), expected.height());
    if (size() != expected)
        qDebug() << "Resize window failed: " << size() << ", expected: " << expected << ", content size:" << w << "x"
                 << h;
    GuiBase::shadow(ui->mainFrame, kFrameMargin);

    const Qt::WindowFlags wanted = Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    // Changing the flags of a visible window hides it, so this is done only when one is missing,
    // and before QDialog::show().
    if ((windowFlags() & wanted) != wanted) setWindowFlags(windowFlags() | wanted);
    setAttribute(Qt::WA_TranslucentBackground);
    QDialog::show();
    bringToFront();
    ui->bClose->clearFocus();
    // Must follow QDialog::show(), since guiScale() does nothing while the popup is invisible.
    guiScale(GuiBase::primaryLogicalDpi());
    // Scaling grew the window from its top-left corner: centre it again at its
    // new size, or on a screen above 72 dpi it would hang off to the lower right.
    layout()->activate();
    if (size() != expected) resizeAndCenter(width(), height());
}

int Popup::exec(int w, int h)
{
    // Set before show(), because a change of modality has no effect on a window that is already
    // visible.
    setWindowModality(Qt::ApplicationModal);
    show(w, h);
    bringToFront();
    // Only schedules the answer; it is given once QDialog::exec() runs its event loop.
    runAnswerSeam();
    QDialog::exec();
    // buttonClicked() and closePopup() store the result before they close the dialog, so it is
    // ready when the loop ends.
    return resultButton;
}

void Popup::showAgain()
{
    // For a popup that was shown and hidden before: it keeps its size, place and scaling, which
    // show(w, h) would compute anew.
    QDialog::show();
    bringToFront();
    ui->bClose->clearFocus();
}

int Popup::message(Icon icon, QWidget* parent, const QString& title, const QString& text, const QSize& size,
                   Buttons buttons)
{
    // Lives on the stack: the popup and its widgets are gone when the call returns, and only the
    // button number is passed on.
    Popup popup(parent, QString());
    popup.setTitle(title);
    popup.setIcon(iconFile(icon));
    popup.setText(iconClass(icon), text, buttons);
    // A size counts only if both sides are positive. The wrappers below pass an empty QSize, so
    // their popups are measured, which needs the icon and text set above.
    const QSize content = size.width() > 0 && size.height() > 0 ? size : popup.contentSize();
    popup.ui->lText->setFocus();
    popup.setWindowModality(Qt::ApplicationModal);
    popup.show(content.width(), content.height());
    popup.bringToFront();
    popup.runAnswerSeam();
    // Calls the base class directly, because Popup::exec() takes a size and would lay out and show
    // the window a second time.
    popup.QDialog::exec();
    return popup.resultButton;
}

int Popup::information(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return message(Information, parent, title, text, QSize(), buttons);
}

int Popup::warning(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return message(Warning, parent, title, text, QSize(), buttons);
}

int Popup::critical(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return message(Critical, parent, title, text, QSize(), buttons);
}

int Popup::question(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return message(Question, parent, title, text, QSize(), buttons);
}

// ---------------------------------------------------------------- answers

void Popup::answerNext(int button)
{
    // Each modal opening takes one entry, so answers must be queued in the order in which the
    // popups will appear.
    pendingAnswers().push_back(button);
}

void Popup::clearAnswers()
{
    pendingAnswers().clear();
}

void Popup::runAnswerSeam()
{
    if (pendingAnswers().empty()) return;
    const int button = pendingAnswers().front();
    // Taken off now and not when the timer fires, so a popup opened in the meantime gets the next
    // answer and not the same one.
    pendingAnswers().pop_front();
    // A zero timer waits for the event loop. With this as its context, the call is dropped if the
    // popup is destroyed first.
    QTimer::singleShot(0, this, [this, button] { answer(button); });
}

void Popup::answer(int button)
{
    // Close can be answered even without such a button in the row: the cross in the header stands
    // for it. Real clicks are used so that the answer runs through the same signals as a user's.
    if (button == QDialogButtonBox::Close && ui->buttonBox->button(QDialogButtonBox::Close) == nullptr) {
        ui->bClose->click();
    } else if (QPushButton* b = ui->buttonBox->button(static_cast<Button>(button))) {
        b->click();
    } else {
        // An answer that is not on offer ends the popup as Close, so the modal loop does not wait
        // on.
        reject();
    }
}

void Popup::buttonClicked(QAbstractButton* button)
{
    buttonClicked(static_cast<int>(ui->buttonBox->standardButton(button)));
}

void Popup::buttonClicked(int button)
{
    // Stored before closeClicked() goes out, so that a slot which reads the result sees the new
    // value; the dialog closes last.
    resultButton = button;
    if (button == QDialogButtonBox::Close) emit closeClicked();
    finish(button);
}

void Popup::buttonCloseClicked()
{
    buttonClicked(static_cast<int>(QDialogButtonBox::Close));
}

void Popup::reject()
{
    // QDialog calls reject() for Escape and when the window is closed. Routing it here makes both
    // end with Close, and with closeClicked(), instead of the plain Rejected code.
    buttonCloseClicked();
}

void Popup::closePopup()
{
    qDebug() << "Close popup signal received";
    // Ignore lets the caller tell a popup closed by its parent from one the user closed.
    // closeClicked() is not emitted on this path.
    resultButton = QDialogButtonBox::Ignore;
    finish(resultButton);
}

void Popup::finish(int button)
{
    // The result code is the button's value and not Accepted, so listeners should use
    // finished(int): accepting Ok does not emit accepted().
    QDialog::done(button);
}

// ---------------------------------------------------------------- scaling

void Popup::guiScale(qreal dpi)
{
    // Nothing is lost by skipping a hidden popup, since show() scales again with the current
    // density.
    if (!isVisible()) return;
    // The order matters: the density sets the factor, lowerToFit() may then reduce it, and only
    // afterwards is it read for the sizes below.
    scaler->setDpi(dpi);
    // A small screen of high density: the frame grows only as far as the screen
    // has room for it, so its buttons stay on the screen.
    const QSize base = ui->mainFrame->property("sizeBeforeScaling").toSize();
    // The window handle exists only once the native window has been created; until then the
    // primary screen stands in.
    const QScreen* where = windowHandle() != nullptr ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    if (where != nullptr && base.width() > 0 && base.height() > 0) {
        // Example with a frame margin of 10: a room of 1000 by 700 and a frame of 400 by 300 give
        // 979 / 400 = 2.45 and 679 / 300 = 2.26, so the height sets the limit of 2.26.
        const QRect room = where->availableGeometry();
        // (A pixel kept back for the rounding of the scaled sizes.)
        const double fit = std::min(double(room.width() - 2 * kFrameMargin - 1) / base.width(),
                                    double(room.height() - 2 * kFrameMargin - 1) / base.height());
        if (scaler->lowerToFit(fit)) qDebug() << "scale capped to fit" << room.size();
    }
    const double f = scaler->factor();
    qDebug() << "scale" << f;

    scaler->sizes({ui->mainFrame});
    scaler->heights({ui->header});
    if (ui->footer->isVisible()) scaler->heights({ui->footer});
    scaler->margins({ui->header, ui->footer});
    scaler->sizes({ui->bClose});
    scaler->font(".QLabel", {ui->lMainTitle});

    // Computed from the constant each time, so repeated changes of density do not add up.
    // Truncation rounds down: a margin of 10 at 1.33 gives 13.
    const int m = static_cast<int>(std::trunc(kContentMargin * f));
    ui->contentLayout->setContentsMargins(m, m, m, m);

    if (mainWidget != nullptr) {
        scaler->sizes({mainWidget.data()});
        // Pins the widget to its scaled size, so that the layout neither stretches nor squeezes
        // it.
        mainWidget->setFixedSize(mainWidget->size());
    } else {
        scaler->font(".QLabel", {ui->lText});
        ui->iconSpacer->changeSize(m, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
        // A layout does not notice that a spacer item changed; without this the old gap would
        // stay.
        ui->textAndIconLayout->invalidate();
        if (hasIcon) {
            scaler->sizes({ui->lIcon});
            // Follows the label's new size, because the label does not scale its contents itself.
            iconPlayer->resize(ui->lIcon->size());
        }
        for (QAbstractButton* b : ui->buttonBox->buttons()) {
            if (!b->isVisible()) continue;
            scaler->sizes({b});
            scaler->font(".QPushButton", {b});
        }
    }
    // Sent last, so that listeners find the popup's own sizes already scaled.
    emit logicalDotsPerInchChanged(dpi);
}
