// The card-state store on its own: entries, the items with a meaning, and the
// requests of the cache channel as the channel end hands them over (opened).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "app_messages.h"
#include "store.h"
#include "store_messages.h"

namespace {

const QString kReader = QStringLiteral("Virtual PCD 00 00");
// Two identical USB readers: their names differ only after the 64th character.
const QString kLongA = QStringLiteral("ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 01 00 0000000 00 00");
const QString kLongB = QStringLiteral("ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 01 00 0000000 01 00");

// A request as the sealed-only channel end passes it on: opened, in a session.
IpcMsg sealed(std::initializer_list<std::pair<QByteArray, QVariant>> fields)
{
    IpcMsg m(fields);
    m.setFrom("kelvanor_core");
    m.encryptionId = "SESSION1";
    m.sessionRequest = 7;
    return m;
}

QByteArray b64(const QByteArray& v)
{
    return v.toBase64();
}

struct Served {
    bool answered = false;
    IpcMsg reply;
};

Served serve(Store& store, const IpcMsg& request)
{
    QSignalSpy spy(&store, &Store::send);
    store.serve(request);
    Served s;
    s.answered = spy.count() == 1;
    if (s.answered) s.reply = spy.at(0).at(0).value<IpcMsg>();
    return s;
}

}  // namespace

TEST(Store, EntriesAreKeptPerFullReaderName)
{
    ASSERT_EQ(kLongA.left(64), kLongB.left(64));
    Store store;
    EXPECT_TRUE(store.set(kLongA, "TRIES1", "\x03"));
    EXPECT_TRUE(store.set(kLongB, "TRIES1", "\x01"));
    EXPECT_EQ(store.get(kLongA, "TRIES1"), "\x03");
    EXPECT_EQ(store.get(kLongB, "TRIES1"), "\x01");
    store.clearReader(kLongA);
    EXPECT_EQ(store.get(kLongA, "TRIES1"), "NOT_FOUND");
    EXPECT_EQ(store.get(kLongB, "TRIES1"), "\x01");
    // White space at either end does not make another reader.
    EXPECT_EQ(store.get(QStringLiteral("  ") + kLongB + QStringLiteral(" \t"), "TRIES1"), "\x01");
    EXPECT_EQ(Store::key(kReader + QStringLiteral("  "), "CAN_VERIFIED"), kReader + QStringLiteral(":CAN_VERIFIED"));
}

