#pragma once
// RememberedCan: the card access numbers the user asked this computer to remember,
// kept in the user's Secret Service (QtKeychain over gnome-keyring, KWallet or any
// other org.freedesktop.secrets provider), never in a settings file.
//
// One entry per card, under the service "kelvanor-can" and the account
// "can:" + the card's key (cardKey: the card's serial when known, else the reader
// name and the card's profile prefix). A second entry, the account "cards", lists the
// card keys stored so far (no CAN in it), so that forgetAll() can remove every entry
// when the user switches remembering off.
//
// Every call waits for the Secret Service at most timeoutMs (a bus that keeps a
// call unanswered would otherwise block for 25 s); a call that runs out of time, or
// finds no Secret Service, counts as "no Secret Service": isAvailable() turns false
// for the object's life and nothing more is asked or stored. Nothing falls back to a
// plain file (QtKeychain's insecure fallback stays off).
//
// Only six decimal digits are stored; a value read back that is not six digits is
// treated as absent. Values pass through QByteArray (the Qt and D-Bus interfaces take
// nothing else); every copy made here is overwritten before it is freed, and callers
// wipe what they get (wipe()).
//
// Threads: use from one thread with a running Qt application object; every call
// runs a local event loop until its answer or its time-out.
#include <QByteArray>
#include <QString>
#include <QStringList>

class RememberedCan {
public:
    static constexpr int kDefaultTimeoutMs = 3000;
    static constexpr const char* kService = "kelvanor-can";

    explicit RememberedCan(int timeoutMs = kDefaultTimeoutMs);

    // The card's key from what the monitor knows: its serial when there is one, else
    // the reader name and the profile prefix.
    static QString cardKey(const QString& reader, const QString& prefix = QString(), const QString& serial = QString());

    // A Secret Service answers (asked once; later calls give the first answer, or false
    // once a call has failed).
    bool isAvailable();

    // Stores can (exactly six digits) for the card; false when refused or not stored.
    bool store(const QString& cardKey, const QByteArray& can);
    // The remembered CAN of the card; empty when none, not six digits, or no service.
    QByteArray read(const QString& cardKey);
    // Removes the card's entry; true when none is left.
    bool forget(const QString& cardKey);
    // Removes every entry stored through this class; true when none is left.
    bool forgetAll();

    static bool isCan(const QByteArray& can);
    // Overwrites the bytes and empties the array.
    static void wipe(QByteArray& secret);

private:
    enum class Result { Ok, NotFound, Failed };
    Result readEntry(const QString& account, QByteArray& out);
    Result writeEntry(const QString& account, const QByteArray& data);
    Result deleteEntry(const QString& account);
    QStringList cards();
    bool setCards(const QStringList& list);
    void note(Result r);

    int timeoutMs_;
    int availability_ = -1;  // -1 not asked, 0 no service, 1 answers
};
