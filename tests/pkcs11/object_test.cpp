// The attribute classes over card objects held by a container of the test's own
// making (no card): the answering protocol, template ranking, the certificate and
// key values checked with the openssl CLI, comparison, the setter chain and the
// log texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "ec_params.h"
#include "pkcs11.h"
#include "testkit.h"

namespace {

using testkit::Bytes;

// Standard error is merged into the returned text, so a failing command shows its own message in
// the test log. The check is an EXPECT: a failure marks the test as failed, but the caller still
// gets the text and goes on.
std::string openssl(const std::string& args)
{
    std::string out;
    EXPECT_EQ(testkit::run("openssl " + args + " 2>&1", &out), 0) << args << "\n" << out;
    return out;
}

// CLI answers end in a line break, which would spoil an exact comparison or a hex conversion. Only
// the end is cut; a text of nothing but such characters comes back empty.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// A self-signed P-256 certificate with the given validity times (ASN.1 time
// texts: 13 characters UTCTime, 15 GeneralizedTime) and serial number.
Bytes makeCertificate(const std::string& notBefore, const std::string& notAfter, long serial)
{
    // The key is new on each call, so no two certificates are alike and expected values have to be
    // worked out from the DER at hand, not written into the test.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // ASN1_TIME_set_string keeps the form it is given, so a 13-character text stays a UTCTime with
    // a two-digit year and a 15-character one a GeneralizedTime. The type has to travel with the
    // text, as it decides how the year is read.
    auto setTime = [](ASN1_TIME* t, const std::string& text) {
        ASN1_TIME* parsed = ASN1_TIME_new();
        EXPECT_EQ(ASN1_TIME_set_string(parsed, text.c_str()), 1) << text;
        EXPECT_EQ(ASN1_STRING_copy(t, parsed), 1);
        t->type = parsed->type;
        ASN1_TIME_free(parsed);
    };
    setTime(X509_getm_notBefore(x), notBefore);
    setTime(X509_getm_notAfter(x), notAfter);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Unit Cert"), -1, -1,
                               0);
    // Issuer and subject are the same name, which the certificate test relies on when it compares
    // CKA_ISSUER with the subject it has saved.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signing comes after all the setters because the signature covers every field set above.
    X509_sign(x, key, EVP_sha256());
    // The first call, without a buffer, only returns the length. The second writes through p and
    // moves it past the end, hence the separate pointer.
    const int len = i2d_X509(x, nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Holds one slot with one container and hands the records of its objects straight to
// PKCS11_Object, with no session or object handles. The tests add the addresses of local objects,
// so an object must live as long as its record is asked for values.
class Objects : public ::testing::Test {
protected:
    // Also called directly by the key value test, to start each of its rows with an empty
    // container.
    void SetUp() override
    {
        slot = std::make_shared<MW_PKCS::slot_data>();
        slot->container = std::make_shared<MW_Container>();
        slot->container->applicationLabel = "Unit App";
        slot->containerIndex = 0;
    }

    // The object goes into the container first, because some answers come from its surroundings: a
    // data object's application from the container, a private key's modulus from the public key
    // beside it.
    std::shared_ptr<MW_PKCS::object_data> add(MW_Object* object)
    {
        slot->container->addObject(object);
        return MW_PKCS::recordOf(object);
    }

    // A P-256 or RSA-2048 key pair made by the openssl CLI: the public key as a
    // card public key, its DER SubjectPublicKeyInfo in `spki`.
    void makePublic(MW_PubKeyObject& pub, int keyType, Bytes& spki)
    {
        // The names are fixed, so each call overwrites the previous key. A test that needs k.pem
        // later must read it before the next call.
        const std::string key = dir.file("k.pem"), der = dir.file("pub.der");
        if (keyType == MW_Object::KEY_EC)
            openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
        else
            openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key);
        openssl("pkey -in " + key + " -pubout -outform DER -out " + der);
        spki = testkit::readFile(der);
        pub.keyType = keyType;
        // A fatal assertion leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with an unset key.
        ASSERT_EQ(pub.setPublicKeyFromRAW(spki), 0);
    }

    // Reads a value the way an application does: one call without a buffer for the length, a
    // second with a buffer of just that size. The result is that of the second call unless the
    // first one fails, in which case `out` keeps its old content.
    CK_RV get(const std::shared_ptr<MW_PKCS::object_data>& record, CK_ATTRIBUTE_TYPE type, Bytes& out)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = PKCS11_Object::getAttributeOf(slot, record.get(), &a);
        // On a refusal ulValueLen holds CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, which
        // must not reach the allocation below.
        if (rv != CKR_OK) return rv;
        out.assign(a.ulValueLen, 0);
        a.pValue = out.data();
        return PKCS11_Object::getAttributeOf(slot, record.get(), &a);
    }

