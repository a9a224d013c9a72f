// The object search and attribute reads of the module over the virtual cards:
// order and stability of handles, private objects and login, the errors of the
// calls, and the values checked with the openssl CLI against what was provisioned.
#include <atomic>
#include <cstring>
#include <mutex>

#include "card_fixture.h"
#include "factory.h"
#include "vcard_reader.h"

namespace {

// The in-process reader, counting the reader transactions the module's Driver
// opens. It serves the readers first listed after count() installed it.
class CountingReader : public MW_VCardReader {
public:
    // Adds one to the shared count and then hands over to the real lock, so the behaviour of the
    // reader stays the same.
    int lock() override
    {
        ++transactions;
        return MW_VCardReader::lock();
    }
    // May be called by several tests: the driver is registered once per process. It has to run
    // before a card is inserted, because a reader name that was already listed keeps the reader it
    // has.
    static void install()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            MW_Factory::addDriverObject(kDriverType, std::make_unique<CountingReader>(),
                                        [] { return std::shared_ptr<MW_Reader>(std::make_shared<CountingReader>()); });
        });
    }
    // One total for the registered driver object and each reader the factory makes. It is never
    // reset, so a test compares the values before and after a call.
    static std::atomic<unsigned long> transactions;

private:
    // Ahead of the plain in-process reader, so that a new reader name is ours.
    static constexpr int kDriverType = MW_VCardReader::DRIVER_VCARD - 1;
};
std::atomic<unsigned long> CountingReader::transactions{0};

using p11test::bytes;
using p11test::Model;

using p11test::findObjects;
using p11test::opensslText;
using p11test::readAttribute;

class Find : public p11test::CardTest {
protected:
    // max is the number of handles asked for per call, not a limit on the result: with 1 the
    // search still returns all four objects of a provisioned card.
    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl = {}, CK_ULONG max = 10)
    {
        return findObjects(h, std::move(tmpl), max);
    }

    CK_RV read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& out)
    {
        return readAttribute(h, object, type, out);
    }

    // Returns all ones when the value does not have the size of a CK_ULONG. A failed read
    // therefore cannot pass for a class or key type, and the caller's own comparison fails as
    // well.
    CK_ULONG readULong(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        bytes v;
        EXPECT_EQ(read(h, object, type, v), CKR_OK);
        CK_ULONG out = ~CK_ULONG(0);
        if (v.size() == sizeof(out)) std::memcpy(&out, v.data(), sizeof(out));
        return out;
    }

    // The private key of the slot's container marked private, as the card's
    // PKCS#15 private flag would have it.
    void makePrivateKeyPrivate(CK_SLOT_ID slot)
    {
        // The pointers lead to the container's own objects, so a flag set here takes effect in the
        // module's next search. Ownership stays with the container.
        std::vector<MW_Object*> objects;
        slotData(slot)->container->getObjects(objects);
        for (MW_Object* o : objects)
            if (o->type == MW_Object::OBJECT_PRIVATE_KEY) o->flags |= MW_Object::FLAG_PRIVATE;
    }
};

TEST_F(Find, ProfileFirstThenCardObjectsInOrderWithStableHandles)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    provision(slot, MW_Object::KEY_EC, {0x45, 0x01}, "Auth key");
    const CK_SESSION_HANDLE h = open(slot, false);
    const auto all = findAll(h);
    ASSERT_EQ(all.size(), 4u);
    // The order is part of what is tested: other tests here pick the private key, public key and
    // certificate by the indexes 1, 2 and 3.
    const CK_OBJECT_CLASS classes[] = {CKO_PROFILE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE};
    for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(readULong(h, all[k], CKA_CLASS), classes[k]) << k;
    EXPECT_EQ(readULong(h, all[0], CKA_PROFILE_ID), CKP_PUBLIC_CERTIFICATES_TOKEN);

    // The same handles in another session, one by one, and for a card read again.
    const CK_SESSION_HANDLE other = open(slot, true);
    // One handle per call must add up to the same list in the same order, which shows that the
    // search keeps its place between calls and that handles do not depend on the session.
    EXPECT_EQ(findAll(other, {}, 1), all);
    std::vector<std::shared_ptr<MW_Container>> reread;
    ASSERT_EQ(driverOf(slot).getContainers(reread, true), 0);
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    // After the second read of the card and a fresh slot list, the numbers must be unchanged, so a
    // caller may keep a handle across both.
    EXPECT_EQ(findAll(other), all);

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "Auth key";
    // An object matches only if each entry agrees in length and in bytes. The first 4 bytes of
    // "Auth key" find nothing, and neither does a class given in 4 bytes where CK_ULONG has 8. The
    // profile object does not match CKA_TOKEN, so that row finds three of the four. The entries
    // point at the local variables above, which have to outlive the searches.
    struct Row {
        const char* what;
        std::vector<CK_ATTRIBUTE> tmpl;
        std::vector<CK_OBJECT_HANDLE> expected;
    } rows[] = {
        {"certificates", {{CKA_CLASS, &certClass, sizeof(certClass)}}, {all[3]}},
        {"class in 4 bytes", {{CKA_CLASS, &certClass, 4}}, {}},
        {"token objects", {{CKA_TOKEN, &yes, 1}}, {all[1], all[2], all[3]}},
        {"label and class",
         {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}, {CKA_CLASS, &certClass, sizeof(certClass)}},
         {all[3]}},
        {"label prefix", {{CKA_LABEL, const_cast<char*>(label.data()), 4}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(findAll(h, row.tmpl), row.expected);
    }
}

