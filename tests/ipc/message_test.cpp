// The message model, its tag text and wire forms, and the text helpers they use.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "common.h"
#include "ipc_msg.h"
#include "ipc_objc.h"
#include "paths/paths.h"
#include "testutil.h"

// Checks the message model by writing fields out, reading them back and comparing bytes. QtTest
// calls each private slot as a separate test, and a failed QCOMPARE or QVERIFY ends only that
// slot. Fields go out through toText() or wireText() and come back through the IpcMsg constructor
// or fromWireText(), so writer and reader are held to each other, while tables of fixed texts pin
// down how the readers treat odd input. The slots share no fields of the class; what can outlast
// one is the root set through kelvanor::paths, which readersConfLines() sets again at its end.
class MessageTest : public QObject {
    Q_OBJECT
private slots:
    void valuesAsBytes();
    void replyFlag();
    void keysAndEmptiness();
    void channelOfAddress();
    void tagTextRoundTripsAnyValue();
    void tagTextReader();
    void tagTextEntities();
    void tagTextReaderIsLinearAndBounded();
    void wireFormKeepsEveryValue();
    void wireFormReader();
    void wireFormRefusesKeysThatCannotComeBack();
    void logFormMasksCans();
    void cutPatterns();
    void printableUtf8();
    void readersConfLines();
    void transferRates();
    void stopThreadsJoinsCooperatively();
};

void MessageTest::valuesAsBytes()
{
    // The raw value is built with its length, since a plain C string would end at its first byte,
    // the zero.
    IpcMsg m{
        {"b1", true}, {"b0", false}, {"i", 42}, {"s", QString::fromUtf8("żółw")}, {"raw", QByteArray("\x00\x01", 2)}};
    QCOMPARE(m.value("b1"), QByteArray("1"));
    QCOMPARE(m.value("b0"), QByteArray("0"));
    QCOMPARE(m.value("i"), QByteArray("42"));
    QCOMPARE(m.value("s"), QString::fromUtf8("żółw").toUtf8());
    QCOMPARE(m.value("raw"), QByteArray("\x00\x01", 2));
    // A null QByteArray equals an empty one, so this comparison does not tell an absent key from a
    // key with an empty value.
    QCOMPARE(m.value("absent"), QByteArray());
    QCOMPARE(IpcMsg({{"reply", false}, {"setSaveCan", 1}}).toText(),
             QByteArray("<reply>0</reply><setSaveCan>1</setSaveCan>"));
}

