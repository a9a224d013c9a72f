#include "backend.h"
#include "gui_language.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTimer>
#include <QtConcurrent>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "app.h"
#include "cert_panel.h"
#include "app_messages.h"
#include "common.h"
#include "integrator.h"
#include "ipc_objc.h"
#include "os.h"
#include "remembered_can.h"
#include "appcommon/settings.h"
#include "security/shown_text.h"
#include "sysinfo.h"

std::map<QString, quint64> Backend::guardedCalls;

namespace {

const QString kSysInfoTemplate = QStringLiteral("{version}{system}{logs}{config}{screens}{browsers}{readers}");
constexpr long kSysInfoIntervalMs = 2000;
// How long a PIN query of the GUI waits for a card task before it answers what it
// read last: longer than a query of its own takes, short enough not to be seen.
constexpr auto kQueryWait = std::chrono::milliseconds(150);
// How long a CAN application just started takes before it listens to its channel.
constexpr int kCanAppStartMs = 1500;
const QString kLinkStyle = QStringLiteral("<a style='color: #E5104A;' ");

// Card-library status codes the manager tells apart.
constexpr long kNotSupported = -1101;
constexpr long kInvalidParameter = -1102;
constexpr long kWrongPin = -2305;
constexpr long kPinBlocked = -2307;
constexpr long kWrongPinLength = -2310;
constexpr long kCanceledByUser = -2318;
constexpr long kPinsMismatch = -2319;
constexpr long kOperationCorrupted = -2320;
constexpr long kCanceledOnPinPad = -2321;
constexpr long kPinReused = -2324;

// Container flags read here.
constexpr uint64_t kFlagLocked = MW_Container::FLAG_LOCKED;
constexpr uint64_t kFlagPuk = MW_Container::FLAG_PUK;
constexpr uint64_t kFlagEmptyPin = MW_Container::FLAG_EMPTY_PIN;
constexpr uint64_t kFlagAdminPin = MW_Container::FLAG_ADMIN_PIN;
constexpr uint64_t kFlagNotActivatedOther = 0x80;
constexpr uint64_t kNotActivatedMask =
    MW_Container::FLAG_NOT_ACTIVATED_SARV | kFlagNotActivatedOther | MW_Container::FLAG_NOT_ACTIVATED_ZARN;

// Data objects that are not identity data groups (or are read on request only).
const QStringList kSkippedGroups{"SOD", "CVCA", "COM", "DG2", "DG14"};
const QString kPhotoGroup = QStringLiteral("DG2");
const QString kDateFormat = QStringLiteral("dd.MM.yyyy");

bool isActivated(uint64_t flags)
{
    return (flags & kNotActivatedMask) == 0;
}

bool isLocked(uint64_t flags)
{
    return (flags & kFlagLocked) != 0;
}

Backend::PinState baseState(uint64_t flags)
{
    const bool a = isActivated(flags), l = isLocked(flags);
    if (a) return l ? Backend::BLOCKED : Backend::ACTIVE;
    return l ? Backend::BLOCKED_INIT_PIN : Backend::NOT_ACTIVE;
}

template <typename E>
const char* enumName(E value)
{
    return QMetaEnum::fromType<E>().valueToKey(value);
}

// A password as the card takes it, wiped when it goes.
class Secret {
public:
    // Latin-1 bytes straight from the text (no intermediate copy of it).
    explicit Secret(const QString& text)
    {
        bytes.reserve(static_cast<std::size_t>(text.size()));
        for (QChar c : text) bytes.push_back(static_cast<unsigned char>(c.toLatin1()));
    }
    ~Secret()
    {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::vector<unsigned char>& get() const { return bytes; }

    // Overwrites the text's characters where they lie, in every copy that shares them
    // (the form's value handed over by the QML engine), then empties it.
    static void wipe(QString& text)
    {
        // Text of the program's own (a literal) lies in read-only memory: left as it is.
        if (text.isEmpty() || text.data_ptr()->ref.isStatic()) return;
        OPENSSL_cleanse(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
        text.clear();
    }

private:
    std::vector<unsigned char> bytes;
};

// The container's label in lower case, cut to the text in its first parentheses.
QString certType(const MW_Container& c)
{
    const QString label = QString::fromUtf8(c.name.c_str()).toLower();
    const int open = label.indexOf('(');
    const int close = open < 0 ? -1 : label.indexOf(')', open + 1);
    if (close > open + 1) return label.mid(open + 1, close - open - 1);
    return label;
}

}  // namespace

Backend::Backend(QObject* parent) : Backend(driverFactory(), parent, pcscCanCards()) {}

Backend::Backend(CardFactory factory, QObject* parent, CanCardScan canCards)
    : QObject(parent), makeCard(std::move(factory)), canCards(std::move(canCards))
{
    qInfo() << "Backend create";
    app = App::instance();
    settings = app->settings() ? app->settings() : Settings::instance();
    ipc = new Ipc;
    ipc->setName(*app);
    connect(ipc, &IpcBase::received, this, &Backend::recvIpcMsg);
    ipc->start();
    integrator = new Integrator(app);
    engine = app->qmlEngine();

    setLanguage(settings->value("language").toString());
    (void)settings->value("demo").toBool();
    if (CommonAppLock::isRunning("Monitor", "kelvanor"))
        qInfo() << "Monitor is running";
    else
        app->runMonitor();
    ipc->msgToMonitor(IpcMsg{{appmsg::kGetReadersWithPace, appmsg::kOne}});
    registerReaderDriver();
    qInfo() << "Backend created";
}

Backend::~Backend()
{
    // Card tasks use this object: let them end before it goes.
    for (QFuture<void>& f : tasks) f.waitForFinished();
    delete integrator;
    delete ipc;
}

void Backend::dropFinishedTasks()
{
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const QFuture<void>& f) { return f.isFinished(); }),
                tasks.end());
}

