/*
 * Converts the values the programs exchange to text and back, and answers whether a message or key
 * may be acted on. The functions only return text or a verdict; sending, logging and dropping are
 * left to the caller. Address and sender are judged per message, by accepts() and fromSuite(),
 * while isCompanion() and sealedEnoughFor() judge one key at a time. The only state kept between
 * calls is the counter in DroppedLog.
 */
#include "app_messages.h"

#include <algorithm>
#include <iterator>

#include "ipc_msg.h"

namespace appmsg {

QByteArray readersListText(const QList<ReadCard>& cards)
{
    QByteArray text;
    for (const ReadCard& c : cards) {
        // The separator ends every entry, the last one too: two cards give "A:R1||B:R2||".
        text += c.cardName.toUtf8() + ':' + c.reader.toUtf8() + kReadersSeparator;
    }
    return text;
}

bool isReadersStatusCode(const QByteArray& text)
{
    static const char* const codes[] = {kNoReader, kNoCard, kNoSupportedCard, kNoCardWithSecureConnection};
    return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return text == c; });
}

QList<ReadCard> parseReadersList(const QByteArray& text)
{
    QList<ReadCard> cards;
    if (isReadersStatusCode(text)) return cards;
    // Only "||" separates: a reader name may hold a single '|' ("ACS ACR1252 | Dual").
    const QByteArray separator(kReadersSeparator);
    for (int from = 0; from < text.size();) {
        int end = text.indexOf(separator, from);
        if (end < 0) end = text.size();
        const QByteArray part = text.mid(from, end - from);
        // Moved on before the checks below, so a skipped part cannot stall the loop. With no
        // separator left, from passes the end of the text and the loop ends.
        from = end + separator.size();
        const int colon = part.indexOf(':');
        if (part.isEmpty() || colon < 0) continue;
        cards.append({QString::fromUtf8(part.left(colon)), QString::fromUtf8(part.mid(colon + 1))});
    }
    return cards;
}

QByteArray successResult(int certificates)
{
    return kSuccessPrefix + QByteArray::number(certificates);
}

bool isSuccess(const QByteArray& result)
{
    // Looser than successCount(): "SUCCESS_x" passes here but has no count (-1).
    return result.startsWith(kSuccessWord);
}

int successCount(const QByteArray& result)
{
    if (!result.startsWith(kSuccessPrefix)) return -1;
    // sizeof counts the closing zero byte, hence the - 1: 9 - 1 = 8 characters cut, so
    // "SUCCESS_12" leaves "12".
    const QByteArray digits = result.mid(int(sizeof(kSuccessPrefix)) - 1);
    // toInt() alone would also take a sign, as in "+5".
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    bool ok = false;
    const int n = digits.toInt(&ok);
    // A number too large for an int fails the conversion and gives -1 as well.
    return ok ? n : -1;
}

bool isErrorWord(const QByteArray& result)
{
    static const char* const words[] = {
        kErrBusy, kErrTimeout, kErrConnected, kErrCtkNotResponding, kErrTimeoutTransmit, kErrWrongCardType};
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return result == w; });
}

QByteArray channelOf(Receiver r)
{
    switch (r) {
        case Receiver::Manager: return kChannelManager;
        case Receiver::Monitor: return kChannelMonitor;
        case Receiver::Can: return kChannelCan;
    }
    return {};
}

bool accepts(const IpcMsg& m, const QByteArray& ownChannel)
{
    // Without the empty check, a receiver with no channel would accept messages that have an empty
    // "to".
    return !ownChannel.isEmpty() && m.to() == ownChannel;
}

bool fromSuite(const IpcMsg& m)
{
    // "from" is only the sender's own claim, so it counts for nothing until the sender is
    // verified.
    if (!m.senderVerified) return false;
    const QByteArray from = m.from();
    const int slash = from.indexOf('/');
    // "kelvanor_can/canchecker" is compared as "kelvanor_can".
    const QByteArray channel = slash < 0 ? from : from.left(slash);
    for (const char* suite : {kChannelManager, kChannelMonitor, kChannelCan, kChannelCtk})
        if (channel == suite) return true;
    return false;
}

QString DroppedLog::take(const IpcMsg& m)
{
    ++count_;
    if (count_ <= kDroppedInFull)
        return QStringLiteral("ipc dropped: its sender owns no application name of the suite, from ") +
               QString::fromUtf8(IpcMsg::logValue(m.from()));
    // Messages 11 to 999 give no line, the 1000th gives the count, then the 2000th.
    if (count_ % kDroppedPerLine != 0) return QString();
    return QStringLiteral("ipc dropped: ") + QString::number(count_) +
           QStringLiteral(" messages from senders outside the suite so far");
}

bool isCompanion(Receiver r, const QByteArray& key)
{
    switch (r) {
        case Receiver::Monitor: return key == kRid;
        case Receiver::Can:
            return key == kIsr || key == kRid || key == kCanRequired || key == kCertLoad || key == kCtkActive;
        case Receiver::Manager: return false;
    }
    return false;
}

bool logsUnknownKeys(Receiver r)
{
    return r != Receiver::Manager;
}

QString unknownKeyLog(const QByteArray& key)
{
    return QStringLiteral("unknown ipc ") + QString::fromUtf8(key);
}

bool shouldAnswer(const IpcMsg& request, const IpcMsg& answer)
{
    return answer.hasData() && request.isReplyExpected();
}

bool carriesCan(const QByteArray& key)
{
    return key == kSetCanToVerify || key == kSetCanVerified || key == kCheckCan;
}

bool sealedEnoughFor(const IpcMsg& m, const QByteArray& key)
{
    return !carriesCan(key) || !m.encryptionId.isEmpty();
}

bool cardIsReadValue(const QByteArray& v, bool* on)
{
    bool ok = false;
    // " 2 " and "-1" both set the mark.
    const qlonglong n = v.trimmed().toLongLong(&ok);
    if (!ok) return false;
    if (on) *on = n != 0;
    return true;
}

QByteArray readerValue(const QString& reader)
{
    return reader.toUtf8();
}

QString readerOf(const QByteArray& value)
{
    const int zero = value.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? value : value.left(zero));
}

}  // namespace appmsg
