// The reader factory: driver registration, the merged reader list, reader
// objects per name and the choice of the card controller.
#include <gtest/gtest.h>

#include <thread>

#include "CardController/cardcontroller.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "Reader/readerpcsc.h"
#include "factory.h"
#include "fake_reader.h"
#include "testkit.h"

namespace {

constexpr int kKindA = 0x10;  // two scripted driver kinds, listed after PC/SC and token slots
constexpr int kKindB = 0x20;

// The choice test expects this ATR to match KELVANOR_TOVU and kSarvAtr to match KELVANOR_SARV.
// kOtherAtr matches no known card there and gets the generic controller.
const std::vector<unsigned char> kTovuAtr = {0x3B, 0xD7, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3,
                                             0x5A, 0x4F, 0x4C, 0x54, 0x43, 0x42, 0x31, 0x3F};
const std::vector<unsigned char> kSarvAtr = {0x3B, 0xDC, 0x18, 0xFF, 0x8F, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
                                             0xC8, 0x21, 0x1A, 0x66, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
const std::vector<unsigned char> kOtherAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};

// Each call returns a new reader that lists and reports as kind A; its name stays empty until
// init() runs.
std::shared_ptr<MW_Reader> makeA()
{
    return std::make_shared<ScriptedReader>(kKindA);
}
std::shared_ptr<MW_Reader> makeB()
{
    return std::make_shared<ScriptedReader>(kKindB);
}

class FactoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Keep the PC/SC driver away from any pcscd that may be running.
        MW_ReaderPCSC::setLibraryPath("/nonexistent/libpcsclite.so.1");
        testkit::useFreshRoot("kelvanor-factory");  // no data directory: no settings file
    }
    void SetUp() override
    {
        // The factory keeps its drivers in static state that outlives a test, so it is emptied
        // before and after each one.
        MW_Factory::clearDriver();
        // The listings are static too, so entries set by the test that ran before would still be
        // there.
        ScriptedReader::listing(kKindA).clear();
        ScriptedReader::listing(kKindB).clear();
    }
    void TearDown() override { MW_Factory::clearDriver(); }
    // Kind A goes in before kind B, and the duplicate-name test depends on that order. Listings
    // may be filled after this call, because ScriptedReader reads them anew each time it is asked.
    void addScripted()
    {
        MW_Factory::addDriverObject(kKindA, std::make_unique<ScriptedReader>(kKindA), makeA);
        MW_Factory::addDriverObject(kKindB, std::make_unique<ScriptedReader>(kKindB), makeB);
    }
};

TEST_F(FactoryTest, AddDriverMasks)
{
    // A mask is accepted when it holds bit 1 or bit 4, even beside other bits: 3 is 1 plus 2 and
    // 0x41 is 0x40 plus 1, and both give 0. Masks 2 and 8 have neither bit and give the general
    // error, as does 0.
    struct Case {
        int mask;
        long result;
    } cases[] = {{0, MW_LIB_ERROR_GENERAL},
                 {2, MW_LIB_ERROR_GENERAL},
                 {8, MW_LIB_ERROR_GENERAL},
                 {1, 0},
                 {4, 0},
                 {5, 0},
                 {3, 0},
                 {0x41, 0}};
    for (const Case& c : cases) {
        MW_Factory::clearDriver();
        EXPECT_EQ(MW_Factory::addDriver(c.mask), c.result) << c.mask;
    }
    // Without a PC/SC library the driver is registered and lists nothing.
    MW_Factory::clearDriver();
    EXPECT_EQ(MW_Factory::addDriver(1), 0);
    // Registering the same driver a second time is not an error.
    EXPECT_EQ(MW_Factory::addDriver(1), 0);
    EXPECT_TRUE(MW_Factory::getReadersList(false, true).empty());
}

