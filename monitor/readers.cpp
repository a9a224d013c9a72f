#include "readers.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include "app_messages.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

QString hexAtr(const QByteArray& atr, char sep)
{
    return QString::fromLatin1(atr.toHex(sep));
}

std::unique_ptr<char[]> copyName(const std::string& name)
{
    std::unique_ptr<char[]> copy(new char[name.size() + 1]);
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);
    return copy;
}

QString hexCode(long rv)
{
    return QStringLiteral("0x%1").arg(static_cast<unsigned long>(static_cast<uint32_t>(rv)), 8, 16, QLatin1Char('0'));
}

}  // namespace

// ---------------------------------------------------------------- Reader

Reader::Reader(const SCARD_READERSTATE& state)
    : name_(QString::fromUtf8(state.szReader != nullptr ? state.szReader : "")),
      current_(state.dwCurrentState),
      event_(state.dwEventState),
      atr_(reinterpret_cast<const char*>(state.rgbAtr), int(std::min<DWORD>(state.cbAtr, kMaxAtr)))
{
}

CardProfile Reader::profileOf(const QByteArray& atr)
{
    try {
        return CardProfiles::isSupportedATR(std::vector<unsigned char>(atr.begin(), atr.end()));
    } catch (const std::logic_error&) {
        return CardProfile();
    }
}

QString Reader::cardName() const
{
    return QString::fromStdString(profile().cardName);
}

QString Reader::cardPrefix() const
{
    return QString::fromStdString(profile().cardPrefix);
}

bool Reader::isSupported(const QByteArray& atr)
{
    if (atr.isEmpty()) return false;
    const QString name = QString::fromStdString(profileOf(atr).cardName).toLower();
    return name != QLatin1String("default") && name != QLatin1String("unknown");
}

int Reader::cardChipType(unsigned long mask)
{
    int chip = 0;
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        const unsigned long bits = static_cast<unsigned long>(p.id) | 0x88000000UL;
        if ((bits & mask) == bits) {
            chip = p.chipType;
            break;
        }
    }
    qDebug() << "CHIP TYPE=" << chip;
    return chip;
}

bool Reader::isProfileRequiresPacePass()
{
    const auto profiles = CardProfiles::getCardProfiles();
    const bool any = std::any_of(profiles.begin(), profiles.end(),
                                 [](const CardProfile& p) { return p.secureConnectionWithPassword; });
    qDebug() << "Is profile with can requires:" << (any ? "true" : "false");
    return any;
}

// ---------------------------------------------------------------- Readers

Readers::Readers()
{
    pnpTurnOn();
}

Readers::~Readers()
{
    stop();
}

void Readers::pnpTurnOn()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pnp_) return;
    auto e = std::make_shared<Entry>();
    e->state.szReader = kPnpName;
    states_.prepend(e);
    pnp_ = true;
    firstReader_ = 1;
    qDebug() << "PNP service enabled";
}

void Readers::pnpTurnOff()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pnp_) return;
    states_.removeFirst();
    pnp_ = false;
    firstReader_ = 0;
    qDebug() << "PNP service disabled";
}

long Readers::contextRelease()
{
    if (context_ == 0) return 1;
    qDebug() << "releaseContext()";
    const long rv = SCardReleaseContext(context_);
    // A context whose service went away cannot be released; it is forgotten all the same,
    // so that the next pass establishes a new one.
    if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_NO_SERVICE) context_ = 0;
    return rv;
}

long Readers::init()
{
    if (context_ != 0) contextRelease();
    SCARDCONTEXT ctx = 0;
    const long rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    if (rv == SCARD_S_SUCCESS) {
        context_ = ctx;
        lastError_ = 0;
        qDebug() << "establishContext() Success";
        const long lr = listReaders();
        if (lr != SCARD_S_SUCCESS) {
            qDebug() << "No readers found " << hexCode(lr);
            return lr;
        }
        return 0;
    }
    // While the service stays away every pass ends here: said once, not every 200 ms.
    if (rv != lastError_) qDebug().noquote() << "Establishing Context - Error: " << hexCode(rv);
    lastError_ = rv;
    contextRelease();
    // Without a PC/SC service no reader is reachable: every known reader is gone, and a
    // card in one is reported removed. The next pass tries to establish a context again.
    clearReaderStatesVector();
    return rv;
}

