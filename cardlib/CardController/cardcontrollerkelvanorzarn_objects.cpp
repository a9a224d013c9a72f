// ZARN controller: the containers of the built-in image, the reading of their
// objects (public keys from the key SDOs, through the shared per-card cache) and
// signing.
#include <algorithm>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorzarn.h"
#include "CardController/cardcontrollerkelvanorzarn_internal.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "apdu.h"
#include "asn1.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_zarn", MW_ErrorDomain::Library);

namespace {

// Object flag the PKCS#15 layer sets for a modifiable object.
constexpr uint64_t kModifiableFlag = 0x08;
// EC: the algorithm reference of ECDSA; RSA: PKCS#1 v1.5, and the raw operation
// that PSS (padded by the host) and unpadded signatures use.
constexpr uint8_t kAlgorithmEcdsa = 0xCC;
constexpr uint8_t kAlgorithmRsaPkcs1 = 0x8A;
constexpr uint8_t kAlgorithmRsaRaw = 0x8C;
// Key references the security environment can name (four bits).
constexpr uint8_t kMaxKeyReference = 0x0F;
// What secure messaging adds to an answer: DO87 header and padding indicator, up
// to one block of padding, DO99 and DO8E.
constexpr uint64_t kSmAnswerOverhead = 4 + 16 + 4 + 10;

long checkData(const char* function, MW_Data* data)
{
    if (data) return 0;
    MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Data is nullptr");
    return MW_LIB_ERROR_GENERAL;
}

// An INTEGER's content in its minimal non-negative form; empty for a zero value.
bytes minimalInteger(bytes v)
{
    auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
    v.erase(v.begin(), first);
    if (!v.empty() && v.front() >= 0x80) v.insert(v.begin(), 0x00);
    return v;
}

}  // namespace

// ---- containers ----

long MW_CardControllerKelvanorZARN::getContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkData(__func__, data));
    long r = data->getContainers(containers);
    if (r != 0) MW_FAIL(r, "Error when getting container");
    static const std::string kPrefix = "ZARN ";
    for (container_ptr& c : containers) {
        if (!c) continue;
        const size_t at = c->name.find(kPrefix);
        if (at != std::string::npos) c->name.erase(at, kPrefix.size());
        if (c->pin) c->pin->transportReference = zarn::kActivationReference;
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        for (MW_Object* o : objects) {
            if (o && (o->type == MW_Object::OBJECT_PRIVATE_KEY || o->type == MW_Object::OBJECT_PUBLIC_KEY))
                o->flags |= kModifiableFlag;
        }
        std::vector<MW_Object*> pubKeys;
        c->getPubKeys(pubKeys);
        for (MW_Object* o : pubKeys) {
            auto* pub = static_cast<MW_PubKeyObject*>(o);
            if (pub->getKeySize() == 0) {
                long k = getSDOPublicKey(c, pub);
                if (k == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) MW_RETURN(MW_LOG_CARD_CONTROLLER, k);
                if (k != 0) {
                    std::vector<MW_Object*> certs;
                    c->getCertsRelatedWithPubKey(certs, pub);
                    auto withCert = std::find_if(certs.begin(), certs.end(), [](MW_Object* x) {
                        return x && !static_cast<MW_CertObject*>(x)->spki().empty();
                    });
                    if (withCert == certs.end()) continue;
                    pub->setPublicKeyFromCertificate(*static_cast<MW_CertObject*>(*withCert));
                }
            }
            std::vector<MW_Object*> privs;
            c->getPrivateKeyRelatedWithPubKey(privs, pub);
            for (MW_Object* p : privs) {
                auto* priv = static_cast<MW_PrivKeyObject*>(p);
                priv->keySize = pub->getKeySize();
                if (pub->keyType == MW_Object::KEY_EC) priv->curve = pub->curve;
            }
        }
    }
    r = controller->statusContainers(containers, true);
    if (r != 0) MW_FAIL(r, "Error when checking status container");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::readDataAllObjects(std::vector<container_ptr>& containers, bool reload)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkData(__func__, data));
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Containers to read: %ld | reload: %ld", static_cast<long>(containers.size()),
            static_cast<long>(reload));
    for (container_ptr& c : containers) {
        if (!c) {
            MW_ERROR("Container is nullptr");
            continue;
        }
        if (c->objectsRead && !reload) {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Container %s is loaded", c->name.c_str());
            continue;
        }
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Container %s | object size = %ld", c->name.c_str(),
                static_cast<long>(objects.size()));
        if (objects.empty()) continue;
        long r = readDataObjects(c, objects, reload);
        if (r == 0) {
            c->objectsRead = true;
            continue;
        }
        MW_ERROR("reading objects from container(%s) returned error code = %ld", c->name.c_str(), r);
        if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::readDataObjects(container_ptr& c, std::vector<MW_Object*> objects, bool reload)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkData(__func__, data));
    if (!c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    std::vector<MW_Object*> toRead;
    bool anyInContainer = false;
    long keyResult = 0;
    bool keyFailed = false;
    for (MW_Object* o : objects) {
        if (!c->isObject(o)) {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Object is not in contianer.");
            continue;
        }
        anyInContainer = true;
        if (o->loaded && !reload) continue;
        if (o->type == MW_Object::OBJECT_CERTIFICATE || o->type == MW_Object::OBJECT_DATA) {
            toRead.push_back(o);
        } else if (o->type == MW_Object::OBJECT_PUBLIC_KEY && !static_cast<MW_PubKeyObject*>(o)->hasKey()) {
            // A failure of one key is kept: a later key read does not turn it into success.
            long k = getSDOPublicKey(c, o);
            if (!keyFailed || k == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) keyResult = k;
            keyFailed = keyFailed || k != 0;
        }
    }
    if (keyResult == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) MW_RETURN(MW_LOG_CARD_CONTROLLER, keyResult);
    if (toRead.empty()) {
        if (!objects.empty() && !anyInContainer) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "No object of the container");
        MW_RETURN(MW_LOG_CARD_CONTROLLER, keyResult);
    }
    std::vector<MW_Object*> all;
    c->getObjects(all);
    long r = data->readObjects(toRead, all);
    if (r == 0) r = keyResult;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

