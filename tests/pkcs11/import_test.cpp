// Import, destruction and key-pair generation through the module on the virtual
// cards. Imported and generated keys sign through the slot's Driver and the
// openssl CLI verifies with the public key as the module reports it.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <functional>
#include <list>

#include "Object/pkcs11_object.h"
#include "card_fixture.h"

namespace {

using p11test::bytes;
using p11test::Model;

using p11test::opensslText;

// A template that owns its values.
// Every template here describes an object on the card (CKA_TOKEN true) unless made
// with `false`: without CKA_TOKEN a template asks for a session object.
class Template {
public:
    explicit Template(bool onCard = true)
    {
        if (onCard) flag(CKA_TOKEN, true);
    }
    Template(const Template&) = delete;
    Template(Template&&) = default;
    Template& add(CK_ATTRIBUTE_TYPE type, const bytes& value)
    {
        values_.push_back(value);
        attrs_.push_back(
            {type, values_.back().empty() ? nullptr : values_.back().data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    Template& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v, size_t size = sizeof(CK_ULONG))
    {
        bytes b(sizeof(v));
        std::memcpy(b.data(), &v, sizeof(v));
        b.resize(size);
        return add(type, b);
    }
    Template& flag(CK_ATTRIBUTE_TYPE type, bool v) { return add(type, {static_cast<unsigned char>(v)}); }
    Template& text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return add(type, bytes(s.begin(), s.end())); }
    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }

private:
    std::list<bytes> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

const bytes kP256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07");
const bytes kP256SpkiHeader =
    testkit::hex("30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00");

bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

class Import : public p11test::CardTest {
protected:
    // A Tovu card, its "PIN Auth" slot (or the slot of `label`), the user logged in, a
    // read/write session.
    void ready(Model m = Model::Tovu, const char* label = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(insert(m));
        slot = label != nullptr ? slotOf(label) : readerSlots().front();
        ASSERT_NO_FATAL_FAILURE(p11test::loginUserOnCard(slot, pinOf(slotData(slot)->containerLabel)));
        h = open(slot, true);
    }

    CK_RV read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& out)
    {
        return p11test::readAttribute(h, object, type, out);
    }
    bytes value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        bytes v;
        EXPECT_EQ(read(object, type, v), CKR_OK) << PKCS11_Object::printType(type, true);
        return v;
    }

    std::vector<CK_OBJECT_HANDLE> findAll() { return p11test::findObjects(h, {}, 32); }

    // A new start of the module: C_Finalize, C_Initialize, the slot of `label` logged in
    // again, a read/write session.
    void restart(const char* label)
    {
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        slot = slotOf(label);
        ASSERT_NO_FATAL_FAILURE(p11test::loginUserOnCard(slot, pinOf(slotData(slot)->containerLabel)));
        h = open(slot, true);
    }
    // The objects of a class with a one-byte CKA_ID.
    std::vector<CK_OBJECT_HANDLE> objectsWithId(CK_OBJECT_CLASS objectClass, unsigned char id)
    {
        bytes idValue{id};
        return p11test::findObjects(
            h, {{CKA_CLASS, &objectClass, sizeof(objectClass)}, {CKA_ID, idValue.data(), 1}}, 4);
    }

    size_t cardObjects() { return slotData(slot)->container->objectCount(); }

    // Signs SHA-256 of a message with the key of the handle through the Driver;
    // openssl verifies with the public key file.
    void signAndVerify(CK_OBJECT_HANDLE privateKey, bool ec, const std::string& publicPem)
    {
        auto record = PKCS11::findObject(*slotData(slot), privateKey);
        ASSERT_TRUE(record);
        const std::string msg = dir->file("msg.txt"), digestFile = dir->file("msg.sha256");
        testkit::writeFile(msg, std::string("signed on the card"));
        opensslText("dgst -sha256 -binary -out " + digestFile + " " + msg);
        bytes signature;
        const long signedRc = driverOf(slot).signatureData(
            slotData(slot)->container, static_cast<MW_Object*>(record->object), testkit::readFile(digestFile),
            ec ? Driver::SIG_ECDSA_SHA256 : Driver::SIG_RSA_PKCS1_SHA256, signature);
        ASSERT_EQ(signedRc, 0) << mwErrorName(signedRc);
        testkit::writeFile(dir->file("sig.bin"), signature);
        opensslText("dgst -sha256 -verify " + publicPem + " -signature " + dir->file("sig.bin") + " " + msg);
    }

    // The public key of a handle as openssl reads it from CKA_EC_POINT or from
    // CKA_MODULUS and CKA_PUBLIC_EXPONENT.
    std::string publicPemOf(CK_OBJECT_HANDLE publicKey, bool ec)
    {
        const std::string pem = dir->file("reported.pem");
        if (ec) {
            const bytes point = value(publicKey, CKA_EC_POINT);
            EXPECT_EQ(point.size(), 67u);
            if (point.size() != 67u) return pem;
            bytes spki = kP256SpkiHeader;
            spki.insert(spki.end(), point.begin() + 2, point.end());
            testkit::writeFile(dir->file("reported.der"), spki);
            opensslText("pkey -pubin -inform DER -in " + dir->file("reported.der") + " -out " + pem);
        } else {
            const std::string conf = "asn1=SEQUENCE:key\n[key]\nn=INTEGER:0x" +
                                     testkit::toHex(value(publicKey, CKA_MODULUS), false) + "\ne=INTEGER:0x" +
                                     testkit::toHex(value(publicKey, CKA_PUBLIC_EXPONENT), false) + "\n";
            testkit::writeFile(dir->file("rsa.conf"), conf);
            opensslText("asn1parse -genconf " + dir->file("rsa.conf") + " -out " + dir->file("rsa.der") + " -noout");
            opensslText("rsa -RSAPublicKey_in -inform DER -in " + dir->file("rsa.der") + " -pubout -out " + pem);
        }
        return pem;
    }