// A task's pool thread outlives the task (idle, then ended by the pool at exit). OpenSSL's
// state of that thread (its error queue, its random generators) is let go when the task
// ends: left to the thread's own end, it is lost when the thread ends only after OpenSSL's
// clean-up at exit, as a pool thread slow to wind down does.
void Backend::startTask(void (Backend::*slot)())
{
    dropFinishedTasks();
    tasks.push_back(QtConcurrent::run([this, slot] {
        (this->*slot)();
        OPENSSL_thread_stop();
    }));
}

// ---- readers and the selected card

QJsonArray Backend::getReaders()
{
    std::lock_guard<std::mutex> lock(mutex);
    return readers;
}

QString Backend::getSelectedReader()
{
    std::lock_guard<std::mutex> lock(mutex);
    return selectedReader;
}

QJsonObject Backend::getIcaoData()
{
    QJsonObject data;
    {
        std::lock_guard<std::mutex> lock(mutex);
        data = parser.icaoData();
    }
    // The card's texts as the text they are.
    for (auto it = data.begin(); it != data.end(); ++it)
        if (it->isString()) *it = kelvanor::security::shownText(it->toString());
    return data;
}

// Holds the card for one piece of card work. As it lets the card go, what the PIN
// queries read of the card is published anew, unless the work published it last itself.
class Backend::CardWork {
public:
    explicit CardWork(Backend& owner) : owner(owner), lock(owner.cardMutex) {}
    CardWork(Backend& owner, std::chrono::milliseconds wait) : owner(owner), lock(owner.cardMutex, wait) {}
    ~CardWork()
    {
        if (lock.owns_lock() && !published) owner.publishCardState();
    }
    CardWork(const CardWork&) = delete;
    CardWork& operator=(const CardWork&) = delete;
    bool holds() const { return lock.owns_lock(); }
    State publish(std::optional<bool> pinPadNow = std::nullopt)
    {
        published = true;
        return owner.publishCardState(pinPadNow);
    }
    // What the work left of its own card, also when that card is no longer the one shown.
    State publish(const Card& card)
    {
        published = true;
        return owner.publishCardState(card, std::nullopt);
    }

private:
    Backend& owner;
    std::unique_lock<std::timed_mutex> lock;
    bool published = false;
};

int Backend::CardState::find(const QString& name) const
{
    for (std::size_t i = 0; i < views.size(); ++i)
        if (views[i].listed && views[i].label.contains(name, Qt::CaseInsensitive)) return static_cast<int>(i);
    return -1;
}

Backend::State Backend::publishCardState(std::optional<bool> pinPadNow)
{
    return publishCardState(currentCard(), pinPadNow);
}

Backend::State Backend::publishCardState(const Card& card, std::optional<bool> pinPadNow)
{
    if (!card.access) return nullptr;
    State before;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = cardState;
    }
    auto s = std::make_shared<CardState>();
    s->card = card.access;
    if (pinPadNow)
        s->pinPad = *pinPadNow;
    else
        s->pinPad = before && before->card == card.access ? before->pinPad : card.access->isPinPad();
    card.access->getActivationCodeLength(s->activationMin, s->activationMax);

    std::vector<container_ptr> all = card.containers;
    auto view = [](const MW_Container& c, bool listed) {
        PinView v;
        v.label = QString::fromUtf8(c.name.c_str());
        v.listed = listed;
        v.flags = c.flags;
        v.hasPin = c.pin != nullptr;
        if (c.pin) {
            v.minLength = static_cast<int>(c.pin->minLength);
            v.maxLength = static_cast<int>(c.pin->maxLength);
            v.transport = c.pin->transportReference != 0;
            v.tries = c.getTriesLeft(false);
            v.pukTries = c.getTriesLeft(true);
        }
        return v;
    };
    for (const container_ptr& c : all) s->views.push_back(view(*c, true));
    for (std::size_t i = 0; i < card.containers.size(); ++i) {
        container_ptr parent;
        if (card.access->getParentContainer(card.containers[i], parent) != 0 || !parent) continue;
        auto at = std::find(all.begin(), all.end(), parent);
        if (at == all.end()) {
            all.push_back(parent);
            s->views.push_back(view(*parent, false));
            at = all.end() - 1;
        }
        s->views[i].parent = static_cast<int>(at - all.begin());
    }

    std::lock_guard<std::mutex> lock(mutex);
    // Published only while it is still the card shown, as read.
    if (currentDriver == card.access && containers == card.containers) cardState = s;
    return s;
}

Backend::State Backend::queryState(const QString& refreshed, bool askPinPad)
{
    {
        // A PIN operation's result being told of a card no longer shown: its receivers
        // read what the card answered, as the operation left it.
        std::lock_guard<std::mutex> lock(mutex);
        if (answeredState && answeredState->card != currentDriver) {
            qInfo() << "The card has gone; answering as its PIN operation left it";
            return answeredState;
        }
    }
    CardWork work(*this, kQueryWait);
    if (work.holds()) {
        Card card = currentCard();
        if (!card.access) return nullptr;
        if (!refreshed.isEmpty()) findContainer(refreshed, card);
        if (askPinPad) return work.publish(card.access->isPinPad());
        return work.publish();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (cardState && cardState->card == currentDriver) {
        qInfo() << "The card is busy; answering as last read";
        return cardState;
    }
    qInfo() << "The card is busy and was never read";
    return nullptr;
}

bool Backend::getPinPad()
{
    // With nothing read of the card yet, the state last known stays.
    if (const State s = queryState(QString(), true)) pinPad = s->pinPad;
    return pinPad;
}

Backend::Card Backend::currentCard()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {currentDriver, containers};
}

QString Backend::cardTypeOf(const QString& cardName)
{
    if (cardName.contains("TRAVIK")) return QStringLiteral("travik");
    if (cardName.contains("KELVANOR")) return cardName.toLower();
    return cardName;
}

