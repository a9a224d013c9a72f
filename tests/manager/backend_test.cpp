// The Backend with a scripted card behind its card seam: the readers list from the
// monitor's messages, the other manager messages, the certificate list, the PIN
// states, the PIN and PUK operations with their result codes, a reader report that
// drops the card under a running PIN task, and the system report's call guard.
#include <QJsonDocument>
#include <QThreadPool>

#include <atomic>
#include <thread>

#include "backend_fixture.h"
#include "appcommon/settings.h"
#include "card_access.h"
#include "memory_scan.h"

using namespace mgrtest;

namespace {

// A self-signed certificate made by the openssl tool, valid for `days` days.
QByteArray makeCert(const testkit::TempDir& dir, const std::string& cn, int days)
{
    const std::string der = dir.file(cn + ".der");
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                            dir.file(cn + ".key") + " -subj '/CN=" + cn + "' -days " + std::to_string(days) +
                            " -outform DER -out " + der + " 2>&1";
    if (testkit::run(cmd) != 0) return QByteArray();
    const testkit::Bytes b = testkit::readFile(der);
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

MW_Object* addCert(std::vector<std::unique_ptr<MW_Object>>& keep, const container_ptr& c, const QByteArray& der)
{
    auto cert = std::make_unique<MW_CertObject>();
    cert->setCert(std::vector<unsigned char>(der.begin(), der.end()));
    cert->label = "cert";
    c->addObject(cert.get());
    keep.push_back(std::move(cert));
    return keep.back().get();
}

QString expiry(const QByteArray& der)
{
    return QSslCertificate(der, QSsl::Der).expiryDate().toLocalTime().toString("dd.MM.yyyy");
}

}  // namespace

class BackendTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Backend> backend;
    std::shared_ptr<ScriptedCard> card;
    std::vector<std::string> madeFor;
    std::vector<std::unique_ptr<MW_Object>> objects;

    // Runs the queries on a thread of their own while the card is held, then lets the
    // card go: whether they were all answered before that (a query that waits for the
    // card is given up on after 20 s and ends with the release).
    bool answeredWhileHeld(const std::function<void()>& queries)
    {
        std::atomic<bool> done{false};
        std::thread asker([&] {
            queries();
            done = true;
        });
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 20000) QTest::qWait(10);
        const bool answered = done;
        card->release();
        asker.join();
        return answered;
    }
    // A Backend whose every reader gets `card`.
    void make()
    {
        card = std::make_shared<ScriptedCard>();
        madeFor.clear();
        backend = std::make_unique<Backend>(
            [this](const std::string& reader) -> std::shared_ptr<CardAccess> {
                madeFor.push_back(reader);
                return card;
            },
            nullptr);
    }
    // Selects reader R, loads its card and waits for the list.
    void loadCard()
    {
        deliver(*backend, readersMessage("KELVANOR_SARV:R||"));
        backend->changeSelectedReader("R");
        QSignalSpy done(backend.get(), &Backend::certsChanged);
        backend->loadCerts();
        QVERIFY(arrived(done));
    }