    bytes certificateDer(const std::string& cn)
    {
        const std::string stem = dir->file("cert-" + cn);
        opensslText("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" + cn +
                    " -keyout " + stem + ".key -outform DER -out " + stem + ".der");
        return testkit::readFile(stem + ".der");
    }

    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(Import, ACertificateIsWrittenAndFoundUnderItsHandle)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    const bytes der = certificateDer("Imported");
    Template cert;
    cert.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, der);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(PKCS11::C_CreateObject(h, cert.data(), cert.size(), &handle), CKR_OK);
    EXPECT_EQ(value(handle, CKA_VALUE), der);
    EXPECT_EQ(value(handle, CKA_PRIVATE), bytes{CK_FALSE});
    EXPECT_EQ(value(handle, CKA_MODIFIABLE), bytes{CK_TRUE});
    EXPECT_EQ(value(handle, CKA_DESTROYABLE), bytes{CK_TRUE});
    EXPECT_TRUE(value(handle, CKA_LABEL).empty());
    bytes v;
    EXPECT_EQ(read(handle, CKA_ID, v), CKR_ATTRIBUTE_TYPE_INVALID);
    const auto all = findAll();
    EXPECT_NE(std::find(all.begin(), all.end(), handle), all.end());

    // A fresh module reads both back: the one beside the key of its id, and the
    // one no key claims (it stays in the container it was written to).
    Template pub, priv, paired;
    pub.add(CKA_EC_PARAMS, kP256);
    priv.flag(CKA_SIGN, true).add(CKA_ID, {0x46});
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE genPub = 0, genPriv = 0;
    ASSERT_EQ(PKCS11::C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &genPub, &genPriv),
              CKR_OK);
    paired.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, der).add(CKA_ID, {0x46}).text(CKA_LABEL, "paired");
    ASSERT_EQ(PKCS11::C_CreateObject(h, paired.data(), paired.size(), &handle), CKR_OK);
    EXPECT_EQ(value(handle, CKA_ID), bytes{0x46});
    PKCS11::C_Finalize(nullptr);
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    slot = slotOf("PIN Auth");
    h = open(slot, false);

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE want{CKA_CLASS, &certClass, sizeof(certClass)};
    ASSERT_EQ(PKCS11::C_FindObjectsInit(h, &want, 1), CKR_OK);
    CK_OBJECT_HANDLE again[3] = {};
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_FindObjects(h, again, 3, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    std::vector<bytes> labels;
    for (CK_ULONG i = 0; i < n; ++i) {
        EXPECT_EQ(value(again[i], CKA_VALUE), der);
        labels.push_back(value(again[i], CKA_LABEL));
    }
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<bytes>{{}, {'p', 'a', 'i', 'r', 'e', 'd'}}));
}

// A certificate write that fails on the Sarv card, and the restore of its directory
// after it: the card is left holding an entry without its file. The caller learns
// that the device is in trouble (not a plain failure), gets no handle, and a fresh
// module lists no object for the dangling entry.
TEST_F(Import, ACertificateWhoseRestoreFailsIsADeviceError)
{
    ASSERT_NO_FATAL_FAILURE(ready(Model::Sarv));
    const bytes der = certificateDer("Kept");
    auto import = [&](const char* label, CK_OBJECT_HANDLE& handle) {
        Template cert;
        cert.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, der).add(CKA_ID, {0x71}).text(CKA_LABEL, label);
        return PKCS11::C_CreateObject(h, cert.data(), cert.size(), &handle);
    };
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(import("kept", kept), CKR_OK);
    // The second UPDATE BINARY from here writes the certificate; the one after it, on
    // the way to the directory's restore, is refused too.
    sarv->refuseProtected(2, 0x6985, 2, 0xD6);
    CK_OBJECT_HANDLE lost = 0;
    EXPECT_EQ(import("lost", lost), CKR_DEVICE_ERROR);
    sarv->refuseProtected(0, 0);
    EXPECT_EQ(lost, 0u);

    PKCS11::C_Finalize(nullptr);
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    slot = readerSlots().front();
    h = open(slot, false);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::vector<bytes> labels;
    for (CK_OBJECT_HANDLE found : p11test::findObjects(h, {{CKA_CLASS, &certClass, sizeof(certClass)}}))
        labels.push_back(value(found, CKA_LABEL));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), bytes{'l', 'o', 's', 't'}), 0);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), bytes{'k', 'e', 'p', 't'}), 1);
}