    testkit::TempDir dir{"kelvanor-p11-objects"};
    std::shared_ptr<MW_PKCS::slot_data> slot;
};

// Any size other than that of a CK_ULONG gives 0. The bytes are copied rather than cast, so their
// alignment does not matter.
CK_ULONG ulongOf(const Bytes& b)
{
    CK_ULONG v = 0;
    if (b.size() == sizeof(v)) std::memcpy(&v, b.data(), sizeof(v));
    return v;
}

// Each row is one request and the exact answer to it. A success leaves the true length in
// ulValueLen, with or without a buffer. A refusal leaves CK_UNAVAILABLE_INFORMATION there and the
// buffer as it was. The class length of 8 assumes a platform with an 8-byte CK_ULONG.
TEST_F(Objects, OneAttributeIsAnsweredAsTheStandardSays)
{
    MW_CertObject cert;
    cert.label = "abc";
    auto record = add(&cert);
    // No row may claim a length above these 16 bytes.
    CK_BYTE buffer[16];
    struct Row {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        bool withBuffer;
        CK_ULONG len;
        // The label rows show the difference: "abc" asked without a buffer gives CKR_OK and 3,
        // while a buffer of 2 bytes gives CKR_BUFFER_TOO_SMALL and no length, so the caller has to
        // ask again without one.
        CK_RV rv;
        CK_ULONG outLen;
    } rows[] = {
        {"class length", CKA_CLASS, false, 0, CKR_OK, 8},
        {"class too small", CKA_CLASS, true, 7, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"class", CKA_CLASS, true, 16, CKR_OK, 8},
        {"label length", CKA_LABEL, false, 0, CKR_OK, 3},
        {"label too small", CKA_LABEL, true, 2, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"unique id", CKA_UNIQUE_ID, false, 0, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {"unique id with buffer", CKA_UNIQUE_ID, true, 16, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {"certificate without DER", CKA_VALUE, true, 16, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {"empty id", CKA_ID, false, 0, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {"token", CKA_TOKEN, true, 1, CKR_OK, 1},
        {"unknown type", 0x7777, false, 0, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Refilled for each row, since a row that succeeds writes into the buffer and would hide a
        // stray write by a later refusal.
        std::memset(buffer, 0xEE, sizeof(buffer));
        CK_ATTRIBUTE a{row.type, row.withBuffer ? buffer : nullptr, row.len};
        EXPECT_EQ(PKCS11_Object::getAttributeOf(slot, record.get(), &a), row.rv);
        EXPECT_EQ(a.ulValueLen, row.outLen);
        if (row.rv != CKR_OK && row.withBuffer) {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing is written";
        }
    }
    Bytes value;
    ASSERT_EQ(get(record, CKA_CLASS, value), CKR_OK);
    EXPECT_EQ(ulongOf(value), CKO_CERTIFICATE);
    ASSERT_EQ(get(record, CKA_LABEL, value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "abc");

    // Records of the synthesised kinds.
    CK_MECHANISM_TYPE mechanism = CKM_ECDSA;
    // Built by hand, as there is no card object behind it: `object` points to a mechanism number
    // here, and `type` has to be set so that the pointer is read as one.
    auto mech = std::make_shared<MW_PKCS::object_data>();
    mech->type = MW_PKCS::OBJECT_MECHANISM;
    mech->object = &mechanism;
    ASSERT_EQ(get(mech, CKA_MECHANISM_TYPE, value), CKR_OK);
    EXPECT_EQ(ulongOf(value), CKM_ECDSA);
    ASSERT_EQ(get(mech, CKA_CLASS, value), CKR_OK);
    EXPECT_EQ(ulongOf(value), CKO_MECHANISM);
    // This record has a kind but no object. Even its class is refused, and the comparison below
    // must then report no match instead of an error.
    auto domain = std::make_shared<MW_PKCS::object_data>();
    domain->type = MW_PKCS::OBJECT_DOMAIN_PARAMETERS;
    EXPECT_EQ(get(domain, CKA_CLASS, value), CKR_OBJECT_HANDLE_INVALID);
    CK_ATTRIBUTE wantClass{CKA_CLASS, nullptr, 0};
    EXPECT_FALSE(PKCS11_Object::compareAttribute(slot, domain.get(), wantClass));
}

TEST_F(Objects, TemplatesAreRankedAndSecretsNeverLeave)
{
    MW_PrivKeyObject priv;
    priv.label = "signing key";
    priv.keyType = MW_Object::KEY_RSA;
    auto record = add(&priv);

    // Every entry is answered; the sensitive outcome ranks highest.
    CK_BYTE label[2], exponent[512], subject[64];
    std::memset(exponent, 0xEE, sizeof(exponent));
    // Three different entries: an 11-character label for 2 bytes, a secret, and a subject this key
    // cannot give. The call must return the sensitive code although the label, which comes first,
    // already fails for its size.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_LABEL, label, sizeof(label)},
        {CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)},
        {CKA_SUBJECT, subject, sizeof(subject)},
    };
    EXPECT_EQ(PKCS11_Object::getAttributes(slot, record.get(), tmpl, 3), CKR_ATTRIBUTE_SENSITIVE);
    // The entries after the first failure also get their length set, which shows that the walk
    // goes through the whole template.
    for (const auto& a : tmpl) EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(exponent[0], 0xEE);

    // The secret parts of either kind of key, asked with and without a buffer.
    MW_PubKeyObject pub;
    Bytes spki;
    ASSERT_NO_FATAL_FAILURE(makePublic(pub, MW_Object::KEY_RSA, spki));
    auto pubRecord = add(&pub);
    for (const auto& r : {record, pubRecord}) {
        for (CK_ATTRIBUTE_TYPE type :
             {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
            SCOPED_TRACE(PKCS11_Object::printType(type, true));
            // The length query is refused too, so that not even the size of a secret part is told.
            for (bool withBuffer : {false, true}) {
                CK_ATTRIBUTE a{type, withBuffer ? exponent : nullptr, sizeof(exponent)};
                EXPECT_EQ(PKCS11_Object::getAttributeOf(slot, r.get(), &a), CKR_ATTRIBUTE_SENSITIVE);
                EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
            }
        }
    }
    // CKA_VALUE is the plain DER on a certificate but a secret on a private key, so the same type
    // is answered differently by object class.
    CK_ATTRIBUTE value{CKA_VALUE, exponent, sizeof(exponent)};
    EXPECT_EQ(PKCS11_Object::getAttributeOf(slot, record.get(), &value), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(exponent[0], 0xEE);

    // A token gone: the template ends at the first entry, the rest untouched.
    slot->container.reset();
    // The 17 is only a marker: if the second entry were reached, its length would be overwritten
    // with a real one or with CK_UNAVAILABLE_INFORMATION.
    CK_ATTRIBUTE two[] = {{CKA_SIGN, label, 1}, {CKA_ID, subject, 17}};
    EXPECT_EQ(PKCS11_Object::getAttributes(slot, record.get(), two, 2), CKR_DEVICE_REMOVED);
    EXPECT_EQ(two[1].ulValueLen, 17u);
}

TEST_F(Objects, CertificateValuesAgreeWithOpenssl)
{
    // The dates come back as eight digits YYYYMMDD without the time of day: "951231120000Z"
    // becomes "19951231". The serial numbers cover a set top bit (0x80), two bytes (0x1234) and a
    // single small byte (7).
    struct Row {
        const char* notBefore;
        const char* notAfter;
        long serial;
        const char* start;
        const char* end;
    } rows[] = {
        // UTCTime years 50 to 99 are 19YY, 00 to 49 20YY.
        {"951231120000Z", "20500101000000Z", 0x80, "19951231", "20500101"},
        {"490615000000Z", "491231235959Z", 0x1234, "20490615", "20491231"},
        {"500101000000Z", "991231235959Z", 7, "19500101", "19991231"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.notBefore);
        const Bytes der = makeCertificate(row.notBefore, row.notAfter, row.serial);
        const std::string file = dir.file("c.der");
        testkit::writeFile(file, der);
        MW_CertObject cert;
        ASSERT_EQ(cert.setCert(der), 0);
        cert.id = {0x45};
        auto record = add(&cert);
        Bytes value;
        ASSERT_EQ(get(record, CKA_START_DATE, value), CKR_OK);
        EXPECT_EQ(std::string(value.begin(), value.end()), row.start);
        ASSERT_EQ(get(record, CKA_END_DATE, value), CKR_OK);
        EXPECT_EQ(std::string(value.begin(), value.end()), row.end);

        ASSERT_EQ(get(record, CKA_VALUE, value), CKR_OK);
        EXPECT_EQ(value, der);
        // The serial number as a DER INTEGER.
        std::string serialHex = trimmed(openssl("x509 -inform DER -in " + file + " -noout -serial"));
        // The CLI prints "serial=1234"; only the part after the equals sign is hex.
        serialHex = serialHex.substr(serialHex.find('=') + 1);
        Bytes serial = testkit::hex(serialHex);
        // A DER INTEGER is signed, so a set top bit needs a zero byte in front. Serial 0x80
        // becomes 00 80 here and 02 02 00 80 after the next step.
        if (serial[0] & 0x80) serial.insert(serial.begin(), 0x00);
        // The padding must already be in place, as the length byte counts it. One length byte is
        // enough for contents below 128 bytes.
        serial.insert(serial.begin(), {0x02, static_cast<uint8_t>(serial.size())});
        ASSERT_EQ(get(record, CKA_SERIAL_NUMBER, value), CKR_OK);
        EXPECT_EQ(testkit::toHex(value), testkit::toHex(serial));

        // The check value of a certificate is the first three bytes of the SHA-1 over its whole
        // DER.
        openssl("dgst -sha1 -binary -out " + dir.file("sha1") + " " + file);
        ASSERT_EQ(get(record, CKA_CHECK_VALUE, value), CKR_OK);
        const Bytes sha1 = testkit::readFile(dir.file("sha1"));
        ASSERT_EQ(sha1.size(), 20u);
        EXPECT_EQ(value, Bytes(sha1.begin(), sha1.begin() + 3));

        // The x509 command writes the public key as PEM only, so a second command turns it into
        // the DER form that the attribute returns.
        openssl("x509 -inform DER -in " + file + " -noout -pubkey -out " + dir.file("pk.pem"));
        openssl("pkey -pubin -in " + dir.file("pk.pem") + " -outform DER -out " + dir.file("pk.der"));
        ASSERT_EQ(get(record, CKA_PUBLIC_KEY_INFO, value), CKR_OK);
        EXPECT_EQ(value, testkit::readFile(dir.file("pk.der")));

        ASSERT_EQ(get(record, CKA_SUBJECT, value), CKR_OK);
        // The value is written out as it came, so that the CLI has to accept it as a complete DER
        // name. The same file then serves as the expected issuer.
        testkit::writeFile(dir.file("subject.der"), value);
        EXPECT_NE(openssl("asn1parse -inform DER -in " + dir.file("subject.der")).find(":Unit Cert"),
                  std::string::npos);
        ASSERT_EQ(get(record, CKA_ISSUER, value), CKR_OK);
        EXPECT_EQ(value, testkit::readFile(dir.file("subject.der"))) << "self-signed";
        ASSERT_EQ(get(record, CKA_CERTIFICATE_TYPE, value), CKR_OK);
        EXPECT_EQ(ulongOf(value), CKC_X_509);
        // `cert` ends with this pass, so the container must not keep its pointer into the next
        // one.
        slot->container->clearObjectList();
    }
}

// The private key is given only a type, an id, a size and a usage, no key material. Its point,
// modulus and SubjectPublicKeyInfo can therefore only come from the public key in the same
// container, which carries the same id.
TEST_F(Objects, KeyValuesComeFromThePublicKeyOnTheCard)
{
    struct Row {
        int keyType;
        CK_KEY_TYPE ckType;
    } rows[] = {{MW_Object::KEY_EC, CKK_EC}, {MW_Object::KEY_RSA, CKK_RSA}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ckType);
        // A fresh slot and container for each row; the objects of the row before were locals of
        // the loop body and are gone.
        SetUp();
        MW_PubKeyObject pub;
        Bytes spki;
        ASSERT_NO_FATAL_FAILURE(makePublic(pub, row.keyType, spki));
        pub.id = {0x01, 0x02};
        MW_PrivKeyObject priv;
        priv.keyType = row.keyType;
        priv.id = pub.id;
        priv.keySize = row.keyType == MW_Object::KEY_EC ? 256 : 2048;
        // This is the only usage set, and yet CKA_SIGN is expected to be true below while
        // CKA_DECRYPT is false: non-repudiation counts as signing.
        priv.usage = MW_Object::KEY_USAGE_NON_REPUDIATION;
        auto pubRecord = add(&pub);
        auto privRecord = add(&priv);
        const std::string pem = dir.file("k.pem");
        for (const auto& r : {pubRecord, privRecord}) {
            Bytes value;
            ASSERT_EQ(get(r, CKA_KEY_TYPE, value), CKR_OK);
            EXPECT_EQ(ulongOf(value), row.ckType);
            ASSERT_EQ(get(r, CKA_PUBLIC_KEY_INFO, value), CKR_OK);
            EXPECT_EQ(value, spki);
            ASSERT_EQ(get(r, CKA_ID, value), CKR_OK);
            EXPECT_EQ(value, (Bytes{0x01, 0x02}));
            if (row.keyType == MW_Object::KEY_EC) {
                // The point as a DER OCTET STRING: the last 65 bytes of the SPKI.
                Bytes point{0x04, 0x41};
                // An uncompressed P-256 point is 04, X and Y: 1 + 32 + 32 = 65 bytes, which is the
                // 0x41 in the header. The 0x04 before it is the OCTET STRING tag, not the first
                // byte of the point.
                point.insert(point.end(), spki.end() - 65, spki.end());
                ASSERT_EQ(get(r, CKA_EC_POINT, value), CKR_OK);
                EXPECT_EQ(testkit::toHex(value), testkit::toHex(point));
                ASSERT_EQ(get(r, CKA_EC_PARAMS, value), CKR_OK);
                EXPECT_EQ(testkit::toHex(value), "06 08 2A 86 48 CE 3D 03 01 07");
                EXPECT_EQ(get(r, CKA_MODULUS, value), CKR_ATTRIBUTE_TYPE_INVALID);
                // The size in bits is answered for an elliptic curve key as well, although the
                // modulus itself is refused.
                ASSERT_EQ(get(r, CKA_MODULUS_BITS, value), CKR_OK);
                EXPECT_EQ(ulongOf(value), 256u);
            } else {
                // Run for the file it writes; the text it returns is replaced by the next
                // command's.
                std::string modulus = trimmed(openssl("pkey -in " + pem + " -pubout -out " + dir.file("p.pem")));
                modulus = trimmed(openssl("rsa -pubin -in " + dir.file("p.pem") + " -noout -modulus"));
                ASSERT_EQ(get(r, CKA_MODULUS, value), CKR_OK);
                // The CLI prints the modulus without a leading zero byte, so the attribute must be
                // the bare big-endian number and not the contents of a DER INTEGER.
                EXPECT_EQ(testkit::toHex(value, false), modulus.substr(modulus.find('=') + 1));
                ASSERT_EQ(get(r, CKA_PUBLIC_EXPONENT, value), CKR_OK);
                EXPECT_EQ(testkit::toHex(value), "01 00 01");
                EXPECT_EQ(get(r, CKA_EC_POINT, value), CKR_ATTRIBUTE_TYPE_INVALID);
            }
        }
        Bytes value;
        // Flags of the private key.
        struct Flag {
            CK_ATTRIBUTE_TYPE type;
            bool expected;
        } flags[] = {{CKA_SIGN, true},      {CKA_VERIFY, true},       {CKA_DECRYPT, false},
                     {CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}, {CKA_ALWAYS_AUTHENTICATE, false}};
        for (const Flag& f : flags) {
            SCOPED_TRACE(PKCS11_Object::printType(f.type, true));
            ASSERT_EQ(get(privRecord, f.type, value), CKR_OK);
            // A flag is one byte, 0 or 1. The braces matter: with parentheses the number would be
            // taken as the length of the vector.
            EXPECT_EQ(value, Bytes{static_cast<uint8_t>(f.expected)});
        }
        // Changed after the record was made: the answer is read from the object at each call, not
        // kept in the record.
        priv.userConsent = 1;
        ASSERT_EQ(get(privRecord, CKA_ALWAYS_AUTHENTICATE, value), CKR_OK);
        EXPECT_EQ(value, Bytes{1});
        CK_BYTE b = 0;
        // A public key answers the length query with 1 but refuses the read itself. The two calls
        // are made by hand because get() would show only the result of the second. The length left
        // by the first serves as the buffer size.
        CK_ATTRIBUTE always{CKA_ALWAYS_AUTHENTICATE, nullptr, 0};
        EXPECT_EQ(PKCS11_Object::getAttributeOf(slot, pubRecord.get(), &always), CKR_OK);
        EXPECT_EQ(always.ulValueLen, 1u);
        always.pValue = &b;
        EXPECT_EQ(PKCS11_Object::getAttributeOf(slot, pubRecord.get(), &always), CKR_ATTRIBUTE_TYPE_INVALID);

        // A private key without its public key: no modulus, still its curve.
        slot->container->deleteObject(&pub);
        if (row.keyType == MW_Object::KEY_EC) {
            // With the public key gone, the curve noted on the private key itself is what
            // CKA_EC_PARAMS is built from.
            priv.curve = MW_EC_Params::EC_PRIME256V1;
            ASSERT_EQ(get(privRecord, CKA_EC_PARAMS, value), CKR_OK);
            EXPECT_EQ(testkit::toHex(value), "06 08 2A 86 48 CE 3D 03 01 07");
        } else {
            EXPECT_EQ(get(privRecord, CKA_EC_PARAMS, value), CKR_ATTRIBUTE_TYPE_INVALID);
        }
        EXPECT_EQ(get(privRecord, CKA_MODULUS, value), CKR_ATTRIBUTE_TYPE_INVALID);
    }
}

// A wanted value matches only with the same length and the same bytes: "abc" is a prefix of "abcd"
// and must not find it, and an empty label finds only an object whose label is empty.
TEST_F(Objects, ComparisonIsExactInLengthAndBytes)
{
    MW_DataObject abc, abcd, empty;
    abc.label = "abc";
    abcd.label = "abcd";
    auto r1 = add(&abc), r2 = add(&abcd), r3 = add(&empty);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("abc"), 3};
    CK_ATTRIBUTE emptyLabel{CKA_LABEL, nullptr, 0};
    // Four of the eight bytes of a class. The bytes that are there agree, so only the length check
    // can refuse it.
    CK_ATTRIBUTE classShort{CKA_CLASS, &dataClass, 4};
    CK_ATTRIBUTE classFull{CKA_CLASS, &dataClass, sizeof(dataClass)};
    struct Row {
        const char* what;
        std::shared_ptr<MW_PKCS::object_data> record;
        CK_ATTRIBUTE wanted;
        bool match;
    } rows[] = {
        {"abc = abc", r1, label, true},          {"abcd != abc", r2, label, false},
        {"empty = empty", r3, emptyLabel, true}, {"abc != empty", r1, emptyLabel, false},
        {"short class", r1, classShort, false},  {"class", r1, classFull, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PKCS11_Object::compareAttribute(slot, row.record.get(), row.wanted), row.match);
    }
    // A data object's application is its container's.
    Bytes value;
    // The object sets no application of its own; "Unit App" is the container label from SetUp.
    ASSERT_EQ(get(r2, CKA_APPLICATION, value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "Unit App");
    EXPECT_EQ(get(r2, CKA_OBJECT_ID, value), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(Objects, TheSetterChainBuildsAKeyOrRefuses)
{
    const std::string explicitFile = dir.file("explicit.der");
    // Explicit parameters spell out the field, the coefficients and the base point instead of
    // naming the curve. The setter has to recognise P-256 in them and store the same curve number
    // as for the named form.
    openssl("ecparam -name prime256v1 -param_enc explicit -outform DER -out " + explicitFile);
    const Bytes explicitP256 = testkit::readFile(explicitFile);
    const Bytes namedP256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07");
    // A well-formed curve OID, so the refusal comes from the curve not being in the tables and not
    // from a parse error.
    const Bytes secp256k1 = testkit::hex("06 05 2B 81 04 00 0A");
    const CK_ULONG bits2048 = 2048, rsa = CKK_RSA, dsa = CKK_DSA, pubClass = CKO_PUBLIC_KEY;
    CK_BYTE yes = CK_TRUE, no = CK_FALSE;
    const Bytes e65537{0x01, 0x00, 0x01}, e3{0x03};
    // An entry keeps the pointer and does not copy the value, so everything passed in must outlive
    // the loop over the rows. That is why the numbers above are named variables.
    auto attr = [](CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
        return CK_ATTRIBUTE{t, const_cast<void*>(p), static_cast<CK_ULONG>(n)};
    };
    struct Row {
        const char* what;
        bool privateKey;
        CK_ATTRIBUTE entry;
        CK_RV rv;
        // This and the two fields below are the key's state after the call. The refused rows
        // expect zeros, the state of a new key: a refused entry must not leave half a change
        // behind.
        int keyType;
        int curve;
        uint64_t keySize;
    } rows[] = {
        {"named curve", false, attr(CKA_EC_PARAMS, namedP256.data(), namedP256.size()), CKR_OK, MW_Object::KEY_EC,
         MW_EC_Params::EC_PRIME256V1, 0},
        {"explicit curve", true, attr(CKA_EC_PARAMS, explicitP256.data(), explicitP256.size()), CKR_OK,
         MW_Object::KEY_EC, MW_EC_Params::EC_PRIME256V1, 256},
        {"curve outside the tables", false, attr(CKA_EC_PARAMS, secp256k1.data(), secp256k1.size()),
         CKR_ATTRIBUTE_VALUE_INVALID, 0, 0, 0},
        {"modulus bits", true, attr(CKA_MODULUS_BITS, &bits2048, sizeof(bits2048)), CKR_OK, MW_Object::KEY_RSA, 0,
         2048},
        {"short modulus bits", true, attr(CKA_MODULUS_BITS, &bits2048, 4), CKR_ATTRIBUTE_VALUE_INVALID, 0, 0, 0},
        {"key type RSA", false, attr(CKA_KEY_TYPE, &rsa, sizeof(rsa)), CKR_OK, MW_Object::KEY_RSA, 0, 0},
        {"key type DSA", false, attr(CKA_KEY_TYPE, &dsa, sizeof(dsa)), CKR_ATTRIBUTE_VALUE_INVALID, 0, 0, 0},
        {"exponent 65537", false, attr(CKA_PUBLIC_EXPONENT, e65537.data(), 3), CKR_OK, 0, 0, 0},
        {"exponent 3", false, attr(CKA_PUBLIC_EXPONENT, e3.data(), 1), CKR_TEMPLATE_INCONSISTENT, 0, 0, 0},
        {"own class", false, attr(CKA_CLASS, &pubClass, sizeof(pubClass)), CKR_OK, 0, 0, 0},
        {"other class", true, attr(CKA_CLASS, &pubClass, sizeof(pubClass)), CKR_TEMPLATE_INCONSISTENT, 0, 0, 0},
        {"token", true, attr(CKA_TOKEN, &yes, 1), CKR_OK, 0, 0, 0},
        {"session object", true, attr(CKA_TOKEN, &no, 1), CKR_TEMPLATE_INCONSISTENT, 0, 0, 0},
        {"flag without value", true, attr(CKA_SIGN, nullptr, 0), CKR_ATTRIBUTE_VALUE_INVALID, 0, 0, 0},
        {"modulus", false, attr(CKA_MODULUS, e65537.data(), 3), CKR_ATTRIBUTE_TYPE_INVALID, 0, 0, 0},
        {"unknown", false, attr(0x7777, &yes, 1), CKR_ATTRIBUTE_TYPE_INVALID, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // New objects for each row, so that a field set by one row cannot pass for the result of
        // the next.
        MW_PrivKeyObject priv;
        MW_PubKeyObject pub;
        MW_Object* key = row.privateKey ? static_cast<MW_Object*>(&priv) : &pub;
        CK_ATTRIBUTE entry = row.entry;
        EXPECT_EQ(PKCS11_Object::setAttributes(&entry, 1, key), row.rv);
        EXPECT_EQ(row.privateKey ? priv.keyType : pub.keyType, row.keyType);
        EXPECT_EQ(row.privateKey ? priv.curve : pub.curve, row.curve);
        EXPECT_EQ(row.privateKey ? priv.keySize : pub.keySize, row.keySize);
    }

    // Every entry is applied; the result is the first refusal.
    MW_PrivKeyObject priv;
    const Bytes id{0x01};
    // The refused entry stands first, so the four after it prove that the walk goes on. A caller
    // must therefore not take a refusal to mean that the key is unchanged.
    CK_ATTRIBUTE tmpl[] = {attr(CKA_TOKEN, &no, 1), attr(CKA_SIGN, &yes, 1), attr(CKA_ID, id.data(), 1),
                           attr(CKA_LABEL, "k1", 2), attr(CKA_DESTROYABLE, &no, 1)};
    // Set beforehand, so that CKA_DESTROYABLE with a false value has a bit to clear.
    priv.flags = MW_Object::FLAG_DESTROYABLE;
    EXPECT_EQ(PKCS11_Object::setAttributes(tmpl, 5, &priv), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(priv.usage, MW_Object::KEY_USAGE_SIGN);
    EXPECT_EQ(priv.id, id);
    EXPECT_EQ(priv.label, "k1");
    EXPECT_EQ(priv.flags & MW_Object::FLAG_DESTROYABLE, 0u);
    // A public key ignores the private-key flags.
    MW_PubKeyObject pub;
    CK_ATTRIBUTE sign = attr(CKA_SIGN, &no, 1);
    EXPECT_EQ(PKCS11_Object::setAttributes(&sign, 1, &pub), CKR_OK);
    EXPECT_EQ(pub.usage, 0u);
    // Certificates take no template here.
    MW_CertObject cert;
    // The same first entry that a key refuses as inconsistent is here refused by its type,
    // whatever its value. An empty template has nothing to refuse and passes.
    EXPECT_EQ(PKCS11_Object::setAttributes(tmpl, 1, &cert), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(PKCS11_Object::setAttributes(nullptr, 0, &cert), CKR_OK);
}

TEST_F(Objects, LogTextsShowNoValues)
{
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    CK_BYTE yes = CK_TRUE;
    CK_ATTRIBUTE two[] = {{CKA_CLASS, &privClass, sizeof(privClass)}, {CKA_TOKEN, &yes, 1}};
    // Inside a template the CKA_ prefix is dropped and entries are joined by a bar. Classes and
    // flags are shown in clear, since they give nothing away.
    EXPECT_EQ(PKCS11_Object::printTemplate(two, 2), "CLASS=CKO_PRIVATE_KEY|TOKEN=CK_TRUE");
    EXPECT_EQ(PKCS11_Object::printTemplate(nullptr, 0), "empty template");
    EXPECT_EQ(PKCS11_Object::printLen(CK_UNAVAILABLE_INFORMATION), "CK_UNAVAILABLE_INFORMATION");
    // An unknown type is printed in decimal: 0x7777 is 30583.
    EXPECT_EQ(PKCS11_Object::printType(0x7777, true), "Attribute: 30583");
    EXPECT_EQ(PKCS11_Object::printType(CKA_EC_PARAMS, true), "CKA_EC_PARAMS");
    char secret[] = "SECRET-VALUE";
    // CKA_LABEL is in the list although it is no key material: its content must stay out of the
    // log as well.
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                   CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_LABEL}) {
        // Without the closing zero byte the length is 12, the number looked for in the text below.
        CK_ATTRIBUTE a{type, secret, sizeof(secret) - 1};
        const std::string text = PKCS11_Object::printTemplate(&a, 1);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("SECRET"), std::string::npos);
        // 53 45 is "SE" in hex, so a dump of the value is caught with or without spaces between
        // the bytes.
        EXPECT_EQ(text.find("53 45"), std::string::npos);
        EXPECT_EQ(text.find("5345"), std::string::npos);
        EXPECT_NE(text.find("12 bytes"), std::string::npos);
    }
}

}  // namespace

namespace {

// With a PIN on the container, only the user's login shows private objects; the security officer
// and the administrator see no more than nobody does. The empty-PIN flag lifts this. Without a PIN
// record the token's CKF_LOGIN_REQUIRED flag decides.
TEST(ObjectVisibility, PrivateObjectsForTheUserOrOnATokenWithoutLogin)
{
    struct Row {
        const char* what;
        bool pinRecord;
        uint64_t containerFlags;
        CK_FLAGS tokenFlags;
        // A CKU_ user type, or -1 when nobody is logged in.
        long loginState;
        bool visible;
    } rows[] = {
        {"PIN, nobody", true, 0, 0, -1, false},
        {"PIN, user", true, 0, 0, static_cast<long>(CKU_USER), true},
        {"PIN, security officer", true, 0, 0, static_cast<long>(CKU_SO), false},
        {"PIN, administrator", true, 0, 0, static_cast<long>(CKU_ADMIN), false},
        {"empty PIN, nobody", true, MW_Container::FLAG_EMPTY_PIN, 0, -1, true},
        {"no PIN, nobody", false, 0, 0, -1, true},
        {"no PIN, token asks for login", false, 0, CKF_LOGIN_REQUIRED, -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MW_PKCS::slot_data slot;
        slot.container = std::make_shared<MW_Container>();
        // The record is left at its defaults: its presence alone makes the container one with a
        // PIN.
        if (row.pinRecord) slot.container->pin = std::make_unique<MW_Container::pin_record>();
        slot.container->flags = row.containerFlags;
        slot.containerIndex = 0;
        slot.tokenFlags = row.tokenFlags;
        slot.loginState = row.loginState;
        MW_PrivKeyObject key;
        key.flags = MW_Object::FLAG_PRIVATE;
        slot.container->addObject(&key);
        auto record = MW_PKCS::recordOf(&key);
        // The lookup goes by handle through the slot's object list, so the record needs both a
        // number and a place there. The 5 has no meaning of its own.
        record->handle = 5;
        slot.objects.push_back(record);
        EXPECT_EQ(MW_PKCS::privateObjectsVisible(slot), row.visible);
        // A hidden object gives a null pointer, just like a handle that does not exist, so a
        // caller cannot tell the two apart.
        EXPECT_EQ(PKCS11::findObject(slot, 5) != nullptr, row.visible);
        // The flag is cleared on the object while its record stays listed, which shows that
        // visibility is decided anew at each lookup.
        key.flags = 0;
        EXPECT_NE(PKCS11::findObject(slot, 5), nullptr) << "a public object is always there";
    }
}

}  // namespace
