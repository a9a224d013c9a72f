#pragma once
// Store: the per-reader card state that the card library of every process of the
// user's session shares through the monitor: tries left and activation of each PIN,
// the CAN typed and the CAN verified, whether the monitor has read the card, and the
// card files and key data the library caches. The tray window uses it directly; the
// card library reaches it over the cache channel "kelvanor_cache" (received()).
//
// Wire (the channel end, a CacheIpc set sealed-only, runs the key agreement with each
// client and opens each sealed request; appcommon/ipc_base.h). Inside a session the
// plain bodies are the card library's (cardlib/cache.h): R the reader name and V a
// value in Base64, K the item:
//   "<rid>R</rid><get>K</get>"   -> "<res>1</res><val>V</val>", or "<res>0</res>" when absent
//   "<rid>R</rid><setK>V</setK>" -> "<res>1</res>" stored, "<res>0</res>" refused
//   "<rid>R</rid><del>K</del>"   -> "<res>1</res>"
//   "<clr>R</clr>", "<fail>R</fail>", "<notallow>R</notallow>" -> "<res>1</res>"
//   "<V>..</V>"                  -> "<res>1.0</res>" (the service's version)
//   "<snap>1</snap>" beside a read -> also "<snap>C</snap><items>I:V,I:V,...</items>":
//                                   every entry of R but the CAN items (I the item, V
//                                   its value in Base64), C "1" when all of them fit
//                                   the reply (kSnapshotTextBytes, the read's own
//                                   value counted), else "0"
//   "<card>1</card>" beside those  -> also, when R holds a CARD_RID entry naming
//                                   another id D (the card the library found in R),
//                                   "<crid>D</crid><csnap>C</csnap><citems>...</citems>":
//                                   D in Base64 and D's entries as above, within what
//                                   is left of the same limit
// The keys of a request are visited in byte order, each acted on ("get" and the like
// match by prefix); "res" holds the result of the last. A request with no known key
// gets no answer. The answer is sealed in the asker's session under its request
// number, so no other client can read or take it; a plain request is dropped (the CAN
// never travels in clear), and so is a replayed one (the channel end refuses a request
// number it has taken before).
//
// Entries are keyed by the reader's full name (stripped of white space at both ends)
// and the item: two identical readers whose names differ only in their last
// characters keep their own state. Keys and values are kept sealed under a key drawn
// at construction, so nothing the store holds outlives the process. A value holds at
// most kMaxValueBytes; the store as a whole at most kMaxEntries entries and
// kMaxTotalBytes bytes of values (a write beyond is refused, as a too large one).
//
// Threads: the store lives on the tray window's thread with its channel end; the one
// mutex keeps direct calls from other threads correct. No operation holds it while
// calling another.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <cstddef>
#include <mutex>

#include "ipc_msg.h"

class Store : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxValueBytes = 30000;
    static constexpr int kMaxEntries = 4096;
    static constexpr qint64 kMaxTotalBytes = 32 * 1024 * 1024;

    // Items with a meaning inside the store.
    static constexpr char kCanToVerify[] = "CAN_TO_VERIFY";
    static constexpr char kCanVerified[] = "CAN_VERIFIED";
    static constexpr char kCardIsRead[] = "CARD_IS_READ";
    static constexpr char kCardRid[] = "CARD_RID";  // the id of the card's own entries
    static constexpr char kCardNotActivated[] = "CARD_NOT_ACTIVATED";
    static constexpr char kActive[] = "ACTIVE";  // "ACTIVE%i": 1 byte, 0 = not activated
    static constexpr char kNotFound[] = "NOT_FOUND";
    static constexpr char kVersion[] = "1.0";
    // Text of a read's answer with the reader's entries, at most: the read's value in
    // Base64 and the "I:V," pairs. The channel's text limit holds it after sealing and
    // Base64 once more.
    static constexpr int kSnapshotTextBytes = 54000;

    Store();
    ~Store() override;

    // The plain entry key: the stripped reader name, ":" and the item.
    static QString key(const QString& reader, const QString& item);

    // Stores or replaces; false (nothing changes) for an empty value, a value over
    // kMaxValueBytes, or a store that is full.
    bool set(const QString& reader, const QString& item, const QByteArray& value);
    // Clears value; true with the stored bytes when the entry exists.
    bool get(const QString& reader, const QString& item, QByteArray& value) const;
    // The stored bytes, or "NOT_FOUND".
    QByteArray get(const QString& reader, const QString& item) const;
    bool remove(const QString& reader, const QString& item);  // always true
    bool contains(const QString& reader, const QString& item) const;
    bool clearReader(const QString& reader);  // every entry of the reader; always true
    void clear();

    bool hasCan(const QString& reader, bool toVerify) const;
    // toVerify: "CAN_TO_VERIFY" = can, unless the reader has a verified CAN already.
    // Else: "CAN_TO_VERIFY" goes, "CAN_VERIFIED" = can.
    void setCan(const QString& reader, const QByteArray& can, bool toVerify);
    bool isCardRead(const QString& reader) const;
    void setCardIsRead(const QString& reader, bool on);
    bool isActivated(const QString& reader) const;
    // Readers whose card the monitor has read.
    size_t getReadersQty() const;
    size_t size() const;

    // Every entry of the reader but the CAN items, as "I:V,I:V,..." (V in Base64), at
    // most `budget` bytes of text; complete is false when some did not fit.
    QByteArray entriesOf(const QString& reader, int budget, bool& complete) const;

    // Serves one request of the cache channel (header comment for the forms).
    void serve(const IpcMsg& request);

signals:
    void send(IpcMsg reply);
    void message(QString title, QString text);

public slots:
    void received(IpcMsg request) { serve(request); }

private:
    // The entries of a reader, and of the card the reader names (CARD_RID), into a
    // read's answer (serve()).
    int insertEntries(IpcMsg& reply, const QString& reader, int budget, const char* flagKey,
                      const char* itemsKey) const;
    void insertCardEntries(IpcMsg& reply, const QString& rid, int budget) const;
    struct Entry {
        QByteArray readerTag;    // keyed digest of the reader part: a reader's entries found unopened
        QByteArray sealedKey;    // the plain entry key, sealed
        QByteArray sealedValue;  // the value, sealed
        int valueBytes = 0;
    };
    static QString readerPart(const QString& reader);
    QByteArray lookupKey(const QString& plainKey) const;  // keyed digest: the map's key
    QByteArray readerTag(const QString& reader) const;
    QByteArray seal(const QByteArray& plain) const;
    QByteArray open(const QByteArray& sealed) const;
    static void wipe(Entry& e);

    mutable std::mutex mutex_;
    QByteArray storeKey_;  // 32 random bytes; sealing and lookup keys are derived from it
    QByteArray valueKey_;  // the sealing key, made of storeKey_ once
    QMap<QByteArray, Entry> entries_;
    qint64 totalBytes_ = 0;
};