TEST_F(Import, ImportedKeysSignAndOpensslVerifies)
{
    struct Row {
        const char* what;
        bool ec;
        bool rawPoint;
    } rows[] = {{"EC, DER point", true, false}, {"EC, raw point", true, true}, {"RSA", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(ready());
        EVP_PKEY* key = row.ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        ASSERT_TRUE(key);
        const std::string publicPem = dir->file("original.pem");
        {
            BIO* bio = BIO_new_file(publicPem.c_str(), "w");
            PEM_write_bio_PUBKEY(bio, key);
            BIO_free(bio);
        }
        Template priv, pub;
        priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY).add(CKA_ID, {0x77}).text(CKA_LABEL, "imported").flag(CKA_SIGN, true);
        priv.flag(CKA_ALWAYS_AUTHENTICATE, true);
        pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_ID, {0x77}).flag(CKA_VERIFY, true);
        if (row.ec) {
            // CKK_EC as one byte for one key, eight bytes most significant first for the other.
            priv.ulong(CKA_KEY_TYPE, CKK_EC, 1).add(CKA_EC_PARAMS, kP256).add(CKA_VALUE, bnParam(key, "priv"));
            bytes point(65);
            size_t len = 0;
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len),
                      1);
            if (!row.rawPoint) point.insert(point.begin(), {0x04, 0x41});
            pub.add(CKA_KEY_TYPE, testkit::hex("00 00 00 00 00 00 00 03")).add(CKA_EC_PARAMS, kP256);
            pub.add(CKA_EC_POINT, point);
        } else {
            priv.ulong(CKA_KEY_TYPE, CKK_RSA);
            const bytes n = bnParam(key, "n"), e = bnParam(key, "e");
            priv.add(CKA_MODULUS, n).add(CKA_PUBLIC_EXPONENT, e).add(CKA_PRIVATE_EXPONENT, bnParam(key, "d"));
            priv.add(CKA_PRIME_1, bnParam(key, "rsa-factor1")).add(CKA_PRIME_2, bnParam(key, "rsa-factor2"));
            priv.add(CKA_EXPONENT_1, bnParam(key, "rsa-exponent1")).add(CKA_EXPONENT_2, bnParam(key, "rsa-exponent2"));
            priv.add(CKA_COEFFICIENT, bnParam(key, "rsa-coefficient1"));
            bytes modulus = n;
            modulus.insert(modulus.begin(), 0x00);  // a leading zero is no part of the number
            pub.add(CKA_MODULUS, modulus).add(CKA_PUBLIC_EXPONENT, e);
        }
        EVP_PKEY_free(key);
        CK_OBJECT_HANDLE privHandle = 0, pubHandle = 0;
        ASSERT_EQ(PKCS11::C_CreateObject(h, priv.data(), priv.size(), &privHandle), CKR_OK);
        if (!row.ec) {
            // The private key alone: the virtual card refuses the RSA public key's
            // components as the card library writes them (PUT DATA 81: 6A80).
            ASSERT_NO_FATAL_FAILURE(signAndVerify(privHandle, row.ec, publicPem));
            EXPECT_EQ(value(privHandle, CKA_MODULUS_BITS).size(), sizeof(CK_ULONG));
            TearDown();
            SetUp();
            continue;
        }
        ASSERT_EQ(PKCS11::C_CreateObject(h, pub.data(), pub.size(), &pubHandle), CKR_OK);
        EXPECT_EQ(pubHandle, privHandle + 1);
        EXPECT_EQ(value(privHandle, CKA_PRIVATE), bytes{CK_TRUE}) << "private unless the template says otherwise";
        EXPECT_EQ(value(pubHandle, CKA_PRIVATE), bytes{CK_FALSE});
        EXPECT_EQ(value(privHandle, CKA_ALWAYS_AUTHENTICATE), bytes{CK_TRUE});
        EXPECT_EQ(value(privHandle, CKA_LABEL), bytes({'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'}));
        bytes v;
        EXPECT_EQ(read(privHandle, row.ec ? CKA_VALUE : CKA_PRIVATE_EXPONENT, v), CKR_ATTRIBUTE_SENSITIVE);
        // The public key as reported is the one openssl made.
        const std::string reported = publicPemOf(pubHandle, row.ec);
        EXPECT_EQ(opensslText("pkey -pubin -in " + reported), opensslText("pkey -pubin -in " + publicPem));
        ASSERT_NO_FATAL_FAILURE(signAndVerify(privHandle, row.ec, publicPem));
        TearDown();
        SetUp();
    }
}

