// APDU transmission: command chaining and its fallback, GET RESPONSE and wrong-Le
// answers, the learned reader APDU size in readers.conf, the counted reader
// transaction, card resets and removals, and the secure-messaging path.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Reader/reader.h"
#include "fixture.h"
#include "paths/paths.h"
#include "settings.h"

namespace ctltest {
namespace {

const bytes kAid = hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");

class TransmissionTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        card.apps[{}][0x5031] = file(600);
        card.apps[kAid][0x4401] = file(1000, 9);
    }
    std::string conf()
    {
        std::ifstream in(kelvanor::paths::dataDir() + "/readers.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void writeConf(const std::string& text) { std::ofstream(kelvanor::paths::dataDir() + "/readers.conf") << text; }
    // Selects 5031 under the MF directly on the card (no controller state).
    void selectOnCard() { card.respond(hex("00 A4 02 0C 02 50 31")); }
    // A VERIFY while the channel is down: refused, and nothing reaches the card.
    void expectVerifyHeldBack()
    {
        clearHistory();
        MW_APDU verify(0x00, 0x20, 0x00, 0x01);
        verify.setData(SecureVector<unsigned char>(hex("31 32 33 34")));
        EXPECT_EQ(ctl->sendApdu(verify), MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
        EXPECT_TRUE(reader->sent.empty());
    }
    static MW_APDU updateCommand(size_t n, unsigned long offset = 0)
    {
        MW_APDU a(0x00, 0xD6, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset));
        a.setData(SecureVector<unsigned char>(file(n, 3)));
        return a;
    }
};

TEST_F(TransmissionTest, ChainingByEncodedLengthAndFallback)
{
    struct Case {
        const char* what;
        size_t dataLength;
        long le;  // -1: no Le
        unsigned long long max;
        bool cardChains;
        bool chainingAllowed;
        std::vector<uint8_t> expectedClas;  // CLA of every command the card got
    } cases[] = {
        {"fits", 195, -1, 200, true, true, {0x00}},
        {"one byte too long", 196, -1, 200, true, true, {0x10, 0x00}},
        {"longer than two parts", 400, -1, 200, true, true, {0x10, 0x10, 0x00}},
        // size() counts 307 for 300 bytes with Le 0, the encoding is 309 bytes long.
        {"encoded length decides", 300, 0, 308, true, true, {0x10, 0x00}},
        {"chaining not allowed", 400, -1, 200, true, false, {0x00}},
        {"card refuses chaining", 400, -1, 200, false, true, {0x10, 0x00}},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixSize(reader, c.max);
        card.chaining = c.cardChains;
        card.apps[{}][0x5031] = bytes(600, 0);
        selectOnCard();
        clearHistory();
        MW_APDU a = updateCommand(c.dataLength);
        if (c.le >= 0) a.setLe(c.le);
        ASSERT_EQ(ctl->sendApdu(a, true, c.chainingAllowed), 0);
        std::vector<uint8_t> clas;
        for (const bytes& cmd : card.commands) clas.push_back(cmd[0]);
        EXPECT_EQ(clas, c.expectedClas);
        for (size_t i = 0; i + 1 < card.commands.size(); ++i) EXPECT_LE(card.commands[i].size(), c.max);
        EXPECT_EQ(a.SW1, 0x90);
        EXPECT_EQ(bytes(card.apps[{}][0x5031].begin(), card.apps[{}][0x5031].begin() + c.dataLength),
                  file(c.dataLength, 3));
    }
}

TEST_F(TransmissionTest, ChainStopsAtARefusedPart)
{
    connect();
    fixSize(reader, reader->apduLimit.size());
    selectOnCard();
    clearHistory();
    card.failNext = {0x6A80};  // the first part is refused
    MW_APDU a = updateCommand(400);
    ASSERT_EQ(ctl->sendApdu(a, true, true), 0);
    EXPECT_EQ(card.commands.size(), 1u);  // the rest is not sent as new commands
    EXPECT_EQ(a.SW1, 0x6A);
    EXPECT_EQ(a.SW2, 0x80);
}

TEST_F(TransmissionTest, GetResponseAndWrongLe)
{
    struct Case {
        const char* what;
        bool t0;
        size_t piece;
        bool wrongLe;
        const char* command;
        size_t expectedData;
        uint16_t expectedSw;
        size_t expectedCommands;
    } cases[] = {
        {"61xx fetched at once", true, 0, false, "00 B0 00 00 64", 100, 0x9000, 2},
        {"61xx in three pieces", true, 40, false, "00 B0 00 00 64", 100, 0x9000, 4},
        // Asking past the end: the last GET RESPONSE ends with 62 82, which stays.
        {"61xx keeps the real status word", true, 0, false, "00 B0 02 08 80", 80, 0x6282, 2},
        {"6Cxx asks again with the length named", false, 0, true, "00 A4 02 00 02 50 31 10", 6, 0x9000, 2},
    };
    connect();
    fixSize(reader, reader->apduLimit.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.t0 = c.t0;
        card.t0Piece = c.piece;
        card.wrongLe = c.wrongLe;
        selectOnCard();
        clearHistory();
        MW_APDU a;
        ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(hex(c.command))));
        ASSERT_EQ(ctl->sendApdu(a, true, true), 0);
        EXPECT_EQ(a.responseData.size(), c.expectedData);
        EXPECT_EQ((a.SW1 << 8) | a.SW2, c.expectedSw);
        EXPECT_EQ(card.commands.size(), c.expectedCommands);
        if (c.expectedData == 100) {
            EXPECT_EQ(a.responseData.toVector(), file(100));
        }
    }
}

