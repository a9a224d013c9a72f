/*
 * Carries string fields between the session bus and one handler. An arriving notification goes
 * through take(), which parses it and hands it to receive() of IpcBase; what that emits reaches
 * the handler as a Message. Answers leave through post() and send(), which has prepareMsg() work
 * on the message before its text is posted. Arrivals and sends share one recursive mutex, and
 * start() and stop() pair the observer with ownership of the bus name.
 */
#include "control_channel.h"

#include <openssl/crypto.h>

#include "Common/trace.h"
#include "app_messages.h"
#include "ipc_objc.h"
#include "notify/notify.h"

MW_TRACE_SOURCE("ctkext/control_channel", MW_ErrorDomain::Library);

namespace kelvanor {
namespace ctkext {

std::string ControlChannel::Message::value(const std::string& key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

void ControlChannel::Message::wipeSecrets()
{
    for (auto& f : fields) {
        if (!appmsg::carriesCan(QByteArray::fromStdString(f.first)) || f.second.empty()) continue;
        // clear() alone would only drop the length and leave the digits in the buffer, so they are
        // overwritten first.
        OPENSSL_cleanse(&f.second[0], f.second.size());
        f.second.clear();
    }
}

ControlChannel::ControlChannel(std::string channel, Handler handler)
    : channel_(std::move(channel)), handler_(std::move(handler))
{
    // receive() emits for every message that is neither a key agreement nor broken.
    QObject::connect(this, &IpcBase::received, [this](IpcMsg m) {
        Message out;
        for (const QByteArray& key : m.allKeys()) out.fields[key.toStdString()] = m.value(key).toStdString();
        out.sender = m.sender.toStdString();
        out.sealed = !m.encryptionId.isEmpty();
        // Session and request number travel with the message so that post() can seal the answer in
        // the same session.
        out.session = m.encryptionId;
        out.request = m.sessionRequest;
        if (handler_) handler_(out);
        // The handler took its own copy of what it keeps: a CAN leaves no trace here, in
        // the message as it was opened nor in its copies that share its values.
        out.wipeSecrets();
        for (const QByteArray& key : m.allKeys()) {
            if (!appmsg::carriesCan(key)) continue;
            QByteArray v = m.value(key);
            // constData() is used because data() would detach: it would copy the shared value and
            // wipe only that copy.
            if (!v.isEmpty()) OPENSSL_cleanse(const_cast<char*>(v.constData()), static_cast<size_t>(v.size()));
        }
    });
}

ControlChannel::~ControlChannel()
{
    stop();
}

bool ControlChannel::start()
{
    if (token_ != 0) return true;
    token_ = notify::observe(channel_, [this](const notify::Notification& n) { take(n.text, n.sender); });
    if (token_ == 0) return false;
    // Peers trust the owner of the name: a second extension must not answer beside it.
    ownsName_ = notify::requestName(notify::ownerBusName(channel_));
    if (!ownsName_) {
        MW_ERROR("init | %s has another owner, not listening", channel_.c_str());
        // Without the name the observer goes too, and a zero token lets a later start() try again.
        notify::remove(token_);
        token_ = 0;
        return false;
    }
    MW_INFO(MW_LOG_INFO, "init | Create message center, listenAt (%s)", channel_.c_str());
    return true;
}

void ControlChannel::stop()
{
    // A zero token means not listening, so the destructor may call this after an explicit stop().
    if (token_ == 0) return;
    notify::remove(token_);
    token_ = 0;
    if (ownsName_) notify::releaseName(notify::ownerBusName(channel_));
    ownsName_ = false;
}

void ControlChannel::take(const std::string& text, const std::string& sender)
{
    IpcMsg m = IpcObjc::fromWireText(QByteArray::fromStdString(text));
    if (m.allKeys().isEmpty()) return;  // not JSON, or not an object
    m.sender = QByteArray::fromStdString(sender);
    // The handler runs inside this lock; the mutex is recursive so that it can call post() from
    // the same thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    receive(m);
}

bool ControlChannel::post(const std::string& to, const std::map<std::string, std::string>& fields,
                          const Message* inReplyTo)
{
    if (to.empty()) {
        MW_ERROR("send error, empty receipment");
        return false;
    }
    IpcMsg m;
    for (const auto& f : fields) m.insert(QByteArray::fromStdString(f.first), QByteArray::fromStdString(f.second));
    m.setTo(QByteArray::fromStdString(to));
    m.setFrom(name());
    if (inReplyTo && inReplyTo->sealed) {
        m.encryptionId = inReplyTo->session;
        m.sessionRequest = inReplyTo->request;
    }
    MW_INFO(MW_LOG_INFO, "send | data:<hidden> to:%s", to.c_str());
    return send(m);
}

bool ControlChannel::send(IpcMsg m)
{
    QString tell;
    if (foreign_.refuses(m.channel(), &tell)) {
        if (!tell.isEmpty()) MW_ERROR("send | %s", tell.toUtf8().constData());
        return false;
    }
    // Held until the post returns, so messages from several threads go out in the order they were
    // prepared.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (m.from().isEmpty()) m.setFrom(name());
    if (!prepareMsg(m)) {
        MW_ERROR("send | the message cannot be sealed");
        return false;
    }
    return notify::post(m.channel().toStdString(), IpcObjc::wireText(m).toStdString());
}

}  // namespace ctkext
}  // namespace kelvanor