TEST_F(Import, BadTemplatesAreRefusedAndNothingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    const bytes der = certificateDer("Refused");
    const bytes explicitP256 = [&] {
        opensslText("ecparam -name prime256v1 -param_enc explicit -outform DER -out " + dir->file("explicit.der"));
        return testkit::readFile(dir->file("explicit.der"));
    }();
    bytes point = testkit::hex("04 41 04");
    point.resize(67, 0x11);
    auto make = [](const std::function<void(Template&)>& fill) {
        Template t;
        fill(t);
        return t;
    };
    struct Row {
        const char* what;
        Template tmpl;
        CK_RV rv;
    } rows[] = {
        {"no class", make([&](Template& t) { t.add(CKA_VALUE, der); }), CKR_TEMPLATE_INCOMPLETE},
        {"class in 4 bytes", make([&](Template& t) { t.ulong(CKA_CLASS, CKO_CERTIFICATE, 4).add(CKA_VALUE, der); }),
         CKR_TEMPLATE_INCOMPLETE},
        {"secret key", make([&](Template& t) { t.ulong(CKA_CLASS, CKO_SECRET_KEY); }), CKR_ATTRIBUTE_VALUE_INVALID},
        {"broken certificate", make([&](Template& t) {
             t.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, bytes(der.begin(), der.begin() + 40));
         }),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA without exponent",
         make([&](Template& t) { t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_MODULUS, bytes(256, 0xC1)); }),
         CKR_TEMPLATE_INCOMPLETE},
        {"DSA", make([&](Template& t) { t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_DSA); }),
         CKR_FUNCTION_NOT_SUPPORTED},
        {"explicit curve", make([&](Template& t) {
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, explicitP256);
             t.add(CKA_EC_POINT, point);
         }),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"point off the curve", make([&](Template& t) {
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, kP256);
             t.add(CKA_EC_POINT, point);
         }),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"point of the wrong size", make([&](Template& t) {
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, kP256);
             t.add(CKA_EC_POINT, bytes(point.begin(), point.end() - 1));
         }),
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    const size_t before = cardObjects();
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(PKCS11::C_CreateObject(h, row.tmpl.data(), row.tmpl.size(), &handle), row.rv);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(cardObjects(), before);

    Template cert;
    cert.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, der);
    CK_OBJECT_HANDLE handle = 0;
    CK_ATTRIBUTE noValue{CKA_VALUE, nullptr, 12};
    EXPECT_EQ(PKCS11::C_CreateObject(h, cert.data(), cert.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_CreateObject(h, nullptr, 2, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_CreateObject(h, &noValue, 1, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_CreateObject(0, cert.data(), cert.size(), &handle), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE readOnly = open(slot, false);
    EXPECT_EQ(PKCS11::C_CreateObject(readOnly, cert.data(), cert.size(), &handle), CKR_SESSION_READ_ONLY);
    slotData(slot)->loginState = -1;
    EXPECT_EQ(PKCS11::C_CreateObject(h, cert.data(), cert.size(), &handle), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(cardObjects(), before);
}

// Key material the card would take but that is no valid key is refused before anything
// goes to the card: no command is sent, no key place is taken.
TEST_F(Import, InvalidKeyMaterialIsRefusedBeforeTheCard)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_TRUE(rsa && other);
    auto ecKey = [&](const bytes& value) {
        Template t;
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_ID, {0x78}).flag(CKA_SIGN, true);
        t.add(CKA_EC_PARAMS, kP256).add(CKA_VALUE, value);
        return t;
    };
    Template mixedRsa;
    mixedRsa.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).add(CKA_ID, {0x78}).flag(CKA_SIGN, true);
    mixedRsa.add(CKA_MODULUS, bnParam(other, "n")).add(CKA_PUBLIC_EXPONENT, bnParam(rsa, "e"));
    mixedRsa.add(CKA_PRIVATE_EXPONENT, bnParam(rsa, "d")).add(CKA_PRIME_1, bnParam(rsa, "rsa-factor1"));
    mixedRsa.add(CKA_PRIME_2, bnParam(rsa, "rsa-factor2")).add(CKA_EXPONENT_1, bnParam(rsa, "rsa-exponent1"));
    mixedRsa.add(CKA_EXPONENT_2, bnParam(rsa, "rsa-exponent2")).add(CKA_COEFFICIENT, bnParam(rsa, "rsa-coefficient1"));
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(other);
    struct Row {
        const char* what;
        Template tmpl;
    } rows[] = {
        {"EC value 2^256 - 1", ecKey(bytes(32, 0xFF))},
        {"EC value the group order",
         ecKey(testkit::hex("FFFFFFFF 00000000 FFFFFFFF FFFFFFFF BCE6FAAD A7179E84 F3B9CAC2 FC632551"))},
        {"EC value 0", ecKey(bytes(32, 0x00))},
        {"RSA modulus of another key", std::move(mixedRsa)},
    };
    const size_t before = cardObjects();
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        card->clearHistory();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(PKCS11::C_CreateObject(h, row.tmpl.data(), row.tmpl.size(), &handle), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(handle, 0u);
        EXPECT_TRUE(card->history().empty()) << card->history().size() << " commands reached the card";
    }
    EXPECT_EQ(cardObjects(), before);
}

TEST_F(Import, GeneratedKeyPairsSignAndOpensslVerifies)
{
    struct Row {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        bool ec;
    } rows[] = {{"EC P-256", CKM_EC_KEY_PAIR_GEN, true}, {"RSA 2048", CKM_RSA_PKCS_KEY_PAIR_GEN, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(ready());
        // As pkcs11-tool asks: class and token in both, the key's size or curve in
        // the public template only.
        Template pub, priv;
        pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).flag(CKA_TOKEN, true).flag(CKA_VERIFY, true).text(CKA_LABEL, "gen");
        priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true);
        priv.flag(CKA_SENSITIVE, true).flag(CKA_SIGN, true).add(CKA_ID, {0x01}).text(CKA_LABEL, "gen");
        priv.flag(CKA_DESTROYABLE, false);
        // Attributes a card key does not keep, as clients send them, leave the call alone.
        const CK_MECHANISM_TYPE allowed = row.ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS;
        priv.ulong(CKA_ALLOWED_MECHANISMS, allowed).flag(CKA_WRAP_WITH_TRUSTED, false);
        pub.flag(CKA_VENDOR_DEFINED | 0x4B01, true);
        if (row.ec) {
            // The key type named in both, the curve in the public one alone.
            pub.ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, kP256);
            priv.ulong(CKA_KEY_TYPE, CKK_EC);
        } else
            pub.ulong(CKA_MODULUS_BITS, 2048).add(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        CK_MECHANISM mechanism{row.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
        ASSERT_EQ(PKCS11::C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(), &pubHandle,
                                            &privHandle),
                  CKR_OK);
        EXPECT_EQ(pubHandle, privHandle + 1);
        EXPECT_EQ(value(privHandle, CKA_ID), bytes{0x01});
        EXPECT_EQ(value(pubHandle, CKA_ID), bytes{0x01});
        EXPECT_EQ(value(privHandle, CKA_PRIVATE), bytes{CK_TRUE});
        const auto all = findAll();
        EXPECT_NE(std::find(all.begin(), all.end(), privHandle), all.end()) << "a search gives the same handles";
        EXPECT_NE(std::find(all.begin(), all.end(), pubHandle), all.end());
        ASSERT_NO_FATAL_FAILURE(signAndVerify(privHandle, row.ec, publicPemOf(pubHandle, row.ec)));
        // Its template said so: the private key stays, the public one goes.
        EXPECT_EQ(PKCS11::C_DestroyObject(h, privHandle), CKR_ACTION_PROHIBITED);
        EXPECT_EQ(PKCS11::C_DestroyObject(h, pubHandle), CKR_OK);
        TearDown();
        SetUp();
    }
}

