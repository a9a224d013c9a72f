/*
 * Builds made-up cards in memory and puts the manager's QML window, or the QML tests, on top of
 * them. A reader name picks the card: readersValue writes the names into a report, Rig::report
 * delivers that to a Backend, and the factory given to ScriptedBackend turns a name into a card
 * through makeCard. init must run before an engine loads QML that uses the scripted Backend, since
 * it registers that type. openManager goes another way and registers the manager's own types
 * instead. Both shot functions write into one screenshot folder.
 */
#include "ui_rig.h"

#include "borderless_helper.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QWidget>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "backend_fixture.h"
#include "gui_language.h"
#include "manager_ui.h"
#include "pictures.h"
#include "appcommon/settings.h"
#include "window_driver.h"

namespace uirig {

namespace {

using bytes = std::vector<unsigned char>;
// In seconds, the unit X509_gmtime_adj expects: a start of -400 days becomes -34,560,000.
constexpr long kDay = 24 * 3600;

// A self-signed certificate valid from `fromDays` to `toDays` after now.
bytes makeCert(const std::string& cn, long fromDays, long toDays, long serial)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), fromDays * kDay);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), toDays * kDay);
    // This pointer belongs to the certificate: entries added through it change the subject
    // directly, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kelvanor Test"), -1,
                               -1, 0);
    // Copies the name as it is now, so it has to follow the entries above; an issuer equal to the
    // subject makes the certificate self-issued.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    // Signing comes last because the signature covers every field set before it.
    X509_sign(x.get(), key.get(), EVP_sha256());
    // With a null output the call only measures; a negative result leads to an empty vector.
    const int len = i2d_X509(x.get(), nullptr);
    bytes der(len > 0 ? len : 0);
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of der's
    // start.
    unsigned char* p = der.data();
    if (len > 0) i2d_X509(x.get(), &p);
    return der;
}

