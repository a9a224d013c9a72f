#pragma once
// Window: the CAN application's one window, a small frameless card with a title bar,
// three pages (CAN entry, progress, token-host error) and a footer with the reader and
// the version. Built in code with the object names the theme style sheets
// ("styles-can.css" of each theme) address. The flow (CanFlow) decides what it shows;
// the window only draws and reports the user's input.
//
// Scaled to the screen's resolution each time it is shown (and when that changes), the
// window is then centred in the available area of its screen; a factor that would make
// it larger than that area is lowered until it fits (below 1 on a small screen of high
// density, down to GuiBase::kMinFitScale).
//
// The field's cursor blinks while the user works and rests after kCursorRestMs without
// input (it stays shown, as desktops that stop a cursor's blink after a while show it):
// a window that waits for the CAN then makes no wake-up. A key, a click, the focus or the
// window's activation make it blink again.
//
// GUI thread only. The window owns its widgets; the flow, endpoint and propagator are
// the caller's.
#include <QMainWindow>
#include <QPoint>
#include <QSize>
#include <QTimer>

#include <memory>

#include "can_flow.h"

class AnimWidget;
class GuiScaler;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScreen;
class QStackedWidget;

class Hover2focus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

class Window : public QMainWindow, public CanView {
    Q_OBJECT
public:
    enum Page { kHome = 0, kLoading = 1, kCtkError = 2 };
    // The form's size at 72 dpi (the frame; the window adds the shadow's margins).
    static constexpr QSize kFormSize{497, 376};
    // How long the field's cursor blinks without input before it rests.
    static constexpr int kCursorRestMs = 10000;

    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    void initUi();
    void setFlow(CanFlow* flow);

    // CanView
    void guiShow(bool raise) override;
    void guiHide() override;
    bool isShown() const override { return isVisible(); }
    void activate() override;
    void showPageError(const QString& text) override;
    void showPageCtkError() override;
    void showPageHostTaken(const QString& heldName) override;
    void showProgressPage(const QString& title, const QString& description) override;
    void log(const QString& text) override;
    void setReader(const QString& fullName, const QString& text) override;
    QByteArray enteredCan() const override;
    void setEnteredCan(const QByteArray& can) override;
    void clearEnteredCan() override;
    void clearError() override;
    bool rememberChecked() const override;
    void setRemember(bool visible, bool checked, bool available) override;
    void setVerifyEnabled(bool enabled) override;
    void retranslate() override;
    void reloadTheme() override;
    void quitApp() override;

    int page() const;
    QLineEdit* input() const { return inpCan; }
    QPushButton* verifyButton() const { return bPassVerify; }
    QCheckBox* rememberBox() const { return checkRemember; }
    QLabel* errorLabel() const { return lLog; }
    AnimWidget* loaderAnimation() const { return loader.get(); }
    // Whether the field's cursor rests (shown, not blinking); tests shorten the wait.
    bool cursorResting() const { return restedFlashTime >= 0; }
    void setCursorRestMs(int ms) { cursorRest.setInterval(ms); }

signals:
    void closePopups();

public slots:
    void inputValidator();
    void guiScale(qreal dpi);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildForm();
    void applyTheme();
    void setError(const QString& text);
    void selectHomePage();
    void repaintReaderName();
    // The token host's page: the host did not answer, or its name is held.
    QString ctkErrorText() const;
    // The screen the window is placed on: its own, else the primary one.
    QScreen* placementScreen() const;
    // The cursor blinks (again) and rests after kCursorRestMs; restCursor stops its
    // blink; wakeCursor(false) lets it blink without a rest to come (the window hides).
    void wakeCursor(bool restLater = true);
    void restCursor();

    CanFlow* flow = nullptr;
    std::unique_ptr<GuiScaler> scaler;
    Hover2focus hoverFilter;
    std::unique_ptr<AnimWidget> loader;
    QFrame* mainFrame = nullptr;
    QLabel* lTitle = nullptr;
    QPushButton* bclose = nullptr;
    QStackedWidget* pager = nullptr;
    QWidget* top = nullptr;
    QWidget* pageHome = nullptr;
    QWidget* description = nullptr;
    QWidget* buttons = nullptr;
    QWidget* footer = nullptr;
    QLabel* lCan = nullptr;
    QWidget* inputBox = nullptr;
    QLineEdit* inpCan = nullptr;
    QLabel* lLog = nullptr;
    QCheckBox* checkRemember = nullptr;
    QLabel* lcard = nullptr;
    QLabel* lCanDesc = nullptr;
    QPushButton* bPassVerify = nullptr;
    QPushButton* bPassVerifyCancel = nullptr;
    QWidget* unused = nullptr;
    QLabel* loaderLabel = nullptr;
    QLabel* lLoading = nullptr;
    QLabel* lLoadingDesc = nullptr;
    QLabel* lchange_card = nullptr;
    QLabel* lCtkError = nullptr;
    QString hostTakenName;  // the token host's name the page says is held; empty: the card again
    QLabel* lReaderDesc = nullptr;
    QLabel* lCurrReader = nullptr;
    QString readerFullName;  // as PC/SC names it
    QString readerShown;     // that name as it is shown (security::shownText); the footer shows it elided
    QLabel* lVersion = nullptr;
    QPoint pressPos;
    bool dragging = false;
    QTimer cursorRest;
    int restedFlashTime = -1;  // the application's cursor flash time while the cursor rests
};
