#pragma once
// Popup: the message and dialog window of the widget applications. A frameless,
// translucent, centred window with a themed frame ("styles-popup.css" of the current
// theme), a header with the title and a close button, an optional icon, a main text
// with an optional informative part (everything after "<informative>" in the text)
// and a row of standard buttons; or, instead of icon, texts and buttons, a content
// widget of the caller's.
//
// Modal use: the static calls (message, information, warning, critical, question)
// return the standard button the user pressed. The close button, the Escape key and
// closing the window by the window manager all answer Close (and emit closeClicked);
// a parent's closePopups() signal answers Ignore. Long-lived use: fill, show(w, h),
// listen to closeClicked and the row's results, showAgain().
//
// Layout: laid out for 72 dpi, the main frame is (w + 30) × (h + 90) for a content
// size w × h, the window 20 pixels larger on every side for the shadow; guiScale
// grows it to the screen's logical resolution and runs again when that changes.
//
// Tests answer a modal pop-up in advance with answerNext(button): the next modal
// run presses that button (or the close button for Close) once it is shown.
//
// GUI thread only. A pop-up has no Qt parent; the parent given is only the widget
// it centres on and whose closePopups() closes it.
#include <QDialogButtonBox>
#include <QPointer>
#include <QSize>
#include <QString>

#include <memory>

#include "gui_base.h"

class AnimWidget;
class GuiScaler;
class QAbstractButton;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class StyleTheme;

namespace Ui {

// The pop-up's widgets; object names as the style sheets and the callers use them.
struct Popup {
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* mainFrame = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QWidget* header = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* lMainTitle = nullptr;
    QPushButton* bClose = nullptr;
    QVBoxLayout* contentLayout = nullptr;
    QHBoxLayout* textAndIconLayout = nullptr;
    QLabel* lIcon = nullptr;
    QSpacerItem* iconSpacer = nullptr;
    QLabel* lText = nullptr;
    QLabel* lInformativeText = nullptr;
    QFrame* footer = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

class Popup : public GuiDialog {
    Q_OBJECT
public:
    enum Icon : int { NoIcon = 0, Information = 1, Warning = 2, Critical = 3, Question = 4 };
    Q_ENUM(Icon)

    using Buttons = QDialogButtonBox::StandardButtons;
    using Button = QDialogButtonBox::StandardButton;

    static constexpr int kHeaderHeight = 60;
    static constexpr int kFrameMargin = 20;
    static constexpr int kContentMargin = 15;

    explicit Popup(QWidget* parent = nullptr, const QString& title = QString());
    ~Popup() override;

    // "{PRODUCT_NAME}" becomes "Kelvanor Manager"; an empty title shows that name.
    void setTitle(const QString& title);
    // The current theme's "styles-popup.css" on the main frame; a sheet that is
    // missing or does not parse leaves the frame's sheet as it was (logged).
    void loadTheme();
    void setIcon(const QString& file);
    void setButtons(Buttons buttons, Button defaultButton);
    void setButtonText(Button button, const QString& text);
    void setMainText(const QString& text);
    void setInformativeText(const QString& text);
    // Style class (the text's "cssClass" property), text (split at "<informative>")
    // and buttons (Yes is the default).
    void setText(const QString& cssClass, const QString& text, Buttons buttons);
    void setMessage(Icon icon, const QString& text, Buttons buttons);
    void setMessage(const QString& cssClass, const QString& icon, const QString& text, Buttons buttons);
    void setInformation(const QString& text, Buttons buttons = QDialogButtonBox::Ok);
    void setWarning(const QString& text, Buttons buttons = QDialogButtonBox::Ok);
    void setCritical(const QString& text, Buttons buttons = QDialogButtonBox::Ok);
    void setQuestion(const QString& text, Buttons buttons = QDialogButtonBox::Yes | QDialogButtonBox::No);
    static QString iconFile(Icon icon);
    static QString iconClass(Icon icon);  // the enumerator's name, empty for others
    void appendTextStyleSheet(const QString& style);
    void setTextSelectable();
    void setTextWordWrap();
    void setOpenExternalLinks();
    // Shows the caller's widget in place of icon, texts and buttons, at size (the
    // widget's own size for a side of 0 or below); not owned.
    void setMainWidget(QWidget* widget, const QSize& size);
    QWidget* contentWidget() const { return mainWidget; }
    QSize contentSize();
    static void addShadow(QObject* owner, QWidget* widget);

    // show(w, h), then the modal loop; the button pressed.
    int exec(int w, int h);
    using QDialog::exec;
    using QDialog::show;
    void showAgain();
    int resultButtonValue() const { return resultButton; }
    const Ui::Popup& form() const { return *ui; }
    AnimWidget* iconWidget() const { return iconPlayer.get(); }

    // Modal pop-ups; destroyed on return. A size with a side of 0 or below takes the
    // natural content size.
    static int message(Icon icon, QWidget* parent, const QString& title, const QString& text, const QSize& size,
                       Buttons buttons);
    static int information(QWidget* parent, const QString& title, const QString& text,
                           Buttons buttons = QDialogButtonBox::Ok);
    static int warning(QWidget* parent, const QString& title, const QString& text,
                       Buttons buttons = QDialogButtonBox::Ok);
    static int critical(QWidget* parent, const QString& title, const QString& text,
                        Buttons buttons = QDialogButtonBox::Ok);
    static int question(QWidget* parent, const QString& title, const QString& text,
                        Buttons buttons = QDialogButtonBox::Yes | QDialogButtonBox::No);

    // Test seam: the next modal run presses this button once it is shown.
    static void answerNext(int button);
    static void clearAnswers();
    // Presses a button of the pop-up as the user would: Close the close button, a
    // button of the row that button, anything else the Escape key.
    void answer(int button);

public slots:
    void show(int w, int h);
    void buttonClicked(QAbstractButton* button);
    void buttonClicked(int button);
    void closePopup();
    void guiScale(qreal dpi);

signals:
    void closeClicked();
    void installClicked();
    void cancelClicked();
    void logicalDotsPerInchChanged(qreal dpi);

protected:
    // Escape and the window manager's close: the answer is Close, as for the close
    // button, never a button of the row.
    void reject() override;

private slots:
    void buttonCloseClicked();

private:
    void finish(int button);
    void runAnswerSeam();

    std::unique_ptr<Ui::Popup> ui;
    int resultButton = 0;
    bool hasInformative = false;
    bool hasButtons = true;
    bool hasIcon = false;
    StyleTheme* styleTheme = nullptr;
    QPointer<QWidget> mainWidget;
    std::unique_ptr<GuiScaler> scaler;
    std::unique_ptr<AnimWidget> iconPlayer;
};