TEST_F(Find, ValuesAgreeWithOpensslOnTheProvisionedFiles)
{
    struct Row {
        Model model;
        int keyType;
    } rows[] = {{Model::Tovu, MW_Object::KEY_EC}, {Model::Sarv, MW_Object::KEY_RSA}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        ASSERT_NO_FATAL_FAILURE(insert(row.model));
        const CK_SLOT_ID slot = readerSlots().front();
        const auto made = provision(slot, row.keyType, {0x45, 0x02}, "Signer");
        ASSERT_FALSE(made.certificateDer.empty());
        const CK_SESSION_HANDLE h = open(slot, false);
        const auto all = findAll(h);
        ASSERT_EQ(all.size(), 4u);
        const CK_OBJECT_HANDLE priv = all[1], pub = all[2], cert = all[3];
        bytes v;

        ASSERT_EQ(read(h, cert, CKA_VALUE, v), CKR_OK);
        EXPECT_EQ(v, made.certificateDer);
        ASSERT_EQ(read(h, cert, CKA_SUBJECT, v), CKR_OK);
        // openssl decodes the name on its own. Its asn1parse output puts a colon before a string
        // value, hence the search for ":Signer", the label used when provisioning.
        testkit::writeFile(dir->file("subject.der"), v);
        EXPECT_NE(opensslText("asn1parse -inform DER -in " + dir->file("subject.der")).find(":Signer"),
                  std::string::npos);
        ASSERT_EQ(read(h, cert, CKA_ISSUER, v), CKR_OK);
        testkit::writeFile(dir->file("issuer.der"), v);
        EXPECT_NE(opensslText("asn1parse -inform DER -in " + dir->file("issuer.der")).find(":Kelvanor Test CA"),
                  std::string::npos);
        // openssl prints "serial=" and hex digits, while the attribute is a whole DER INTEGER, so
        // the expected bytes are built up here.
        std::string serial = opensslText("x509 -in " + made.certificateFile + " -noout -serial");
        bytes expected = testkit::hex(serial.substr(serial.find('=') + 1));
        // DER integers are signed, so a leading byte of 0x80 or more needs a zero in front. A
        // serial 9A01 becomes 00 9A 01 here, and with tag and length 02 03 00 9A 01 in the next
        // step.
        if (expected[0] & 0x80) expected.insert(expected.begin(), 0x00);
        // The size is taken before the two bytes go in, so it counts the value alone. A single
        // length byte is enough up to 127 bytes.
        expected.insert(expected.begin(), {0x02, static_cast<unsigned char>(expected.size())});
        ASSERT_EQ(read(h, cert, CKA_SERIAL_NUMBER, v), CKR_OK);
        EXPECT_EQ(testkit::toHex(v), testkit::toHex(expected));
        // notBefore as openssl prints it, e.g. "notBefore=Dec 15 10:00:00 2026 GMT".
        const std::string start = opensslText("x509 -in " + made.certificateFile + " -noout -startdate");
        ASSERT_EQ(read(h, cert, CKA_START_DATE, v), CKR_OK);
        ASSERT_EQ(v.size(), 8u);
        // The date has 8 characters, beginning with the four digits of the year. On the openssl
        // side "2026 GMT" is 8 characters, so the year starts 8 from the end; this relies on text
        // without a trailing line break. Month and day are not compared.
        EXPECT_EQ(std::string(v.begin(), v.begin() + 4), start.substr(start.size() - 8, 4));

        opensslText("pkey -pubin -in " + made.publicKeyFile + " -outform DER -out " + dir->file("spki.der"));
        const bytes spki = testkit::readFile(dir->file("spki.der"));
        // The private key object must answer the public attributes just like the public key
        // object, with the same ID, key info and point or modulus.
        for (CK_OBJECT_HANDLE key : {priv, pub}) {
            ASSERT_EQ(read(h, key, CKA_ID, v), CKR_OK);
            EXPECT_EQ(v, made.id);
            ASSERT_EQ(read(h, key, CKA_PUBLIC_KEY_INFO, v), CKR_OK);
            EXPECT_EQ(v, spki);
            if (row.keyType == MW_Object::KEY_EC) {
                // The attribute is the point wrapped in a DER OCTET STRING: tag 0x04, then length
                // 0x41, which is 65. The last 65 bytes of the public key info are the uncompressed
                // point, 1 + 32 + 32 bytes, so this holds for a 256-bit curve only.
                bytes point{0x04, 0x41};
                point.insert(point.end(), spki.end() - 65, spki.end());
                ASSERT_EQ(read(h, key, CKA_EC_POINT, v), CKR_OK);
                EXPECT_EQ(testkit::toHex(v), testkit::toHex(point));
            } else {
                const std::string modulus = opensslText("rsa -pubin -in " + made.publicKeyFile + " -noout -modulus");
                ASSERT_EQ(read(h, key, CKA_MODULUS, v), CKR_OK);
                // openssl prints the modulus in upper case and without a leading zero byte, so the
                // attribute must not carry the sign byte that the DER form has.
                EXPECT_EQ(testkit::toHex(v, false), modulus.substr(modulus.find('=') + 1));
                EXPECT_EQ(readULong(h, key, CKA_MODULUS_BITS), 2048u);
            }
        }
        EXPECT_EQ(read(h, priv, CKA_PRIVATE_EXPONENT, v), CKR_ATTRIBUTE_SENSITIVE);
        // CKA_VALUE is answered as sensitive for the RSA key too, not just for the EC key.
        EXPECT_EQ(read(h, priv, CKA_VALUE, v), CKR_ATTRIBUTE_SENSITIVE);
        // Ends this row's setup by hand so that the next model starts afresh. SetUp() has to
        // follow even after the last row, because the framework calls TearDown() once more when
        // the test ends.
        TearDown();
        SetUp();
    }
}

