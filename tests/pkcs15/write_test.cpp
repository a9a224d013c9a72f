// Creating, deleting and emptying PKCS#15 objects on the in-memory card: the DER
// written is checked with `openssl asn1parse`, round trips leave the card files
// byte-identical and a write failing midway leaves them as they were.
#include <gtest/gtest.h>

#include <set>

#include <sstream>
#include <unistd.h>

#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "cardfixture.h"

using Containers = std::vector<std::shared_ptr<MW_Container>>;

namespace {

// The structure openssl sees: one "depth type" line per element.
std::string asn1parse(const bytes& der)
{
    // mkstemp fills in the XXXXXX in place, so the path has to be a writable array and not a
    // string literal. openssl then gets the DER by that name, and the file is unlinked once its
    // output has been collected.
    char path[] = "/tmp/pkcs15-asn1-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    if (write(fd, der.data(), der.size()) != static_cast<ssize_t>(der.size())) return {};
    close(fd);
    std::string out = run(std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1");
    unlink(path);
    std::istringstream lines(out);
    std::string line, shape;
    while (std::getline(lines, line)) {
        size_t d = line.find("d=");
        // An element line looks like "2:d=1  hl=2 l=   2 prim: INTEGER           :0800". The depth
        // follows "d=", and the type follows "prim:" or "cons:", whichever the line has; both
        // markers are five characters long, hence the kind + 5 below.
        size_t kind = line.find("prim:") != std::string::npos ? line.find("prim:") : line.find("cons:");
        if (d == std::string::npos || kind == std::string::npos) {
            // A line without a depth or a kind is kept behind a question mark, so output that is
            // not an element spoils the comparison instead of dropping out of it.
            shape += "? " + line + "\n";
            continue;
        }
        std::string type = line.substr(kind + 5);
        type.erase(0, type.find_first_not_of(' '));
        size_t colon = type.find(':');
        std::string value = colon == std::string::npos ? "" : type.substr(colon + 1);
        // The type ends at the column padding (two spaces) or at the colon, whichever comes first.
        // "INTEGER           :0800" gives the type INTEGER and the value 0800; "cont [ 1 ]"
        // survives whole because its inner spaces are single. With neither present both positions
        // are npos and the text is kept to its end.
        type = type.substr(0, std::min(colon, type.find("  ")));
        type.erase(type.find_last_not_of(' ') + 1);
        shape += line.substr(d + 2, line.find(' ', d) - d - 2) + " " + type;
        // Values of bit and octet strings are left out, so identifiers, flags and paths do not
        // show in the shape; a test that cares about their bytes compares the hex instead. Labels,
        // integers and booleans stay visible.
        if (!value.empty() && type != "BIT STRING" && type.find("OCTET") == std::string::npos) shape += " " + value;
        shape += "\n";
    }
    return shape;
}

// One in-memory card with its objects already read. The order of the members matters: data is
// built on the address of fixture.card, so fixture must be constructed before it and destroyed
// after it. Tests whose card needs other contents before the first reading build fx::Card and
// MW_DataPKCS15 themselves.
struct Session {
    fx::Card fixture;
    MW_DataPKCS15 data{&fixture.card};
    Containers containers;

    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. A failed reading therefore does not stop the test here, and pin()
    // indexes the list unchecked.
    Session() { EXPECT_EQ(data.getContainers(containers), 0); }
    MW_Container* pin() { return containers[0].get(); }
    // Finds the directory by object type: 1 for private keys, 2 for public keys, 4 for
    // certificates, 8 for data objects. A template gets the result as its objectInfo before
    // createObject is called; nullptr means the application has no such directory.
    std::shared_ptr<MW_DataPKCS15::object_info> dir(int type)
    {
        for (auto& d : data.apps[0]->directories)
            if (d->type == type) return d;
        return nullptr;
    }
    // Looks at the objects held in memory and does not read the card, so it shows what data
    // believes after an operation; the bytes on the card are checked separately. Label and type
    // are both compared because a key pair may share one label.
    MW_Object* object(const std::string& label, int type)
    {
        for (MW_Object* o : data.getAllObjects(data.apps[0].get()))
            if (o->label == label && o->type == type) return o;
        return nullptr;
    }
    // The entry appended behind `before` in a directory file.
    bytes newEntry(const bytes& fid, size_t before)
    {
        const bytes& f = fixture.card.file("app", fid);
        size_t len = f[before + 1] < 0x80 ? f[before + 1] : 0;
        size_t head = 2;
        // Long forms of the DER length. With 30 82 01 2C the length is 0x012C = 300 behind a head
        // of 4 bytes, so 304 bytes are returned; with 30 36 the short form above gives 54 + 2 =
        // 56.
        if (f[before + 1] == 0x81) {
            len = f[before + 2];
            head = 3;
        } else if (f[before + 1] == 0x82) {
            len = (f[before + 2] << 8) | f[before + 3];
            head = 4;
        }
        return bytes(f.begin() + static_cast<long>(before), f.begin() + static_cast<long>(before + head + len));
    }
};

// End of the elements of a directory area (one-byte tags, zero padding after).
size_t extentOf(const bytes& area)
{
    // Walks from header to header and stops at a zero tag, so zero bytes inside the last element
    // still count as its own. Taken before a write, the result is the offset at which the next
    // entry will start.
    size_t pos = 0;
    while (pos + 1 < area.size() && area[pos] != 0x00) {
        size_t len = area[pos + 1], head = 2;
        if (len & 0x80) {
            // The low seven bits tell how many length bytes follow: 82 01 2C makes n = 2, len =
            // 300 and head = 4, which moves pos by 304.
            size_t n = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | area[pos + 2 + i];
            head += n;
        }
        pos += head + len;
    }
    return pos;
}

// A private, signing RSA-2048 key of reference 1 in the key file 50 15 43 01, for the
// private-key directory; no identifier.
void privateRsaKey(Session& s, MW_PrivKeyObject& priv, const std::string& label)
{
    // Identifier and access flags stay as the constructor leaves them. The round trip sets both
    // after this call, while the test of the empty identifier depends on id not being set here.
    priv.label = label;
    priv.flags = 0x01;
    priv.usage = MW_Object::KEY_USAGE_SIGN;
    priv.keyReference = 1;
    priv.path = {0x50, 0x15, 0x43, 0x01};
    priv.keySize = 2048;
    priv.keyType = MW_Object::KEY_RSA;
    priv.objectInfo = s.dir(1);
}

// Counts up to the last byte that is not zero, without parsing. An area whose last element is 02
// 01 00 therefore comes out one byte shorter than with extentOf; an area of zeros, or an empty
// one, gives 0.
size_t used(const bytes& area)
{
    size_t n = area.size();
    while (n > 0 && area[n - 1] == 0) --n;
    return n;
}

}  // namespace

// A certificate of the ID of a private key of the container carries no auth ID
// (it takes its key's when read); one that no key claims names the container's
// PIN, so that a fresh reading still puts it in that container.
TEST(Pkcs15Write, CertificateEntryAndContentThenDeleteRestoresTheCard)
{
    for (bool claimed : {false, true}) {
        SCOPED_TRACE(claimed ? "ID of a key of the container" : "ID no key claims");
        Session s;
        auto before = s.fixture.card.snapshot();
        // Has to be taken before the certificate is created: afterwards the walk would run past
        // the new entry too, and newEntry could no longer find its start.
        size_t cdfUsed = extentOf(s.fixture.card.file("app", fx::kCDF));

        MW_CertObject templ;
        ASSERT_EQ(templ.setCert(s.fixture.ecCert), 0);
        templ.label = "New cert";
        templ.id = {0x47, 0x01};
        if (claimed) {
            std::vector<MW_Object*> own;
            s.pin()->getObjects(own);
            for (MW_Object* o : own)
                if (o->type == MW_Object::OBJECT_PRIVATE_KEY) templ.id = static_cast<MW_PrivKeyObject*>(o)->id;
            // Had the loop found no private key, the identifier would still be 47 01 and this
            // round would quietly repeat the unclaimed case.
            ASSERT_NE(templ.id, (bytes{0x47, 0x01})) << "the fixture's container holds a private key";
        }
        templ.path = fx::kCertFile;
        templ.objectInfo = s.dir(4);
        MW_Object* created = nullptr;
        ASSERT_EQ(s.data.createObject(&templ, s.pin(), &created, true, false), 0);
        ASSERT_NE(created, nullptr);
        size_t extent = s.fixture.rsaCert.size() + s.fixture.ecCert.size();
        // The test never sets index on the template: createObject picks the place and writes it
        // back. The fixture's file holds the RSA and then the EC certificate, so new content
        // starts right behind the two.
        EXPECT_EQ(templ.index, extent);
        EXPECT_EQ(templ.length, s.fixture.ecCert.size());
        EXPECT_EQ(s.pin()->addObject(created), 0);

        bytes entry = s.newEntry(fx::kCDF, cdfUsed);
        std::ostringstream index;
        // openssl prints an INTEGER as uppercase hex with two digits per byte. The two
        // certificates together take a two-byte offset, so four digits are needed: 1500 must read
        // 05DC, not 5DC. The width holds for the next output only, which is why it is set just
        // before the number.
        index << std::uppercase << std::hex;
        index.width(4);
        index.fill('0');
        index << extent;
        EXPECT_EQ(asn1parse(entry), std::string("0 SEQUENCE\n"
                                                "1 SEQUENCE\n"
                                                "2 UTF8STRING New cert\n"
                                                "2 BIT STRING\n") +
                                        (claimed ? "" : "2 OCTET STRING\n") +
                                        "1 SEQUENCE\n"
                                        "2 OCTET STRING\n"
                                        "1 cont [ 1 ]\n"
                                        "2 SEQUENCE\n"
                                        "3 SEQUENCE\n"
                                        "4 OCTET STRING\n"
                                        "4 INTEGER " +
                                        index.str() +
                                        "\n"
                                        "4 cont [ 0 ]\n");
        const bytes& content = s.fixture.card.file("app", fx::kCertFile);
        EXPECT_TRUE(
            std::equal(s.fixture.ecCert.begin(), s.fixture.ecCert.end(), content.begin() + static_cast<long>(extent)));

        // A fresh reading finds the certificate with the same attributes, in the
        // container it was written to.
        MW_DataPKCS15 again(&s.fixture.card);
        Containers reread;
        ASSERT_EQ(again.getContainers(reread), 0);
        MW_CertObject* found = nullptr;
        std::vector<MW_Object*> all = again.getAllObjects(again.apps[0].get());
        for (MW_Object* o : all)
            if (o->label == "New cert") found = static_cast<MW_CertObject*>(o);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->id, templ.id);
        EXPECT_EQ(found->index, extent);
        bool inContainer = false;
        // The second reading builds containers of its own, so the matching one is recognised by
        // its auth ID and not by its address.
        for (auto& c : reread)
            if (c->authId == s.pin()->authId) inContainer = c->isObject(found);
        EXPECT_TRUE(inContainer);
        ASSERT_EQ(again.readObject(found, all), 0);
        EXPECT_TRUE(found->loaded);

        // Deletion goes through the instance that created the object. Comparing whole snapshots
        // covers the padding as well: the space taken by the entry and by the content has to be
        // zero again, not merely cut off logically.
        ASSERT_EQ(s.data.deleteObject(created, true), 0);
        EXPECT_EQ(s.fixture.card.snapshot(), before);
    }
}

