/*
 * Builds the browser integration form, hands its pages to a pop-up and carries the user's answer
 * to the integrator and the settings store. The constructor creates form, pop-up and scaler;
 * attach() must supply the integrator before run(), which returns false without one. run() refills
 * the check boxes, then sizes and scales the pager. From there a click leads either to
 * integrateApps(), which submits the boxes and turns to the result page, or to skipIntegrate(),
 * which closes the pop-up. Both end up in storeAnswer(). Resolution and language changes rework
 * the same widgets in place.
 */
#include "browser_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

#include "app.h"
#include "gui_scaler.h"
#include "integrator.h"
#include "popup.h"
#include "settings.h"
#include "style_theme.h"

// Q_INIT_RESOURCE names a global function: it has to be called outside a namespace.
static void initBrowserResources()
{
    // Qt needs this explicit call where resources are linked from a static library, as the linker
    // can drop their automatic registration. The constructor makes it before the form is built.
    Q_INIT_RESOURCE(monitor_browser);
    Q_INIT_RESOURCE(monitor_browser_i18n);
}

namespace {

QFont poppins()
{
    QFont font("Poppins");
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QLabel* newLabel(QWidget* parent, const char* name, const QString& style, bool wordWrap)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setStyleSheet(style);
    label->setWordWrap(wordWrap);
    return label;
}

QPushButton* newButton(QWidget* parent, const char* name, const QString& background)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    // Equal minimum and maximum fix the size at 130 x 30; a caller wanting a flexible button has
    // to set both limits again, as setupUi does for bCloseInfo.
    button->setMinimumSize(130, 30);
    button->setMaximumSize(130, 30);
    button->setStyleSheet(QString("QPushButton{background:%1;color:white;border:none;border-radius:6px;"
                                  "font-family:Poppins;font-size:12px;font-weight:bold}"
                                  "QPushButton:hover{background:#4C5358}"
                                  "QPushButton:disabled{color:#98A0A7;background:#D3D3D3}")
                              .arg(background));
    return button;
}

QSpacerItem* horizontalSpacer()
{
    // The layout that receives the item owns it. 40 is only the preferred width: Expanding lets
    // the spacer take a share of the free space.
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

}  // namespace

