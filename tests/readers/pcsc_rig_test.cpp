// The PC/SC reader against a real pcscd with the virtual reader and virtual
// cards: listing, presence, resets, sharing, extended APDUs and the learned
// APDU sizes in readers.conf.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/errors.h"
#include "Controller/controller.h"
#include "Reader/readerpcsc.h"
#include "apdu.h"
#include "factory.h"
#include "paths/paths.h"
#include "settings.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Two neighbouring ports give two separate reader slots. The first holds a card whose ATR matches
// a known profile, the second a card whose ATR matches none, so filtered and unfiltered results
// can be told apart.
constexpr uint16_t kTovuPort = vcard::kFirstVpcdPort;
constexpr uint16_t kUnknownPort = vcard::kFirstVpcdPort + 1;

Bytes toBytes(const vcard::Bytes& b)
{
    return Bytes(b.begin(), b.end());
}

SecureVector<unsigned char> secure(const Bytes& b)
{
    SecureVector<unsigned char> out;
    for (unsigned char c : b) out.push_back(c);
    return out;
}

class PcscRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kelvanor-pcscrig-XXXXXX";
        root = mkdtemp(tmpl);
        kelvanor::paths::setRoot(root);
        // The root has to be set before this, because dataDir() is built from it.
        ASSERT_EQ(system(("mkdir -p '" + kelvanor::paths::dataDir() + "'").c_str()), 0);
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
    }
    static void TearDownTestSuite()
    {
        kelvanor::paths::setRoot("");
        {
            // With an error code passed in, a failed removal cannot throw out of the teardown.
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    void SetUp() override
    {
        // The names are looked up by port at run time, since pcscd numbers the readers itself.
        tovuReader = rig::readerForPort(kTovuPort);
        unknownReader = rig::readerForPort(kUnknownPort);
        // A file big enough for extended reads and writes.
        tovu.fs().addEF("3F00/2F10", vcard::Bytes(1024, 0x00));
        tovuLink = std::make_unique<vcard::VpcdLink>(tovu, kTovuPort);
        unknownLink = std::make_unique<vcard::VpcdLink>(unknown, kUnknownPort);
        tovuLink->start();
        unknownLink->start();
        // There are two stages to wait for: the card being powered up through the link, then pcscd
        // reporting it as present. A test that began after the first alone could still find an
        // empty reader.
        ASSERT_TRUE(tovuLink->waitForPowerUp(20s));
        ASSERT_TRUE(unknownLink->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(tovuReader, true, 10s));
        ASSERT_TRUE(rig::waitForCard(unknownReader, true, 10s));
    }
    void TearDown() override
    {
        tovuLink->stop();
        unknownLink->stop();
        // Waits until pcscd has seen the cards go; otherwise the next SetUp could take the old
        // card's presence for that of its new one. The results are not checked, so a timeout here
        // does not fail the test.
        rig::waitForCard(tovuReader, false, 10s);
        rig::waitForCard(unknownReader, false, 10s);
    }
    // A reader object of its own, bound to `name`.
    static std::unique_ptr<MW_ReaderPCSC> bound(const std::string& name)
    {
        auto r = std::make_unique<MW_ReaderPCSC>();
        EXPECT_EQ(r->init(name), 0);
        return r;
    }
    static int stateOf(MW_Reader& r)
    {
        int flags = 0;
        EXPECT_EQ(r.state(flags, 100), 0);
        return flags;
    }
    // Builds 00 A4 00 0C 02 3F 00, which selects the master file by its identifier; P2 0C asks for
    // no data back. Tests build a new one for each send because the card's status is written into
    // the APDU itself.
    static MW_APDU selectMF()
    {
        SecureVector<unsigned char> fid;
        fid.push_back(0x3F);
        fid.push_back(0x00);
        return MW_APDU(0x00, 0xA4, 0x00, 0x0C, fid);
    }

    static std::string root;
    std::string tovuReader, unknownReader;
    // Declared before the links that use them: members are destroyed in reverse order, so the
    // links go first.
    vcard::VirtualCard tovu{"KELVANOR_TOVU"};
    vcard::VirtualCard unknown{"UNKNOWN"};
    std::unique_ptr<vcard::VpcdLink> tovuLink, unknownLink;
};
std::string PcscRigTest::root;

TEST_F(PcscRigTest, ListingWithAndWithoutTheSupportedFilter)
{
    auto all = MW_Factory::getReadersList(false, true);
    ASSERT_EQ(all.count(tovuReader), 1u);
    ASSERT_EQ(all.count(unknownReader), 1u);
    // The ATRs are the ones pcscd reports and the emulator plays.
    EXPECT_EQ(all[tovuReader], toBytes(rig::readerAtr(tovuReader)));
    EXPECT_EQ(all[tovuReader], toBytes(vcard::VirtualCard::modelAtr("KELVANOR_TOVU")));
    EXPECT_EQ(all[unknownReader], toBytes(rig::readerAtr(unknownReader)));
    // Every reader pcscd lists is there, empty ones too.
    for (const std::string& name : rig::listReaders()) EXPECT_EQ(all.count(name), 1u) << name;

    auto supported = MW_Factory::getReadersList(true, false);
    EXPECT_EQ(supported.count(tovuReader), 1u);
    EXPECT_EQ(supported.count(unknownReader), 0u);
    // The second argument lifts the supported-only filter: with both true, as many readers come
    // back as with no filter.
    EXPECT_EQ(MW_Factory::getReadersList(true, true).size(), all.size());

    auto names = MW_Factory::getReadersList(true);
    ASSERT_FALSE(names.empty());
    // Sorted when walked backwards, which means the names come in descending order.
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));

    auto tovuObj = bound(tovuReader);
    auto unknownObj = bound(unknownReader);
    EXPECT_EQ(stateOf(*tovuObj), MW_READER_STATE_CARD);
    // A card is in this reader, as SetUp waited for it, but state() counts only cards whose ATR
    // matches a profile.
    EXPECT_EQ(stateOf(*unknownObj), MW_READER_STATE_NO_CARD);
    MW_ReaderPCSC stranger;
    EXPECT_EQ(stranger.init("No Such Reader 00"), MW_READER_ERROR_NOT_IN_LIST);
    EXPECT_EQ(stranger.getReaderName(), "");
}