private slots:
    void initTestCase() { initManagerApp(); }
    void init() { make(); }

    // The passwords of a PIN operation leave no copy in the process once it ended:
    // neither the texts the call got (wiped where they lie) nor the buffers of the
    // worker (wiped when it ends), in UTF-8 or UTF-16.
    void pinOperationsLeaveNoPasswordInMemory()
    {
        const std::string first = runtimeSecret("57184039", 3), second = runtimeSecret("60291748", 3);
        using Op = void (Backend::*)(QString, QString, QString);
        const struct {
            const char* name;
            Op op;
        } cases[] = {
            {"change", &Backend::pinChange},
            {"unblock", &Backend::pinUnblock},
            {"set", &Backend::pinSet},
        };
        for (const auto& c : cases) {
            QSignalSpy result(backend.get(), &Backend::resultInfo);
            (backend.get()->*c.op)(QStringLiteral("PIN Auth"), QString::fromLatin1(first.data(), int(first.size())),
                                   QString::fromLatin1(second.data(), int(second.size())));
            QVERIFY2(arrived(result), c.name);
            QThreadPool::globalInstance()->waitForDone();
        }
        for (const std::string* s : {&first, &second}) {
            const testkit::MemoryHits hits = testkit::scanMemory(getpid(), *s);
            QCOMPARE(hits.utf8, 0);
            QCOMPARE(hits.utf16, 0);
        }
    }
    void cleanup()
    {
        backend.reset();
        card.reset();
        objects.clear();
    }

    void readersList_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("debugMsg");
        QTest::newRow("no reader") << QByteArray("NO_READER") << "[]"
                                   << "NO_READER";
        QTest::newRow("no card") << QByteArray("NO_CARD") << "[]"
                                 << "NO_CARD";
        QTest::newRow("one Sarv") << QByteArray("KELVANOR_SARV:R||")
                                  << R"([{"cardType":"kelvanor_sarv","readerName":"R","shownName":"R"}])"
                                  << "";
        QTest::newRow("several")
            << QByteArray("KELVANOR_TOVU:Virtual PCD 00 00||TRAVIK:Reader 2||DEFAULT:Reader: 3||")
            << R"([{"cardType":"kelvanor_tovu","readerName":"Virtual PCD 00 00","shownName":"Virtual PCD 00 00"},)"
               R"({"cardType":"travik","readerName":"Reader 2","shownName":"Reader 2"},)"
               R"({"cardType":"DEFAULT","readerName":"Reader: 3","shownName":"Reader: 3"}])"
            << "";
        // Only "||" separates the entries: a single '|' belongs to the reader's name.
        QTest::newRow("reader with |")
            << QByteArray("KELVANOR_TOVU:ACS ACR1252 | Dual||KELVANOR_SARV:R||")
            << R"([{"cardType":"kelvanor_tovu","readerName":"ACS ACR1252 | Dual","shownName":"ACS ACR1252 | Dual"},)"
               R"({"cardType":"kelvanor_sarv","readerName":"R","shownName":"R"}])"
            << "";
        QTest::newRow("utf-8 reader") << QByteArray("KELVANOR_SARV_II:Czytnik \xc5\xbc||")
                                      << QString::fromUtf8(
                                             R"([{"cardType":"kelvanor_sarv_ii","readerName":"Czytnik ż",)"
                                             R"("shownName":"Czytnik ż"}])")
                                      << "";
        // The name stays the key as PC/SC gives it; it is shown as the text it is.
        QTest::newRow("bidi controls and markup")
            << QByteArray("KELVANOR_TOVU:Bank \xe2\x80\xaeredaeR\xe2\x80\xac <b>B</b> 00 00||")
            << QString::fromUtf8(
                   "[{\"cardType\":\"kelvanor_tovu\",\"readerName\":\"Bank \u202eredaeR\u202c <b>B</b> 00 00\","
                   "\"shownName\":\"Bank [U+202E]redaeR[U+202C] <b>B</b> 00 00\"}]")
            << "";
        QTest::newRow("isolates and a zero-width space")
            << QByteArray("KELVANOR_SARV:\xe2\x81\xa6x\xe2\x81\xa9 Zero\xe2\x80\x8bWidth||")
            << QString::fromUtf8(
                   "[{\"cardType\":\"kelvanor_sarv\",\"readerName\":\"\u2066x\u2069 Zero\u200bWidth\","
                   "\"shownName\":\"[U+2066]x[U+2069] Zero[U+200B]Width\"}]")
            << "";
    }
    void readersList()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, json);
        QFETCH(QString, debugMsg);
        QSignalSpy changed(backend.get(), &Backend::readersChanged);
        deliver(*backend, readersMessage(value));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(QString::fromUtf8(QJsonDocument(backend->getReaders()).toJson(QJsonDocument::Compact)), json);
        QCOMPARE(backend->getReadersDebugMsg(), debugMsg);
    }

    void selectionEndsWithTheReader()
    {
        deliver(*backend, readersMessage("KELVANOR_SARV:R||KELVANOR_TOVU:S||"));
        QSignalSpy selected(backend.get(), &Backend::selectedReaderChanged);
        backend->changeSelectedReader("R");
        backend->changeSelectedReader("R");  // the same again: nothing
        QCOMPARE(selected.count(), 1);

        QSignalSpy gone(backend.get(), &Backend::cardDisconnected);
        deliver(*backend, readersMessage("KELVANOR_SARV:R||"));  // an unselected reader goes
        QCOMPARE(gone.count(), 0);
        QCOMPARE(backend->getSelectedReader(), QString("R"));
        deliver(*backend, readersMessage("NO_READER"));
        QCOMPARE(gone.count(), 1);
        QVERIFY(backend->getSelectedReader().isEmpty());
        QCOMPARE(backend->getReadersDebugMsg(), QString("NO_READER"));
    }

    // The PIN queries and operations act on the card of the selected reader only.
    void anotherSelectionLeavesTheCard()
    {
        card->containers = {container("KELVANOR (PIN Auth)", 0)};
        loadCard();
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::UNDEFINED_STATE));  // no PUK
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("3"));
        deliver(*backend, readersMessage("KELVANOR_SARV:R||KELVANOR_TOVU:S||"));
        backend->changeSelectedReader("S");
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("0"));
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        backend->pinChange("PIN Auth", "1234", "4321");
        QVERIFY(arrived(result));
        QCOMPARE(result.first()[2].toInt(), int(Backend::GENERAL_ERR));
        QVERIFY(card->calls.empty());
    }

    void managerMessages()
    {
        QSignalSpy focus(backend.get(), &Backend::showWnd);
        QSignalSpy settingsPage(backend.get(), &Backend::showSettingsPage);
        QSignalSpy notActivated(backend.get(), &Backend::showInfoCardNotActivated);
        QSignalSpy saveCan(backend.get(), &Backend::saveCanChanged);
        IpcMsg m{{"windowFocus", "1"}, {"settings", "1"}, {"help", "1"}, {"showInfoCardNotActivated", "Other"}};
        m.insert("to", QByteArray("kelvanor_manager"));
        deliver(*backend, m);
        QCOMPARE(focus.count(), 1);
        QCOMPARE(settingsPage.count(), 1);
        QCOMPARE(notActivated.count(), 1);
        QCOMPARE(notActivated.first().first().toString(), QString("Other"));

        // The selected reader's own notice is not raised; another channel is not heard.
        deliver(*backend, readersMessage("KELVANOR_SARV:R||"));
        backend->changeSelectedReader("R");
        IpcMsg own{{"showInfoCardNotActivated", "R"}};
        own.insert("to", QByteArray("kelvanor_manager"));
        deliver(*backend, own);
        IpcMsg elsewhere{{"windowFocus", "1"}};
        elsewhere.insert("to", QByteArray("kelvanor_manager/req1"));
        deliver(*backend, elsewhere);
        QCOMPARE(notActivated.count(), 1);
        QCOMPARE(focus.count(), 1);

        for (const char* v : {"1", "0", "", "true", "1"}) {
            IpcMsg s{{"setSaveCan", QByteArray(v)}};
            s.insert("to", QByteArray("kelvanor_manager"));
            deliver(*backend, s);
            QCOMPARE(backend->getSaveCan(), QByteArray(v) == "1");
        }
        QCOMPARE(saveCan.count(), 5);
    }

    void certificatesByContainer()
    {
        testkit::TempDir dir;
        const QByteArray soon = makeCert(dir, "soon", 30), late = makeCert(dir, "late", 800),
                         mid = makeCert(dir, "mid", 400);
        QVERIFY(!soon.isEmpty() && !late.isEmpty() && !mid.isEmpty());
        container_ptr a = container("Podpis (Kwalifikowany)", 0);
        container_ptr b = container("PIN Auth", 0);
        container_ptr puk = container("PUK (Token)", MW_Container::FLAG_PUK);
        container_ptr admin = container("Admin", MW_Container::FLAG_ADMIN_PIN);
        container_ptr empty = container("Pusty ()", 0);
        a->serialNumber = {0x4B, 0x56, 0x01};
        b->serialNumber = {0x4B, 0x56, 0x01};
        addCert(objects, a, soon);
        addCert(objects, a, QByteArray("not a certificate"));
        addCert(objects, a, late);
        addCert(objects, b, mid);
        addCert(objects, puk, mid);
        card->containers = {empty, a, b, puk, admin};
        loadCard();

        const QJsonArray certs = backend->getCerts();
        QCOMPARE(certs.size(), 3);
        // Last container first; the PUK and the admin PIN are not listed.
        const QJsonObject first = certs[0].toObject();
        QCOMPARE(first["certId"].toInt(), 0);
        QCOMPARE(first["contQty"].toInt(), 1);
        QCOMPARE(first["type"].toString(), QString("pin auth"));
        QCOMPARE(first["expire"].toString(), expiry(mid));
        QCOMPARE(first["cardSerialNo"].toString(), QString("4b5601"));
        QCOMPARE(first["subItems"].toArray().size(), 1);
        const QJsonObject sub = first["subItems"].toArray()[0].toObject();
        QCOMPARE(sub["subject"].toString(), QString("mid"));
        QCOMPARE(sub["issuer"].toString(), QString("mid"));
        QCOMPARE(sub["serialNumber"].toString(),
                 QString::fromLatin1(QSslCertificate(mid, QSsl::Der).serialNumber()).remove(':'));
        QVERIFY(!sub["serialNumber"].toString().contains(':'));

        const QJsonObject group = certs[1].toObject();
        QCOMPARE(group["contQty"].toInt(), 2);
        QCOMPARE(group["type"].toString(), QString("kwalifikowany"));
        QCOMPARE(group["expire"].toString(), QString(""));
        const QJsonArray subs = group["subItems"].toArray();
        QCOMPARE(subs.size(), 3);
        // Latest expiry first, the unreadable certificate last; ids in card order.
        QCOMPARE(subs[0].toObject()["certId"].toInt(), 3);
        QCOMPARE(subs[0].toObject()["expire"].toString(), expiry(late));
        QCOMPARE(subs[1].toObject()["certId"].toInt(), 1);
        QCOMPARE(subs[2].toObject()["certId"].toInt(), 2);
        QCOMPARE(subs[2].toObject()["expire"].toString(), QString(""));
        QCOMPARE(subs[2].toObject()["subject"].toString(), QString(""));

        const QJsonObject none = certs[2].toObject();
        QCOMPARE(none["contQty"].toInt(), 3);
        QCOMPARE(none["type"].toString(), QString("pusty ()"));
        QCOMPARE(none["subItems"].toArray().size(), 0);
        QCOMPARE(backend->certDer(0), mid);
        QCOMPARE(backend->certDer(3), late);

        // A second card with one certificate: the ids of the first are gone.
        card->containers = {b};
        QSignalSpy again(backend.get(), &Backend::certsChanged);
        backend->loadCerts();
        QVERIFY(arrived(again));
        QCOMPARE(backend->getCerts().size(), 1);
        QVERIFY(backend->certDer(3).isEmpty());

        // The card's reader goes: its certificates go with it.
        QSignalSpy dropped(backend.get(), &Backend::certsChanged);
        deliver(*backend, readersMessage("NO_READER"));
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(backend->getCerts().size(), 0);
        QVERIFY(backend->certDer(0).isEmpty());
    }

    // A reload reads the card's containers and certificates afresh (a certificate written
    // while the card stayed in shows); an ordinary load takes what the card library read.
    void reloadReadsTheCardAfresh()
    {
        testkit::TempDir dir;
        const QByteArray der = makeCert(dir, "written-later", 30);
        QVERIFY(!der.isEmpty());
        container_ptr c = container("KELVANOR (PIN Auth)", 0);
        card->containers = {c};
        loadCard();
        QCOMPARE(backend->getCerts()[0].toObject()["subItems"].toArray().size(), 0);
        QCOMPARE(card->refreshedLists.load(), 0);
        addCert(objects, c, der);
        QSignalSpy done(backend.get(), &Backend::certsChanged);
        backend->reloadCard();
        QVERIFY(arrived(done));
        QCOMPARE(card->refreshedLists.load(), 1);
        QCOMPARE(card->rereads.load(), 1);
        QCOMPARE(backend->getCerts()[0].toObject()["subItems"].toArray()[0].toObject()["subject"].toString(),
                 QString("written-later"));
    }

    void certificateLoadFailures()
    {
        QSignalSpy listed(backend.get(), &Backend::certsChanged);
        backend->loadCerts();  // no reader selected: an empty list
        QVERIFY(arrived(listed));
        QCOMPARE(backend->getCerts().size(), 0);

        card->connectResult = -2002;
        deliver(*backend, readersMessage("KELVANOR_SARV:R||"));
        backend->changeSelectedReader("R");
        QSignalSpy failed(backend.get(), &Backend::cardReadError);
        backend->loadCerts();
        QVERIFY(arrived(failed));
        card->connectResult = 0;
        card->containersResult = -2001;
        backend->loadCerts();
        QVERIFY(arrived(failed, 2));
        QCOMPARE(madeFor.size(), size_t(2));  // a card that did not connect is not kept
    }

    void pinStates_data()
    {
        QTest::addColumn<quint64>("flags");
        QTest::addColumn<bool>("withPin");
        QTest::addColumn<int>("transport");
        QTest::addColumn<qint64>("parentFlags");  // -1: no parent found
        QTest::addColumn<int>("state");
        const quint64 L = MW_Container::FLAG_LOCKED, N = MW_Container::FLAG_NOT_ACTIVATED_ZARN;
        const quint64 S = MW_Container::FLAG_NOT_ACTIVATED_SARV, P = MW_Container::FLAG_PUK;
        const qint64 pActive = 0, pBlocked = L, pNotActive = N, pBlockedInit = N | L;
        QTest::newRow("no PIN record") << quint64(0) << false << 0 << pActive << int(Backend::NO_PASS);
        QTest::newRow("empty PIN flag") << quint64(MW_Container::FLAG_EMPTY_PIN | P) << true << 0 << pActive
                                        << int(Backend::NO_PASS);
        QTest::newRow("PUK active") << P << true << 0 << qint64(-1) << int(Backend::ACTIVE);
        QTest::newRow("PUK blocked") << (P | L) << true << 0 << qint64(-1) << int(Backend::BLOCKED);
        QTest::newRow("PUK not activated") << (P | S) << true << 0 << qint64(-1) << int(Backend::NOT_ACTIVE);
        QTest::newRow("PUK 0x80 and locked")
            << (P | 0x80 | L) << true << 0 << qint64(-1) << int(Backend::BLOCKED_INIT_PIN);
        QTest::newRow("no parent") << quint64(0) << true << 0 << qint64(-1) << int(Backend::UNDEFINED_STATE);
        // With a transport PIN.
        QTest::newRow("T A, parent not active")
            << quint64(0) << true << 1 << pNotActive << int(Backend::ACTIVATION_ERROR);
        QTest::newRow("T A, parent blocked init")
            << quint64(0) << true << 1 << pBlockedInit << int(Backend::ACTIVATION_ERROR);
        QTest::newRow("T A, parent active") << quint64(0) << true << 1 << pActive << int(Backend::ACTIVE);
        QTest::newRow("T A, parent blocked") << quint64(0) << true << 1 << pBlocked << int(Backend::ACTIVE);
        QTest::newRow("T A L, parent blocked") << L << true << 1 << pBlocked << int(Backend::BLOCKED_PIN_PUK);
        QTest::newRow("T A L, parent active") << L << true << 1 << pActive << int(Backend::BLOCKED);
        QTest::newRow("T A L, parent not active") << L << true << 1 << pNotActive << int(Backend::UNDEFINED_STATE);
        QTest::newRow("T -A, parent not active") << N << true << 1 << pNotActive << int(Backend::NOT_ACTIVE_PUK);
        QTest::newRow("T -A, parent active") << S << true << 1 << pActive << int(Backend::NOT_ACTIVE);
        QTest::newRow("T -A, parent blocked") << N << true << 1 << pBlocked << int(Backend::NOT_ACTIVE);
        QTest::newRow("T -A, parent blocked init") << N << true << 1 << pBlockedInit << int(Backend::UNDEFINED_STATE);
        QTest::newRow("T -A L, parent active") << (N | L) << true << 1 << pActive << int(Backend::BLOCKED_INIT_PIN);
        QTest::newRow("T -A L, parent blocked init")
            << (N | L) << true << 1 << pBlockedInit << int(Backend::BLOCKED_INIT_PIN);
        QTest::newRow("T -A L, parent not active")
            << (N | L) << true << 1 << pNotActive << int(Backend::UNDEFINED_STATE);
        // Without.
        QTest::newRow("-A, any parent") << N << true << 0 << pBlockedInit << int(Backend::NOT_ACTIVE);
        QTest::newRow("A, any parent") << quint64(0) << true << 0 << pNotActive << int(Backend::ACTIVE);
        QTest::newRow("generic not-activated bit is not read")
            << quint64(MW_Container::FLAG_NOT_ACTIVATED) << true << 0 << pActive << int(Backend::ACTIVE);
        QTest::newRow("A L, parent active") << L << true << 0 << pActive << int(Backend::BLOCKED);
        QTest::newRow("-A L, parent active") << (N | L) << true << 0 << pActive << int(Backend::BLOCKED);
        QTest::newRow("A L, parent blocked") << L << true << 0 << pBlocked << int(Backend::BLOCKED_PIN_PUK);
        QTest::newRow("-A L, parent blocked") << (N | L) << true << 0 << pBlocked << int(Backend::BLOCKED_INIT_PIN);
        QTest::newRow("A L, parent not active") << L << true << 0 << pNotActive << int(Backend::UNDEFINED_STATE);
    }
    void pinStates()
    {
        QFETCH(quint64, flags);
        QFETCH(bool, withPin);
        QFETCH(int, transport);
        QFETCH(qint64, parentFlags);
        QFETCH(int, state);
        container_ptr c = container("KELVANOR (PIN Auth)", flags, withPin, static_cast<uint8_t>(transport));
        container_ptr parent = container("KELVANOR (PUK)", MW_Container::FLAG_PUK);
        if (parentFlags >= 0) {
            parent->flags |= static_cast<uint64_t>(parentFlags);
            card->parents[c.get()] = parent;
        }
        card->containers = {c, parent};
        loadCard();
        QCOMPARE(int(backend->getPinStatus(QString("pin auth"))), state);
        QVERIFY(card->statusCalls > 0);  // the state is read afresh
    }

    void pinQueries()
    {
        container_ptr first = container("KELVANOR (PIN Auth)", MW_Container::FLAG_NOT_ACTIVATED_ZARN);
        container_ptr second = container("KELVANOR (PIN Auth 2)", 0);
        container_ptr puk = container("KELVANOR (PUK)", MW_Container::FLAG_PUK);
        puk->pin->minLength = 8;
        puk->pin->maxLength = 12;
        first->puk = puk->pin.get();
        first->pin->triesLeft = 2;
        puk->pin->triesLeft = 5;
        card->parents[first.get()] = puk;
        card->containers = {first, second, puk};
        card->activationMin = card->activationMax = 6;
        loadCard();
        QCOMPARE(int(backend->getPinStatus(QString("nothing"))), int(Backend::UNDEFINED_STATE));
        QCOMPARE(backend->getMinPINlen("PIN AUTH"), 4);  // the first match in card order
        QCOMPARE(backend->getMaxPINlen("pin auth", false, Backend::PARENT_PIN), 12);
        QCOMPARE(backend->getMinPINlen("pin auth", true), 6);    // not activated: the activation code
        QCOMPARE(backend->getMinPINlen("pin auth 2", true), 4);  // activated: its own PIN
        QCOMPARE(backend->getMinPINlen("nothing"), 0);
        QCOMPARE(backend->getTriesLeft("pin auth"), QString("2"));
        QCOMPARE(backend->getTriesLeft("pin auth", Backend::PARENT_PIN), QString("5"));  // kept in the container
        QCOMPARE(backend->getTriesLeft("nothing"), QString("0"));
        first->puk = nullptr;  // no record of its PUK: the parent's PIN tells, never an error code
        QCOMPARE(backend->getTriesLeft("pin auth", Backend::PARENT_PIN), QString("5"));
        card->parents.clear();
        QCOMPARE(backend->getTriesLeft("pin auth", Backend::PARENT_PIN), QString("0"));
        card->activationMin = card->activationMax = -1;  // a profile without activation code
        QCOMPARE(backend->getMinPINlen("pin auth", true), 4);
        card->pinPad = true;
        QVERIFY(backend->getPinPad());
    }

    void resultCodes()
    {
        const QList<QPair<long, int>> table{{0, Backend::SUCCESS},
                                            {-2305, Backend::WRONG_PIN},
                                            {-2307, Backend::PIN_BLOCKED},
                                            {-2310, Backend::WRONG_PIN_LENGTH},
                                            {-2318, Backend::OPERATION_CANCELED},
                                            {-2319, Backend::PINS_MISMATCH},
                                            {-2320, Backend::OPERATION_CORRUPTED},
                                            {-2321, Backend::OPERATION_CANCELED},
                                            {-2324, Backend::PIN_ALREADY_USED_BEFORE},
                                            {-1101, Backend::GENERAL_ERR},
                                            {-2306, Backend::GENERAL_ERR},
                                            {-1, Backend::GENERAL_ERR}};
        card->containers = {container("KELVANOR (PIN Auth)", 0)};
        loadCard();
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        for (const auto& row : table) {
            card->answers["change"] = row.first;
            backend->pinChange("PIN Auth", "1234", "4321");
            QVERIFY(arrived(result));
            const QList<QVariant> args = result.takeFirst();
            QCOMPARE(args[0].toString(), QString("PIN Auth"));
            QCOMPARE(args[1].toInt(), int(Backend::CHANGE_PIN));
            QCOMPARE(args[2].toInt(), row.second);
        }
        QCOMPARE(card->calls.back().first, std::string("1234"));
        QCOMPARE(card->calls.back().second, std::string("4321"));
    }

    void unblockAndSet()
    {
        container_ptr c = container("KELVANOR (PIN Auth)", 0);
        card->containers = {c};
        loadCard();
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        auto run = [&](void (Backend::*op)(QString, QString, QString), const char* a, const char* b) {
            card->calls.clear();
            (backend.get()->*op)("pin auth", a, b);
            if (!arrived(result)) return -100;
            return result.takeFirst()[2].toInt();
        };
        auto names = [&] {
            std::string s;
            for (const Call& c : card->calls) s += c.what + " ";
            return s;
        };
        QCOMPARE(run(&Backend::pinUnblock, "12345678", "1111"), int(Backend::SUCCESS));
        QCOMPARE(names(), std::string("verify2 unblock2 logout2 "));
        QCOMPARE(card->calls[1].first, std::string("12345678"));

        // A controller without the two-value unblock: the new PIN alone.
        card->answers["unblock2"] = -1101;
        card->answers["unblock1"] = -2310;
        QCOMPARE(run(&Backend::pinUnblock, "12345678", "11"), int(Backend::WRONG_PIN_LENGTH));
        QCOMPARE(names(), std::string("verify2 unblock2 unblock1 logout2 "));
        QCOMPARE(card->calls[2].first, std::string("11"));

        // A wrong PUK ends after the check, without a logout.
        card->answers["verify2"] = -2305;
        QCOMPARE(run(&Backend::pinUnblock, "00000000", "1111"), int(Backend::WRONG_PIN));
        QCOMPARE(names(), std::string("verify2 "));

        // Activation: the code checked as the user PIN, then the new PIN first.
        QCOMPARE(run(&Backend::pinSet, "112233", "5555"), int(Backend::SUCCESS));
        QCOMPARE(names(), std::string("verify1 activate logout1 "));
        QCOMPARE(card->calls[1].first, std::string("5555"));
        QCOMPARE(card->calls[1].second, std::string("112233"));
        card->answers["verify1"] = -2307;
        QCOMPARE(run(&Backend::pinSet, "112233", "5555"), int(Backend::PIN_BLOCKED));
        QCOMPARE(names(), std::string("verify1 "));

        // A container that is not there, and no card at all.
        QCOMPARE(run(&Backend::pinChange, "1", "2"), int(Backend::SUCCESS));
        card->calls.clear();
        backend->pinChange("missing", "1", "2");
        QVERIFY(arrived(result));
        QCOMPARE(result.takeFirst()[2].toInt(), int(Backend::GENERAL_ERR));
        QVERIFY(card->calls.empty());
        deliver(*backend, readersMessage("NO_READER"));
        for (auto op : {&Backend::pinChange, &Backend::pinUnblock, &Backend::pinSet})
            QCOMPARE(run(op, "1", "2"), int(Backend::GENERAL_ERR));
    }

    // The monitor reports the reader gone while a PIN change waits on the card: the
    // report is taken at once, the change ends on the card object it started with,
    // and that object goes with the task. What the card answered is told first (its
    // receivers read the tries it counted), then that the card has gone.
    void readersReportDuringAPinTask_data()
    {
        QTest::addColumn<long>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("state");  // what the result's receiver reads of the PIN
        QTest::addColumn<QString>("tries");
        QTest::newRow("changed") << 0L << int(Backend::SUCCESS) << int(Backend::ACTIVE) << "3";
        QTest::newRow("wrong PIN") << long(MW_LIB_ERROR_WRONG_PIN) << int(Backend::WRONG_PIN) << int(Backend::ACTIVE)
                                   << "2";
    }
    void readersReportDuringAPinTask()
    {
        QFETCH(long, answer);
        QFETCH(int, result);
        QFETCH(int, state);
        QFETCH(QString, tries);
        container_ptr auth = container("KELVANOR (PIN Auth)", 0);
        container_ptr puk = container("KELVANOR (PUK)", MW_Container::FLAG_PUK);
        card->parents[auth.get()] = puk;
        card->containers = {auth, puk};
        card->answers["change"] = answer;
        loadCard();
        std::weak_ptr<ScriptedCard> watched = card;
        auto alive = card->alive;
        card->holdNextCall();
        QStringList told;  // the signals in the order they came, with what the receiver read
        connect(backend.get(), &Backend::resultInfo, this, [&](QString c, int, int r) {
            told << QString("result %1: %2 %3").arg(r).arg(backend->getPinStatus(c)).arg(backend->getTriesLeft(c));
        });
        connect(backend.get(), &Backend::cardDisconnected, this, [&] { told << "gone"; });
        QSignalSpy results(backend.get(), &Backend::resultInfo);
        backend->pinChange("PIN Auth", "1234", "4321");
        QVERIFY(card->waitUntilHeld());
        ScriptedCard* raw = card.get();
        card.reset();  // only the Backend and the task hold it now

        deliver(*backend, readersMessage("NO_READER"));  // on the GUI thread, while the card works
        QCOMPARE(backend->getReaders().size(), 0);
        QVERIFY(told.isEmpty());  // nothing told before the card answered
        QVERIFY(alive->load());   // the running task still holds it

        auth->pin->triesLeft = tries.toInt();  // as the card library reads the card's answer
        raw->release();
        QVERIFY(arrived(results));
        QTRY_COMPARE(told.size(), 2);
        QCOMPARE(told, (QStringList{QString("result %1: %2 %3").arg(result).arg(state).arg(tries), "gone"}));
        QTRY_VERIFY(!alive->load());
        QVERIFY(watched.expired());
        // Once told, nothing of the card is answered any more.
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::UNDEFINED_STATE));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("0"));
        disconnect(backend.get(), nullptr, this, nullptr);

        // With no PIN operation running, the card's going is told at once.
        card = std::make_shared<ScriptedCard>();
        loadCard();
        QSignalSpy gone(backend.get(), &Backend::cardDisconnected);
        deliver(*backend, readersMessage("NO_READER"));
        QCOMPARE(gone.count(), 1);
    }

    // A PIN query of the window does not wait for a card busy with a task (a PIN entered on
    // the reader's pad, a photo being read): it answers what it last read of that card. A
    // card it never asked, another card, waits for its answer as before.
    void queriesDoNotWaitForABusyCard()
    {
        container_ptr c = container("KELVANOR (PIN Auth)", 0);
        c->pin->triesLeft = 3;
        card->containers = {c};
        loadCard();
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("3"));
        const int state = backend->getPinStatus(QString("PIN Auth"));
        const int longest = backend->getMaxPINlen("PIN Auth");
        card->pinPad = true;
        QVERIFY(backend->getPinPad());

        card->holdNextCall();
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        backend->pinChange("PIN Auth", "1234", "4321");
        QVERIFY(card->waitUntilHeld());
        c->pin->triesLeft = 2;  // what the card will tell once the change is done
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("3"));
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), state);
        QCOMPARE(backend->getMaxPINlen("PIN Auth"), longest);
        QVERIFY(backend->getPinPad());
        QCOMPARE(result.count(), 0);  // all answered while the card was still held
        card->release();
        QVERIFY(arrived(result));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("2"));  // asked afresh once the card is free

        // Another card in another reader: nothing answered of the first one is its answer.
        card = std::make_shared<ScriptedCard>();
        container_ptr d = container("KELVANOR (PIN Auth)", 0);
        d->pin->triesLeft = 1;
        card->containers = {d};
        deliver(*backend, readersMessage("KELVANOR_SARV:R||KELVANOR_TOVU:S||"));
        backend->changeSelectedReader("S");
        QSignalSpy loaded(backend.get(), &Backend::certsChanged);
        backend->loadCerts();
        QVERIFY(arrived(loaded));
        card->holdNextCall();
        backend->pinChange("PIN Auth", "1234", "4321");
        QVERIFY(card->waitUntilHeld());
        // Never asked of this card: answered from its containers as listed, at once.
        QString tries;
        QVERIFY(answeredWhileHeld([&] { tries = backend->getTriesLeft("PIN Auth"); }));
        QCOMPARE(tries, QString("1"));
        QVERIFY(arrived(result, 2));
    }

    // A task holds the card and the card library updates its containers as the card
    // answers (here: the PIN marked blocked, its counter not yet told). The window asks
    // before anything of the card was asked: it is answered from the card as the last
    // holder let it go, whole, never from the containers half updated; the PIN pad as
    // known; a container not activated yet with its activation code's lengths. Once the
    // task lets the card go, the queries read what it left.
    void busyCardAnswersFromTheStateLastLetGo()
    {
        container_ptr auth = container("KELVANOR (PIN Auth)", 0);
        container_ptr sign = container("KELVANOR (PIN Sign)", MW_Container::FLAG_NOT_ACTIVATED_ZARN);
        container_ptr puk = container("KELVANOR (PUK)", MW_Container::FLAG_PUK);
        puk->pin->triesLeft = 5;
        auth->puk = sign->puk = puk->pin.get();
        card->parents[auth.get()] = card->parents[sign.get()] = puk;
        card->containers = {auth, sign, puk};
        card->activationMin = 6;
        card->activationMax = 7;
        card->pinPad = true;
        loadCard();

        card->holdNextCall();
        QSignalSpy result(backend.get(), &Backend::resultInfo);
        backend->pinChange("PIN Auth", "1234", "4321");
        QVERIFY(card->waitUntilHeld());
        auth->flags |= MW_Container::FLAG_LOCKED;  // the counter (3) is told later
        sign->flags = 0;
        int authState = -1, signState = -1, shortest = -1, longest = -1;
        QString tries, pukTries;
        bool pad = false;
        QVERIFY(answeredWhileHeld([&] {
            authState = backend->getPinStatus(QString("PIN Auth"));
            tries = backend->getTriesLeft("PIN Auth");
            pukTries = backend->getTriesLeft("PIN Auth", Backend::PARENT_PIN);
            signState = backend->getPinStatus(QString("PIN Sign"));
            shortest = backend->getMinPINlen("PIN Sign", true);
            longest = backend->getMaxPINlen("PIN Sign", true);
            pad = backend->getPinPad();
        }));
        QCOMPARE(authState, int(Backend::ACTIVE));
        QCOMPARE(tries, QString("3"));
        QCOMPARE(pukTries, QString("5"));
        QCOMPARE(signState, int(Backend::NOT_ACTIVE));
        QCOMPARE(shortest, 6);
        QCOMPARE(longest, 7);
        QVERIFY(pad);
        QVERIFY(arrived(result));

        // The task has let the card go: what it left is read.
        auth->pin->triesLeft = 0;
        QCOMPARE(int(backend->getPinStatus(QString("PIN Auth"))), int(Backend::BLOCKED));
        QCOMPARE(backend->getTriesLeft("PIN Auth"), QString("0"));
        QCOMPARE(backend->getMinPINlen("PIN Sign", true), 4);  // activated now: its own PIN
    }

    // The first PIN queries of the identity page come while the card reads the
    // photograph (a long DG2): they answer at once from the containers as listed.
    void queriesDuringThePhotoRead()
    {
        container_ptr auth = container("e-travik (Authentication)", 0), puk = container("PUK", MW_Container::FLAG_PUK);
        auth->pin->triesLeft = 2;
        auth->pin->minLength = 4;
        auth->puk = puk->pin.get();
        card->parents[auth.get()] = puk;
        auto dg2 = std::make_unique<MW_DataObject>();
        dg2->label = "DG2";
        auth->addObject(dg2.get());
        objects.push_back(std::move(dg2));
        card->containers = {auth, puk};
        loadCard();
        card->holdNextRead();
        QSignalSpy photo(backend.get(), &Backend::photoLoaded);
        backend->getPhoto();
        QVERIFY(card->waitUntilHeld());
        int state = -1, pukState = -1, shortest = -1;
        QString tries, pukTries;
        const bool answered = answeredWhileHeld([&] {
            state = backend->getPinStatus(QString("Authentication"));
            tries = backend->getTriesLeft("Authentication");
            shortest = backend->getMinPINlen("Authentication");
            pukState = backend->getPinStatus(QString("PUK"));
            pukTries = backend->getTriesLeft("Authentication", Backend::PARENT_PIN);
        });
        QVERIFY(answered);
        QCOMPARE(state, int(Backend::ACTIVE));
        QCOMPARE(tries, QString("2"));
        QCOMPARE(shortest, 4);
        QCOMPARE(pukState, int(Backend::ACTIVE));
        QCOMPARE(pukTries, QString("3"));
        QVERIFY(arrived(photo));
    }

    void identityDataAndPhoto()
    {
        container_ptr c = container("e-travik (CAN)", 0);
        auto addData = [&](const char* label, const QByteArray& value) {
            auto d = std::make_unique<MW_DataObject>();
            d->label = label;
            d->setData(std::vector<unsigned char>(value.begin(), value.end()));
            c->addObject(d.get());
            objects.push_back(std::move(d));
        };
        QFile dg1(MANAGER_FIXTURES "/dg1_1981.bin"), dg2(MANAGER_FIXTURES "/dg2_jpeg.bin"),
            jpeg(MANAGER_FIXTURES "/face.jpg");
        QVERIFY(dg1.open(QIODevice::ReadOnly) && dg2.open(QIODevice::ReadOnly) && jpeg.open(QIODevice::ReadOnly));
        addData("DG1", dg1.readAll());
        addData("DG2", dg2.readAll());
        addData("SOD", QByteArray::fromHex("7782000101"));
        // The holder's place of birth with a right-to-left override: shown as its code.
        const QByteArray place = QString("Warszawa " + QString(QChar(0x202E)) + "ces").toUtf8();
        addData("DG11", QByteArray::fromHex("6B") + char(place.size() + 4) + QByteArray::fromHex("5F11") +
                            char(place.size()) + place + QByteArray(1, '\0'));
        card->containers = {c};
        loadCard();
        QCOMPARE(backend->getIcaoData()["serialNr"].toString(), QString("ABC123456"));
        QCOMPARE(backend->getIcaoData()["birthPlace"].toString(), QString("Warszawa [U+202E]ces"));
        QCOMPARE(card->reads.load(), 2);  // DG1 and DG11: SOD is skipped and DG2 waits for the photo

        QSignalSpy photo(backend.get(), &Backend::photoLoaded);
        backend->getPhoto();
        QVERIFY(arrived(photo));
        QCOMPARE(QByteArray::fromBase64(photo.first()[0].toByteArray()), jpeg.readAll());

        // Another reader chosen: the holder's data is not kept for it.
        deliver(*backend, readersMessage("KELVANOR_SARV:R||KELVANOR_TOVU:S||"));
        backend->changeSelectedReader("S");
        QVERIFY(backend->getIcaoData()["serialNr"].toString().isEmpty());
    }

    // Reader names in the monitor's diagnosis are text in the rich-text report, each line
    // shown as the text it is.
    void diagnosisIsShownAsText()
    {
        QSignalSpy updated(backend.get(), &Backend::updateSystemInfo);
        IpcMsg m{{"diagnoseReaders", QByteArray("Czytnik: <b>x</b> \xe2\x80\xaeRLO\n<a href='clear_config'>y</a>\t\n"
                                                "  - Zero\xe2\x80\x8bWidth")},
                 {"isr", "1"}};
        m.insert("to", QByteArray("kelvanor_manager"));
        deliver(*backend, m);
        QCOMPARE(updated.count(), 1);
        const QString info = backend->getSysInfo();
        QVERIFY2(info.endsWith(
                     "<br><br>Czytnik: &lt;b&gt;x&lt;/b&gt; [U+202E]RLO<br>&lt;a href='clear_config'&gt;y&lt;/a&gt;"
                     "[U+0009]<br>  - Zero[U+200B]Width"),
                 qPrintable(info));
        QVERIFY(!info.contains("<b>x</b>"));
    }

    bool guard(long ms, const QString& name, bool remove = false)
    {
        bool guarded = false;
        [&] {
            QVERIFY(QMetaObject::invokeMethod(backend.get(), "intervalCallGuard", Q_RETURN_ARG(bool, guarded),
                                              Q_ARG(long, ms), Q_ARG(QString, name), Q_ARG(bool, remove)));
        }();
        return guarded;
    }

    // A guard ends by its own timer only: one lifted and set again outlives the old timer.
    void callGuardTimers()
    {
        QVERIFY(!guard(200, "probe"));
        QVERIFY(guard(200, "probe"));
        QElapsedTimer t;
        t.start();
        bool free = false;
        while (!free && t.elapsed() < 10000) {  // each call sets the guard again once it is free
            QTest::qWait(20);
            free = !guard(200, "probe");
        }
        QVERIFY(free);
        // A twin guard set with the 200 ms one: once it has lifted, the older timer has run.
        QVERIFY(!guard(200, "probe twin"));
        QVERIFY(!guard(0, "probe", true));
        QVERIFY(!guard(30000, "probe"));
        QElapsedTimer twin;
        twin.start();
        bool twinFree = false;
        while (!twinFree && twin.elapsed() < 20000) {
            QTest::qWait(20);
            twinFree = !guard(200, "probe twin");
        }
        QVERIFY(twinFree);
        QVERIFY(guard(30000, "probe"));
        guard(0, "probe", true);
        guard(0, "probe twin", true);
    }

    // One report per 2000 ms: a second request inside the window gets the last text.
    void systemReportCallGuard()
    {
        guard(0, "loadSysInfo", true);  // the guard is process-wide: start from a free one
        QElapsedTimer built;
        built.start();
        QVERIFY(backend->loadSysInfo(true).contains("Wersja aplikacji"));
        IpcMsg m{{"diagnoseReaders", QByteArray("marker")}};
        m.insert("to", QByteArray("kelvanor_manager"));
        deliver(*backend, m);
        if (built.elapsed() < 1500) QVERIFY(backend->loadSysInfo(true).endsWith("marker"));
        QTest::qWait(2200);
        const QString rebuilt = backend->loadSysInfo(true);
        QVERIFY(!rebuilt.contains("marker"));
        QVERIFY(rebuilt.contains("Wersja aplikacji: 1.0.12.2306"));
        QVERIFY(rebuilt.contains("<a style='color: #E5104A;' href='"));
    }

    void settingsSwitches()
    {
        QSignalSpy save(backend.get(), &Backend::saveCanChanged);
        Settings* s = App::instance()->settings();
        s->setValue("e-code:", QByteArray("sealed"));
        backend->changeSaveCan(false);
        QCOMPARE(s->value("hideCheckboxCANRemember").toBool(), true);
        QVERIFY(!s->value("e-code:").isValid());
        backend->changeSaveCan(false);
        QCOMPARE(save.count(), 1);
        backend->changeCsp(true);
        QCOMPARE(s->value("useCSPforRSA").toBool(), true);
        QSignalSpy c1(backend.get(), &Backend::useCspChanged), c2(backend.get(), &Backend::deleteCertsChanged),
            c3(backend.get(), &Backend::appsToIntegrateChanged);
        backend->loadSettingsBox();
        QCOMPARE(c1.count() + c2.count() + c3.count(), 3);
        QCOMPARE(backend->getSaveCan(), false);
        QCOMPARE(backend->getUseCsp(), true);

        testkit::TempDir dir;
        const QString path = QString::fromStdString(dir.file("report.html"));
        QVERIFY(backend->saveFile("file://" + path, QString("a") + QChar(0x2028) + "b"));
        QCOMPARE(testkit::readFile(path.toStdString()), testkit::Bytes({'a', '\n', 'b'}));
        QVERIFY(!backend->saveFile(QString::fromStdString(dir.file("no/such/dir/x")), "x"));
        // The dialog's URL of a name with a space, and a plain path.
        const QString spaced = QString::fromStdString(dir.file("raport systemu.html"));
        QVERIFY(backend->saveFile(QUrl::fromLocalFile(spaced).toString(), "s"));
        QCOMPARE(testkit::readFile(spaced.toStdString()), testkit::Bytes({'s'}));
        QVERIFY(backend->saveFile(path, "p"));
        QCOMPARE(testkit::readFile(path.toStdString()), testkit::Bytes({'p'}));
    }
};

QTEST_MAIN(BackendTest)
#include "backend_test.moc"
