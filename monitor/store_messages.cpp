/*
 * Turns one data key of a channel message into a read or change of the store, adding any reply to
 * the caller's answer. A true return means only that the key belongs here: a refused or malformed
 * request returns true as well.
 */
#include "store_messages.h"

#include <QDebug>

#include <algorithm>

#include "app_messages.h"

using namespace appmsg;

bool StoreMessages::isCan(const QByteArray& value)
{
    // The size test also rejects an empty value, for which all_of alone would be true.
    return value.size() == 6 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool StoreMessages::handle(const IpcMsg& m, const QByteArray& key, IpcMsg& answer)
{
    const QString rid = readerOf(m.value(kRid));
    // The reader is this key's own value here, not rid.
    if (key == kExistCanVerified) {
        answer.insert(kExistCanVerifiedRes, flag(store_.hasCan(readerOf(m.value(key)), false)));
        return true;
    }
    if (key == kSetCanToVerify) {
        const QByteArray can = m.value(key);
        // A refusal adds nothing to the answer.
        if (!sealedEnoughFor(m, key) || !isCan(can)) {
            qDebug() << "setCanToVerify refused: a CAN only in a sealed session, six digits";
        } else {
            // Changes nothing when the reader already has a verified CAN; the answer is "1" either
            // way.
            store_.setCan(rid, can, true);
            const QPair<QString, QString> profile = profileOf_ ? profileOf_(rid) : QPair<QString, QString>();
            answer.insert(kSetCanToVerifyRes, QByteArray(kOne));
            answer.insert(kCardType, profile.first.toUtf8());
            answer.insert(kCardPrefix, profile.second.toUtf8());
        }
        return true;
    }
    if (key == kSetCanVerified) {
        qDebug() << "setCanVerified from the bus refused";
        return true;
    }
    if (key == kSetCardIsRead) {
        bool on = false;
        if (cardIsReadValue(m.value(key), &on)) store_.setCardIsRead(rid, on);
        return true;
    }
    if (key == kCanClosedPaceInprogress) {
        // Takes the reader's CANs and card-read mark too.
        if (!rid.isEmpty()) store_.clearReader(rid);
        return true;
    }
    return false;
}
