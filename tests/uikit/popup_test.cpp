// The pop-up dialog and its animated icon: the form, texts and the "<informative>"
// part, default buttons, the answers of every way out, sizes at 72 dpi and after
// rescaling, the content widget, the themes; AnimWidget's SVG and GIF paths.
#include <QApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

#include "anim_widget.h"
#include "common.h"
#include "popup.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"

namespace {

using Action = std::function<void(Popup*)>;

// Runs the action on the modal pop-up once its loop runs.
void whenShown(const Action& action)
{
    // The zero timer fires only once an event loop runs, which is inside the exec() the caller
    // starts next, so whenShown() has to come before exec(). The lambda holds its own copy of the
    // action, since the caller's temporary is gone by then; locals that the action captures by
    // reference must live until exec() returns. With no modal Popup up the action is dropped
    // silently, so a test that depends on it keeps a flag such as seen.
    QTimer::singleShot(0, [action] {
        auto* popup = qobject_cast<Popup*>(QApplication::activeModalWidget());
        if (popup != nullptr) action(popup);
    });
}

// Whether a timer of the SVG renderer's own runs (it would tick whether the picture is
// shown or not).
bool rendererTicks(const AnimWidget& anim)
{
    // Looks for active timers among the renderer's child objects; a timer that exists but is
    // stopped does not count.
    for (const QTimer* t : anim.svg()->renderer()->findChildren<QTimer*>())
        if (t->isActive()) return true;
    return false;
}

// A 1 × 1 GIF.
const QByteArray kGif =
    QByteArray::fromHex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");

}  // namespace

// A main window of an application: it can ask all its pop-ups to close.
class Owner : public QWidget {
    Q_OBJECT
signals:
    // Emitted while a pop-up with this window as parent runs its loop, it must end that exec()
    // with Ignore and without a closeClicked, as the last row of answers_data() states.
    void closePopups();
};

// Qt Test runs the private slots as tests in the order declared here; a slot ending in _data fills
// the rows for the test of the same name. The tests share the process-wide Settings and
// StyleTheme, so one that stores a theme takes it out again at its end.
class PopupTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { uikit::initResources(); }
    // Called after each test and each data row. An answer left in the queue would otherwise be
    // taken by the next pop-up that runs, in a test that expects a real click.
    void cleanup() { Popup::clearAnswers(); }

    void formAndSettings();
    void title_data();
    void title();
    void informativePart_data();
    void informativePart();
    void defaultButton_data();
    void defaultButton();
    void answers_data();
    void answers();
    void staticHelpersAnswerWhatWasPressed_data();
    void staticHelpersAnswerWhatWasPressed();
    void answerGivenInAdvance();
    void iconPlaceCountsEvenWithoutAnIcon();
    void sizeAt72AndRescaled();
    void contentWidgetTakesThePlaceOfTheMessage();
    void themeDrawsTheFrame_data();
    void themeDrawsTheFrame();

    void frameShadowLooksAsTheEffectDrewIt_data();
    void frameShadowLooksAsTheEffectDrewIt();
    void frameShadowIsMadeOncePerSize();

    void animatedIconSvg();
    void animatedIconGifThenSvg();
    void animatedIconOutlivesItsLabel();
    void animatedIconRunsOnlyWhileShown();
    void animatedGifPausesWhileNotShown();
};

void PopupTest::formAndSettings()
{
    Popup popup;
    QCOMPARE(popup.objectName(), QString("Popup"));
    struct Named {
        const char* name;
        const char* className;
    };
    for (const Named& n :
         {Named{"mainFrame", "QFrame"}, Named{"header", "QWidget"}, Named{"lMainTitle", "QLabel"},
          Named{"bClose", "QPushButton"}, Named{"lIcon", "QLabel"}, Named{"lText", "QLabel"},
          Named{"lInformativeText", "QLabel"}, Named{"footer", "QFrame"}, Named{"buttonBox", "QDialogButtonBox"}}) {
        auto* w = popup.findChild<QWidget*>(n.name);
        QVERIFY2(w != nullptr, n.name);
        // The exact class name is compared, so replacing a widget by a subclass of its own fails
        // here although findChild() would still find it.
        QCOMPARE(w->metaObject()->className(), n.className);
    }
    for (const char* name : {"verticalLayout", "verticalLayout_2", "horizontalLayout_2", "contentLayout",
                             "textAndIconLayout", "horizontalLayout"})
        QVERIFY2(popup.findChild<QLayout*>(name) != nullptr, name);

    // What follows is the state right after construction, before any message is set: the Save and
    // Close row and the three-word text are the form's own contents, which setMessage() and its
    // relatives replace later.
    const Ui::Popup& ui = popup.form();
    QCOMPARE(ui.header->minimumHeight(), 60);
    QCOMPARE(ui.header->maximumHeight(), 60);
    QCOMPARE(ui.lIcon->size(), QSize(40, 40));
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Save | QDialogButtonBox::Close);
    QCOMPARE(ui.lText->text(), QString("Jeden Dwa Trzy"));
    QCOMPARE(popup.windowTitle(), QString("e-travik"));
    // popup.ini
    QCOMPARE(ui.bClose->maximumSize(), QSize(13, 13));
    QCOMPARE(ui.horizontalLayout_2->contentsMargins().right(), 20);
    // With shadowButtons at 0 in popup.ini the property is not set at all, which differs from a
    // property that exists and holds false.
    QVERIFY(!popup.property("shadowButtons").isValid());
    QCOMPARE(ui.bClose->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(popup.parent() == nullptr);
    QCOMPARE(popup.dragContent(), static_cast<QWidget*>(ui.mainFrame));
}

