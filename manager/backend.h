#pragma once
// Backend: the one model object of the manager's QML interface (QML type
// "Backend" of module "com.backend" 1.0). It follows the readers the tray monitor
// reports, opens one card object per selected reader, publishes the card's
// certificates, PIN states and identity data, runs the PIN and PUK operations, and
// holds the application settings and the system report.
//
// Readers. `readers` lists one object per reader with a card: "readerName", the name as
// PC/SC gives it (the key of the selection, of the card objects and of every message),
// "shownName", that name as the window shows it (security::shownText: its controls as
// their codes), and "cardType". The readers report of the system report shows each of
// its lines by the same rule.
//
// Threads. The Backend lives on the GUI thread. loadCerts, reloadCard, getPhoto, pinChange,
// pinUnblock and pinSet run their slot bodies on the global thread pool and report
// only through signals. Two locks:
//  - `mutex` guards the reader and card state (readers, selection, the card
//    objects, containers, certificates, the parser); it is held only for short
//    in-memory steps, never while the card works, so the GUI's setters never wait
//    for a card;
//  - `cardMutex` serialises all card work (one task or query at a time), so no card
//    object is used by two threads at once. Whoever holds it (a CardWork) publishes,
//    as it lets the card go, a copy of what the GUI's PIN queries read of the card
//    (the containers' flags, counters and lengths, the parent of each, the activation
//    code's lengths, the PIN pad): an immutable CardState taken while nobody else
//    touches the containers. The GUI's PIN queries (state, tries left, lengths, PIN
//    pad) wait for the card only briefly: while a task holds it (a PIN entered on the
//    reader's pad, a photo being read) they answer from the state last published for
//    the same card, never from the containers the task may be updating. That state
//    goes with the card (another card shown, the card taken away).
// Every task takes its own shared pointer to the card object and the containers it
// works on; a reader report that drops the reader removes the Backend's reference,
// and the card object goes when the last task using it ends.
// What the card answered is told before that it has gone: a report that drops the card
// shown while a PIN operation runs takes the card away at once, but cardDisconnected
// follows that operation's resultInfo, whose receivers' PIN queries read the card's
// state as the operation left it (the tries the card counted), not an absent card.
//
// Passwords arrive from QML as texts, which are wiped where they lie as the call
// takes them; they travel as Latin-1 bytes in buffers wiped when the operation
// ends. None is logged or kept.
#include <QByteArray>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card_access.h"
#include "kelvanor_version.h"
#include "card_parser.h"
#include "ipc_msg.h"

class App;
class Ipc;
class Integrator;
class QQmlApplicationEngine;
class Settings;

class Backend : public QObject {
    Q_OBJECT
    Q_PROPERTY(QJsonArray appsToIntegrate READ getAppsToIntegrate NOTIFY appsToIntegrateChanged)
    Q_PROPERTY(QJsonArray readers READ getReaders NOTIFY readersChanged)
    Q_PROPERTY(QString readersDebugMsg READ getReadersDebugMsg NOTIFY readersDebugMsgChanged)
    Q_PROPERTY(QJsonObject icaoData READ getIcaoData NOTIFY icaoDataChanged)
    Q_PROPERTY(QString selectedReader READ getSelectedReader WRITE changeSelectedReader NOTIFY selectedReaderChanged)
    Q_PROPERTY(bool pinPad READ getPinPad NOTIFY pinPadChanged)
    Q_PROPERTY(bool useCsp READ getUseCsp WRITE changeCsp NOTIFY useCspChanged)
    Q_PROPERTY(bool saveCan READ getSaveCan WRITE changeSaveCan NOTIFY saveCanChanged)
    Q_PROPERTY(
        bool dontDeleteCertsFromWinStore READ getDontDeleteCerts WRITE changeDeleteCerts NOTIFY deleteCertsChanged)
    Q_PROPERTY(bool demoMode READ getDemoMode WRITE setDemoMode NOTIFY demoModeChanged)
    Q_PROPERTY(QString sysInfo READ getSysInfo NOTIFY updateSystemInfo)
    // The settings are kept only in memory (no home): for this session where the other
    // programs share them over the session bus, else until the manager is closed.
    Q_PROPERTY(bool settingsKept READ getSettingsKept NOTIFY settingsStoreChanged)
    Q_PROPERTY(bool settingsShared READ getSettingsShared NOTIFY settingsStoreChanged)

public:
    enum PinState {
        UNDEFINED_STATE = 0,
        NO_PASS = 1,
        ACTIVE = 2,
        NOT_ACTIVE = 3,
        NOT_ACTIVE_PUK = 4,
        ACTIVATION_ERROR = 5,
        BLOCKED = 6,
        BLOCKED_PIN_PUK = 7,
        NOT_INITIALIZED_PIN = 8,
        PIN_MUST_TO_BE_CHANGED = 9,
        BLOCKED_INIT_PIN = 10,
    };
    Q_ENUM(PinState)
    enum PinOperation { UNDEFINED_OPERATION = 0, CHANGE_PIN = 1, UNBLOCK_PIN = 2, SET_PIN = 3 };
    Q_ENUM(PinOperation)
    enum PinType { UNDEFINED_TYPE = 0, USER_PIN = 1, PARENT_PIN = 2 };
    Q_ENUM(PinType)
    enum ErrCode {
        SUCCESS = 0,
        GENERAL_ERR = 1,
        PINS_MISMATCH = 2,
        OPERATION_CORRUPTED = 3,
        OPERATION_CANCELED = 4,
        WRONG_PIN = 5,
        PIN_BLOCKED = 6,
        WRONG_PIN_LENGTH = 7,
        PIN_ALREADY_USED_BEFORE = 8,
    };
    Q_ENUM(ErrCode)
    enum CertExpStatus { UNDEFINED_EXP = 0, VALID = 1, VALID_FROM = 2, EXP_SOON = 3, EXPIRED = 4 };
    Q_ENUM(CertExpStatus)