void MessageTest::replyFlag()
{
    // Only a stored "0" switches the reply off: false and the integer 0 are both kept as that
    // byte, while the word "false" is just another text. With no "reply" field at all, a reply is
    // expected.
    const struct {
        const char* name;
        IpcMsg m;
        bool expected;
    } cases[] = {{"absent", IpcMsg{{"x", 1}}, true},
                 {"false", IpcMsg{{"reply", false}}, false},
                 {"int 0", IpcMsg{{"reply", 0}}, false},
                 {"text 0", IpcMsg{{"reply", "0"}}, false},
                 {"word false", IpcMsg{{"reply", "false"}}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QCOMPARE(c.m.isReplyExpected(), c.expected);
    }
}

void MessageTest::keysAndEmptiness()
{
    IpcMsg m{{"to", "kelvanor_can"}, {"from", "kelvanor_manager"}, {"reply", "0"}};
    // The address fields and the reply flag do not count as content, so a message with three
    // fields is still empty.
    QVERIFY(m.isEmpty());
    m.insert("A", 1);
    m.insert("TIMEOUT", 1);
    m.insert("encID", 1);
    // Keys come in byte order, capitals before small letters, whatever the order of insertion.
    // keys() leaves out "from", "reply" and "to"; allKeys() has them.
    QCOMPARE(m.keys(), (QList<QByteArray>{"A", "TIMEOUT", "encID"}));
    QCOMPARE(m.allKeys(), (QList<QByteArray>{"A", "TIMEOUT", "encID", "from", "reply", "to"}));
    // The identifier is a member beside the fields, not one of them, and clear() must leave it in
    // place.
    m.encryptionId = "id";
    m.clear();
    QCOMPARE(m.encryptionId, QByteArray("id"));
}

void MessageTest::channelOfAddress()
{
    // The channel is the part of "to" before the first slash; an address without a slash is a
    // channel as a whole, and a message without "to" gives an empty one.
    QCOMPARE(IpcMsg({{"to", "kelvanor_can/canchecker/req16"}}).channel(), QByteArray("kelvanor_can"));
    QCOMPARE(IpcMsg({{"to", "kelvanor_monitor"}}).channel(), QByteArray("kelvanor_monitor"));
    QCOMPARE(IpcMsg().channel(), QByteArray());
}

// Values that hold closing tags, other tags, entities or markers come back exactly,
// and no value can add or cut a field.
void MessageTest::tagTextRoundTripsAnyValue()
{
    // Each pair would come back changed if written unescaped. The value "a</k>b" would end at its
    // own closing tag and read as "a"; the key "we<ird>" would end at its first '>' and read as
    // "we<ird".
    IpcMsg m{{"k", "a</k>b"},
             {"x", "<k>forged</k>"},
             {"amp", "&lt;not an entity&amp;"},
             {"b64", "BASE64aGVsbG8="},
             {"bin", QByteArray("\x00<\xff>", 4)},
             {"", "empty key"},
             {"we<ird>", "key with a tag"}};
    const IpcMsg back(m.toText());
    // The key lists are compared first, as the loop below looks up only the keys of the original
    // and would not notice an added field.
    QCOMPARE(back.allKeys(), m.allKeys());
    for (const QByteArray& key : m.allKeys()) {
        QCOMPARE(back.value(key), m.value(key));
    }
}

void MessageTest::tagTextReader()
{
    // An opening tag without its closing tag is stepped over and the scan goes on inside it, so
    // "<a>1<b>2</b>" still gives b. A repeated key keeps its last value, text between pairs is
    // dropped, and an unknown entity stays as written.
    const struct {
        const char* text;
        QMap<QByteArray, QByteArray> expected;
    } cases[] = {{"<a>1</a><b>2</b>", {{"a", "1"}, {"b", "2"}}},
                 {"<a><b>2</b></a>", {{"a", "<b>2</b>"}}},  // an unescaped writer's nested pair stays a value
                 {"<a>1<b>2</b>", {{"b", "2"}}},
                 {"<a>1</a><a>2</a>", {{"a", "2"}}},
                 {"", {}},
                 {"junk<a>x</a>junk", {{"a", "x"}}},
                 {"<a>x &amp; y &lt;z&gt; &bogus;</a>", {{"a", "x & y <z> &bogus;"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QCOMPARE(Common::parseTags(c.text), c.expected);
    }
    QCOMPARE(Common::tagValue("<v>1</v>", "v"), QByteArray("1"));
    // Here the only closing tag stands before the opening one, and the value runs to the end of
    // the text. With no closing tag at all, as in the next check, the value is empty.
    QCOMPARE(Common::tagValue("</v>x<v>tail", "v"), QByteArray("tail"));
    QCOMPARE(Common::tagValue("<v>1", "v"), QByteArray());
}

// Entities at either end, side by side, cut short or of another kind: only the three
// the writer makes are read, each once.
void MessageTest::tagTextEntities()
{
    // These pairs must hold in both directions. The ampersand has to be escaped as well, or a
    // value that already reads "&amp;" would come back as "&".
    const struct {
        const char* raw;
        const char* escaped;
    } written[] = {{"", ""}, {"plain", "plain"}, {"<>&", "&lt;&gt;&amp;"}, {"a<b", "a&lt;b"}, {"&amp;", "&amp;amp;"}};
    for (const auto& c : written) {
        SCOPED_TRACE(c.raw);
        QCOMPARE(Common::escapeTagText(c.raw), QByteArray(c.escaped));
        QCOMPARE(Common::unescapeTagText(c.escaped), QByteArray(c.raw));
    }
    // Checked in the reading direction only, because several of these, such as a bare "&", are not
    // what escapeTagText() writes. "&amp;lt;" must give "&lt;": reading the result a second time
    // would turn it into "<".
    const struct {
        const char* text;
        const char* read;
    } read[] = {{"&amp;lt;", "&lt;"},  {"&", "&"},           {"x&am", "x&am"},
                {"x&gt", "x&gt"},      {"&&lt;", "&<"},      {"&quot;&#60;", "&quot;&#60;"},
                {"tail&gt;", "tail>"}, {"&lt;head", "<head"}};
    for (const auto& c : read) {
        SCOPED_TRACE(c.text);
        QCOMPARE(Common::unescapeTagText(c.text), QByteArray(c.read));
    }
}

// The worst texts of the largest size the reader takes: each is read in a few
// milliseconds (a scan that searched the rest of the text again for every opening tag
// took seconds); the bound is generous, for a loaded machine.
void MessageTest::tagTextReaderIsLinearAndBounded()
{
    const int n = Common::kMaxTagTextBytes;
    QByteArray distinctKeys;
    // Stopping 16 bytes early keeps the text within n: a piece is at most 13 bytes long ("<k", up
    // to ten digits of an int, ">"), and it is added whole.
    for (int i = 0; distinctKeys.size() < n - 16; ++i) distinctKeys += "<k" + QByteArray::number(i) + ">";
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"opening brackets", QByteArray(n - 1, '<') + ">"},
        {"unclosed distinct keys", distinctKeys},
        {"closing tags without a '>'", QByteArray("</").repeated(n / 2)},
        {"one long pair", "<a>" + QByteArray(n - 8, 'x') + "</a>"},
        {"unclosed then closed", QByteArray("<a><b>").repeated(n / 12 - 1) + "</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A longer text would be turned away unread, as the last check of this test shows, and its
        // time would then prove nothing.
        QVERIFY(c.text.size() <= n);
        QElapsedTimer timer;
        timer.start();
        const auto pairs = Common::parseTags(c.text);
        QVERIFY2(timer.elapsed() < 3000, QByteArray::number(timer.elapsed()) + " ms");
        Q_UNUSED(pairs);
    }
    // The two tags take seven bytes, so this text is n - 1 bytes long and its value must come back
    // uncut. Beyond the bound the reader gives no pairs at all rather than a shortened value.
    QCOMPARE(Common::parseTags("<a>" + QByteArray(n - 8, 'x') + "</a>").value("a").size(), n - 8);
    QVERIFY(Common::parseTags("<a>" + QByteArray(n - 6, 'x') + "</a>").isEmpty());  // one byte above the bound
}

void MessageTest::wireFormKeepsEveryValue()
{
    // The "marker" value starts like an encoded one, so sent as it is the reader would try to
    // decode it. The last pair has quotes in its key too, since member names need JSON escaping
    // just as values do.
    IpcMsg m{{"plain", "1"},
             {"nl", "a\nb"},
             {"nul", QByteArray("a\0b", 3)},
             {"bad", QByteArray("\xff\xfe")},
             {"marker", "BASE64 looks encoded"},
             {"polish", QString::fromUtf8("zażółć")},
             {"say \"so\"", "a \"quoted\" \\ back\\"}};
    const QByteArray wire = IpcObjc::wireText(m);
    QVERIFY(wire.contains("\"plain\":\"1\""));
    // Qt's own reader takes every member as written.
    const QJsonObject parsed = QJsonDocument::fromJson(wire).object();
    // An equal count shows that no value has closed its string early and added a member, and that
    // none was lost.
    QCOMPARE(parsed.size(), m.allKeys().size());
    QCOMPARE(parsed.value("say \"so\"").toString(), QString("a \"quoted\" \\ back\\"));
    QCOMPARE(parsed.value("polish").toString(), QString::fromUtf8("zażółć"));
    QVERIFY(wire.contains("\"polish\":\"" + QString::fromUtf8("zażółć").toUtf8() + "\""));
    QVERIFY(!wire.contains("BASE64 looks"));  // sent encoded, so never decoded by mistake
    const IpcMsg back = IpcObjc::fromWireText(wire);
    QCOMPARE(back.allKeys(), m.allKeys());
    for (const QByteArray& key : m.allKeys()) QCOMPARE(back.value(key), m.value(key));
}

void MessageTest::wireFormReader()
{
    // Numbers lose their fraction (3.7 gives "3") and booleans become "1" or "0". An "xml" member,
    // plain or encoded, supplies all the fields, and its neighbours are ignored. Objects, arrays,
    // null, a number as large as 1e300 and a value that fails to decode are dropped one by one
    // while "s" is kept; a text that is not a JSON object gives no fields.
    const struct {
        const char* json;
        QMap<QByteArray, QByteArray> expected;
    } cases[] = {{R"({"k":3.7,"t":true,"f":false})", {{"k", "3"}, {"t", "1"}, {"f", "0"}}},
                 {R"({"xml":"<a>1</a>","other":"ignored"})", {{"a", "1"}}},
                 {R"({"xml":"BASE64PGE+MTwvYT4="})", {{"a", "1"}}},
                 {R"({"o":{"x":1},"l":[1],"n":null,"s":"kept","big":1e300})", {{"s", "kept"}}},
                 {R"({"bad":"BASE64*not*base64*","s":"kept"})", {{"s", "kept"}}},
                 {R"([1,2])", {}},
                 {"not json", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const IpcMsg m = IpcObjc::fromWireText(c.json);
        QMap<QByteArray, QByteArray> got;
        // allKeys() is used so that an address or reply field the reader had made up would show as
        // a difference too.
        for (const QByteArray& k : m.allKeys()) got.insert(k, m.value(k));
        QCOMPARE(got, c.expected);
    }
}

// A key travels as a JSON member name, which holds text: one that would not come back
// byte for byte (a zero byte, bytes that are not printable UTF-8) or that names the
// card library's "xml" form is refused by the writer, and a text with such a name by
// the reader, so no endpoint that passes a message on sends other fields than it got.
void MessageTest::wireFormRefusesKeysThatCannotComeBack()
{
    // Keys with zero bytes need their length given; taken as a C string, the second would be the
    // empty key.
    const QByteArray keys[] = {QByteArray("xml\0", 4), QByteArray("\0\0\0a", 4), "bad\xff", "line\nfeed", "xml"};
    for (const QByteArray& key : keys) {
        SCOPED_TRACE(key.toHex());
        QVERIFY(!IpcObjc::isWireKey(key));
        // The good field shows that one bad key refuses the whole message: wireText() gives
        // nothing instead of leaving that key out.
        IpcMsg m{{"fine", "1"}};
        m.insert(key, "v");
        m.setTo("kelvanor_testnobody");
        QVERIFY(IpcObjc::wireText(m).isEmpty());
        Ipc endpoint;
        endpoint.setName(QByteArray("testwriter"));
        QVERIFY(!endpoint.send(m));
    }
    // The array's size less one drops only the literal's closing zero, whereas strlen() would stop
    // at the zero inside the first name.
    static const char kRaw[] = "{\"xml\0\":\"<\0\0\0a></\0\0\0a>\"}";  // the bytes as they came
    const QByteArray texts[] = {
        QByteArray(kRaw, sizeof kRaw - 1),
        R"({"xml\u0000":"<\u0000\u0000\u0000a></\u0000\u0000\u0000a>"})",
        R"({"a":"1","k\u0000":"2"})",
        R"({"a":"1","\ud800":"2"})",
        R"({"xml":"<\u0000a>1</\u0000a><b>2</b>"})",
        R"({"xml":"<xml>1</xml>"})",
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toHex());
        // The reader also refuses the whole text: "a" in the third and fourth and "b" in the fifth
        // are sound fields, yet they must not come through without their neighbour.
        QVERIFY(IpcObjc::fromWireText(text).allKeys().isEmpty());
    }
}

void MessageTest::logFormMasksCans()
{
    // The keys of the card numbers keep their names in the log but show "#" for the value; other
    // fields, like "rid", are shown.
    QCOMPARE(IpcMsg({{"checkCan", "123456"}, {"rid", "7"}}).toString(), QString("checkCan:#, rid:7"));
    QCOMPARE(IpcMsg({{"setCanToVerify", "1"}, {"setCanVerified", "2"}}).toString(),
             QString("setCanToVerify:#, setCanVerified:#"));
    // Bytes that are not printable are logged as hex, the first three and the last three, with the
    // full length in brackets.
    QCOMPARE(IpcMsg::logValue(QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)),
             QByteArray("000102...070809(10b)"));
    QCOMPARE(IpcMsg::logValue("1"), QByteArray("1"));
    // Long printable text keeps its first six and last five characters, here "Reader" and " here",
    // followed by its length of 46 bytes.
    QCOMPARE(IpcMsg::logValue("Reader name that is long enough to be cut here"), QByteArray("Reader... here(46b)"));
}

void MessageTest::cutPatterns()
{
    // The first sign of a pattern picks the occurrence of the text between the signs, ^ the first
    // and $ the last; the closing sign picks the side to keep, ^ before it and $ after it. So
    // "$=^" on "a=b=c" finds the second '=' and keeps "a=b". A match at the very start gives an
    // empty result, not the default, which is for a missing or empty search text.
    const struct {
        const char* text;
        const char* pattern;
        const char* expected;
    } cases[] = {{"a=b=c", "$=^", "a=b"},
                 {"a=b=c", "$=$", "c"},
                 {"a=b=c", "^=$", "b=c"},
                 {"a=b=c", "^=^", "a"},
                 {"/opt/X.app/Contents/MacOS", "^/Contents/^", "/opt/X.app"},
                 {"=x", "^=^", ""},
                 {"abc", "^^", "def"},
                 {"abc", "^z^", "def"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        QCOMPARE(Common::cut(c.text, QString(c.pattern), "def"), QString(c.expected));
    }
    // A list works in steps, each pattern on the result of the one before: after "version:" stands
    // " 1\n", and before its line end " 1", with the space kept.
    QCOMPARE(Common::cut("package-id: x\nversion: 1\n", QStringList{"^version:$", "^\n^"}, "d"), QString(" 1"));
    // The first pattern that finds nothing decides the result; the second would have matched but
    // no longer counts.
    QCOMPARE(Common::cut("a=b", QStringList{"^z^", "^=^"}, "d"), QString("d"));
}

void MessageTest::printableUtf8()
{
    QVERIFY(Common::isPrintableUtf8(""));
    QVERIFY(Common::isPrintableUtf8(QString::fromUtf8("Zażółć gęślą jaźń").toUtf8()));
    QVERIFY(!Common::isPrintableUtf8("a\nb"));
    // The first byte of a two-byte character with the second one missing.
    QVERIFY(!Common::isPrintableUtf8("\xc3"));
    QVERIFY(!Common::isPrintableUtf8("\xf0\x9f\x98\x80"));  // outside the BMP
}

void MessageTest::readersConfLines()
{
    QTemporaryDir root;
    // Points the data folder into the temporary one, so that the user's own readers.conf is
    // neither read nor cleared.
    kelvanor::paths::setRoot(root.path().toStdString());
    QDir().mkpath(QString::fromStdString(kelvanor::paths::dataDir()));
    const QString conf = QString::fromStdString(kelvanor::paths::dataDir()) + "/readers.conf";
    // With no file there yet, the size falls back to the default.
    QCOMPARE(Common::maxApduSize("ACS ACR"), QString("200"));
    QVERIFY(Common::writeFile(conf, "ACS=255:255\nGemalto = E\nnoequals\n"));
    QCOMPARE(Common::maxApduSize("ACS ACR1252"), QString("255:255"));
    // Spaces around '=' are not trimmed. The key is "Gemalto " with its space, which "GemaltoPC"
    // does not have, and the value found in the next check is " E".
    QCOMPARE(Common::maxApduSize("GemaltoPC"), QString("200"));
    QCOMPARE(Common::maxApduSize("Gemalto PC"), QString(" E"));
    QVERIFY(Common::clearReadersConf());
    QCOMPARE(Common::readersConf(), QString(""));
    // Clearing a file that does not exist succeeds, and must not create it.
    QVERIFY(Common::clearFile(root.path() + "/missing"));
    QVERIFY(!QFile::exists(root.path() + "/missing"));
    // The temporary folder is deleted with `root`, so later tests must not be left with paths into
    // it.
    kelvanor::paths::setRoot("");
}

void MessageTest::transferRates()
{
    // Bytes and milliseconds go in: 2048 bytes in 1000 ms are 2048 B/s, or 2.0 kB/s at 1024 bytes
    // to the kB. The unit changes only above 1024, so exactly 1024 is still shown in bytes.
    QCOMPARE(Common::transferRate(2048, 1000), QString("2.0 kB/s"));
    QCOMPARE(Common::transferRate(500, 1000), QString("500.0 B/s"));
    QCOMPARE(Common::transferRate(1024, 1000), QString("1024.0 B/s"));
}

void MessageTest::stopThreadsJoinsCooperatively()
{
    QThread* loop = new QThread;  // runs an event loop
    loop->start();
    // This thread has no event loop, so quit() would not end it, just as an interruption request
    // alone would not end the other one. stopThreads() has to reach both kinds.
    QThread* worker = QThread::create([] {
        while (!QThread::currentThread()->isInterruptionRequested()) QThread::msleep(5);
    });
    worker->start();
    std::vector<QThread*> threads{loop, worker};
    Common::stopThreads(threads);
    // Both must have finished by the time the call returns, since deleting a QThread that still
    // runs aborts the program. The thread objects stay the caller's to delete.
    QVERIFY(loop->isFinished());
    QVERIFY(worker->isFinished());
    delete loop;
    delete worker;
}

// Makes a main() with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(MessageTest)
#include "message_test.moc"