void PopupTest::title_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "Kelvanor Manager";
    QTest::newRow("every product name") << "{PRODUCT_NAME}: {PRODUCT_NAME}"
                                        << "Kelvanor Manager: Kelvanor Manager";
    QTest::newRow("case matters") << "{product_name}"
                                  << "{product_name}";
    QTest::newRow("plain") << "Aktualizacja"
                           << "Aktualizacja";
}

void PopupTest::title()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    // The placeholder is replaced while the pop-up is constructed, at every place it occurs and
    // only in its exact upper-case spelling; an empty title falls back to the product name.
    Popup popup(nullptr, title);
    QCOMPARE(popup.form().lMainTitle->text(), shown);
}

void PopupTest::informativePart_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("main");
    QTest::addColumn<QString>("informative");
    QTest::newRow("split") << "Karta odczytana<informative>Szczegóły"
                           << "Karta odczytana"
                           << "Szczegóły";
    QTest::newRow("second marker stays in the informative part") << "A<informative>B<informative>C"
                                                                 << "A"
                                                                 << "B<informative>C";
    QTest::newRow("marker first") << "<informative>B"
                                  << ""
                                  << "B";
    QTest::newRow("no marker") << "Tylko tekst"
                               << "Tylko tekst"
                               << "";
}

void PopupTest::informativePart()
{
    QFETCH(QString, text);
    QFETCH(QString, main);
    QFETCH(QString, informative);
    Popup popup;
    // The text is split at the first marker only: "A<informative>B<informative>C" gives "A" for
    // the main label and "B<informative>C" for the informative one. The main part is wrapped in a
    // paragraph that sets the line height, even when it is empty, while the accessible name keeps
    // the bare text, so that a screen reader gets no markup.
    popup.setMessage(Popup::Critical, text, QDialogButtonBox::Ok);
    const Ui::Popup& ui = popup.form();
    QCOMPARE(ui.lText->text(), "<p style='line-height:18px'>" + main + "</p>");
    QCOMPARE(ui.lInformativeText->text(), informative);
    QCOMPARE(ui.lText->property("cssClass").toString(), QString("Critical"));
    QCOMPARE(ui.lText->accessibleName(), main);
    QVERIFY(ui.lText->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    // isVisible() is false for any child of a window that is not shown, so the two visibility
    // checks mean something only after this call.
    popup.show(300, 100);
    QCOMPARE(ui.lInformativeText->isVisible(), !informative.isEmpty());
    QVERIFY(ui.lText->isVisible());
}

void PopupTest::defaultButton_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");  // 0: none
    QTest::newRow("Yes and No") << int(QDialogButtonBox::Yes | QDialogButtonBox::No) << int(QDialogButtonBox::Yes);
    QTest::newRow("Ok and Cancel") << int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) << 0;
    QTest::newRow("Close alone") << int(QDialogButtonBox::Close) << int(QDialogButtonBox::Close);
}