TEST_F(TransmissionTest, EndlessGetResponseEndsWithANamedCode)
{
    connect();
    fixSize(reader, reader->apduLimit.size());
    card.t0 = true;
    card.endlessResponse = true;
    selectOnCard();
    clearHistory();
    MW_APDU a;
    ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(hex("00 B0 00 00 10"))));
    EXPECT_EQ(a.SW1, 0);
    EXPECT_EQ(ctl->sendApdu(a, true, true), MW_LIB_ERROR_RESPONSE_TOO_LONG);
    EXPECT_LT(card.commands.size(), 1000u);
    EXPECT_FALSE(reader->locked);
    EXPECT_EQ(ctl->getLockDepth(), 0);

    // The next answer is fetched as usual.
    card.endlessResponse = false;
    clearHistory();
    MW_APDU b;
    ASSERT_TRUE(b.setAPDU_vector(SecureVector<unsigned char>(hex("00 B0 00 00 64"))));
    ASSERT_EQ(ctl->sendApdu(b, true, true), 0);
    EXPECT_EQ(b.responseData.toVector(), file(100));
    EXPECT_EQ(card.commands.size(), 2u);
}

// The size grows in steps of 201 bytes as answers come close to it; the pair stored is the
// size the exchanges showed the reader carries (the exchange less the bytes it may take
// beyond its size) and the size being tried.
TEST_F(TransmissionTest, LearnedSizeGrowsAndIsStored)
{
    struct Case {
        const char* what;
        const char* entry;    // nullptr: none (a reader never seen)
        const char* command;  // sent with chaining off
        size_t commandData;   // UPDATE BINARY data when no command text
        unsigned long long expected;
        const char* stored;
    } cases[] = {
        {"small answer changes nothing", "200:401", "00 B0 00 00 96", 0, 401, "Test Reader=200:401\n"},
        {"answer of 230 bytes", nullptr, "00 B0 00 00 E6", 0, 401, "Test Reader=200:401\n"},
        {"answer of 300 bytes at 401", "200:401", "00 B0 00 00 00 01 2C", 0, 602, "Test Reader=E:294:602\n"},
        {"command as long as the size", "200:401", nullptr, 394, 602, "Test Reader=E:393:602\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
        if (c.entry) writeConf(std::string("Test Reader=") + c.entry + "\n");
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        selectOnCard();
        MW_APDU a = c.command ? MW_APDU() : updateCommand(c.commandData);
        if (c.command) {
            ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(hex(c.command))));
        }
        ASSERT_EQ(ctl->sendApdu(a, true, false), 0);
        EXPECT_EQ(a.SW1, 0x90);
        EXPECT_EQ(reader->apduLimit.size(), c.expected);
        EXPECT_EQ(conf(), c.stored);
    }
}

TEST_F(TransmissionTest, SizeShrinksOnceAndStaysFixedAcrossControllers)
{
    writeConf("Test Reader=E:401:602\n");  // grown from 401
    connect();
    EXPECT_EQ(ctl->failedApduSize(), 0);
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_EQ(ctl->failedApduSize(), MW_LIB_ERROR_GENERAL);  // fixed now
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    EXPECT_EQ(conf(), "Test Reader=E:401:401\n");

    // A later connection of the same reader model takes the fixed size.
    ctl = std::make_unique<MW_Controller>();
    reader->apduLimit = MW_ApduLimit();
    connect();
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_TRUE(reader->apduLimit.extended());
}