TEST_F(Find, PrivateObjectsOnlyForTheLoggedInUser)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    provision(slot, MW_Object::KEY_EC, {0x45, 0x03}, "Auth key");
    makePrivateKeyPrivate(slot);
    const CK_SESSION_HANDLE h = open(slot, false);
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    const std::vector<CK_ATTRIBUTE> privateKeys{{CKA_CLASS, &privClass, sizeof(privClass)}};
    // The card has a PIN: its private key stays hidden until the user logs in.
    slotData(slot)->tokenFlags = 0;
    // The token flags were zeroed first, so the key must stay hidden without help from them. The 3
    // visible objects are the profile, the public key and the certificate.
    EXPECT_EQ(findAll(h).size(), 3u);
    EXPECT_TRUE(findAll(h, privateKeys).empty());

    ASSERT_NO_FATAL_FAILURE(p11test::loginUserOnCard(slot, pinOf("PIN Auth")));
    const auto found = findAll(h, privateKeys);
    ASSERT_EQ(found.size(), 1u);
    const CK_OBJECT_HANDLE key = found[0];
    EXPECT_EQ(readULong(h, key, CKA_KEY_TYPE), CKK_EC);
    EXPECT_EQ(findAll(h).size(), 4u);

    struct Row {
        const char* who;
        long loginState;
        bool visible;
    } rows[] = {
        {"security officer", static_cast<long>(CKU_SO), false},
        {"nobody", -1, false},
        {"user again", static_cast<long>(CKU_USER), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        // Sets the login state of the slot directly, without a card command, so that each row
        // differs in nothing but who is logged in.
        slotData(slot)->loginState = row.loginState;
        bytes v;
        // The handle was obtained while the user was logged in. For anyone else it is answered
        // like an unknown handle, and it works again once the user is back.
        EXPECT_EQ(read(h, key, CKA_KEY_TYPE, v), row.visible ? CKR_OK : CKR_OBJECT_HANDLE_INVALID);
        // The internal lookup has to follow the same rule as the calls built for applications.
        EXPECT_EQ(PKCS11::findObject(*slotData(slot), key) != nullptr, row.visible);
        EXPECT_EQ(findAll(h, privateKeys), row.visible ? found : std::vector<CK_OBJECT_HANDLE>{});
    }

    // A search started while logged in returns no private handle after a logout.
    ASSERT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // The last row left the user logged in, so the search began with the private key visible. The
    // state changes between init and the first fetch, which means visibility has to be checked
    // when handles are handed out and not just when the search starts.
    slotData(slot)->loginState = -1;
    CK_OBJECT_HANDLE handles[10];
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_FindObjects(h, handles, 10, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::count(handles, handles + n, key), 0);
    EXPECT_EQ(PKCS11::C_FindObjectsFinal(h), CKR_OK);
}

// A search reads the token's objects once and compares in memory: the card work of
// C_FindObjectsInit does not grow with the template (it made a reader transaction
// per attribute per object), and a template that no object can match is answered
// without any.
TEST_F(Find, ALongTemplateCostsNoMoreCardWork)
{
    // Has to come before insert(), or the reader would be listed without the counter and the count
    // would stay at zero.
    CountingReader::install();
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    provision(slot, MW_Object::KEY_EC, {0x45, 0x01}, "Auth key");
    const CK_SESSION_HANDLE h = open(slot, false);
    // This first search pays for reading the objects from the card, so the rows below measure
    // searches over objects already in memory.
    ASSERT_EQ(findAll(h).size(), 4u) << "the objects are read once";

    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bogus = 0x5A5A;
    const CK_ATTRIBUTE cls{CKA_CLASS, &certificate, sizeof(certificate)};
    const CK_ATTRIBUTE token{CKA_TOKEN, &yes, 1};
    // The same entries again and again, entries of types no object has, and two
    // entries of one type that disagree.
    std::vector<CK_ATTRIBUTE> repeated(20000, cls);
    // One entry of another type among 20000, so both kinds must be honoured; the certificate
    // satisfies both.
    repeated[7] = token;
    std::vector<CK_ATTRIBUTE> unknown(20000, cls);
    // The second half gets 10000 different types, since k goes into the type, so dropping repeats
    // alone does not shorten this part of the template.
    for (size_t k = unknown.size() / 2; k < unknown.size(); ++k)
        unknown[k] = {CKA_VENDOR_DEFINED + k, &bogus, sizeof(bogus)};
    std::vector<CK_ATTRIBUTE> contradicting(20000, cls);
    CK_OBJECT_CLASS key = CKO_PUBLIC_KEY;
    // The contradiction sits in the very last entry: a comparison that stopped early would wrongly
    // find the certificate.
    contradicting.back() = {CKA_CLASS, &key, sizeof(key)};
    struct Row {
        const char* what;
        std::vector<CK_ATTRIBUTE> tmpl;
        size_t found;
    } rows[] = {
        {"one entry", {cls}, 1},
        {"20000 entries of two kinds", repeated, 1},
        {"entries of unknown types", unknown, 0},
        {"entries that disagree", contradicting, 0},
    };
    unsigned long oneEntry = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const unsigned long before = CountingReader::transactions.load();
        const size_t apdus = card->history().size();
        EXPECT_EQ(findAll(h, row.tmpl).size(), row.found);
        const unsigned long transactions = CountingReader::transactions.load() - before;
        // The row with one entry has to stay first, because it sets the measure for the others.
        // For that row itself the check below is trivially true.
        if (row.tmpl.size() == 1) oneEntry = transactions;
        EXPECT_LE(transactions, oneEntry);
        // No command at all may reach the card, whatever the template, while reader transactions
        // are merely capped by the first row.
        EXPECT_EQ(card->history().size(), apdus) << "the card was asked again";
    }
}

TEST_F(Find, CallsRefuseWhatTheyCannotDo)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    provision(slot, MW_Object::KEY_EC, {0x45, 0x04}, "Auth key");
    const CK_SESSION_HANDLE h = open(slot, false);
    const auto all = findAll(h);
    ASSERT_EQ(all.size(), 4u);
    CK_OBJECT_HANDLE handles[4];
    CK_ULONG n = 0;
    CK_BYTE buffer[8];
    CK_ATTRIBUTE one{CKA_CLASS, buffer, sizeof(buffer)};
    // A null value with a length of 4 is a malformed entry, and init refuses it before a search
    // begins.
    CK_ATTRIBUTE noValue{CKA_LABEL, nullptr, 4};

    EXPECT_EQ(PKCS11::C_FindObjects(h, handles, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, &noValue, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h + 1000, nullptr, 0), CKR_SESSION_HANDLE_INVALID);

    // A second init while a search runs leaves the running one as it was.
    ASSERT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // Takes one handle, so the search stands at the second object when the refused calls follow.
    ASSERT_EQ(PKCS11::C_FindObjects(h, handles, 1, &n), CKR_OK);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, &one, 1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(PKCS11::C_FindObjects(h, handles, 0, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_FindObjects(h, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_FindObjects(h, handles, 4, nullptr), CKR_ARGUMENTS_BAD);
    // None of the refused calls may end the search or move it on: asking for 4 yields the 3
    // handles left, starting at all[1].
    ASSERT_EQ(PKCS11::C_FindObjects(h, handles, 4, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(handles, handles + n),
              std::vector<CK_OBJECT_HANDLE>(all.begin() + 1, all.end()));
    EXPECT_EQ(PKCS11::C_FindObjectsFinal(h), CKR_OK);

    // An object handle counts only in the slot it came from, so a valid session on "PIN Qualified"
    // does not know it. Both count and pointer of the template are checked, each giving
    // CKR_ARGUMENTS_BAD.
    struct Row {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE* tmpl;
        CK_ULONG count;
        CK_RV rv;
    } rows[] = {
        {"session 0", 0, all[3], &one, 1, CKR_SESSION_HANDLE_INVALID},
        {"no template", h, all[3], nullptr, 1, CKR_ARGUMENTS_BAD},
        {"empty template", h, all[3], &one, 0, CKR_ARGUMENTS_BAD},
        {"handle 0", h, 0, &one, 1, CKR_OBJECT_HANDLE_INVALID},
        {"handle never given", h, all[3] + 1000, &one, 1, CKR_OBJECT_HANDLE_INVALID},
        {"handle of another slot", open(slotOf("PIN Qualified"), false), all[3], &one, 1, CKR_OBJECT_HANDLE_INVALID},
        {"value with its size", h, all[3], &one, 1, CKR_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share this one attribute and a call may write the length back, so the full
        // buffer size is set again each time.
        one.ulValueLen = sizeof(buffer);
        EXPECT_EQ(PKCS11::C_GetAttributeValue(row.session, row.object, row.tmpl, row.count), row.rv);
    }

    // The token goes: the objects cannot be reached.
    auto data = slotData(slot);
    // Keeps the container alive while the slot lets go of it, so that the same one can be put back
    // before the card is really removed.
    auto container = data->container;
    data->container.reset();
    // The session still exists and only the token behind it is missing, hence an error about the
    // device and not about the handle.
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_REMOVED);
    EXPECT_EQ(PKCS11::C_FindObjects(h, handles, 4, &n), CKR_OPERATION_NOT_INITIALIZED) << "a failed init leaves none";
    EXPECT_EQ(PKCS11::C_GetAttributeValue(h, all[3], &one, 1), CKR_DEVICE_REMOVED);
    data->container = container;
    // Taken out of the reader: the sessions of its slots are gone with the token.
    remove();
    // The slot list is requested after the removal, and from then on the old session handle is
    // unknown. The error differs from the CKR_DEVICE_REMOVED seen above, when only the container
    // was missing.
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::C_GetAttributeValue(h, all[3], &one, 1), CKR_SESSION_HANDLE_INVALID);

    PKCS11::C_Finalize(nullptr);
    // The handle is stale as well, but the check for an initialized module comes first and decides
    // the error.
    EXPECT_EQ(PKCS11::C_FindObjectsInit(h, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_GetAttributeValue(h, all[3], &one, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