void PopupTest::defaultButton()
{
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    Popup popup;
    popup.setInformation("Tekst", Popup::Buttons(buttons));
    const QDialogButtonBox* box = popup.form().buttonBox;
    QCOMPARE(int(box->standardButtons()), buttons);
    for (QAbstractButton* b : box->buttons()) {
        auto* push = qobject_cast<QPushButton*>(b);
        // standardButton() turns the button back into its enum value. In the row "Ok and Cancel"
        // the expected value is 0, which matches neither button, so both must be without the
        // default mark.
        const bool expected = int(box->standardButton(b)) == defaultButton;
        QCOMPARE(push->isDefault(), expected);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter could
        // then press one that was never chosen as the default; the flag therefore has to be
        // cleared on all the other buttons.
        QCOMPARE(push->autoDefault(), expected);
        if (box->buttons().size() == 1) QCOMPARE(push->cursor().shape(), Qt::PointingHandCursor);
    }
}

void PopupTest::answers_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("closeSignals");
    const int yesNo = QDialogButtonBox::Yes | QDialogButtonBox::No;
    // The first three rows leave without using the button row: Close is not among Yes and No, yet
    // it is the result, and closeClicked is emitted once. Yes and the parent's request end the
    // loop without that signal.
    QTest::newRow("close button") << "bClose" << yesNo << int(QDialogButtonBox::Close) << 1;
    QTest::newRow("Escape") << "escape" << yesNo << int(QDialogButtonBox::Close) << 1;
    QTest::newRow("window closed") << "close" << yesNo << int(QDialogButtonBox::Close) << 1;
    QTest::newRow("Yes") << "yes" << yesNo << int(QDialogButtonBox::Yes) << 0;
    QTest::newRow("Close of the row") << "rowClose" << int(QDialogButtonBox::Close) << int(QDialogButtonBox::Close)
                                      << 1;
    QTest::newRow("parent closes its pop-ups") << "parent" << yesNo << int(QDialogButtonBox::Ignore) << 0;
}

void PopupTest::answers()
{
    QFETCH(QString, action);
    QFETCH(int, buttons);
    QFETCH(int, result);
    QFETCH(int, closeSignals);
    Owner owner;
    owner.setGeometry(0, 0, 600, 400);
    Popup popup(&owner, "Pytanie");
    popup.setQuestion("Czy kontynuować?", Popup::Buttons(buttons));
    QSignalSpy closes(&popup, &Popup::closeClicked);
    // Only one of the conditions below holds in a row, so a single way out is tried each time. The
    // lambda runs inside the exec() further down, when owner, popup and action are still alive.
    whenShown([&](Popup* shown) {
        QCOMPARE(shown, &popup);
        if (action == "bClose") shown->form().bClose->click();
        if (action == "escape") QTest::keyClick(shown, Qt::Key_Escape);
        if (action == "close") shown->close();
        if (action == "yes") shown->form().buttonBox->button(QDialogButtonBox::Yes)->click();
        if (action == "rowClose") shown->form().buttonBox->button(QDialogButtonBox::Close)->click();
        if (action == "parent") emit owner.closePopups();
    });
    QCOMPARE(popup.exec(300, 80), result);
    // The value exec() returns has to stay readable afterwards through resultButtonValue(), for
    // callers that show the pop-up without a loop of their own.
    QCOMPARE(popup.resultButtonValue(), result);
    QCOMPARE(closes.count(), closeSignals);
    QVERIFY(!popup.isVisible());

    // Shown again, the pop-up keeps its last answer until the next one.
    popup.showAgain();
    QVERIFY(popup.isVisible());
    QCOMPARE(popup.resultButtonValue(), result);
    // Calling the slot directly, with no exec() running, must still store the new answer and hide
    // the window.
    popup.buttonClicked(int(QDialogButtonBox::No));
    QCOMPARE(popup.resultButtonValue(), int(QDialogButtonBox::No));
    QVERIFY(!popup.isVisible());
}

void PopupTest::staticHelpersAnswerWhatWasPressed_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::newRow("Escape") << "escape" << int(QDialogButtonBox::Close);
    QTest::newRow("window closed") << "close" << int(QDialogButtonBox::Close);
    QTest::newRow("close button") << "bClose" << int(QDialogButtonBox::Close);
    QTest::newRow("No") << "no" << int(QDialogButtonBox::No);
    QTest::newRow("Yes") << "yes" << int(QDialogButtonBox::Yes);
}

