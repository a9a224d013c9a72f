// The Backend with the card library's own Driver on virtual cards in the rig's vpcd
// readers, served by pcscd: a ZARN card (KELVANOR_TOVU) and a Sarv card, each
// reported by the monitor, selected, listed and put through PIN change, a wrong
// PIN, the PUK unblock and the first activation, as the QML would; and the window's
// queries while a PIN operation holds the card.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backend_fixture.h"
#include "in_reader.h"
#include "pcsc_client.h"
#include "sarv.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

using namespace mgrtest;
using namespace std::chrono_literals;

namespace {

int pinResult(Backend& b, void (Backend::*op)(QString, QString, QString), const QString& container,
              const QString& first, const QString& second)
{
    QSignalSpy result(&b, &Backend::resultInfo);
    (b.*op)(container, first, second);
    if (!arrived(result)) return -100;
    return result.first()[2].toInt();
}

// Holds the first command with instruction `ins` the card gets once armed, until
// released: a card that takes its time over a PIN (as one typed on a reader's pad).
// Added before the card's own handlers, it passes every command on to them.
class HeldCommand : public vcard::CommandHandler {
public:
    explicit HeldCommand(uint8_t ins) : ins(ins) {}
    std::optional<vcard::Bytes> handle(vcard::VirtualCard&, const vcard::Command& c) override
    {
        std::unique_lock<std::mutex> l(m);
        if (armed && c.ins == ins) {
            armed = false;
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return released; });
        }
        return std::nullopt;
    }
    void arm()
    {
        std::lock_guard<std::mutex> l(m);
        armed = true;
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 30s, [&] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        released = true;
        armed = false;
        cv.notify_all();
    }

private:
    const uint8_t ins;
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, held = false, released = false;
};

}  // namespace

class BackendCardsTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Backend> backend;

    // The monitor reports the card, the user selects it, QML asks for the list.
    bool open(const QString& cardName, const std::string& reader)
    {
        backend = std::make_unique<Backend>();
        deliver(*backend, readersMessage((cardName + ":" + QString::fromStdString(reader) + "||").toUtf8()));
        backend->changeSelectedReader(QString::fromStdString(reader));
        QSignalSpy listed(backend.get(), &Backend::certsChanged), failed(backend.get(), &Backend::cardReadError);
        backend->loadCerts();
        QElapsedTimer t;
        t.start();
        while (listed.isEmpty() && failed.isEmpty() && t.elapsed() < 60000) QTest::qWait(20);
        return !listed.isEmpty();
    }
    QStringList types()
    {
        QStringList out;
        for (const QJsonValue& v : backend->getCerts())
            out << v.toObject()["type"].toString() + "/" + QString::number(v.toObject()["contQty"].toInt());
        return out;
    }

