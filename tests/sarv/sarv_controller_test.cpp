// The KELVANOR_SARV controller on the virtual Sarv card, in-process: recognition,
// card access, the fixed PKCS#15 layout with its PIN rules, the IAS-ECC channel and
// the checks of the Diffie-Hellman domain.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "Controller/sharedcache.h"
#include "apdu.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "sarv.h"
#include "sarv_cli.h"
#include "sarv_keys.h"
#include "vcard.h"
#include "vcard_reader.h"

namespace {

using bytes = std::vector<uint8_t>;
using sarvcli::cliCertificate;
using sarvcli::cliCertificateOver;
// The one name that attach(), createReader(), every create() and detach() share. A test that
// throws its controller away and makes another comes back to the same virtual card through it.
const std::string kReader = "Virtual Reader 00";

// Holds one virtual Sarv card and the controller that talks to it. There is no SetUp here: a test
// calls start() itself, so that it can pass its own card configuration first. Until then card,
// sarv, ctl and sc are null.
class SarvControllerTest : public ::testing::Test {
protected:
    // Builds the card side first and the controller last, as create() already talks to the card to
    // recognise it. A failed ASSERT in here ends start() itself and marks the test failed.
    void start(const vcard::sarv::Config& config = {})
    {
        // The root comes before everything else: extraFiles() of the reset tests has the openssl
        // CLI write a certificate into it, and TearDown takes the log from the paths below it.
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG, ~MW_LOG_BYTES);
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_SARV");
        sarv = vcard::sarv::install(*card, config);
        // Runs once the applet is on the card and before the reader is attached, so files added by
        // an override are in place before the controller reads anything.
        extraFiles();
        // The reader gets a plain pointer and the fixture keeps the card, so the card has to
        // outlive the attachment; TearDown detaches before the members are destroyed.
        MW_VCardReader::attach(kReader, card.get());
        MW_Factory::getReadersList(false, true);
        ASSERT_NE(MW_Factory::createReader(kReader), nullptr);
        ctl = std::make_unique<MW_Controller>();
        // The type goes in as CARD_DEFAULT, so nothing here tells the controller which card it
        // has. The dynamic_cast below then shows that recognition picked the Sarv class by itself.
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        // Borrowed from the controller in ctl. Code that replaces ctl and wants to go on with sc
        // has to fetch it again, as SarvImportTest::reopen() does.
        sc = dynamic_cast<MW_CardControllerKelvanorSarv*>(ctl->getCardController());
        ASSERT_NE(sc, nullptr) << "the Sarv controller was not chosen";
    }
    // Hook for a fixture that needs more files on the card. An override may use root, card and
    // sarv, which start() has set by then, but not ctl or sc.
    virtual void extraFiles() {}
    void TearDown() override
    {
        // The log lies under the root that is removed below, so a failed test's copy has to be
        // taken first. It is made only when SARV_KEEP_LOG is set, and an error of the copy is
        // dropped so that the cleanup still runs.
        if (HasFailure() && std::getenv("SARV_KEEP_LOG")) {
            std::error_code ignored;
            std::filesystem::copy_file(kelvanor::paths::logsDir() + "/spdlog.log", "/tmp/sarv_fail.log",
                                       std::filesystem::copy_options::overwrite_existing, ignored);
        }
        // The controller goes while its reader is still attached, and the reader is detached while
        // the card still exists. Turning the order round would leave one of them with a pointer to
        // something gone.
        ctl.reset();
        MW_VCardReader::detach(kReader);
        kelvanor::paths::setRoot("");
        // Empty when the test never got as far as start(); there is no folder to remove then.
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // Tests take this number before and after a call: the same value twice means that the call was
    // answered, or refused, without any exchange with the card. card->clearHistory() starts the
    // count anew.
    size_t commandCount() const { return card->history().size(); }

    std::string root;
    std::unique_ptr<vcard::VirtualCard> card;
    // The card's own view of things: its configuration, key objects, session state and log of
    // protected commands. Tests compare the controller's results with it and use refuseProtected()
    // to make chosen commands fail.
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    // Declared after card and sarv and so destroyed before them, even when TearDown has not reset
    // it.
    std::unique_ptr<MW_Controller> ctl;
    MW_CardControllerKelvanorSarv* sc = nullptr;
};

TEST_F(SarvControllerTest, RecognisedWithItsFixedAnswersAndSerialNumber)
{
    start();
    EXPECT_EQ(sc->getMaxApduSize(true), 768);
    EXPECT_EQ(sc->getMaxApduSize(false), 1792);
    EXPECT_EQ(sc->getNotActivateFlag(), 0x40);
    EXPECT_FALSE(sc->supportPinpad());
    EXPECT_EQ(sc->checkSecureConnection(), MW_LIB_ERROR_NOT_SUPPORTED);

    bytes serial;
    ASSERT_EQ(sc->getSerialNumber(serial), 0);
    EXPECT_EQ(serial, sarv->config().serial);
    // Taken after the first reading. The count staying the same over the second call shows that
    // the controller answered from memory, and the last check that it kept the right value.
    const size_t before = commandCount();
    ASSERT_EQ(sc->getSerialNumber(serial), 0);
    EXPECT_EQ(commandCount(), before) << "the serial number is read once";
    EXPECT_EQ(serial, sarv->config().serial);
}

// Puts small files on the card, each with a different shape of tag and length at its start, for
// readEx() to take one element from.
class SarvReadExTest : public SarvControllerTest {
protected:
    void extraFiles() override
    {
        // Length bytes 01 F4 are 500, so the element is 4 + 500 = 504 bytes. The file has 20 more,
        // which must not come back with it.
        bytes two = {0x30, 0x82, 0x01, 0xF4};
        two.resize(4 + 500 + 20, 0x11);
        card->fs().addEF("3F00/A001", two);
        // Three length bytes, 00 01 00, give 256 after a header of exactly 5 bytes: an element of
        // 261 bytes in a file of 281. This is the longest header that still fits in the first 5
        // bytes read.
        bytes three = {0x30, 0x83, 0x00, 0x01, 0x00};
        three.resize(5 + 256 + 20, 0x22);
        card->fs().addEF("3F00/A002", three);
        card->fs().addEF("3F00/A003", ctltest::hex("30 84 00 00 01 00 00 00"));
        card->fs().addEF("3F00/A004", ctltest::hex("30 80 01 02 03 04"));
        card->fs().addEF("3F00/A005", ctltest::hex("04 03 01 02 03"));
        card->fs().addEF("3F00/A006", ctltest::hex("30"));
        // A short length: 2 header bytes and 3 of content make 5, and the two FF after them belong
        // to no element.
        card->fs().addEF("3F00/A007", ctltest::hex("30 03 01 02 03 FF FF"));
    }
};

TEST_F(SarvReadExTest, ReadsOneWholeElementByItsTag)
{
    start();
    // One file and what reading it must give. `length` is the size expected of the output and is 0
    // for a failed read.
    struct Case {
        uint16_t fid;
        long result;
        size_t length;
    };
    const Case cases[] = {
        {0xA001, 0, 504},
        {0xA002, 0, 261},
        {0xA003, MW_LIB_ERROR_TAG_NOT_FOUND, 0},  // the header needs more than the 5 bytes read
        {0xA004, MW_LIB_ERROR_TAG_NOT_FOUND, 0},  // 80: no length bytes
        {0xA005, MW_LIB_ERROR_TAG_NOT_FOUND, 0},  // another tag
        {0xA006, MW_LIB_ERROR_TAG_NOT_FOUND, 0},  // the tag and nothing after it
        {0xA007, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        // Not empty on purpose: a size of 0 after a failure shows that readEx() cleared the old
        // content, and a right size after a success that it did not append to it.
        bytes out = {0xEE};
        // The file identifier goes out with its high byte first: 0xA001 becomes A0 01.
        const bytes fid = {static_cast<uint8_t>(c.fid >> 8), static_cast<uint8_t>(c.fid)};
        EXPECT_EQ(sc->readEx(out, {}, fid, 0, false, true, {0x30}), c.result);
        EXPECT_EQ(out.size(), c.length);
        // Only a successful read leaves a first byte to look at.
        if (c.result == 0) {
            EXPECT_EQ(out[0], 0x30);
        }
    }
    bytes out;
    // Both calls name a file that exists and reads well with other arguments, so the refusal comes
    // from the argument alone: first 0x8000, the lowest value that does not fit in 15 bits, then
    // an empty tag.
    EXPECT_EQ(sc->readEx(out, {}, {0xA0, 0x01}, 0x8000, false, true, {0x30}), MW_LIB_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sc->readEx(out, {}, {0xA0, 0x01}, 0, false, true, {}), MW_LIB_ERROR_INVALID_PARAMETER);
}

// Reads the layout of a card that is not yet activated and compares each container with the
// configuration the card was made from. No channel is opened, so all of this has to come from
// plain reading.
TEST_F(SarvControllerTest, LayoutGivesPinAndPukContainersWithTheirRules)
{
    vcard::sarv::Config config;
    config.activated = false;
    config.historyDepth = 3;
    start(config);
    std::vector<std::shared_ptr<MW_Container>> list;
    ASSERT_EQ(ctl->getContainers(list, true), 0);
    // The PIN's container comes first and the PUK's second. The other tests rely on this order
    // when they use list[0] for the PIN.
    ASSERT_EQ(list.size(), 2u);
    const auto& pin = list[0];
    const auto& puk = list[1];
    EXPECT_EQ(pin->name, config.label + " (Card PIN)");
    EXPECT_EQ(puk->name, config.label + " (Card PUK)");
    EXPECT_EQ(pin->model, "PKCS#15 Card");
    EXPECT_EQ(pin->applicationPath, MW_CardControllerKelvanorSarv::generic_aid);
    EXPECT_EQ(pin->serialNumber, config.serial);
    ASSERT_TRUE(pin->pin && puk->pin);
    EXPECT_EQ(pin->pin->reference, vcard::sarv::PIN_REF);
    EXPECT_EQ(puk->pin->reference, vcard::sarv::PUK_REF);
    EXPECT_EQ(pin->pin->maxTries, config.pinTries);
    EXPECT_EQ(puk->pin->maxTries, config.pukTries);
    EXPECT_EQ(pin->pin->historyDepth, 3);
    // A plain pointer into the PUK container's object, not a copy of it: the address is compared,
    // so the PUK container has to live as long as this link is used.
    EXPECT_EQ(pin->puk, puk->pin.get());
    EXPECT_TRUE(pin->flags & MW_Container::FLAG_KEY_CERT_GEN);
    EXPECT_FALSE(pin->flags & MW_Container::FLAG_PUK);
    EXPECT_TRUE(puk->flags & MW_Container::FLAG_PUK);
    EXPECT_FALSE(puk->flags & MW_Container::FLAG_KEY_CERT_GEN);
    EXPECT_TRUE(pin->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV);
    EXPECT_FALSE(puk->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV);
    EXPECT_EQ(pin->getSupportedMechanism().size(), 2u);
    // Set by reading the layout alone. performSecureConnection() needs this domain, which is why
    // the tests call getContainers() before it.
    ASSERT_NE(sc->sessionParams().dh, nullptr) << "the domain object of the key agreement";
    EXPECT_EQ(sc->sessionParams().dh->keyReference, vcard::sarv::DH_REF);
}

TEST_F(SarvControllerTest, ChannelOpensRestoresAndCarriesPinVerification)
{
    start();
    std::vector<std::shared_ptr<MW_Container>> list;
    ASSERT_EQ(ctl->getContainers(list, true), 0);
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    EXPECT_TRUE(sarv->sessionOpen());
    // The card counts the key agreements it has run, so 1 here and 2 after the restore show that
    // each opening made new keys.
    EXPECT_EQ(sarv->keyAgreements(), 1);

    auto pin = list[0];
    const bytes wrong = {'9', '9', '9', '9'};
    // The wrong PIN must cost exactly one try, read from the container's own count. The right PIN
    // follows at once, so the card is not left with fewer tries.
    EXPECT_NE(ctl->verifyPassword(pin, wrong, MW_Controller::USER_PIN, false), 0);
    EXPECT_EQ(pin->pin->triesLeft, sarv->config().pinTries - 1);
    const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
    EXPECT_EQ(ctl->verifyPassword(pin, good, MW_Controller::USER_PIN, false), 0);
    EXPECT_TRUE(sarv->sessionOpen()) << "the PIN went protected";

    ASSERT_EQ(ctl->restoreSecureConnection(), 0);
    EXPECT_EQ(sarv->keyAgreements(), 2);
    EXPECT_TRUE(sarv->sessionOpen());
    bytes serial;
    // getSerialNumber() may answer from memory without any command; this method is used to get one
    // onto the new channel.
    EXPECT_EQ(sc->getSerialNumberCard(), 0) << "a protected GET DATA after the restore";
}

// Opening the channel again over an open one: the old session goes first (the key agreement
// runs plain), and the PIN verified in it no longer counts.
TEST_F(SarvControllerTest, ChannelOpenedAgainReplacesTheOldSession)
{
    start();
    std::vector<std::shared_ptr<MW_Container>> list;
    ASSERT_EQ(ctl->getContainers(list, true), 0);
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
    ASSERT_EQ(ctl->verifyPassword(list[0], good, MW_Controller::USER_PIN, false), 0);
    // Without this the later check for a lost login would also hold if the PIN had never counted.
    ASSERT_TRUE(ctl->isLogin(list[0]));

    ASSERT_EQ(ctl->performSecureConnection(), 0);
    EXPECT_EQ(sarv->keyAgreements(), 2);
    EXPECT_TRUE(sarv->sessionOpen());
    // Looked at from both sides: the controller must not go on reporting a login, and the card
    // must no longer hold the PIN as verified. Only then does the second verification below prove
    // anything.
    EXPECT_FALSE(ctl->isLogin(list[0])) << "the card forgot the PIN with its old session";
    EXPECT_FALSE(sarv->objects().verified(vcard::sarv::PIN_REF));
    EXPECT_EQ(ctl->verifyPassword(list[0], good, MW_Controller::USER_PIN, false), 0);
    EXPECT_TRUE(ctl->isLogin(list[0]));
}

// Every reading of the layout replaces the application record of the one before: writes
// find the record of the containers in hand, and the channel's domain object is the
// current one's.
TEST_F(SarvControllerTest, RefreshReplacesTheApplicationRecord)
{
    start();
    std::vector<std::shared_ptr<MW_Container>> first, list;
    // Kept apart from `list` so that the containers of the first reading stay alive while later
    // readings replace the application record.
    ASSERT_EQ(ctl->getContainers(first, true), 0);
    // Five more readings make six in all, yet the record list below must hold one, not six.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ctl->getContainers(list, true), 0);
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(sc->getData());
    ASSERT_NE(pkcs15, nullptr);
    ASSERT_EQ(pkcs15->apps.size(), 1u);
    MW_DataPKCS15::app_info* app = nullptr;
    // Looks the record up from a container of the last reading; it has to be the very one that is
    // left, by address.
    ASSERT_EQ(pkcs15->findAppInfo(list[0].get(), &app), 0);
    EXPECT_EQ(app, pkcs15->apps[0].get());
    // The channel's domain is a plain pointer to one of the record's objects. Finding it among the
    // objects of the current record shows that it does not still point into a replaced one;
    // opening the channel then uses it.
    std::vector<MW_Object*> objects = pkcs15->getAllObjects(app);
    EXPECT_NE(std::find(objects.begin(), objects.end(), sc->sessionParams().dh), objects.end());
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    // The containers of the first reading are still whole.
    EXPECT_EQ(first[0]->name, list[0]->name);
    // Compares addresses within the first reading: its PIN container still points to the PUK of
    // its own sibling, not to one from a later reading.
    EXPECT_EQ(first[0]->puk, first[1]->pin.get());
}

// A status probe the card refuses is a failure, not 0 tries left: with the shared cache on,
// a success here would publish the PIN as blocked to every process.
TEST_F(SarvControllerTest, RefusedStatusProbeIsAFailure)
{
    start();
    std::vector<std::shared_ptr<MW_Container>> list;
    ASSERT_EQ(ctl->getContainers(list, true), 0);
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    // None of these status words tells a number of tries, so the controller has to treat each as
    // an error and not as a blocked or deactivated PIN.
    for (uint16_t sw : {0x6F00, 0x6400, 0x6A80, 0x6A88}) {
        SCOPED_TRACE(::testing::Message() << "SW " << std::hex << sw);
        std::vector<std::shared_ptr<MW_Container>> one{list[0]};
        // The log is emptied so that its first entry is the probe itself, and the refusal is set
        // on the first protected command from here on.
        sarv->clearProtectedCommands();
        sarv->refuseProtected(1, sw);
        const long r = ctl->statusContainers(one, false);
        EXPECT_NE(r, 0);
        EXPECT_NE(r, MW_LIB_ERROR_PIN_BLOCKED);
        EXPECT_NE(r, MW_LIB_ERROR_FILE_DEACTIVATED);
        const auto sent = sarv->protectedCommands();
        ASSERT_FALSE(sent.empty());
        // The log keeps command headers: index 0 is the class, 1 the instruction, 2 and 3 the
        // parameters. The other tests read it the same way.
        EXPECT_EQ(sent.front()[1], 0x20) << "the refused command is the status VERIFY";
        EXPECT_FALSE(list[0]->flags & MW_Container::FLAG_LOCKED);
        // It told nothing about the tries: the last known count stands.
        EXPECT_EQ(ctl->getTriesLeft(list[0], false), sarv->config().pinTries);
        // The next probe the card answers gives the tries again.
        EXPECT_EQ(ctl->statusContainers(one, false), 0);
        EXPECT_EQ(list[0]->pin->triesLeft, sarv->config().pinTries);
    }
}

// ---- signing, checked with OpenSSL against the card's public key ----

class SarvSignTest : public SarvControllerTest {
protected:
    // Leaves the card ready for key work: layout read, channel open, PIN verified. The order is
    // fixed: the channel needs the domain found by getContainers(), and a PIN verified before a
    // new channel would be forgotten with the old session. Tests of this fixture and those derived
    // from it do not call start() themselves.
    void SetUp() override
    {
        start();
        ASSERT_EQ(ctl->getContainers(list, true), 0);
        ASSERT_EQ(ctl->performSecureConnection(), 0);
        const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
        ASSERT_EQ(ctl->verifyPassword(list[0], good, MW_Controller::USER_PIN, false), 0);
    }
    // Creates the key pair objects at `ref` and has the card generate them.
    void generate(uint8_t ref, MW_Card::key_type type, unsigned long size)
    {
        // The commands are built here and sent straight to the card, past the controller's own key
        // generation. So the key objects exist at a reference the test chooses, but no directory
        // entry and no object in the container is made for them.
        MW_Card_NXP_P60_ChipDoc_2_0 chip;
        MW_APDU apdu;
        // Both key objects have to exist before the pair is generated into them. For each command
        // the return value tells whether it could be sent and SW1 whether the card accepted it, so
        // both are checked.
        ASSERT_EQ(chip.createPrivateKey(apdu, ref, vcard::sarv::PIN_SE, size, type, 0, 0, 0), 0);
        ASSERT_EQ(ctl->sendApdu(apdu, true, true), 0);
        ASSERT_EQ(apdu.SW1, 0x90);
        ASSERT_EQ(chip.createPublicKey(apdu, ref, vcard::sarv::PIN_SE, size, type, 0, 0, 0), 0);
        ASSERT_EQ(ctl->sendApdu(apdu, true, true), 0);
        ASSERT_EQ(apdu.SW1, 0x90);
        ASSERT_EQ(chip.generateKeyPair(apdu, ref, type, size), 0);
        ASSERT_EQ(ctl->sendApdu(apdu, true, true), 0);
        ASSERT_EQ(apdu.SW1, 0x90);
    }
    // Templates of a signing key pair for the controller to generate.
    static void pairTemplates(MW_PrivKeyObject& priv, MW_PubKeyObject& pub, int keyType, int curve, uint64_t size,
                              const std::string& label, const bytes& id)
    {
        // Label and id are the same in both halves, so the pair can be told from others.
        // keyReference is not set: the controller chooses it and writes it into the private
        // template, where the tests read it after the generation.
        priv.label = pub.label = label;
        priv.id = pub.id = id;
        priv.keyType = pub.keyType = keyType;
        priv.curve = pub.curve = curve;
        priv.keySize = pub.keySize = size;
        priv.usage = MW_Object::KEY_USAGE_SIGN;
    }
    // Checks a signature with OpenSSL alone, from the encoded public key and the bare digest, so
    // that nothing of the controller's own code takes part in the verdict.
    static bool verifies(const bytes& spki, const bytes& digest, const bytes& sig, bool rsa)
    {
        // d2i_PUBKEY moves the pointer it is given, hence a copy. A key that does not parse, an
        // empty one included, counts as a signature that does not verify.
        const unsigned char* p = spki.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        if (!key) return false;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        bool ok = EVP_PKEY_verify_init(ctx) == 1;
        // With the digest named, OpenSSL checks the algorithm prefix inside the RSA padding itself
        // and takes only the 32 digest bytes. EC needs neither setting.
        if (ok && rsa)
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
        // Only 1 means a match: 0 is a wrong signature and a negative value an error, so a plain
        // truth test would let errors through. The results are chained rather than returned early
        // so that both objects are freed on every path.
        ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    }
    static bytes sha256(const std::string& text)
    {
        bytes d(32);
        unsigned int n = 0;
        EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
        return d;
    }
    // Read in SetUp: the PIN's container at 0, the PUK's at 1. They belong to the controller of
    // that time; tests that make a fresh controller read containers of their own.
    std::vector<std::shared_ptr<MW_Container>> list;
};

// Signs through the card controller directly, which takes data already prepared for the key, and
// checks the result against the public key the card holds.
TEST_F(SarvSignTest, RsaPkcs1AndEcdsaSignaturesVerify)
{
    const bytes digest = sha256("signed by the Sarv card");
    {
        SCOPED_TRACE("RSA 2048, PKCS#1 v1.5 with SHA-256");
        generate(0x01, MW_Card::KEY_TYPE_RSA, 2048);
        MW_PrivKeyObject key;
        key.keyType = MW_Object::KEY_RSA;
        key.keyReference = 0x01;
        key.keySize = 2048;
        // The prefix is 19 bytes and the digest 32, 51 in all: a 2-byte header and the 0x31 = 49
        // bytes it announces. The caller builds this itself, as signatureData() of the card
        // controller is given the finished block here.
        bytes info = ctltest::hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
        info.insert(info.end(), digest.begin(), digest.end());
        bytes sig;
        ASSERT_EQ(sc->signatureData(list[0], &key, info, MW_Security::HASH_SHA256, MW_Security::PADDING_PKCS1, sig), 0);
        // A signature is as long as the modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(verifies(sarv->objects().publicKeyDer(0xA0, 0x01), digest, sig, true));
    }
    {
        SCOPED_TRACE("ECDSA P-256, a longer digest cut to the key size");
        generate(0x02, MW_Card::KEY_TYPE_EC_PRIME256V1, 256);
        MW_PrivKeyObject key;
        key.keyType = MW_Object::KEY_EC;
        key.keyReference = 0x02;
        key.keySize = 256;
        // The 32 digest bytes followed by 32 bytes of 0x5A. ECDSA uses only as many leading bits
        // as the curve's order has, 256 here, so the signature must verify against the first 32
        // bytes alone.
        bytes longer = digest;
        longer.resize(64, 0x5A);
        bytes sig;
        ASSERT_EQ(sc->signatureData(list[0], &key, longer, MW_Security::HASH_UNKNOWN, MW_Security::PADDING_NONE, sig),
                  0);
        // The signature comes as a DER sequence, the form EVP_PKEY_verify() takes, and not as the
        // two bare numbers.
        EXPECT_EQ(sig[0], 0x30);
        EXPECT_TRUE(verifies(sarv->objects().publicKeyDer(0xA2, 0x02), digest, sig, false));
    }
}

TEST_F(SarvSignTest, RequestsTheCardCannotNameAreRefusedBeforeAnyCommand)
{
    struct Case {
        const char* what;
        uint8_t reference;
        MW_Security::padding_type padding;
        long result;
    };
    // The low four bits of 0x13 are 3, so a reference cut to them would silently sign with another
    // key. The second case has a valid reference and fails for its padding only.
    const Case cases[] = {
        {"reference 13 would name key 3", 0x13, MW_Security::PADDING_PKCS1, MW_LIB_ERROR_INVALID_PARAMETER},
        {"PSS reaches the card only as raw RSA", 0x01, MW_Security::PADDING_PSS, MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_PrivKeyObject key;
        key.keyType = MW_Object::KEY_RSA;
        key.keyReference = c.reference;
        key.keySize = 2048;
        // A recognisable byte, which must still be there afterwards: a refused request leaves the
        // caller's buffer as it was.
        bytes sig = {0xAB};
        const size_t before = commandCount();
        // 51 bytes is the right length for a SHA-256 block (19 + 32), so the data's size is not
        // what gets the request refused.
        EXPECT_EQ(sc->signatureData(list[0], &key, bytes(51, 1), MW_Security::HASH_SHA256, c.padding, sig), c.result);
        EXPECT_EQ(commandCount(), before);
        EXPECT_EQ(sig, bytes{0xAB});
    }
}

// A public key from the shared cache is used only once it matches; a bad entry is
// dropped and the card's key is loaded and not cached again. The PIN files never
// reach the cache.
TEST_F(SarvSignTest, CachedPublicKeysAreCheckedAgainstTheCard)
{
    // An in-memory store takes the place of the cache's files so that the test can look into it
    // and plant entries. It is local to this test and therefore has to be unhooked at the end,
    // before it goes out of scope.
    ctltest::MapStore store;
    mwshared::setFileStore(&store);
    ASSERT_EQ(mwshared::tryEnable(), 0);
    ASSERT_FALSE(mwshared::isDisable());
    generate(0x03, MW_Card::KEY_TYPE_EC_PRIME256V1, 256);
    const bytes cardKey = sarv->objects().publicKeyDer(0xA2, 0x03);
    // generate() made the key on the card only, so the object for it is built by hand. The
    // container is given a plain pointer, and the object is taken out again at the end while this
    // shared pointer still holds it.
    auto key = std::make_shared<MW_PubKeyObject>();
    key->keyType = MW_Object::KEY_EC;
    key->keyReference = 0x03;
    key->authId = list[0]->authId;
    ASSERT_EQ(list[0]->addObject(key.get()), 0);

    // Rebuilds the name under which a public key is cached: application identifier, the
    // authentication id, then one byte of key reference. If the controller changes how it composes
    // the name, this has to follow.
    bytes entry = MW_CardControllerKelvanorSarv::generic_aid;
    entry.insert(entry.end(), key->authId.begin(), key->authId.end());
    entry.push_back(0x03);
    // A reference into the store, so entries written by the controller show up here and entries
    // planted here are found by it.
    auto& stored = store.entries[ctl->getCacheId()];
    {
        SCOPED_TRACE("a miss: read from the card and stored");
        ASSERT_EQ(sc->getSDOPublicKey(list[0], key.get()), 0);
        bytes loaded;
        ASSERT_EQ(key->getPublicKeyBytes(loaded), 0);
        EXPECT_EQ(loaded, cardKey);
        EXPECT_EQ(stored[entry], cardKey);
    }
    {
        SCOPED_TRACE("a planted key of another pair: dropped, the card's key loaded");
        // A valid key on the same curve, so it parses without trouble; only the comparison with
        // the card's key can tell that it is wrong.
        EVP_PKEY* other = EVP_EC_gen("P-256");
        unsigned char* der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer, hence OPENSSL_free() once the
        // bytes are copied.
        const int n = i2d_PUBKEY(other, &der);
        stored[entry] = bytes(der, der + n);
        OPENSSL_free(der);
        EVP_PKEY_free(other);
        ASSERT_EQ(sc->getSDOPublicKey(list[0], key.get()), 0);
        bytes loaded;
        ASSERT_EQ(key->getPublicKeyBytes(loaded), 0);
        EXPECT_EQ(loaded, cardKey);
        EXPECT_EQ(stored.count(entry), 0u) << "the bad entry is gone and not written again";
    }
    {
        SCOPED_TRACE("an entry that does not parse");
        // Well-formed DER, a sequence of 3 bytes holding the integer 1, but no public key.
        stored[entry] = {0x30, 0x03, 0x02, 0x01, 0x01};
        ASSERT_EQ(sc->getSDOPublicKey(list[0], key.get()), 0);
        EXPECT_EQ(stored.count(entry), 0u);
    }
    // Goes through the entries of every card in the store, not only this one's. The size check
    // comes first, as the last two bytes are cut from the end of each name.
    for (const auto& [rid, entries] : store.entries)
        for (const auto& [k, v] : entries) {
            ASSERT_GE(k.size(), 2u);
            const bytes tail(k.end() - 2, k.end());
            EXPECT_NE(tail, (bytes{0xDC, 0x00}));
            EXPECT_NE(tail, (bytes{0xDC, 0x01}));
        }
    // Undone in this order: the object leaves the container before its shared pointer lets go of
    // it, and the cache drops the store before the store is destroyed.
    list[0]->deleteObject(key.get());
    mwshared::setFileStore(nullptr);
}

// Dropping the channel wipes its session keys; when it cannot be restored, no key
// command goes to the card in the clear.
TEST_F(SarvSignTest, DroppedChannelKeepsNoKeysAndSendsNoKeyCommandPlain)
{
    generate(0x03, MW_Card::KEY_TYPE_EC_PRIME256V1, 256);
    // The starting point: there are session keys to wipe, so their absence after the channel is
    // dropped means something.
    ASSERT_TRUE(sc->sessionParams().hasSession());
    ASSERT_EQ(ctl->destroySecureConnection(), 0);
    EXPECT_FALSE(sc->sessionParams().hasSession());

    auto key = std::make_shared<MW_PubKeyObject>();
    key->keyType = MW_Object::KEY_EC;
    key->keyReference = 0x03;
    key->authId = list[0]->authId;
    ASSERT_EQ(list[0]->addObject(key.get()), 0);
    // Clears out the exchanges of the setup, so that the loop below judges only what was sent
    // after the channel was dropped.
    card->clearHistory();
    card->failNext(0x6985);  // the restore's first command
    // With the channel gone the call tries to restore it first. That attempt fails, and the call
    // must then give up instead of reading the key without protection.
    EXPECT_NE(sc->getSDOPublicKey(list[0], key.get()), 0);
    // The history holds the raw commands as they went over the reader. One that does not parse
    // yields no value and is passed over.
    for (const vcard::Exchange& e : card->history()) {
        auto c = vcard::Command::parse(e.command);
        EXPECT_FALSE(c && c->ins == 0xCB && c->p1 == 0x3F && c->p2 == 0xFF) << "a GET DATA of a key object";
    }
    ASSERT_EQ(ctl->restoreSecureConnection(), 0);
    // The same call with the channel back must succeed, which shows that the failure above came
    // from the missing channel and not from the key or the object.
    EXPECT_EQ(sc->getSDOPublicKey(list[0], key.get()), 0);
    bytes loaded;
    ASSERT_EQ(key->getPublicKeyBytes(loaded), 0);
    EXPECT_EQ(loaded, sarv->objects().publicKeyDer(0xA2, 0x03));
    list[0]->deleteObject(key.get());
}

// A generated pair is on the card and in the directories: a fresh controller finds
// it in the PIN's container and signs with it.
TEST_F(SarvSignTest, GeneratedPairsAreFoundAgainAndSign)
{
    struct Case {
        const char* what;
        int keyType;
        int curve;
        uint64_t size;
    };
    const Case cases[] = {
        {"RSA 2048", MW_Object::KEY_RSA, 0, 2048},
        {"EC P-384", MW_Object::KEY_EC, NID_secp384r1, 384},
    };
    std::vector<uint8_t> refs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_PrivKeyObject priv;
        MW_PubKeyObject pub;
        // The ids are 0x40 for the first pair and 0x41 for the second, as refs grows by one per
        // pair; different ids keep the two pairs apart in the directories.
        pairTemplates(priv, pub, c.keyType, c.curve, c.size, c.what, {static_cast<uint8_t>(0x40 + refs.size())});
        MW_Object* newPriv = nullptr;
        MW_Object* newPub = nullptr;
        ASSERT_EQ(ctl->generateKeyPair(list[0], &priv, &pub, &newPriv, &newPub), 0);
        ASSERT_NE(newPriv, nullptr);
        // The controller wrote the reference it chose into the template, not only into the new
        // object.
        refs.push_back(priv.keyReference);
    }
    // RSA and EC key objects are separate classes on the card: both start at 1.
    EXPECT_EQ(refs, (std::vector<uint8_t>{1, 1}));

    // A fresh controller on the same card.
    ctl.reset();
    // Nothing of the first controller is left, so whatever is found from here on was read from the
    // card. sc is not fetched again and is not used in the rest of this test.
    ctl = std::make_unique<MW_Controller>();
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
    std::vector<std::shared_ptr<MW_Container>> again;
    ASSERT_EQ(ctl->getContainers(again, true), 0);
    ASSERT_EQ(again.size(), 2u);
    std::vector<MW_Object*> privs, pubs;
    again[0]->getPrivateKeys(privs);
    again[0]->getPubKeys(pubs);
    ASSERT_EQ(privs.size(), 2u);
    EXPECT_EQ(pubs.size(), 2u);
    EXPECT_EQ(again[1]->objectCount(), 0u) << "the PUK holds no keys";
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    // The public keys are read over the channel but before the PIN is verified; signing below
    // needs the PIN.
    ASSERT_EQ(ctl->readDataAllObjects(again, true), 0);
    for (MW_Object* o : pubs) EXPECT_TRUE(o->loaded);
    const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
    ASSERT_EQ(ctl->verifyPassword(again[0], good, MW_Controller::USER_PIN, false), 0);
    for (MW_Object* o : privs) {
        auto* key = static_cast<MW_PrivKeyObject*>(o);
        SCOPED_TRACE(key->label);
        const std::string message = "made on the card";
        const bytes digest = sha256(message);
        bytes sig;
        const bool rsa = key->keyType == MW_Object::KEY_RSA;
        // ctl->signatureData() is given the whole message and the hash to use, unlike the call on
        // sc in the first signing test, which takes prepared data. The check therefore uses a
        // digest computed here.
        ASSERT_EQ(ctl->signatureData(again[0], key, bytes(message.begin(), message.end()), key->keyType,
                                     MW_Security::HASH_SHA256,
                                     rsa ? MW_Security::PADDING_PKCS1 : MW_Security::PADDING_NONE, sig),
                  0);
        const uint8_t cls = rsa ? 0xA0 : 0xA2;
        EXPECT_TRUE(verifies(sarv->objects().publicKeyDer(cls, key->keyReference), digest, sig, rsa));
    }
}

// Deleting a generated pair removes its entries and its key objects; a fresh
// controller finds nothing left.
TEST_F(SarvSignTest, DeletedPairsLeaveNothingBehind)
{
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    pairTemplates(priv, pub, MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, "to delete", {0x51});
    MW_Object* newPriv = nullptr;
    MW_Object* newPub = nullptr;
    ASSERT_EQ(ctl->generateKeyPair(list[0], &priv, &pub, &newPriv, &newPub), 0);
    // The card does hold the key now, so the same query coming back empty after the deletion is a
    // real change.
    ASSERT_FALSE(sarv->objects().publicKeyDer(0xA2, priv.keyReference).empty());

    // Starts over with a new controller and brings it to the state deletion needs: layout read,
    // channel open, PIN verified. It replaces ctl, so only the containers handed out through `out`
    // are to be used afterwards.
    auto reread = [&](std::vector<std::shared_ptr<MW_Container>>& out) {
        ctl.reset();
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        ASSERT_EQ(ctl->getContainers(out, true), 0);
        ASSERT_EQ(ctl->performSecureConnection(), 0);
        const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
        ASSERT_EQ(ctl->verifyPassword(out[0], good, MW_Controller::USER_PIN, false), 0);
    };
    std::vector<std::shared_ptr<MW_Container>> found;
    reread(found);
    std::vector<MW_Object*> privs, pubs;
    found[0]->getPrivateKeys(privs);
    found[0]->getPubKeys(pubs);
    ASSERT_EQ(privs.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);
    // Each half is deleted by a call of its own, which has to remove both the directory entry and
    // the key object on the card.
    EXPECT_EQ(ctl->deleteObject(found[0], pubs[0], false), 0);
    EXPECT_EQ(ctl->deleteObject(found[0], privs[0], false), 0);
    EXPECT_EQ(found[0]->objectCount(), 0u);
    EXPECT_TRUE(sarv->objects().publicKeyDer(0xA2, priv.keyReference).empty());

    std::vector<std::shared_ptr<MW_Container>> after;
    // The container being empty above could be the controller's memory only; a second fresh
    // reading shows that the directories on the card are empty too.
    reread(after);
    EXPECT_EQ(after[0]->objectCount(), 0u);
}

// ---- container reset ----

class SarvResetTest : public SarvSignTest {
protected:
    void extraFiles() override
    {
        // Works because start() has made the root folder before it calls this hook.
        cert = cliCertificate(root);
        ASSERT_FALSE(cert.empty());
        // Two files that the reset must spare, each for a different reason: 0010 holds a real
        // certificate but lies just below the range, 0012 lies within the range but holds no
        // certificate.
        card->fs().addEF("3F00/5000/0010", cert);
        card->fs().addEF("3F00/5000/0012", ctltest::hex("01 02 03 04"));
    }
    // Gives the card's own data by reference, so it changes as the card does; a test that needs
    // the earlier content has to copy it. The file must exist, as the result of find() is used
    // without a check. exists() is the one to ask first.
    const bytes& file(const char* fid) { return card->fs().find(std::string("3F00/5000/") + fid)->data; }
    bool exists(const char* fid) { return card->fs().find(std::string("3F00/5000/") + fid) != nullptr; }
    // Serves both as the content of files planted on the card and as a certificate to import.
    bytes cert;
};

// The reset empties the directories but for the domain entry, deletes the certificate
// files 00 11 to 00 1D and the key objects 1 to 29 but 9, and leaves everything else.
TEST_F(SarvResetTest, ClearsDirectoriesFilesAndKeysButKeepsTheDomainEntry)
{
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    pairTemplates(priv, pub, MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, "to reset", {0x61});
    MW_Object* newPriv = nullptr;
    MW_Object* newPub = nullptr;
    ASSERT_EQ(ctl->generateKeyPair(list[0], &priv, &pub, &newPriv, &newPub), 0);
    // Copied because this pair's reference was chosen by the controller. The two pairs below get
    // theirs from the test: 29 is the last reference the reset clears and 9 the one it skips.
    const uint8_t ref = priv.keyReference;
    generate(29, MW_Card::KEY_TYPE_RSA, 1024);
    generate(9, MW_Card::KEY_TYPE_EC_PRIME256V1, 256);
    // Certificate files as the host makes them, under the card's rules.
    for (uint8_t n : {0x11, 0x1D}) {
        // The lowest and the highest file of the range, so both ends are shown to be included.
        const bytes fid = {0x00, n};
        ASSERT_EQ(sc->createFile(fid, static_cast<int>(cert.size()), list[0], true, 0), 0);
        bytes content = cert;
        ASSERT_EQ(ctl->update(content, list[0]->applicationPath, fid, 0, true, true), 0);
    }
    // A copy, not a reference: the comparison after the reset needs the old bytes.
    const bytes pukdfBefore = file("7004");

    ASSERT_EQ(ctl->initContainer(list[0], {'x'}), 0);
    EXPECT_EQ(list[0]->objectCount(), 0u);

    // A key object is named by its class and its reference together, so private and public halves
    // are listed one by one.
    struct Key {
        uint8_t cls, ref;
        bool kept;
    };
    // 92 and A2 are the private and public EC classes, 90 and A0 the RSA ones. Both halves of each
    // pair are checked, as clearing only one of them would leave an orphan.
    const Key keys[] = {{0x92, ref, false}, {0xA2, ref, false}, {0x90, 29, false},
                        {0xA0, 29, false},  {0x92, 9, true},    {0xA2, 9, true}};
    for (const Key& k : keys) {
        SCOPED_TRACE(testing::Message() << "class " << int(k.cls) << " reference " << int(k.ref));
        EXPECT_EQ(sarv->objects().hasObject(k.cls, k.ref), k.kept);
    }
    EXPECT_FALSE(exists("0011"));
    EXPECT_FALSE(exists("001D"));
    EXPECT_TRUE(exists("0010")) << "below the range";
    EXPECT_TRUE(exists("0012")) << "no certificate";
    for (const char* fid : {"7002", "7005"}) {
        SCOPED_TRACE(fid);
        // Counting the zero bytes and comparing with the size shows that the file is zero
        // throughout and still there, not shortened or deleted.
        EXPECT_EQ(std::count(file(fid).begin(), file(fid).end(), 0), static_cast<long>(file(fid).size()));
    }
    const bytes& pukdf = file("7004");
    // Length in bytes of the domain entry at the start of the directory. Bytes 0 to 88 must be as
    // before and equal to the template; from 89 to the end there must be only zeros, with the
    // file's size unchanged.
    const size_t entry = 89;
    ASSERT_EQ(pukdf.size(), pukdfBefore.size());
    EXPECT_TRUE(std::equal(pukdf.begin(), pukdf.begin() + entry, pukdfBefore.begin()));
    EXPECT_TRUE(std::equal(pukdf.begin(), pukdf.begin() + entry,
                           MW_CardControllerKelvanorSarv::domain_parameters_template.begin()));
    EXPECT_EQ(std::count(pukdf.begin() + entry, pukdf.end(), 0), static_cast<long>(pukdf.size() - entry));

    // A fresh controller opens the channel on the kept domain and finds no object.
    ctl.reset();
    // Opening the channel needs the domain from the directory, so success here shows that the kept
    // entry is not only present but usable.
    ctl = std::make_unique<MW_Controller>();
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
    std::vector<std::shared_ptr<MW_Container>> again;
    ASSERT_EQ(ctl->getContainers(again, true), 0);
    EXPECT_EQ(again[0]->objectCount(), 0u);
    EXPECT_EQ(ctl->performSecureConnection(), 0);
}

// A public-key directory that does not parse is rewritten from the domain template, cut
// or zero-filled to the file's size.
TEST_F(SarvResetTest, UnreadablePublicKeyDirectoryGetsTheTemplate)
{
    vcard::File* pukdf = card->fs().find("3F00/5000/7004");
    ASSERT_NE(pukdf, nullptr);
    // Overwrites the content but keeps the size, as the rewritten directory has to fill exactly
    // the file that is there.
    pukdf->data.assign(pukdf->data.size(), 0xFF);
    ASSERT_EQ(ctl->initContainer(list[0], {}), 0);
    // The complete template has to stand at the start of the file, and everything from byte 89 to
    // the end has to be zero.
    const bytes& t = MW_CardControllerKelvanorSarv::domain_parameters_template;
    EXPECT_TRUE(std::equal(t.begin(), t.end(), pukdf->data.begin()));
    EXPECT_EQ(std::count(pukdf->data.begin() + 89, pukdf->data.end(), 0), static_cast<long>(pukdf->data.size() - 89));
}

// ---- certificate import ----

// Imported certificates take the free files from 00 1D down, with their CDF entries; a
// fresh controller finds them. A failed entry write leaves no file behind.
TEST_F(SarvResetTest, CertificatesGoIntoFreeFilesWithTheirEntries)
{
    // A pair generated on the card, and a certificate over its public key by the CLI.
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    pairTemplates(priv, pub, MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, "certified", {0x70});
    MW_Object* newPriv = nullptr;
    MW_Object* newPub = nullptr;
    ASSERT_EQ(ctl->generateKeyPair(list[0], &priv, &pub, &newPriv, &newPub), 0);
    // The key goes from the card to the CLI and comes back as a certificate, so the first import
    // is one that belongs to a key on the card. The second, `cert`, is over an unrelated key.
    bytes spki;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(newPub)->getPublicKeyBytes(spki), 0);
    const bytes certified = cliCertificateOver(root, spki);
    ASSERT_FALSE(certified.empty());

    // `der` is a reference: the certificates it points to, a local and a member of the fixture,
    // outlive the table.
    struct Case {
        const char* what;
        const char* fid;
        const bytes& der;
    };
    // The order counts: files are taken from 001D downwards, so the first import gets 001D and the
    // second 001C.
    const Case cases[] = {{"over the card's key", "001D", certified}, {"a second one", "001C", cert}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_CertObject templ;
        ASSERT_EQ(templ.setCert(c.der), 0);
        templ.label = c.what;
        templ.id = {0x70};
        MW_Object* created = nullptr;
        ASSERT_EQ(ctl->createObject(&templ, list[0], &created), 0);
        ASSERT_NE(created, nullptr);
        // Has to hold before file() is used, which expects the file to exist.
        ASSERT_TRUE(exists(c.fid));
        EXPECT_EQ(file(c.fid), c.der);
    }
    // The directory started out without entries; that it is no longer all zeros shows that the
    // imports wrote into it.
    EXPECT_NE(std::count(file("7005").begin(), file("7005").end(), 0), static_cast<long>(file("7005").size()));

    // A CDF the entry does not fit in: the import fails and its file goes again.
    vcard::File* cdf = card->fs().find("3F00/5000/7005");
    // The directory is cut to 8 bytes behind the controller's back, too short for an entry. The
    // copy puts it back afterwards, without which the fresh controller below could not find the
    // two good certificates.
    const bytes cdfBefore = cdf->data;
    cdf->data.resize(8);
    MW_CertObject third;
    ASSERT_EQ(third.setCert(cert), 0);
    third.label = "does not fit";
    third.id = {0x70};
    MW_Object* none = nullptr;
    EXPECT_NE(ctl->createObject(&third, list[0], &none), 0);
    EXPECT_EQ(none, nullptr);
    // 001D and 001C are taken, so 001B is the file this import would have used.
    EXPECT_FALSE(exists("001B")) << "the file made for the failed import";
    EXPECT_TRUE(exists("001C") && exists("001D"));
    cdf->data = cdfBefore;

    ctl.reset();
    ctl = std::make_unique<MW_Controller>();
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
    std::vector<std::shared_ptr<MW_Container>> again;
    ASSERT_EQ(ctl->getContainers(again, true), 0);
    std::vector<MW_Object*> certs;
    again[0]->getCerts(certs);
    ASSERT_EQ(certs.size(), 2u);
    ASSERT_EQ(ctl->readDataAllObjects(again, true), 0);
    // The order in which certificates are listed is not part of the promise, so they are collected
    // and searched for instead of compared by position.
    std::vector<bytes> found;
    for (MW_Object* o : certs) {
        bytes der;
        EXPECT_EQ(static_cast<MW_CertObject*>(o)->getCert(der), 0);
        found.push_back(der);
    }
    EXPECT_TRUE(std::find(found.begin(), found.end(), certified) != found.end());
    EXPECT_TRUE(std::find(found.begin(), found.end(), cert) != found.end());
}

// The certificate write fails and so does the restore of the CDF: the import says the
// card is inconsistent, the CDF names a file that is gone, a fresh reading does not list
// that entry, and a later import leaves the file it names alone.
TEST_F(SarvResetTest, ImportWhoseRestoreFailsIsReportedApart)
{
    // Returns the result of the import for the caller to judge. setCert() is checked with EXPECT
    // because an ASSERT is not possible in a function that returns a value.
    auto import = [&](const char* label, MW_Object** created) {
        MW_CertObject templ;
        EXPECT_EQ(templ.setCert(cert), 0);
        templ.label = label;
        templ.id = {0x71};
        return ctl->createObject(&templ, list[0], created);
    };
    MW_Object* created = nullptr;
    ASSERT_EQ(import("first", &created), 0);
    ASSERT_TRUE(exists("001D"));
    // The second UPDATE BINARY of an import writes the certificate; the command after it
    // (on the way to the CDF's restore) is refused too.
    const bytes cdfBefore = file("7005");
    // Refuses two commands in a row, starting with the second one that has instruction D6. The
    // first D6, the entry's write to the CDF, therefore goes through, and that is how an entry
    // without a file comes about.
    sarv->refuseProtected(2, 0x6985, 2, 0xD6);
    created = nullptr;
    EXPECT_EQ(import("restore fails", &created), MW_LIB_ERROR_CARD_INCONSISTENT);
    // Lifts the refusal, so that it does not hit commands sent later in the test.
    sarv->refuseProtected(0, 0);
    EXPECT_EQ(created, nullptr);
    // Only the CDF could not be put back: the file itself, 001C as the next after 001D, was still
    // removed.
    EXPECT_FALSE(exists("001C"));
    EXPECT_NE(file("7005"), cdfBefore) << "the CDF still names the file";

    // Lists the certificates as a new controller sees them on the card. It also hands its
    // containers to the fixture's `list`, since those read earlier came from the controller it
    // replaces. The labels are sorted, so the checks do not depend on the directory's order.
    auto listed = [&](std::vector<std::string>& labels) {
        std::vector<std::shared_ptr<MW_Container>> again;
        ctl.reset();
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        ASSERT_EQ(ctl->getContainers(again, true), 0);
        ASSERT_EQ(ctl->readDataAllObjects(again, true), 0);
        std::vector<MW_Object*> certs;
        again[0]->getCerts(certs);
        labels.clear();
        for (MW_Object* o : certs) labels.push_back(o->label);
        std::sort(labels.begin(), labels.end());
        list = again;
    };
    std::vector<std::string> labels;
    // A failed ASSERT in the lambda ends only the lambda; this wrapper ends the test as well,
    // which would otherwise go on with labels and containers that were never read.
    ASSERT_NO_FATAL_FAILURE(listed(labels));
    EXPECT_EQ(labels, (std::vector<std::string>{"first"}));

    // The controller made by the listing has neither channel nor verified PIN, and the next import
    // needs both.
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
    ASSERT_EQ(ctl->verifyPassword(list[0], good, MW_Controller::USER_PIN, false), 0);
    ASSERT_EQ(import("third", &created), 0);
    EXPECT_FALSE(exists("001C")) << "the file the stale entry names stays free";
    // 001D is in use and 001C is passed over although no such file exists. If it were taken, the
    // stale entry would suddenly point to the new certificate.
    EXPECT_TRUE(exists("001B"));
    ASSERT_NO_FATAL_FAILURE(listed(labels));
    EXPECT_EQ(labels, (std::vector<std::string>{"first", "third"}));
}

// ---- key import ----

class SarvImportTest : public SarvSignTest {
protected:
    const bytes& file(const char* fid) { return card->fs().find(std::string("3F00/5000/") + fid)->data; }
    // May be null, unlike file(): the rebuild tests use it to see that the directory is gone from
    // the card.
    vcard::File* node(const char* fid) { return card->fs().find(std::string("3F00/5000/") + fid); }
    // A fresh controller on the same card, with the channel open and the PIN verified.
    void reopen(std::vector<std::shared_ptr<MW_Container>>& out)
    {
        // Replaces the controller and, because the old card controller goes with it, sc as well.
        // Containers read before must give way to those in `out`.
        ctl.reset();
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        sc = dynamic_cast<MW_CardControllerKelvanorSarv*>(ctl->getCardController());
        out.clear();
        ASSERT_EQ(ctl->getContainers(out, true), 0);
        ASSERT_EQ(ctl->performSecureConnection(), 0);
        const bytes good(sarv->config().pin.begin(), sarv->config().pin.end());
        ASSERT_EQ(ctl->verifyPassword(out[0], good, MW_Controller::USER_PIN, false), 0);
    }
    size_t keysOf(const std::shared_ptr<MW_Container>& c, bool priv)
    {
        std::vector<MW_Object*> keys;
        if (priv)
            c->getPrivateKeys(keys);
        else
            c->getPubKeys(keys);
        return keys.size();
    }
    // Whether the card holds the key object of `key` (private or public) at its reference.
    bool onCard(const sarvkeys::CliKey& key, bool priv)
    {
        const bool ec = key.priv.keyType == MW_Object::KEY_EC;
        // A private key is looked up as 92 (EC) or 90 (RSA), a public one as A2 or A0. The two
        // halves can have different references, so the reference is taken from the same half as
        // the class.
        const uint8_t cls = priv ? (ec ? 0x92 : 0x90) : (ec ? 0xA2 : 0xA0);
        return sarv->objects().hasObject(cls, priv ? key.priv.keyReference : key.pub.keyReference);
    }
    // Looks through all protected commands logged so far, so a caller has to clear the log just
    // before the action it asks about.
    bool rebuiltPrivateKeyDirectory()
    {
        for (const bytes& h : sarv->protectedCommands())
            if (h[1] == 0xE4) return true;  // DELETE FILE: only the directory's rebuild deletes a file here
        return false;
    }
    // Signs a whole message, which the controller hashes with SHA-256; a caller that checks the
    // result computes the same digest on its own.
    bytes sign(const std::shared_ptr<MW_Container>& c, MW_PrivKeyObject* key, const std::string& message)
    {
        bytes sig;
        const bool rsa = key->keyType == MW_Object::KEY_RSA;
        auto container = c;
        EXPECT_EQ(ctl->signatureData(container, key, bytes(message.begin(), message.end()), key->keyType,
                                     MW_Security::HASH_SHA256,
                                     rsa ? MW_Security::PADDING_PKCS1 : MW_Security::PADDING_NONE, sig),
                  0);
        return sig;
    }
    // RSA keys are asked for with a nid of 0 and a size in bits, EC keys with the curve's nid and
    // 0 bits. A key that could not be made is still returned, with `ok` false, so callers that
    // depend on it check that.
    sarvkeys::CliKey& cliKey(const std::string& name, int nid, int bits)
    {
        // Each key has its own allocation, so the reference returned here stays good when the
        // vector grows with later keys.
        keys.push_back(std::make_unique<sarvkeys::CliKey>());
        sarvkeys::makeCliKey(*keys.back(), root, name, nid, bits);
        EXPECT_TRUE(keys.back()->ok) << name;
        return *keys.back();
    }
    std::vector<std::unique_ptr<sarvkeys::CliKey>> keys;
};

// Both halves of keys made by the openssl CLI go into key objects with their entries; the
// imported private key signs, and the CLI accepts the signature against its own key. A fresh
// controller finds every key and reads the public ones back as they were.
TEST_F(SarvImportTest, ImportedKeysSignAndAreFoundAgain)
{
    struct Case {
        const char* name;
        int nid;
        int bits;
    };
    const Case cases[] = {
        {"rsa1024", 0, 1024},
        {"rsa2048", 0, 2048},
        {"p256", NID_X9_62_prime256v1, 0},
        {"secp521r1", NID_secp521r1, 0},
        {"brainpoolP384r1", NID_brainpoolP384r1, 0},
    };
    const std::string message = "imported into the Sarv card";
    // Imported keys are numbered on across RSA and EC. The first private key gets 1 and its public
    // key 2; the next private key gets 2, free among the private ones, and its public key 3, as 1
    // and 2 are taken. The fifth pair ends with 5 and 6.
    uint8_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sarvkeys::CliKey& k = cliKey(c.name, c.nid, c.bits);
        ASSERT_TRUE(k.ok);
        k.priv.id = k.pub.id = {static_cast<uint8_t>(0x20 + expected)};
        MW_Object* newPriv = nullptr;
        MW_Object* newPub = nullptr;
        ASSERT_EQ(ctl->createObject(&k.priv, list[0], &newPriv), 0);
        ASSERT_EQ(ctl->createObject(&k.pub, list[0], &newPub), 0);
        ASSERT_NE(newPriv, nullptr);
        ASSERT_NE(newPub, nullptr);
        EXPECT_EQ(k.priv.keyReference, expected);
        // The public key's reference is free of the container's private and public keys.
        EXPECT_EQ(k.pub.keyReference, expected + 1);
        EXPECT_TRUE(onCard(k, true));
        EXPECT_TRUE(onCard(k, false));
        EXPECT_EQ(sarv->objects().publicKeyDer(k.priv.keyType == MW_Object::KEY_EC ? 0xA2 : 0xA0, k.pub.keyReference),
                  k.spki);
        // Signs with the object the import returned, not with the template that still holds the
        // private key from the CLI; the key that computes is the one on the card.
        const bytes sig = sign(list[0], static_cast<MW_PrivKeyObject*>(newPriv), message);
        EXPECT_TRUE(sarvkeys::cliAccepts(k, sha256(message), sig));
        ++expected;
    }

