#pragma once
// CardEvents: the tray monitor's reaction to the outside world, without the tray:
// cards put into and taken out of readers (the reader watcher's signals), changes of
// the reader list, and the messages on the monitor's channel "kelvanor_monitor".
//
// On an insertion it clears the reader's card state, shows "Wykryto nową kartę",
// starts the token host and starts the CAN application ("-m requestFromMonitor") or,
// when that runs, sends it the reader message with "windowFocus". It follows the
// propagation the CAN application runs ("propagationStarted" .. "propagationFin"),
// shows its outcome in balloons and the icon, keeps the card state in the store, tells
// the manager the readers status and warns about cards that still need activation.
//
// Who may steer the monitor: a message is acted on only when its sender owns the bus
// name of the suite channel its "from" names (appmsg::fromSuite). Anything else on the bus is
// dropped. "setCanVerified" is never taken from the bus: a verified CAN reaches the
// store only through the card library's sealed cache session. A CAN-bearing key is
// taken only inside a sealed session.
//
// Cards wait for the CAN application in a queue (readers in order of insertion): the
// CAN application handles one reader at a time, the last one queued, and when it
// closes, the monitor starts it again for the next one once the closing one has ended,
// so every card that needs its CAN gets the window, one after the other, and never
// two CAN applications run at once (MonitorPeers::isRunning counts a started process
// that has not taken its lock yet or has let go of it and not ended). A reader leaves
// the queue when its card is read, when it is taken out, and when the CAN application
// closes on it (the user's "Anuluj" included) - but only when that application was
// told about the card since it was put in, and had not read its own card already (it
// then closes and takes no report): a card put in while the application closes, or
// one it never heard of (a close that names no reader), stays queued for the next
// start.
//
// The CAN application the monitor started is watched to its end (MonitorPeers: the tray
// window's process watch, canEnded()): an end without a close message before it (a
// crash, SIGKILL, SIGTERM) counts as a close on the card it was on - that card leaves
// the queue (a card that made it crash is not shown again and again) and the next queued
// one gets its start at once. An end after its close message starts the next one at once
// as well (no waiting for the poll).
//
// "propagation running" ends with the evaluated result and also with the CAN
// application's close messages ("canClosed", "canClosedPaceInprogress"), and with the
// end of the process that ran it: a propagation cut off by that end is a failed one (the
// reader's entries go, "Nieudany odczyt certyfikatów"). So a later insertion is never
// swallowed by a propagation that will not report. "canClosed" does
// not touch the store: the CAN application sends it after a success too, and the
// card's read mark and verified CAN must stay for the other processes.
//
// The suite's bus names held by a program outside the suite: nothing is sent to such a
// holder (the channel refuses it, IpcObjc::send), and the user is told where it stays (a
// tray notice, TrayIcon::setNotice, for as long as the holder has the name: looked at
// from the monitor's start, Window, and again each time a card needs it) and in a
// balloon each time a card needs it. The token host's names (its channel's, and the one
// it serves under, kTokenHost): no host is started, which would only end at once (the
// next card tries again, so one comes once the name is free); the card's read cannot
// start, the CAN application's "waiting for the host" and a "propagationFin" of
// "ERR_CTK_NOT_RESPONDING" then say why (not "put the card on again", which cannot
// help). The CAN application's name: no CAN application is started (it could hear
// nothing); the card stays queued for the next start.
//
// The readers, the peers (applications, channel) and the store are reached through the
// interfaces below, so the handlers run against fakes in tests. GUI thread only.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include "app_messages.h"
#include "ipc_msg.h"
#include "readers.h"
#include "store_messages.h"

class Settings;
class Store;
class TrayIcon;

// The monitor's outside: the other applications and its channel.
class MonitorPeers {
public:
    virtual ~MonitorPeers() = default;
    // app: "Can" or "Manager". Whether it holds its single-instance lock; for "Can" also
    // while the CAN process started last has not ended (before it takes its lock and
    // after it lets go of it).
    virtual bool isRunning(const QByteArray& app) const = 0;
    virtual bool runCan(const QStringList& args) = 0;
    virtual bool runCtk() = 0;
    virtual bool runManager(const QStringList& args) = 0;
    // target: "Manager", "Can", "Ctk". Nothing is sent to a channel whose bus name a
    // process outside the suite holds.
    virtual bool send(const QByteArray& target, const IpcMsg& m) = 0;
    // The unique bus name of a process outside the suite that holds the bus name of
    // target's channel ("Can", "Ctk"), or the token host's own (CardEvents::kTokenHost);
    // empty when none does.
    virtual QByteArray foreignOwner(const QByteArray& target) const = 0;
    virtual bool reply(const IpcMsg& request, const IpcMsg& answer) = 0;
    // The monitor's own channel name.
    virtual QByteArray channel() const = 0;
    virtual bool isMinimalPlatform() const = 0;
    // "setLanguage": the Qt base translation again and the tray texts.
    virtual void languageChanged() = 0;
    // "updateApp": a non-silent update check.
    virtual void updateRequested() = 0;
};