TEST(Store, ValueLimitsAndRefusals)
{
    Store store;
    struct Case {
        const char* what;
        QString item;
        QByteArray value;
        bool stored;
    } cases[] = {
        {"30000 bytes", "3F005015", QByteArray(30000, 'x'), true},
        {"30001 bytes", "3F005016", QByteArray(30001, 'x'), false},
        {"empty value", "3F005017", QByteArray(), false},
        {"empty item", "", "v", false},
        {"item with a colon", "a:b", "v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store.set(kReader, c.item, c.value), c.stored);
        EXPECT_EQ(store.contains(kReader, c.item), c.stored);
    }
    // A refused write leaves the earlier value.
    EXPECT_FALSE(store.set(kReader, "3F005015", QByteArray(30001, 'y')));
    EXPECT_EQ(store.get(kReader, "3F005015"), QByteArray(30000, 'x'));
}

TEST(Store, TheStoreAsAWholeIsBounded)
{
    Store store;
    const QByteArray big(Store::kMaxValueBytes, 'z');
    int stored = 0;
    for (int i = 0; i < Store::kMaxEntries + 10; ++i) stored += store.set(kReader, QString::number(i), big) ? 1 : 0;
    EXPECT_LE(qint64(stored) * big.size(), Store::kMaxTotalBytes);
    EXPECT_LT(stored, Store::kMaxEntries + 10);
    // Replacing an entry's value still works when full, and room comes back with a clear.
    EXPECT_TRUE(store.set(kReader, "0", "small"));
    store.clearReader(kReader);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(store.set(kReader, "again", big));
}

TEST(Store, ItemsWithAMeaning)
{
    Store store;
    // A zero ACTIVE value marks the card not activated, and the mark stays.
    EXPECT_TRUE(store.isActivated(kReader));
    EXPECT_TRUE(store.set(kReader, "ACTIVE1", QByteArray(1, '\x01')));
    EXPECT_TRUE(store.isActivated(kReader));
    EXPECT_TRUE(store.set(kReader, "ACTIVE2", QByteArray(1, '\0')));
    EXPECT_FALSE(store.isActivated(kReader));
    EXPECT_EQ(store.get(kReader, "CARD_NOT_ACTIVATED"), "true");
    EXPECT_TRUE(store.set(kReader, "ACTIVE2", QByteArray(1, '\x01')));
    EXPECT_FALSE(store.isActivated(kReader));

    // The CAN: a typed one waits until verified; a verified one is not overwritten by a typed one.
    store.setCan(kReader, "123456", true);
    EXPECT_TRUE(store.hasCan(kReader, true));
    store.setCan(kReader, "123456", false);
    EXPECT_FALSE(store.hasCan(kReader, true));
    EXPECT_EQ(store.get(kReader, "CAN_VERIFIED"), "123456");
    store.setCan(kReader, "654321", true);
    EXPECT_FALSE(store.hasCan(kReader, true));

    EXPECT_EQ(store.getReadersQty(), 0u);
    store.setCardIsRead(kReader, true);
    store.setCardIsRead(kLongA, true);
    EXPECT_TRUE(store.isCardRead(kReader));
    EXPECT_EQ(store.get(kReader, "CARD_IS_READ"), QByteArray(1, '\x01'));
    EXPECT_EQ(store.getReadersQty(), 2u);
    store.setCardIsRead(kReader, false);
    EXPECT_FALSE(store.isCardRead(kReader));
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(store.isActivated(kReader));
}

TEST(Store, RequestsOfTheCacheChannel)
{
    Store store;
    const QByteArray rid = b64(kReader.toUtf8());
    struct Case {
        const char* what;
        IpcMsg request;
        bool answered;
        QByteArray res;
        QByteArray val;  // base64 of the value, for reads
    } cases[] = {
        {"set", sealed({{"rid", rid}, {"setTRIES1", b64("\x03")}}), true, "1", {}},
        {"get", sealed({{"rid", rid}, {"get", "TRIES1"}}), true, "1", b64("\x03")},
        {"get with any suffix", sealed({{"rid", rid}, {"getXYZ", "TRIES1"}}), true, "1", b64("\x03")},
        {"get absent", sealed({{"rid", rid}, {"get", "TRIES9"}}), true, "0", {}},
        {"set 30001 bytes", sealed({{"rid", rid}, {"set3F00", b64(QByteArray(30001, 'a'))}}), true, "0", {}},
        {"set broken base64", sealed({{"rid", rid}, {"setTRIES2", "!!"}}), true, "0", {}},
        {"set without reader", sealed({{"setTRIES2", b64("\x01")}}), true, "0", {}},
        {"del", sealed({{"rid", rid}, {"del", "TRIES1"}}), true, "1", {}},
        {"get after del", sealed({{"rid", rid}, {"get", "TRIES1"}}), true, "0", {}},
        {"version", sealed({{"V", "1"}}), true, "1.0", {}},
        {"fail", sealed({{"fail", rid}}), true, "1", {}},
        {"notallow", sealed({{"notallow", rid}}), true, "1", {}},
        {"clr", sealed({{"clr", rid}}), true, "1", {}},
        {"no known key", sealed({{"rid", rid}, {"foo", "bar"}}), false, {}, {}},
        {"reply 0", sealed({{"rid", rid}, {"setTRIES1", b64("\x02")}, {"reply", "0"}}), false, {}, {}},
        {"plain request", IpcMsg{{"rid", rid}, {"get", "TRIES1"}}, false, {}, {}},
        {"broken reader", sealed({{"rid", "%%"}, {"get", "TRIES1"}}), false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Served s = serve(store, c.request);
        ASSERT_EQ(s.answered, c.answered);
        if (!s.answered) continue;
        EXPECT_EQ(s.reply.value("res"), c.res);
        EXPECT_EQ(s.reply.value("val"), c.val);
        // The answer goes back in the asker's session, bound to its request.
        EXPECT_EQ(s.reply.to(), "kelvanor_core");
        EXPECT_EQ(s.reply.encryptionId, "SESSION1");
        EXPECT_EQ(s.reply.sessionRequest, 7u);
    }
    // "reply" = "0" changed the store all the same; "clr" ran before it.
    EXPECT_EQ(store.get(kReader, "TRIES1"), "\x02");
}

// A read that asks for the reader's other entries gets its own answer and every entry
// of that reader (never another reader's, never a CAN), as long as they fit the reply.
// The "I:V,I:V,..." entries of a reply field, V decoded.
static QMap<QByteArray, QByteArray> entriesIn(const IpcMsg& reply, const char* field)
{
    QMap<QByteArray, QByteArray> out;
    for (const QByteArray& pair : reply.value(field).split(','))
        if (!pair.isEmpty())
            out[pair.left(pair.indexOf(':'))] = QByteArray::fromBase64(pair.mid(pair.indexOf(':') + 1));
    return out;
}

TEST(Store, AReadWithTheReadersEntries)
{
    Store store;
    ASSERT_TRUE(store.set(kReader, "3F005015", "file"));
    ASSERT_TRUE(store.set(kReader, "TRIES1", "\x03"));
    ASSERT_TRUE(store.set(kReader, "CAN_VERIFIED", "123456"));
    ASSERT_TRUE(store.set(kReader, "CAN_TO_VERIFY", "654321"));
    ASSERT_TRUE(store.set(kLongA, "TRIES1", "\x01"));
    auto entries = [](const IpcMsg& reply) { return entriesIn(reply, "items"); };

    Served s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "TRIES1"}, {"snap", "1"}}));
    ASSERT_TRUE(s.answered);
    EXPECT_EQ(s.reply.value("res"), "1");
    EXPECT_EQ(s.reply.value("val"), b64("\x03"));
    EXPECT_EQ(s.reply.value("snap"), "1");
    const QMap<QByteArray, QByteArray> all{{"3F005015", "file"}, {"TRIES1", "\x03"}};
    EXPECT_EQ(entries(s.reply), all) << s.reply.value("items").toStdString();

    // An absent item: its answer, and the entries all the same.
    s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "ACTIVE1"}, {"snap", "1"}}));
    EXPECT_EQ(s.reply.value("res"), "0");
    EXPECT_EQ(entries(s.reply), all);

    // A plain read, and a write, bring no entries.
    s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "TRIES1"}}));
    EXPECT_FALSE(s.reply.contains("snap"));
    s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"setTRIES2", b64("\x02")}, {"snap", "1"}}));
    EXPECT_FALSE(s.reply.contains("snap"));

    // What does not fit the reply is left out and said so.
    Store big;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(big.set(kReader, QStringLiteral("F%1").arg(i), QByteArray(Store::kMaxValueBytes, 'a' + i)));
    s = serve(big, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "F0"}, {"snap", "1"}}));
    EXPECT_EQ(s.reply.value("res"), "1");
    EXPECT_EQ(s.reply.value("snap"), "0");
    EXPECT_LE(s.reply.value("items").size() + s.reply.value("val").size(), Store::kSnapshotTextBytes);

    // Many small entries are bounded by their text as well.
    Store many;
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(
            many.set(kReader, QStringLiteral("A0004B454C5F53534344DF1A%1").arg(i, 4, 10, QLatin1Char('0')), "x"));
    s = serve(many, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "TRIES1"}, {"snap", "1"}}));
    EXPECT_EQ(s.reply.value("snap"), "0");
    EXPECT_LE(s.reply.value("items").size(), Store::kSnapshotTextBytes);
    EXPECT_GT(entries(s.reply).size(), 100);
}