TEST_F(TransmissionTest, StoredSizeIsTakenAtConnection)
{
    struct Case {
        const char* entry;  // nullptr: no readers.conf
        unsigned long long size;
        bool fixed;
        bool extended;
        const char* after;
    } cases[] = {
        {nullptr, 200, false, false, "Test Reader=200:201\n"},
        // A size known to work and the one being tried: the connection tries the latter.
        {"Test Reader=200:401\n", 401, false, false, "Test Reader=200:401\n"},
        {"Test Reader=E:1004:1205\n", 1205, false, true, "Test Reader=E:1004:1205\n"},
        {"Test Reader=E:512:512\n", 512, true, true, "Test Reader=E:512:512\n"},
        // The bare extended entry is no final size: the reader keeps learning.
        {"Test Reader=E\n", 401, false, true, "Test Reader=E\n"},
        {"Test Reader=70000:70201\n", 200, false, false, "Test Reader=70000:70201\n"},
        // The smallest size a failure leaves, and one step being tried above it.
        {"Test Reader=100:100\n", 100, true, false, "Test Reader=100:100\n"},
        {"Test Reader=100:150\n", 150, false, false, "Test Reader=100:150\n"},
        {"Test Reader=200:602\n", 602, false, false, "Test Reader=200:602\n"},
        // Pairs this library never stores are learnt again from 200 (and replaced by the
        // first size learnt): sizes below its smallest, text without numbers, numbers
        // past the int range, a size to try more than two steps above the known one,
        // one below it.
        {"Test Reader=E:0:0\n", 200, false, false, "Test Reader=E:0:0\n"},
        {"Test Reader=E:5:5\n", 200, false, false, "Test Reader=E:5:5\n"},
        {"Test Reader=5:5\n", 200, false, false, "Test Reader=5:5\n"},
        {"Test Reader=E:64:64\n", 200, false, false, "Test Reader=E:64:64\n"},
        {"Test Reader=E:99:99\n", 200, false, false, "Test Reader=E:99:99\n"},
        {"Test Reader=E:abc:def\n", 200, false, false, "Test Reader=E:abc:def\n"},
        {"Test Reader=E:4294967297:4294967297\n", 200, false, false, "Test Reader=E:4294967297:4294967297\n"},
        {"Test Reader=-5:x\n", 200, false, false, "Test Reader=-5:x\n"},
        {"Test Reader=E:300:5000\n", 200, false, false, "Test Reader=E:300:5000\n"},
        {"Test Reader=200:603\n", 200, false, false, "Test Reader=200:603\n"},
        {"Test Reader=E:600:300\n", 200, false, false, "Test Reader=E:600:300\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "none");
        std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
        if (c.entry) writeConf(c.entry);
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        EXPECT_EQ(reader->apduLimit.size(), c.size);
        EXPECT_EQ(reader->apduLimit.fixed(), c.fixed);
        EXPECT_EQ(reader->apduLimit.extended(), c.extended);
        EXPECT_EQ(conf(), c.after);
    }
}

// Every process learns the reader's size again from the stored one: a size it learns
// that the settings hold already is not written again (each write replaces the file).
TEST_F(TransmissionTest, ASizeTheSettingsHoldIsNotWrittenAgain)
{
    const std::string path = kelvanor::paths::dataDir() + "/readers.conf";
    auto inode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    struct Case {
        const char* entry;
        const char* command;
        const char* after;
        bool written;
    } cases[] = {
        {"Test Reader=200:401\n", "00 B0 00 00 05", "Test Reader=200:401\n", false},
        {"Test Reader=E:401:602\n", "00 B0 00 00 00 01 2C", "Test Reader=E:401:602\n", false},
        // A short answer teaches nothing: the entry stays one to learn from, not a
        // size fixed without a failure (that stopped every later process learning).
        {"Test Reader=E:1205:1406\n", "00 B0 00 00 10", "Test Reader=E:1205:1406\n", false},
        {"Test Reader=200:401\n", "00 A4 02 0C 02 50 31", "Test Reader=200:401\n", false},
        {"Test Reader=E\n", "00 A4 02 0C 02 50 31", "Test Reader=E\n", false},
        {"Test Reader=70000:70201\n", "00 A4 02 0C 02 50 31", "Test Reader=70000:70201\n", false},
        {"Test Reader=70000:70201\n", "00 B0 00 00 E6", "Test Reader=200:401\n", true},
        {"Test Reader=E:0:0\n", "00 A4 02 0C 02 50 31", "Test Reader=E:0:0\n", false},
        {"Test Reader=E:0:0\n", "00 B0 00 00 E6", "Test Reader=200:401\n", true},
        {"Test Reader=E:300:5000\n", "00 B0 00 00 E6", "Test Reader=200:401\n", true},
        // Learnt further than the settings hold: written.
        {"Test Reader=200:201\n", "00 B0 00 00 E6", "Test Reader=201:401\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + c.command);
        std::remove(path.c_str());
        writeConf(c.entry);
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        const auto before = inode();
        ASSERT_NE(before, 0u);
        selectOnCard();
        MW_APDU a;
        ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(hex(c.command))));
        ASSERT_EQ(ctl->sendApdu(a, true, false), 0);
        EXPECT_EQ(a.SW1, 0x90);
        EXPECT_EQ(conf(), c.after);
        EXPECT_EQ(inode() != before, c.written);
    }
}

TEST_F(TransmissionTest, ReadChunksFollowTheCardsLimitAndShrink)
{
    connect();
    // The card refuses answers above 150 bytes with 67 00: the size being tried falls
    // to the one known to work (200), which is refused too, and then to 100, where the
    // read goes through in the same operation.
    card.maxResponse = 150;
    startSize(reader, "200:401");
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 0, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(out, file(600));
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_EQ(reader->apduLimit.size(), 100u);
    EXPECT_EQ(conf(), "Test Reader=100:100\n");
    // Nothing lower is tried.
    EXPECT_EQ(ctl->failedApduSize(MW_Controller::APDU_SIZE_SHOWN), MW_LIB_ERROR_GENERAL);
    card.maxResponse = 0;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 0, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(out, file(600));
}