long Readers::listReaders()
{
    DWORD length = 0;
    long rv = SCardListReaders(context_, nullptr, nullptr, &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        // pcsc-lite says so on the length call itself when the last reader went: the
        // readers still listed are gone.
        clearReaderStatesVector();
        return rv;
    }
    if (rv != SCARD_S_SUCCESS) return rv;
    std::vector<char> buffer(length + 1, '\0');
    rv = SCardListReaders(context_, nullptr, buffer.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && length != 0 && buffer[0] == '\0')) {
        clearReaderStatesVector();
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    if (rv != SCARD_S_SUCCESS) return rv;
    std::vector<std::string> names;
    const size_t end = std::min<size_t>(length, buffer.size() - 1);
    for (size_t i = 0; i < end && buffer[i] != '\0';) {
        const size_t n = strnlen(&buffer[i], end - i);
        names.emplace_back(&buffer[i], n);
        i += n + 1;
    }
    updateVectorOfAvaliableReaders(std::move(names));
    return 0;
}

void Readers::updateVectorOfAvaliableReaders(std::vector<std::string> names)
{
    for (const std::string& n : names) {
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = firstReader_; i < states_.size() && !known; ++i) known = n == states_[i]->state.szReader;
            if (!known) {
                auto e = std::make_shared<Entry>();
                e->name = copyName(n);
                e->state.szReader = e->name.get();
                states_.append(e);
            }
        }
        if (!known) {
            qDebug().noquote() << "New reader: " << QString::fromStdString(n);
            _updateReaders();
        }
    }
    for (;;) {
        std::shared_ptr<Entry> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = firstReader_; i < states_.size() && !gone; ++i)
                if (std::find(names.begin(), names.end(), std::string(states_[i]->state.szReader)) == names.end())
                    gone = states_[i];
        }
        if (!gone) break;
        qDebug().noquote() << "Reader disconnected: " << QString::fromUtf8(gone->state.szReader);
        _cardRemoved(gone->state);
        std::lock_guard<std::mutex> lock(mutex_);
        states_.removeOne(gone);
    }
}

void Readers::clearReaderStatesVector()
{
    bool any;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        any = realReaders() > 0;
    }
    if (!any) return;
    updateVectorOfAvaliableReaders({});
    qDebug() << "No readers available.";
    _updateReaders();
}

int Readers::realReaders() const
{
    return states_.size() - firstReader_;
}

void Readers::_updateReaders()
{
    int readers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readers = realReaders();
    }
    if (readers == 0) cardCount_ = 0;
    if (readers == 0 || (readers == 1 && cardCount_ == 0)) {
        qDebug().noquote() << "Update readers signal recv, is reader: " << (readers > 0 ? "true" : "false")
                           << ", cards count: " << cardCount_.load();
        emit updateReaders();
    }
}

void Readers::_cardInserted(const Reader& reader)
{
    qDebug().noquote() << "Card inserted:" << hexAtr(reader.atr(), ':') << "type:" << reader.cardName() << "in"
                       << reader.name();
    if (reader.isSupported()) {
        ++cardCount_;
        emit cardInserted(reader.name());
    }
}

void Readers::_cardRemoved(SCARD_READERSTATE& state)
{
    const QString name = QString::fromUtf8(state.szReader);
    // Judged by the ATR remembered at the start of the pass (a removal has emptied the
    // record's own). A card put in during the last pass is not remembered yet; when its
    // reader goes now, the record still holds its ATR.
    auto it = atrs_.find(name);
    const QByteArray atr = it != atrs_.end() ? *it : Reader(state).atr();
    const bool wasIn = it != atrs_.end() || (state.dwCurrentState & SCARD_STATE_PRESENT) != 0;
    if (it != atrs_.end()) atrs_.erase(it);
    {
        // The record says the card is out before anyone hears of it.
        std::lock_guard<std::mutex> lock(mutex_);
        state.cbAtr = 0;
        std::memset(state.rgbAtr, 0, sizeof state.rgbAtr);
        state.dwCurrentState = (state.dwCurrentState & ~DWORD(SCARD_STATE_PRESENT)) | SCARD_STATE_EMPTY;
    }
    if (wasIn && Reader::isSupported(atr)) {
        --cardCount_;
        qDebug().noquote() << "Card removed from: " << name;
        emit cardRemoved(name);
    }
}

std::vector<SCARD_READERSTATE> Readers::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SCARD_READERSTATE> copy;
    copy.reserve(size_t(states_.size()));
    for (const auto& e : states_) copy.push_back(e->state);
    return copy;
}

