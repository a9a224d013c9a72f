#pragma once
// BrowserDialog: the tray monitor's prompt that offers, after a first installation
// or an update, to attach the suite's PKCS#11 module to the user's browsers. It
// lists one check box per browser the integrator finds (ticked where the module is
// attached), applies the boxes ("Ustaw": a ticked browser gets the module, every
// other one loses it), shows the integrator's result, and records the answer by
// storing the application version under "installVersion" ("Ustaw" and "Pomiń"
// alike; closing the pop-up by its close button stores nothing, so the prompt comes
// again at the next start).
//
// The form lives inside a Popup (titled "Integracja"), not in the dialog's own
// window: its page widget "pager" is 380 wide and 259 high without a browser, else
// 226 + 25 per browser, laid out for 72 dpi and grown with the screen's resolution.
// Texts are Polish, translated in the contexts "browserDialog" (the form) and
// "BrowserDialog".
//
// The integrator and the settings store are the tray window's (attach), not owned.
// GUI thread only.
#include <QPointer>
#include <QtGlobal>

#include <memory>

#include "gui_base.h"

class GuiScaler;
class Integrator;
class Popup;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class Settings;

namespace Ui {

// The prompt's widgets; object names as the style sheets and the tests use them.
struct browserDialog {
    QVBoxLayout* verticalLayout_3 = nullptr;
    QStackedWidget* pager = nullptr;
    QWidget* pageHome = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* frameTop = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QLabel* lDesc = nullptr;
    QLabel* lDesc2 = nullptr;
    QVBoxLayout* layoutChecks = nullptr;
    QLabel* lDesc3 = nullptr;
    QWidget* layoutBottom = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* bUstaw = nullptr;
    QPushButton* bSkip = nullptr;
    QWidget* pageInfo = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QLabel* lCloseDesc = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* bCloseInfo = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

class BrowserDialog : public GuiDialog {
    Q_OBJECT
public:
    static constexpr int kPagerWidth = 380;
    static constexpr int kPagerHeightEmpty = 259;
    static constexpr int kPagerHeightBase = 226;
    static constexpr int kPagerHeightPerBrowser = 25;

    BrowserDialog();
    ~BrowserDialog() override;

    void attach(Integrator* integrator, Settings* settings);

    const Ui::browserDialog& form() const { return *ui; }
    Popup* popup() const { return popupWindow.get(); }
    // The pager's unscaled size for n browsers.
    static QSize pagerSize(int browsers);

public slots:
    void guiScale(qreal dpi);
    void integrateApps();
    bool run(bool showAlways = false);
    void skipIntegrate();

protected:
    // A language change (the manager's "setLanguage"): the shown prompt in the new language.
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void setProductText();
    void storeAnswer();
    void applyThemeColours();

    std::unique_ptr<Ui::browserDialog> ui;
    Integrator* integrator = nullptr;
    Settings* settings = nullptr;
    std::unique_ptr<GuiScaler> scaler;
    std::unique_ptr<Popup> popupWindow;
    bool connected = false;
};
