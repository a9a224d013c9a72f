/*
 * Turns messages into other forms and back: pairs or tag text fill the ordered `fields` map, and
 * the readers, the tag writer and the log form take their bytes from it through value(). Session
 * and sender data stay outside these conversions, so neither text form carries them.
 */
#include "ipc_msg.h"

#include <QStringList>

#include "common.h"

namespace {

// Keys whose values are CANs: the log form never prints them.
bool isCanKey(const QByteArray& key)
{
    // Matching is exact and case-sensitive; a new key that carries a CAN must be added here, or
    // toString() prints short values whole.
    static const QList<QByteArray> kCanKeys{"checkCan", "setCanToVerify", "setCanVerified", "CAN_TO_VERIFY",
                                            "CAN_VERIFIED"};
    return kCanKeys.contains(key);
}

bool isAddressKey(const QByteArray& key)
{
    return key == "from" || key == "to" || key == "reply";
}

}  // namespace

IpcMsg::IpcMsg(std::initializer_list<std::pair<QByteArray, QVariant>> pairs)
{
    // A repeated key keeps its last value, since the map's insert replaces.
    for (const auto& p : pairs) fields.insert(p.first, p.second);
}

IpcMsg::IpcMsg(const QByteArray& tagText)
{
    const auto pairs = Common::parseTags(tagText);
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) fields.insert(it.key(), it.value());
}

QByteArray IpcMsg::value(const QByteArray& key) const
{
    auto it = fields.constFind(key);
    if (it == fields.cend()) return QByteArray();
    // QVariant would turn a boolean into "true" or "false", but readers compare with "1" and "0".
    if (it->type() == QVariant::Bool) return it->toBool() ? "1" : "0";
    return it->toByteArray();
}

QList<QByteArray> IpcMsg::keys() const
{
    QList<QByteArray> out;
    // isEmpty() rests on this filter: a message holding just addresses counts as empty, and
    // IpcObjc::send refuses it.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        if (!isAddressKey(it.key())) out << it.key();
    return out;
}

QByteArray IpcMsg::channel() const
{
    const QByteArray t = to();
    const int slash = t.indexOf('/');
    return slash < 0 ? t : t.left(slash);
}

QByteArray IpcMsg::toText() const
{
    QByteArray out;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const QByteArray key = Common::escapeTagText(it.key());
        out.append('<').append(key).append('>').append(Common::escapeTagText(value(it.key())));
        out.append("</").append(key).append('>');
    }
    return out;
}

QString IpcMsg::toString() const
{
    QStringList items;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const QByteArray shown = isCanKey(it.key()) ? QByteArray("#") : logValue(value(it.key()));
        items << QString::fromUtf8(it.key()) + ":" + QString::fromUtf8(shown);
    }
    return items.join(", ");
}

QByteArray IpcMsg::logValue(const QByteArray& v)
{
    const int n = v.size();
    if (Common::isPrintableUtf8(v)) {
        if (n <= 35) return v;
        const int firstSpace = v.indexOf(' ');
        // The head ends at the first space if that falls at index 4 to 11, otherwise after 8
        // bytes.
        const QByteArray head = firstSpace >= 4 && firstSpace <= 11 ? v.left(firstSpace) : v.left(8);
        const int lastSpace = v.lastIndexOf(' ');
        const QByteArray tail = lastSpace >= 4 && lastSpace < n - 1 ? v.mid(lastSpace) : v.right(8);
        return head + "..." + tail + "(" + QByteArray::number(n) + "b)";
    }
    QByteArray hex = v.toHex();
    // Above 8 bytes, the first and last three remain: 20 bytes give six digits, "...", six digits
    // and "(20b)".
    if (hex.size() > 16) hex = hex.left(6) + "..." + hex.right(6);
    return hex + "(" + QByteArray::number(n) + "b)";
}
