/*
 * Carries messages between named channels, with one outstanding request per endpoint, and seals or
 * opens those that belong to a key session. receive sorts what comes in by address: answers
 * complete the pending request, sub-addresses go on to proxies, and the rest is a key agreement, a
 * sealed request or a plain message. A request set up by beginRequest ends by an answer, the
 * time-out or a cancel, and its result reaches the receiver as a queued call. openSession has to
 * succeed before its session id can seal messages. A proxy shares its parent's Crypto and sends
 * through the parent.
 */
#include "ipc_base.h"

#include <QDebug>
#include <QMetaObject>
#include <QRandomGenerator>

#include <iterator>

#include "common.h"

namespace {

// Strict Base64 (the cache channel's request values); false on any stray byte.
bool fromBase64(const QByteArray& text, QByteArray& out)
{
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
    out = r.decoded;
    return true;
}

// Request numbers travel as decimal text; 0 for anything else.
quint64 requestNumber(const QByteArray& text)
{
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the conversion cannot overflow. Callers treat 0 as "no number".
    if (text.isEmpty() || text.size() > 19) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    return text.toULongLong();
}

// The fields of an opened message: "from" and "to" as they came, then the sealed
// pairs (which cannot replace the addresses).
IpcMsg openedMessage(const IpcMsg& outer, const QByteArray& plain, const QByteArray& id, quint64 n)
{
    IpcMsg m;
    m.sender = outer.sender;
    m.senderVerified = outer.senderVerified;
    const auto pairs = Common::parseTags(plain);
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        if (it.key() != "from" && it.key() != "to") m.insert(it.key(), it.value());
    if (outer.contains("from")) m.insert("from", outer.fields.value("from"));
    if (outer.contains("to")) m.insert("to", outer.fields.value("to"));
    // These two let sendReply seal its answer in the same session under the request's number.
    m.encryptionId = id;
    m.sessionRequest = n;
    return m;
}

}  // namespace

IpcBase::IpcBase() : requestTimer(new QTimer), crypto_(std::make_shared<Crypto>())
{
    qRegisterMetaType<IpcMsg>("IpcMsg");  // completions cross threads as queued calls
    requestTimer->setSingleShot(true);
    clock_.start();
    connect(requestTimer.get(), &QTimer::timeout, this, &IpcBase::sendReceiveTimeout);
}

IpcBase::~IpcBase() = default;

QByteArray IpcBase::channelOf(const QByteArray& target)
{
    return Common::ipcName(target, Common::productWord());
}

bool IpcBase::msgTo(const QByteArray& target, IpcMsg m)
{
    m.setTo(channelOf(target));
    return send(m);
}

// Addresses the answer to the asker's "/req" address. prepareMsg needs the session and the number
// to seal it; for a plain request there is no session and the answer stays plain.
bool IpcBase::sendReply(const IpcMsg& q, IpcMsg a)
{
    a.setTo(q.from());
    a.encryptionId = q.encryptionId;
    a.sessionRequest = q.sessionRequest;
    return send(a);
}

// ---------------------------------------------------------------- requests

bool IpcBase::beginRequest(const QByteArray& target, const QObject* receiver, const char* slot, int timeoutMs)
{
    // A second request is told BUSY through its own slot; the one under way is not disturbed.
    if (waiting_) {
        qDebug() << "sending the next message will be possible after holding the reply";
        deliver(receiver, slot, IpcMsg{{"BUSY", "1"}});
        return false;
    }
    QByteArray id;
    do {
        // Gives 0 to 2147483 (2147483647 / 1000). Drawing again until it differs from the last id
        // keeps a late answer to the previous request from matching this one.
        id = QByteArray::number(QRandomGenerator::global()->bounded(2147483648U) / 1000U);
    } while (id == requestId);
    requestId = id;
    replyReceiver = const_cast<QObject*>(receiver);
    replySlot = slot != nullptr ? QByteArray(slot) : QByteArray();
    // The default kind; sendReceive and openSession set theirs after this returns, since an
    // earlier value would be overwritten here.
    pending_ = Pending::Plain;
    pendingSession_.clear();
    pendingChannel_ = channelOf(target);
    pendingNumber_ = 0;
    requestTimer->start(timeoutMs);
    waiting_ = true;
    return true;
}