long Readers::detectCardChanges()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = firstReader_; i < states_.size(); ++i)
            if (states_[i]->state.cbAtr != 0) {
                const Reader r(states_[i]->state);
                atrs_[r.name()] = r.atr();
            }
    }
    std::vector<SCARD_READERSTATE> wait = snapshot();
    if (wait.empty()) return SCARD_E_TIMEOUT;
    long rv = SCARD_E_CANCELLED;
    if (!stopping_) {
        *waitingContext_ = context_;
        if (!stopping_) rv = SCardGetStatusChange(context_, kWait, wait.data(), DWORD(wait.size()));
        *waitingContext_ = 0;
    }
    if (rv == SCARD_E_TIMEOUT) return rv;
    if (rv != SCARD_S_SUCCESS) {
        // Cancelled, or the service went away: the records were not filled in, so they
        // say nothing about the cards; the next pass lists the readers again.
        qDebug().noquote() << "waiting for reader changes - error:" << hexCode(rv);
        return rv;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < states_.size() && size_t(i) < wait.size(); ++i) {
            states_[i]->state.dwEventState = wait[size_t(i)].dwEventState;
            states_[i]->state.cbAtr = wait[size_t(i)].cbAtr;
            std::memcpy(states_[i]->state.rgbAtr, wait[size_t(i)].rgbAtr, sizeof wait[size_t(i)].rgbAtr);
        }
    }
    if (pnp_) {
        SCARD_READERSTATE& p = states_[0]->state;
        const bool changed = (p.dwCurrentState & 0xFFFF0000) != (p.dwEventState & 0xFFFF0000);
        {
            // The wait returns at once while the entry's count differs from the service's.
            std::lock_guard<std::mutex> lock(mutex_);
            p.dwCurrentState = p.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        }
        if (changed) {
            qDebug() << "Found card changes";
            const long lr = listReaders();
            if (lr != SCARD_S_SUCCESS) return lr;
            qDebug().noquote() << "PNP STATE=" << hexCode(long(p.dwCurrentState));
            return 0;
        }
    }
    for (int i = firstReader_;; ++i) {
        std::shared_ptr<Entry> e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (i >= states_.size()) break;
            e = states_[i];
        }
        SCARD_READERSTATE& s = e->state;
        const DWORD changed = s.dwCurrentState ^ s.dwEventState;
        if (changed & SCARD_STATE_PRESENT) {
            if (s.dwEventState & SCARD_STATE_EMPTY) _cardRemoved(s);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                s.dwCurrentState = s.dwEventState;
            }
            // Told once the record says the card is in: a slot that looks at the readers sees it.
            if (s.dwEventState & SCARD_STATE_PRESENT) _cardInserted(Reader(s));
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            s.dwCurrentState = s.dwEventState;
            s.dwEventState = 0;
        }
    }
    return 0;
}

long Readers::detectReaderChanges()
{
    if (context_ == 0) {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) context_ = ctx;
    }
    const long rv = listReaders();
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        // The PnP entry alone: the wait ends when a reader is plugged in. Without it
        // there is nothing to wait on, and the next pass lists again.
        if (!pnp_) return rv;
        detectCardChanges();
        return rv;
    }
    if (rv != SCARD_S_SUCCESS) {
        if (lastError_ == 0) qDebug().noquote() << "init list readers - error:" << hexCode(rv);
        init();
        return rv;
    }
    return detectCardChanges();
}

void Readers::detectReaderChangesLoop()
{
    if (stopping_) return;
    detectReaderChanges();
    if (stopping_) return;
    if (passTimer_ == nullptr) {
        passTimer_ = new QTimer(this);
        passTimer_->setSingleShot(true);
        connect(passTimer_, &QTimer::timeout, this, &Readers::detectReaderChangesLoop);
    }
    passTimer_->start(kPassIntervalMs);
}

void Readers::watch()
{
    // A pcscd that takes requests and answers none holds this call for as long as it does;
    // stop() leaves such a watcher behind.
    if (context_ == 0 && !stopping_) init();
    detectReaderChangesLoop();
}

void Readers::start()
{
    if (thread_ != nullptr || leftBehind_) return;
    stopping_ = false;
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("reader watcher"));  // the thread's name in the system
    moveToThread(thread_);
    connect(thread_, &QThread::started, this, &Readers::watch);
    thread_->start(QThread::InheritPriority);
}

bool Readers::isRunning() const
{
    return thread_ != nullptr && thread_->isRunning();
}

