#include "backend.h"
#include "gui_language.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QSslCertificate>
#include <QTimer>
#include <QtConcurrent>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "app.h"
#include "app_messages.h"
#include "common.h"
#include "integrator.h"
#include "ipc_objc.h"
#include "os.h"
#include "remembered_can.h"
#include "appcommon/settings.h"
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

bool isActivated(const MW_Container& c)
{
    return (c.flags & kNotActivatedMask) == 0;
}

bool isLocked(const MW_Container& c)
{
    return (c.flags & kFlagLocked) != 0;
}

Backend::PinState baseState(const MW_Container& c)
{
    const bool a = isActivated(c), l = isLocked(c);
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

Backend::Backend(QObject* parent) : Backend(driverFactory(), parent) {}

Backend::Backend(CardFactory factory, QObject* parent) : QObject(parent), makeCard(std::move(factory))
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

void Backend::startTask(void (Backend::*slot)())
{
    dropFinishedTasks();
    tasks.push_back(QtConcurrent::run(this, slot));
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
    std::lock_guard<std::mutex> lock(mutex);
    return parser.icaoData();
}

bool Backend::getPinPad()
{
    pinPad = cardQuery(QStringLiteral("pinPad"), [this](bool live) {
                 Card card = currentCard();
                 return QVariant(live && card.access ? card.access->isPinPad() : false);
             }).toBool();
    return pinPad;
}

QVariant Backend::cardQuery(const QString& key, const std::function<QVariant(bool live)>& ask)
{
    std::unique_lock<std::timed_mutex> work(cardMutex, kQueryWait);
    if (!work.owns_lock()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = queryAnswers.find(key);
            if (it != queryAnswers.end() && queryAnswersCard && queryAnswersCard == currentDriver) {
                qInfo() << "The card is busy; answering" << key << "as last read";
                return it->second;
            }
        }
        // Never answered for this card: from its containers as they were last read, without
        // the card (not kept: the card is asked again once it is free).
        qInfo() << "The card is busy; answering" << key << "from its containers as read";
        return ask(false);
    }
    std::shared_ptr<CardAccess> askedOf;
    {
        std::lock_guard<std::mutex> lock(mutex);
        askedOf = currentDriver;
    }
    const QVariant answer = ask(true);
    std::lock_guard<std::mutex> lock(mutex);
    if (askedOf && askedOf == currentDriver) {  // kept only for the card it was asked of
        if (queryAnswersCard != askedOf) {
            queryAnswers.clear();
            queryAnswersCard = askedOf;
        }
        queryAnswers[key] = answer;
    }
    return answer;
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
    queryAnswers.clear();
    queryAnswersCard.reset();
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
    if (disconnected) emit cardDisconnected();
}