TEST_F(PcscRigTest, InsertionAndRemovalAreSeen)
{
    auto reader = bound(tovuReader);
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    Bytes atr;
    ASSERT_EQ(reader->getCardATR(atr), 0);
    EXPECT_EQ(atr, toBytes(tovu.atr()));

    tovu.remove();
    ASSERT_TRUE(tovuLink->waitForDisconnect(10s));
    ASSERT_TRUE(rig::waitForCard(tovuReader, false, 10s));
    MW_APDU apdu = selectMF();
    // The reader still holds its connection to the card that left, so the command must fail; which
    // error it gives is left open.
    EXPECT_NE(reader->sendAPDU(apdu), 0);
    EXPECT_EQ(stateOf(*reader), MW_READER_STATE_NO_CARD);
    EXPECT_EQ(MW_Factory::getReadersList(true, false).count(tovuReader), 0u);
    EXPECT_TRUE(MW_Factory::getReadersList(false, true)[tovuReader].empty());
    EXPECT_EQ(reader->getCardATR(atr), MW_READER_ERROR_NO_CARD);

    tovu.insert();
    ASSERT_TRUE(tovuLink->waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(tovuReader, true, 10s));
    EXPECT_EQ(stateOf(*reader), MW_READER_STATE_CARD);
    // The old connection belonged to the removed card, so a new one is made before anything is
    // sent.
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    apdu = selectMF();
    ASSERT_EQ(reader->sendAPDU(apdu), 0);
    EXPECT_EQ((apdu.SW1 << 8) | apdu.SW2, 0x9000);
}