void Backend::changeSelectedReader(const QString& reader)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reader == selectedReader) return;
        selectedReader = reader;
        // The card of the earlier selection is no longer the one shown.
        dropCardLocked();
    }
    emit selectedReaderChanged();
    emitCardDropped();
}

void Backend::dropCardLocked()
{
    // What was read of a card (its certificates, the holder's identity data and
    // photo) goes with it: nothing of a card taken away stays to be shown or saved.
    currentDriver.reset();
    containers.clear();
    cardState.reset();
    parser.clearDg();
    certs = QJsonArray();
    certDerById.clear();
}

void Backend::emitCardDropped()
{
    emit certsChanged();
    emit icaoDataChanged(QJsonObject());
}

void Backend::setReaders(const QJsonArray& list)
{
    bool disconnected = false, dropped = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<std::string> listed;
        for (const QJsonValue& v : list) listed.insert(v.toObject().value("readerName").toString().toStdString());
        for (auto it = drivers.begin(); it != drivers.end();) {
            if (listed.count(it->first)) {
                ++it;
                continue;
            }
            if (it->second == currentDriver) {
                dropCardLocked();
                dropped = true;
            }
            it = drivers.erase(it);  // a task still using it holds its own reference
        }
        readers = list;
        if (!selectedReader.isEmpty() && !listed.count(selectedReader.toStdString())) {
            selectedReader = QString();
            dropCardLocked();
            dropped = disconnected = true;
        }
    }
    emit readersChanged();
    if (dropped) emitCardDropped();
    if (!disconnected) return;
    if (pinResultsDue > 0) {
        // What the card answered is told first, then that it has gone.
        qInfo() << "The card has gone during a PIN operation: told after its result";
        cardGoneUntold = true;
        return;
    }
    emit cardDisconnected();
}

namespace {

// A reader of the list QML shows: its name as PC/SC gives it, the key of the selection and
// of every lookup, and that name as it is shown (the text it is).
QJsonObject readerEntry(const QString& cardType, const QString& reader)
{
    return QJsonObject{
        {"cardType", cardType}, {"readerName", reader}, {"shownName", kelvanor::security::shownText(reader)}};
}

}  // namespace

void Backend::readersFromIpc(const QByteArray& value)
{
    qInfo() << "Readers from ipc:" << value;
    QJsonArray list;
    std::set<QString> listed;
    const bool status = !value.contains(appmsg::kReadersSeparator);
    if (!status) {
        for (const appmsg::ReadCard& c : appmsg::parseReadersList(value)) {
            list.append(readerEntry(cardTypeOf(c.cardName), c.reader));
            listed.insert(c.reader);
        }
    }
    // The monitor reports a card that opens only with its CAN once the CAN application
    // read it; one whose CAN window was closed unread is listed here all the same, and
    // opening it has the CAN application ask for its CAN (loadCerts).
    if (canCards) {
        for (const PresentCard& c : canCards()) {
            const QString reader = QString::fromStdString(c.reader);
            if (!listed.insert(reader).second) continue;
            qInfo() << "Card waiting for its CAN in:" << reader;
            list.append(readerEntry(cardTypeOf(QString::fromStdString(c.cardName)), reader));
        }
    }
    readersDebugMsg = status && list.isEmpty() ? QString::fromUtf8(value) : QString("");
    if (status) emit readersDebugMsgChanged();
    setReaders(list);
}

void Backend::recvIpcMsg(IpcMsg m)
{
    if (!appmsg::accepts(m, ipc->name()) || !appmsg::fromSuite(m)) return;
    for (const QByteArray& key : m.keys()) {
        const QByteArray v = m.value(key);
        if (key == appmsg::kSettings) {
            emit showSettingsPage();
        } else if (key == appmsg::kShowInfoCardNotActivated) {
            const QString reader = QString::fromUtf8(v);
            if (reader != getSelectedReader()) emit showInfoCardNotActivated(reader);
        } else if (key == appmsg::kWindowFocus) {
            emit showWnd();
        } else if (key == appmsg::kClose) {
            QCoreApplication::quit();
        } else if (key == appmsg::kReaders) {
            readersFromIpc(v);
        } else if (key == appmsg::kSetSaveCan) {
            saveCan = appmsg::isFlag(v);
            emit saveCanChanged();
        } else if (key == appmsg::kDiagnoseReaders) {
            // Reader names are the monitor's text from PC/SC: shown as the text they are.
            QString text = SysInfo::shownLines(QString::fromUtf8(v)).toHtmlEscaped();
            text.replace("\n", "<br>");
            sysInfo += "<br><br>" + text;
            emit updateSystemInfo();
        }
    }
}

bool Backend::loadReaderDriver(bool* canNeeded, bool refresh)
{
    *canNeeded = false;
    QString selected;
    QJsonArray listed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        selected = selectedReader;
        listed = readers;
    }
    if (selected.isEmpty()) return false;
    std::string name;
    for (const QJsonValue& v : listed) {
        if (v.toObject().value("readerName").toString() == selected) {
            name = v.toObject().value("readerName").toString().toStdString();
            break;
        }
    }
    if (name.empty()) {
        qWarning() << "Err: Reader " + selected + "not found";
        return false;
    }
    qInfo() << "Load driver for reader: " << QString::fromStdString(name);

    std::shared_ptr<CardAccess> card;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = drivers.find(name);
        if (it != drivers.end()) card = it->second;
    }
    if (!card) {
        // Connecting may take long (the card's channel): done without the state lock.
        card = makeCard(name);
        if (!card) {
            qWarning() << "ERROR reader driver is null";
            return false;
        }
        if (card->lastResult() == MW_LIB_ERROR_EMPTY_PASSWORD) {
            qInfo() << "The card needs its CAN: none verified for the reader yet";
            *canNeeded = true;
            return false;
        }
        if (card->lastResult() != 0) {
            qWarning() << "Create Driver failed";
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        bool stillListed = false;
        for (const QJsonValue& v : readers)
            stillListed = stillListed || v.toObject().value("readerName").toString().toStdString() == name;
        if (stillListed) drivers[name] = card;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (selectedReader != selected) return false;  // the selection moved on meanwhile
        currentDriver = card;
    }

    qInfo() << "Load containers";
    std::vector<container_ptr> list;
    const long res = card->getContainers(list, refresh);
    if (res != 0) {
        qWarning() << "ERROR get containers res: " << res;
        return false;
    }
    qInfo() << "Containers loaded, count=" << list.size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (currentDriver != card) return false;
        containers = list;
        parser.clearDg();
    }
    publishCardState();  // the containers as read, for the queries while the data groups are read
    for (const container_ptr& c : list) {
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        for (MW_Object* o : objects) {
            if (o->type != MW_Object::OBJECT_DATA) continue;
            if (kSkippedGroups.contains(QString::fromUtf8(o->label.c_str()))) continue;
            loadDataGroup(*card, c, o);
        }
    }
    return true;
}