// The size a connection starts at is the one being tried, which no answer has shown yet:
// a reader that cannot carry it fixes the size at the stored one that worked, and the read
// goes on at that size.
TEST_F(TransmissionTest, ASizeTriedFromTheConnectionThatFailsFallsToTheKnownOne)
{
    writeConf("Test Reader=200:401\n");
    reader = installReader(readerName, &card);
    ctl = std::make_unique<MW_Controller>();
    connect();
    ASSERT_EQ(reader->apduLimit.size(), 401u);
    card.maxResponse = 220;
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 0, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(out, file(600));
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_EQ(reader->apduLimit.size(), 200u);
    EXPECT_EQ(conf(), "Test Reader=200:200\n");
}

// Where a failure takes the reader's size: the size being tried falls to the one the
// reader has carried; a size that had worked is kept after a failure that may have other
// causes, and learnt again once (then only lowered) after one that shows the size.
TEST_F(TransmissionTest, AFailedSizeFallsToWhatTheReaderCarried)
{
    using F = MW_Controller::ApduSizeFailure;
    struct Row {
        const char* what;
        const char* entry;  // what the process starts from (nullptr: none)
        // Before the failure: "S" and "M" fail with a status word that shows the size or may
        // have other causes, a number reads that many bytes in one extended READ BINARY.
        std::vector<std::string> before;
        F why;
        long result;
        unsigned long long sizeAfter;
        bool fixedAfter;
        const char* stored;  // nullptr: nothing written since the entry
    } rows[] = {
        // One step from 200 that covered a long answer: not 201 below it, which no
        // answer showed.
        {"a size grown in one long step", nullptr, {"900"}, F::APDU_SIZE_MAYBE, 0, 200, true, "200:200"},
        {"the size being tried", "E:1000:1201", {}, F::APDU_SIZE_MAYBE, 0, 1000, true, "E:1000:1000"},
        // From the bare "E": stored as "E" the size would read back as one to learn.
        {"extended below 255", "E", {}, F::APDU_SIZE_MAYBE, 0, 200, true, "200:200"},
        {"a fixed size, the cause unsure", "E:1000:1000", {}, F::APDU_SIZE_MAYBE, MW_LIB_ERROR_GENERAL, 1000, true,
         nullptr},
        {"a fixed size the failure shows", "E:1000:1000", {}, F::APDU_SIZE_SHOWN, 0, 200, false, "200:201"},
        // Learnt again, grown to 1205 (994 carried) and fixed there by a failure: shown again,
        // it only goes lower.
        {"and once more", "E:1000:1000", {"S", "900", "1000", "M"}, F::APDU_SIZE_SHOWN, 0, 200, true, "200:200"},
        {"200 fixed", "200:200", {}, F::APDU_SIZE_SHOWN, 0, 100, true, "100:100"},
        {"200 still learning", nullptr, {}, F::APDU_SIZE_MAYBE, 0, 200, true, "200:200"},
        {"nothing below 100", "100:100", {}, F::APDU_SIZE_SHOWN, MW_LIB_ERROR_GENERAL, 100, true, nullptr},
    };
    card.apps[{}][0x5031] = file(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
        if (row.entry) writeConf(std::string("Test Reader=") + row.entry + "\n");
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        for (const std::string& step : row.before) {
            if (step == "S" || step == "M") {
                ASSERT_EQ(ctl->failedApduSize(step == "S" ? F::APDU_SIZE_SHOWN : F::APDU_SIZE_MAYBE), 0);
                continue;
            }
            selectOnCard();
            MW_APDU read(0x00, 0xB0, 0x00, 0x00, std::stol(step));
            read.setExtended(true);
            ASSERT_EQ(ctl->sendApdu(read), 0);
            ASSERT_EQ(read.SW1, 0x90);
        }
        const std::string before = conf();
        EXPECT_EQ(ctl->failedApduSize(row.why), row.result);
        EXPECT_EQ(reader->apduLimit.size(), row.sizeAfter);
        EXPECT_EQ(reader->apduLimit.fixed(), row.fixedAfter);
        EXPECT_EQ(conf(), row.stored ? std::string("Test Reader=") + row.stored + "\n" : before);
    }
}