void Backend::readersFromIpc(const QByteArray& value)
{
    qInfo() << "Readers from ipc:" << value;
    readersDebugMsg = QString("");
    QJsonArray list;
    if (!value.contains(appmsg::kReadersSeparator)) {
        readersDebugMsg = QString::fromUtf8(value);
        emit readersDebugMsgChanged();
    } else {
        for (const appmsg::ReadCard& c : appmsg::parseReadersList(value))
            list.append(QJsonObject{{"cardType", cardTypeOf(c.cardName)}, {"readerName", c.reader}});
    }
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
            // Reader names are the monitor's text from PC/SC: shown as text.
            QString text = QString::fromUtf8(v).toHtmlEscaped();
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
        queryAnswers.clear();  // answered of the containers read before
        parser.clearDg();
    }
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
    std::lock_guard<std::timed_mutex> work(cardMutex);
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
    OsLinux::certPreview(certDer(certId));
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
        sub = {{"certId", certId},
               {"subject", x.isNull() ? QString("") : x.subjectDisplayName()},
               {"type", type},
               {"issuer", x.isNull() ? QString("") : x.issuerDisplayName()},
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
    std::lock_guard<std::timed_mutex> work(cardMutex);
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
        qWarning() << "ERROR while loading driver";
        if (!canNeeded) {
            fromOwnThread([this] { emit cardReadError(); });
            return;
        }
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

Backend::container_ptr Backend::findContainer(const QString& name, Card& card, bool live)
{
    if (!card.access) return nullptr;
    for (const container_ptr& c : card.containers) {
        if (!QString::fromUtf8(c->name.c_str()).contains(name, Qt::CaseInsensitive)) continue;
        std::vector<container_ptr> one{c};
        if (live) card.access->statusContainers(one, true);
        return c;
    }
    return nullptr;
}

Backend::container_ptr Backend::parentOf(Card& card, const container_ptr& c, bool live)
{
    container_ptr parent;
    if (live) {
        if (card.access->getParentContainer(c, parent) != 0) parent.reset();
        return parent;
    }
    // The container whose PIN record is this one's PUK, among those the card listed.
    if (!c->puk) return nullptr;
    for (const container_ptr& other : card.containers)
        if (other->pin.get() == c->puk) return other;
    return nullptr;
}

Backend::PinState Backend::pinStatus(Card& card, const container_ptr& c, bool live)
{
    const QString label = QString::fromUtf8(c->name.c_str());
    if (!c->pin || (c->flags & kFlagEmptyPin)) {
        qInfo() << "getPinStatus error: no PIN found for container: " + label;
        return NO_PASS;
    }
    const bool a = isActivated(*c), l = isLocked(*c);
    if (c->flags & kFlagPuk) {
        const PinState s = baseState(*c);
        qInfo() << "PIN status:" << enumName(s) << " | container: " << label << " | active: " << a
                << " | blocked: " << l;
        return s;
    }
    const container_ptr parent = parentOf(card, c, live);
    if (!parent) {
        qInfo() << "getPinStatus error: parent container not found for: " + label;
        return UNDEFINED_STATE;
    }
    const PinState p = baseState(*parent);
    const bool t = c->pin->transportReference != 0;
    PinState s = UNDEFINED_STATE;
    if (t) {
        if (a && !l) {
            if (p == NOT_ACTIVE || p == BLOCKED_INIT_PIN) s = ACTIVATION_ERROR;
            if (p == ACTIVE || p == BLOCKED) s = ACTIVE;
        } else if (a && l) {
            if (p == BLOCKED) s = BLOCKED_PIN_PUK;
            if (p == ACTIVE) s = BLOCKED;
        } else if (!a && !l) {
            if (p == NOT_ACTIVE) s = NOT_ACTIVE_PUK;
            if (p == ACTIVE || p == BLOCKED) s = NOT_ACTIVE;
        } else if (p == ACTIVE || p == BLOCKED || p == BLOCKED_INIT_PIN) {
            s = BLOCKED_INIT_PIN;
        }
    } else {
        if (!l)
            s = a ? ACTIVE : NOT_ACTIVE;
        else if (p == ACTIVE)
            s = BLOCKED;
        else if (p == BLOCKED)
            s = a ? BLOCKED_PIN_PUK : BLOCKED_INIT_PIN;
    }
    qInfo() << "Pin status:" << enumName(s) << label << "active:" << a << "blocked:" << l
            << " | Parent PIN status: " << enumName(p) << " | Tansport PIN ref != 0:" << t;
    return s;
}

Backend::PinState Backend::getPinStatus(const container_ptr& container)
{
    std::lock_guard<std::timed_mutex> work(cardMutex);
    Card card = currentCard();
    if (!card.access || !container) return UNDEFINED_STATE;
    return pinStatus(card, container, true);
}

Backend::PinState Backend::getPinStatus(QString contName)
{
    return static_cast<PinState>(cardQuery(QStringLiteral("status|") + contName, [&](bool live) {
                                     return QVariant(int(askPinStatus(contName, live)));
                                 }).toInt());
}

Backend::PinState Backend::askPinStatus(const QString& contName, bool live)
{
    Card card = currentCard();
    const container_ptr c = findContainer(contName, card, live);
    if (!c) {
        qInfo() << "getPinStatus: wrong input parameter | container: " + contName + " not found";
        return UNDEFINED_STATE;
    }
    return pinStatus(card, c, live);
}

int Backend::pinLength(const char* method, const QString& contName, bool isTransportPin, PinType pinType, bool max)
{
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(method).arg(isTransportPin).arg(pinType).arg(contName);
    return cardQuery(
               key,
               [&](bool live) { return QVariant(askPinLength(method, contName, isTransportPin, pinType, max, live)); })
        .toInt();
}

int Backend::askPinLength(const char* method, const QString& contName, bool isTransportPin, PinType pinType, bool max,
                          bool live)
{
    Card card = currentCard();
    const container_ptr c = findContainer(contName, card, live);
    if (!c) {
        qInfo() << method << enumName(pinType) << QString("container %2, not found").arg(contName);
        return 0;
    }
    container_ptr target = c;
    if (pinType == PARENT_PIN) {
        if (const container_ptr parent = parentOf(card, c, live)) target = parent;
    }
    if (live && isTransportPin && !isActivated(*c)) {
        int lo = -1, hi = -1;
        card.access->getActivationCodeLength(lo, hi);
        const int v = max ? hi : lo;
        if (v >= 0) return v;
    }
    if (!target->pin) return 0;
    return static_cast<int>(max ? target->pin->maxLength : target->pin->minLength);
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
    const QString key = QStringLiteral("tries|%1|%2").arg(pinType).arg(contName);
    return cardQuery(key, [&](bool live) { return QVariant(askTriesLeft(contName, pinType, live)); }).toString();
}

QString Backend::askTriesLeft(const QString& contName, PinType pinType, bool live)
{
    Card card = currentCard();
    const container_ptr c = findContainer(contName, card, live);
    if (!c) {
        qInfo() << "getTriesLeft" << enumName(pinType) << QString("container %2, not found").arg(contName);
        return QStringLiteral("0");
    }
    long n = c->getTriesLeft(pinType == PARENT_PIN);
    // A container that holds no record of its PUK: the parent container's own PIN is
    // that PUK (an error code is not a count to show).
    if (n < 0 && pinType == PARENT_PIN) {
        if (const container_ptr parent = parentOf(card, c, live)) n = parent->getTriesLeft(false);
    }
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

// The passwords leave their texts at once (wiped where they lie) for buffers that are
// wiped when the task that used them ends.
void Backend::startPinTask(PinSlot slot, const QString& container, QString& first, QString& second)
{
    dropFinishedTasks();
    auto a = std::make_shared<Secret>(first), b = std::make_shared<Secret>(second);
    Secret::wipe(first);
    Secret::wipe(second);
    tasks.push_back(QtConcurrent::run([this, slot, container, a, b]() mutable {
        (this->*slot)(container, a->get(), b->get());
        a.reset();
        b.reset();
    }));
}

void Backend::finishPinOperation(const QString& container, PinOperation op, long status)
{
    const ErrCode result = toErrCode(status);
    qInfo() << enumName(op) << " result:" << enumName(result);
    fromOwnThread([this, container, op, result] { emit resultInfo(container, op, result); });
}

void Backend::fromOwnThread(std::function<void()> tell)
{
    QMetaObject::invokeMethod(this, std::move(tell), Qt::QueuedConnection);
}

void Backend::runPinOperation(const QString& container, PinOperation op, const bytes& first, const bytes& second,
                              const PinSteps& steps)
{
    qInfo() << enumName(op) << ", for container: " << container;
    std::lock_guard<std::timed_mutex> work(cardMutex);
    Card card = currentCard();
    const container_ptr c = findContainer(container, card, true);
    if (!c) return finishPinOperation(container, op, kInvalidParameter);
    finishPinOperation(container, op, steps(*card.access, c, first, second));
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
    if (!QDir(d).exists()) QDir().mkpath(d);
    if (!QDir(d).exists()) return;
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
    const QString result = isChecked ? integrator->integrate(browserName) : integrator->disintegrate(browserName);
    qInfo() << "Integration result:" + result;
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