    using container_ptr = std::shared_ptr<MW_Container>;

    explicit Backend(QObject* parent = nullptr);
    // With the card objects made by factory (tests put a scripted card there), and the
    // cards in the readers found by cardScan (none without it): those waiting for their CAN,
    // and every one where the monitor cannot tell the readers (no session bus).
    Backend(CardFactory factory, QObject* parent, CardScan cardScan = {});
    ~Backend() override;

    QJsonArray getReaders();
    QString getReadersDebugMsg() const { return readersDebugMsg; }
    QJsonObject getIcaoData();
    QString getSelectedReader();
    bool getPinPad();
    bool getUseCsp() const { return useCsp; }
    bool getSaveCan() const { return saveCan; }
    bool getDontDeleteCerts() const { return dontDeleteCertsFromWinStore; }
    bool getDemoMode() const { return demoMode; }
    QString getSysInfo() const { return sysInfo; }

    void changeSelectedReader(const QString& reader);
    void setReaders(const QJsonArray& list);

    PinState getPinStatus(const container_ptr& container);
    static ErrCode toErrCode(long status);
    // "cardType" of a card name as the monitor reports it.
    static QString cardTypeOf(const QString& cardName);

signals:
    void settingsStoreChanged();
    void appsToIntegrateChanged();
    void selectedReaderChanged();
    void certsChanged();
    void icaoDataChanged(QJsonObject data);
    // The JPEG photograph as Base64 text (empty when the card gives none): text, so
    // that QML builds its data URL from it (a byte array reaches QML as an ArrayBuffer).
    void photoLoaded(QString photo);
    void pinPadChanged();
    void readersChanged();
    void updateSystemInfo();
    void readersDebugMsgChanged();
    void resultInfo(QString container, int operation, int result);
    void cardDisconnected();
    void cardReadError();
    void useCspChanged();
    void deleteCertsChanged();
    void saveCanChanged();
    void demoModeChanged();
    void showSettingsPage();
    void showWnd();
    void languageChanged();
    void showInfoCardNotActivated(QString reader);
    // The selected card opens only with its CAN and none was given for it yet: the
    // CAN application was asked to take it for that reader.
    void canRequired(QString reader);
    // The integrator's result text (HTML) of an integration the user asked for.
    void integrationResult(QString text);

private slots:
    bool intervalCallGuard(long time_ms, QString function, bool removeLock = false);
    void recvIpcMsg(IpcMsg m);

public:
    // The PIN operations on the worker thread, with the passwords as wiped buffers.
    void pinChangeSlot(const QString& container, const CardAccess::bytes& currentPass,
                       const CardAccess::bytes& newPass);
    void pinUnblockSlot(const QString& container, const CardAccess::bytes& currentPass,
                        const CardAccess::bytes& newPass);
    void pinSetSlot(const QString& container, const CardAccess::bytes& activatePass, const CardAccess::bytes& newPass);

public slots:
    void loadCertsSlot();
    void reloadCardSlot();
    void getPhotoSlot();

public:
    Q_INVOKABLE QString appVersion() { return QStringLiteral(KELVANOR_VERSION_SHORT); }
    Q_INVOKABLE QString appName() { return QStringLiteral("Kelvanor Manager"); }
    Q_INVOKABLE void browserIntegration(QString browserName, bool isChecked);
    Q_INVOKABLE void changeCsp(bool newCsp);
    Q_INVOKABLE void changeSaveCan(bool save);
    Q_INVOKABLE void changeDeleteCerts(bool save);
    Q_INVOKABLE QUrl changelogPath();
    Q_INVOKABLE void clearConfig();
    Q_INVOKABLE void createLogsFolder();
    Q_INVOKABLE QJsonArray getAppsToIntegrate() { return appsToIntegrate; }
    Q_INVOKABLE QJsonArray getCerts();
    Q_INVOKABLE int getMinPINlen(QString contName, bool isTransportPin = false, PinType pinType = UNDEFINED_TYPE);
    Q_INVOKABLE int getMaxPINlen(QString contName, bool isTransportPin = false, PinType pinType = UNDEFINED_TYPE);
    Q_INVOKABLE void getPhoto();
    Q_INVOKABLE PinState getPinStatus(QString contName);
    Q_INVOKABLE QString getTriesLeft(QString contName, PinType pinType = UNDEFINED_TYPE);
    Q_INVOKABLE bool isDebug() { return false; }
    Q_INVOKABLE bool isWindows() { return false; }
    Q_INVOKABLE QUrl licensePath();
    Q_INVOKABLE void loadSettingsBox();
    Q_INVOKABLE void loadCerts();
    // As loadCerts, with the card's containers and certificates read from the card anew
    // (what was written to the card since it was read shows).
    Q_INVOKABLE void reloadCard();
    Q_INVOKABLE QString loadSysInfo(bool reload = false);
    Q_INVOKABLE void openCertPreview(int certId);
    Q_INVOKABLE void openLogsFolder();
    Q_INVOKABLE void pinChange(QString container, QString currentPass, QString newPass);
    Q_INVOKABLE void pinUnblock(QString container, QString currentPass, QString newPass);
    Q_INVOKABLE void pinSet(QString container, QString activatePass, QString newPass);
    // Empties a PIN field (a TextInput) after overwriting its text where it lies: the
    // field's own buffer and every string of the QML engine that shares it.
    Q_INVOKABLE void clearSecretField(QObject* field);
    // With no session bus the monitor cannot tell the readers: the manager looks at them
    // itself (at its start, and each time its window is activated). Else nothing.
    Q_INVOKABLE void refreshReaders();
    bool getSettingsKept() const;
    bool getSettingsShared() const;
    Q_INVOKABLE bool saveFile(QString fp, QString data);
    Q_INVOKABLE void setDemoMode(bool) {}
    Q_INVOKABLE void updateEnabledReader(QString, bool) {}
    Q_INVOKABLE void setLanguage(QString lang);
    Q_INVOKABLE QString getLanguage();
    Q_INVOKABLE void updateCANwindowTheme();
    Q_INVOKABLE bool isMultilanguageSupported();
    Q_INVOKABLE bool isLanguageSupported(QString lng);
    Q_INVOKABLE QString getTheme();
    Q_INVOKABLE void setTheme(QString theme);
    Q_INVOKABLE QString buildYear() { return QStringLiteral("2025"); }