void Ui::browserDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName("browserDialog");
    dialog->resize(320, 287);
    verticalLayout_3 = new QVBoxLayout(dialog);
    verticalLayout_3->setObjectName("verticalLayout_3");
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);

    pager = new QStackedWidget(dialog);
    pager->setObjectName("pager");
    // These limits hold only until the first run(), whose setFixedSize replaces both.
    pager->setMinimumSize(320, 180);
    pager->setMaximumSize(898, 507);
    pager->setFont(poppins());

    // Created without a parent: pager->addWidget below takes ownership. The pages' order matters,
    // because run() and integrateApps() select them by number: 0 for the prompt, 1 for the result.
    pageHome = new QWidget();
    pageHome->setObjectName("pageHome");
    pageHome->setStyleSheet(
        "QWidget{font-size:12px;font-family:Poppins;background:transparent;color:#4C5358}"
        "QLabel{font-size:11px;color:red}"
        "QCheckBox::indicator:checked{image:url(:/images/check_on_light_il.svg)}"
        "QCheckBox::indicator:unchecked{image:url(:/images/checkbox_il.svg)}");
    verticalLayout_2 = new QVBoxLayout(pageHome);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSpacing(10);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    frameTop = new QFrame(pageHome);
    frameTop->setObjectName("frameTop");
    frameTop->setStyleSheet("QFrame#frameTop{background:transparent;border:none}");
    verticalLayout = new QVBoxLayout(frameTop);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(10);
    verticalLayout->setContentsMargins(0, 1, 8, 1);
    label = newLabel(frameTop, "label", "QLabel{font-size:13px;font-weight:bold;color:black}", false);
    lDesc = newLabel(frameTop, "lDesc", "QLabel{font-size:11px;color:black}", true);
    lDesc2 = newLabel(frameTop, "lDesc2", "QLabel{font-size:13px;color:black}", false);
    lDesc2->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(label);
    verticalLayout->addWidget(lDesc);
    verticalLayout->addWidget(lDesc2);
    verticalLayout_2->addWidget(frameTop);

    layoutChecks = new QVBoxLayout();
    layoutChecks->setObjectName("layoutChecks");
    // Holds only until the first guiScale(), which sets the spacing from a base of 10.
    layoutChecks->setSpacing(7);
    verticalLayout_2->addLayout(layoutChecks);
    // Below the boxes, not among them: the integrator empties layoutChecks on every run.
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    lDesc3 = newLabel(pageHome, "lDesc3", "QLabel{font-size:11px;color:black}", true);
    verticalLayout_2->addWidget(lDesc3);

    layoutBottom = new QWidget(pageHome);
    layoutBottom->setObjectName("layoutBottom");
    layoutBottom->setStyleSheet("QWidget#layoutBottom{background:transparent}");
    horizontalLayout = new QHBoxLayout(layoutBottom);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(0);
    // Only the side margins become 15; top and bottom keep what the layout had.
    const QMargins bottom = horizontalLayout->contentsMargins();
    horizontalLayout->setContentsMargins(15, bottom.top(), 15, bottom.bottom());
    bUstaw = newButton(layoutBottom, "bUstaw", "#6c7276");
    bSkip = newButton(layoutBottom, "bSkip", "#98A0A7");
    // Three like spacers, at both ends and between the buttons, share the spare width so that the
    // pair stays evenly spread.
    horizontalLayout->addItem(horizontalSpacer());
    horizontalLayout->addWidget(bUstaw);
    horizontalLayout->addItem(horizontalSpacer());
    horizontalLayout->addWidget(bSkip);
    horizontalLayout->addItem(horizontalSpacer());
    verticalLayout_2->addWidget(layoutBottom);
    pager->addWidget(pageHome);

    pageInfo = new QWidget();
    pageInfo->setObjectName("pageInfo");
    pageInfo->setStyleSheet("QWidget{color:rgb(76, 83, 88)}");
    verticalLayout_4 = new QVBoxLayout(pageInfo);
    verticalLayout_4->setObjectName("verticalLayout_4");
    lCloseDesc = newLabel(pageInfo, "lCloseDesc", "QLabel{font-size:13px;font-family:Poppins;color:black}", true);
    lCloseDesc->setAlignment(Qt::AlignCenter);
    // A link in the result text is opened by Qt through the desktop, with no slot needed here.
    lCloseDesc->setOpenExternalLinks(true);
    verticalLayout_4->addWidget(lCloseDesc);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    bCloseInfo = newButton(pageInfo, "bCloseInfo", "#98A0A7");
    // Lifts the fixed width newButton set: this button may shrink below 130 but not grow past it.
    bCloseInfo->setMinimumSize(0, 30);
    bCloseInfo->setMaximumSize(130, 30);
    horizontalLayout_2->addWidget(bCloseInfo);
    verticalLayout_4->addLayout(horizontalLayout_2);
    pager->addWidget(pageInfo);

    verticalLayout_3->addWidget(pager);
    // Has to follow the creation of all the widgets, since it dereferences their pointers.
    retranslateUi(dialog);
    pager->setCurrentIndex(0);
}

void Ui::browserDialog::retranslateUi(QDialog* dialog)
{
    // Looks texts up under "browserDialog", whereas tr() in the dialog class uses "BrowserDialog".
    // A text moved from one to the other loses its translation unless the catalogue entry moves
    // too.
    const auto tr = [](const char* text) { return QCoreApplication::translate("browserDialog", text); };
    dialog->setWindowTitle(tr("e-travik Integracja z przeglądarkami"));
    label->setText(tr("Integracja z przeglądarkami"));
    lDesc->setText(
        tr("Jeśli chcesz używać e-traviku korzystając z usług dostępnych przez internet zintegruj "
           "aplikację z przeglądarką internetową."));
    lDesc2->setText(tr("Używaj e-traviku w:"));
    lDesc3->setText(
        tr("Integracja jest dostępna w Ustawieniach aplikacji. Zawsze możesz ją zmienić.<br> Niektóre "
           "przeglądarki nie wymagają integracji - będziesz mógł w nich korzystać z e-traviku."));
    bUstaw->setText(tr("Ustaw"));
    bSkip->setText(tr("Pomiń"));
    lCloseDesc->setText(tr("INFORMACJA"));
    bCloseInfo->setText(tr("Zamknij"));
}