// A reader whose buffer holds 500 bytes meets an extended READ BINARY of 600 bytes. A reader
// that cannot carry it (no answer, a transmission error or a reset) has its size lowered to
// the largest one carried below it (this process's exchanges less the few bytes an exchange
// takes beyond its size, or the stored size; 200 at the least) and fixed for this process. It
// is stored in doubt the first time, with the exchange that went unanswered and what this
// process carried, and final the second time, at what that process carried. A stored size
// that could take the exchange is contradicted by it: not fallen back to, and the count starts
// again. A card that went mute is not waited for; a card taken out changes nothing.
TEST_F(TransmissionTest, AnExchangeTheReaderCannotCarry)
{
    struct Row {
        const char* what;
        const char* entry;
        long carriedFirst;  // Le of a read that goes first (0: none)
        bool pinFirst;      // a PIN verified first
        int code;
        bool cardLeaves;
        long result;
        unsigned long long size;
        const char* stored;
    } rows[] = {
        {"no answer, the card stays", "E:401:602", 0, false, MW_READER_ERROR_NO_ANSWER, false,
         MW_LIB_ERROR_CARD_RESET, 401, "200:199 doubt unanswered=602 carried=200"},
        {"a transmission error, the card stays", "E:401:602", 0, false, MW_READER_ERROR_TRANSMIT, false,
         MW_LIB_ERROR_CARD_RESET, 401, "200:199 doubt unanswered=602 carried=200"},
        {"the reader resets the card", "E:401:602", 0, false, MW_READER_ERROR_CARD_RESET, false,
         MW_LIB_ERROR_CARD_RESET, 401, "200:199 doubt unanswered=602 carried=200"},
        {"no answer, the card went", "E:401:602", 0, false, MW_READER_ERROR_NO_ANSWER, true,
         MW_LIB_ERROR_CARD_REMOVED, 401, "200:199 doubt unanswered=602 carried=200"},
        {"no answer after a PIN, the card went", "E:401:602", 0, true, MW_READER_ERROR_NO_ANSWER, true,
         MW_LIB_ERROR_CARD_REMOVED, 401, "200:199 doubt unanswered=602 carried=200"},
        {"a fixed size it does not carry", "E:1004:1004", 0, false, MW_READER_ERROR_TRANSMIT, false,
         MW_LIB_ERROR_CARD_RESET, 200, "200:199 doubt unanswered=602 carried=200"},
        {"after 452 bytes carried", "E:1004:1205", 450, false, MW_READER_ERROR_TRANSMIT, false,
         MW_LIB_ERROR_CARD_RESET, 444, "E:444:443 doubt unanswered=602 carried=444"},
        // Final at the size the entry says was carried; what this process carried (nothing long)
        // is told with it.
        {"in doubt: the second time", "E:440:439 doubt unanswered=610 carried=440", 0, false,
         MW_READER_ERROR_TRANSMIT, false, MW_LIB_ERROR_CARD_RESET, 440, "E:440:440 final unanswered=602 carried=200"},
        {"in doubt, an older entry: the second time", "E:401:400", 0, false, MW_READER_ERROR_NO_ANSWER, false,
         MW_LIB_ERROR_CARD_RESET, 401, "E:401:401 final unanswered=602 carried=200"},
        {"in doubt, 452 bytes carried: the second time", "E:440:439 doubt unanswered=610 carried=440", 450, false,
         MW_READER_ERROR_TRANSMIT, false, MW_LIB_ERROR_CARD_RESET, 444, "E:444:444 final unanswered=602"},
        // Above the size it was lowered to, 452 bytes went: the fault had passed, its miss spent.
        {"in doubt, an older entry, after 452 bytes carried", "E:401:400", 450, false, MW_READER_ERROR_TRANSMIT,
         false, MW_LIB_ERROR_CARD_RESET, 444, "E:444:444 final unanswered=602"},
        // Sizes stored above the exchange: another reader's, a fault that passed.
        {"in doubt at a size that could take it", "E:1004:1003", 450, false, MW_READER_ERROR_TRANSMIT, false,
         MW_LIB_ERROR_CARD_RESET, 444, "E:444:443 doubt unanswered=602 carried=444"},
        {"final at a size that could take it", "E:900:900 final unanswered=1185", 0, false,
         MW_READER_ERROR_NO_ANSWER, false, MW_LIB_ERROR_CARD_RESET, 200, "200:199 doubt unanswered=602 carried=200"},
        {"the card taken out during the read", "E:401:602", 0, false, MW_READER_ERROR_TRANSMIT, true,
         MW_LIB_ERROR_CARD_REMOVED, 602, "E:401:602"},
        {"the card gone before the read", "E:401:602", 0, false, MW_READER_ERROR_CARD_REMOVED, true,
         MW_LIB_ERROR_CARD_REMOVED, 602, "E:401:602"},
    };
    card.pins[1] = {hex("31 32 33 34"), 3, 3, 0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        writeConf(std::string("Test Reader=") + row.entry + "\n");
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        selectOnCard();
        if (row.carriedFirst) {
            MW_APDU first(0x00, 0xB0, 0x00, 0x00, row.carriedFirst);
            first.setExtended(true);
            ASSERT_EQ(ctl->sendApdu(first), 0);
            ASSERT_EQ(first.SW1, 0x90);
        }
        if (row.pinFirst) {
            MW_APDU verify(0x00, 0x20, 0x00, 0x01);
            verify.setData(SecureVector<unsigned char>(hex("31 32 33 34")));
            ASSERT_EQ(ctl->sendApdu(verify), 0);
            ASSERT_EQ(verify.SW1, 0x90);
        }
        if (row.code == MW_READER_ERROR_CARD_REMOVED) {
            reader->removeCard();
        } else {
            reader->overflow = {500, row.code, row.cardLeaves};
        }
        MW_APDU a(0x00, 0xB0, 0x00, 0x00, 600L);
        a.setExtended(true);
        EXPECT_EQ(ctl->sendApdu(a), row.result);
        EXPECT_EQ(reader->apduLimit.size(), row.size);
        EXPECT_EQ(conf(), std::string("Test Reader=") + row.stored + "\n");
        EXPECT_FALSE(reader->locked);
        if (!reader->card) reader->insertCard(&card);
    }
}