void Backend::loadDataGroup(CardAccess& card, container_ptr container, MW_Object* object)
{
    card.readDataObject(container, object, false);
    const std::vector<unsigned char> data = static_cast<MW_DataObject*>(object)->getData();
    std::lock_guard<std::mutex> lock(mutex);
    parser.loadDg(QString::fromUtf8(object->label.c_str()), data);
}

void Backend::getPhoto()
{
    startTask(&Backend::getPhotoSlot);
}

void Backend::getPhotoSlot()
{
    CardWork work(*this);
    Card card = currentCard();
    if (card.access) {
        for (const container_ptr& c : card.containers) {
            std::vector<MW_Object*> objects;
            c->getObjects(objects);
            for (MW_Object* o : objects)
                if (o->type == MW_Object::OBJECT_DATA && QString::fromUtf8(o->label.c_str()) == kPhotoGroup)
                    loadDataGroup(*card.access, c, o);
        }
    }
    QByteArray photo;
    {
        std::lock_guard<std::mutex> lock(mutex);
        photo = parser.photo();
    }
    const QString text = QString::fromLatin1(photo.toBase64());
    fromOwnThread([this, text] { emit photoLoaded(text); });
}

void Backend::askForCan(const QString& reader)
{
    // What the monitor sends the CAN application for a card put on a reader; a CAN
    // application not running yet is started first and told once it listens.
    const IpcMsg ask{{appmsg::kCurrReader, appmsg::readerValue(reader)},
                     {appmsg::kCanRequired, appmsg::word(true)},
                     {appmsg::kCertLoad, appmsg::word(true)},
                     {appmsg::kIsr, appmsg::flag(true)},
                     {appmsg::kWindowFocus, appmsg::kOne}};
    if (CommonAppLock::isRunning("Can", "kelvanor")) {
        ipc->msgToCan(ask);
        return;
    }
    if (!app->runCan({appmsg::kArgMode, appmsg::kArgRequestFromMonitor})) {
        qWarning() << "The CAN application could not be started";
        return;
    }
    QTimer::singleShot(kCanAppStartMs, this, [this, ask] { ipc->msgToCan(ask); });
}

// ---- certificates

void Backend::loadCerts()
{
    startTask(&Backend::loadCertsSlot);
}

QJsonArray Backend::getCerts()
{
    std::lock_guard<std::mutex> lock(mutex);
    return certs;
}

QByteArray Backend::certDer(int certId)
{
    std::lock_guard<std::mutex> lock(mutex);
    return certDerById.value(certId);
}

void Backend::openCertPreview(int certId)
{
    qInfo() << "Open cert preview";
    // On the manager's window: the visible Qt Quick window of the program.
    QRect window;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (qobject_cast<QQuickWindow*>(w) && w->isVisible()) {
            window = w->geometry();
            break;
        }
    // In the colours of the window's theme: that of the engine whose window made this Backend.
    QQmlEngine* qml = qmlEngine(this);
    if (!qml) qml = engine;
    if (!CertPanel::show(certDer(certId), window, CertPanel::themeColours(qml)))
        qWarning() << "The certificate cannot be shown";
}

QJsonObject Backend::certToJson(CardAccess& card, int certId, container_ptr container, MW_Object* cert,
                                const QString& mode, bool reread)
{
    card.readDataObject(container, cert, reread);
    std::vector<unsigned char> der;
    static_cast<MW_CertObject*>(cert)->getCert(der);
    const QByteArray derBytes = Common::toByteArray(der);
    const QList<QSslCertificate> parsed = QSslCertificate::fromData(derBytes, QSsl::Der);
    const QSslCertificate x = parsed.size() == 1 ? parsed.first() : QSslCertificate();
    const QString expire = x.isNull() ? QString("") : x.expiryDate().toLocalTime().toString(kDateFormat);
    const QString validFrom = x.isNull() ? QString("") : x.effectiveDate().toLocalTime().toString(kDateFormat);
    const QString type = certType(*container);
    {
        std::lock_guard<std::mutex> lock(mutex);
        certDerById.insert(certId, derBytes);
    }
    QJsonObject item, sub;
    const bool wantItem = mode.contains("item", Qt::CaseInsensitive);
    const bool wantSub = mode.contains("subItm", Qt::CaseInsensitive);
    if (wantItem) item = {{"certId", certId}, {"expire", expire}, {"type", type}, {"subItems", QJsonArray()}};
    if (wantSub) {
        // The certificate's names as the text they are (its bidirectional controls shown).
        using kelvanor::security::shownText;
        sub = {{"certId", certId},
               {"subject", x.isNull() ? QString("") : shownText(x.subjectDisplayName())},
               {"type", type},
               {"issuer", x.isNull() ? QString("") : shownText(x.issuerDisplayName())},
               {"expire", expire},
               {"validFrom", validFrom},
               {"serialNumber", x.isNull() ? QString("") : QString::fromLatin1(x.serialNumber()).remove(':')}};
    }
    if (wantItem && wantSub) {
        item["subItems"] = QJsonArray{sub};
        return item;
    }
    return wantItem ? item : sub;
}