    // The DER bytes kept for a listed certificate (tests and the preview).
    QByteArray certDer(int certId);

protected:
    // The settings store the backend works with: the process's (App), or one a test hands in.
    void useSettings(Settings* store);

private:
    // The system report built in the current language, shown, and the monitor asked
    // for its readers report to follow it.
    void rebuildSysInfo();
    // A snapshot of the card a task works on.
    struct Card {
        std::shared_ptr<CardAccess> access;
        std::vector<container_ptr> containers;
    };
    Card currentCard();
    // False when the card cannot be read; *canNeeded tells whether that is for want of
    // its CAN.
    bool loadReaderDriver(bool* canNeeded, bool refresh);
    // The body of loadCertsSlot and reloadCardSlot.
    void readCerts(bool refresh);
    // Has the CAN application ask for the CAN of the card in reader, as the monitor
    // has it do for a card put on a reader (GUI thread).
    void askForCan(const QString& reader);
    void loadDataGroup(CardAccess& card, container_ptr container, MW_Object* object);
    // The container whose label holds name, its state read afresh from the card (the
    // caller holds cardMutex).
    container_ptr findContainer(const QString& name, Card& card);
    // What the GUI's PIN queries read of one container, copied from it.
    struct PinView {
        QString label;
        bool listed = true;  // false: a parent the card named outside its list (never matched by label)
        uint64_t flags = 0;
        bool hasPin = false;
        int minLength = 0, maxLength = 0;
        bool transport = false;  // the PIN record has a transport-PIN reference
        long tries = 0;          // MW_Container::getTriesLeft(false)
        long pukTries = -1;      // MW_Container::getTriesLeft(true); negative: no record of the PUK
        int parent = -1;         // index of the container whose PIN is this one's PUK; -1: none
    };
    // What the GUI's PIN queries read of the card shown, as its last holder let it go.
    struct CardState {
        std::shared_ptr<CardAccess> card;
        std::vector<PinView> views;  // the listed containers in card order, then parents not listed
        bool pinPad = false;
        int activationMin = -1, activationMax = -1;
        // The first listed container whose label holds name (ignoring case); -1: none.
        int find(const QString& name) const;
    };
    using State = std::shared_ptr<const CardState>;
    class CardWork;
    // Copies the shown card's state from its containers and publishes it for the queries
    // (the caller holds cardMutex). pinPadNow: the PIN pad as just asked of the reader;
    // without it, as last known for the card, asked of the reader only for a card not
    // known yet. Null when no card is shown; not published when the card shown changed.
    State publishCardState(std::optional<bool> pinPadNow = std::nullopt);
    // The same for the card and containers given; returned also when they are no longer
    // the card shown (then not published).
    State publishCardState(const Card& card, std::optional<bool> pinPadNow);
    // The state a PIN query answers from: the card's own, the container named refreshed
    // from the card, when the card is free within a moment; else the state last
    // published for the card shown (null when none was).
    State queryState(const QString& refreshed, bool askPinPad = false);
    PinState pinStatus(const CardState& s, int index) const;
    int pinLength(const char* method, const QString& contName, bool isTransportPin, PinType pinType, bool max);
    QJsonObject certToJson(CardAccess& card, int certId, container_ptr container, MW_Object* cert, const QString& mode,
                           bool reread);
    static void sortCertsDescending(QJsonArray& certs);
    // Forgets the shown card and all read of it; the caller holds the mutex.
    void dropCardLocked();
    void emitCardDropped();
    void readersFromIpc(const QByteArray& value);
    // Tells the operation's result from the Backend's own thread, with what the card's
    // state was as it answered (after: null when the card was not reached).
    void finishPinOperation(const QString& container, PinOperation op, long status, State after);
    // GUI thread: resultInfo, its receivers' PIN queries answered from `after` when the
    // card is no longer shown; then cardDisconnected when the card went meanwhile.
    void tellPinResult(const QString& container, PinOperation op, ErrCode result, const State& after);
    // Runs `tell` in the Backend's own thread: a card task's signals (a receiver connected
    // directly, a QSignalSpy, is then never written while its thread reads it) and the
    // GUI-thread work a task starts.
    void fromOwnThread(std::function<void()> tell);
    // Forgets the card tasks that have ended (GUI thread).
    void dropFinishedTasks();
    using bytes = CardAccess::bytes;
    using PinSteps = std::function<long(CardAccess&, const container_ptr&, const bytes&, const bytes&)>;
    // Finds the container on the current card and runs steps with the two passwords as
    // Latin-1 bytes; no card or no such container ends with GENERAL_ERR.
    void runPinOperation(const QString& container, PinOperation op, const bytes& first, const bytes& second,
                         const PinSteps& steps);
    void startTask(void (Backend::*slot)());
    using PinSlot = void (Backend::*)(const QString&, const bytes&, const bytes&);
    // Runs slot on a worker with the two passwords; their texts are wiped here.
    void startPinTask(PinSlot slot, const QString& container, QString& first, QString& second);

