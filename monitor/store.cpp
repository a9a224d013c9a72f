#include "store.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QMessageAuthenticationCode>

#include "app_messages.h"
#include "crypto.h"

namespace {

// Text of a request value: its bytes up to the first zero byte, as UTF-8.
QString text(const QByteArray& v)
{
    return appmsg::readerOf(v);
}

// The card library sends reader names and values in strict Base64.
bool fromBase64(const QByteArray& in, QByteArray& out)
{
    auto r = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
    if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
    out = r.decoded;
    return true;
}

void wipeBytes(QByteArray& b)
{
    if (!b.isEmpty()) b.fill('\0');
    b.clear();
}

// An item names one entry of a reader; the reader part of a key ends at its last
// ":", so an item holds none.
bool validItem(const QString& item)
{
    return !item.isEmpty() && !item.contains(QLatin1Char(':'));
}

}  // namespace

Store::Store() : storeKey_(Crypto::randomKey()), valueKey_(Crypto::valueKey(storeKey_))
{
    // The store answers every card-library process's key agreement on its channel.
    Crypto::prepareAnswers();
}

Store::~Store()
{
    clear();
    wipeBytes(storeKey_);
    wipeBytes(valueKey_);
}

QString Store::readerPart(const QString& reader)
{
    return reader.trimmed();
}

QString Store::key(const QString& reader, const QString& item)
{
    return readerPart(reader) + QLatin1Char(':') + item;
}

QByteArray Store::lookupKey(const QString& plainKey) const
{
    return QMessageAuthenticationCode::hash(plainKey.toUtf8(), storeKey_, QCryptographicHash::Sha256);
}

// The keyed digest of the reader part alone; compared with other entries' tags only.
QByteArray Store::readerTag(const QString& reader) const
{
    return lookupKey(readerPart(reader));
}

QByteArray Store::seal(const QByteArray& plain) const
{
    return Crypto::sealValue(plain, valueKey_);
}

QByteArray Store::open(const QByteArray& sealed) const
{
    return Crypto::openValue(sealed, valueKey_);
}

void Store::wipe(Entry& e)
{
    wipeBytes(e.readerTag);
    wipeBytes(e.sealedKey);
    wipeBytes(e.sealedValue);
}

bool Store::set(const QString& reader, const QString& item, const QByteArray& value)
{
    if (value.size() > kMaxValueBytes) {
        qDebug() << "Store: value of" << value.size() << "bytes refused";
        return false;
    }
    if (value.isEmpty() || !validItem(item)) return false;
    if (item.contains(QLatin1String(kActive)) && value.at(0) == '\0' && isActivated(reader))
        set(reader, QLatin1String(kCardNotActivated), "true");
    const QString plainKey = key(reader, item);
    const QByteArray lookup = lookupKey(plainKey);
    Entry e{readerTag(reader), seal(plainKey.toUtf8()), seal(value), int(value.size())};
    if (e.sealedKey.isEmpty() || e.sealedValue.isEmpty()) return false;

    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(lookup);
    const qint64 previous = it == entries_.end() ? 0 : it->valueBytes;
    if ((it == entries_.end() && entries_.size() >= kMaxEntries) ||
        totalBytes_ - previous + e.valueBytes > kMaxTotalBytes) {
        qDebug() << "Store: full, a write refused";
        wipe(e);
        return false;
    }
    if (it != entries_.end()) {
        wipe(*it);
        *it = e;
    } else {
        entries_.insert(lookup, e);
    }
    totalBytes_ += e.valueBytes - previous;
    return true;
}

bool Store::get(const QString& reader, const QString& item, QByteArray& value) const
{
    value.clear();
    const QByteArray lookup = lookupKey(key(reader, item));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.constFind(lookup);
    if (it == entries_.cend()) return false;
    value = open(it->sealedValue);
    return !value.isEmpty();
}

QByteArray Store::get(const QString& reader, const QString& item) const
{
    QByteArray value;
    return get(reader, item, value) ? value : QByteArray(kNotFound);
}

bool Store::remove(const QString& reader, const QString& item)
{
    const QByteArray lookup = lookupKey(key(reader, item));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(lookup);
    if (it != entries_.end()) {
        totalBytes_ -= it->valueBytes;
        wipe(*it);
        entries_.erase(it);
    }
    return true;
}

bool Store::contains(const QString& reader, const QString& item) const
{
    const QByteArray lookup = lookupKey(key(reader, item));
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.contains(lookup);
}

bool Store::clearReader(const QString& reader)
{
    const QByteArray tag = readerTag(reader);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->readerTag == tag) {
            totalBytes_ -= it->valueBytes;
            wipe(*it);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void Store::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) wipe(e);
    entries_.clear();
    totalBytes_ = 0;
}

bool Store::hasCan(const QString& reader, bool toVerify) const
{
    return contains(reader, QLatin1String(toVerify ? kCanToVerify : kCanVerified));
}

void Store::setCan(const QString& reader, const QByteArray& can, bool toVerify)
{
    if (toVerify) {
        if (!hasCan(reader, false)) set(reader, QLatin1String(kCanToVerify), can);
        return;
    }
    remove(reader, QLatin1String(kCanToVerify));
    set(reader, QLatin1String(kCanVerified), can);
}

bool Store::isCardRead(const QString& reader) const
{
    return contains(reader, QLatin1String(kCardIsRead));
}

void Store::setCardIsRead(const QString& reader, bool on)
{
    if (on) {
        set(reader, QLatin1String(kCardIsRead), QByteArray(1, '\x01'));
    } else {
        remove(reader, QLatin1String(kCardIsRead));
    }
}

bool Store::isActivated(const QString& reader) const
{
    return !contains(reader, QLatin1String(kCardNotActivated));
}