// With "card", the entries of the card the reader names (CARD_RID) come along as well,
// never its CAN items, within the same limit.
TEST(Store, AReadWithTheReadersCardsEntries)
{
    const QString cardId = kReader + " 4B56000000000001";
    const IpcMsg withCard =
        sealed({{"rid", b64(kReader.toUtf8())}, {"get", "CARD_IS_READ"}, {"snap", "1"}, {"card", "1"}});
    Store store;
    ASSERT_TRUE(store.set(kReader, "CARD_IS_READ", "\x01"));
    Served s = serve(store, withCard);
    EXPECT_FALSE(s.reply.contains("crid")) << "no card named yet";

    ASSERT_TRUE(store.set(kReader, "CARD_RID", cardId.toUtf8()));
    ASSERT_TRUE(store.set(cardId, "3F005015", "file"));
    ASSERT_TRUE(store.set(cardId, "CAN_VERIFIED", "123456"));
    ASSERT_TRUE(store.set(kLongA, "3F005015", "another reader's"));
    s = serve(store, withCard);
    EXPECT_EQ(s.reply.value("res"), "1");
    EXPECT_EQ(s.reply.value("crid"), b64(cardId.toUtf8()));
    EXPECT_EQ(s.reply.value("csnap"), "1");
    const QMap<QByteArray, QByteArray> card{{"3F005015", "file"}};
    EXPECT_EQ(entriesIn(s.reply, "citems"), card);
    const QMap<QByteArray, QByteArray> reader{{"CARD_IS_READ", "\x01"}, {"CARD_RID", cardId.toUtf8()}};
    EXPECT_EQ(entriesIn(s.reply, "items"), reader);

    // Not without "card", not beside a write, not when the reader names itself.
    s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"get", "CARD_IS_READ"}, {"snap", "1"}}));
    EXPECT_FALSE(s.reply.contains("crid"));
    s = serve(store, sealed({{"rid", b64(kReader.toUtf8())}, {"setTRIES1", b64("\x03")}, {"card", "1"}}));
    EXPECT_FALSE(s.reply.contains("crid"));
    ASSERT_TRUE(store.set(kReader, "CARD_RID", kReader.toUtf8()));
    s = serve(store, withCard);
    EXPECT_FALSE(s.reply.contains("crid"));

    // The card's entries share the reply's limit with the reader's.
    ASSERT_TRUE(store.set(kReader, "CARD_RID", cardId.toUtf8()));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store.set(cardId, QStringLiteral("F%1").arg(i), QByteArray(Store::kMaxValueBytes, 'a' + i)));
    s = serve(store, withCard);
    EXPECT_EQ(s.reply.value("csnap"), "0");
    EXPECT_LE(s.reply.value("val").size() + s.reply.value("items").size() + s.reply.value("crid").size() +
                  s.reply.value("citems").size(),
              Store::kSnapshotTextBytes);
}

TEST(Store, NoticesAndSeveralOperations)
{
    Store store;
    QSignalSpy notices(&store, &Store::message);
    const QByteArray rid = b64(kReader.toUtf8());
    serve(store, sealed({{"failure", rid}}));
    serve(store, sealed({{"notallowed", rid}}));
    ASSERT_EQ(notices.count(), 2);
    EXPECT_EQ(notices.at(0).at(0).toString(), QString::fromUtf8("Błąd w komunikacji czytnika z kartą"));
    EXPECT_EQ(notices.at(1).at(0).toString(), QString::fromUtf8("Czytnik nie spełnia wymagań"));
    // Keys run in byte order and "res" is the last one's: "V" (upper case first), then
    // the read of an absent item.
    const Served s = serve(store, sealed({{"V", ""}, {"rid", rid}, {"get", "X"}}));
    ASSERT_TRUE(s.answered);
    EXPECT_EQ(s.reply.value("res"), "0");
    const Served t = serve(store, sealed({{"rid", rid}, {"setA", b64("1")}, {"get", "A"}}));
    EXPECT_EQ(t.reply.value("res"), "1");  // get, then set
    EXPECT_TRUE(t.reply.value("val").isEmpty());
    EXPECT_EQ(store.get(kReader, "A"), "1");
}