void IpcBase::sendReceive(const QByteArray& target, IpcMsg m, const QObject* receiver, const char* slot, int timeoutMs)
{
    if (!beginRequest(target, receiver, slot, timeoutMs)) return;
    if (!m.encryptionId.isEmpty()) {
        pending_ = Pending::Sealed;
        pendingSession_ = m.encryptionId;
        // Drawn here and not left to prepareMsg, so that completeAnswer knows which number to
        // expect. In a session the other side began it is 0: nothing can be sealed with that, and
        // the request ends by its time-out.
        pendingNumber_ = crypto_->isInitiator(m.encryptionId) ? crypto_->nextRequest(m.encryptionId) : 0;
        m.sessionRequest = pendingNumber_;
    }
    m.setFrom(name() + "/req" + requestId);
    m.setTo(channelOf(target));
    send(m);  // a message that is not posted ends by the time-out
}

void IpcBase::openSession(const QByteArray& target, const QObject* receiver, const char* slot, int timeoutMs)
{
    QByteArray id, A;
    // Tried before the request is set up, so a failure is reported as res=0 without taking the
    // endpoint. While another request waits no agreement is begun, and beginRequest reports BUSY.
    if (!waiting_ && !crypto_->beginAgreement(id, A)) {
        deliver(receiver, slot, IpcMsg{{"res", "0"}});
        return;
    }
    if (!beginRequest(target, receiver, slot, timeoutMs)) {
        crypto_->forgetAgreement(id);
        return;
    }
    pending_ = Pending::Agreement;
    // Kept raw while the message carries it in Base64: the answer brings the id back raw, and
    // completeAnswer compares it with this.
    pendingSession_ = id;
    IpcMsg m{{"encID", id.toBase64()}, {"A", A.toBase64()}};
    m.setFrom(name() + "/req" + requestId);
    m.setTo(channelOf(target));
    send(m);
}

// Ends the request without telling the receiver; an answer that comes later finds waiting_ false
// and is dropped. A half-made agreement is forgotten with it.
void IpcBase::sendReceiveCancel()
{
    if (pending_ == Pending::Agreement) crypto_->forgetAgreement(pendingSession_);
    waiting_ = false;
    requestTimer->stop();
    pending_ = Pending::Plain;
    pendingSession_.clear();
    pendingNumber_ = 0;
}

void IpcBase::sendReceiveTimeout()
{
    if (!waiting_) return;
    // Has to come before sendReceiveFin, which clears pendingSession_.
    if (pending_ == Pending::Agreement) crypto_->forgetAgreement(pendingSession_);
    sendReceiveFin(IpcMsg{{"TIMEOUT", "1"}});
}

void IpcBase::sendReceiveFin(const IpcMsg& m)
{
    if (!waiting_) {
        qDebug() << "unexpected reply";
        return;
    }
    // The state is reset before delivery, so the endpoint is free for the next request by the time
    // the receiver hears of this one.
    waiting_ = false;
    requestTimer->stop();
    pending_ = Pending::Plain;
    pendingSession_.clear();
    pendingNumber_ = 0;
    deliver(replyReceiver.data(), replySlot, m);
}

void IpcBase::deliver(const QObject* receiver, const QByteArray& slot, const IpcMsg& m)
{
    // Expects the form the SLOT macro makes, a digit before the signature. For "1onReply(IpcMsg)"
    // the parenthesis is at 8, and the seven characters from 1 on give "onReply".
    const int paren = slot.indexOf('(');
    if (slot.isEmpty() || slot[0] < '0' || slot[0] > '2' || paren < 2) {
        qWarning() << "IpcBase::sendReceive: Invalid slot specification";
        return;
    }
    if (receiver == nullptr) return;
    const QByteArray method = slot.mid(1, paren - 1);
    // Queued, so the receiver runs from its own thread's event loop and not inside the call that
    // sent the request, even for BUSY.
    QMetaObject::invokeMethod(const_cast<QObject*>(receiver), method.constData(), Qt::QueuedConnection,
                              Q_ARG(IpcMsg, m));
}

// ---------------------------------------------------------------- routing

void IpcBase::receive(IpcMsg m)
{
    const QByteArray own = name(), to = m.to();
    const QByteArray prefix = own + "/req";
    // Has to come before the sub-address test, which "/req" addresses would pass as well. For the
    // same reason a proxy's sub-address must not begin with "req".
    if (to.startsWith(prefix)) {
        if (to == prefix + requestId) {
            completeAnswer(m);
        } else {
            qDebug() << "receive message with wrong id";
        }
        return;
    }
    const QByteArray encId = m.value("encID");
    // For a sub-address: passed on as it came, for the proxy of that sub-address,
    // which opens it with the shared key table (a sealed answer to the proxy's request,
    // a key agreement with the proxy). A sealed-only endpoint passes on sealed ones only.
    if (to.startsWith(own + "/")) {
        if (sealedOnly_ && encId.isEmpty()) {
            qDebug() << "plain message refused on a sealed channel";
            return;
        }
        emit received(m);
        return;
    }
    if (!encId.isEmpty()) {
        QByteArray id;
        if (!fromBase64(encId, id) || id.size() != Crypto::kIdLength) {
            qDebug() << "receive message with wrong id";
            return;
        }
        // An "A" value marks the offer of a key agreement; without it the message is a sealed
        // request.
        if (!m.value("A").isEmpty()) {
            answerAgreement(m, id);
        } else {
            openSealed(m, id);
        }
        return;
    }
    if (sealedOnly_) {
        qDebug() << "plain message refused on a sealed channel";
        return;
    }
    emit received(m);
}