void Backend::sortCertsDescending(QJsonArray& list)
{
    auto before = [](const QJsonValue& a, const QJsonValue& b) {
        const QString ea = a.toObject().value("expire").toString(), eb = b.toObject().value("expire").toString();
        if (ea.isEmpty()) return false;
        if (eb.isEmpty()) return true;
        return QDate::fromString(eb, kDateFormat) < QDate::fromString(ea, kDateFormat);
    };
    for (int i = 0; i < list.size(); ++i) {
        QJsonObject entry = list[i].toObject();
        std::vector<QJsonValue> values;
        for (const QJsonValue& v : entry.value("subItems").toArray()) values.push_back(v);
        std::stable_sort(values.begin(), values.end(), before);
        QJsonArray sorted;
        for (const QJsonValue& v : values) sorted.append(v);
        entry["subItems"] = sorted;
        list[i] = entry;
    }
    qInfo() << "Certs sorted";
}

void Backend::loadCertsSlot()
{
    readCerts(false);
}

void Backend::reloadCard()
{
    startTask(&Backend::reloadCardSlot);
}

void Backend::reloadCardSlot()
{
    readCerts(true);
}

void Backend::readCerts(bool refresh)
{
    CardWork work(*this);
    QString selected;
    {
        std::lock_guard<std::mutex> lock(mutex);
        qInfo() << "From readers: " << readers << ", selected reader: " << selectedReader;
        qInfo() << "Load certs...";
        selected = selectedReader;
        if (selected.isEmpty()) certs = QJsonArray();
    }
    if (selected.isEmpty()) {
        fromOwnThread([this] { emit certsChanged(); });
        return;
    }
    bool canNeeded = false;
    if (!loadReaderDriver(&canNeeded, refresh)) {
        if (!canNeeded) {
            qWarning() << "ERROR while loading driver";
            fromOwnThread([this] { emit cardReadError(); });
            return;
        }
        qInfo() << "The card needs its CAN";
        fromOwnThread([this, selected] { askForCan(selected); });
        fromOwnThread([this, selected] { emit canRequired(selected); });
        return;
    }
    Card card = currentCard();
    if (!card.access) {
        fromOwnThread([this] { emit cardReadError(); });
        return;
    }
    {
        // Ids start again at 0: a preview must never show an earlier card's certificate.
        std::lock_guard<std::mutex> lock(mutex);
        certDerById.clear();
    }
    QJsonArray out;
    int certId = 0, listed = 0;
    for (auto it = card.containers.rbegin(); it != card.containers.rend(); ++it) {
        const container_ptr& c = *it;
        std::vector<MW_Object*> list;
        c->getCerts(list);
        if (c->flags & (kFlagPuk | kFlagAdminPin)) continue;
        const QString type = certType(*c);
        const QString serial =
            Common::toHex(std::vector<unsigned char>(c->serialNumber.begin(), c->serialNumber.end()));
        const int contQty = ++listed;
        if (list.size() == 1) {
            QJsonObject item = certToJson(*card.access, certId++, c, list[0], "item | subItm", refresh);
            item["cardSerialNo"] = serial;
            item["contQty"] = contQty;
            out.append(item);
        } else {
            QJsonArray subs;
            for (MW_Object* cert : list) subs.append(certToJson(*card.access, certId++, c, cert, "subItm", refresh));
            out.append(QJsonObject{{"type", type},
                                   {"expire", QString("")},
                                   {"cardSerialNo", serial},
                                   {"contQty", contQty},
                                   {"subItems", subs}});
        }
    }
    sortCertsDescending(out);
    {
        std::lock_guard<std::mutex> lock(mutex);
        certs = out;
    }
    // Subjects name the holder: the log gets the count only.
    qInfo() << "Load certs result:" << out.size() << "certificates";
    fromOwnThread([this] { emit certsChanged(); });
}

// ---- PINs and PUKs

Backend::ErrCode Backend::toErrCode(long status)
{
    switch (status) {
        case 0: return SUCCESS;
        case kWrongPin: return WRONG_PIN;
        case kPinBlocked: return PIN_BLOCKED;
        case kWrongPinLength: return WRONG_PIN_LENGTH;
        case kCanceledByUser:
        case kCanceledOnPinPad: return OPERATION_CANCELED;
        case kPinsMismatch: return PINS_MISMATCH;
        case kOperationCorrupted: return OPERATION_CORRUPTED;
        case kPinReused: return PIN_ALREADY_USED_BEFORE;
        default: return GENERAL_ERR;
    }
}

Backend::container_ptr Backend::findContainer(const QString& name, Card& card)
{
    if (!card.access) return nullptr;
    for (const container_ptr& c : card.containers) {
        if (!QString::fromUtf8(c->name.c_str()).contains(name, Qt::CaseInsensitive)) continue;
        std::vector<container_ptr> one{c};
        card.access->statusContainers(one, true);
        return c;
    }
    return nullptr;
}