size_t Store::getReadersQty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Entry& e : entries_) {
        const QString plainKey = QString::fromUtf8(open(e.sealedKey));
        const int colon = plainKey.lastIndexOf(QLatin1Char(':'));
        if (plainKey.mid(colon + 1).startsWith(QLatin1String(kCardIsRead))) {
            qDebug() << "can found in" << plainKey.left(colon);
            ++n;
        }
    }
    return n;
}

QByteArray Store::entriesOf(const QString& reader, int budget, bool& complete) const
{
    complete = true;
    const QString wanted = readerPart(reader);
    const QByteArray tag = lookupKey(wanted);  // the reader tag, from the part made above
    QByteArray out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.readerTag != tag) continue;  // another reader's: not opened
        const QString plainKey = QString::fromUtf8(open(e.sealedKey));
        const int colon = plainKey.lastIndexOf(QLatin1Char(':'));
        const QString item = plainKey.mid(colon + 1);
        if (plainKey.left(colon) != wanted || item == QLatin1String(kCanToVerify) ||
            item == QLatin1String(kCanVerified))
            continue;
        const QByteArray name = item.toUtf8();
        const int cost = name.size() + 2 + (e.valueBytes + 2) / 3 * 4;  // "I:V,"
        if (cost > budget) {
            complete = false;
            continue;
        }
        QByteArray value = open(e.sealedValue);
        if (value.isEmpty()) continue;
        budget -= cost;
        if (!out.isEmpty()) out.append(',');
        out.append(name).append(':').append(value.toBase64());
        wipeBytes(value);
    }
    return out;
}

size_t Store::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return size_t(entries_.size());
}

// A reader's entries into a read's answer, within `budget` bytes of text: their
// completeness flag and their text. The text's size.
int Store::insertEntries(IpcMsg& reply, const QString& reader, int budget, const char* flagKey,
                         const char* itemsKey) const
{
    bool complete = true;
    QByteArray entries = entriesOf(reader, budget, complete);
    const int size = entries.size();
    reply.insert(flagKey, QByteArray(complete ? "1" : "0"));
    reply.insert(itemsKey, entries);
    wipeBytes(entries);
    return size;
}

// The entries of the card the reader holds, as the card library named it: the reads of
// the reader and of its card in one answer.
void Store::insertCardEntries(IpcMsg& reply, const QString& rid, int budget) const
{
    QByteArray card;
    if (budget <= 0 || !get(rid, QLatin1String(kCardRid), card)) return;
    const QString cardRid = text(card);
    if (cardRid.isEmpty() || readerPart(cardRid) == readerPart(rid)) return;
    reply.insert("crid", card.toBase64());
    insertEntries(reply, cardRid, budget - 4 * (card.size() + 2) / 3, "csnap", "citems");
}

void Store::serve(const IpcMsg& request)
{
    // The channel end is sealed-only; a plain request reaching the store all the same
    // (a channel end set up otherwise) is dropped here too.
    if (request.encryptionId.isEmpty()) {
        qDebug() << "Store: plain request dropped";
        return;
    }
    QByteArray ridBytes;
    if (request.contains("rid") && !fromBase64(request.value("rid"), ridBytes)) {
        qDebug() << "Store: request with a broken reader name dropped";
        return;
    }
    const QString rid = text(ridBytes);
    IpcMsg reply;
    bool withEntries = false, withCard = false, read = false;
    // The writes of one request (a client sends the held writes of a reader together)
    // answer success only when every one of them took.
    bool written = true;
    const auto wrote = [&](bool ok) {
        written = written && ok;
        reply.setRes(written);
    };
    for (const QByteArray& k : request.keys()) {
        const QByteArray v = request.value(k);
        if (k == "snap") {
            withEntries = v == "1";
        } else if (k == "card") {
            withCard = v == "1";
        } else if (k == "V") {
            reply.setRes(QByteArray(kVersion));
        } else if (k.startsWith("clr")) {
            QByteArray reader;
            const bool ok = fromBase64(v, reader);
            if (ok) clearReader(text(reader));
            reply.setRes(ok);
        } else if (k.startsWith("del")) {
            wrote(remove(rid, text(v)));
        } else if (k.startsWith("get")) {
            read = true;
            QByteArray value;
            const bool found = get(rid, text(v), value);
            reply.setRes(found);
            if (found) {
                reply.insert("val", value.toBase64());
            } else {
                reply.remove("val");
            }
            wipeBytes(value);
        } else if (k.startsWith("set")) {
            QByteArray value;
            const bool ok = !rid.isEmpty() && fromBase64(v, value) && set(rid, text(k.mid(3)), value);
            wipeBytes(value);
            wrote(ok);
        } else if (k.startsWith("fail")) {
            reply.setRes(true);
            emit message(tr("Błąd w komunikacji czytnika z kartą"),
                         tr("Prosimy zdjąć i ponownie przyłożyć kartę oraz ponowić operację."));
        } else if (k.startsWith("notallow")) {
            reply.setRes(true);
            emit message(tr("Czytnik nie spełnia wymagań"), tr("niezbędnych, aby wykonać daną operację."));
        }
    }
    // The reader's other entries beside a read, in one answer (the reads of one
    // operation of the card library).
    if (withEntries && read && !rid.isEmpty()) {
        const int budget = kSnapshotTextBytes - reply.value("val").size();
        const int used = insertEntries(reply, rid, budget, "snap", "items");
        if (withCard) insertCardEntries(reply, rid, budget - used);
    }
    if (!reply.hasData() || !request.isReplyExpected()) return;
    // Sealed in the asker's session under its request number: only the asker opens it.
    reply.setTo(request.from());
    reply.encryptionId = request.encryptionId;
    reply.sessionRequest = request.sessionRequest;
    emit send(reply);
}
