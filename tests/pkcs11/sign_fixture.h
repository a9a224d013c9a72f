// Signing and verification tests over the virtual cards: a key pair provisioned
// on the card, the container's keys and certificates entered in the slot's
// object list, the normal user logged in, and the openssl CLI as the judge of
// every signature.
#pragma once

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <string>
#include <vector>

#include "card_fixture.h"

namespace p11test {

// r || s as DER, by OpenSSL's own encoder.
inline bytes ecdsaDer(const bytes& raw)
{
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &p);
    bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    ECDSA_SIG_free(sig);
    return out;
}

class SignTest : public CardTest {
protected:
    struct Key {
        CK_SLOT_ID slot = 0;
        CK_OBJECT_HANDLE priv = 0, pub = 0, cert = 0;
        Provisioned made;
    };

    // A fresh card of the model with a key of keyType (MW_Object::KEY_RSA or
    // KEY_EC) in the "PIN Auth" container (the Sarv card's "PIN"), its records
    // listed, the user logged in, and a session open in `session`.
    Key keyOn(Model m, int keyType)
    {
        Key key;
        insert(m);
        key.slot = slotOf(m == Model::Sarv ? "PIN" : "PIN Auth");
        const bytes id = {0x51, static_cast<unsigned char>(keyType)};
        key.made = provision(key.slot, keyType, id, keyType == MW_Object::KEY_EC ? "EC key" : "RSA key");
        listObjects(key.slot);
        key.priv = handleOf(key.slot, MW_Object::OBJECT_PRIVATE_KEY, id);
        key.pub = handleOf(key.slot, MW_Object::OBJECT_PUBLIC_KEY, id);
        key.cert = handleOf(key.slot, MW_Object::OBJECT_CERTIFICATE, id);
        slotData(key.slot)->loginState = static_cast<long>(CKU_USER);
        session = open(key.slot, false);
        return key;
    }

    // The container's objects as the slot's records, each with a new handle.
    void listObjects(CK_SLOT_ID slot)
    {
        auto data = slotData(slot);
        auto container = data->container;
        ASSERT_EQ(driverOf(slot).readDataAllObjects(container, false), 0);
        std::vector<MW_Object*> objects;
        container->getObjects(objects);
        for (MW_Object* object : objects) {
            auto record = std::make_shared<MW_PKCS::object_data>();
            record->type =
                object->type == MW_Object::OBJECT_CERTIFICATE ? MW_PKCS::OBJECT_CERTIFICATE : MW_PKCS::OBJECT_KEY;
            record->object = object;
            record->handle = MW_PKCS::object_data::nextHandle();
            data->objects.push_back(record);
        }
    }

    // The handle of the slot's record of that object type with the id; 0 for none.
    CK_OBJECT_HANDLE handleOf(CK_SLOT_ID slot, int32_t objectType, const bytes& id)
    {
        for (const auto& record : slotData(slot)->objects) {
            auto* object = static_cast<MW_Object*>(record->object);
            if (object->type != objectType) continue;
            const bytes* its = nullptr;
            if (objectType == MW_Object::OBJECT_PRIVATE_KEY) its = &static_cast<MW_PrivKeyObject*>(object)->id;
            if (objectType == MW_Object::OBJECT_PUBLIC_KEY) its = &static_cast<MW_PubKeyObject*>(object)->id;
            if (objectType == MW_Object::OBJECT_CERTIFICATE) its = &static_cast<MW_CertObject*>(object)->id;
            if (its && *its == id) return record->handle;
        }
        ADD_FAILURE() << "no object of type " << objectType << " with the id";
        return 0;
    }

    // C_SignInit and C_Sign in one go: CKR_OK and the signature, or the first failure.
    CK_RV sign(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const bytes& data, bytes& signature)
    {
        CK_RV rv = PKCS11::C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK) return rv;
        CK_ULONG n = 0;
        rv = PKCS11::C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &n);
        if (rv != CKR_OK) return rv;
        signature.assign(n, 0);
        rv = PKCS11::C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), signature.data(), &n);
        signature.resize(n);
        return rv;
    }

    CK_RV verify(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const bytes& data, const bytes& signature)
    {
        CK_RV rv = PKCS11::C_VerifyInit(session, &mechanism, key);
        if (rv != CKR_OK) return rv;
        return PKCS11::C_Verify(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(),
                                const_cast<CK_BYTE_PTR>(signature.data()), signature.size());
    }

    // A file of the test's folder with the bytes; its path.
    std::string fileWith(const std::string& name, const bytes& content)
    {
        const std::string path = dir->file(name);
        testkit::writeFile(path, content);
        return path;
    }

    // The digest of data by the openssl CLI (hash "sha256", ...).
    bytes digestOf(const std::string& hash, const bytes& data)
    {
        const std::string in = fileWith("digest-in.bin", data), out = dir->file("digest.bin");
        std::string log;
        EXPECT_EQ(testkit::run("openssl dgst -" + hash + " -binary -out " + out + " " + in + " 2>&1", &log), 0) << log;
        return testkit::readFile(out);
    }

    // openssl's verdict on a signature in PKCS#11 form of the message: `dgst`
    // with the hash and options (r || s turned into DER for ECDSA); true when it
    // says "Verified OK".
    bool opensslVerifies(const Key& key, const std::string& hash, const std::string& options, const bytes& message,
                         const bytes& signature, bool ec)
    {
        const std::string in = fileWith("message.bin", message);
        const std::string sig = fileWith("signature.bin", ec ? ecdsaDer(signature) : signature);
        std::string out;
        const int rc = testkit::run("openssl dgst -" + hash + " " + options + " -verify " + key.made.publicKeyFile +
                                        " -signature " + sig + " " + in + " 2>&1",
                                    &out);
        return rc == 0 && out.find("Verified OK") != std::string::npos;
    }

    // One Init refusal (or acceptance) of a table.
    struct InitCase {
        const char* what;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM mechanism;
        CK_RV rv;
    };
    // Each case's C_SignInit (signing) or C_VerifyInit answers its code; a
    // refused one leaves no operation behind.
    template <size_t N>
    void expectInits(bool signing, const InitCase (&cases)[N])
    {
        for (const InitCase& c : cases) {
            SCOPED_TRACE(c.what);
            CK_MECHANISM mechanism = c.mechanism;
            EXPECT_EQ(signing ? PKCS11::C_SignInit(session, &mechanism, c.key)
                              : PKCS11::C_VerifyInit(session, &mechanism, c.key),
                      c.rv);
            if (c.rv == CKR_OK) continue;
            CK_ULONG n = 0;
            CK_BYTE none = 0;
            EXPECT_EQ(signing ? PKCS11::C_SignFinal(session, nullptr, &n) : PKCS11::C_VerifyFinal(session, &none, 1),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
    }

    static bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

    CK_SESSION_HANDLE session = 0;
};

}  // namespace p11test
