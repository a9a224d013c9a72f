#include "ipc_objc.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>

#include "app.h"
#include "app_messages.h"
#include "common.h"

namespace {

const QByteArray kBase64Marker = "BASE64";
// The member of the card library's form; a field of that name cannot travel.
const char* const kXmlMember = "xml";

bool decodeMarked(const QByteArray& value, QByteArray& out)
{
    if (!value.startsWith(kBase64Marker)) {
        out = value;
        return true;
    }
    auto r = QByteArray::fromBase64Encoding(value.mid(kBase64Marker.size()), QByteArray::AbortOnBase64DecodingErrors);
    if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
    out = r.decoded;
    return true;
}

// A JSON string of UTF-8 text: quote and backslash escaped, and control characters (a
// printable text has none) as \u00XX, as QJsonDocument writes them.
void appendJsonString(QByteArray& out, const QByteArray& utf8)
{
    static const char kHex[] = "0123456789abcdef";
    out.append('"');
    Common::appendEscaped(out, utf8, [](char ch, char* to) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            to[0] = '\\';
            to[1] = ch;
            return 2;
        }
        if (c >= 0x20) return 0;
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(to, u, sizeof u);
        return int(sizeof u);
    });
    out.append('"');
}

}  // namespace

IpcObjc::IpcObjc() = default;

IpcObjc::~IpcObjc()
{
    qDebug() << "Destroy" << channelName;
    // After remove() returns no callback runs; pending queued calls die with the object.
    if (token_ != 0) kelvanor::notify::remove(token_);
    if (ownsName_) kelvanor::notify::releaseName(kelvanor::notify::ownerBusName(channelName.toStdString()));
}

void IpcObjc::setName(const QByteArray& name)
{
    channelName = name.contains(Common::productWord()) ? name : Common::productWord() + "_" + name;
}

void IpcObjc::setName(const App& app)
{
    setName(app.ipcName());
}

bool IpcObjc::start()
{
    qDebug() << "Create" << channelName;
    if (channelName.isEmpty()) return false;
    const std::string channel = channelName.toStdString();
    if (!ownsName_) {
        ownsName_ = kelvanor::notify::requestName(kelvanor::notify::ownerBusName(channel));
        if (!ownsName_) qDebug() << "channel" << channelName << "is not owned: another process holds it, or no bus";
    }
    if (token_ == 0) {
        token_ = kelvanor::notify::observe(channel, [this](const kelvanor::notify::Notification& n) {
            const QByteArray text = QByteArray::fromStdString(n.text), sender = QByteArray::fromStdString(n.sender);
            QMetaObject::invokeMethod(
                this, [this, text, sender] { take(text, sender); }, Qt::QueuedConnection);
        });
    }
    return token_ != 0 && ownsName_;
}

bool IpcObjc::isWireKey(const QByteArray& key)
{
    return key != kXmlMember && !key.contains('\0') && Common::isPrintableUtf8(key);
}

bool IpcObjc::hasWireKeys(const IpcMsg& m)
{
    for (const QByteArray& key : m.allKeys())
        if (!isWireKey(key)) return false;
    return true;
}

QByteArray IpcObjc::wireText(const IpcMsg& m)
{
    if (!hasWireKeys(m)) {
        qDebug() << "message with a key that cannot travel refused";
        return QByteArray();
    }
    // A flat object of strings, written directly: the keys and the plain values are
    // printable UTF-8, every other value Base64 behind the marker.
    QByteArray out("{");
    for (const QByteArray& key : m.allKeys()) {
        const QByteArray v = m.value(key);
        const bool plain = !v.contains('\0') && Common::isPrintableUtf8(v) && !v.startsWith(kBase64Marker);
        if (out.size() > 1) out.append(',');
        appendJsonString(out, key);
        out.append(':');
        appendJsonString(out, plain ? v : kBase64Marker + v.toBase64());
    }
    out.append('}');
    return out;
}