Backend::PinState Backend::pinStatus(const CardState& s, int index) const
{
    const PinView& c = s.views[static_cast<std::size_t>(index)];
    if (!c.hasPin || (c.flags & kFlagEmptyPin)) {
        qInfo() << "getPinStatus error: no PIN found for container: " + c.label;
        return NO_PASS;
    }
    const bool a = isActivated(c.flags), l = isLocked(c.flags);
    if (c.flags & kFlagPuk) {
        const PinState st = baseState(c.flags);
        qInfo() << "PIN status:" << enumName(st) << " | container: " << c.label << " | active: " << a
                << " | blocked: " << l;
        return st;
    }
    if (c.parent < 0) {
        qInfo() << "getPinStatus error: parent container not found for: " + c.label;
        return UNDEFINED_STATE;
    }
    const PinState p = baseState(s.views[static_cast<std::size_t>(c.parent)].flags);
    const bool t = c.transport;
    PinState st = UNDEFINED_STATE;
    if (t) {
        if (a && !l) {
            if (p == NOT_ACTIVE || p == BLOCKED_INIT_PIN) st = ACTIVATION_ERROR;
            if (p == ACTIVE || p == BLOCKED) st = ACTIVE;
        } else if (a && l) {
            if (p == BLOCKED) st = BLOCKED_PIN_PUK;
            if (p == ACTIVE) st = BLOCKED;
        } else if (!a && !l) {
            if (p == NOT_ACTIVE) st = NOT_ACTIVE_PUK;
            if (p == ACTIVE || p == BLOCKED) st = NOT_ACTIVE;
        } else if (p == ACTIVE || p == BLOCKED || p == BLOCKED_INIT_PIN) {
            st = BLOCKED_INIT_PIN;
        }
    } else {
        if (!l)
            st = a ? ACTIVE : NOT_ACTIVE;
        else if (p == ACTIVE)
            st = BLOCKED;
        else if (p == BLOCKED)
            st = a ? BLOCKED_PIN_PUK : BLOCKED_INIT_PIN;
    }
    qInfo() << "Pin status:" << enumName(st) << c.label << "active:" << a << "blocked:" << l
            << " | Parent PIN status: " << enumName(p) << " | Tansport PIN ref != 0:" << t;
    return st;
}

Backend::PinState Backend::getPinStatus(const container_ptr& container)
{
    CardWork work(*this);
    const Card card = currentCard();
    const auto at = std::find(card.containers.begin(), card.containers.end(), container);
    if (!card.access || !container || at == card.containers.end()) return UNDEFINED_STATE;
    std::vector<container_ptr> one{container};
    card.access->statusContainers(one, true);
    const State s = work.publish();
    return s ? pinStatus(*s, static_cast<int>(at - card.containers.begin())) : UNDEFINED_STATE;
}

Backend::PinState Backend::getPinStatus(QString contName)
{
    const State s = queryState(contName);
    const int c = s ? s->find(contName) : -1;
    if (c < 0) {
        qInfo() << "getPinStatus: wrong input parameter | container: " + contName + " not found";
        return UNDEFINED_STATE;
    }
    return pinStatus(*s, c);
}

int Backend::pinLength(const char* method, const QString& contName, bool isTransportPin, PinType pinType, bool max)
{
    const State s = queryState(contName);
    const int c = s ? s->find(contName) : -1;
    if (c < 0) {
        qInfo() << method << enumName(pinType) << QString("container %2, not found").arg(contName);
        return 0;
    }
    const PinView& own = s->views[static_cast<std::size_t>(c)];
    const PinView& target =
        pinType == PARENT_PIN && own.parent >= 0 ? s->views[static_cast<std::size_t>(own.parent)] : own;
    // A container not activated yet takes its activation code, whose lengths the card's
    // profile gives.
    if (isTransportPin && !isActivated(own.flags)) {
        const int v = max ? s->activationMax : s->activationMin;
        if (v >= 0) return v;
    }
    if (!target.hasPin) return 0;
    return max ? target.maxLength : target.minLength;
}

int Backend::getMinPINlen(QString contName, bool isTransportPin, PinType pinType)
{
    return pinLength("getMinPINlen", contName, isTransportPin, pinType, false);
}

int Backend::getMaxPINlen(QString contName, bool isTransportPin, PinType pinType)
{
    return pinLength("getMaxPINlen", contName, isTransportPin, pinType, true);
}

QString Backend::getTriesLeft(QString contName, PinType pinType)
{
    const State s = queryState(contName);
    const int c = s ? s->find(contName) : -1;
    if (c < 0) {
        qInfo() << "getTriesLeft" << enumName(pinType) << QString("container %2, not found").arg(contName);
        return QStringLiteral("0");
    }
    const PinView& own = s->views[static_cast<std::size_t>(c)];
    long n = pinType == PARENT_PIN ? own.pukTries : own.tries;
    // A container that holds no record of its PUK: the parent container's own PIN is
    // that PUK (an error code is not a count to show).
    if (n < 0 && pinType == PARENT_PIN && own.parent >= 0) n = s->views[static_cast<std::size_t>(own.parent)].tries;
    qInfo() << "Tries left for " + contName << enumName(pinType) << n;
    return n < 0 ? QStringLiteral("0") : QString::number(n);
}

void Backend::pinChange(QString container, QString currentPass, QString newPass)
{
    startPinTask(&Backend::pinChangeSlot, container, currentPass, newPass);
}

void Backend::pinUnblock(QString container, QString currentPass, QString newPass)
{
    startPinTask(&Backend::pinUnblockSlot, container, currentPass, newPass);
}

void Backend::pinSet(QString container, QString activatePass, QString newPass)
{
    startPinTask(&Backend::pinSetSlot, container, activatePass, newPass);
}

void Backend::clearSecretField(QObject* field)
{
    if (!field) return;
    QString text = field->property("text").toString();
    Secret::wipe(text);
    field->setProperty("text", QString());
}

// The passwords leave their texts at once (wiped where they lie) for buffers that are
// wiped when the task that used them ends.
void Backend::startPinTask(PinSlot slot, const QString& container, QString& first, QString& second)
{
    dropFinishedTasks();
    ++pinResultsDue;
    auto a = std::make_shared<Secret>(first), b = std::make_shared<Secret>(second);
    Secret::wipe(first);
    Secret::wipe(second);
    tasks.push_back(QtConcurrent::run([this, slot, container, a, b]() mutable {
        (this->*slot)(container, a->get(), b->get());
        a.reset();
        b.reset();
        OPENSSL_thread_stop();  // as in startTask
    }));
}