void IpcBase::completeAnswer(const IpcMsg& m)
{
    // The id alone does not settle it: requestId keeps its value after a time-out or a cancel.
    if (!waiting_) {
        qDebug() << "unexpected reply";
        return;
    }
    // The "/req" address is visible on the bus: only the process that owns the asked
    // channel's name when the answer is taken in may answer (or become the peer of a
    // key agreement).
    const QByteArray from = m.from();
    const int slash = from.indexOf('/');
    // A proxy answers from "channel/sub", so only the part before the slash is compared with the
    // channel asked. A refused answer leaves the request waiting, and the right one can still
    // complete it.
    if (!m.senderVerified || (slash < 0 ? from : from.left(slash)) != pendingChannel_) {
        qDebug() << "answer from a process that does not own" << pendingChannel_ << "refused";
        return;
    }
    switch (pending_) {
        case Pending::Plain: sendReceiveFin(m); return;
        case Pending::Agreement: {
            const QByteArray id = pendingSession_;
            if (m.value("encID") != id) {
                qDebug() << "receive message with wrong id";
                return;
            }
            const bool ok = crypto_->completeAgreement(id, m.value("B"));
            IpcMsg result{{"res", ok ? "1" : "0"}};
            // The receiver takes the session id from here and sets it on the messages it wants
            // sealed.
            if (ok) result.encryptionId = id;
            sendReceiveFin(result);
            return;
        }
        case Pending::Sealed: {
            const QByteArray id = pendingSession_;
            const quint64 n = pendingNumber_;
            // Opened only when both the session and the number are those of this request, so an
            // answer to an earlier one does not pass. Answers carry "msg" raw, without Base64.
            QByteArray plain = m.value("encID") == id && n != 0 && requestNumber(m.value("req")) == n
                                         ? crypto_->open(id, n, Crypto::Direction::Answer, m.value("msg"))
                                         : QByteArray();
            if (plain.isEmpty()) {
                qDebug() << "sealed answer refused";
                return;  // the request ends by its time-out
            }
            const IpcMsg opened = openedMessage(m, plain, id, n);
            Crypto::wipe(plain);
            sendReceiveFin(opened);
            return;
        }
    }
}

// Counts a sender's agreements in a window that starts with its first one; once kAgreementWindowMs
// has passed, the next one starts a new window and a new count.
bool IpcBase::admitAgreement(const QByteArray& sender)
{
    const qint64 now = clock_.elapsed();
    constexpr int kTrackedSenders = 1024;
    if (agreementBudget_.size() >= kTrackedSenders && !agreementBudget_.contains(sender)) {
        // Expired entries are removed only when the table is full and the sender is new, so the
        // usual call does not walk the table.
        for (auto it = agreementBudget_.begin(); it != agreementBudget_.end();)
            it = now - it->windowStart >= kAgreementWindowMs ? agreementBudget_.erase(it) : std::next(it);
        // As many senders as that within one window is a flood: a newcomer waits
        // (clearing the table would hand every flooder its budget back).
        if (agreementBudget_.size() >= kTrackedSenders) return false;
    }
    AgreementBudget& b = agreementBudget_[sender];
    if (b.count == 0 || now - b.windowStart >= kAgreementWindowMs) {
        b.windowStart = now;
        b.count = 0;
    }
    // Equality makes the log line appear once per window, at the first agreement over the budget,
    // however many follow.
    if (++b.count == kAgreementsPerWindow + 1) qDebug() << "key agreements beyond the sender's budget dropped";
    return b.count <= kAgreementsPerWindow;
}