// Processes one after another, each reading two files of 1200 bytes (and, in some rows, giving
// a PIN first), on a reader that gives no answer to an exchange past its limit (the card then
// goes, as a vpcd card that went mute). Whatever readers.conf holds, at most two processes
// lose their read; from then on no process meets the limit and the entry stays as it is, at
// a size near the reader's limit. A fault that passes instead (one long answer lost) heals:
// the entry ends without words.
TEST_F(TransmissionTest, AReadersLimitCostsTwoProcessesAtMost)
{
    // A card that takes extended lengths, as the card models' controllers do.
    struct ExtendedCardController : MW_CardController {
        using MW_CardController::MW_CardController;
        long getMaxApduSize(bool) override { return 65535; }
    };
    card.apps[{}][0x5032] = file(1200, 5);
    card.apps[{}][0x5033] = file(1200, 6);
    card.pins[1] = {hex("31 32 33 34"), 3, 3, 0};
    struct Row {
        const char* entry;  // nullptr: none
        size_t limit;       // 0: none, one answer over 1000 bytes lost in the first process
        bool pinFirst;
        // The size left: within one step of growth below the limit. (With the PIN given before
        // every read, a size in doubt grows no further than what was carried: it stays there.)
        unsigned long long atLeast;
    } rows[] = {
        {nullptr, 1100, false, 891},
        {"E:1607:1808", 1100, false, 891},
        {"E:1000:1201", 1100, false, 891},
        {"E:1004:1205", 1100, false, 891},
        {"E:1004:1205", 1100, true, 200},
        {"E:1000:1201", 600, false, 391},
        {"E:65000:65001", 600, false, 391},
        {"E:2000:2000", 600, false, 391},
        {"E:1100:1100", 600, false, 391},
        {"E:2000:1999", 600, false, 391},
        {"E:1000:999", 600, false, 391},
        {"E:65000:64999", 600, false, 391},
        {"E:998:997 doubt unanswered=1185", 600, false, 391},
        {"E:998:998 final unanswered=1185", 600, true, 200},
        {"E:4799:4799", 600, true, 200},
        {"E:1607:1808", 0, false, 1004},
        {"E:2000:1999", 0, false, 1004},
    };
    for (const Row& row : rows) {
        const std::string what = std::string(row.entry ? row.entry : "no entry") + ", limit " +
                                 std::to_string(row.limit) + (row.pinFirst ? ", a PIN first" : "");
        SCOPED_TRACE(what);
        std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
        if (row.entry) writeConf(std::string("Test Reader=") + row.entry + "\n");
        int paid = 0;
        std::string left;
        for (int p = 0; p < 10; ++p) {
            SCOPED_TRACE("process " + std::to_string(p + 1) + ", readers.conf " + conf());
            reader = installReader(readerName, &card);
            if (row.limit) reader->overflow = {row.limit, MW_READER_ERROR_NO_ANSWER, true};
            ctl = std::make_unique<MW_Controller>();
            connect();
            ctl->setCardController(std::make_unique<ExtendedCardController>(ctl.get(), CardProfile(), true));
            if (row.pinFirst) {
                MW_APDU verify(0x00, 0x20, 0x00, 0x01);
                verify.setData(SecureVector<unsigned char>(hex("31 32 33 34")));
                ASSERT_EQ(ctl->sendApdu(verify), 0);
            }
            if (!row.limit && p == 0) {
                reader->overflow = {1000, MW_READER_ERROR_NO_ANSWER, true};
            }
            bool lost = false;
            for (uint8_t seed : {5, 6}) {
                std::vector<uint8_t> out;
                const long r = ctl->read(out, {}, {0x50, static_cast<uint8_t>(0x2D + seed)}, 0, 0, nullptr, false,
                                         true, MW_Controller::READ_MODE_CACHE, {});
                lost = lost || r != 0 || out != file(1200, seed);
            }
            paid += lost;
            // The last three: nothing lost, no limit met, the entry as it was.
            if (p >= 7) {
                EXPECT_FALSE(lost);
                EXPECT_EQ(reader->overflows, 0) << "met the reader's limit";
                EXPECT_EQ(conf(), left) << "the entry moved";
            }
            left = conf();
            if (!reader->card) reader->insertCard(&card);
        }
        EXPECT_LE(paid, row.limit ? 2 : 1);
        std::string text;
        ASSERT_TRUE(MW_Settings::getReaderApduText(readerName.c_str(), text));
        const MW_ApduLimit::Entry e = MW_ApduLimit::parse(text);
        std::printf("%s: %d lost, readers.conf %s", what.c_str(), paid, left.c_str());
        // Within a step of growth below the reader's limit.
        EXPECT_GE(e.known, row.atLeast) << left;
        if (!row.limit) EXPECT_EQ(e.stage, MW_ApduLimit::Stage::Learning) << left;
    }
}