void Backend::finishPinOperation(const QString& container, PinOperation op, long status, State after)
{
    const ErrCode result = toErrCode(status);
    qInfo() << enumName(op) << " result:" << enumName(result);
    fromOwnThread([this, container, op, result, after] { tellPinResult(container, op, result, after); });
}

void Backend::tellPinResult(const QString& container, PinOperation op, ErrCode result, const State& after)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        answeredState = after;
    }
    emit resultInfo(container, op, result);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answeredState.reset();
    }
    if (pinResultsDue > 0) --pinResultsDue;
    if (pinResultsDue == 0 && cardGoneUntold) {
        cardGoneUntold = false;
        emit cardDisconnected();
    }
}

void Backend::fromOwnThread(std::function<void()> tell)
{
    QMetaObject::invokeMethod(this, std::move(tell), Qt::QueuedConnection);
}

void Backend::runPinOperation(const QString& container, PinOperation op, const bytes& first, const bytes& second,
                              const PinSteps& steps)
{
    qInfo() << enumName(op) << ", for container: " << container;
    CardWork work(*this);
    Card card = currentCard();
    const container_ptr c = findContainer(container, card);
    if (!c) return finishPinOperation(container, op, kInvalidParameter, nullptr);
    const long status = steps(*card.access, c, first, second);
    // The card's state as it answered, kept with the result: the card may be gone by the
    // time the result is told.
    finishPinOperation(container, op, status, work.publish(card));
}

void Backend::pinChangeSlot(const QString& container, const bytes& currentPass, const bytes& newPass)
{
    runPinOperation(container, CHANGE_PIN, currentPass, newPass,
                    [](CardAccess& card, const container_ptr& c, const bytes& current, const bytes& fresh) {
                        return card.changePassword(c, current, fresh, false);
                    });
}

namespace {

// Verifies `secret` as `user`, then runs `act` and logs `user` out again; a failed
// verification ends here, without a logout.
template <typename Act>
long verifiedStep(CardAccess& card, const Backend::container_ptr& c, const CardAccess::bytes& secret,
                  Driver::user_type user, Act act)
{
    const long verified = card.verifyPassword(c, secret, user);
    qInfo() << "VerifyPassword res: " << verified;
    if (verified != 0) return verified;
    const long status = act();
    card.logoutPassword(c, user);
    return status;
}

}  // namespace

// The PUK checked first, then the two-value unblock, or the new PIN alone where the
// card has no two-value form.
void Backend::pinUnblockSlot(const QString& container, const bytes& currentPass, const bytes& newPass)
{
    runPinOperation(container, UNBLOCK_PIN, currentPass, newPass,
                    [](CardAccess& card, const container_ptr& c, const bytes& puk, const bytes& fresh) {
                        return verifiedStep(card, c, puk, Driver::USER_PUK, [&] {
                            const long status = card.unblockPassword(c, puk, fresh, true);
                            return status == kNotSupported ? card.unblockPassword(c, fresh, true) : status;
                        });
                    });
}

// The activation code checked as the user PIN, then the new PIN set with it.
void Backend::pinSetSlot(const QString& container, const bytes& activatePass, const bytes& newPass)
{
    runPinOperation(container, SET_PIN, activatePass, newPass,
                    [](CardAccess& card, const container_ptr& c, const bytes& code, const bytes& fresh) {
                        return verifiedStep(card, c, code, Driver::USER_PIN,
                                            [&] { return card.activeContainer(c, fresh, code, false); });
                    });
}

// ---- settings, language, system information

bool Backend::intervalCallGuard(long time_ms, QString function, bool removeLock)
{
    if (removeLock) {
        guardedCalls.erase(function);
        return false;
    }
    if (guardedCalls.count(function)) {
        qInfo() << "Interval guard function call forbidden:" + function;
        return true;
    }
    // Each guard ends by its own timer: one set before a removal never ends a later one.
    static quint64 lastToken = 0;
    const quint64 token = ++lastToken;
    guardedCalls[function] = token;
    QTimer::singleShot(static_cast<int>(time_ms), QCoreApplication::instance(), [function, token] {
        auto it = guardedCalls.find(function);
        if (it != guardedCalls.end() && it->second == token) guardedCalls.erase(it);
    });
    return false;
}

QString Backend::loadSysInfo(bool reload)
{
    if (intervalCallGuard(kSysInfoIntervalMs, "loadSysInfo")) return sysInfo;
    if (!reload && !sysInfo.isEmpty()) return sysInfo;
    rebuildSysInfo();
    return sysInfo;
}

void Backend::rebuildSysInfo()
{
    QString text = SysInfo().build(Common::appDirPath(), kSysInfoTemplate);
    text.replace("<a ", kLinkStyle);
    sysInfo = text;
    emit updateSystemInfo();
    ipc->msgToMonitor(IpcMsg{{appmsg::kDiagnoseReaders, appmsg::kOne}});
}

void Backend::createLogsFolder()
{
    qInfo() << "Creating logs directory";
    const QString d = OsLinux::ctkLogsDir();
    // Made as the card library takes it (paths' walk): where it cannot be, the report says why.
    kelvanor::paths::Refusal why;
    if (kelvanor::paths::makeLogsDir(nullptr, &why) != 0) {
        qWarning().noquote() << "logs directory not made:" << QString::fromStdString(kelvanor::paths::describe(why));
        sysInfo.replace("[" + SysInfo::tr("Aktywuj") + "]", "");
        sysInfo.replace(SysInfo::logsState(false),
                        SysInfo::logsState(false) + " (" + SysInfo::refusalText(why).toHtmlEscaped() + ")");
        emit updateSystemInfo();
        return;
    }
    const QString shown = d.toHtmlEscaped();
    sysInfo.replace(SysInfo::logsState(false), SysInfo::logsState(true) + " <a style='color: #E5104A;'>(" +
                                                   SysInfo::tr("Uruchom ponownie aplikację") + ")</a>");
    sysInfo.replace("[" + SysInfo::tr("Aktywuj") + "]", "");
    sysInfo.replace(shown, shown + " <a href='open_folder' style='color: #E5104A; text-decoration:none;'>[" +
                               SysInfo::tr("Otwórz") + "]</a>");
    emit updateSystemInfo();
}