TEST_F(Import, GenerationRefusesWhatItCannotDo)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    Template pub, priv;
    pub.add(CKA_EC_PARAMS, kP256);
    priv.flag(CKA_SIGN, true);
    Template sessionKey, rsaBits;
    sessionKey.flag(CKA_TOKEN, false);
    rsaBits.ulong(CKA_MODULUS_BITS, 2048);
    CK_OBJECT_HANDLE a = 0, b = 0;
    const CK_SESSION_HANDLE readOnly = open(slot, false);
    struct Row {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM_TYPE mechanism;
        Template* pub;
        Template* priv;
        CK_RV rv;
    } rows[] = {
        {"DSA generation", h, CKM_DSA_KEY_PAIR_GEN, &pub, &priv, CKR_MECHANISM_INVALID},
        {"a signing mechanism", h, CKM_ECDSA, &pub, &priv, CKR_MECHANISM_INVALID},
        {"read-only, unlisted", readOnly, CKM_DSA_KEY_PAIR_GEN, &pub, &priv, CKR_MECHANISM_INVALID},
        {"read-only", readOnly, CKM_EC_KEY_PAIR_GEN, &pub, &priv, CKR_SESSION_READ_ONLY},
        {"session key", h, CKM_EC_KEY_PAIR_GEN, &pub, &sessionKey, CKR_TEMPLATE_INCONSISTENT},
        {"RSA size for an EC mechanism", h, CKM_EC_KEY_PAIR_GEN, &rsaBits, &priv, CKR_TEMPLATE_INCONSISTENT},
        {"EC curve for an RSA mechanism", h, CKM_RSA_PKCS_KEY_PAIR_GEN, &pub, &priv, CKR_TEMPLATE_INCONSISTENT},
        {"no curve", h, CKM_EC_KEY_PAIR_GEN, &priv, &priv, CKR_TEMPLATE_INCOMPLETE},
    };
    const size_t before = cardObjects();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CK_MECHANISM mechanism{row.mechanism, nullptr, 0};
        EXPECT_EQ(PKCS11::C_GenerateKeyPair(row.session, &mechanism, row.pub->data(), row.pub->size(), row.priv->data(),
                                            row.priv->size(), &a, &b),
                  row.rv);
    }
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(PKCS11::C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), 0, &a, &b), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_GenerateKeyPair(h, nullptr, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), nullptr, &b),
              CKR_ARGUMENTS_BAD);
    slotData(slot)->loginState = -1;
    EXPECT_EQ(PKCS11::C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(cardObjects(), before);
}

// Through the module's function list, as a client calls it: a card key never claims what it
// is not. A generation or an import asking for an extractable or a non-sensitive private key
// is refused before the card; a key generated as the card makes it reads back sensitive and
// not extractable, also where the card's directory says otherwise, and C_SetAttributeValue
// changes neither.
TEST_F(Import, ACardKeyIsNeverExtractableNorNonSensitive)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    CK_FUNCTION_LIST_PTR fl = nullptr;
    ASSERT_EQ(C_GetFunctionList(&fl), CKR_OK);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_TRUE(key);
    const bytes secret = bnParam(key, "priv");
    EVP_PKEY_free(key);
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
    struct Row {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } rows[] = {{"extractable", CKA_EXTRACTABLE, true}, {"not sensitive", CKA_SENSITIVE, false}};
    const size_t before = cardObjects();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        card->clearHistory();
        Template pub, priv;
        pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
        priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_SIGN, true).add(CKA_ID, {0x31}).flag(row.type, row.value);
        EXPECT_EQ(
            fl->C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &pubHandle, &privHandle),
            CKR_TEMPLATE_INCONSISTENT);
        Template imported;
        imported.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_ID, {0x32});
        imported.flag(CKA_SIGN, true).add(CKA_EC_PARAMS, kP256).add(CKA_VALUE, secret).flag(row.type, row.value);
        CK_OBJECT_HANDLE importedHandle = 0;
        EXPECT_EQ(fl->C_CreateObject(h, imported.data(), imported.size(), &importedHandle),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE(card->history().empty()) << card->history().size() << " commands reached the card";
    }
    EXPECT_EQ(cardObjects(), before);

    Template pub, priv;
    pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
    priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_SIGN, true).add(CKA_ID, {0x33});
    priv.flag(CKA_SENSITIVE, true).flag(CKA_EXTRACTABLE, false);
    ASSERT_EQ(fl->C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &pubHandle, &privHandle),
              CKR_OK);
    auto flags = [&] {
        CK_BBOOL extractable = CK_TRUE, sensitive = CK_FALSE;
        CK_ATTRIBUTE asked[] = {{CKA_EXTRACTABLE, &extractable, 1}, {CKA_SENSITIVE, &sensitive, 1}};
        EXPECT_EQ(fl->C_GetAttributeValue(h, privHandle, asked, 2), CKR_OK);
        return std::make_pair(extractable, sensitive);
    };
    const auto asMade = std::make_pair(CK_BBOOL(CK_FALSE), CK_BBOOL(CK_TRUE));
    EXPECT_EQ(flags(), asMade);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE change{CKA_EXTRACTABLE, &yes, 1};
    EXPECT_NE(fl->C_SetAttributeValue(h, privHandle, &change, 1), CKR_OK);
    EXPECT_EQ(flags(), asMade);
    // A directory written elsewhere may mark a card key extractable: it is not.
    auto record = PKCS11::findObject(*slotData(slot), privHandle);
    ASSERT_TRUE(record);
    static_cast<MW_PrivKeyObject*>(record->object)->accessFlags |= 0x02;
    EXPECT_EQ(flags(), asMade);
}