// A size in doubt grows with the answers while nothing is lost if it fails; once a PIN was
// given to the card it goes back to what the exchanges showed, and grows no more.
TEST_F(TransmissionTest, ASizeInDoubtGrowsOnlyBeforeAPin)
{
    card.pins[1] = {hex("31 32 33 34"), 3, 3, 0};
    writeConf("Test Reader=E:401:400\n");
    reader = installReader(readerName, &card);
    ctl = std::make_unique<MW_Controller>();
    connect();
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    EXPECT_FALSE(reader->apduLimit.fixed());
    selectOnCard();
    MW_APDU read(0x00, 0xB0, 0x00, 0x00, 390L);
    read.setExtended(true);
    ASSERT_EQ(ctl->sendApdu(read), 0);
    EXPECT_EQ(reader->apduLimit.size(), 602u);
    MW_APDU verify(0x00, 0x20, 0x00, 0x01);
    verify.setData(SecureVector<unsigned char>(hex("31 32 33 34")));
    ASSERT_EQ(ctl->sendApdu(verify), 0);
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    MW_APDU again(0x00, 0xB0, 0x00, 0x00, 395L);
    again.setExtended(true);
    ASSERT_EQ(ctl->sendApdu(again), 0);
    EXPECT_EQ(reader->apduLimit.size(), 401u);
}

// A failure of an exchange no larger than the reader has carried, or than a short APDU (which
// every reader carries), is no fault of its size: a lost answer, a card pulled and put back.
TEST_F(TransmissionTest, ASmallExchangeThatFailsKeepsTheSize)
{
    struct Row {
        const char* what;
        bool readFirst;  // a read of the whole file first: the process has carried 600 bytes
        Fault fault;
        long length;
    } rows[] = {
        {"a short read, dropped", false, Fault::Drop, 16},
        {"a short read, reset", false, Fault::Reset, 16},
        {"the longest short read, dropped", false, Fault::Drop, 256},
        {"a read below what was carried, dropped", true, Fault::Drop, 500},
        {"a read as long as what was carried, dropped", true, Fault::Drop, 600},
        {"a read below what was carried, reset", true, Fault::Reset, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
        writeConf("Test Reader=E:1004:1205\n");
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect();
        selectOnCard();
        if (row.readFirst) {
            MW_APDU whole(0x00, 0xB0, 0x00, 0x00, 600L);
            whole.setExtended(true);
            ASSERT_EQ(ctl->sendApdu(whole), 0);
            ASSERT_EQ(whole.SW1, 0x90);
        }
        const unsigned long long size = reader->apduLimit.size();
        const std::string stored = conf();
        reader->faults = {row.fault};
        MW_APDU a(0x00, 0xB0, 0x00, 0x00, row.length);
        if (row.length > 256) a.setExtended(true);
        EXPECT_NE(ctl->sendApdu(a), 0);
        EXPECT_EQ(reader->apduLimit.size(), size);
        EXPECT_FALSE(reader->apduLimit.fixed());
        EXPECT_EQ(conf(), stored);
    }
}

TEST_F(TransmissionTest, ResetMidCommandIsRetransmittedUnderTheLock)
{
    connect();
    clearHistory();
    reader->faults = {Fault::None, Fault::Reset};  // the select passes, the read meets a reset
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 10, 20, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    const bytes whole = file(600);
    EXPECT_EQ(out, bytes(whole.begin() + 10, whole.begin() + 30));
    EXPECT_FALSE(reader->apduLimit.fixed());  // a reset at a short exchange is no fault of the size
    for (bool locked : reader->lockedAtSend) EXPECT_TRUE(locked);
    EXPECT_FALSE(reader->locked);
    EXPECT_EQ(ctl->getLockDepth(), 0);
    EXPECT_EQ(ctl->retransmitCount, 0);
}

TEST_F(TransmissionTest, ThreeFailuresGiveUpWithTheLockReleased)
{
    connect();
    ASSERT_EQ(ctl->select(hex("5031"), nullptr, {}, false), 0);
    clearHistory();
    card.failNext = {0x6982, 0x6982, 0x6982};
    std::vector<uint8_t> out;
    EXPECT_EQ(ctl->read(out, {}, hex("5031"), 0, 10, nullptr, false, false, MW_Controller::READ_MODE_CARD, {}),
              MW_LIB_ERROR_NOT_SUPPORTED);  // the generic card has no tagged read
    EXPECT_EQ(ctl->read(out, {}, hex("5031"), 0, 10, nullptr, false, false, MW_Controller::READ_MODE_CACHE, {}),
              MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
    // Three attempts, each answered with the failure.
    EXPECT_TRUE(card.failNext.empty());
    EXPECT_EQ(card.commands.size(), 3u);
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_FALSE(reader->locked);
    EXPECT_EQ(ctl->getLockDepth(), 0);
    EXPECT_EQ(ctl->retransmitCount, 0);
}

TEST_F(TransmissionTest, TransactionIsCountedInSharedModeOnly)
{
    connect(true);
    ASSERT_EQ(ctl->lockReader(), 0);
    // Two commands of one operation (as MSE SET and PSO) under the caller's lock.
    MW_APDU a(0x00, 0xA4, 0x00, 0x0C);
    a.setData(SecureVector<unsigned char>(hex("3F00")));
    ASSERT_EQ(ctl->sendApdu(a), 0);
    EXPECT_TRUE(reader->locked);
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 4, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_TRUE(reader->locked);
    EXPECT_EQ(reader->unlocks, 0);
    ASSERT_EQ(ctl->unlockReader(), 0);
    EXPECT_FALSE(reader->locked);
    EXPECT_EQ(reader->unlocks, 1);

    // Exclusive mode never asks the reader for a transaction.
    ctl = std::make_unique<MW_Controller>();
    reader = installReader(readerName, &card);
    connect(false);
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 4, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(reader->locks + reader->unlocks, 0);
}

TEST_F(TransmissionTest, CardRemovalGivesTheRemovalCode)
{
    connect();
    reader->removeCard();
    std::vector<uint8_t> out;
    EXPECT_EQ(ctl->read(out, {}, hex("5031"), 0, 4, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}),
              MW_LIB_ERROR_CARD_REMOVED);
    MW_APDU a(0x00, 0xB0, 0x00, 0x00, 4L);
    EXPECT_EQ(ctl->sendApdu(a), MW_LIB_ERROR_CARD_REMOVED);
    EXPECT_EQ(ctl->state(false), MW_LIB_ERROR_NO_CARD);
    EXPECT_EQ(ctl->getCardController(), nullptr);
    EXPECT_EQ(ctl->read(out, {}, hex("5031"), 0, 4, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}),
              MW_LIB_ERROR_NO_CARD);
    reader->insertCard(&card);
    EXPECT_EQ(ctl->state(false), 0);
    EXPECT_EQ(ctl->read(out, {}, hex("5031"), 0, 4, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
}

TEST_F(TransmissionTest, SecureChannelWrapsAndReservesRoom)
{
    connect();
    fixSize(reader, 1000);
    const unsigned long plain = ctl->getMaxApduSize(false);
    ChannelCardController* cc = openChannel();
    ASSERT_NE(ctl->getSecureState(), 0);
    EXPECT_EQ(ctl->getMaxApduSize(false), plain - 32);
    clearHistory();
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 8, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    const bytes whole = file(600);
    EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + 8));
    for (const bytes& c : reader->sent) EXPECT_EQ(c[0] & 0x0C, 0x0C) << toHex(c);
    (void)cc;
}

TEST_F(TransmissionTest, SecureChannelFailsClosed)
{
    connect();
    fixSize(reader, reader->apduLimit.size());
    ChannelCardController* cc = openChannel();

    // A success that does not come protected is no success.
    reader->plainAnswerNext = true;
    MW_APDU a(0x00, 0xA4, 0x00, 0x0C);
    a.setData(SecureVector<unsigned char>(hex("3F00")));
    EXPECT_EQ(ctl->sendApdu(a), MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
    EXPECT_NE(a.SW1, 0x90);

    // The channel breaks and cannot be opened again: the command that needed it
    // (here a VERIFY) never reaches the card in plain.
    cc->failOpen = true;
    EXPECT_NE(ctl->restoreSecureConnection(), 0);
    EXPECT_EQ(ctl->getSecureState(), 0);
    expectVerifyHeldBack();

    // An operation retries by restoring the channel, which still fails: nothing goes out.
    std::vector<uint8_t> out;
    EXPECT_NE(ctl->read(out, {}, hex("5031"), 0, 8, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_TRUE(reader->sent.empty());

    // Back once the channel opens again.
    cc->failOpen = false;
    ASSERT_EQ(ctl->restoreSecureConnection(), 0);
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 8, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(out.size(), 8u);
}

TEST_F(TransmissionTest, AnswerFailingItsCheckCostsOneRestoreNotTheCard)
{
    connect();
    fixSize(reader, reader->apduLimit.size());
    ChannelCardController* cc = openChannel();
    ASSERT_EQ(cc->opens, 1);

    // The answer fails its check: the session is gone, its status word unused.
    reader->brokenAnswerNext = true;
    MW_APDU a(0x00, 0xA4, 0x00, 0x0C);
    a.setData(SecureVector<unsigned char>(hex("3F00")));
    EXPECT_EQ(ctl->sendApdu(a), MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
    EXPECT_EQ(a.SW1, 0);
    EXPECT_TRUE(cc->sessionWiped);

    // A command on its own is refused, and never sent in clear.
    expectVerifyHeldBack();

    // The next operation restores the channel once and goes on over it.
    std::vector<uint8_t> out;
    ASSERT_EQ(ctl->read(out, {}, hex("5031"), 0, 8, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {}), 0);
    const bytes whole = file(600);
    EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + 8));
    EXPECT_EQ(cc->opens, 2);
    EXPECT_NE(ctl->getSecureState(), 0);
    ASSERT_FALSE(reader->sent.empty());
    for (const bytes& c : reader->sent) EXPECT_EQ(c[0] & 0x0C, 0x0C) << toHex(c);
    EXPECT_EQ(ctl->retransmitCount, 0);
    EXPECT_FALSE(reader->locked);
}

}  // namespace
}  // namespace ctltest