// ---------------------------------------------------------------- BrowserDialog

BrowserDialog::BrowserDialog() : GuiDialog(nullptr), ui(std::make_unique<Ui::browserDialog>())
{
    initBrowserResources();
    ui->setupUi(this);
    popupWindow = std::make_unique<Popup>(nullptr, QString());
    popupWindow->setTitle(tr("Integracja"));
    scaler = std::make_unique<GuiScaler>(QString());
    applyThemeColours();
    connect(popupWindow.get(), &Popup::logicalDotsPerInchChanged, this, &BrowserDialog::guiScale);
}

BrowserDialog::~BrowserDialog()
{
    qDebug() << "close browser dialog";
    // The boxes sit in a layout inside the pager, so they are removed while it still exists. The
    // integrator is called here and therefore has to outlive the dialog.
    if (integrator != nullptr) integrator->checksRemove(ui->layoutChecks);
    // The pager may sit in the pop-up's layout: it goes with the form, before the pop-up.
    delete ui->pager;
}

void BrowserDialog::attach(Integrator* integratorIn, Settings* settingsIn)
{
    integrator = integratorIn;
    settings = settingsIn;
}

QSize BrowserDialog::pagerSize(int browsers)
{
    // Three browsers give 226 + 25 * 3 = 301, so 380 x 301. One gives 251, less than the 259 used
    // for none, so the empty case is not the formula's value at zero.
    return {kPagerWidth, browsers < 1 ? kPagerHeightEmpty : kPagerHeightBase + kPagerHeightPerBrowser * browsers};
}

void BrowserDialog::applyThemeColours()
{
    // The form's colours are for a light frame; on the dark theme's frame its texts are white.
    if (StyleTheme::instance()->theme() != "dark") return;
    // Each of these labels has a style sheet of its own with a black text colour, which a rule on
    // the page would not override.
    for (QLabel* label : {ui->label, ui->lDesc, ui->lDesc2, ui->lDesc3, ui->lCloseDesc})
        GuiBase::appendStyleSheet(label, "QLabel{color:white}");
    // Set on the page, the rule also reaches the boxes that the integrator adds later.
    GuiBase::appendStyleSheet(ui->pageHome, "QCheckBox{color:white}");
}

void BrowserDialog::setProductText()
{
    // Replaces the text retranslateUi() gives lDesc3, so it has to be called after it. The product
    // name is appended outside the translated text, which must keep its trailing space.
    ui->lDesc3->setText(tr("Integracja jest dostępna w ustawieniach aplikacji. Zawsze możesz ją zmienić. Niektóre "
                           "przeglądarki nie wymagają integracji, będziesz mógł w nich korzystać z karty ") +
                        App::instance()->productName() + ".");
}

void BrowserDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) retranslate();
    GuiDialog::changeEvent(event);
}

void BrowserDialog::retranslate()
{
    // The result page keeps the integrator's result; only the success text is the prompt's.
    const bool resultShown = ui->pager->currentIndex() == 1;
    // Saved first because retranslateUi() puts "INFORMACJA" into this label.
    const QString result = ui->lCloseDesc->text();
    ui->retranslateUi(this);
    setProductText();
    popupWindow->setTitle(tr("Integracja"));
    // An empty resultText means success, so that message is translated afresh; other results
    // return in the language they were produced in. On the prompt page nothing is restored, as
    // integrateApps() overwrites the label anyway.
    if (resultShown)
        ui->lCloseDesc->setText(integrator != nullptr && integrator->resultText.isEmpty()
                                    ? tr("Ustawienia zostały pomyślnie zapisane")
                                    : result);
}

