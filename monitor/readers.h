#pragma once
// The monitor's PC/SC reader watcher.
//
// Reader: a copy of one reader-state record (name, states, ATR) with the answers of
// the card profile that its ATR matches; a plain value, valid after the watcher has
// dropped the reader. The CAN application uses its static tests as well.
//
// Readers: watches the readers on a thread of its own (start/stop), through
// pcsc-lite's SCardGetStatusChange over every reader plus the "\\?PnP?\Notification"
// entry. Every pcsc-lite call runs on that thread (its first work, before the first
// pass, is init when no context is established yet), so a pcscd that does not answer
// holds the watcher, never its owner's thread. A pass lists the readers (new ones are
// added with state 0, so the next wait reports their state at once: a card already in
// a reader is reported inserted), then waits for a change with no time limit: a card
// put in or taken out, a reader plugged in or out (the PnP entry's count of reader
// events), pcscd going away (its socket closes) or stop. Without a reader the PnP
// entry alone is waited on. Passes run 200 ms apart, so at rest the watcher's thread
// sleeps in that one wait. Signals, each with the reader's name:
//   cardInserted  a card whose ATR matches a card profile was put in;
//   cardRemoved   such a card was taken out, or its reader went away with it;
//   updateReaders no reader is left, or the only reader holds no supported card.
// A card of a model without a profile is never reported. When pcscd goes away
// (restarted, stopped) the listing fails, the watcher drops its context and
// establishes a new one on the next passes, so it carries on with the new pcscd.
//
// Threads: the passes, the state list and the ATR map belong to the watcher's thread;
// the queries (hasReaders, readers, cardName, ...) may be called from any thread and
// see the list before or after a change, never halfway.
//
// End: stop() wakes a waiting pass with SCardCancel (again until the thread has ended: a
// cancel that comes before the wait has begun wakes nothing), joins the thread and
// releases the context; it returns within kStopLimitMs + kReleaseLimitMs whatever pcscd
// does. The cancel and the release ask pcscd, so they run on threads of their own: a
// pcscd that takes requests and answers none (stopped with SIGSTOP, hung) holds every
// pcsc-lite call of the process for good. When the watcher's thread has not ended within
// kStopLimitMs, or the release has not returned within kReleaseLimitMs, stop() gives up
// and answers false: the watcher is left behind (isLeftBehind), with a pcsc-lite call
// under way that holds the library's locks and, when it is the watcher's thread, the
// watcher itself (its lists, its context). Such a watcher is not destroyed: the process
// ends without its destructors and exit handlers (the monitor's main ends with _exit once
// the rest of its end is done).
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <winscard.h>

#include "../cardlib/cardprofiles.h"

class QThread;
class QTimer;

class Reader {
public:
    static constexpr int kMaxAtr = 33;

    explicit Reader(const SCARD_READERSTATE& state);

    QString name() const { return name_; }
    QByteArray atr() const { return atr_; }
    DWORD currentState() const { return current_; }
    DWORD eventState() const { return event_; }
    bool isPresent() const { return (current_ & SCARD_STATE_PRESENT) != 0; }

    CardProfile profile() const { return profileOf(atr_); }
    QString cardName() const;
    QString cardPrefix() const;
    bool secureConnectionWithPassword() const { return profile().secureConnectionWithPassword; }
    bool forceCardActivation() const { return profile().forceCardActivation; }
    bool isSupported() const { return isSupported(atr_); }

    // The profile that the ATR matches; a default profile ("DEFAULT") when none does.
    static CardProfile profileOf(const QByteArray& atr);
    // A non-empty ATR whose profile is neither "default" nor "unknown".
    static bool isSupported(const QByteArray& atr);
    // The chip type of the first profile whose id, with the bits 0x88000000, lies
    // wholly within mask; 0 when none does.
    static int cardChipType(unsigned long mask);
    // Whether any profile opens its secure channel only with the CAN.
    static bool isProfileRequiresPacePass();

private:
    QString name_;
    DWORD current_ = 0;
    DWORD event_ = 0;
    QByteArray atr_;
};

