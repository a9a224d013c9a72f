#pragma once
// CanFlow: the controlling half of the CAN window, without a widget. It takes the
// messages of the application's channel, decides from the monitor's reader report
// whether the user is needed, starts a propagation (CertPropagator), waits for the
// token host ("getVersion" until it has a token), keeps the propagation's time limit,
// turns the result into what the window shows, remembers the CAN after a success
// (RememberedCan, the user's Secret Service), and closes the application.
//
// The window is reached through CanView; tests put a fake behind it.
//
// States: idle (hidden) -> entry shown -> waiting for the token host -> starting ->
// propagating -> result. While a propagation is timed, and after a success (the
// application then closes on its reader), reader reports are ignored.
// The input is emptied (its characters overwritten) once a CAN is taken from it and
// when a propagation ends: the CAN lives on only in the propagation, which wipes it.
// Every way out (the close button, "Anuluj", a no-reader report not followed by a
// reader within the close delay, "close" from the monitor, an error that ends the
// application) sends the monitor "canClosed" (or
// "canClosedPaceInprogress" while a propagation runs) with the reader as "rid", once.
//
// Every wait for the token host ends: it gives up after ctkCheckLimit attempts, and at once
// when a program outside the suite holds one of the host's bus names, its channel's or the
// one it serves under (no host of the suite can serve then, and that program is sent
// nothing): the window then says why, naming it, instead of asking for a CAN or the card
// again (showPageHostTaken), and a propagation the monitor
// was told of ends there with "ERR_CTK_NOT_RESPONDING". The monitor's routine report of
// the reader being waited for (the same card, no CAN asked for) leaves the wait alone; a
// report that changes the reader or asks for the user stops it.
//
// Development builds only (KELVANOR_APP_DEV): MW_CAN_NUMBER, exactly six digits, is
// submitted when the monitor reports a reader whose CAN is required.
//
// Threads: everything runs on the GUI thread; the endpoint may live on its own.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include "app_messages.h"
#include "ipc_msg.h"

class CertPropagator;
class IpcBase;
class RememberedCan;

class CanView {
public:
    virtual ~CanView() = default;
    // The window on its home page for the current reader (the remembered CAN filled in
    // when the input is empty), raised when asked.
    virtual void guiShow(bool raise) = 0;
    virtual void guiHide() = 0;
    virtual bool isShown() const = 0;
    virtual void activate() = 0;
    // The error under the input (home page).
    virtual void showPageError(const QString& text) = 0;
    virtual void showPageCtkError() = 0;
    // The token host's page, saying that a program outside the suite holds its bus name
    // `heldName`.
    virtual void showPageHostTaken(const QString& heldName) = 0;
    virtual void showProgressPage(const QString& title, const QString& description) = 0;
    // A note: the progress page's description, or a neutral note on the home page.
    virtual void log(const QString& text) = 0;
    // The reader in the footer: its full name (empty: none) and the text shown.
    virtual void setReader(const QString& fullName, const QString& text) = 0;
    virtual QByteArray enteredCan() const = 0;
    virtual void setEnteredCan(const QByteArray& can) = 0;
    // The entered CAN overwritten where it lies, and the input emptied.
    virtual void clearEnteredCan() = 0;
    virtual void clearError() = 0;
    virtual bool rememberChecked() const = 0;
    // The remember box: shown or hidden, checked, and enabled only while a Secret
    // Service answers (disabled with a tooltip otherwise).
    virtual void setRemember(bool visible, bool checked, bool available) = 0;
    virtual void setVerifyEnabled(bool enabled) = 0;
    virtual void retranslate() = 0;
    virtual void reloadTheme() = 0;
    virtual void quitApp() = 0;
};

class CanFlow : public QObject {
    Q_OBJECT
public:
    CanFlow(CanView* view, IpcBase* ipc, CertPropagator* propagator, RememberedCan* remembered);
    ~CanFlow() override;

    // Attempts at the token host: 30 within 300 s of boot, else 5.
    void setCtkCheckLimit(int limit) { ctkCheckLimit = limit; }
    int checkLimit() const { return ctkCheckLimit; }
    void setCtkCheckIntervalMs(int ms) { ctkCheckIntervalMs = ms; }
    void setPropagationTimeout(int ms) { propagationTimeout = ms; }
    // What the window shows after a result before it closes (ms).
    void setCloseDelays(int successMs, int noReaderMs)
    {
        successCloseMs = successMs;
        noReaderCloseMs = noReaderMs;
    }

    bool isPropagationRunning() const { return propagationRunning; }
    bool isWaitingForCtk() const { return waitingForCtk; }
    bool guiRequired() const { return guiRequired_; }
    bool verifyAllowed() const { return verifyAllowed_; }
    bool hasReader() const { return readerPresent; }
    QString reader() const { return readerName; }
    QString currentRid() const { return currentRid_; }
    bool isTimerActive() const { return propagationTimer.isActive(); }
    int ctkChecks() const { return ctkCheckCount; }

    // The key of the remembered CAN of the current card.
    QString cardKey() const;
    QByteArray rememberedCan();
    static QString resultText(const QString& result);

public slots:
    void start(bool monitorRunning);
    void recvIpcMsg(IpcMsg msg);
    void loadedReader(QString reader, bool readerConnected, bool canRequired, bool certLoad);
    // The form's submit (the button or the return key).
    void submitCanForm();
    void submitCan(QByteArray can);
    void propagateCerts(QString reader, QByteArray can);
    void ctkCheckLoop();
    void ctkCheckFin(IpcMsg reply);
    void propagationFin(QString result);
    void propagationTimedOut() { propagationFin("ERR_TIMEOUT"); }
    // The close button: a note, then the end.
    void quitClicked();
    // Every other way out ("Anuluj", "close", errors).
    void closeApp();
    void enableVerify();
    void setSaveCan(bool save, bool notify);
    void readerChanges();

signals:
    void closing();

private:
    void sendClosed();
    // The token host's bus name (its channel's, or the one it serves under) that a program
    // outside the suite holds, logged; empty when it holds neither.
    QByteArray hostTaken() const;
    // The wait for the host ends without it: the monitor hears it, the window says why.
    void ctkGiveUp();
    bool isDevEnvCan(QByteArray& can) const;

    CanView* view;
    IpcBase* ipc;
    CertPropagator* propagator;
    RememberedCan* remembered;
    QTimer propagationTimer;
    QTimer ctkTimer;
    QTimer noReaderTimer;  // the close after a no-reader report, until a reader comes
    QString currentRid_;
    QString readerName;
    bool readerPresent = false;
    bool readerConnected_ = false;
    int ctkCheckCount = 0;
    int ctkCheckLimit = 5;
    int ctkCheckIntervalMs = 3000;
    int ctkPid = -1;
    int propagationTimeout = 150000;
    int successCloseMs = 1500;
    int noReaderCloseMs = 100;
    bool verifyAllowed_ = true;
    bool waitingForCtk = false;
    bool guiRequired_ = false;
    // The settings are not kept (Settings::isKept): said once, the first time the CAN is asked for.
    bool settingsNoteShown = false;
    bool propagationRunning = false;
    bool closedSent = false;
    bool closingAfterSuccess = false;
    bool saveCan = true;
    QByteArray submittedCan;
    appmsg::DroppedLog dropped;  // messages from outside the suite
};