// The private entry is compared byte for byte. The public one is compared by its shape and by a
// few byte groups whose encoding is easy to get wrong. Both are written without an identifier
// conflict in mind: they share label and ID on purpose, as a pair does.
TEST(Pkcs15Write, KeyEntriesAreDerAndRoundTrip)
{
    Session s;
    auto before = s.fixture.card.snapshot();
    size_t prkdfUsed = extentOf(s.fixture.card.file("app", fx::kPrKDF));
    size_t pukdfUsed = extentOf(s.fixture.card.file("app", fx::kPuKDF));

    MW_PrivKeyObject priv;
    privateRsaKey(s, priv, "Key");
    priv.id = {0x01, 0x02, 0x03, 0x04};
    priv.accessFlags = 0x01;
    MW_Object* createdPriv = nullptr;
    ASSERT_EQ(s.data.createObject(&priv, s.pin(), &createdPriv, false, false), 0);
    // Traced: 0C 03 is the label "Key"; flags 0x01 become 80 00, since bit 0 of a BIT STRING is
    // the top bit, with 6 unused bits; 04 01 01 is the PIN's auth ID. The identifier is an octet
    // string inside another. Usage 30 00 is sign and signRecover, access flags 0x01 are again 80
    // 00, the reference is 01, and behind the path stands 08 00 = 2048. Lengths add up: 15 + 23 +
    // 16 = 54 = 0x36.
    EXPECT_EQ(
        hex(s.newEntry(fx::kPrKDF, prkdfUsed)),
        "30 36 30 0D 0C 03 4B 65 79 03 03 06 80 00 04 01 01 30 15 04 06 04 04 01 02 03 04 03 03 06 30 00 03 03 05 "
        "80 00 02 01 01 A1 0E 30 0C 30 06 04 04 50 15 43 01 02 02 08 00");

    MW_PubKeyObject pub;
    pub.keyType = MW_Object::KEY_RSA;
    ASSERT_EQ(pub.setPublicKeyFromRAW(s.fixture.rsaSpki), 0);
    pub.label = "Key";
    pub.flags = 0x04;
    pub.id = priv.id;
    pub.usage = MW_Object::KEY_USAGE_SIGN;
    // 0x81 here and 200 = 0xC8 below have the top bit set. A DER INTEGER is signed, so each needs
    // a leading zero byte (02 02 00 81, 02 02 00 C8); without it they would read as -127 and -56.
    pub.keyReference = 0x81;
    pub.index = 200;
    pub.path = fx::kPubFile;
    pub.objectInfo = s.dir(2);
    MW_Object* createdPub = nullptr;
    ASSERT_EQ(s.data.createObject(&pub, s.pin(), &createdPub, false, false), 0);
    bytes entry = s.newEntry(fx::kPuKDF, pukdfUsed);
    EXPECT_EQ(asn1parse(entry),
              "0 SEQUENCE\n"
              "1 SEQUENCE\n"
              "2 UTF8STRING Key\n"
              "2 BIT STRING\n"
              "2 OCTET STRING\n"
              "1 SEQUENCE\n"
              "2 OCTET STRING\n"
              "2 BIT STRING\n"
              "2 BOOLEAN 255\n"
              "2 BIT STRING\n"
              "2 INTEGER 81\n"
              "1 cont [ 1 ]\n"
              "2 SEQUENCE\n"
              "3 SEQUENCE\n"
              "4 OCTET STRING\n"
              "4 INTEGER C8\n"
              "4 cont [ 0 ]\n");
    std::string h = hex(entry);
    EXPECT_NE(h.find("03 03 06 03 00"), std::string::npos) << h;  // verify, verifyRecover: the public side
    EXPECT_NE(h.find("02 02 00 81"), std::string::npos) << h;
    EXPECT_NE(h.find("02 02 00 C8"), std::string::npos) << h;
    // The test sets no length itself; it has to come from the key that was handed over.
    EXPECT_EQ(pub.length, s.fixture.rsaSpki.size());

    // Read back unchanged, usage included.
    MW_DataPKCS15 again(&s.fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    MW_PubKeyObject* back = nullptr;
    // The private key carries the same label, so without the type the cast could be applied to the
    // wrong class.
    for (MW_Object* o : fx::objectsOf(*reread[0]))
        if (o->label == "Key" && o->type == MW_Object::OBJECT_PUBLIC_KEY) back = static_cast<MW_PubKeyObject*>(o);
    ASSERT_NE(back, nullptr);
    // The template's signing usage went to the card as the verify bits 03 00. Reading must turn
    // them back, otherwise a public key would change its usage with each round trip.
    EXPECT_EQ(back->usage, MW_Object::KEY_USAGE_SIGN);
    EXPECT_EQ(back->keyReference, 0x81);
    EXPECT_EQ(back->index, 200u);
    EXPECT_EQ(back->id, priv.id);

    ASSERT_EQ(s.data.deleteObject(createdPub, false), 0);
    ASSERT_EQ(s.data.deleteObject(createdPriv, true), 0);
    EXPECT_EQ(s.fixture.card.snapshot(), before);
}

// A key entry written with an empty identifier (as key pairs generated without one
// once were) is found again by a fresh reading and deleted: nothing of it is left.
TEST(Pkcs15Write, AnEntryWithAnEmptyIdentifierIsDeletedAfterAFreshReading)
{
    Session s;
    auto before = s.fixture.card.snapshot();
    MW_PrivKeyObject priv;
    privateRsaKey(s, priv, "Nameless");
    MW_Object* created = nullptr;
    ASSERT_EQ(s.data.createObject(&priv, s.pin(), &created, false, false), 0);
    // Makes sure that something was written at all; otherwise the equality at the end would hold
    // even if deleting did nothing.
    ASSERT_NE(s.fixture.card.snapshot(), before);

    MW_DataPKCS15 again(&s.fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    MW_Object* back = nullptr;
    for (MW_Object* o : fx::objectsOf(*reread[0]))
        if (o->label == "Nameless" && o->type == MW_Object::OBJECT_PRIVATE_KEY) back = o;
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(static_cast<MW_PrivKeyObject*>(back)->id.empty());
    // The object comes from the second reading, so it is deleted through that instance and not
    // through s.data.
    ASSERT_EQ(again.deleteObject(back, true), 0);
    EXPECT_EQ(s.fixture.card.snapshot(), before);
}

// Updates are counted from 1 and a failed one counts too. If the first (directory) fails, one
// restore follows: 2 in total. If the second (content) fails, directory and content are both
// restored: 4. Refusals must come before any write, hence 0.
TEST(Pkcs15Write, FailuresLeaveTheCardAsItWas)
{
    struct Case {
        const char* what;
        int failUpdate;
        size_t cdfSize;  // 0: as in the fixture
        int keyType;
        int objectType;
        long expected;
        int updatesExpected;
    } cases[] = {
        {"directory write fails", 1, 0, 0, 4, MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR, 2},
        {"content write fails", 2, 0, 0, 4, MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR, 4},
        {"directory full", 0, 1, 0, 4, MW_LIB_ERROR_DATA_TOO_BIG, 0},
        {"untyped key", 0, 0, 0, 1, MW_LIB_ERROR_INVALID_PARAMETER, 0},
        {"data object", 0, 0, 0, 8, MW_LIB_ERROR_GENERAL, 0},
    };
    for (const Case& c : cases) {
        Session s;
        // cdfSize is only a switch here, the 1 is not used as a size. The directory is shortened
        // to its used bytes, leaving no room for another entry, and this happens before the
        // snapshot so that the comparison expects the short file.
        if (c.cdfSize) {
            bytes& cdf = s.fixture.card.file("app", fx::kCDF);
            cdf.resize(used(cdf));
        }
        auto before = s.fixture.card.snapshot();
        size_t objectsBefore = s.data.getAllObjects(s.data.apps[0].get()).size();
        // Setting up the session has already read the card, so reads are compared with this count.
        // Updates need no such base, as nothing has been written yet.
        int readsBefore = s.fixture.card.reads;
        s.fixture.card.failUpdate = c.failUpdate;
        MW_CertObject cert;
        cert.setCert(s.fixture.ecCert);
        MW_PrivKeyObject key;
        key.keyType = c.keyType;
        MW_DataObject dataObject;
        // The branches have three different pointer types, and the conditional operator needs a
        // common one, hence the casts to the base class.
        MW_Object* templ = c.objectType == 4   ? static_cast<MW_Object*>(&cert)
                           : c.objectType == 1 ? static_cast<MW_Object*>(&key)
                                               : static_cast<MW_Object*>(&dataObject);
        templ->label = "x";
        templ->path = fx::kCertFile;
        templ->objectInfo = s.dir(c.objectType);
        MW_Object* created = nullptr;
        EXPECT_EQ(s.data.createObject(templ, s.pin(), &created, true, false), c.expected) << c.what;
        EXPECT_EQ(created, nullptr) << c.what;
        EXPECT_EQ(s.fixture.card.snapshot(), before) << c.what;
        EXPECT_EQ(s.fixture.card.updates, c.updatesExpected) << c.what;
        // An untyped key and a data object must be refused from the template alone, without
        // touching the card. The certificate cases are excepted, so finding a directory full may
        // cost reads.
        if (c.updatesExpected == 0 && c.objectType != 4) {
            EXPECT_EQ(s.fixture.card.reads, readsBefore) << c.what;
        }
        EXPECT_EQ(s.data.getAllObjects(s.data.apps[0].get()).size(), objectsBefore) << c.what;
    }
}

// A write that fails and whose restore fails as well is reported apart: the entry may
// name content that is not there. Nothing is registered.
TEST(Pkcs15Write, FailedRestoreIsReportedApart)
{
    // The numbering in the field's comment applies when the directory write succeeds. In the first
    // case update 1 fails, content is never tried, and update 2 is already the restore of the
    // directory.
    struct Case {
        const char* what;
        std::set<int> failing;  // updates: 1 directory, 2 content, 3 directory restore, 4 content restore
    } cases[] = {
        {"directory write and its restore", {1, 2}},
        {"content write and the directory restore", {2, 3}},
        {"content write and the content restore", {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        size_t objectsBefore = s.data.getAllObjects(s.data.apps[0].get()).size();
        s.fixture.card.failUpdates = c.failing;
        MW_CertObject cert;
        cert.setCert(s.fixture.ecCert);
        cert.label = "x";
        cert.path = fx::kCertFile;
        cert.objectInfo = s.dir(MW_Object::OBJECT_CERTIFICATE);
        MW_Object* created = nullptr;
        // The snapshot is not compared here, since a failed restore cannot promise the old bytes.
        // What is checked is the separate error code, in place of the general one given when the
        // restore works.
        EXPECT_EQ(s.data.createObject(&cert, s.pin(), &created, true, false), MW_LIB_ERROR_CARD_INCONSISTENT);
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(s.data.getAllObjects(s.data.apps[0].get()).size(), objectsBefore);
        EXPECT_STREQ(mwErrorName(MW_LIB_ERROR_CARD_INCONSISTENT), "MW_LIB_ERROR_CARD_INCONSISTENT");
    }
}

// "Sign cert" lies at offset 0 and "Auth cert" right behind it. Deleting the first moves the
// second to 0, which must show in three places: the object in memory, the content file and the
// index in the directory as read afresh.
TEST(Pkcs15Delete, CuttingContentMovesTheObjectsBehindIt)
{
    Session s;
    MW_Object* sign = s.object("Sign cert", MW_Object::OBJECT_CERTIFICATE);
    MW_Object* auth = s.object("Auth cert", MW_Object::OBJECT_CERTIFICATE);
    ASSERT_TRUE(sign && auth);
    ASSERT_EQ(s.data.deleteObject(sign, true), 0);
    EXPECT_EQ(auth->index, 0u);
    const bytes& content = s.fixture.card.file("app", fx::kCertFile);
    EXPECT_TRUE(std::equal(s.fixture.ecCert.begin(), s.fixture.ecCert.end(), content.begin()));
    // Proves that the tail was cleared: when the EC certificate moves forward, its old last bytes
    // would otherwise remain behind the new end.
    EXPECT_EQ(used(content), s.fixture.ecCert.size());

    MW_DataPKCS15 again(&s.fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    std::vector<MW_Object*> certs;
    reread[0]->getCerts(certs);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0]->label, "Auth cert");
    EXPECT_EQ(certs[0]->index, 0u);
    std::vector<MW_Object*> rereadObjects = fx::objectsOf(*reread[0]);
    ASSERT_EQ(again.readObject(certs[0], rereadObjects), 0);
    bytes der;
    static_cast<MW_CertObject*>(certs[0])->getCert(der);
    EXPECT_EQ(der, s.fixture.ecCert);
}

// A public key listed in the PuKDF whose content lies in the certificates' file,
// behind the certificate cut out: its index moves with its bytes, though it is
// listed in another directory file.
TEST(Pkcs15Delete, ContentOfAnotherDirectorysObjectMovesWithTheCut)
{
    // Not a Session, because that reads the card in its constructor; here the files have to be
    // replaced before the first reading.
    fx::Card fixture;
    const size_t keyAt = fixture.rsaCert.size() + fixture.ecCert.size();
    fixture.card.file("app", fx::kCertFile) = padded(cat({fixture.rsaCert, fixture.ecCert, fixture.rsaSpki}), 4096);
    fixture.card.file("app", fx::kPuKDF) = padded(
        tlv(0x30,
            {tlv(0x30, {tlv(0x0C, {text("Sign key")}), tlv(0x03, {{0x06, 0x40}})}),
             tlv(0x30, {tlv(0x04, {tlv(0x04, {{0x45, 0x01}})}), tlv(0x03, {{0x00, 0x03}}), tlv(0x02, {fx::num(0x81)})}),
             tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {fx::kCertFile}), tlv(0x02, {fx::num(keyAt)}),
                                              tlv(0x80, {fx::num(fixture.rsaSpki.size())})}),
                                   tlv(0x02, {fx::num(2048)})})})}),
        400);
    // Like Session::object, but takes the instance, as the test searches two readings. The return
    // type is spelled out because the pointer and nullptr would be deduced as different types.
    auto find = [](MW_DataPKCS15& data, const std::string& label, int type) -> MW_Object* {
        for (MW_Object* o : data.getAllObjects(data.apps[0].get()))
            if (o->label == label && o->type == type) return o;
        return nullptr;
    };
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    MW_Object* cert = find(data, "Sign cert", MW_Object::OBJECT_CERTIFICATE);
    MW_Object* key = find(data, "Sign key", MW_Object::OBJECT_PUBLIC_KEY);
    ASSERT_TRUE(cert && key);
    ASSERT_EQ(key->index, keyAt);
    ASSERT_EQ(data.deleteObject(cert, true), 0);
    // The cut removes the RSA certificate in front of it, so the key moves from rsaCert + ecCert
    // to ecCert, the size of what still precedes it.
    EXPECT_EQ(key->index, fixture.ecCert.size());

    MW_DataPKCS15 again(&fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    auto* pub = static_cast<MW_PubKeyObject*>(find(again, "Sign key", MW_Object::OBJECT_PUBLIC_KEY));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->index, fixture.ecCert.size());
    std::vector<MW_Object*> all = again.getAllObjects(again.apps[0].get());
    ASSERT_EQ(again.readObject(pub, all), 0);
    bytes spki;
    ASSERT_EQ(pub->getPublicKeyBytes(spki), 0);
    EXPECT_EQ(spki, fixture.rsaSpki);
}