// Through the function list: a key's origin is what the key is. A key pair the card
// generates reads CKA_LOCAL, CKA_NEVER_EXTRACTABLE and CKA_ALWAYS_SENSITIVE true (its public
// key CKA_LOCAL), an imported key reads them false; a template that says otherwise is
// refused with CKR_ATTRIBUTE_READ_ONLY before any command goes to the card, one that says
// what the key is goes through; and after a new start of the module (C_Finalize,
// C_Initialize) the keys read from the card's directory say the same.
TEST_F(Import, AKeysOriginIsWhatTheKeyIsNotWhatATemplateSays)
{
    // The container with room for two keys.
    ASSERT_NO_FATAL_FAILURE(ready(Model::Tovu, "PIN Non-Qualified"));
    CK_FUNCTION_LIST_PTR fl = nullptr;
    ASSERT_EQ(C_GetFunctionList(&fl), CKR_OK);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_TRUE(key);
    const bytes secret = bnParam(key, "priv");
    bytes point(65);
    size_t pointSize = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &pointSize), 1);
    EVP_PKEY_free(key);
    bytes ecPoint{0x04, 0x41};
    ecPoint.insert(ecPoint.end(), point.begin(), point.end());
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    auto generation = [&](Template& pub, Template& priv, const bytes& id) {
        pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
        priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_SIGN, true).add(CKA_ID, id);
    };
    auto privateImport = [&](Template& t, const bytes& id) {
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_ID, id).flag(CKA_SIGN, true);
        t.add(CKA_EC_PARAMS, kP256).add(CKA_VALUE, secret);
    };
    auto publicImport = [&](Template& t, const bytes& id) {
        t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_ID, id).flag(CKA_VERIFY, true);
        t.add(CKA_EC_PARAMS, kP256).add(CKA_EC_POINT, ecPoint);
    };
    enum Kind { generatedPrivate, generatedPublic, importedPrivate, importedPublic };
    struct Refused {
        const char* what;
        Kind kind;
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } refused[] = {
        {"generated, not local", generatedPrivate, CKA_LOCAL, false},
        {"generated, its public key not local", generatedPublic, CKA_LOCAL, false},
        {"generated, once extractable", generatedPrivate, CKA_NEVER_EXTRACTABLE, false},
        {"generated, once not sensitive", generatedPrivate, CKA_ALWAYS_SENSITIVE, false},
        {"imported, local", importedPrivate, CKA_LOCAL, true},
        {"imported public key, local", importedPublic, CKA_LOCAL, true},
        {"imported, never extractable", importedPrivate, CKA_NEVER_EXTRACTABLE, true},
        {"imported, always sensitive", importedPrivate, CKA_ALWAYS_SENSITIVE, true},
    };
    const size_t before = cardObjects();
    CK_OBJECT_HANDLE a = 0, b = 0;
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.what);
        card->clearHistory();
        Template pub, priv;
        if (row.kind == generatedPrivate || row.kind == generatedPublic) {
            generation(pub, priv, {0x41});
            (row.kind == generatedPrivate ? priv : pub).flag(row.type, row.value);
            EXPECT_EQ(fl->C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
                      CKR_ATTRIBUTE_READ_ONLY);
        } else {
            Template& t = row.kind == importedPrivate ? priv : pub;
            if (row.kind == importedPrivate)
                privateImport(t, {0x42});
            else
                publicImport(t, {0x42});
            t.flag(row.type, row.value);
            EXPECT_EQ(fl->C_CreateObject(h, t.data(), t.size(), &a), CKR_ATTRIBUTE_READ_ONLY);
        }
        EXPECT_TRUE(card->history().empty()) << card->history().size() << " commands reached the card";
    }
    EXPECT_EQ(cardObjects(), before);

    // What the keys are, also when the template says it.
    Template genPub, genPriv, impPriv, impPub;
    generation(genPub, genPriv, {0x43});
    genPub.flag(CKA_LOCAL, true);
    for (CK_ATTRIBUTE_TYPE type : {CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE}) genPriv.flag(type, true);
    CK_OBJECT_HANDLE genPubHandle = 0, genPrivHandle = 0, impPrivHandle = 0, impPubHandle = 0;
    ASSERT_EQ(fl->C_GenerateKeyPair(h, &ec, genPub.data(), genPub.size(), genPriv.data(), genPriv.size(),
                                    &genPubHandle, &genPrivHandle),
              CKR_OK);
    privateImport(impPriv, {0x44});
    for (CK_ATTRIBUTE_TYPE type : {CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE}) impPriv.flag(type, false);
    ASSERT_EQ(fl->C_CreateObject(h, impPriv.data(), impPriv.size(), &impPrivHandle), CKR_OK);
    publicImport(impPub, {0x44});
    impPub.flag(CKA_LOCAL, false);
    ASSERT_EQ(fl->C_CreateObject(h, impPub.data(), impPub.size(), &impPubHandle), CKR_OK);

    // "local never-extractable always-sensitive" as the key answers; a public key has the
    // first only.
    auto origin = [&](CK_OBJECT_HANDLE handle, bool isPrivate) {
        CK_BBOOL local = 2, never = 2, always = 2;
        std::vector<CK_ATTRIBUTE> asked = {{CKA_LOCAL, &local, 1}};
        if (isPrivate) asked.insert(asked.end(), {{CKA_NEVER_EXTRACTABLE, &never, 1}, {CKA_ALWAYS_SENSITIVE, &always, 1}});
        EXPECT_EQ(fl->C_GetAttributeValue(h, handle, asked.data(), asked.size()), CKR_OK);
        std::string out = local == CK_TRUE ? "local" : local == CK_FALSE ? "not local" : "?";
        if (isPrivate) {
            out += never == CK_TRUE ? " never-extractable" : never == CK_FALSE ? " once-extractable" : " ?";
            out += always == CK_TRUE ? " always-sensitive" : always == CK_FALSE ? " once-not-sensitive" : " ?";
        }
        return out;
    };
    const std::string made = "local never-extractable always-sensitive";
    const std::string brought = "not local once-extractable once-not-sensitive";
    EXPECT_EQ(origin(genPrivHandle, true), made);
    EXPECT_EQ(origin(genPubHandle, false), "local");
    EXPECT_EQ(origin(impPrivHandle, true), brought);
    EXPECT_EQ(origin(impPubHandle, false), "not local");

    // A new start: the keys come from the card's directory.
    ASSERT_NO_FATAL_FAILURE(restart("PIN Non-Qualified"));
    auto found = [&](CK_OBJECT_CLASS objectClass, unsigned char id) {
        const std::vector<CK_OBJECT_HANDLE> handles = objectsWithId(objectClass, id);
        EXPECT_EQ(handles.size(), 1u) << "class " << objectClass << ", id " << int(id);
        return handles.empty() ? CK_OBJECT_HANDLE(0) : handles.front();
    };
    EXPECT_EQ(origin(found(CKO_PRIVATE_KEY, 0x43), true), made);
    EXPECT_EQ(origin(found(CKO_PUBLIC_KEY, 0x43), false), "local");
    EXPECT_EQ(origin(found(CKO_PRIVATE_KEY, 0x44), true), brought);
    EXPECT_EQ(origin(found(CKO_PUBLIC_KEY, 0x44), false), "not local");
}