private slots:
    void initTestCase() { initManagerApp(); }
    void cleanup() { backend.reset(); }

    void zarnCard()
    {
        InReader in("KELVANOR_TOVU", vcard::kFirstVpcdPort);
        auto zarn = vcard::zarn::install(in.card);
        QVERIFY(in.insert());
        QVERIFY(open("KELVANOR_TOVU", in.reader));
        // The containers from the last to the first, without the PUK and the admin PIN.
        QCOMPARE(types(), QStringList({"pin qualified/1", "pin non-qualified/2", "pin auth/3"}));
        QCOMPARE(backend->getReaders()[0].toObject()["cardType"].toString(), QString("kelvanor_tovu"));

        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::ACTIVE));
        QCOMPARE(int(backend->getPinStatus(QString("PUK"))), int(Backend::ACTIVE));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("3"));
        QCOMPARE(backend->getMinPINlen("PIN Auth"), 4);

        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "0000", "5678"), int(Backend::WRONG_PIN));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("2"));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "1234", "5678"), int(Backend::SUCCESS));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("3"));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "5678", "1234"), int(Backend::SUCCESS));

        // Blocked by wrong PINs, unblocked with the PUK.
        for (int i = 0; i < 3; ++i) pinResult(*backend, &Backend::pinChange, "PIN Auth", "0000", "5678");
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::BLOCKED));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "1234", "5678"), int(Backend::PIN_BLOCKED));
        QCOMPARE(pinResult(*backend, &Backend::pinUnblock, "PIN Auth", "00000000", "4321"), int(Backend::WRONG_PIN));
        QCOMPARE(pinResult(*backend, &Backend::pinUnblock, "PIN Auth", "12345678", "4321"), int(Backend::SUCCESS));
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::ACTIVE));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "4321", "1234"), int(Backend::SUCCESS));
    }

    void zarnCardActivation()
    {
        InReader in("KELVANOR_TOVU", vcard::kFirstVpcdPort);
        vcard::zarn::Config config;
        config.activated = false;
        auto zarn = vcard::zarn::install(in.card, config);
        QVERIFY(in.insert());
        QVERIFY(open("KELVANOR_TOVU", in.reader));
        const int before = backend->getPinStatus(QString("PIN Auth"));
        QCOMPARE(before, int(Backend::NOT_ACTIVE));
        QCOMPARE(backend->getMinPINlen("PIN Auth", true), 6);  // the activation code
        QCOMPARE(pinResult(*backend, &Backend::pinSet, "PIN Auth", "000000", "1234"), int(Backend::WRONG_PIN));
        QCOMPARE(pinResult(*backend, &Backend::pinSet, "PIN Auth", "112233", "1234"), int(Backend::SUCCESS));
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::ACTIVE));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, "PIN Auth", "1234", "5678"), int(Backend::SUCCESS));
    }

    // The activation code checked by a card that takes its time: meanwhile the window's
    // queries, never asked before, answer at once from the card as it was read (the
    // container not activated, with the activation code's lengths, 6 for this card's
    // profile, not its PIN's); once the code is taken, the card's new state.
    void zarnCardBusyWhileTheWindowAsks()
    {
        InReader in("KELVANOR_TOVU", vcard::kFirstVpcdPort);
        auto verify = std::make_shared<HeldCommand>(0x20);
        in.card.addHandler(verify);
        vcard::zarn::Config config;
        config.activated = false;
        auto zarn = vcard::zarn::install(in.card, config);
        QVERIFY(in.insert());
        QVERIFY(open("KELVANOR_TOVU", in.reader));

        verify->arm();
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        backend->pinSet("PIN Auth", "112233", "1234");
        struct Release {
            HeldCommand& h;
            ~Release() { h.release(); }
        } release{*verify};
        QVERIFY(verify->waitUntilHeld());
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::NOT_ACTIVE));
        QCOMPARE(backend->getMinPINlen("PIN Auth", true), 6);
        QCOMPARE(backend->getMaxPINlen("PIN Auth", true), 6);
        QVERIFY(!backend->getPinPad());
        QVERIFY(result.isEmpty());  // all answered while the card was held
        verify->release();
        QVERIFY(arrived(result));
        QCOMPARE(result.first()[2].toInt(), int(Backend::SUCCESS));
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::ACTIVE));
        QCOMPARE(backend->getMinPINlen("PIN Auth", true), 4);  // activated: its own PIN
    }

    // A contactless card opens only with its CAN: with none verified for its reader
    // (no CAN application has taken it) the Backend says so instead of reading the card
    // without its channel, and the card keeps every try of its CAN.
    void contactlessCardWithoutItsCan()
    {
        InReader in("KELVANOR_TOVU_CL", vcard::kFirstVpcdPort);
        auto zarn = vcard::zarn::install(in.card);
        QVERIFY(in.insert());
        backend = std::make_unique<Backend>();
        const QString reader = QString::fromStdString(in.reader);
        deliver(*backend, readersMessage(("KELVANOR_TOVU_CL:" + reader + "||").toUtf8()));
        backend->changeSelectedReader(reader);
        QSignalSpy listed(backend.get(), &Backend::certsChanged), failed(backend.get(), &Backend::cardReadError),
            needsCan(backend.get(), &Backend::canRequired);
        backend->loadCerts();
        QVERIFY(arrived(needsCan, 1, 60000));
        QCOMPARE(needsCan.first()[0].toString(), reader);
        QVERIFY(failed.isEmpty());
        QVERIFY(listed.isEmpty());
        QVERIFY(backend->getCerts().isEmpty());
        QCOMPARE(zarn->paceRuns(), 0);
    }

    void sarvCard()
    {
        InReader in("KELVANOR_SARV", vcard::kFirstVpcdPort + 1);
        auto sarv = vcard::sarv::install(in.card);
        QVERIFY(in.insert());
        QVERIFY(open("KELVANOR_SARV", in.reader));
        QCOMPARE(backend->getReaders()[0].toObject()["cardType"].toString(), QString("kelvanor_sarv"));
        const QJsonArray certs = backend->getCerts();
        QVERIFY(!certs.isEmpty());
        const QString pin = certs[0].toObject()["type"].toString();
        // The one PIN container under its label "Card PIN"; its PUK is not listed.
        QCOMPARE(types(), QStringList({"card pin/1"}));
        QCOMPARE(int(backend->getPinStatus(pin)), int(Backend::ACTIVE));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, pin, "0000", "5678"), int(Backend::WRONG_PIN));
        QCOMPARE(backend->getTriesLeft(pin), QString("2"));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, pin, "1234", "5678"), int(Backend::SUCCESS));
        for (int i = 0; i < 3; ++i) pinResult(*backend, &Backend::pinChange, pin, "0000", "1111");
        QCOMPARE(int(backend->getPinStatus(pin)), int(Backend::BLOCKED));
        QCOMPARE(pinResult(*backend, &Backend::pinUnblock, pin, "12345678", "4321"), int(Backend::SUCCESS));
        QCOMPARE(int(backend->getPinStatus(pin)), int(Backend::ACTIVE));
    }

    void sarvCardActivation()
    {
        InReader in("KELVANOR_SARV", vcard::kFirstVpcdPort + 1);
        vcard::sarv::Config config;
        config.activated = false;
        auto sarv = vcard::sarv::install(in.card, config);
        QVERIFY(in.insert());
        QVERIFY(open("KELVANOR_SARV", in.reader));
        const QString pin = backend->getCerts()[0].toObject()["type"].toString();
        const int before = backend->getPinStatus(pin);
        QCOMPARE(before, int(Backend::NOT_ACTIVE));
        QCOMPARE(pinResult(*backend, &Backend::pinSet, pin, "1234", "5555"), int(Backend::SUCCESS));
        QCOMPARE(int(backend->getPinStatus(pin)), int(Backend::ACTIVE));
        QCOMPARE(pinResult(*backend, &Backend::pinChange, pin, "5555", "6666"), int(Backend::SUCCESS));
    }
};

QTEST_MAIN(BackendCardsTest)
#include "backend_cards_test.moc"