TEST_F(PcscRigTest, ResetInTheMiddleOfASession)
{
    auto reader = bound(tovuReader);
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    MW_APDU apdu = selectMF();
    ASSERT_EQ(reader->sendAPDU(apdu), 0);

    // Another client resets the card.
    rig::Connection other;
    ASSERT_EQ(other.connect(tovuReader), SCARD_S_SUCCESS);
    // PC/SC tells every other handle of a reset on its next call, which is how the reader under
    // test learns of it.
    ASSERT_EQ(other.reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);

    // Cleared before the refused command, so the single history entry checked below shows that the
    // refused one never reached the card and the later one reached it once.
    tovu.clearHistory();
    apdu = selectMF();
    EXPECT_EQ(reader->sendAPDU(apdu), MW_READER_ERROR_CARD_RESET);
    EXPECT_FALSE(reader->isLocked());
    // The reader does not repeat the command itself; the next one goes through.
    apdu = selectMF();
    ASSERT_EQ(reader->sendAPDU(apdu), 0);
    EXPECT_EQ((apdu.SW1 << 8) | apdu.SW2, 0x9000);
    ASSERT_EQ(tovu.history().size(), 1u);
    EXPECT_EQ(tovu.history()[0].command, vcard::hex("00 A4 00 0C 02 3F 00"));

    // A transaction survives normal use and ends cleanly.
    ASSERT_EQ(reader->lock(), 0);
    EXPECT_TRUE(reader->isLocked());
    apdu = selectMF();
    EXPECT_EQ(reader->sendAPDU(apdu), 0);
    EXPECT_EQ(reader->unlock(), 0);
    EXPECT_FALSE(reader->isLocked());
}

