// Imports on the KELVANOR_SARV card.
//
// A key goes into a new key object at the first reference of 1, 2, ..., 8, 10, ... (9 is
// never taken) that no key of the container holds: the object is created with the key,
// filled again component by component with PUT DATA (RSA private keys in five commands),
// then the PKCS#15 layer writes its PrKDF or PuKDF entry. A certificate goes into the
// first free certificate file from 00 1D down to 00 10, created with the DER length, then
// its CDF entry and the certificate are written.
//
// A failed import removes the key object or the file this call created, and only it: a
// key object the card already held at the chosen reference is never touched.
#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datadeps.h"
#include "Data/datapkcs15.h"
#include "apdu.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

namespace {

const bytes kPrkdf = {0x70, 0x02};
const bytes kPukdf = {0x70, 0x04};
const bytes kCdf = {0x70, 0x05};
constexpr uint8_t kFirstCertificateFile = 0x10;
constexpr uint8_t kLastCertificateFile = 0x1D;
constexpr uint8_t kUnusedReference = 9;
constexpr uint8_t kPinEnvironment = 3;
constexpr uint8_t kPukEnvironment = 7;

// Key object classes (BF cls ref) and the templates of their components.
constexpr uint8_t kClassRsaPrivate = 0x90;
constexpr uint8_t kClassEcPrivate = 0x92;
constexpr uint8_t kClassRsaPublic = 0xA0;
constexpr uint8_t kClassEcPublic = 0xA2;
const bytes kPrivateTemplate = {0x7F, 0x48};
const bytes kPublicTemplate = {0x7F, 0x49};
constexpr uint8_t kTagModulus = 0x81;
constexpr uint8_t kTagExponent = 0x82;
constexpr uint8_t kTagPoint = 0x86;
constexpr uint8_t kTagScalar = 0x90;
constexpr uint8_t kTagP = 0x92;
constexpr uint8_t kTagQ = 0x93;
constexpr uint8_t kTagQInv = 0x94;
constexpr uint8_t kTagDP = 0x95;
constexpr uint8_t kTagDQ = 0x96;

void wipe(bytes& v)
{
    OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// One PUT DATA command's content and what its failures log.
struct Put {
    uint8_t tag;
    bytes value;
    const char* builderLine;
    const char* sendLine;
};

// The key material of one import, wiped however the import ends.
struct Material {
    bytes create[5];  // the components the key object is created with
    std::vector<Put> puts;
    ~Material()
    {
        for (bytes& b : create) wipe(b);
        for (Put& p : puts) wipe(p.value);
    }
};

// The first reference of 1, 2, ..., 8, 10, ... not in `taken`; 0 when none is left.
uint8_t freeReference(const std::set<uint8_t>& taken)
{
    for (unsigned candidate = 1; candidate <= 0xFF; ++candidate) {
        if (candidate == kUnusedReference) continue;
        if (!taken.count(static_cast<uint8_t>(candidate))) return static_cast<uint8_t>(candidate);
    }
    return 0;
}

}  // namespace

long MW_CardControllerKelvanorSarv::createObject(container_ptr& c, MW_Object* object, MW_Object** created)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    if (object->type == MW_Object::OBJECT_PRIVATE_KEY || object->type == MW_Object::OBJECT_PUBLIC_KEY)
        MW_RETURN(MW_LOG_CARD_CONTROLLER, importKey(c, object, created));
    if (object->type == MW_Object::OBJECT_CERTIFICATE)
        MW_RETURN(MW_LOG_CARD_CONTROLLER, importCertificate(c, object, created));
    long r = writeEntry(c, object, {}, created);
    if (r != 0) MW_FAIL(r, "Error when creating object");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::importKey(container_ptr& c, MW_Object* object, MW_Object** created)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    const bool priv = object->type == MW_Object::OBJECT_PRIVATE_KEY;
    auto* privKey = priv ? dynamic_cast<MW_PrivKeyObject*>(object) : nullptr;
    auto* pubKey = priv ? nullptr : dynamic_cast<MW_PubKeyObject*>(object);
    auto* chip = dynamic_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    if ((priv && !privKey) || (!priv && !pubKey)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    if (!chip) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    const int keyType = priv ? privKey->keyType : pubKey->keyType;
    const bool ec = keyType == MW_Object::KEY_EC;
    MW_Card::key_type cardType = MW_Card::KEY_TYPE_RSA;
    if (!cardKeyType(keyType, priv ? privKey->curve : pubKey->curve, cardType))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Wrong EC type");

    // The reference: free among the container's private keys, and for a public key also
    // among its public keys (a public key object there is not this call's to replace).
    std::set<uint8_t> taken;
    std::vector<MW_Object*> keys;
    c->getPrivateKeys(keys);
    if (!priv) c->getPubKeys(keys);
    for (MW_Object* k : keys) {
        if (k->type == MW_Object::OBJECT_PRIVATE_KEY) taken.insert(static_cast<MW_PrivKeyObject*>(k)->keyReference);
        if (k->type == MW_Object::OBJECT_PUBLIC_KEY) taken.insert(static_cast<MW_PubKeyObject*>(k)->keyReference);
    }
    const uint8_t ref = freeReference(taken);
    if (ref == 0) MW_FAIL(MW_LIB_ERROR_NO_FREE_KEY_ID, "Cannot find free key id");
    object->path.clear();
    if (priv)
        privKey->keyReference = ref;
    else
        pubKey->keyReference = ref;

    // The key material, before anything goes to the card.
    Material m;
    unsigned long size = 0;
    if (priv) {
        size = static_cast<unsigned long>(privKey->getKeySize());
        if (ec) {
            if (privKey->get_EC_d(m.create[0]) != 0 || m.create[0].empty())
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot get private key");
            m.puts.push_back({kTagScalar, m.create[0], "Create private key APDU - put data d with error : %ld",
                              "Error when send create private key apdu - put data d | error: %ld"});
        } else {
            struct Component {
                long (MW_PrivKeyObject::*get)(bytes&);
                uint8_t tag;
                const char* missing;
                const char* builderLine;
                const char* sendLine;
            };
            static const Component kComponents[] = {
                {&MW_PrivKeyObject::get_RSA_p, kTagP, "Cannot get p",
                 "Create private key APDU - put data P with error : %ld",
                 "Error when send create private key apdu - put data P | error: %ld"},
                {&MW_PrivKeyObject::get_RSA_q, kTagQ, "Cannot get q",
                 "Create private key APDU - put data q with error : %ld",
                 "Error when send create private key apdu - put data Q | error: %ld"},
                {&MW_PrivKeyObject::get_RSA_qInv, kTagQInv, "Cannot get dInv",
                 "Create private key APDU - put data inv Q with error : %ld",
                 "Error when send create private key apdu - put data inv Q | error: %ld"},
                {&MW_PrivKeyObject::get_RSA_dp, kTagDP, "Cannot get dP",
                 "Create private key APDU - put data dP with error : %ld",
                 "Error when send create private key apdu - put data dP | error: %ld"},
                {&MW_PrivKeyObject::get_RSA_dq, kTagDQ, "Cannot get dQ",
                 "Create private key APDU - put data dQ with error : %ld",
                 "Error when send create private key apdu - put data dQ | error: %ld"},
            };
            for (size_t i = 0; i < 5; ++i) {
                const Component& k = kComponents[i];
                if ((privKey->*k.get)(m.create[i]) != 0 || m.create[i].empty())
                    MW_FAIL(MW_LIB_ERROR_GENERAL, "%s", k.missing);
                m.puts.push_back({k.tag, m.create[i], k.builderLine, k.sendLine});
            }
        }
    } else {
        size = static_cast<unsigned long>(pubKey->getKeySize());
        if (ec) {
            if (pubKey->getECPointRaw(m.create[0]) != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot get public key");
            // The card keeps the point under 86 as the OCTET STRING that holds it.
            m.puts.push_back({kTagPoint, mwdata::encodeTLV({0x04}, m.create[0]),
                              "Create public key APDU - put data Q with error : %ld",
                              "Error when send create public key apdu - put data Q | error: %ld"});
        } else {
            if (pubKey->getModulus(m.create[0]) != 0 || m.create[0].empty())
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot get modulus");
            if (pubKey->getExponent(m.create[1]) != 0 || m.create[1].empty())
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot get exponent");
            // Modulus and exponent go in one command.
            m.puts.push_back({kTagModulus, m.create[0], "Create public key APDU - put data with error : %ld",
                              "Error when send create public key apdu - put data | error: %ld"});
            m.puts.push_back({kTagExponent, m.create[1], nullptr, nullptr});
        }
    }

    long r = priv ? checkPrivateKeyDirectory(c) : 0;
    if (r != 0) MW_FAIL(r, "The private key directory is not whole");
    r = controller->select({}, nullptr, c->applicationPath, true);
    if (r != 0) MW_FAIL(r, "Cannot select a key path");
    r = ensureChannel(c);
    if (r != 0) MW_FAIL(r, "Cannot restore the secure connection");

    bool sdoCreated = false;
    auto undo = [&](long code) {
        if (!sdoCreated) return code;
        if (controller->getSecureState() == 0) {
            MW_INFO(MW_LOG_INFO, "Secure Connection is not established.");
            // No key command goes out unprotected: without a channel the object stays.
            long restored = controller->restoreSecureConnection();
            if (restored != 0) {
                MW_ERROR("Cannot restore the secure connection; key object %u stays | %ld", ref, restored);
                return code;
            }
        }
        long d = deleteKey(c, keyType, ref, priv);
        if (d != 0) MW_ERROR("Cannot delete the new key object | %ld", d);
        return code;
    };

    MW_APDU apdu;
    int b = priv ? chip->createPrivateKey(apdu, ref, kPinEnvironment, size, cardType, m.create[0], m.create[1],
                                          m.create[2], m.create[3], m.create[4], kPukEnvironment, 0, 0)
                 : chip->createPublicKey(apdu, ref, kPinEnvironment, size, cardType, m.create[0], m.create[1],
                                         kPukEnvironment, 0, 0);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL,
                priv ? "Create private key APDU with error : %ld" : "Create public key APDU with error : %ld",
                static_cast<long>(b));
    }
    r = sendSdo(apdu, false);
    apdu.clear();
    if (r != 0) {
        MW_FAIL(r,
                priv ? "Error when send create private key apdu | error: %ld"
                     : "Error when send create public key apdu | error: %ld",
                r);
    }
    sdoCreated = true;