void PopupTest::staticHelpersAnswerWhatWasPressed()
{
    QFETCH(QString, action);
    QFETCH(int, result);
    bool seen = false;
    whenShown([&](Popup* shown) {
        seen = true;
        // The text label takes the focus when the pop-up opens. Focus exists only in an active
        // window, so the check gives way where the platform has not activated this one.
        QVERIFY(shown->form().lText->hasFocus() || !shown->isActiveWindow());
        QCOMPARE(shown->form().lText->property("cssClass").toString(), QString("Question"));
        QVERIFY(shown->form().lIcon->isVisible());
        if (action == "escape") QTest::keyClick(shown, Qt::Key_Escape);
        if (action == "close") shown->close();
        if (action == "bClose") shown->form().bClose->click();
        if (action == "no") shown->form().buttonBox->button(QDialogButtonBox::No)->click();
        if (action == "yes") shown->form().buttonBox->button(QDialogButtonBox::Yes)->click();
    });
    // The call blocks until the action scheduled above has pressed something. No buttons are
    // passed, so the helper's default row must hold both Yes and No for the action to find them.
    QCOMPARE(Popup::question(nullptr, "Pytanie", "Czy usunąć?"), result);
    QVERIFY(seen);
    // The helper's pop-up must no longer be modal once the answer is back, or it would go on
    // blocking the application's other windows.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void PopupTest::answerGivenInAdvance()
{
    // Answers queue up and are taken first in, first out, one per pop-up: question() gets Yes,
    // warning() gets Close, information() gets Ignore. None of these three calls schedules a
    // click, so without the queue they would wait for a user. An answer that the pop-up's row does
    // not offer turns into Close.
    Popup::answerNext(QDialogButtonBox::Yes);
    Popup::answerNext(QDialogButtonBox::Close);
    Popup::answerNext(QDialogButtonBox::Ignore);  // not in the row: Escape
    QCOMPARE(Popup::question(nullptr, "T", "Q"), int(QDialogButtonBox::Yes));
    QCOMPARE(Popup::warning(nullptr, "T", "W"), int(QDialogButtonBox::Close));
    QCOMPARE(Popup::information(nullptr, "T", "I"), int(QDialogButtonBox::Close));

    Popup popup;
    popup.setCritical("Błąd", QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // An instance run by exec() draws from the same queue as the static helpers.
    Popup::answerNext(QDialogButtonBox::Cancel);
    QCOMPARE(popup.exec(200, 50), int(QDialogButtonBox::Cancel));
}

void PopupTest::iconPlaceCountsEvenWithoutAnIcon()
{
    Popup withPlace;
    withPlace.setIcon(Popup::iconFile(Popup::NoIcon));
    withPlace.setText(Popup::iconClass(Popup::NoIcon), "Tekst", QDialogButtonBox::Ok);
    Popup without;
    without.setText(QString(), "Tekst", QDialogButtonBox::Ok);
    // Setting an icon reserves its place even when the icon is NoIcon; the difference is the 40 of
    // the icon label's width. The pop-up that never had setIcon() called gets no such place.
    QCOMPARE(withPlace.contentSize().width(), without.contentSize().width() + 40);
    QCOMPARE(Popup::iconClass(Popup::NoIcon), QString("NoIcon"));
    // A number outside the enumeration yields an empty class name instead of some neighbour's.
    QCOMPARE(Popup::iconClass(static_cast<Popup::Icon>(9)), QString());
    QCOMPARE(Popup::iconFile(Popup::Question), QString(":/images/popup-info.svg"));
    QCOMPARE(Popup::iconFile(Popup::Critical), QString(":/images/warning.svg"));

    // The natural size: text (170 at least), icon place, both margins of 15, button row.
    const QSize natural = without.contentSize();
    QVERIFY(natural.width() >= 170 + 30);
    QVERIFY(natural.height() >= 40 + without.form().buttonBox->height() + 30);

    bool iconShown = false;
    whenShown([&](Popup* shown) {
        iconShown = shown->form().lIcon->isVisible();
        shown->form().bClose->click();
    });
    // An empty QSize leaves the size to the pop-up itself. The icon label is visible although
    // NoIcon was asked for, which agrees with the reserved width measured above.
    Popup::message(Popup::NoIcon, nullptr, "T", "Bez ikony", QSize(), QDialogButtonBox::Ok);
    QVERIFY(iconShown);
}

void PopupTest::sizeAt72AndRescaled()
{
    Popup popup;
    popup.setInformation("Tekst", QDialogButtonBox::Ok);
    QSignalSpy rescaled(&popup, &Popup::logicalDotsPerInchChanged);
    popup.guiScale(96);  // hidden: nothing
    QCOMPARE(rescaled.count(), 0);

    popup.show(300, 100);  // the offscreen screen runs at 72 dpi here
    const Ui::Popup& ui = popup.form();
    // The size passed to show() is that of the content. Margins of 15 on both sides make 300 + 30
    // = 330 wide, and with the header of 60 the height is 60 + 100 + 30 = 190. The window is 40
    // larger each way than the frame, leaving a border around it for the shadow.
    QCOMPARE(ui.mainFrame->size(), QSize(330, 190));
    QCOMPARE(popup.size(), QSize(370, 230));
    QCOMPARE(ui.lMainTitle->height(), 42);
    // Showing scales the pop-up to its screen and emits the signal once, even at 72 dpi where the
    // factor is 1; the earlier guiScale() on the hidden pop-up did not count.
    QCOMPARE(rescaled.count(), 1);
    QCOMPARE(popup.windowFlags() & (Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
             Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    QVERIFY(popup.testAttribute(Qt::WA_TranslucentBackground));
    // The frame's shadow is a FrameShadow widget, and the frame itself carries no graphics effect.
    QVERIFY(FrameShadow::of(ui.mainFrame) != nullptr);
    QVERIFY(ui.mainFrame->graphicsEffect() == nullptr);

    // The factor is 96 / 72 = 4/3: 330 becomes 440, 190 becomes 253.3 and so 253, the header's 60
    // becomes 80, margins of 15 become 20 and the icon's 40 becomes 53.3 and so 53. The icon's
    // picture must get the same size as its label.
    popup.guiScale(96);
    QCOMPARE(ui.mainFrame->size(), QSize(440, 253));  // nearest
    QCOMPARE(ui.header->height(), 80);                // truncated
    QCOMPARE(ui.contentLayout->contentsMargins(), QMargins(20, 20, 20, 20));
    QCOMPARE(ui.lIcon->size(), QSize(53, 53));
    QCOMPARE(popup.iconWidget()->lastSize(), QSize(53, 53));
    QCOMPARE(rescaled.last().first().toReal(), 96.0);

    // Going back must give the first sizes exactly, which holds as long as each size is worked out
    // from its 72 dpi value. Scaling the current one would let rounding creep in: 53 × 72 / 96 is
    // 39.75, which truncates to 39 instead of 40.
    popup.guiScale(72);  // back to the unscaled layout
    QCOMPARE(ui.mainFrame->size(), QSize(330, 190));
    QCOMPARE(ui.header->height(), 60);
    QCOMPARE(ui.lIcon->size(), QSize(40, 40));
}

void PopupTest::contentWidgetTakesThePlaceOfTheMessage()
{
    Popup popup;
    popup.setWarning("Ostrzeżenie<informative>Więcej", QDialogButtonBox::Ok);
    auto* form = new QWidget;
    form->setObjectName("browsers");
    // No show() is called here: setting the content widget brings up the pop-up by itself, at the
    // widget's given size.
    popup.setMainWidget(form, QSize(200, 100));
    const Ui::Popup& ui = popup.form();
    QVERIFY(popup.isVisible());
    QVERIFY(form->isVisible());
    QCOMPARE(form->size(), QSize(200, 100));
    for (QWidget* part : {static_cast<QWidget*>(ui.lText), static_cast<QWidget*>(ui.lInformativeText),
                          static_cast<QWidget*>(ui.lIcon), static_cast<QWidget*>(ui.footer)})
        QVERIFY2(!part->isVisible(), qPrintable(part->objectName()));
    // The same sum as for a message: 200 + 30 wide and 60 + 100 + 30 high. The hidden text, icon
    // and footer add nothing.
    QCOMPARE(ui.mainFrame->size(), QSize(230, 190));

    auto* other = new QWidget;
    popup.setMainWidget(other, QSize(120, 40));  // replaces the first
    // Two items belong to the form and the third is the content widget, so a count of 4 would mean
    // the first widget had stayed in the layout beside its successor.
    QCOMPARE(ui.contentLayout->count(), 3);
    QCOMPARE(ui.contentLayout->itemAt(2)->widget(), other);
    QCOMPARE(popup.contentWidget(), other);
    // Replacing a content widget does not delete it, which is why the test can do so here; the
    // pop-up has to go on working without it.
    delete form;

    // Setting a text ends the content mode: the widget is dropped and hidden but still exists, and
    // the message's own parts can show again.
    popup.setText("Warning", "Znowu tekst", QDialogButtonBox::Ok);
    QVERIFY(popup.contentWidget() == nullptr);
    QVERIFY(!other->isVisible());
    popup.show(300, 60);
    QVERIFY(ui.lText->isVisible());
    QVERIFY(ui.footer->isVisible());
    QVERIFY(ui.lIcon->isVisible());
}

void PopupTest::themeDrawsTheFrame_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");
    QTest::newRow("light") << "light" << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("dark") << "dark" << QColor("#111111") << QColor(Qt::white);
    QTest::newRow("high contrast") << "highContrast" << QColor(Qt::white) << QColor(Qt::black);
}

void PopupTest::themeDrawsTheFrame()
{
    QFETCH(QString, setting);
    QFETCH(QColor, background);
    QFETCH(QColor, text);
    // The setting comes first, then readTheme(), then the pop-up: StyleTheme picks up the new
    // value only when it reads again, and the frame already has its sheet when the constructor
    // returns.
    Settings::instance()->setValue("theme", setting);
    StyleTheme::instance()->readTheme();
    Popup popup;
    QCOMPARE(popup.form().mainFrame->styleSheet(), StyleTheme::instance()->css("styles-popup.css"));
    popup.setInformation("Tekst", QDialogButtonBox::Ok);
    popup.show(300, 100);
    const QImage frame = popup.form().mainFrame->grab().toImage();
    // A point 5 pixels in from the bottom left corner lies in the frame's margin, clear of text
    // and buttons, so its colour is the sheet's background.
    QCOMPARE(frame.pixelColor(5, frame.height() - 5), background);
    QCOMPARE(popup.form().lText->palette().color(QPalette::WindowText), text);
    Settings::instance()->remove("theme");
    StyleTheme::instance()->readTheme();
}

void PopupTest::frameShadowLooksAsTheEffectDrewIt_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<qreal>("dpi");
    QTest::newRow("light") << "light" << 72.0;
    QTest::newRow("light, grown") << "light" << 96.0;
    QTest::newRow("dark") << "dark" << 72.0;
    QTest::newRow("high contrast, grown") << "highContrast" << 144.0;
}

// The shadow drawn from its picture is the one the drop-shadow effect on the frame drew.
void PopupTest::frameShadowLooksAsTheEffectDrewIt()
{
    QFETCH(QString, theme);
    QFETCH(qreal, dpi);
    Settings::instance()->setValue("theme", theme);
    StyleTheme::instance()->readTheme();
    Popup popup;
    popup.setInformation("Tekst", QDialogButtonBox::Ok);
    popup.show(300, 100);
    popup.guiScale(dpi);
    QFrame* frame = popup.form().mainFrame;
    FrameShadow* shadow = FrameShadow::of(frame);
    QVERIFY(shadow != nullptr);
    QVERIFY(shadow->isVisible());
    // The shadow widget covers the frame's rectangle widened by reach() on each side; if the two
    // drifted apart after a rescale, the picture would be drawn out of place.
    QCOMPARE(shadow->geometry(), frame->geometry().marginsAdded(shadow->reach()));
    const QImage drawn = popup.grab().toImage();

    // The ready-made shadow has to be out of the way first, or the second grab would hold two
    // shadows on top of each other.
    shadow->hide();
    auto* effect = new QGraphicsDropShadowEffect;
    // The offset of 3 and the blur radius of 20 are the same in all rows, also at 144 dpi where
    // the frame is twice as large, so the shadow must not grow with the frame. The frame owns the
    // effect after setGraphicsEffect() and deletes it when it is set to null below.
    effect->setOffset(3, 3);
    effect->setBlurRadius(20);
    frame->setGraphicsEffect(effect);
    const QImage byTheEffect = popup.grab().toImage();
    // The whole window is compared pixel by pixel, so a shift of one pixel or a slightly different
    // blur is enough to fail.
    QCOMPARE(drawn, byTheEffect);
    // The shadow shows: it is not the window without one.
    frame->setGraphicsEffect(nullptr);
    QVERIFY(popup.grab().toImage() != drawn);
    Settings::instance()->remove("theme");
    StyleTheme::instance()->readTheme();
}

// Repaints inside the frame (a cursor's blink, a text) only copy the picture; a new
// size makes a new one.
void PopupTest::frameShadowIsMadeOncePerSize()
{
    Popup popup;
    popup.setInformation("Tekst", QDialogButtonBox::Ok);
    popup.show(300, 100);
    QVERIFY(QTest::qWaitForWindowExposed(&popup));
    FrameShadow* shadow = FrameShadow::of(popup.form().mainFrame);
    QVERIFY(shadow != nullptr);
    // The picture is made when the shadow first paints, which may come a little after the window
    // is exposed, hence the wait.
    QTRY_COMPARE(shadow->picturesMade(), 1);
    for (int i = 0; i < 5; ++i) {
        popup.form().lText->setText(QString("Tekst %1").arg(i));
        // repaint() paints at once instead of merging the five changes into one later update, and
        // processEvents() then lets through whatever the new text has posted, such as a layout
        // request.
        popup.form().lText->repaint();
        QCoreApplication::processEvents();
    }
    popup.repaint();
    QCOMPARE(shadow->picturesMade(), 1);
    // An effect on the label or on any of its ancestors would make Qt render that whole subtree
    // again for each small repaint, so the entire chain up to the window has to be free of them.
    for (QWidget* w = popup.form().lText; w != nullptr; w = w->parentWidget())
        QVERIFY2(w->graphicsEffect() == nullptr, qPrintable(w->objectName()));
    // The frame grows from 330 × 190 to 440 × 253, so the old picture no longer fits and exactly
    // one more is made.
    popup.guiScale(96);
    popup.repaint();
    QCOMPARE(shadow->picturesMade(), 2);
    popup.show(300, 100);  // shown again: the same shadow, no second one
    popup.repaint();
    QCOMPARE(popup.findChildren<FrameShadow*>().size(), 1);
}

void PopupTest::animatedIconSvg()
{
    QLabel label;
    label.resize(40, 40);
    // An empty file name is allowed: the SVG widget is still created as a child of the label, and
    // the label gets no pixmap.
    AnimWidget empty(&label, QString());
    QVERIFY(empty.file().isEmpty());
    QVERIFY(!empty.gif());
    QVERIFY(label.pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(empty.svg()->parentWidget(), &label);

    AnimWidget anim(&label, ":/images/warning.svg");
    QCOMPARE(anim.file(), QString(":/images/warning.svg"));
    QVERIFY(anim.svg()->renderer()->isValid());
    // Without a resize() the picture takes the size its label has at construction, so the label is
    // sized first.
    QCOMPARE(anim.svg()->size(), QSize(40, 40));
    anim.resize(QSize(20, 24));
    QCOMPARE(anim.svg()->size(), QSize(20, 24));
    QCOMPARE(anim.lastSize(), QSize(20, 24));
    // stop() hides the SVG widget and start() shows it again. isHidden() tells the widget's own
    // flag, which can be checked although the label is never shown.
    anim.stop();
    QVERIFY(anim.svg()->isHidden());
    anim.start();
    QVERIFY(!anim.svg()->isHidden());
    anim.setFile(":/images/popup-info.svg");
    QCOMPARE(anim.file(), QString(":/images/warning.svg"));  // the name given at construction
}

void PopupTest::animatedIconGifThenSvg()
{
    QTemporaryDir dir;
    QVERIFY(Common::writeFile(dir.filePath("dot.gif"), kGif));
    // Both names get the same bytes, so only the spelling of the suffix can cause the different
    // treatment at the end; on a file system that ignores case they are simply one file.
    QVERIFY(Common::writeFile(dir.filePath("dot.GIF"), kGif));
    QLabel label;
    label.resize(30, 30);
    label.show();  // a movie plays only while it is shown
    AnimWidget anim(&label, dir.filePath("dot.gif"));
    QVERIFY(anim.gif());
    QVERIFY(anim.gifMovie() != nullptr);
    QCOMPARE(label.movie(), anim.gifMovie());
    QVERIFY(anim.gifMovie()->isValid());
    anim.resize(QSize(16, 16));
    QCOMPARE(anim.gifMovie()->scaledSize(), QSize(16, 16));
    anim.stop();
    QCOMPARE(anim.gifMovie()->state(), QMovie::NotRunning);
    anim.start();
    QCOMPARE(anim.gifMovie()->state(), QMovie::Running);

    // Changing from a GIF to an SVG has to detach the movie from the label, or the label would go
    // on painting its frames under the SVG widget.
    anim.setFile(":/images/warning.svg");
    QVERIFY(!anim.gif());
    QVERIFY(label.movie() == nullptr);
    QVERIFY(anim.gifMovie() != nullptr);                     // kept until a later GIF replaces it
    QCOMPARE(anim.gifMovie()->state(), QMovie::NotRunning);  // no longer shown: it stops
    anim.stop();
    QVERIFY(anim.svg()->isHidden());

    anim.setFile(dir.filePath("dot.GIF"));  // upper case is no GIF here
    QVERIFY(!anim.gif());
}

void PopupTest::animatedIconOutlivesItsLabel()
{
    auto* label = new QLabel;
    label->resize(40, 40);
    auto anim = std::make_unique<AnimWidget>(label, ":/images/warning.svg");
    delete label;  // takes the SVG widget with it
    // The label owns the SVG widget as its parent, so the pointer must turn null by itself. Calls
    // made afterwards have to do nothing, and destroying the AnimWidget last must not delete the
    // SVG widget a second time.
    QVERIFY(anim->svg() == nullptr);
    anim->start();
    anim->resize(QSize(10, 10));
    anim.reset();
}

void PopupTest::animatedIconRunsOnlyWhileShown()
{
    // The CAN window's way: the loader on a page of a stack in a window.
    QWidget window;
    auto* pages = new QStackedWidget;
    (new QVBoxLayout(&window))->addWidget(pages);
    pages->addWidget(new QWidget);
    auto* page = new QWidget;
    auto* label = new QLabel;
    label->setFixedSize(64, 64);
    (new QVBoxLayout(page))->addWidget(label);
    pages->addWidget(page);
    pages->setCurrentIndex(1);
    AnimWidget anim(label, ":/themes/light/loader.svg");
    QVERIFY(anim.svg()->renderer()->animated());
    QVERIFY2(!anim.isRunning(), "the window is not shown yet");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // While it runs, its clock asks for frames: the SVG widget paints.
    class Paints : public QObject {
    public:
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Paint events are only counted; returning false lets them go on to the SVG widget,
            // which would otherwise never draw.
            if (e->type() == QEvent::Paint) ++count;
            return false;
        }
    } paints;
    anim.svg()->installEventFilter(&paints);
    // Three are asked for because showing the window can cause a paint by itself; more than that
    // has to come from the running animation.
    QTRY_VERIFY(paints.count >= 3);
    anim.svg()->removeEventFilter(&paints);

    struct Step {
        const char* what;
        std::function<void()> action;
        bool running;
    };
    // Each step starts from the state the one before left, so their order matters. The animation
    // runs when it is started, its widget is really visible and the picture is animated: hiding,
    // changing the page or minimising only suspends it, while after stop() it stays off until
    // start(), even if the window is shown again in between.
    const Step steps[] = {
        {"shown", [] {}, true},
        {"stopped", [&] { anim.stop(); }, false},
        {"started", [&] { anim.start(); }, true},
        {"its page not current", [&] { pages->setCurrentIndex(0); }, false},
        {"its page current again", [&] { pages->setCurrentIndex(1); }, true},
        {"the window hidden", [&] { window.hide(); }, false},
        {"the window shown again", [&] { window.show(); }, true},
        {"stopped while the window is hidden", [&] { window.hide(), anim.stop(); }, false},
        {"the window shown, still stopped", [&] { window.show(); }, false},
        {"started", [&] { anim.start(); }, true},
        {"the window minimised", [&] { window.setWindowState(Qt::WindowMinimized); }, false},
        {"the window restored", [&] { window.setWindowState(Qt::WindowNoState); }, true},
        {"a still picture loaded", [&] { anim.setFile(":/images/warning.svg"); }, false},
        {"the loader again", [&] { anim.setFile(":/themes/light/loader.svg"); }, true},
    };
    for (const Step& step : steps) {
        step.action();
        QCoreApplication::processEvents();  // what the platform answers (a minimised window)
        QVERIFY2(anim.isRunning() == step.running, step.what);
        // This must hold in the running steps too: the frames come from AnimWidget's own clock,
        // not from the renderer's timer.
        QVERIFY2(!rendererTicks(anim), step.what);
    }
}

void PopupTest::animatedGifPausesWhileNotShown()
{
    QTemporaryDir dir;
    QVERIFY(Common::writeFile(dir.filePath("dot.gif"), kGif));
    QWidget window;
    auto* label = new QLabel(&window);
    label->resize(30, 30);
    AnimWidget anim(label, dir.filePath("dot.gif"));
    QCOMPARE(anim.gifMovie()->state(), QMovie::Paused);  // not on the screen yet
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(anim.gifMovie()->state(), QMovie::Running);
    QVERIFY(anim.isRunning());
    window.hide();
    // Paused and NotRunning tell the two reasons apart: a hidden movie is only paused and goes on
    // when shown, while a stopped one waits for start().
    QCOMPARE(anim.gifMovie()->state(), QMovie::Paused);
    anim.stop();
    window.show();
    QCOMPARE(anim.gifMovie()->state(), QMovie::NotRunning);  // stopped stays stopped
    anim.start();
    QCOMPARE(anim.gifMovie()->state(), QMovie::Running);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    PopupTest test;
    // Widgets need the QApplication, so it is created before the test object. qExec() returns
    // nonzero when a test fails, and that becomes the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "popup_test.moc"