void IpcBase::answerAgreement(const IpcMsg& m, const QByteArray& id)
{
    // A sender over its budget gets no answer at all; its request ends by its own time-out.
    if (!admitAgreement(m.sender)) return;
    QByteArray A, B;
    Crypto::Answer agreement;
    const bool begun = fromBase64(m.value("A"), A) && crypto_->beginAnswer(id, A, m.sender, agreement, B);
    IpcMsg answer;
    answer.setTo(m.from());
    // The id goes back raw, the form the initiator compares with the one it kept.
    answer.insert("encID", id);
    if (begun) {
        answer.insert("B", B);
    } else {
        answer.setRes(false);
    }
    send(answer);
    // The key is derived while B is on its way: the initiator's first sealed request is
    // taken in on this thread after this returns, and finds it.
    if (!begun) return;
    crypto_->completeAnswer(agreement);
    // The next agreement's pair is drawn once this one's first requests are served.
    if (Crypto::drawsAhead()) QTimer::singleShot(kDrawAheadDelayMs, this, [] { Crypto::drawAhead(); });
}

void IpcBase::openSealed(const IpcMsg& m, const QByteArray& id)
{
    QByteArray sealed;
    const quint64 n = requestNumber(m.value("req"));
    QByteArray plain;
    // A session this side began takes no requests; its answers come in through completeAnswer.
    // Requests carry "msg" in Base64, unlike answers.
    if (n != 0 && crypto_->hasSession(id) && !crypto_->isInitiator(id) && fromBase64(m.value("msg"), sealed))
        plain = crypto_->open(id, n, Crypto::Direction::Request, sealed);
    if (plain.isEmpty()) {
        qDebug() << "receive message with wrong id";
        return;
    }
    // Comes after the opening, so a message that does not open cannot use up a request number.
    if (!crypto_->acceptRequest(id, n)) {
        qDebug() << "replayed sealed message refused";
        Crypto::wipe(plain);
        return;
    }
    const IpcMsg opened = openedMessage(m, plain, id, n);
    Crypto::wipe(plain);
    emit received(opened);
}

// Replaces a message of a session by its sealed form; one without a session passes unchanged.
// False means it could not be sealed and must not be sent.
bool IpcBase::prepareMsg(IpcMsg& m)
{
    if (m.encryptionId.isEmpty()) return true;
    const QByteArray id = m.encryptionId;
    const bool initiator = crypto_->isInitiator(id);
    quint64 n = m.sessionRequest;
    // A request from sendReceive brings its number along; another message from the initiator draws
    // one here. The answering side uses the number of the request, and without one the sealing
    // fails.
    if (initiator && n == 0) n = crypto_->nextRequest(id);
    IpcMsg inner = m;
    // The addresses travel outside the seal, because routing reads them before anything is opened.
    inner.remove("from");
    inner.remove("to");
    // The clear text may hold a CAN: it lives only until it is sealed.
    QByteArray text = n == 0 ? QByteArray() : inner.toText();
    const QByteArray sealed =
        n == 0 ? QByteArray()
               : crypto_->seal(id, n, initiator ? Crypto::Direction::Request : Crypto::Direction::Answer, text);
    Crypto::wipe(text);
    if (sealed.isEmpty()) {
        qDebug() << "encrypt mesege is empty";
        return false;
    }
    const QVariant from = m.fields.value("from"), to = m.fields.value("to");
    m.clear();
    m.insert("from", from);
    m.insert("to", to);
    m.insert("req", QByteArray::number(n));
    // Requests go out in Base64 and answers raw. openSealed decodes and completeAnswer does not,
    // so both sides of this choice have to change together.
    m.insert("encID", initiator ? id.toBase64() : id);
    m.insert("msg", initiator ? sealed.toBase64() : sealed);
    return true;
}

// ---------------------------------------------------------------- proxy

IpcProxy::IpcProxy(IpcBase* parent, const QByteArray& sub) : parentIpc(parent), proxyName(parent->name() + "/" + sub)
{
    crypto_ = parent->crypto_;  // the parent seals what the proxy sends
    // Read once, at construction: a later change on the parent does not reach an existing proxy.
    setSealedOnly(parent->isSealedOnly());
    connect(parent, &IpcBase::received, this, &IpcProxy::_received);
}

void IpcProxy::_received(IpcMsg m)
{
    const QByteArray to = m.to();
    // The parent emits every sub-address message to all its proxies, and each picks its own. For
    // "chan/a" that is "chan/a" and "chan/a/req12", but not "chan/ab".
    if (to == proxyName || to.startsWith(proxyName + "/")) receive(m);
}

bool IpcProxy::send(IpcMsg m)
{
    // Only an empty sender is filled in: a request already carries its "/req" address, which the
    // answer needs to find its way back.
    if (m.from().isEmpty()) m.setFrom(proxyName);
    return parentIpc ? parentIpc->send(m) : false;
}