    std::vector<std::shared_ptr<MW_Container>> again;
    reopen(again);
    ASSERT_EQ(keysOf(again[0], true), std::size(cases));
    ASSERT_EQ(keysOf(again[0], false), std::size(cases));
    ASSERT_EQ(ctl->readDataAllObjects(again, true), 0);
    // Finds the CLI's key again by its label, which is what a newly read object and the key it
    // came from have in common. Null means that the card lists a key that was never imported.
    auto byLabel = [&](const std::string& label) -> const sarvkeys::CliKey* {
        for (const auto& k : keys)
            if (k->priv.label == label) return k.get();
        return nullptr;
    };
    std::vector<MW_Object*> pubs;
    again[0]->getPubKeys(pubs);
    for (MW_Object* o : pubs) {
        auto* pub = static_cast<MW_PubKeyObject*>(o);
        SCOPED_TRACE(pub->label);
        const sarvkeys::CliKey* k = byLabel(pub->label);
        ASSERT_NE(k, nullptr);
        bytes der;
        ASSERT_EQ(pub->getPublicKeyBytes(der), 0);
        EXPECT_EQ(der, k->spki);
    }
    std::vector<MW_Object*> privs;
    again[0]->getPrivateKeys(privs);
    for (MW_Object* o : privs) {
        auto* key = static_cast<MW_PrivKeyObject*>(o);
        SCOPED_TRACE(key->label);
        const sarvkeys::CliKey* k = byLabel(key->label);
        ASSERT_NE(k, nullptr);
        // The signature is made by the key found on the card and judged by the CLI with its own
        // copy, so a label attached to the wrong key object would show up here.
        EXPECT_TRUE(sarvkeys::cliAccepts(*k, sha256(message), sign(again[0], key, message)));
    }
}