bool Readers::stop()
{
    if (leftBehind_) return false;
    if (thread_ != nullptr) {
        QThread* caller = QThread::currentThread();
        stopping_ = true;
        // Back to the caller's thread from the watcher's own, once the pass under way ends;
        // the timer goes along, stopped.
        QMetaObject::invokeMethod(
            this,
            [this, caller] {
                if (passTimer_ != nullptr) passTimer_->stop();
                moveToThread(caller);
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        // Wakes a wait under way (a wait that begins after this sees the stop flag). A pass
        // that took its context but had not begun to wait when the cancel came would wait
        // on: the cancel is said again until the thread has ended. From a thread of its
        // own, which holds nothing of the watcher but the waiting context's cell: a cancel
        // that pcscd never answers keeps only that thread.
        auto waiting = waitingContext_;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread([waiting, ended] {
            while (!ended->load()) {
                const SCARDCONTEXT context = waiting->load();
                if (context != 0) SCardCancel(context);
                std::this_thread::sleep_for(std::chrono::milliseconds(kCancelRepeatMs));
            }
        }).detach();
        const bool joined = thread_->wait(kStopLimitMs);
        ended->store(true);
        if (!joined) {
            leaveBehind("its thread is held in pcsc-lite");
            return false;
        }
        delete thread_;
        thread_ = nullptr;
    }
    return releaseContextWithin();
}

bool Readers::releaseContextWithin()
{
    if (context_ == 0) return true;
    const SCARDCONTEXT context = context_;
    context_ = 0;
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> done = released->get_future();
    std::thread([context, released] {
        SCardReleaseContext(context);
        released->set_value();
    }).detach();
    if (done.wait_for(std::chrono::milliseconds(kReleaseLimitMs)) == std::future_status::ready) return true;
    leaveBehind("the release of its context is held in pcsc-lite");
    return false;
}

void Readers::leaveBehind(const char* why)
{
    leftBehind_ = true;
    qWarning().noquote() << "the reader watcher did not end (pcscd does not answer):" << why;
}

bool Readers::hasReaders() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return realReaders() > 0;
}

QList<Reader> Readers::readers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QList<Reader> out;
    for (int i = firstReader_; i < states_.size(); ++i) out.append(Reader(states_[i]->state));
    return out;
}

bool Readers::findReader(const QString& name, Reader* out) const
{
    for (const Reader& r : readers())
        if (r.name() == name) {
            *out = r;
            return true;
        }
    return false;
}

QString Readers::cardName(const QString& reader) const
{
    SCARD_READERSTATE none{};
    Reader r(none);
    return findReader(reader, &r) ? r.cardName() : QString();
}

QString Readers::cardPrefix(const QString& reader) const
{
    SCARD_READERSTATE none{};
    Reader r(none);
    return findReader(reader, &r) ? r.cardPrefix() : QString();
}

bool Readers::forceCardActivation(const QString& reader) const
{
    SCARD_READERSTATE none{};
    Reader r(none);
    return findReader(reader, &r) && r.forceCardActivation();
}

QString Readers::diagnose() const
{
    QString text;
    for (const Reader& r : readers()) {
        if (!r.atr().isEmpty()) {
            text += r.name() + QStringLiteral("\n  - ") + tr("karta:") + QLatin1Char(' ') + hexAtr(r.atr(), ':') +
                    QLatin1Char('\n');
        } else {
            text += r.name() + QStringLiteral("\n  - ") + tr("brak karty") + QLatin1Char('\n');
        }
    }
    if (text.isEmpty()) text = tr("BRAK");
    return tr("Czytniki PCSC:") + QLatin1Char('\n') + text.trimmed();
}

QStringList Readers::listStr(bool withCard) const
{
    qDebug() << "getReaderList() withCard:" << (withCard ? "true" : "false");
    QStringList out;
    for (const Reader& r : readers()) {
        if (withCard) {
            if (!r.isPresent()) continue;
            qDebug().noquote() << "card ATR " << hexAtr(r.atr(), ':');
            if (!r.isSupported()) continue;
        }
        out << r.name();
    }
    return out;
}

QByteArray Readers::status(const QList<Reader>& readers, const std::function<bool(const QString&)>& isRead)
{
    if (readers.isEmpty()) return appmsg::kNoReader;
    bool card = false, supported = false;
    QList<appmsg::ReadCard> read;
    for (const Reader& r : readers) {
        if (!r.isPresent()) continue;
        card = true;
        if (!r.isSupported()) continue;
        supported = true;
        if (isRead && isRead(r.name())) read.append({r.cardName(), r.name()});
    }
    if (!card) return appmsg::kNoCard;
    if (!supported) return appmsg::kNoSupportedCard;
    if (read.isEmpty()) return appmsg::kNoCardWithSecureConnection;
    return appmsg::readersListText(read);
}