// The watcher's queries, as the tray window uses them (tests put a fake behind them).
class ReaderQueries {
public:
    virtual ~ReaderQueries() = default;
    virtual bool hasReaders() const = 0;
    virtual QList<Reader> readers() const = 0;
    virtual QString cardName(const QString& reader) const = 0;
    virtual QString cardPrefix(const QString& reader) const = 0;
    virtual bool forceCardActivation(const QString& reader) const = 0;
    virtual QString diagnose() const = 0;
};

class Readers : public QObject, public ReaderQueries {
    Q_OBJECT
public:
    static constexpr int kPassIntervalMs = 200;
    // The wait of a pass: until something changes (or stop cancels it).
    static constexpr DWORD kWait = INFINITE;
    // How often stop repeats its cancel while the thread has not ended.
    static constexpr unsigned long kCancelRepeatMs = 50;
    // How long stop waits for the watcher's thread to end, and for the context's release.
    static constexpr unsigned long kStopLimitMs = 500;
    static constexpr int kReleaseLimitMs = 250;
    static constexpr char kPnpName[] = "\\\\?PnP?\\Notification";

    Readers();
    ~Readers() override;

    // Establishes the context and lists the readers, so readers attached already are
    // known when the first pass runs. start() runs it on the watcher's thread when no
    // context is established; a caller that has its own reason to list at once (a test)
    // may call it before start, on its own thread.
    long init();
    long contextRelease();
    void pnpTurnOn();
    void pnpTurnOff();

    // Moves the watcher to a thread of its own and runs init (see above) and the passes
    // there; stop wakes and joins it and releases the context, after which the watcher
    // belongs to the caller's thread again (true), or leaves it behind (false, see above).
    void start();
    bool stop();
    bool isRunning() const;
    bool isLeftBehind() const { return leftBehind_; }

    // One pass (the watcher's thread; tests call it directly).
    long detectReaderChanges();

    // Queries (any thread).
    bool hasReaders() const override;
    QList<Reader> readers() const override;
    QString cardName(const QString& reader) const override;
    QString cardPrefix(const QString& reader) const override;
    bool forceCardActivation(const QString& reader) const override;
    QString diagnose() const override;
    QStringList listStr(bool withCard) const;
    int cardCount() const { return cardCount_.load(); }

    // The readers status text of the monitor's messages (appmsg::kNoReader ... or the
    // "card:reader||" list of the cards read) over readers in watcher order; isRead
    // says whether the monitor has read the card in a reader (the store's mark).
    static QByteArray status(const QList<Reader>& readers, const std::function<bool(const QString&)>& isRead);

signals:
    void cardInserted(QString reader);
    void cardRemoved(QString reader);
    void updateReaders();

public slots:
    void detectReaderChangesLoop();

private slots:
    // The thread's first work: init when no context is established, then the passes.
    void watch();

private:
    struct Entry {
        std::unique_ptr<char[]> name;  // owned copy; the PnP entry points at kPnpName
        SCARD_READERSTATE state{};
    };

    long detectCardChanges();
    long listReaders();
    void updateVectorOfAvaliableReaders(std::vector<std::string> names);
    void clearReaderStatesVector();
    void _updateReaders();
    void _cardInserted(const Reader& reader);
    void _cardRemoved(SCARD_READERSTATE& state);
    int realReaders() const;  // under mutex_
    // Releases the context on a thread of its own, waiting kReleaseLimitMs for it.
    bool releaseContextWithin();
    void leaveBehind(const char* why);
    // Copies of the state records for a wait, and back (the wait runs without the lock).
    std::vector<SCARD_READERSTATE> snapshot() const;
    bool findReader(const QString& name, Reader* out) const;

    mutable std::mutex mutex_;  // the state list, for the queries
    bool pnp_ = false;
    int firstReader_ = 0;
    SCARDCONTEXT context_ = 0;
    long lastError_ = 0;  // of the last failed context set-up; 0 after a success
    // The context of a wait under way, for stop's canceller (which may outlive the call).
    std::shared_ptr<std::atomic<SCARDCONTEXT>> waitingContext_ = std::make_shared<std::atomic<SCARDCONTEXT>>(0);
    QVector<std::shared_ptr<Entry>> states_;
    QMap<QString, QByteArray> atrs_;
    std::atomic<int> cardCount_{0};

    QThread* thread_ = nullptr;
    QTimer* passTimer_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool leftBehind_ = false;
};