TEST_F(FactoryTest, ListingCreatesOneObjectPerName)
{
    // With no driver registered there is nothing to list, and a name that was not listed has no
    // reader object.
    EXPECT_TRUE(MW_Factory::getReadersList(false, true).empty());
    EXPECT_EQ(MW_Factory::createReader("L1 Reader A"), nullptr);

    addScripted();
    ScriptedReader::listing(kKindA) = {{"L1 Reader A", kTovuAtr}, {"L1 Shared", kTovuAtr}};
    ScriptedReader::listing(kKindB) = {{"L1 Reader B", kOtherAtr}, {"L1 Shared", kOtherAtr}};
    auto all = MW_Factory::getReadersList(false, true);
    // Four entries but three names, since "L1 Shared" is in both listings.
    ASSERT_EQ(all.size(), 3u);
    // A name listed by two drivers keeps the first driver's ATR and object.
    EXPECT_EQ(all["L1 Shared"], kTovuAtr);
    MW_Reader* shared = MW_Factory::createReader("L1 Shared");
    ASSERT_NE(shared, nullptr);
    // The cast holds because makeA and makeB both build ScriptedReader objects; kind_ then tells
    // which driver made this one.
    EXPECT_EQ(static_cast<ScriptedReader*>(shared)->kind_, kKindA);

    // The same object on every call, also after the reader has gone.
    MW_Reader* a = MW_Factory::createReader("L1 Reader A");
    ScriptedReader::listing(kKindA).clear();
    EXPECT_EQ(MW_Factory::getReadersList(false, true).count("L1 Reader A"), 0u);
    EXPECT_EQ(MW_Factory::createReader("L1 Reader A"), a);
}

TEST_F(FactoryTest, SupportedFilterAndNameOrder)
{
    addScripted();
    ScriptedReader::listing(kKindA) = {{"L2 B", kTovuAtr}, {"L2 A", kSarvAtr}};
    ScriptedReader::listing(kKindB) = {{"L2 C", kTovuAtr}, {"L2 Unknown", kOtherAtr}};
    // Names come back in descending order across both drivers, so "L2 C" of kind B precedes "L2 B"
    // of kind A. "L2 Unknown" is left out because its ATR is not a supported one.
    EXPECT_EQ(MW_Factory::getReadersList(true), (std::vector<std::string>{"L2 C", "L2 B", "L2 A"}));
    // The filter also decides which readers get an object.
    EXPECT_EQ(MW_Factory::createReader("L2 Unknown"), nullptr);
    // The second argument overrides the first: with all set, ScriptedReader skips the ATR filter
    // and the four entries come back.
    EXPECT_EQ(MW_Factory::getReadersList(true, true).size(), 4u);
    EXPECT_EQ(MW_Factory::getReadersList(false), (std::vector<std::string>{"L2 Unknown", "L2 C", "L2 B", "L2 A"}));
    EXPECT_NE(MW_Factory::createReader("L2 Unknown"), nullptr);
}

// A controller whose card is the bound scripted reader's.
class ScriptedController : public MW_Controller {
public:
    explicit ScriptedController(std::vector<unsigned char> atr) : atr_(std::move(atr)) {}
    // Answers from the stored ATR, so the choice of card controller can be tested without a reader
    // or a connection.
    long getATRcard(std::vector<unsigned char>& atr) override
    {
        atr = atr_;
        return 0;
    }
    std::vector<unsigned char> atr_;
};

