/*
 * Sets up the surroundings of one test: a temporary root, a virtual card behind an in-process
 * reader, and the module on top. insert() must run before the slot helpers, because it attaches
 * the reader and initialises the module. The slots found by readerSlots() or slotOf() are then
 * handed to open(), driverOf() and provision(), which checks the PIN, makes the key on the card
 * and has the openssl CLI make its certificate. The helpers report failures to gtest, many of them
 * without stopping the test, so callers may get empty results back.
 */
#include "card_fixture.h"

#include <openssl/obj_mac.h>

#include "Common/errors.h"
#include "factory.h"
#include "paths/paths.h"
#include "vcard_reader.h"

namespace p11test {

namespace {

struct ModelRow {
    Model model;
    const char* name;
};
// A model added to the enum needs a row here too; nameOf() reports no failure for a model it does
// not find.
constexpr ModelRow kModels[] = {
    {Model::Tovu, "KELVANOR_TOVU"},
    {Model::TovuContactless, "KELVANOR_TOVU_CL"},
    {Model::SarvII, "KELVANOR_SARV_II"},
    {Model::Sarv, "KELVANOR_SARV"},
};

const char* nameOf(Model model)
{
    for (const auto& row : kModels)
        if (row.model == model) return row.name;
    return "";
}

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

std::string openssl(const std::string& args)
{
    // The arguments reach the command line as they are, so quoting is the caller's job. stderr is
    // merged into the output so that a failure shows openssl's own message. The failure is not
    // fatal: the caller goes on with whatever was printed.
    std::string out;
    const int rc = testkit::run("openssl " + args + " 2>&1", &out);
    if (rc != 0) ADD_FAILURE() << "openssl " << args << "\n" << out;
    return out;
}

}  // namespace

const TestCa& testCa()
{
    // Static like the CA itself, so that the folder object lives as long as the paths handed out.
    // As a local of the lambda it would be destroyed during the first call.
    static testkit::TempDir caDir("kelvanor-p11-ca");
    static const TestCa ca = [] {
        TestCa made{caDir.file("ca.key"), caDir.file("ca.pem")};
        openssl(
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=Kelvanor\\ Test\\ CA"
            " -keyout " +
            made.keyFile + " -out " + made.certFile);
        return made;
    }();
    return ca;
}

void CardTest::SetUp()
{
    dir = std::make_unique<testkit::TempDir>("kelvanor-p11");
    root = testkit::useFreshRoot("kelvanor-p11-root");
    readerName = std::string("P11 Virtual Reader ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void CardTest::TearDown()
{
    // The module is finalised while its reader and card still exist. The reader holds a plain
    // pointer to the card, so it is detached before the card is destroyed. A test that never
    // called insert() has no card and skips the detach.
    PKCS11::C_Finalize(nullptr);
    if (card) MW_VCardReader::detach(readerName);
    zarn.reset();
    sarv.reset();
    card.reset();
    kelvanor::paths::setRoot("");
    testkit::run("rm -rf '" + root + "'");
}

void CardTest::insert(Model m, bool withCan)
{
    model = m;
    card = std::make_unique<vcard::VirtualCard>(nameOf(m));
    if (m == Model::Sarv)
        sarv = vcard::sarv::install(*card, sarvConfig);
    else
        zarn = vcard::zarn::install(*card, zarnConfig);
    MW_VCardReader::attach(readerName, card.get());
    // A failed ASSERT leaves only this method, not the test, which is why callers wrap insert() in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    // The count itself is not used. By the standard, a call with a null list is where the module
    // updates its set of slots, so it comes before the search of slot_map.
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    if (m == Model::TovuContactless && withCan) {
        CK_SLOT_ID base = 0;
        bool found = false;
        for (const auto& entry : PKCS11::slot_map) {
            if (entry.second->driver && entry.second->driver->readerName() == readerName) {
                base = entry.first;
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << "the module does not see " << readerName;
        bytes can = canBlock(zarnConfig.can);
        ASSERT_EQ(PKCS11::C_SetCAN(base, can.data(), can.size()), CKR_PACE_SUCCESS);
    }
}

void CardTest::remove()
{
    card->remove();
}

void CardTest::putBack()
{
    card->insert();
}

std::vector<CK_SLOT_ID> CardTest::readerSlots()
{
    CK_ULONG n = 0;
    EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    // With no slots the vector's pointer may be null, which would only ask for the count again.
    if (n) {
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    }
    // The second call may report fewer slots than the first, so the list is cut to what was really
    // written.
    ids.resize(n);
    std::vector<CK_SLOT_ID> ours;
    for (CK_SLOT_ID id : ids) {
        auto slot = PKCS11::getSlotData(id);
        if (slot && slot->driver && slot->driver->readerName() == readerName) ours.push_back(id);
    }
    return ours;
}

CK_SLOT_ID CardTest::slotOf(const std::string& label)
{
    for (CK_SLOT_ID id : readerSlots()) {
        auto slot = PKCS11::getSlotData(id);
        // The first slot that contains the text wins, so the text must be specific: "Qualified"
        // also matches "PIN Non-Qualified", while "PIN Qualified" does not.
        if (slot->containerLabel.find(label) != std::string::npos) return id;
    }
    ADD_FAILURE() << "no slot for the container '" << label << "'";
    return ~CK_SLOT_ID(0);
}

CK_SESSION_HANDLE CardTest::open(CK_SLOT_ID slot, bool readWrite)
{
    CK_SESSION_HANDLE h = 0;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    EXPECT_EQ(PKCS11::C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
}

Driver& CardTest::driverOf(CK_SLOT_ID slot)
{
    auto data = PKCS11::getSlotData(slot);
    if (!data || !data->card()) throw std::runtime_error("slot without a Driver");
    return *data->card();
}

std::string CardTest::pinOf(const std::string& label) const
{
    if (model == Model::Sarv) return sarvConfig.pin;
    // "PIN Non-Qualified" contains "Qualified" as well, so "Non" has to be ruled out here. A label
    // with neither word falls through to the authentication PIN.
    if (label.find("Qualified") != std::string::npos && label.find("Non") == std::string::npos)
        return zarnConfig.pinQualified;
    if (label.find("Non-Qualified") != std::string::npos) return zarnConfig.pinNonQualified;
    return zarnConfig.pinAuth;
}

std::string CardTest::puk() const
{
    return model == Model::Sarv ? sarvConfig.puk : zarnConfig.puk;
}

CardTest::Provisioned CardTest::provision(CK_SLOT_ID slot, int keyType, const bytes& id, const std::string& label)
{
    Provisioned out;
    out.id = id;
    auto data = PKCS11::getSlotData(slot);
    if (!data || !data->tokenPresent()) {
        ADD_FAILURE() << "slot " << slot << " has no token";
        return out;
    }
    Driver& driver = driverOf(slot);
    auto container = data->container;
    EXPECT_EQ(driver.verifyPassword(container, text(pinOf(data->containerLabel)), Driver::USER_PIN), 0);

    MW_PrivKeyObject privT;
    MW_PubKeyObject pubT;
    const bool ec = keyType == MW_Object::KEY_EC;
    privT.keyType = pubT.keyType = keyType;
    privT.curve = pubT.curve = ec ? NID_X9_62_prime256v1 : 0;
    privT.keySize = pubT.keySize = ec ? 256 : 2048;
    privT.label = pubT.label = label;
    privT.id = pubT.id = id;
    privT.usage = MW_Object::KEY_USAGE_SIGN;
    MW_Object* priv = nullptr;
    MW_Object* pub = nullptr;
    const long generated = driver.generateKeyPair(container, &privT, &pubT, &priv, &pub);
    EXPECT_EQ(generated, 0) << mwErrorName(generated);
    // Only the id is filled in at this point, so an empty certificateDer tells the caller that
    // provisioning stopped early.
    if (generated != 0 || !pub) return out;

    bytes spki;
    EXPECT_EQ(static_cast<MW_PubKeyObject*>(pub)->getPublicKeyBytes(spki), 0);
    // Files are named after the id, so a second key with the same id in one test overwrites the
    // first one's files.
    const std::string stem = dir->file(testkit::toHex(id, false));
    testkit::writeFile(stem + "-pub.der", spki);
    out.publicKeyFile = stem + "-pub.pem";
    out.certificateFile = stem + "-cert.pem";
    openssl("pkey -pubin -inform DER -in " + stem + "-pub.der -out " + out.publicKeyFile);
    // A request signed by a throw-away key; the certificate carries the card's key.
    openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + stem +
            "-tmp.key -subj '/CN=" + label + "' -out " + stem + ".csr");
    openssl("x509 -req -days 3650 -in " + stem + ".csr -CA " + testCa().certFile + " -CAkey " + testCa().keyFile +
            " -CAcreateserial -force_pubkey " + out.publicKeyFile + " -out " + out.certificateFile);
    openssl("x509 -in " + out.certificateFile + " -outform DER -out " + stem + "-cert.der");
    out.certificateDer = testkit::readFile(stem + "-cert.der");

    MW_CertObject certT;
    EXPECT_EQ(certT.setCert(out.certificateDer), 0);
    // The certificate gets the same id as the key pair, which is how PKCS#11 clients match the
    // two.
    certT.id = id;
    certT.label = label;
    MW_Object* cert = nullptr;
    const long written = driver.createObject(&certT, container, &cert);
    EXPECT_EQ(written, 0) << mwErrorName(written);
    return out;
}

bytes canBlock(const std::string& password)
{
    std::string digest;
    if (testkit::run("printf '%s' '" + password + "' | openssl sha1 -r", &digest) != 0 || digest.size() < 40) {
        ADD_FAILURE() << "openssl sha1: " << digest;
        return {};
    }
    bytes block;
    // The length byte counts itself: a six-character password gives 1 + 6 + 40 = 47. It has to fit
    // in one byte, so a password can have at most 214 characters.
    block.push_back(static_cast<unsigned char>(1 + password.size() + 40));
    block.insert(block.end(), password.begin(), password.end());
    block.insert(block.end(), digest.begin(), digest.begin() + 40);
    return block;
}

void loginUserOnCard(CK_SLOT_ID slot, const std::string& pin)
{
    auto data = PKCS11::getSlotData(slot);
    ASSERT_TRUE(data && data->card() && data->container) << "slot " << slot << " has no token";
    ASSERT_EQ(data->card()->verifyPassword(data->container, text(pin), Driver::USER_PIN), 0);
    // Set only after the card accepted the PIN, since the ASSERT above returns otherwise. C_Login
    // itself is not called.
    data->loginState = CKU_USER;
}

std::string opensslText(const std::string& args)
{
    std::string out = openssl(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

CK_RV readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& out)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    const CK_RV rv = PKCS11::C_GetAttributeValue(session, object, &a, 1);
    // Must come before the resize: for an attribute that cannot be read, the standard sets the
    // length to the largest value.
    if (rv != CKR_OK) return rv;
    out.assign(a.ulValueLen, 0);
    a.pValue = out.data();
    return PKCS11::C_GetAttributeValue(session, object, &a, 1);
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl, CK_ULONG max)
{
    EXPECT_EQ(PKCS11::C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    // Runs until a call returns no handles: 23 objects with max 10 arrive as 10, 10, 3 and 0. A
    // failing call that leaves n at 0 ends the loop too.
    for (;;) {
        std::vector<CK_OBJECT_HANDLE> part(max);
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_FindObjects(session, part.data(), max, &n), CKR_OK);
        if (n == 0) break;
        all.insert(all.end(), part.begin(), part.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(PKCS11::C_FindObjectsFinal(session), CKR_OK);
    return all;
}

}  // namespace p11test