// The first entry names a path and index 0 but no length, so the size of the cut has to come from
// the DER element found there. A wrong size would show in the second certificate's index, which
// must fall from rsaCert.size() to exactly 0.
TEST(Pkcs15Delete, EntryWithoutLengthCutsTheElementAtItsIndex)
{
    fx::Card fixture;
    bytes noLength =
        tlv(0x30, {tlv(0x30, {tlv(0x0C, {text("Sign cert")})}), tlv(0x30, {tlv(0x04, {{0x45, 0x01}})}),
                   tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {fx::kCertFile}), tlv(0x02, {{0x00}})})})})});
    fixture.card.file("app", fx::kCDF) = padded(
        cat({noLength, fx::Card::certEntry("Auth cert", {0x46, 0x01}, fixture.rsaCert.size(), fixture.ecCert.size())}),
        400);
    MW_DataPKCS15 data(&fixture.card);
    Containers containers;
    ASSERT_EQ(data.getContainers(containers), 0);
    std::vector<MW_Object*> certs;
    containers[0]->getCerts(certs);
    ASSERT_EQ(certs.size(), 2u);
    ASSERT_EQ(data.deleteObject(certs[0], true), 0);
    EXPECT_EQ(certs[1]->index, 0u);
    const bytes& content = fixture.card.file("app", fx::kCertFile);
    EXPECT_TRUE(std::equal(fixture.ecCert.begin(), fixture.ecCert.end(), content.begin()));
}