// The module keeps no session objects: a template that does not ask for a card object
// (CKA_TOKEN absent, the standard's session object, or false) writes nothing, for an
// import and for either half of a generated pair.
TEST_F(Import, WhatIsNotAskedForOnTheCardIsNotWritten)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    const bytes der = certificateDer("Session");
    Template certOnCard, certAbsent(false), certFalse(false);
    for (Template* t : {&certOnCard, &certAbsent, &certFalse}) t->ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, der);
    certFalse.flag(CKA_TOKEN, false);
    Template pubOnCard, pubAbsent(false), privOnCard, privAbsent(false), privFalse(false);
    for (Template* t : {&pubOnCard, &pubAbsent}) t->add(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
    for (Template* t : {&privOnCard, &privAbsent, &privFalse}) t->flag(CKA_SIGN, true);
    privFalse.flag(CKA_TOKEN, false);
    struct Row {
        const char* what;
        Template* cert;  // an import, else a generation of pub and priv
        Template* pub;
        Template* priv;
        CK_RV rv;
    } rows[] = {
        {"import, CKA_TOKEN absent", &certAbsent, nullptr, nullptr, CKR_TEMPLATE_INCONSISTENT},
        {"import, CKA_TOKEN false", &certFalse, nullptr, nullptr, CKR_TEMPLATE_INCONSISTENT},
        {"generation, absent in both", nullptr, &pubAbsent, &privAbsent, CKR_TEMPLATE_INCONSISTENT},
        {"generation, absent in the public template", nullptr, &pubAbsent, &privOnCard, CKR_TEMPLATE_INCONSISTENT},
        {"generation, absent in the private template", nullptr, &pubOnCard, &privAbsent, CKR_TEMPLATE_INCONSISTENT},
        {"generation, false in the private template", nullptr, &pubOnCard, &privFalse, CKR_TEMPLATE_INCONSISTENT},
        {"import on the card", &certOnCard, nullptr, nullptr, CKR_OK},
        {"generation on the card", nullptr, &pubOnCard, &privOnCard, CKR_OK},
    };
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = cardObjects();
        CK_OBJECT_HANDLE a = 0, b = 0;
        const CK_RV rv = row.cert ? PKCS11::C_CreateObject(h, row.cert->data(), row.cert->size(), &a)
                                  : PKCS11::C_GenerateKeyPair(h, &ec, row.pub->data(), row.pub->size(),
                                                              row.priv->data(), row.priv->size(), &a, &b);
        EXPECT_EQ(rv, row.rv);
        EXPECT_EQ(cardObjects(), before + (rv != CKR_OK ? 0 : row.cert ? 1 : 2));
    }
}