bool BrowserDialog::run(bool showAlways)
{
    qDebug() << "run";
    setProductText();
    if (integrator == nullptr) return false;
    // With showAlways the search is skipped, so the prompt is prepared even when there turns out
    // to be no browser to list.
    if (!showAlways && integrator->findApps() <= 0) return false;
    // The dialog can be run repeatedly; connecting again would make one click submit the boxes
    // twice.
    if (!connected) {
        connect(ui->bUstaw, &QPushButton::clicked, this, &BrowserDialog::integrateApps);
        connect(ui->bSkip, &QPushButton::clicked, this, &BrowserDialog::skipIntegrate);
        connect(ui->bCloseInfo, &QPushButton::clicked, popupWindow.get(), &Popup::close);
        connected = true;
    }
    for (QPushButton* button : {ui->bUstaw, ui->bSkip, ui->bCloseInfo}) Popup::addShadow(button, button);

    // An earlier run may have left the result page in front, and its boxes in the layout.
    ui->pager->setCurrentIndex(0);
    integrator->checksRemove(ui->layoutChecks);
    const int n = integrator->checksCreate(ui->layoutChecks, nullptr);
    // Without boxes there is nothing to submit, and only skipping remains.
    ui->bUstaw->setEnabled(n > 0);

    // The size of this run, also as the scaler's starting point (a run before had another).
    const QSize size = pagerSize(n);
    ui->pager->setProperty("sizeBeforeScaling", size);
    ui->pager->setFixedSize(size);
    popupWindow->setMainWidget(ui->pager, QSize());
    // Comes last because guiScale() handles the boxes present at that moment; any created
    // afterwards would keep unscaled fonts.
    guiScale(0);
    return true;
}

void BrowserDialog::integrateApps()
{
    // Clears the previous result, which would otherwise stand on the page while the boxes are
    // being submitted.
    ui->lCloseDesc->setText(QString());
    qDebug() << "loader show called";
    ui->pager->setCurrentIndex(1);
    // Hidden until the outcome is known, so the user is not offered "Zamknij" in mid-work.
    ui->bCloseInfo->hide();
    integrator->checksSubmit(ui->layoutChecks);
    // Stored whatever resultText says: a failed integration counts as an answer too.
    storeAnswer();
    qDebug() << "loader hide called";
    ui->bCloseInfo->show();
    ui->lCloseDesc->setText(integrator->resultText.isEmpty() ? tr("Ustawienia zostały pomyślnie zapisane")
                                                             : integrator->resultText);
}

void BrowserDialog::skipIntegrate()
{
    storeAnswer();
    popupWindow->close();
}

void BrowserDialog::storeAnswer()
{
    // Without a settings store the answer is dropped, and the buttons still work.
    if (settings == nullptr) return;
    settings->setValue("installVersion", QCoreApplication::applicationVersion());
    settings->sync();
}

void BrowserDialog::guiScale(qreal dpi)
{
    scaler->setDpi(dpi);
    const double f = scaler->factor();
    qDebug() << "scale" << f;
    const QList<QWidget*> labels{ui->label, ui->lDesc, ui->lDesc2, ui->lDesc3, ui->lCloseDesc};
    const QList<QWidget*> buttons{ui->bUstaw, ui->bSkip, ui->bCloseInfo};
    // A widget not yet shown may not have its style sheet's font applied; polishing first gives
    // the scaler the real font to work with.
    for (QWidget* w : labels + buttons) w->ensurePolished();
    scaler->font(".QLabel", labels);
    scaler->sizes(buttons);
    scaler->font(".QPushButton", buttons);
    scaler->spacing({ui->pageHome, ui->frameTop});
    // Truncated to whole pixels: a factor of 1.25 gives 12.5, hence 12.
    ui->layoutChecks->setSpacing(static_cast<int>(std::trunc(10 * f)));
    QList<QWidget*> boxes;
    // The boxes are gathered anew on each call, since run() replaces them. Layout items that hold
    // no widget are passed over.
    for (int i = 0; i < ui->layoutChecks->count(); ++i)
        if (QWidget* w = ui->layoutChecks->itemAt(i)->widget()) {
            w->ensurePolished();
            boxes << w;
        }
    scaler->font(".QCheckBox", boxes);
}