// Deleting writes up to three times: the directory, the content, then the offsets of the entries
// behind the cut. Failing at each of these in turn checks that the earlier writes are undone.
TEST(Pkcs15Delete, RefusalsAndFailuresChangeNothing)
{
    struct Case {
        const char* what;
        int failUpdate;
        bool rename;
        bool dataObject;
        long expected;
    } cases[] = {
        {"directory write fails", 1, false, false, MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR},
        {"content write fails", 2, false, false, MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR},
        {"offset write fails", 3, false, false, MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR},
        {"no matching entry", 0, true, false, MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND},
        {"data object", 0, false, true, MW_LIB_ERROR_GENERAL},
    };
    for (const Case& c : cases) {
        Session s;
        auto before = s.fixture.card.snapshot();
        // The fixture's data object comes last in the list of objects, which is what back() relies
        // on.
        MW_Object* target = c.dataObject ? s.data.getAllObjects(s.data.apps[0].get()).back()
                                         : s.object("Sign cert", MW_Object::OBJECT_CERTIFICATE);
        // Changes the label in memory only, so no entry on the card matches the object any more.
        if (c.rename) target->label = "Renamed";
        s.fixture.card.failUpdate = c.failUpdate;
        int readsBefore = s.fixture.card.reads;
        size_t objectsBefore = s.data.getAllObjects(s.data.apps[0].get()).size();
        EXPECT_EQ(s.data.deleteObject(target, true), c.expected) << c.what;
        EXPECT_EQ(s.fixture.card.snapshot(), before) << c.what;
        EXPECT_EQ(s.data.getAllObjects(s.data.apps[0].get()).size(), objectsBefore) << c.what;
        MW_Object* auth = s.object("Auth cert", MW_Object::OBJECT_CERTIFICATE);
        // The index in memory must not have moved either; with the third write failing, the shift
        // to 0 was already under way on the card.
        EXPECT_EQ(auth->index, s.fixture.rsaCert.size()) << c.what;
        if (c.dataObject) {
            EXPECT_EQ(s.fixture.card.reads, readsBefore);
        }
    }
}