// References are the first free ones of 1 to 8, then 10 on: 9 is never taken.
TEST_F(SarvImportTest, ReferencesSkipNine)
{
    sarvkeys::CliKey& k = cliKey("p256", NID_X9_62_prime256v1, 0);
    ASSERT_TRUE(k.ok);
    std::vector<uint8_t> refs;
    // The same key goes in nine times under ids 1 to 9. With 9 skipped, the ninth import has to
    // get 10.
    for (int i = 0; i < 9; ++i) {
        k.priv.id = {static_cast<uint8_t>(i + 1)};
        MW_Object* created = nullptr;
        ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
        refs.push_back(k.priv.keyReference);
    }
    EXPECT_EQ(refs, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
    EXPECT_FALSE(sarv->objects().hasObject(0x92, 9));
}

// What the card cannot take is refused before any command goes to it.
TEST_F(SarvImportTest, KeysTheCardCannotTakeAreRefusedBeforeAnyCommand)
{
    // These objects carry just a type and, for EC, a curve. The curve is refused before any key
    // value is looked at, so none is needed.
    MW_PrivKeyObject k1;
    k1.keyType = MW_Object::KEY_EC;
    k1.curve = NID_secp256k1;
    MW_PubKeyObject k1pub;
    k1pub.keyType = MW_Object::KEY_EC;
    k1pub.curve = NID_secp256k1;
    MW_PrivKeyObject empty;
    empty.keyType = MW_Object::KEY_RSA;
    struct Case {
        const char* what;
        MW_Object* object;
        long result;
    };
    const Case cases[] = {
        {"a curve outside the nine (secp256k1)", &k1, MW_LIB_ERROR_INVALID_PARAMETER},
        {"its public key", &k1pub, MW_LIB_ERROR_INVALID_PARAMETER},
        {"an RSA key without its components", &empty, MW_LIB_ERROR_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three things are checked for each refusal besides its code: no object comes back, no
        // command was sent, and after the loop the container is still empty.
        const size_t before = commandCount();
        MW_Object* created = nullptr;
        EXPECT_EQ(ctl->createObject(c.object, list[0], &created), c.result);
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(commandCount(), before);
    }
    EXPECT_EQ(list[0]->objectCount(), 0u);
}

// A command of the import refused by the card, at every step in turn: the first error is
// reported, and the card's directories and key objects and the container are as before. Only
// the directory check may fail without ending the import.
TEST_F(SarvImportTest, RefusedCommandAtEveryStepLeavesNothingBehind)
{
    // The controller reports this status word as MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED, which is
    // how the loop below knows the first refusal from an error of the clean-up that follows it.
    constexpr uint16_t kRefusal = 0x6985;
    struct Case {
        const char* name;
        int nid;
        int bits;
        bool priv;
    };
    const Case cases[] = {
        {"rsa2048 private", 0, 2048, true},
        {"p256 private", NID_X9_62_prime256v1, 0, true},
        {"rsa1024 public", 0, 1024, false},
        {"p384 public", NID_secp384r1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sarvkeys::CliKey& k = cliKey("faulted", c.nid, c.bits);
        ASSERT_TRUE(k.ok);
        k.priv.id = k.pub.id = {0x33};
        // The cast gives both branches a common type, as the pointers to the private and the
        // public class do not convert to each other.
        MW_Object* object = c.priv ? static_cast<MW_Object*>(&k.priv) : &k.pub;
        // Imports that go through name the commands; their keys are deleted again. The first
        // leaves the private-key directory under its final rules, the second is the one to
        // fault step by step.
        MW_Object* created = nullptr;
        std::vector<bytes> steps;
        for (int run = 0; run < 2; ++run) {
            sarv->clearProtectedCommands();
            ASSERT_EQ(ctl->createObject(object, list[0], &created), 0);
            // Copied before the key is deleted, so the deletion's commands are not counted as
            // steps. The second run overwrites the first, whose list may hold the directory's
            // rebuild.
            steps = sarv->protectedCommands();
            ASSERT_EQ(ctl->deleteObject(list[0], created, false), 0);
            ASSERT_FALSE(onCard(k, c.priv));
        }

        size_t failures = 0;
        // Steps count from 1, as refuseProtected() does, hence steps[n - 1] for the header of the
        // command being refused.
        for (size_t n = 1; n <= steps.size(); ++n) {
            const bytes& h = steps[n - 1];
            SCOPED_TRACE(testing::Message() << "step " << n << " of " << steps.size() << ": INS " << std::hex
                                            << int(h[1]) << " P1 " << int(h[2]));
            // Taken anew for every step, as copies, because the directories and the container are
            // compared with their state just before this one attempt.
            const bytes prkdf = file("7002"), pukdf = file("7004");
            const size_t privs = keysOf(list[0], true), pubs = keysOf(list[0], false);
            sarv->refuseProtected(static_cast<unsigned>(n), kRefusal);
            created = nullptr;
            const long r = ctl->createObject(object, list[0], &created);
            // Has to come before anything else is sent, the deletion in the branch below included.
            sarv->refuseProtected(0, 0);
            if (r == 0) {
                // Only the check of the private-key directory's rules is allowed to fail.
                EXPECT_EQ(h[1], 0xA4) << "a refused command that did not end the import";
                // Takes the key out again so that the next step starts from the same state and the
                // command list still fits.
                ASSERT_EQ(ctl->deleteObject(list[0], created, false), 0);
                continue;
            }
            ++failures;
            EXPECT_EQ(r, MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED);
            EXPECT_EQ(created, nullptr);
            EXPECT_FALSE(onCard(k, c.priv)) << "no key object of the failed import";
            EXPECT_EQ(file("7002"), prkdf);
            EXPECT_EQ(file("7004"), pukdf);
            EXPECT_EQ(keysOf(list[0], true), privs);
            EXPECT_EQ(keysOf(list[0], false), pubs);
        }
        // Every key command and every write failed the import.
        size_t writes = 0;
        for (const bytes& h : steps)
            if (h[1] == 0xE1 || h[1] == 0xDB || h[1] == 0xD6) ++writes;
        // Key commands and writes are the steps that must never fail unnoticed, so there have to
        // be at least as many failed imports as there are of these.
        EXPECT_GE(failures, writes);
        // Keeps the loop from passing on a list that is too short: an import of an RSA private key
        // needs at least 7 such commands, the EC private key and the public keys at least 3.
        EXPECT_GE(writes, c.priv && !c.nid ? 7u : 3u);
    }
    std::vector<std::shared_ptr<MW_Container>> again;
    reopen(again);
    EXPECT_EQ(again[0]->objectCount(), 0u) << "a fresh controller finds no key";
}

// ---- the private-key directory's rules ----

// A private-key directory personalised for the PIN alone is made anew under the PIN's and the
// PUK's rules before a key goes in, its entries kept; one under both rules is left alone.
TEST_F(SarvImportTest, PinOnlyPrivateKeyDirectoryIsMadeAnewWithItsEntries)
{
    MW_PrivKeyObject gp;
    MW_PubKeyObject gpub;
    pairTemplates(gp, gpub, MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, "generated", {0x01});
    MW_Object* a = nullptr;
    MW_Object* b = nullptr;
    // The setup has already sent protected commands; from here on the log holds those of the
    // generation only.
    sarv->clearProtectedCommands();
    ASSERT_EQ(ctl->generateKeyPair(list[0], &gp, &gpub, &a, &b), 0);
    EXPECT_TRUE(rebuiltPrivateKeyDirectory()) << "the generation made the directory anew";
    const bytes fullRules = ctltest::hex("8C 0C 40 13 40 17 10 13 02 13 02 17 01 00");
    const bytes& attributes = node("7002")->securityAttributes;
    // Searches for the rule bytes anywhere within the file's attributes, so other attributes may
    // stand before or after them.
    EXPECT_NE(std::search(attributes.begin(), attributes.end(), fullRules.begin(), fullRules.end()), attributes.end());
    EXPECT_EQ(file("7002").size(), 2000u);

    sarvkeys::CliKey& k = cliKey("rsa1024", 0, 1024);
    k.priv.id = {0x02};
    // Cleared once more, or the deletion logged during the generation would be taken for one of
    // this import.
    sarv->clearProtectedCommands();
    MW_Object* created = nullptr;
    ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
    EXPECT_FALSE(rebuiltPrivateKeyDirectory()) << "rules already full: left alone";

    std::vector<std::shared_ptr<MW_Container>> again;
    reopen(again);
    // One entry is from the generated pair, written after the directory was made anew, and one
    // from the import; both are read from the card by a new controller.
    EXPECT_EQ(keysOf(again[0], true), 2u) << "the generated key's entry survived the rebuild";
}

// A card personalised with the full rules keeps its private-key directory as it is.
TEST_F(SarvControllerTest, FullyRuledPrivateKeyDirectoryIsLeftAlone)
{
    vcard::sarv::Config config;
    // The opposite of what the rebuild tests start from, where the default configuration gives a
    // directory under the PIN's rules alone.
    config.prkdfPinOnly = false;
    start(config);
    std::vector<std::shared_ptr<MW_Container>> list;
    ASSERT_EQ(ctl->getContainers(list, true), 0);
    ASSERT_EQ(ctl->performSecureConnection(), 0);
    const bytes good(config.pin.begin(), config.pin.end());
    ASSERT_EQ(ctl->verifyPassword(list[0], good, MW_Controller::USER_PIN, false), 0);
    // A copy of the rules as personalised, to compare with after the import.
    const bytes attributes = card->fs().find("3F00/5000/7002")->securityAttributes;
    sarvkeys::CliKey k;
    sarvkeys::makeCliKey(k, root, "p256", NID_X9_62_prime256v1, 0);
    ASSERT_TRUE(k.ok);
    k.priv.id = {0x01};
    sarv->clearProtectedCommands();
    MW_Object* created = nullptr;
    ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
    for (const bytes& h : sarv->protectedCommands()) EXPECT_NE(h[1], 0xE4) << "no file was deleted";
    EXPECT_EQ(card->fs().find("3F00/5000/7002")->securityAttributes, attributes);
    // The import did go through, so the untouched directory is not just the result of nothing
    // having happened.
    EXPECT_TRUE(sarv->objects().hasObject(0x92, k.priv.keyReference));
}

// The rebuild deletes the directory before it makes it again: a creation refused once is
// tried again at once; one that cannot be made stops the import before any key goes in, and
// the content read first is written back by the next import.
TEST_F(SarvImportTest, DirectoryRebuildThatStopsHalfwayKeepsItsContent)
{
    MW_PrivKeyObject gp;
    MW_PubKeyObject gpub;
    pairTemplates(gp, gpub, MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, "generated", {0x01});
    MW_Object* a = nullptr;
    MW_Object* b = nullptr;
    // Copied before the generation, which gives the directory its full rules. pinOnlyAgain()
    // writes these bytes back to bring about another rebuild.
    const bytes pinOnly = node("7002")->securityAttributes;
    ASSERT_EQ(ctl->generateKeyPair(list[0], &gp, &gpub, &a, &b), 0);
    // What the directory holds with the generated key alone; every scenario below has to come back
    // to it once its imported key is deleted.
    const bytes entries = file("7002");
    sarvkeys::CliKey& k = cliKey("p256", NID_X9_62_prime256v1, 0);
    k.priv.id = {0x02};
    // Personalised for the PIN alone again, as on a card never rebuilt.
    auto pinOnlyAgain = [&] { node("7002")->securityAttributes = pinOnly; };

    // Where the rebuild's CREATE FILE comes in the import.
    pinOnlyAgain();
    // A first import without refusals, only to learn the place of the command. The scenarios after
    // it repeat the same starting state and so the same sequence.
    sarv->clearProtectedCommands();
    MW_Object* created = nullptr;
    ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
    const auto log = sarv->protectedCommands();
    const auto del = std::find_if(log.begin(), log.end(), [](const bytes& h) { return h[1] == 0xE4; });
    ASSERT_NE(del, log.end());
    // Searched from the deletion onwards, so an earlier creation could not be mistaken for the one
    // that makes the directory again.
    const auto create = std::find_if(del, log.end(), [](const bytes& h) { return h[1] == 0xE0; });
    ASSERT_NE(create, log.end()) << "CREATE FILE follows";
    // The distance from the start counts from 0 and refuseProtected() from 1: a command at index 4
    // of the log is the 5th to be sent.
    const unsigned createAt = static_cast<unsigned>(create - log.begin()) + 1;
    ASSERT_EQ(ctl->deleteObject(list[0], created, false), 0);
    ASSERT_EQ(file("7002"), entries);

    {
        SCOPED_TRACE("one refused creation: made again at once");
        // Needed in each scenario, because the import before it has left the directory under the
        // full rules, and then there would be no rebuild to disturb.
        pinOnlyAgain();
        sarv->refuseProtected(createAt, 0x6985);
        ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
        sarv->refuseProtected(0, 0);
        ASSERT_EQ(ctl->deleteObject(list[0], created, false), 0);
        // Byte for byte the same, so the second creation was followed by writing the old entries
        // back.
        EXPECT_EQ(file("7002"), entries);
    }
    {
        SCOPED_TRACE("the directory cannot be made: the import stops, the content is kept");
        pinOnlyAgain();
        // The creation, the selection before the second one, and the second one.
        sarv->refuseProtected(createAt, 0x6985, 3);
        created = nullptr;
        EXPECT_EQ(ctl->createObject(&k.priv, list[0], &created), MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED);
        sarv->refuseProtected(0, 0);
        EXPECT_EQ(created, nullptr);
        // This is the state the rebuild must be able to recover from: the card has no directory at
        // all and its entries exist only in memory. The test therefore stays with the same
        // controller until the next import has gone through.
        EXPECT_EQ(node("7002"), nullptr) << "the card lost the file";
        EXPECT_FALSE(sarv->objects().hasObject(0x92, k.priv.keyReference)) << "no key went in";
        // The next import puts the directory back from memory first.
        ASSERT_EQ(ctl->createObject(&k.priv, list[0], &created), 0);
        ASSERT_NE(node("7002"), nullptr);
        std::vector<std::shared_ptr<MW_Container>> again;
        // Now a new controller is wanted, as it can only know the entries that were really written
        // back to the card.
        reopen(again);
        EXPECT_EQ(keysOf(again[0], true), 2u) << "the generated key's entry and the new one";
    }
}

// ---- the domain check, against the published RFC 5114 groups ----

struct Domain {
    // Generator, prime and subgroup order as plain byte strings with the high byte first, in the
    // order checkDomain() takes them. The table below fills them by position, so the order of the
    // fields counts.
    bytes g, p, q;
};

// Reads one number of a key as bytes. Starting from a null pointer has OpenSSL allocate the
// number, which is freed here. The buffer has the number's own length, without leading zeros.
bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    BN_free(b);
    return out;
}

// Has OpenSSL supply a published group by name, so the expected values do not come from this
// program. DHX is the key type whose parameters include the subgroup order q.
Domain namedGroup(const char* group)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr);
    EVP_PKEY* key = nullptr;
    // A length of 0 tells OpenSSL to measure the string itself. The cast is there because the
    // constructor takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
                           OSSL_PARAM_construct_end()};
    // The order is required: the group's name can be set only once parameter generation is
    // initialised, and it has to be set before the generation runs.
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_paramgen(ctx, &key);
    Domain d{bnParam(key, OSSL_PKEY_PARAM_FFC_G), bnParam(key, OSSL_PKEY_PARAM_FFC_P),
             bnParam(key, OSSL_PKEY_PARAM_FFC_Q)};
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return d;
}