class CardEvents : public QObject {
    Q_OBJECT
public:
    // Delays of the road (ms); tests may shorten them.
    struct Delays {
        int beforeCan = 250;
        int managerAfterInsert = 200;
        int canReadersAfterStart = 1000;
        int restingFrame = 1000;
        int browserPrompt = 2000;
        int activationWarning = 3000;
        // The next queued card: how often and how many times to look whether the closing
        // CAN application has ended (a sanitized build's end can take seconds).
        int canNextPoll = 200;
        int canNextTries = 150;
    };

    CardEvents(ReaderQueries* readers, Store* store, TrayIcon* icon, MonitorPeers* peers, Settings* settings);

    void setDelays(const Delays& d) { delays = d; }
    // The monitor's channels came up only after the start (a session bus slow to answer):
    // the queued card gets its CAN application now.
    void channelsReady() { runCanForNext(); }

    // The readers status text of the manager's messages.
    QByteArray readersStatus() const;
    IpcMsg canReaderMessage(bool certLoad) const;
    IpcMsg managerReadersMessage(const QByteArray& canAppStatus) const;
    bool isCanRequired(const QString& reader) const;
    // The reader the CAN application is told about: the last queued one, else the last
    // inserted one.
    QString currentReader() const;
    const QVector<QString>& inserted() const { return insertedReaders; }
    const QStringList& canQueued() const { return canQueue; }
    bool isPropagationRunning() const { return propagationRunning; }
    QString currReader() const { return currReader_; }
    // The balloon title and text of a card put into (or taken out of) the reader. A
    // reader's name in a balloon is shown as the text it is (security::shownText); the
    // name itself stays what is stored, sent and compared.
    static QPair<QString, QString> cardBalloon(bool inserted, const QString& reader);
    // The balloon title and text of a propagation result (empty title: none).
    static QPair<QString, QString> resultBalloon(const QByteArray& result, const QString& reader);
    // The target that stands for the name the token host serves under
    // (kelvanor::ctk::kTokenHostBusName), beside its channel's ("Ctk"): the host ends at
    // once while another process holds either.
    static constexpr const char* kTokenHost = "TokenHost";
    // The title and text that say a program outside the suite holds target's bus name
    // ("Can", "Ctk", kTokenHost).
    static QPair<QString, QString> takenNotice(const QByteArray& target);
    // Whether a program outside the suite holds target's bus name: the tray notice set
    // (or removed when none does), and with `balloon` the balloon too.
    bool tellIfTaken(const QByteArray& target, bool balloon);
    // The same for both of the token host's names, one balloon at most; the target held
    // ("Ctk" first), empty when neither is.
    QByteArray tellIfHostTaken(bool balloon);

public slots:
    void cardInserted(QString reader);
    void cardRemoved(QString reader);
    void updateReaders();
    void propagationFin(QString result);
    bool runCan();
    bool runManager();
    bool runManagerSettings();
    // The CAN application the monitor started last has ended.
    void canEnded();
    void updateMgrReaders(const QByteArray& canAppStatus = QByteArray());
    void updateCanReaders();
    bool checkIfShowCardActivationWarning(const QString& reader);
    void showBrowserDialogIfNeed();
    void recvIpcMsg(IpcMsg msg);
    // The monitor's end: "close" to the CAN application and the manager.
    void closeApplications();

private:
    void clearCertForReader(const QString& reader);
    // The CAN application closed on the reader: it leaves the queue when the application
    // was told about it; the next one follows once the application has ended.
    void canClosedOn(const QString& reader);
    void waitForCanEnd();
    void runCanForNext();
    // A reader message to the CAN application, and the note of the reader it names.
    bool sendToCan(const IpcMsg& m);
    void noteToldToCan(const IpcMsg& m);

    ReaderQueries* readers;
    Store* store;
    TrayIcon* icon;
    MonitorPeers* peers;
    Settings* settings;
    StoreMessages storeMessages;  // the keys that read or change the store
    appmsg::DroppedLog dropped;   // messages from outside the suite
    Delays delays;
    QVector<QString> insertedReaders;
    QStringList canQueue;
    // The queued readers the CAN application of now was told about since their card went
    // in; emptied at its start and its close.
    QSet<QString> canTold;
    bool canFinishing = false;  // it read its card and closes on it
    bool canEnding = false;     // it said it closes and may not have ended yet
    // The reader the CAN application of now is on: the last one it was told about while no
    // propagation ran (it takes no report during one).
    QString canOn;
    QTimer nextCan;
    int nextCanTries = 0;
    QString currReader_;
    bool propagationRunning = false;
};