    App* app = nullptr;
    bool pinPad = false;
    Settings* settings = nullptr;
    std::mutex mutex;
    std::timed_mutex cardMutex;
    // What the PIN queries read of the card shown, as published by the last holder of
    // cardMutex (guarded by `mutex`; dropped with the card).
    State cardState;
    // The state a PIN operation left of its card, while its result is told (guarded by
    // `mutex`; set only during resultInfo).
    State answeredState;
    // PIN operations started whose result is not told yet, and whether the card shown
    // went meanwhile: cardDisconnected then waits until the last of them is told, so the
    // user learns what the card answered before that it has gone (GUI thread only).
    int pinResultsDue = 0;
    bool cardGoneUntold = false;
    bool demoMode = false;
    bool useCsp = false;
    bool saveCan = true;
    bool dontDeleteCertsFromWinStore = false;
    QString sysInfo;
    QJsonArray readers;
    QJsonArray appsToIntegrate;
    QString readersDebugMsg = QStringLiteral("NO_CARD");
    QString selectedReader;
    Ipc* ipc = nullptr;
    QJsonArray certs;
    QMap<int, QByteArray> certDerById;
    DGParser parser;
    std::map<std::string, std::shared_ptr<CardAccess>> drivers;
    std::shared_ptr<CardAccess> currentDriver;
    std::vector<container_ptr> containers;
    Integrator* integrator = nullptr;
    QQmlApplicationEngine* engine = nullptr;
    CardFactory makeCard;
    CardScan cardScan;
    std::vector<QFuture<void>> tasks;  // card tasks still running (GUI thread only)

    static std::map<QString, quint64> guardedCalls;  // name -> the guard's own token (GUI thread)
};