    const uint8_t cls = priv ? (ec ? kClassEcPrivate : kClassRsaPrivate) : (ec ? kClassEcPublic : kClassRsaPublic);
    const bytes& outer = priv ? kPrivateTemplate : kPublicTemplate;
    // One command per component, but the RSA public key's two in one.
    std::vector<std::vector<const Put*>> commands;
    for (const Put& p : m.puts) {
        if (p.builderLine)
            commands.push_back({&p});
        else
            commands.back().push_back(&p);
    }
    for (const auto& parts : commands) {
        std::vector<std::pair<uint8_t, const bytes*>> components;
        for (const Put* p : parts) components.emplace_back(p->tag, &p->value);
        b = card->putSdoData(apdu, cls, ref, outer, components);
        if (b != 0) {
            MW_ERROR(parts.front()->builderLine, static_cast<long>(b));
            MW_RETURN(MW_LOG_CARD_CONTROLLER, undo(MW_LIB_ERROR_GENERAL));
        }
        r = sendSdo(apdu, false);
        apdu.clear();
        if (r != 0) {
            MW_ERROR(parts.front()->sendLine, r);
            MW_RETURN(MW_LOG_CARD_CONTROLLER, undo(r));
        }
    }

    r = writeEntry(c, object, priv ? kPrkdf : kPukdf, created, priv);
    if (r != 0) {
        MW_ERROR("Error when creating object | %ld", r);
        MW_RETURN(MW_LOG_CARD_CONTROLLER, undo(r));
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::importCertificate(container_ptr& c, MW_Object* object, MW_Object** created)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    auto* cert = dynamic_cast<MW_CertObject*>(object);
    bytes der;
    if (!cert || cert->getCert(der) != 0 || der.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Cert is empty");

    // A file that an entry of the application names is not free, even when it is
    // missing (an entry left behind by an import whose restore failed).
    std::vector<MW_Object*> known;
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    MW_DataPKCS15::app_info* app = nullptr;
    if (pkcs15 && pkcs15->findAppInfo(c.get(), &app) == 0) known = pkcs15->getAllObjects(app);
    auto named = [&](const bytes& p) {
        return std::any_of(known.begin(), known.end(), [&](MW_Object* o) {
            return o->path.size() >= 2 && std::equal(p.begin(), p.end(), o->path.end() - 2);
        });
    };
    bytes path = {0x00, kLastCertificateFile};
    for (; path[1] > kFirstCertificateFile; --path[1]) {
        if (named(path)) continue;
        bytes content;
        long r = controller->read(content, c->applicationPath, path, 0, 0, nullptr, false, true,
                                  MW_Controller::READ_MODE_CACHE, {});
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND) break;
        if (r != 0) MW_FAIL(r, "Cannot select file path");
        if (!content.empty() && content[0] == 0x00) break;
    }
    object->path = path;
    long r = controller->createFile(c->applicationPath, path, static_cast<int>(der.size()), c, true, 0, false, true);
    if (r != 0) MW_FAIL(r, "Error when creating file for cert");
    r = writeEntry(c, object, kCdf, created, true);
    if (r != 0) {
        // The file is this call's own: it goes again, and only it. After a restore
        // that failed the CDF may still name it; the reading does not list such an
        // entry, and later imports leave its file alone.
        long d = controller->deleteFile(c->applicationPath, path, false, true);
        if (d != 0) MW_ERROR("Cannot delete the new certificate file | %ld", d);
        MW_FAIL(r, "Error when creating object");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