TEST_F(Import, DestructionNeedsTheUserAndLeavesTheOtherHandles)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    // A generated pair is destroyable; a certificate imported as not destroyable
    // is not.
    Template pub, priv, cert;
    pub.add(CKA_EC_PARAMS, kP256);
    priv.flag(CKA_SIGN, true).add(CKA_ID, {0x02});
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE genPub = 0, genPriv = 0, certHandle = 0;
    ASSERT_EQ(PKCS11::C_GenerateKeyPair(h, &ec, pub.data(), pub.size(), priv.data(), priv.size(), &genPub, &genPriv),
              CKR_OK);
    cert.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_VALUE, certificateDer("Kept")).add(CKA_ID, {0x02});
    cert.flag(CKA_DESTROYABLE, false);
    ASSERT_EQ(PKCS11::C_CreateObject(h, cert.data(), cert.size(), &certHandle), CKR_OK);
    const auto before = findAll();
    ASSERT_EQ(before, (std::vector<CK_OBJECT_HANDLE>{before[0], genPriv, genPub, certHandle}));

    const CK_SESSION_HANDLE readOnly = open(slot, false);
    EXPECT_EQ(PKCS11::C_DestroyObject(readOnly, genPub), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(PKCS11::C_DestroyObject(h, certHandle), CKR_ACTION_PROHIBITED) << "not destroyable";
    EXPECT_EQ(PKCS11::C_DestroyObject(h, before[0]), CKR_ACTION_PROHIBITED) << "the profile";
    EXPECT_EQ(PKCS11::C_DestroyObject(h, genPub + 1000), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::C_DestroyObject(h, 0), CKR_OBJECT_HANDLE_INVALID);
    slotData(slot)->loginState = -1;
    EXPECT_EQ(PKCS11::C_DestroyObject(h, genPub), CKR_ACTION_PROHIBITED);
    slotData(slot)->loginState = CKU_USER;
    EXPECT_EQ(findAll(), before) << "nothing went";

    // A search running in another session does not hand out the handle once gone.
    ASSERT_EQ(PKCS11::C_FindObjectsInit(readOnly, nullptr, 0), CKR_OK);
    EXPECT_EQ(PKCS11::C_DestroyObject(h, genPub), CKR_OK);
    EXPECT_EQ(PKCS11::C_DestroyObject(h, genPub), CKR_OBJECT_HANDLE_INVALID);
    bytes v;
    EXPECT_EQ(read(genPub, CKA_CLASS, v), CKR_OBJECT_HANDLE_INVALID);
    CK_OBJECT_HANDLE handles[32];
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_FindObjects(readOnly, handles, 32, &n), CKR_OK);
    EXPECT_EQ(std::count(handles, handles + n, genPub), 0);
    EXPECT_EQ(findAll(), (std::vector<CK_OBJECT_HANDLE>{before[0], genPriv, certHandle}))
        << "the others keep their handles and order";
    ASSERT_EQ(PKCS11::C_CloseSession(readOnly), CKR_OK);
    EXPECT_EQ(PKCS11::C_DestroyObject(readOnly, genPriv), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace

namespace {

// The module builds a data object from its template; neither virtual card keeps
// one (the ZARN cards have no data objects to write, the card library writes
// none on the Sarv card), and nothing is left behind.
// Through the function list: the two halves of a generated pair are deleted one after the
// other, in either order. The half left is what it was, also after a new start of the
// module, which reads it from the card: a public key left alone still has its point and its
// curve (the key object on the card stays while an entry names it), a private key alone
// signs, and either keeps the container's place; once both are gone the place is free for
// the next generation.
TEST_F(Import, AHalfOfAKeyPairLeftReadsWhatItIs)
{
    ASSERT_NO_FATAL_FAILURE(ready());  // "PIN Auth": one key pair
    CK_FUNCTION_LIST_PTR fl = nullptr;
    ASSERT_EQ(C_GetFunctionList(&fl), CKR_OK);
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    auto generate = [&](unsigned char id, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
        Template pubT, privT;
        pubT.ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
        privT.ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_SIGN, true).add(CKA_ID, {id});
        return fl->C_GenerateKeyPair(h, &ec, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv);
    };
    auto found = [&](CK_OBJECT_CLASS objectClass, unsigned char id) {
        const std::vector<CK_OBJECT_HANDLE> handles = objectsWithId(objectClass, id);
        return handles.empty() ? CK_OBJECT_HANDLE(0) : handles.front();
    };
    for (bool privateFirst : {true, false}) {
        SCOPED_TRACE(privateFirst ? "the private key first" : "the public key first");
        const unsigned char id = privateFirst ? 0x51 : 0x52;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(generate(id, pub, priv), CKR_OK);
        const bytes point = value(pub, CKA_EC_POINT);
        ASSERT_EQ(point.size(), 67u);
        ASSERT_EQ(fl->C_DestroyObject(h, privateFirst ? priv : pub), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(restart("PIN Auth"));
        const CK_OBJECT_HANDLE left = found(privateFirst ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, id);
        ASSERT_NE(left, 0u) << "the other half is listed";
        EXPECT_EQ(found(privateFirst ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, id), 0u) << "the deleted half is not";
        if (privateFirst) {
            EXPECT_EQ(value(left, CKA_EC_PARAMS), kP256);
            EXPECT_EQ(value(left, CKA_EC_POINT), point);
        } else {
            // A private key alone signs as before.
            CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
            unsigned char digest[32] = {1, 2, 3};
            unsigned char signature[64];
            CK_ULONG length = sizeof(signature);
            ASSERT_EQ(fl->C_SignInit(h, &ecdsa, left), CKR_OK);
            EXPECT_EQ(fl->C_Sign(h, digest, sizeof(digest), signature, &length), CKR_OK);
        }
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(generate(0x5F, a, b), CKR_DEVICE_MEMORY) << "the half left keeps the container's place";
        ASSERT_EQ(fl->C_DestroyObject(h, left), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(restart("PIN Auth"));
        EXPECT_EQ(found(CKO_PUBLIC_KEY, id), 0u);
        EXPECT_EQ(found(CKO_PRIVATE_KEY, id), 0u);
        // The place is free: the next pair is made and removed again.
        ASSERT_EQ(generate(0x5F, a, b), CKR_OK);
        EXPECT_EQ(fl->C_DestroyObject(h, b), CKR_OK);
        EXPECT_EQ(fl->C_DestroyObject(h, a), CKR_OK);
    }
}

TEST_F(Import, DataObjectsAreRefusedByCardsThatKeepNone)
{
    struct Row {
        Model model;
        CK_RV rv;
    } rows[] = {{Model::Sarv, CKR_FUNCTION_FAILED}, {Model::Tovu, CKR_FUNCTION_NOT_SUPPORTED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        ASSERT_NO_FATAL_FAILURE(ready(row.model));
        Template data;
        data.ulong(CKA_CLASS, CKO_DATA).add(CKA_VALUE, testkit::hex("30 03 02 01 2A")).text(CKA_LABEL, "note");
        const size_t before = cardObjects();
        const auto handles = findAll();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(PKCS11::C_CreateObject(h, data.data(), data.size(), &handle), row.rv);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(cardObjects(), before);
        EXPECT_EQ(findAll(), handles);
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// A point of more than 127 bytes comes in the long length form (04 81 85 ...).
TEST_F(Import, APublicKeyOnP521WithTheLongLengthForm)
{
    ASSERT_NO_FATAL_FAILURE(ready());
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    ASSERT_TRUE(key);
    bytes point(133);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
    EVP_PKEY_free(key);
    point.insert(point.begin(), {0x04, 0x81, 0x85});
    const bytes secp521r1 = testkit::hex("06 05 2B 81 04 00 23");
    Template pub;
    pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, secp521r1);
    pub.add(CKA_EC_POINT, point).add(CKA_ID, {0x52});
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(PKCS11::C_CreateObject(h, pub.data(), pub.size(), &handle), CKR_OK);
    EXPECT_EQ(value(handle, CKA_EC_POINT), point);
    EXPECT_EQ(value(handle, CKA_EC_PARAMS), secp521r1);
}

}  // namespace