// Takes one good group and spoils one property at a time, so each refusal can be traced to one
// check. checkDomain() is static, so neither a card nor the fixture is needed.
TEST(SarvDomainCheck, AcceptsSoundDomainsAndRefusesBrokenOnes)
{
    const Domain d2048 = namedGroup("dh_2048_256");
    const Domain d1024 = namedGroup("dh_1024_160");
    ASSERT_EQ(d2048.p.size(), 256u);
    // As p is odd its last byte is at least 1, so the subtraction cannot borrow from the byte
    // before. p - 1 squares to 1 modulo p and so generates a group of only two elements.
    bytes pMinus1 = d2048.p;
    pMinus1.back() -= 1;  // p is odd
    bytes otherP = d2048.p;
    // Flips a bit above the lowest one, which keeps the number odd and of the same length; neither
    // evenness nor size gives it away.
    otherP.back() ^= 0x04;
    bytes qPlus2 = d2048.q;
    qPlus2.back() += 2;
    struct Case {
        const char* what;
        Domain d;
        long result;
    };
    // In the short case all relations hold: 23 = 2 * 11 + 1, and 4 to the power 11 is 1 modulo 23,
    // so only the size can be the reason to refuse it. The 1024-bit group with a 160-bit q is
    // still accepted. The empty domain shows that missing values are answered with an error.
    const Case cases[] = {
        {"RFC 5114 2048/256", d2048, 0},
        {"RFC 5114 1024/160", d1024, 0},
        {"g = 1", {{0x01}, d2048.p, d2048.q}, MW_LIB_ERROR_GENERAL},
        {"g = p - 1", {pMinus1, d2048.p, d2048.q}, MW_LIB_ERROR_GENERAL},
        {"g outside the subgroup", {{0x02}, d2048.p, d2048.q}, MW_LIB_ERROR_GENERAL},
        {"p not prime", {d2048.g, otherP, d2048.q}, MW_LIB_ERROR_GENERAL},
        {"q not the order", {d2048.g, d2048.p, qPlus2}, MW_LIB_ERROR_GENERAL},
        {"q of another group", {d2048.g, d2048.p, d1024.q}, MW_LIB_ERROR_GENERAL},
        {"sound but short (p = 23)", {{0x04}, {0x17}, {0x0B}}, MW_LIB_ERROR_GENERAL},
        {"empty", {{}, {}, {}}, MW_LIB_ERROR_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MW_CardControllerKelvanorSarv::checkDomain(c.d.g, c.d.p, c.d.q), c.result);
    }
}

}  // namespace