TEST_F(PcscRigTest, ExclusiveConnectionRefusedWhileAnotherHolderHasTheCard)
{
    rig::Connection other;
    ASSERT_EQ(other.connect(tovuReader, SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    auto reader = bound(tovuReader);
    // The second argument of initCard chooses sharing: false asks for exclusive access, refused
    // here with the "no card" error, while true joins the other holder.
    EXPECT_EQ(reader->initCard(nullptr, false, nullptr), MW_READER_ERROR_NO_CARD);
    EXPECT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    other.disconnect();

    // Once we hold it exclusively, nobody else gets in; a second initCard lets
    // go of the first connection.
    ASSERT_EQ(reader->initCard(nullptr, false, nullptr), 0);
    rig::Connection third;
    EXPECT_EQ(third.connect(tovuReader, SCARD_SHARE_SHARED), SCARD_E_SHARING_VIOLATION);
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    EXPECT_EQ(third.connect(tovuReader, SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    third.disconnect();
    reader.reset();  // the destructor disconnects
    // Exclusive access is granted only when no other connection is left, so this shows that the
    // destructor released its own.
    EXPECT_EQ(third.connect(tovuReader, SCARD_SHARE_EXCLUSIVE), SCARD_S_SUCCESS);
}

TEST_F(PcscRigTest, ExtendedApduRoundTrip)
{
    auto reader = bound(tovuReader);
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    Bytes data(300);
    // The pattern repeats only after 256 bytes, so lost or shifted bytes show up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);

    // The update and the read below carry only offset 0 and no file identifier, so they act on the
    // file selected here.
    MW_APDU select(0x00, 0xA4, 0x00, 0x0C, secure({0x2F, 0x10}));
    ASSERT_EQ(reader->sendAPDU(select), 0);
    ASSERT_EQ((select.SW1 << 8) | select.SW2, 0x9000);

    tovu.clearHistory();
    MW_APDU update(0x00, 0xD6, 0x00, 0x00, secure(data));
    ASSERT_EQ(reader->sendAPDU(update), 0);
    EXPECT_EQ((update.SW1 << 8) | update.SW2, 0x9000);
    ASSERT_EQ(tovu.history().size(), 1u);
    const vcard::Bytes sent = tovu.history()[0].command;
    // Four header bytes and a three-byte Lc make 7. A short Lc ends at 255, so 300 bytes need the
    // extended form, where 01 2C is 300.
    ASSERT_EQ(sent.size(), 7u + 300u);  // extended Lc: 00 01 2C
    EXPECT_EQ(vcard::Bytes(sent.begin(), sent.begin() + 7), vcard::hex("00 D6 00 00 00 01 2C"));
    EXPECT_EQ(Bytes(sent.begin() + 7, sent.end()), data);

    MW_APDU read(0x00, 0xB0, 0x00, 0x00, 300L);
    ASSERT_EQ(reader->sendAPDU(read), 0);
    EXPECT_EQ((read.SW1 << 8) | read.SW2, 0x9000);
    EXPECT_EQ(Bytes(read.responseData.begin(), read.responseData.end()), data);
    vcard::Bytes stored(data.begin(), data.end());
    // The file was made with 1024 zero bytes and only the first 300 were written, so the other 724
    // must still be zero.
    stored.resize(1024, 0x00);
    EXPECT_EQ(tovu.fs().find("3F00/2F10")->data, stored);
}

// Gives an empty string when the file does not exist.
std::string readConf()
{
    std::ifstream in(kelvanor::paths::dataDir() + "/readers.conf");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(PcscRigTest, LearnedApduSizesSurviveARestart)
{
    // Sizes are kept under the reader name without its last word, so "ACME Reader 00 01" would be
    // stored as "ACME Reader 00".
    const std::string key = tovuReader.substr(0, tovuReader.rfind(' '));
    // Earlier tests share this data folder, and an entry they left would spoil the check for the
    // starting sizes.
    std::remove((kelvanor::paths::dataDir() + "/readers.conf").c_str());
    MW_Factory::getReadersList(false, true);
    {
        MW_Controller controller;
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(controller.create(tovuReader, type, true, nullptr), 0);
        EXPECT_EQ(type, CardProfile::KELVANOR_TOVU);
        // Creating the controller already stores the starting pair, written as max:next, before
        // any command of the test is sent.
        EXPECT_EQ(readConf(), key + "=200:201\n");
        // Exchanges that go through teach the controller a larger size, which it
        // stores for the reader model.
        MW_APDU read(0x00, 0xB0, 0x00, 0x00, 300L);
        MW_APDU select(0x00, 0xA4, 0x00, 0x0C, secure({0x2F, 0x10}));
        ASSERT_EQ(controller.sendApdu(select), 0);
        ASSERT_EQ(controller.sendApdu(read), 0);
        EXPECT_EQ(read.responseData.size(), 300u);
        EXPECT_NE(readConf(), key + "=200:201\n");
    }
    // Neither -1 can pass the range checks below, so both values must really have been read.
    int max = -1, next = -1;
    ASSERT_EQ(MW_Settings::getReaderMaxAPDUSize(tovuReader.c_str(), max, next), 0);
    ASSERT_GE(max, 200);
    EXPECT_GT(next, 201);
    ASSERT_LT(max, 65536);
    // A new controller (as after a restart) starts from what was learned: the size that
    // was being tried, or the fixed one.
    MW_Controller again;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(again.create(tovuReader, type, true, nullptr), 0);
    // For example, a stored 300:301 starts at 301, extended and still being tried, while 300:300
    // starts at 300 and is fixed.
    EXPECT_EQ(again.getReader()->apduLimit.size(), static_cast<unsigned long long>(max >= next ? max : next));
    EXPECT_EQ(again.getReader()->apduLimit.extended(), max > 255);
    EXPECT_EQ(again.getReader()->apduLimit.fixed(), max >= next);
}

}  // namespace