TEST_F(FactoryTest, CardControllerChoice)
{
    // CARD_DEFAULT asks for a choice by ATR, and type then receives the match: kTovuAtr turns it
    // into KELVANOR_TOVU. A specific type must fit the card instead: kTovuAtr with KELVANOR_SARV
    // yields no controller and leaves type alone, while with KELVANOR_SARV_II it yields the ZARN
    // controller and type stays KELVANOR_SARV_II.
    struct Case {
        std::vector<unsigned char> atr;
        CardProfile::card_type in;
        const char* kind;  // "sarv", "zarn", "generic" or "none"
        CardProfile::card_type out;
    } cases[] = {
        {kTovuAtr, CardProfile::CARD_DEFAULT, "zarn", CardProfile::KELVANOR_TOVU},
        {kSarvAtr, CardProfile::CARD_DEFAULT, "sarv", CardProfile::KELVANOR_SARV},
        {kOtherAtr, CardProfile::CARD_DEFAULT, "generic", CardProfile::CARD_DEFAULT},
        {kTovuAtr, CardProfile::KELVANOR_SARV, "none", CardProfile::KELVANOR_SARV},
        {kTovuAtr, CardProfile::KELVANOR_SARV_II, "zarn", CardProfile::KELVANOR_SARV_II},
        {kSarvAtr, CardProfile::KELVANOR_TOVU, "none", CardProfile::KELVANOR_TOVU},
        {kOtherAtr, CardProfile::KELVANOR_TOVU_CL, "none", CardProfile::KELVANOR_TOVU_CL},
    };
    for (const Case& c : cases) {
        ScriptedController controller(c.atr);
        // A copy, because the call may overwrite its type argument and c.in is still needed for
        // the failure message.
        CardProfile::card_type type = c.in;
        std::unique_ptr<MW_CardController> cc = MW_Factory::createCardController(&controller, type, true);
        // A null result is sorted out first; "generic" means a controller that is neither of the
        // two derived kinds.
        const std::string kind = !cc                                                      ? "none"
                                 : dynamic_cast<MW_CardControllerKelvanorSarv*>(cc.get()) ? "sarv"
                                 : dynamic_cast<MW_CardControllerKelvanorZARN*>(cc.get()) ? "zarn"
                                                                                          : "generic";
        EXPECT_EQ(kind, c.kind) << c.in;
        EXPECT_EQ(type, c.out) << c.in;
        // The true passed as last argument above must show up as shared mode; the "none" cases
        // have no object to ask.
        if (cc) {
            EXPECT_TRUE(cc->isSharedMode());
        }
    }
    // The ZARN controller keeps the profile it matched.
    ScriptedController tovu(kTovuAtr);
    auto zarn = MW_CardControllerKelvanorZARN::checkController(&tovu, false);
    ASSERT_TRUE(zarn);
    EXPECT_EQ(zarn->getProfile().cardName, "KELVANOR_TOVU");

    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    // Without a controller there is no ATR to match, so the result is null and type keeps its
    // value.
    EXPECT_EQ(MW_Factory::createCardController(nullptr, type, false), nullptr);
    EXPECT_EQ(type, CardProfile::CARD_DEFAULT);
}

TEST_F(FactoryTest, ControllerOpensAListedReader)
{
    addScripted();
    ScriptedReader::listing(kKindA) = {{"L3 Reader 01", kTovuAtr}};
    // Listing comes first, since a name gets its reader object when a listing reports it.
    MW_Factory::getReadersList(false, true);
    MW_Controller controller;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    EXPECT_EQ(controller.create("L3 Missing", type, true, nullptr), MW_LIB_ERROR_NO_READER);
    ASSERT_EQ(controller.create("L3 Reader 01", type, true, nullptr), 0);
    EXPECT_EQ(type, CardProfile::KELVANOR_TOVU);
    ASSERT_NE(controller.getReader(), nullptr);
    // ScriptedReader::initCard() stores this back pointer, so the check shows that create() bound
    // the reader to its controller.
    EXPECT_EQ(controller.getReader()->controller, &controller);
    EXPECT_EQ(controller.getCardController()->getProfile().cardName, "KELVANOR_TOVU");
}

TEST_F(FactoryTest, ListingFromManyThreads)
{
    addScripted();
    // listing() takes no lock, so the map is filled before the first thread starts and left
    // unchanged while they run.
    for (int i = 0; i < 20; ++i) ScriptedReader::listing(kKindA)["L4 Reader " + std::to_string(i)] = kTovuAtr;
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes its own element and the vector never reallocates
    // under them.
    std::vector<MW_Reader*> seen(8, nullptr);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < 20; ++i) {
                MW_Factory::getReadersList(false, true);
                MW_Reader* r = MW_Factory::createReader("L4 Reader 7");
                if (r) seen[t] = r;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Equal pointers mean that racing listings did not create a second object for the name; the
    // check below rules out eight nulls.
    for (MW_Reader* r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace
