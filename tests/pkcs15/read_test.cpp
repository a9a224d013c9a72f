// Reading a PKCS#15 application into containers, and the object contents.
#include <gtest/gtest.h>

#include <tuple>

#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "cardfixture.h"

using Containers = std::vector<std::shared_ptr<MW_Container>>;

namespace {

// Returns the first object in the container whose label and type both match, or nullptr. The type
// is needed because "Sign key" labels a private and a public key alike. The cast is unchecked, so
// T has to be the class that belongs to the given type. The container keeps ownership of the
// result.
template <typename T>
T* findObject(MW_Container& c, const std::string& label, int type)
{
    for (MW_Object* o : fx::objectsOf(c))
        if (o->label == label && o->type == type) return static_cast<T*>(o);
    return nullptr;
}

}  // namespace

// Reads the fixture card once and follows the result down: containers, their PIN links and
// mechanisms, then the application record, then the objects. The container order is fixed here as
// user PIN, PUK, security-officer PIN, and the checks index by it.
TEST(Pkcs15Read, WholeApplicationGivesContainersWithLinksAndObjects)
{
    fx::Card fixture;
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    // An ASSERT, not an EXPECT, because the next three lines index the vector and must not run on
    // a shorter one.
    ASSERT_EQ(containers.size(), 3u);
    MW_Container& pin = *containers[0];
    MW_Container& puk = *containers[1];
    MW_Container& so = *containers[2];

    EXPECT_EQ(pin.name, "QES (PIN1)");
    EXPECT_EQ(puk.name, "QES (PUK)");
    EXPECT_EQ(pin.applicationLabel, "Kelvanor eID");
    EXPECT_EQ(pin.applicationPath, fx::kAppPath);
    EXPECT_EQ(pin.manufacturer, "Kelvanor");
    EXPECT_EQ(hex(pin.serialNumber), "12 34 56 78");
    EXPECT_EQ(hex(pin.hardwareVersion), "01");
    EXPECT_EQ(pin.flags, MW_Container::FLAG_KEY_CERT_GEN);
    EXPECT_EQ(puk.flags, MW_Container::FLAG_PUK);
    EXPECT_EQ(so.flags, MW_Container::FLAG_ADMIN_PIN);
    // The links are compared by address: puk and adminPin have to point at the very PIN records
    // the other containers hold, so an equal copy would not pass. The security-officer container
    // itself has no adminPin, so it does not link to itself.
    EXPECT_EQ(pin.puk, puk.pin.get());
    EXPECT_EQ(pin.adminPin, so.pin.get());
    EXPECT_EQ(puk.adminPin, so.pin.get());
    EXPECT_EQ(so.adminPin, nullptr);
    EXPECT_EQ(pin.pin->reference, 0x01);
    EXPECT_EQ(pin.pin->minLength, 4u);
    EXPECT_EQ(pin.pin->storedLength, 8u);
    EXPECT_EQ(pin.pin->maxLength, 12u);
    EXPECT_EQ(pin.pin->padChar, 0xFF);
    EXPECT_EQ(pin.pin->path, fx::kAppPath);
    auto mechanisms = pin.getSupportedMechanism();
    ASSERT_EQ(mechanisms.size(), 2u);
    // Binds to the pointed-to entries, RSA first and EC second; the size check above has to pass
    // before either is dereferenced.
    const MW_Container::mechanism_info& rsa = *mechanisms[0];
    const MW_Container::mechanism_info& ec = *mechanisms[1];
    EXPECT_EQ(std::make_tuple(rsa.keyTypes, rsa.minKeySize, rsa.maxKeySize, rsa.hashFormats, rsa.paddings),
              std::make_tuple(0x001ull, 1024ull, 4096ull, 0x3Bull, 7ull));
    // The key type masks do not overlap: RSA has bit 0 (0x001), EC has bits 1 to 9 (0x3FE).
    // Comparing whole tuples lets one check cover the types, the size range, the hashes and the
    // paddings.
    EXPECT_EQ(std::make_tuple(ec.keyTypes, ec.minKeySize, ec.maxKeySize, ec.hashFormats, ec.paddings),
              std::make_tuple(0x3FEull, 224ull, 521ull, 0x3Bull, 1ull));
    EXPECT_TRUE(rsa.sign && rsa.verify && rsa.generateKeyPair && !rsa.derive && !rsa.encrypt && !rsa.decrypt);
    EXPECT_TRUE(ec.sign && ec.verify && ec.generateKeyPair && ec.derive && !ec.encrypt && !ec.decrypt);

    ASSERT_EQ(data.apps.size(), 1u);
    auto& app = *data.apps[0];
    EXPECT_EQ(app.directories[0]->type, 1);  // PrKDF first whatever the ODF order
    EXPECT_EQ(app.pins[0]->lastChange, (std::array<int, 6>{{2024, 1, 31, 23, 59, 59}}));
    // The security-officer PIN has a stored length of 0, where the user PIN above has 8.
    EXPECT_EQ(app.pins[2]->storedLength, 0u);

    // Keys, the public key and both certificates belong to the user PIN.
    auto* sign = findObject<MW_PrivKeyObject>(pin, "Sign key", MW_Object::OBJECT_PRIVATE_KEY);
    auto* auth = findObject<MW_PrivKeyObject>(pin, "Auth key", MW_Object::OBJECT_PRIVATE_KEY);
    auto* pub = findObject<MW_PubKeyObject>(pin, "Sign key", MW_Object::OBJECT_PUBLIC_KEY);
    auto* signCert = findObject<MW_CertObject>(pin, "Sign cert", MW_Object::OBJECT_CERTIFICATE);
    auto* authCert = findObject<MW_CertObject>(pin, "Auth cert", MW_Object::OBJECT_CERTIFICATE);
    // findObject gives nullptr for a missing object, so this has to stop the test before the
    // pointers are used below.
    ASSERT_TRUE(sign && auth && pub && signCert && authCert);
    // Five equals the number of objects found above, so the container holds nothing besides them.
    EXPECT_EQ(pin.objectCount(), 5u);
    EXPECT_EQ(puk.objectCount(), 0u);

    EXPECT_EQ(sign->keyType, MW_Object::KEY_RSA);
    EXPECT_EQ(hex(sign->id), "45 01");  // unwrapped
    EXPECT_EQ(sign->keyReference, 0x81);
    EXPECT_EQ(sign->usage, MW_Object::KEY_USAGE_SIGN);
    // 0x1D is binary 11101: access flags 0, 2, 3 and 4 are set and flag 1 is clear.
    EXPECT_EQ(sign->accessFlags, 0x1Du);
    EXPECT_EQ(sign->flags, 0x01u | 0x04u);  // private, native TRUE
    EXPECT_EQ(sign->keySize, 2048u);
    EXPECT_EQ(sign->pinReference, 0x01);
    EXPECT_EQ(sign->securityFlags, 3u);
    EXPECT_EQ(auth->keyType, MW_Object::KEY_EC);
    EXPECT_EQ(hex(auth->id), "46 01");
    EXPECT_EQ(auth->usage, MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_DERIVE);
    EXPECT_EQ(auth->accessFlags, 0u);       // no access BIT STRING: none decoded from usage
    EXPECT_EQ(auth->flags & 0x04u, 0x04u);  // native absent: its default TRUE
    EXPECT_EQ(pub->usage, MW_Object::KEY_USAGE_SIGN);
    EXPECT_EQ(pub->authId, bytes{0x01});  // taken from the private key
    EXPECT_EQ(signCert->authId, bytes{0x01});
    // The expected index is the length of the RSA certificate, so the second certificate begins
    // where the first one ends.
    EXPECT_EQ(authCert->index, fixture.rsaCert.size());

    // The data object has no auth ID and no container here.
    std::vector<MW_Object*> all = data.getAllObjects(&app);
    // Five objects from the user PIN container plus the data object. The data object comes last,
    // at index 5, and the next test picks it up by that position.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[5]->type, MW_Object::OBJECT_DATA);
    EXPECT_EQ(all[5]->label, "Note");
}

// Reads object contents after the directories have been read, and checks what that fills in on
// other objects: the public key becomes loaded and the private key gets its size.
TEST(Pkcs15Read, ContentsCompleteRelatedKeys)
{
    fx::Card fixture;
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    MW_Container& pin = *containers[0];
    auto* sign = findObject<MW_PrivKeyObject>(pin, "Sign key", MW_Object::OBJECT_PRIVATE_KEY);
    auto* pub = findObject<MW_PubKeyObject>(pin, "Sign key", MW_Object::OBJECT_PUBLIC_KEY);
    auto* signCert = findObject<MW_CertObject>(pin, "Sign cert", MW_Object::OBJECT_CERTIFICATE);
    auto* authCert = findObject<MW_CertObject>(pin, "Auth cert", MW_Object::OBJECT_CERTIFICATE);
    // The directory already gave 2048. Clearing it shows that the 2048 expected further down comes
    // from reading the contents.
    sign->keySize = 0;
    std::vector<MW_Object*> objects = fx::objectsOf(pin);

    std::vector<MW_Object*> empty;
    // An empty list of objects to read is an error, not a success with nothing done.
    EXPECT_EQ(data.readObjects(empty, objects), MW_LIB_ERROR_GENERAL);
    // Asking for the private key by itself fails. The same key is also in the list passed to
    // readObjects on the next line, and that call still returns 0, so a private key in a list does
    // not make the whole read fail.
    EXPECT_EQ(data.readObject(sign, objects), -1110);
    ASSERT_EQ(data.readObjects(objects, objects), 0);
    EXPECT_TRUE(signCert->loaded);
    EXPECT_TRUE(authCert->loaded);
    EXPECT_EQ(authCert->length, fixture.ecCert.size());
    bytes der;
    ASSERT_EQ(authCert->getCert(der), 0);
    EXPECT_EQ(der, fixture.ecCert);
    EXPECT_TRUE(pub->loaded);
    EXPECT_EQ(pub->length, fixture.rsaSpki.size());
    EXPECT_EQ(sign->keySize, 2048u);

    // The data object keeps the raw element, trimmed to its Path length.
    auto* note = static_cast<MW_DataObject*>(data.getAllObjects(data.apps[0].get())[5]);
    ASSERT_EQ(data.readObject(note, objects), 0);
    // The expected value keeps the tag and length of the octet string: 04 05 and then the five
    // letters, 7 bytes in total.
    EXPECT_EQ(note->getData(), tlv(0x04, {text("hello")}));
    // With this path the read fails. The "hello" bytes from the read before must then be gone, so
    // that a caller cannot take old data for the result of the failed read.
    note->path = {0x01, 0x03};
    EXPECT_EQ(data.readObject(note, objects), MW_LIB_ERROR_GENERAL);
    EXPECT_TRUE(note->getData().empty());

    // A content read that fails is reported.
    fixture.card.denied.insert(fx::kCertFile);
    // The earlier read set this flag. It is cleared so that the certificate counts as unread and
    // its file, now denied, is asked for again.
    signCert->loaded = false;
    EXPECT_EQ(data.readObjects(objects, objects), MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
}

TEST(Pkcs15Read, ApplicationFoundUnderItsAidAndReadAgainReplaces)
{
    fx::Card fixture;
    fixture.card.dfNames.erase(fx::kAppPath);  // only the AID selects it
    MW_DataPKCS15 data(&fixture.card);
    Containers first, second;
    ASSERT_EQ(data.getContainers(first), 0);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]->objectCount(), 5u);
    // The second call uses the same data object. If records piled up there would be 2 applications
    // and 12 objects; 1 and 6 show that they were replaced.
    ASSERT_EQ(data.getContainers(second), 0);
    EXPECT_EQ(data.apps.size(), 1u);
    EXPECT_EQ(data.getAllObjects(data.apps[0].get()).size(), 6u);
}

// Covers lifetimes across readings: what callers still hold from an old one, which calls refuse
// those old objects, and what a failed reading leaves in place.
TEST(Pkcs15Read, ObjectsOfAnEarlierReadingOutliveReadingAgain)
{
    fx::Card fixture;
    MW_DataPKCS15 data(&fixture.card);
    // These containers own the objects that held points to as raw pointers, so first has to stay
    // in scope to the end of the test.
    Containers first;
    ASSERT_EQ(data.getContainers(first), 0);
    std::vector<MW_Object*> held = fx::objectsOf(*first[0]);
    ASSERT_EQ(held.size(), 5u);

    // A reading that succeeds replaces the records; the containers of the first
    // one still hold live objects.
    Containers second;
    ASSERT_EQ(data.getContainers(second), 0);
    ASSERT_EQ(second.size(), 3u);
    std::vector<std::string> labels;
    for (MW_Object* o : held) labels.push_back(o->label);
    // The order is private keys, public key, certificates, which is why "Sign key" appears twice.
    // The checks below rely on it when they use held[3] as the sign certificate.
    EXPECT_EQ(labels, (std::vector<std::string>{"Sign key", "Auth key", "Sign key", "Sign cert", "Auth cert"}));
    // The old objects are still alive, so a new object cannot have reused their address; different
    // pointers do mean different objects.
    EXPECT_NE(fx::objectsOf(*second[0])[0], held[0]);
    EXPECT_TRUE(held[0]->objectInfo.expired());  // its directory record went with the old reading
    // The records no longer know it; a template that names its old directory is
    // refused instead of reaching a freed record.
    EXPECT_EQ(data.readObject(held[3], held), MW_LIB_ERROR_INVALID_PARAMETER);
    MW_CertObject templ(static_cast<MW_CertObject*>(held[3]));
    EXPECT_EQ(data.createObject(&templ, second[0].get(), nullptr, true, false), MW_LIB_ERROR_INVALID_PARAMETER);

    // A reading that fails changes nothing: no new containers, the records of the
    // last good reading stay and their objects can still be read.
    std::vector<MW_Object*> current = fx::objectsOf(*second[0]);
    // Each case spoils its own card in one way. The lambdas capture nothing, which is what lets
    // them convert to a plain function pointer.
    struct Case {
        const char* what;
        void (*spoil)(fx::Card&);
    } cases[] = {
        {"ODF gone",
         [](fx::Card& f) {
             f.card.files.erase({"app", fx::kOdf});
         }},
        {"PrKDF refused", [](fx::Card& f) { f.card.denied.insert(fx::kPrKDF); }},
        {"broken EF.DIR",
         [](fx::Card& f) {
             // Tag 61 announces 5 bytes of content but one follows, so the entry runs past the end
             // of the file.
             f.card.file("mf", {0x2F, 0x00}) = {0x61, 0x05, 0x01};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Card spoilt;
        c.spoil(spoilt);
        // Points the existing data object at the spoilt card, so the reading fails while the
        // records of the good card are in place.
        data.controller = &spoilt.card;
        Containers failed;
        EXPECT_NE(data.getContainers(failed), 0);
        EXPECT_TRUE(failed.empty());
        // The good card has to be put back before the objects are read again, and before spoilt is
        // destroyed at the end of this pass, which would leave controller dangling.
        data.controller = &fixture.card;
        ASSERT_EQ(data.apps.size(), 1u);
        EXPECT_EQ(data.getAllObjects(data.apps[0].get()).size(), 6u);
        // Compares addresses, not contents: the records must be the same objects as before the
        // failure, not rebuilt ones.
        EXPECT_EQ(data.getAllObjects(data.apps[0].get())[0], current[0]);
        EXPECT_EQ(data.readObjects(current, current), 0);
    }
}

TEST(Pkcs15Read, DirectoryFailuresAreReported)
{
    struct Case {
        const char* what;
        void (*spoil)(fx::Card&);
        long expected;
    } cases[] = {
        {"TokenInfo gone",
         [](fx::Card& f) {
             f.card.files.erase({"app", fx::kTokenInfo});
         },
         MW_LIB_ERROR_FILE_NOT_FOUND},
        {"PrKDF refused", [](fx::Card& f) { f.card.denied.insert(fx::kPrKDF); },
         MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED},
        {"deactivated CDF", [](fx::Card& f) { f.card.deactivated.insert(fx::kCDF); }, 0},
        {"broken EF.DIR",
         [](fx::Card& f) {
             f.card.file("mf", {0x2F, 0x00}) = {0x61, 0x05, 0x01};
         },
         MW_LIB_ERROR_GENERAL},
        {"empty EF.DIR",
         [](fx::Card& f) {
             f.card.file("mf", {0x2F, 0x00}) = bytes(16, 0x00);
         },
         0},
    };
    for (const Case& c : cases) {
        // A new card for each case, so that one fault cannot carry over into the next.
        fx::Card fixture;
        c.spoil(fixture);
        MW_DataPKCS15 data(&fixture.card);
        Containers containers;
        EXPECT_EQ(data.getContainers(containers), c.expected) << c.what;
    }
}

// In these cases getContainers still returns 0 and one directory contributes nothing. The
// undamaged card gives {2, 1, 2, 1}, so the count that differs shows which directory was dropped.
TEST(Pkcs15Read, AbsentOrUndecodableDirectoriesAreSkippedWhole)
{
    // Objects read per kind: private keys, public keys, certificates, data objects.
    struct Case {
        const char* what;
        void (*spoil)(fx::Card&);
        size_t containers;
        std::vector<size_t> kinds;
    } cases[] = {
        {"PuKDF listed, not on the card",
         [](fx::Card& f) {
             f.card.files.erase({"app", fx::kPuKDF});
         },
         3,
         {2, 0, 2, 1}},
        {"DODF, the last one read, not on the card",
         [](fx::Card& f) {
             f.card.files.erase({"app", fx::kDODF});
         },
         3,
         {2, 1, 2, 0}},
        {"AODF listed, not on the card: no PINs",
         [](fx::Card& f) {
             // Without PIN records a single container is left instead of three, but the objects
             // are read as before.
             f.card.files.erase({"app", fx::kAODF});
         },
         1,
         {2, 1, 2, 1}},
        {"CDF: a good entry, then a broken one",
         [](fx::Card& f) {
             // The second entry claims 0x20 = 32 bytes and has 2. The good entry before it is
             // dropped as well, hence 0 certificates, not 1.
             bytes good = fx::Card::certEntry("one", {0x01}, 0, f.rsaCert.size());
             f.card.file("app", fx::kCDF) = cat({good, {0x30, 0x20, 0x30, 0x02}});
         },
         3,
         {2, 1, 0, 1}},
        {"PrKDF: good entries, then FF",
         [](fx::Card& f) {
             // A reference into the card's file, so the edits take effect there. The zero padding
             // is removed first so that the FF bytes directly follow the last good entry; both
             // private keys are then lost.
             bytes& prkdf = f.card.file("app", fx::kPrKDF);
             while (prkdf.back() == 0x00) prkdf.pop_back();
             prkdf.insert(prkdf.end(), {0xFF, 0xFF});
         },
         3,
         {0, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Card fixture;
        c.spoil(fixture);
        MW_DataPKCS15 data(&fixture.card);
        Containers containers;
        ASSERT_EQ(data.getContainers(containers), 0);
        EXPECT_EQ(containers.size(), c.containers);
        std::vector<size_t> kinds(4, 0);
        for (MW_Object* o : data.getAllObjects(data.apps[0].get())) {
            int k = o->type == MW_Object::OBJECT_PRIVATE_KEY   ? 0
                    : o->type == MW_Object::OBJECT_PUBLIC_KEY  ? 1
                    : o->type == MW_Object::OBJECT_CERTIFICATE ? 2
                                                               : 3;
            // Counts by the order given above Case; a type that is not one of the three named
            // kinds lands in the last slot, for data objects.
            ++kinds[static_cast<size_t>(k)];
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

// The counterpart of the test above: here each entry has a correct outer length, so the start of
// the next one is known and a bad entry costs no more than itself.
TEST(Pkcs15Read, BadEntriesAreSkippedAloneAndIdentifiersUnwrapExactly)
{
    fx::Card fixture;
    // CDF: a good entry, an entry of a kind this layer does not read, a SEQUENCE
    // with only one attribute set, then more good entries.
    bytes good1 = fx::Card::certEntry("one", {0x04, 0x01, 0xAA}, 0, fixture.rsaCert.size());
    bytes other = tlv(0xA1, {tlv(0x30, {tlv(0x0C, {text("attr cert")})})});
    bytes half = tlv(0x30, {tlv(0x30, {tlv(0x0C, {text("half")})})});
    bytes good2 = fx::Card::certEntry("two", {0x04, 0xAB, 0xCD, 0xEF}, 0, 0);
    bytes good3 = fx::Card::certEntry("three", {0x04, 0x02, 0x12}, 0, 0);  // length byte does not fit
    fixture.card.file("app", fx::kCDF) = cat({good1, other, half, good2, good3});
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    std::vector<std::string> labels;
    std::vector<std::string> ids;
    for (MW_Object* o : data.getAllObjects(data.apps[0].get())) {
        if (o->type != MW_Object::OBJECT_CERTIFICATE) continue;
        labels.push_back(o->label);
        ids.push_back(hex(static_cast<MW_CertObject*>(o)->id));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"one", "two", "three"}));
    // 04 01 AA is unwrapped to AA because the length byte 01 matches the single byte after it. In
    // 04 AB CD EF and 04 02 12 the second byte does not match what follows, so these identifiers
    // are kept whole, including the leading 04.
    EXPECT_EQ(ids, (std::vector<std::string>{"AA", "04 AB CD EF", "04 02 12"}));
}

TEST(Pkcs15Read, PublicDhKeyAndApplicationsWithoutPins)
{
    fx::Card fixture;
    // A second application without PINs, and a DH entry in the first PuKDF.
    bytes dh = tlv(0xA1, {tlv(0x30, {tlv(0x0C, {text("DH")}), tlv(0x04, {{0x09}})}), tlv(0x30, {tlv(0x02, {{0x05}})}),
                          tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {{0x44, 0x77}})})})})});
    bytes& pukdf = fixture.card.file("app", fx::kPuKDF);
    bytes entries =
        cat({bytes(pukdf.begin(), pukdf.begin() + 2 + pukdf[1] + (pukdf[1] & 0x80 ? pukdf[1] & 0x7F : 0)), dh});
    pukdf = padded(entries, 400);
    bytes aid2{0xA0, 0x00, 0x00, 0x00, 0x01};
    // The object directory of this application lists a DODF and no PIN directory, so it yields one
    // container without a PIN, named after the application label.
    fixture.addApplication("app2", aid2, "Plain", tlv(0xA7, {tlv(0x30, {tlv(0x04, {fx::kDODF})})}),
                           {{fx::kDODF, tlv(0x30, {tlv(0x30, {tlv(0x0C, {text("Free")})}), tlv(0x30, {}),
                                                   tlv(0xA1, {tlv(0x30, {tlv(0x04, {fx::kDataFile})})})})}});
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    ASSERT_EQ(containers.size(), 4u);
    MW_Container& plain = *containers[3];
    EXPECT_EQ(plain.name, "Plain");
    EXPECT_EQ(plain.applicationPath, aid2);
    EXPECT_EQ(plain.pin, nullptr);
    EXPECT_TRUE(plain.getSupportedMechanism().empty());
    // "Free" has no auth ID and still gets a container, because this application has no PINs. In
    // the first application, which has PINs, the data object "Note" is in none.
    ASSERT_EQ(plain.objectCount(), 1u);
    EXPECT_EQ(fx::objectsOf(plain)[0]->label, "Free");
    EXPECT_EQ(plain.adminPin, nullptr);

    MW_DiffieHellmanObject* found = nullptr;
    for (MW_Object* o : data.getAllObjects(data.apps[0].get()))
        if (o->type == MW_Object::OBJECT_DIFFIE_HELLMAN) found = static_cast<MW_DiffieHellmanObject*>(o);
    ASSERT_NE(found, nullptr);
    // Traces the DH entry built above: the integer 05 becomes the key reference, the octet string
    // 09 beside the label the auth ID, and the innermost octet string 44 77 the path.
    EXPECT_EQ(found->keyReference, 5);
    EXPECT_EQ(found->authId, bytes{0x09});
    EXPECT_EQ(hex(found->path), "44 77");
}

TEST(Pkcs15Codecs, BitStringsDecodeAndEncode)
{
    // The function pointer type selects the decoding overloads, which take bytes. The first byte
    // of a value is the number of unused bits at its end, and bits count from 0x80 downwards. One
    // bit may set two flags: 06 40 has just bit 1 set and gives 0x02 and 0x08, so 0x0A. Bits
    // without a flag are dropped: FF FF as PIN flags gives 0xFFF, 12 flags from 16 bits.
    struct Decode {
        unsigned long (*fn)(const bytes&);
        bytes value;
        unsigned long expected;
    } decodes[] = {
        {MW_DataPKCS15::parseFlags, {0x07, 0x80}, 0x01},
        {MW_DataPKCS15::parseFlags, {0x06, 0x40}, 0x0A},
        {MW_DataPKCS15::parseFlags, {0x00, 0xF0}, 0x0F},
        {MW_DataPKCS15::parseFlags, {0x06, 0xC0, 0x00}, 0x0B},
        {MW_DataPKCS15::parseFlags, {0x06}, 0},
        {MW_DataPKCS15::parseFlags, {}, 0},
        {MW_DataPKCS15::parseFlags, {0x08, 0xFF}, 0},  // no BIT STRING has 8 unused bits
        {MW_DataPKCS15::parseKeyUsageFlags, {0x06, 0x24, 0x80}, 0x06},
        {MW_DataPKCS15::parseKeyUsageFlags, {0x06, 0x00, 0x40}, 0x10},
        {MW_DataPKCS15::parsePinFlags, {0x04, 0x03, 0x00}, 0xC0},
        {MW_DataPKCS15::parsePinFlags, {0x00, 0xFF, 0xFF}, 0xFFF},
        {MW_DataPKCS15::parseKeyAccessFlags, {0x03, 0xF8}, 0x1F},
    };
    for (const Decode& d : decodes) EXPECT_EQ(d.fn(d.value), d.expected) << hex(d.value);

    // An integer argument selects the encoding overload. Flag 0x04 is not written: 0x07 gives C0,
    // bits 0 and 1, which decodes to 0x0B above, so these flags do not survive a round trip
    // unchanged.
    EXPECT_EQ(hex(MW_DataPKCS15::parseFlags(0x07ull)), "06 C0 00");
    // Every key-access flag is written (a key made on the card says so after a new reading),
    // and what is written decodes to what was given.
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyAccessFlags(0x1Full)), "05 F8 00");
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyAccessFlags(0x01ull)), "05 80 00");
    // 0x1D has flags 0, 2, 3 and 4, which become 0x80 + 0x20 + 0x10 + 0x08 = 0xB8.
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyAccessFlags(0x1Dull)), "05 B8 00");
    for (unsigned long long access : {0x00ull, 0x01ull, 0x03ull, 0x1Dull, 0x1Full})
        EXPECT_EQ(MW_DataPKCS15::parseKeyAccessFlags(MW_DataPKCS15::parseKeyAccessFlags(access)), access);
    // The second argument chooses which bits the usages are written to. For 0x0F, true gives 78,
    // bits 1 to 4, and false gives 87, bits 0 and 5 to 7; bit 8, the 80 in the last byte, is set
    // either way.
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyUsageFlags(0x06ull, true)), "06 30 80");
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyUsageFlags(0x0Full, true)), "06 78 80");
    EXPECT_EQ(hex(MW_DataPKCS15::parseKeyUsageFlags(0x0Full, false)), "06 87 80");
}

// The calls below get null objects and a null controller, so the base class has to answer without
// using its arguments.
TEST(Pkcs15Data, BaseLayerSupportsNothing)
{
    MW_Data base(nullptr);
    Containers containers;
    std::vector<MW_Object*> list;
    std::shared_ptr<MW_Container> container;
    EXPECT_EQ(base.getContainers(containers), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(base.readObjects(list, list), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(base.readObject(nullptr, list), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(base.deleteObject(nullptr, false), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(base.createObject(nullptr, nullptr, nullptr, false, false), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(base.initContainer(container, ""), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(containers.empty());
}

// Auth IDs are unique just within one application, so parent and security-officer links must be
// looked up there and not across the whole card.
TEST(Pkcs15Read, PinLinksStayInsideTheirApplication)
{
    fx::Card fixture;
    // A second application with one PIN whose parent auth ID is the first
    // application's PUK ID, and no security-officer PIN of its own.
    fixture.addApplication("app2", {0xA0, 0x00, 0x00, 0x00, 0x02}, "Second",
                           tlv(0xA8, {tlv(0x30, {tlv(0x04, {fx::kAODF})})}),
                           {{fx::kAODF, fx::pinEntry("PIN2", {0x01}, {0x02}, {0x03, 0x08}, 4, 8, 8, 0x11)}});
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    // Three containers of the first application and one of the second, which comes after them at
    // index 3.
    ASSERT_EQ(containers.size(), 4u);
    MW_Container& first = *containers[0];
    MW_Container& second = *containers[3];
    EXPECT_EQ(second.name, "PIN2");
    EXPECT_EQ(first.adminPin, containers[2]->pin.get());  // not overwritten by the second application
    EXPECT_EQ(first.puk, containers[1]->pin.get());
    EXPECT_EQ(second.adminPin, nullptr);
    EXPECT_EQ(second.puk, nullptr);  // its parent ID names no PIN of its own application
}
