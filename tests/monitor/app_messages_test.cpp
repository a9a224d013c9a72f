// The message catalogue's value forms and receiving rules.
#include <gtest/gtest.h>

#include "app_messages.h"
#include "ipc_msg.h"

using namespace appmsg;

TEST(AppMessages, ReadersListRoundTripsThroughTheManagersReading)
{
    // Reader names may hold colons (and "|" on their own); card names do not.
    const QList<ReadCard> cards = {{"KELVANOR_TOVU", "Virtual PCD 00 00"}, {"KELVANOR_TOVU_CL", "ACME: Reader 01 00"}};
    // Each entry is card, colon, reader, then "||", and the last entry is terminated as well.
    // Reading has to split at the first colon: "KELVANOR_TOVU_CL:ACME: Reader 01 00" gives the
    // card "KELVANOR_TOVU_CL" and the reader "ACME: Reader 01 00".
    const QByteArray text = readersListText(cards);
    EXPECT_EQ(text, "KELVANOR_TOVU:Virtual PCD 00 00||KELVANOR_TOVU_CL:ACME: Reader 01 00||");
    EXPECT_EQ(parseReadersList(text), cards);
    EXPECT_TRUE(readersListText({}).isEmpty());
    // A status code travels in the same value as a list, so it must be recognised as a code and
    // also read as no cards.
    for (const char* code : {kNoReader, kNoCard, kNoSupportedCard, kNoCardWithSecureConnection}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(isReadersStatusCode(code));
        EXPECT_TRUE(parseReadersList(code).isEmpty());
    }
    EXPECT_FALSE(isReadersStatusCode(text));
    // A piece without a colon is dropped, as are the empty pieces between separators.
    EXPECT_TRUE(parseReadersList("garbage||||").isEmpty());
}

TEST(AppMessages, PropagationResults)
{
    EXPECT_EQ(successResult(3), "SUCCESS_3");
    struct Case {
        const char* text;
        bool success;
        int count;
        bool error;
    } cases[] = {
        {"SUCCESS_0", true, 0, false},
        {"SUCCESS_12", true, 12, false},
        {"SUCCESS_", true, -1, false},
        {"SUCCESS_-1", true, -1, false},
        {"SUCCESS_1x", true, -1, false},
        {"ERR_BUSY", false, -1, true},
        {"ERR_TIMEOUT", false, -1, true},
        {"ERR_CONNECTED", false, -1, true},
        {"ERR_CTK_NOT_RESPONDING", false, -1, true},
        {"ERR_TIMEOUT_TRANSMIT", false, -1, true},
        {"ERR_WRONG_CARD_TYPE", false, -1, true},
        {"7", false, -1, false},  // a PKCS#11 return code
        {"", false, -1, false},
    };
    // Success depends on the "SUCCESS_" prefix alone, so "SUCCESS_1x" is a success whose count is
    // -1. A caller that needs the number must check for -1 separately. A bare return code such as
    // "7" is neither a success nor an error word.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSuccess(c.text), c.success);
        EXPECT_EQ(successCount(c.text), c.count);
        EXPECT_EQ(isErrorWord(c.text), c.error);
    }
}

TEST(AppMessages, OnlyTheOwnChannelExactlyIsAccepted)
{
    // The whole name must match: a suffix such as "/req7" or one extra letter is enough to refuse
    // the message.
    struct Case {
        const char* to;
        Receiver r;
        bool accepted;
    } cases[] = {
        {"kelvanor_monitor", Receiver::Monitor, true},   {"kelvanor_monitor/req7", Receiver::Monitor, false},
        {"kelvanor_monitorx", Receiver::Monitor, false}, {"kelvanor_can", Receiver::Monitor, false},
        {"kelvanor_can", Receiver::Can, true},           {"kelvanor_can/canchecker", Receiver::Can, false},
        {"kelvanor_manager", Receiver::Manager, true},   {"", Receiver::Manager, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        IpcMsg m{{"getCurrReader", "1"}};
        m.setTo(c.to);
        EXPECT_EQ(accepts(m, c.r), c.accepted);
    }
    // With no destination set, comparing it for equality with an empty channel name could succeed,
    // so this case must be refused explicitly.
    IpcMsg noTo{{"getCurrReader", "1"}};
    EXPECT_FALSE(accepts(noTo, QByteArray()));
}

TEST(AppMessages, CompanionKeysAndUnknownKeys)
{
    EXPECT_TRUE(isCompanion(Receiver::Monitor, kRid));
    EXPECT_FALSE(isCompanion(Receiver::Monitor, kIsr));
    // Companion status depends on the receiver: the same five keys are companions for Can and none
    // of them is for Manager.
    for (const char* k : {kIsr, kRid, kCanRequired, kCertLoad, kCtkActive}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(isCompanion(Receiver::Can, k));
        EXPECT_FALSE(isCompanion(Receiver::Manager, k));
    }
    EXPECT_TRUE(logsUnknownKeys(Receiver::Monitor));
    EXPECT_TRUE(logsUnknownKeys(Receiver::Can));
    EXPECT_FALSE(logsUnknownKeys(Receiver::Manager));
    EXPECT_EQ(unknownKeyLog("foo"), "unknown ipc foo");

    // A CAN only in a sealed session.
    IpcMsg plain{{kSetCanToVerify, "123456"}, {kRid, "R"}};
    // The copy differs from the plain message only in its encryptionId, so that field alone
    // decides the results below.
    IpcMsg sealed = plain;
    sealed.encryptionId = "SESSION1";
    for (const char* k : {kSetCanToVerify, kSetCanVerified, kCheckCan}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(carriesCan(k));
        EXPECT_FALSE(sealedEnoughFor(plain, k));
        EXPECT_TRUE(sealedEnoughFor(sealed, k));
    }
    // Keys that carry no CAN pass without a session, even in a message that also holds one.
    EXPECT_FALSE(carriesCan(kExistCanVerified));
    EXPECT_TRUE(sealedEnoughFor(plain, kRid));

    // The successful "propagationFin" is visited in the order its handler relies on.
    IpcMsg fin{{kSetCardIsRead, "1"}, {kRid, "R"}, {kPropagationFin, "SUCCESS_2"}, {"reply", "0"}};
    // The order differs from the one in the initializer, and "reply" is left out of the keys.
    EXPECT_EQ(fin.keys(), (QList<QByteArray>{kPropagationFin, kRid, kSetCardIsRead}));
}

TEST(AppMessages, AnswerRuleAndValueForms)
{
    IpcMsg q{{kGetReadersWithPace, "1"}};
    IpcMsg a{{kReaders, kNoReader}};
    EXPECT_TRUE(shouldAnswer(q, a));
    EXPECT_FALSE(shouldAnswer(q, IpcMsg()));
    // Only "0" is shown to suppress a non-empty answer; a missing "reply" or "1" lets it go out.
    q.insert("reply", "0");
    EXPECT_FALSE(shouldAnswer(q, a));
    q.insert("reply", "1");
    EXPECT_TRUE(shouldAnswer(q, a));

    // Two boolean spellings exist, "1" and "true", and neither reader accepts the other's form.
    EXPECT_TRUE(isFlag("1"));
    EXPECT_FALSE(isFlag("true"));
    EXPECT_TRUE(isTrue("true"));
    EXPECT_FALSE(isTrue("1"));
    EXPECT_EQ(flag(false), "0");
    EXPECT_EQ(word(true), "true");

    struct Case {
        const char* v;
        bool valid;
        bool on;
    } cases[] = {{"1", true, true},  {"2", true, true},   {"0", true, false},
                 {"-1", true, true}, {"x", false, false}, {"", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        // The return value says whether the text is a number, and the out parameter whether it is
        // non-zero, so "-1" counts as on. The parameter is checked only for valid text.
        bool on = false;
        EXPECT_EQ(cardIsReadValue(c.v, &on), c.valid);
        if (c.valid) {
            EXPECT_EQ(on, c.on);
        }
    }
    // The explicit length, 6 + 1 + 4 = 11, keeps the bytes after the NUL in the array; without it
    // the constructor would stop there and the cut would go untested.
    EXPECT_EQ(readerOf(QByteArray("Reader\0tail", 11)), "Reader");
    EXPECT_EQ(readerOf(readerValue(QString::fromUtf8("Czytnik żółty 00 00"))),
              QString::fromUtf8("Czytnik żółty 00 00"));
}

TEST(AppMessages, DroppedMessagesFromAFloodWriteFewShortLines)
{
    // 3000 messages of 90 KB from outside the suite, each "from" nearly all of it.
    DroppedLog dropped;
    IpcMsg m{{"x", "1"}};
    m.setFrom("kelvanor_manager" + QByteArray(90 * 1024, 'A'));
    QStringList lines;
    for (int i = 0; i < 3000; ++i) {
        // Every message is counted, but an empty line means that nothing is to be written for it.
        const QString line = dropped.take(m);
        if (!line.isEmpty()) lines << line;
    }
    EXPECT_EQ(dropped.count(), 3000u);
    // An assert rather than an expect, because first() and last() below need a non-empty list.
    ASSERT_EQ(lines.size(), int(DroppedLog::kDroppedInFull) + 3);
    for (const QString& line : lines) EXPECT_LT(line.size(), 200) << line.toStdString();
    EXPECT_TRUE(lines.first().contains("from kelvanor"));
    EXPECT_EQ(lines.last(), "ipc dropped: 3000 messages from senders outside the suite so far");
}