// The held writes of a reader come in one request: all of them are made, and the answer
// is success only when every one took (not just the last one's result).
TEST(Store, TheWritesOfOneRequestAnswerTogether)
{
    Store store;
    const QByteArray rid = b64(kReader.toUtf8());
    ASSERT_TRUE(serve(store, sealed({{"rid", rid}, {"setTRIES5", b64("\x01")}})).answered);
    Served s = serve(store, sealed({{"rid", rid}, {"setTRIES1", b64("\x03")}, {"setACTIVE1", b64("\x01")},
                                    {"del", "TRIES5"}}));
    EXPECT_EQ(s.reply.value("res"), "1");
    EXPECT_EQ(store.get(kReader, "TRIES1"), "\x03");
    EXPECT_EQ(store.get(kReader, "ACTIVE1"), "\x01");
    EXPECT_FALSE(store.contains(kReader, "TRIES5"));
    // The first write refused, the last one made: the request failed.
    s = serve(store, sealed({{"rid", rid}, {"setTRIES2", "!!"}, {"setTRIES3", b64("\x02")}}));
    EXPECT_EQ(s.reply.value("res"), "0");
    EXPECT_EQ(store.get(kReader, "TRIES3"), "\x02");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST(StoreMessages, TheMonitorsMessagesOnTheStore)
{
    Store store;
    StoreMessages messages(store, [](const QString& reader) {
        return reader == kReader ? qMakePair(QStringLiteral("KELVANOR_TOVU_CL"), QStringLiteral("TCL"))
                                 : QPair<QString, QString>();
    });
    auto run = [&](IpcMsg m) {
        IpcMsg answer;
        for (const QByteArray& k : m.keys()) {
            if (!appmsg::isCompanion(appmsg::Receiver::Monitor, k)) {
                EXPECT_TRUE(messages.handle(m, k, answer)) << k.data();
            }
        }
        return answer;
    };
    auto sealedMsg = [](IpcMsg m) {
        m.encryptionId = "SESSION2";
        return m;
    };
    const QByteArray rid = kReader.toUtf8();

    // In a sealed session: stored, answered with the profile.
    IpcMsg a = run(sealedMsg({{"setCanToVerify", "123456"}, {"rid", rid}}));
    EXPECT_EQ(a.value("setCanToVerifyRes"), "1");
    EXPECT_EQ(a.value("cardType"), "KELVANOR_TOVU_CL");
    EXPECT_EQ(a.value("cardPrefix"), "TCL");
    EXPECT_EQ(store.get(kReader, "CAN_TO_VERIFY"), "123456");
    store.clear();

    struct Refused {
        const char* what;
        IpcMsg m;
    } refused[] = {
        {"plain CAN", IpcMsg{{"setCanToVerify", "123456"}, {"rid", rid}}},
        {"not six digits", sealedMsg({{"setCanToVerify", "12345a"}, {"rid", rid}})},
        {"setCanVerified, sealed", sealedMsg({{"setCanVerified", "123456"}, {"rid", rid}})},
        {"setCanVerified, plain", IpcMsg{{"setCanVerified", "123456"}, {"rid", rid}}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(run(r.m).isEmpty());
        EXPECT_EQ(store.size(), 0u);
    }

    store.setCan(kReader, "654321", false);
    EXPECT_EQ(run(IpcMsg{{"existCanVerified", rid}}).value("existCanVerifiedRes"), "1");
    EXPECT_EQ(run(IpcMsg{{"existCanVerified", "other"}}).value("existCanVerifiedRes"), "0");
    run(IpcMsg{{"rid", rid}, {"setCardIsRead", "1"}});
    EXPECT_TRUE(store.isCardRead(kReader));
    run(IpcMsg{{"rid", rid}, {"setCardIsRead", "0"}});
    EXPECT_FALSE(store.isCardRead(kReader));
    run(IpcMsg{{"rid", rid}, {"canClosedPaceInprogress", "1"}});
    EXPECT_EQ(store.size(), 0u);
    IpcMsg other;
    EXPECT_FALSE(messages.handle(IpcMsg{{"getCurrReader", "1"}}, "getCurrReader", other));
}