TEST(Pkcs15Init, EmptiesTheContainerAndRenamesItsPin)
{
    Session s;
    std::shared_ptr<MW_Container> pin = s.containers[0];
    // Copies, not references: file() gives access to the live bytes, which would change along with
    // the card and make the later comparisons meaningless.
    bytes dodf = s.fixture.card.file("app", fx::kDODF);
    bytes aodf = s.fixture.card.file("app", fx::kAODF);
    // The new label must occur in the container's name, as the PIN's own label does.
    EXPECT_EQ(s.data.initContainer(pin, "Signing"), 0);
    EXPECT_EQ(pin->name, "QES (PIN1)");
    EXPECT_EQ(s.fixture.card.file("app", fx::kAODF), aodf);
    pin->clearObjectList();
    // Objects already gone: the renaming runs, the result still says so.
    EXPECT_EQ(s.data.initContainer(pin, "PIN"), MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND);
    // Three directories and the two content files must be zero throughout, so neither entries nor
    // the certificates and keys they named are left.
    for (const bytes& fid : {fx::kPrKDF, fx::kPuKDF, fx::kCDF, fx::kCertFile, fx::kPubFile})
        EXPECT_EQ(used(s.fixture.card.file("app", fid)), 0u) << hex(fid);
    EXPECT_EQ(s.fixture.card.file("app", fx::kDODF), dodf);
    EXPECT_EQ(pin->name, "Kelvanor eID(PIN)");
    EXPECT_EQ(s.fixture.card.file("app", fx::kAODF).size(), aodf.size());
    // The one object left is the data object: its directory was compared above and is not emptied.
    EXPECT_EQ(s.data.getAllObjects(s.data.apps[0].get()).size(), 1u);

    MW_DataPKCS15 again(&s.fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    EXPECT_EQ(reread[0]->name, "QES (PIN)");
    EXPECT_EQ(reread[0]->objectCount(), 0u);

    // Nothing left to clear, nothing written.
    int updates = s.fixture.card.updates;
    EXPECT_EQ(s.data.initContainer(pin, ""), MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND);
    EXPECT_EQ(s.fixture.card.updates, updates);
}

TEST(Pkcs15Init, SharedDirectoryLosesOnlyTheContainersEntries)
{
    Session s;
    // Move the EC key to the PUK container's auth ID on the card and in memory:
    // the PrKDF now serves two containers.
    MW_Object* auth = s.object("Auth key", MW_Object::OBJECT_PRIVATE_KEY);
    // The new auth ID alone does not move the key between the lists, so it is also taken out of
    // the first container and added to the second; initContainer on the second then finds it among
    // its objects.
    auth->authId = {0x02};
    s.containers[0]->deleteObject(auth);
    s.containers[1]->addObject(auth);
    std::shared_ptr<MW_Container> puk = s.containers[1];
    ASSERT_EQ(s.data.initContainer(puk, ""), 0);
    MW_DataPKCS15 again(&s.fixture.card);
    Containers reread;
    ASSERT_EQ(again.getContainers(reread), 0);
    std::vector<MW_Object*> keys;
    reread[0]->getPrivateKeys(keys);
    // Wiping the whole directory would leave no key here, and cutting nothing would leave two.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]->label, "Sign key");
}