// A file that cannot be opened gives an empty array, so its group is still added, with no data.
QByteArray fixture(const QString& name)
{
    QFile f(QStringLiteral(MANAGER_FIXTURES) + "/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a made-up card holds; the objects live as long as the card.
struct Made {
    std::shared_ptr<mgrtest::ScriptedCard> card = std::make_shared<mgrtest::ScriptedCard>();
    // Owns the objects, while containers are handed raw pointers. Growing the vector moves only
    // the unique_ptrs, so those addresses stay valid.
    std::vector<std::unique_ptr<MW_Object>> objects;

    mgrtest::container_ptr add(const std::string& label, uint64_t flags, int minLen, int maxLen)
    {
        auto c = mgrtest::container(label, flags);
        c->pin->minLength = minLen;
        c->pin->maxLength = maxLen;
        c->serialNumber = {0x4B, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
        card->containers.push_back(c);
        return c;
    }
    void cert(const mgrtest::container_ptr& c, const std::string& cn, long from, long to)
    {
        auto o = std::make_unique<MW_CertObject>();
        // The serial comes from the number of objects made so far, data groups included, so it
        // differs within a card: the first is 0x1000, the next 0x1001.
        o->setCert(makeCert(cn, from, to, static_cast<long>(objects.size()) + 0x1000));
        o->label = cn;
        c->addObject(o.get());
        objects.push_back(std::move(o));
    }
    void group(const mgrtest::container_ptr& c, const std::string& label, const QByteArray& data)
    {
        auto o = std::make_unique<MW_DataObject>();
        o->label = label;
        o->setData(bytes(data.begin(), data.end()));
        c->addObject(o.get());
        objects.push_back(std::move(o));
    }
};

// Picks the layout by the start of the reader name: TRAVIK, then "KELVANOR_SARV reader", and
// anything else gets the three-PIN card. Each call makes a new card with new keys, so nothing
// carries over between two calls.
std::shared_ptr<Made> makeCard(const std::string& reader)
{
    auto m = std::make_shared<Made>();
    m->card->recordValues = false;  // the window's PINs are looked for in memory
    const auto parent = [&](const mgrtest::container_ptr& c, const mgrtest::container_ptr& p) {
        // Links a PIN to the PUK above it, keyed by the container's address.
        m->card->parents[c.get()] = p;
    };
    if (reader.rfind("TRAVIK", 0) == 0) {
        auto auth = m->add("Authentication PIN (Authentication)", 0, 4, 4);
        auto sign = m->add("Authorization PIN (Authorization)", 0, 6, 6);
        auto presence = m->add("Presence (Presence)", MW_Container::FLAG_EMPTY_PIN, 0, 0);
        auto qualified = m->add("Qualified PIN (Qualified)", 0, 6, 8);
        auto puk = m->add("PUK", MW_Container::FLAG_PUK, 8, 8);
        // The presence container has no PIN to unblock, so it gets no PUK.
        for (const auto& c : {auth, sign, qualified}) parent(c, puk);
        // The three certificates cover the validity cases: 900 days left, 30 days left, and ended
        // 5 days ago.
        m->cert(auth, "JAN KOWALSKI identyfikacja", -400, 900);
        m->cert(sign, "JAN KOWALSKI podpis", -400, 30);
        m->cert(presence, "JAN KOWALSKI obecność", -400, -5);
        for (const char* dg : {"dg1_1981.bin", "dg11.bin", "dg12.bin", "dg13.bin", "dg2_jpeg.bin"}) {
            // Cuts at the underscore, then at the dot: "dg1_1981.bin" becomes "DG1" and "dg11.bin"
            // becomes "DG11".
            QString label = QString(dg).section('_', 0, 0).section('.', 0, 0).toUpper();
            m->group(auth, label.toStdString(), fixture(dg));
        }
        return m;
    }
    const bool fresh = reader.find(" new") != std::string::npos;
    const bool sarv = reader.rfind("KELVANOR_SARV reader", 0) == 0;
    if (sarv) {
        auto pin = m->add("Card PIN (Card PIN)", 0, 4, 8);
        auto puk = m->add("Card PUK (Card PUK)", MW_Container::FLAG_PUK, 8, 8);
        parent(pin, puk);
        m->cert(pin, "Anna Nowak podpis kwalifikowany", -100, 200);
        // Not valid yet: its period starts 20 days from now.
        m->cert(pin, "Anna Nowak certyfikat przyszły", 20, 700);
        return m;
    }
    // Combined into the flags of all four containers, PUK included, so a " new" card is inactive
    // as a whole.
    const uint64_t off = fresh ? uint64_t(MW_Container::FLAG_NOT_ACTIVATED_ZARN) : uint64_t(0);
    auto pinAuth = m->add("PIN Auth (PIN Auth)", off, 4, 8);
    auto pinNq = m->add("PIN Non-Qualified (PIN Non-Qualified)", off, 4, 8);
    auto pinQ = m->add("PIN Qualified (PIN Qualified)", off, 6, 8);
    auto puk = m->add("PUK (PUK)", MW_Container::FLAG_PUK | off, 8, 8);
    for (const auto& c : {pinAuth, pinNq, pinQ}) {
        c->pin->transportReference = 0x90;
        parent(c, puk);
    }
    m->card->activationMin = 6;
    m->card->activationMax = 6;
    // A card not yet activated carries no certificates.
    if (!fresh) {
        m->cert(pinAuth, "Piotr Zieliński uwierzytelnianie", -300, 500);
        m->cert(pinNq, "Piotr Zieliński niekwalifikowany", -300, 10);
        m->cert(pinNq, "Piotr Zieliński bez daty ważności w przyszłości z bardzo długą nazwą podmiotu", -300, 181);
    }
    return m;
}

CardFactory scriptedFactory()
{
    return [](const std::string& reader) -> std::shared_ptr<CardAccess> {
        auto made = makeCard(reader);
        // The card object keeps its objects: they go with it.
        auto card = made->card;
        // The deleter ignores its pointer and drops the captured Made, which owns the card. The
        // explicit reset frees it with the last strong reference, even if a weak_ptr still holds
        // the control block.
        return std::shared_ptr<CardAccess>(card.get(), [made](CardAccess*) mutable { made.reset(); });
    };
}

}  // namespace

QString readersValue(const QStringList& models)
{
    QString value;
    for (const QString& m : models) {
        // The profile is the first word: "KELVANOR_TOVU new" gives "KELVANOR_TOVU:KELVANOR_TOVU
        // new reader||".
        const QString profile = m.section(' ', 0, 0);
        value += profile + ":" + m + " reader||";
    }
    return value;
}

ScriptedBackend::ScriptedBackend(QObject* parent) : Backend(scriptedFactory(), parent) {}

ScriptedBackend::~ScriptedBackend() = default;

void ScriptedBackend::keepSettingsInMemory()
{
    // Held in a member because useSettings is given only a raw pointer.
    memory = std::make_unique<Settings>(QString());
    useSettings(memory.get());
}

void Rig::report(QObject* backend, const QString& value)
{
    // An object that is not a Backend, or null, makes the report a no-op.
    auto* b = qobject_cast<Backend*>(backend);
    if (b) mgrtest::deliver(*b, mgrtest::readersMessage(value.toUtf8()));
}

QString Rig::fixtures() const
{
    return QStringLiteral(MANAGER_FIXTURES);
}

void init(bool english)
{
    // Only the first call counts; a later one with another language changes nothing.
    static bool done = false;
    if (done) return;
    done = true;
    mgrtest::initManagerApp();
    ManagerUi::initResources();
    if (english) GuiLanguage::apply("en");
    qmlRegisterType<ScriptedBackend>("com.backend", 1, 0, "Backend");
    qmlRegisterSingletonType(QUrl(ManagerUi::qmlDir() + "Styles.qml"), "Style", 1, 0, "Theme");
    ManagerUi::registerHelpers();
}

static Rig* rig()
{
    // One object shared by all engines. A context property does not take ownership, so it must
    // outlive them.
    static Rig one;
    return &one;
}

void setContext(QQmlApplicationEngine& engine, const QString& theme)
{
    ManagerUi::setContext(engine, QString(), theme);
    engine.rootContext()->setContextProperty("uiRig", rig());
}

void setTestContext(QQmlEngine& engine)
{
    QQmlContext* context = engine.rootContext();
    context->setContextProperty("borderLessHelper", static_cast<QObject*>(ManagerUi::borderLessHelper()));
    context->setContextProperty("startView", QString());
    context->setContextProperty("currentTheme", QString("light"));
    context->setContextProperty("uiRig", rig());
    Pictures::addTo(engine);
}

QQuickWindow* openManager(QQmlApplicationEngine& engine, Backend** backend)
{
    // Installed before loading, so warnings from main.qml itself are kept too.
    uiwin::collectWarnings();
    ManagerUi::registerTypes();
    ManagerUi::setContext(engine, QString(), "light");
    engine.load(QUrl("qrc:/qml/main.qml"));
    QQuickWindow* w = uiwin::window(engine);
    // On this early return *backend is left untouched; when only the Backend is not found, it is
    // set to null.
    if (!w || !QTest::qWaitForWindowExposed(w)) return nullptr;
    *backend = qobject_cast<Backend*>(w->findChild<QObject*>("backend"));
    return *backend ? w : nullptr;
}

void shot(QQuickWindow* w, const QString& name)
{
    // Creates missing parent folders as well, and succeeds if the folder already exists.
    QDir().mkpath(MANAGER_SHOTS_DIR);
    w->grabWindow().save(QString(MANAGER_SHOTS_DIR) + "/" + name + ".png");
}

void shot(QWidget* w, const QString& name)
{
    QDir().mkpath(MANAGER_SHOTS_DIR);
    w->grab().save(QString(MANAGER_SHOTS_DIR) + "/" + name + ".png");
}

}  // namespace uirig