void Backend::clearConfig()
{
    qInfo() << "Clearing config file";
    if (Common::clearReadersConf()) {
        loadSysInfo(true);
        emit updateSystemInfo();
    } else {
        qWarning() << "Clearing config file - failed!";
    }
}

void Backend::openLogsFolder()
{
    qInfo() << "Opening logs folder";
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(OsLinux::ctkLogsDir())))
        qWarning() << "Opening logs folder failed";
}

bool Backend::saveFile(QString fp, QString data)
{
    // The file dialog gives a URL ("file:///home/x/raport%20systemu.html"); a plain
    // path stays as it is.
    if (fp.startsWith("file:")) fp = QUrl(fp).toLocalFile();
    data.replace(QChar(0x2028), "\n");
    qInfo() << "saving sysinfo to file:" + fp;
    return Common::writeFile(fp, data.toUtf8());
}

QUrl Backend::changelogPath()
{
    return QUrl::fromLocalFile(app->changelogPath().replace('\\', '/'));
}

QUrl Backend::licensePath()
{
    return QUrl::fromLocalFile(app->licensePath().replace('\\', '/'));
}

void Backend::loadSettingsBox()
{
    useCsp = settings->value("useCSPforRSA").toBool();
    saveCan = !settings->value("hideCheckboxCANRemember").toBool();
    dontDeleteCertsFromWinStore = settings->value("dontDeleteCertsFromStore").toBool();
    appsToIntegrate = integrator->getAppsToJson();
    emit useCspChanged();
    emit saveCanChanged();
    emit deleteCertsChanged();
    emit appsToIntegrateChanged();
}

void Backend::changeCsp(bool newCsp)
{
    qInfo() << "change CSP" << newCsp << useCsp;
    if (newCsp == useCsp) return;
    useCsp = newCsp;
    settings->setValue("useCSPforRSA", useCsp);
    qInfo() << "CSP enabled:" << useCsp;
}

void Backend::changeSaveCan(bool save)
{
    if (save == saveCan) return;
    saveCan = save;
    settings->setValue("hideCheckboxCANRemember", !save);
    if (save) {
        ipc->msgToCan(IpcMsg{{appmsg::kSetSaveCan, appmsg::kOne}});
    } else {
        // The remembered CANs live in the Secret Service; "e-code:" is the settings
        // file's old form, removed as well.
        if (!RememberedCan().forgetAll()) qWarning() << "Remembered CANs not removed (no Secret Service)";
        settings->remove("e-code:");
        ipc->msgToCan(IpcMsg{{appmsg::kSetSaveCan, appmsg::kZero}});
    }
    qInfo() << "Save CAN enabled: " << save;
    emit saveCanChanged();
}

void Backend::changeDeleteCerts(bool save)
{
    if (save == dontDeleteCertsFromWinStore) return;
    dontDeleteCertsFromWinStore = save;
    settings->setValue("dontDeleteCertsFromStore", save);
    qInfo() << "Don't delete certificates from Windows Store enabled: " << save;
    emit deleteCertsChanged();
}

void Backend::browserIntegration(QString browserName, bool isChecked)
{
    qInfo() << "For browser: " + browserName + " check has changed to " + (isChecked ? "true" : "false");
    // The profiles as they are now: one the browser made since the last listing counts.
    integrator->findProfiles(browserName);
    const QString result = isChecked ? integrator->integrate(browserName) : integrator->disintegrate(browserName);
    qInfo() << "Integration result:" + result;
    // The boxes show what the profiles hold after the attempt, not what was clicked.
    appsToIntegrate = integrator->getAppsToJson();
    emit appsToIntegrateChanged();
    // The pop-up draws styled text, which knows colours as <font color>, not as a span's style.
    static const QRegularExpression coloured(QStringLiteral("<span style=\"color:(#[0-9A-Fa-f]{6});\">(.*?)</span>"));
    QString shown = result;
    shown.replace(coloured, QStringLiteral("<font color=\"\\1\">\\2</font>"));
    emit integrationResult(shown);
}

void Backend::setLanguage(QString lang)
{
    if (lang.isEmpty()) {
        lang = QLocale::system().bcp47Name();
        qInfo() << "settings language empty, system language set: " << lang;
    }
    app->loadQtTranslator();
    if (engine) {
        settings->setValue("language", lang);
        GuiLanguage::applySetting();  // the QML texts' own translations, then every binding anew
        engine->retranslate();
        qInfo() << "language changed";
    }
    ipc->msgToMonitor(IpcMsg{{appmsg::kSetLanguage, lang}});
    ipc->msgToCan(IpcMsg{{appmsg::kSetLanguage, lang}});
    ipc->msgToCtk(IpcMsg{{appmsg::kSetLanguage, lang}});
    // The report anew in the new language, whenever it was last built.
    rebuildSysInfo();
}

QString Backend::getLanguage()
{
    return settings->value("language").toString();
}

void Backend::updateCANwindowTheme()
{
    ipc->msgToCan(IpcMsg{{appmsg::kSetTheme, QString("")}});
}

bool Backend::isMultilanguageSupported()
{
    return app->isMultilanguageSupported();
}

bool Backend::isLanguageSupported(QString lng)
{
    return app->languageTable().value(lng, false);
}

QString Backend::getTheme()
{
    return settings->value("theme").toString();
}

void Backend::setTheme(QString theme)
{
    settings->setValue("theme", theme);
}