IpcMsg IpcObjc::fromWireText(const QByteArray& text)
{
    IpcMsg m;
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) return m;
    const QJsonObject object = doc.object();
    if (object.contains(QLatin1String(kXmlMember))) {
        QByteArray tagText;
        const QJsonValue xml = object.value(QLatin1String(kXmlMember));
        if (xml.isString() && decodeMarked(xml.toString().toUtf8(), tagText)) m = IpcMsg(tagText);
        return hasWireKeys(m) ? m : IpcMsg();
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QByteArray key = it.key().toUtf8();
        // A name that would not be written back as it came (a zero byte, a character
        // that is not printable, one that UTF-8 cannot carry): the whole message is
        // refused, so nothing can pass it on with other fields than it had.
        if (!isWireKey(key) || QString::fromUtf8(key) != it.key()) {
            qDebug() << "message with a key that cannot travel refused";
            return IpcMsg();
        }
        const QJsonValue v = it.value();
        if (v.isString()) {
            QByteArray bytes;
            if (decodeMarked(v.toString().toUtf8(), bytes)) {
                m.insert(key, bytes);
            } else {
                qDebug() << "member with a broken BASE64 value skipped:" << key;
            }
        } else if (v.isBool()) {
            m.insert(key, QByteArray(v.toBool() ? "1" : "0"));
        } else if (v.isDouble() && std::fabs(v.toDouble()) < 9.0e18) {
            m.insert(key, QByteArray::number(static_cast<qint64>(v.toDouble())));  // fractions truncated
        }
        // objects, arrays and null carry no field
    }
    return m;
}

QByteArray IpcObjc::foreignOwner(const QByteArray& channel)
{
    const int slash = channel.indexOf('/');
    const QByteArray bare = slash < 0 ? channel : channel.left(slash);
    using namespace appmsg;
    bool suite = false;
    for (const char* app : {kChannelManager, kChannelMonitor, kChannelCan, kChannelCtk}) suite = suite || bare == app;
    if (!suite) return QByteArray();
    const std::string owner = kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(bare.toStdString()));
    if (owner.empty() || kelvanor::notify::isSuitePeer(owner)) return QByteArray();
    return QByteArray::fromStdString(owner);
}

bool ForeignHolders::refuses(const QByteArray& channel, QString* tell)
{
    const QByteArray holder = IpcObjc::foreignOwner(channel);
    if (holder.isEmpty()) return false;
    const QByteArray bare = channel.left(channel.indexOf('/') < 0 ? channel.size() : channel.indexOf('/'));
    const QByteArray pair = bare + ' ' + holder;
    QMutexLocker lock(&mutex_);
    if (told_.contains(pair)) return true;
    if (told_.size() >= kTold) told_.clear();
    told_.insert(pair);
    if (tell)
        *tell = QStringLiteral("nothing is sent to %1 while its bus name is held by %2 which is no program of the suite")
                    .arg(QString::fromUtf8(bare), QString::fromUtf8(holder));
    return true;
}

bool IpcObjc::send(IpcMsg m)
{
    if (m.from().isEmpty()) m.setFrom(channelName);
    if (m.isEmpty()) return false;
    QString tell;
    if (foreign_.refuses(m.channel(), &tell)) {
        if (!tell.isEmpty()) qWarning().noquote() << tell;
        return false;
    }
    if (!prepareMsg(m)) {
        qDebug() << "Failed prepare msage";
        return false;
    }
    const QByteArray text = wireText(m);
    return !text.isEmpty() && kelvanor::notify::post(m.channel().toStdString(), text.toStdString());
}

void IpcObjc::take(const QByteArray& text, const QByteArray& sender)
{
    IpcMsg m = fromWireText(text);
    m.sender = sender;
    const QByteArray from = m.from();
    const QByteArray fromChannel = from.left(from.indexOf('/') < 0 ? from.size() : from.indexOf('/'));
    if (!fromChannel.isEmpty() && !sender.isEmpty()) {
        const QByteArray owner = QByteArray::fromStdString(
            kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(fromChannel.toStdString())));
        if (!owner.isEmpty()) {
            // Owning the name is not enough: a process that claimed a free suite name
            // first would own it too. Its process must be a program of the suite.
            m.senderVerified = owner == sender && kelvanor::notify::isSuitePeer(sender.toStdString());
            if (m.senderVerified && !knownOwners_.contains(fromChannel)) {
                if (knownOwners_.size() >= kKnownOwners) knownOwners_.clear();
                knownOwners_.insert(fromChannel, owner);
            } else if (m.senderVerified) {
                knownOwners_[fromChannel] = owner;
            }
        } else {
            // The owner has gone since it posted (an application's last message before
            // it ends): the connection that owned the name last is still its sender.
            // Unique connection names are never given out again on a bus.
            m.senderVerified = knownOwners_.value(fromChannel) == sender;
        }
    }
    receive(m);
}