long MW_CardControllerKelvanorZARN::getSDOPublicKey(container_ptr c, MW_Object* object)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!object) MW_FAIL(MW_LIB_ERROR_GENERAL, "Object is nullptr");
    if (!c || object->type != MW_Object::OBJECT_PUBLIC_KEY) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Not a public key");
    auto* pub = static_cast<MW_PubKeyObject*>(object);
    // A cached key is checked against the certificate of the same id: its content
    // first, which the file caches usually hold.
    if (!mwshared::isDisable()) loadRelatedCertificates(c, pub);
    bytes der;
    bool storeFailed = false;
    MW_CertObject* certificate = nullptr;
    bool named = false;
    long r = publicKeyThroughCache(
        c, pub, [&](bytes& out) { return readCardPublicKey(c, pub, out); }, der, storeFailed, &certificate, &named);
    if (r != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    if (der.empty()) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting public key | response size: %ld", 0L);
    // A key the certificate carries, or its identifier names, is taken as it is, decoded
    // when it is used.
    const long set = pub->keyType == 0 ? pub->setPublicKeyFromRAW(der)
                     : certificate     ? pub->setPublicKeyFromCertificate(*certificate)
                     : named           ? pub->setPublicKeyFromSpki(der)
                                       : pub->setPublicKeyFromRAW(der);
    if (set != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting public key | error");
    // The key was read: a copy the shared cache refused (logged there) only costs the
    // next process a card read.
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

void MW_CardControllerKelvanorZARN::loadRelatedCertificates(container_ptr& c, MW_PubKeyObject* pub)
{
    std::vector<MW_Object*> certs, unloaded, all;
    c->getCertsRelatedWithPubKey(certs, pub);
    for (MW_Object* o : certs)
        if (o && !o->loaded) unloaded.push_back(o);
    if (unloaded.empty()) return;
    c->getObjects(all);
    long r = data->readObjects(unloaded, all);
    if (r != 0) MW_INFO(MW_LOG_CARD_CONTROLLER, "Cannot read the key's certificate | %ld", r);
}

long MW_CardControllerKelvanorZARN::readCardPublicKey(container_ptr& c, MW_PubKeyObject* pub, bytes& der)
{
    der.clear();
    // Key commands go out only under the channel.
    long r = ensureChannel();
    if (r != 0) MW_FAIL(r, "Cannot restore the secure connection | %ld", r);
    // The key's path is walked from the container's application, which that walk
    // selects itself; only a container without one takes its application's AID first.
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    MW_DataPKCS15::app_info* app = nullptr;
    if (c->applicationPath.empty() && pkcs15 && pkcs15->findAppInfo(c.get(), &app) == 0 && app) {
        r = controller->select({}, nullptr, app->aid, false);
        if (r != 0) MW_FAIL(r, "Cannot select the application | %ld", r);
    }
    r = controller->select(pub->path, nullptr, c->applicationPath, true);
    if (r != 0) MW_FAIL(r, "Cannot select a key path");
    MW_APDU apdu;
    const MW_Card::key_type cardType =
        pub->keyType == MW_Object::KEY_EC ? MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1 : MW_Card::KEY_TYPE_RSA;
    int b = card->getPublicKey(apdu, pub->keyReference, cardType);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Generate key pair APDU with error : %ld", static_cast<long>(b));
    r = send(apdu);
    if (r != 0) MW_FAIL(r, "Error when send generate key pair  apdu | error: %ld", r);
    r = checkSW(MW_Card::OP_GET_SDO_PUBLIC_KEY, apdu);
    if (r != 0) MW_FAIL(r, "Error when send getting public key | error: %ld", r);
    if (pub->keyType == MW_Object::KEY_RSA) der = MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(apdu);
    if (pub->keyType == MW_Object::KEY_EC) der = MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(apdu);
    if (der.empty())
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting public key | response size: %ld",
                static_cast<long>(apdu.responseData.size()));
    return 0;
}

// ---- signing ----

bool MW_CardControllerKelvanorZARN::cardGone(long code)
{
    return code == MW_LIB_ERROR_CARD_REMOVED || code == MW_LIB_ERROR_NO_CARD || code == MW_LIB_ERROR_NO_READER;
}

void MW_CardControllerKelvanorZARN::forgetSigningState()
{
    signingState = SigningState{};
}

MW_CardControllerKelvanorZARN::SignStep MW_CardControllerKelvanorZARN::signingSteps(const container_ptr& c,
                                                                                    const MW_PrivKeyObject* key,
                                                                                    uint8_t algorithm) const
{
    SignStep steps;
    const SigningState& s = signingState;
    // Only while the card has seen nothing but this controller's own commands that
    // keep its state since the sequence was last sent, under the same channel.
    if (!s.valid || s.epoch != controller->cardStateEpoch() || controller->getSecureState() == 0) return steps;
    if (s.aid != c->applicationPath || s.path != key->path || getCurrentAID() != c->applicationPath) return steps;
    steps.select = false;
    steps.environment = !(environmentOutlivesSignature && s.environment && s.keyReference == key->keyReference &&
                          s.algorithm == algorithm);
    return steps;
}

long MW_CardControllerKelvanorZARN::runSigning(container_ptr& c, MW_PrivKeyObject* key, uint8_t algorithm,
                                               const bytes& block, const SignStep& steps, MW_APDU& apdu)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    lastSignRefusedByCard = false;
    // Whatever fails below leaves the card's selection and environment unknown.
    forgetSigningState();
    long r = 0;
    if (steps.select) {
        r = controller->select(key->path, nullptr, c->applicationPath, true);
        if (r != 0) {
            forgetSelection();
            MW_FAIL(r, "Cannot select a key path");
        }
    }
    if (steps.environment) {
        const uint8_t refs[2] = {key->keyReference, algorithm};
        int b = card->manageSecurityEnvironment(apdu, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, refs);
        if (b != 0)
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Create manage security environment APDU with error : %ld",
                    static_cast<long>(b));
        const uint64_t epochBefore = controller->cardStateEpoch();
        r = controller->sendApdu(apdu, true, true);
        if (r != 0) {
            forgetSelection();
            MW_FAIL(r, "Error when send menage security environment | error: %ld", r);
        }
        r = checkSW(MW_Card::OP_MSE, apdu);
        if (r != 0) {
            forgetSelection();
            lastSignRefusedByCard = true;
            MW_FAIL(r, "Error when menage security environment| error: %ld", r);
        }
        // MSE SET leaves the selection as it was: a selection that stood before it stands.
        selectionMade(false, epochBefore);
    }
    SigningState set{true, c->applicationPath, key->path, key->keyReference, algorithm, controller->cardStateEpoch()};

    int b = card->signatureData(apdu, block, static_cast<unsigned long>(key->getKeySize()));
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create signature data APDU with error : %ld", static_cast<long>(b));
    // A signature longer than a short answer holds with its secure-messaging objects
    // comes whole in an extended answer where the reader carries one (no GET RESPONSE).
    if (key->keyType != MW_Object::KEY_EC && key->getKeySize() / 8 + kSmAnswerOverhead > 256 &&
        controller->readerCarriesExtended())
        apdu.setExtended(true);
    // PSO alone needs no reader transaction: nothing can come between it and a
    // command of ours, and another program's command before it has ended the
    // secure-messaging session, so the card refuses it instead of signing.
    if (!steps.select && !steps.environment) controller->sendNextAlone();
    r = controller->sendApdu(apdu, true, false);
    if (r != 0) {
        forgetSelection();
        MW_FAIL(r, "Error when send signature data | error: %ld", r);
    }
    r = checkSW(MW_Card::OP_PSO, apdu);
    if (r != 0) {
        forgetSelection();
        lastSignRefusedByCard = true;
        MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    }
    // The signature kept the selection and the environment (a changed epoch says
    // something else reached the card in between).
    if (set.epoch == controller->cardStateEpoch()) signingState = set;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::signatureData(container_ptr& c, MW_PrivKeyObject* key, const bytes& input,
                                                  MW_Security::data_format, MW_Security::padding_type padding,
                                                  bytes& signature)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    if (!key) MW_FAIL(MW_LIB_ERROR_GENERAL, "Key is nullptr");
    // The security environment names four bits of the reference: a larger one
    // would sign with another key.
    if (key->keyReference > kMaxKeyReference)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key reference out of range | %u", key->keyReference);
    if ((c->flags & MW_Container::FLAG_EMPTY_PIN) && controller->getSecureState() == 0) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Secure Connection is not established.");
        long rs = controller->restoreSecureConnection();
        if (rs != 0) MW_FAIL(rs, "Cannot restore the secure connection | %ld", rs);
    }

    bytes block = input;
    uint8_t algorithm;
    if (key->keyType == MW_Object::KEY_EC) {
        algorithm = kAlgorithmEcdsa;
        const size_t limit = static_cast<size_t>(key->getKeySize() / 8);
        if (block.size() > limit) block.resize(limit);
    } else {
        algorithm = padding == MW_Security::PADDING_PKCS1 ? kAlgorithmRsaPkcs1 : kAlgorithmRsaRaw;
    }
    SignStep steps = signingSteps(c, key, algorithm);
    MW_APDU apdu;
    long r = runSigning(c, key, algorithm, block, steps, apdu);
    if (r != 0 && (!steps.select || !steps.environment) && !cardGone(r)) {
        // Something was left out on the strength of what this session set: the card
        // gets the whole sequence once more (a refusal costs nothing, the card signed
        // nothing).
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Signature without %s failed (%ld): the whole sequence again",
                steps.select ? "MSE SET" : "SELECT", r);
        const bool environmentKept = !steps.environment;
        const bool refusedByCard = lastSignRefusedByCard;
        steps = SignStep{};
        r = runSigning(c, key, algorithm, block, steps, apdu);
        // A card that forgets its environment after each signature always wants MSE SET.
        if (r == 0 && environmentKept && refusedByCard) environmentOutlivesSignature = false;
    }
    if (r != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);

    const bytes answer = apdu.responseData.toVector();
    if (key->keyType != MW_Object::KEY_EC) {
        signature = answer;
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    }
    std::vector<MW_ASN1::item> items;
    if (MW_ASN1::deserialize(items, answer, false) != 0 || items.empty())
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize signature");
    std::vector<MW_ASN1::item> integers;
    MW_ASN1::getData(items.front(), {0x30, 0x02}, integers);
    if (integers.size() < 2) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize signature");
    bytes rValue = minimalInteger(integers[0].value), sValue = minimalInteger(integers[1].value);
    if (rValue.empty() || sValue.empty()) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize signature");
    MW_ASN1::item sequence, rItem, sItem;
    MW_ASN1::createTag(sequence, {0x30}, {}, false);
    MW_ASN1::createTag(rItem, {0x02}, rValue, true);
    MW_ASN1::createTag(sItem, {0x02}, sValue, true);
    MW_ASN1::addChild(sequence, rItem);
    MW_ASN1::addChild(sequence, sItem);
    signature = MW_ASN1::serialize(sequence);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}
