// Contents of the KELVANOR_SARV card's objects: certificates and data objects
// through the PKCS#15 layer, public keys from the card's key objects (through the
// shared cache, which is checked: MW_CardController::publicKeyThroughCache).
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/data.h"
#include "apdu.h"
#include "logger.h"

// Loads the contents of card objects into memory. readDataAllObjects goes through the containers
// and readDataObjects sorts the objects of one: certificates and data objects are collected and
// read in a single call to the data layer, public keys are fetched one by one with
// getSDOPublicKey. That method gives the shared cache a reader, readCardPublicKey, which asks the
// card under the secure channel. A "not satisfied" status stops the whole run, while other errors
// of a container are only logged.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

// A container is marked as read even when reading it failed, so only force makes it be read again.
// A "not satisfied" status returns before the mark is set, which leaves that container open for
// the next call. Containers without objects are passed over unmarked.
long MW_CardControllerKelvanorSarv::readDataAllObjects(std::vector<container_ptr>& containers, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!data) MW_FAIL(MW_LIB_ERROR_GENERAL, "Data is nullptr");
    for (auto& c : containers) {
        if (!c || (c->objectsRead && !force)) continue;
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        if (objects.empty()) continue;
        long r = readDataObjects(c, objects, force);
        if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) {
            MW_FAIL(r, "reading objects returned error code = %ld", r);
        }
        if (r != 0) MW_INFO(MW_LOG_CARD_CONTROLLER, "reading objects returned error code = %ld", r);
        c->objectsRead = true;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::readDataObjects(container_ptr& c, std::vector<MW_Object*> objects, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!data) MW_FAIL(MW_LIB_ERROR_GENERAL, "Data is nullptr");
    if (!c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    std::vector<MW_Object*> fromFiles;
    long keyResult = 0;
    // Tells "nothing left to do" from "nothing here belongs to the container". Objects that are
    // already loaded give 0, a list of foreign objects alone gives an invalid-parameter error, and
    // an empty list gives 0.
    bool handled = false;
    for (MW_Object* o : objects) {
        if (!o || !c->isObject(o)) {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Object is not in contianer.");
            continue;
        }
        if (o->loaded && !force) {
            handled = true;
        } else if (o->type == MW_Object::OBJECT_DATA || o->type == MW_Object::OBJECT_CERTIFICATE) {
            fromFiles.push_back(o);
        } else if (o->type == MW_Object::OBJECT_PUBLIC_KEY) {
            keyResult = getSDOPublicKey(c, o);
            handled = true;
        } else {
            handled = true;
        }
    }
    // A "not satisfied" status from a key ends the call before any file is read.
    if (keyResult == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) MW_RETURN(MW_LOG_CARD_CONTROLLER, keyResult);
    if (fromFiles.empty()) {
        if (handled) MW_RETURN(MW_LOG_CARD_CONTROLLER, keyResult);
        if (!objects.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "No requested object is in the container");
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    }
    std::vector<MW_Object*> all;
    c->getObjects(all);
    long r = data->readObjects(fromFiles, all);
    // Runs whatever the read returned, since it looks at each certificate's own loaded flag.
    dropMissingCertificates(c, fromFiles);
    // The Diffie-Hellman domain is fetched while none is held, or again under force; a failure to
    // fetch it is only logged.
    if (iasecc_params.dh && (!iasecc_params.dh->domain || force)) {
        long d = getSDODiffieHellman(iasecc_params.dh);
        if (d != 0) MW_INFO(MW_LOG_CARD_CONTROLLER, "reading objects returned error code = %ld", d);
        r = 0;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// A certificate entry whose file is not on the card (left by an import whose restore
// failed) names nothing: the container does not list it.
void MW_CardControllerKelvanorSarv::dropMissingCertificates(container_ptr& c, const std::vector<MW_Object*>& read)
{
    for (MW_Object* o : read) {
        // Only certificates that stayed unloaded and have a path are candidates.
        if (o->type != MW_Object::OBJECT_CERTIFICATE || o->loaded || o->path.empty()) continue;
        // Just a clear "file not found" drops the entry; any other select result, success
        // included, leaves it listed. The directory on the card is not changed.
        if (controller->select(o->path, nullptr, c->applicationPath, false) != MW_LIB_ERROR_FILE_NOT_FOUND) continue;
        MW_ERROR("The certificate file of entry \"%s\" is not on the card; not listed", o->label.c_str());
        c->deleteObject(o);
    }
}

// Reads one public key straight from the card. spki is emptied first and stays empty for a key
// type that is neither RSA nor EC, although the result is then 0, so a caller has to check for an
// empty value as well.
long MW_CardControllerKelvanorSarv::readCardPublicKey(container_ptr& c, MW_PubKeyObject* key, bytes& spki)
{
    spki.clear();
    if (controller->getSecureState() == 0) {
        MW_INFO(MW_LOG_INFO, "Secure Connection is not established.");
        // Key commands go out under the channel or not at all.
        long restored = controller->restoreSecureConnection();
        if (restored != 0) MW_FAIL(restored, "Cannot restore the secure connection | %ld", restored);
    }
    long r = controller->select(key->path, nullptr, c->applicationPath, true);
    if (r != 0) MW_FAIL(r, "Cannot select a key path");
    auto* chip = dynamic_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    if (!chip) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    MW_APDU apdu;
    const bool ec = key->keyType == MW_Object::KEY_EC;
    // Every EC key is asked for with the same EC type; the key's own curve is not consulted.
    long b =
        chip->getPublicKey(apdu, key->keyReference, ec ? MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1 : MW_Card::KEY_TYPE_RSA);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Generate key pair APDU with error : %ld", b);
    r = controller->sendApdu(apdu, true, true);
    if (r != 0) MW_FAIL(r, "Error when send generate key pair  apdu | error: %ld", r);
    r = checkSW(MW_Card::OP_GET_SDO_PUBLIC_KEY, apdu);
    if (r != 0) MW_FAIL(r, "Error when send getting public key | error: %ld", r);
    if (key->keyType == MW_Object::KEY_RSA)
        spki = MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(apdu);
    else if (ec)
        spki = MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(apdu);
    return 0;
}

// Fills the object with its public key, from the cache or the card. The object must be a public
// key and the container must not be null.
long MW_CardControllerKelvanorSarv::getSDOPublicKey(container_ptr& c, MW_Object* object)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    auto* key = dynamic_cast<MW_PubKeyObject*>(object);
    if (!key || !c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Object is nullptr");
    bytes value;
    bool storeFailed = false, named = false;
    // The lambda is the cache's way to the card. named, together with a known key type, later
    // selects setPublicKeyFromSpki; otherwise the value goes through setPublicKeyFromRAW.
    // storeFailed is not looked at, so a value that could not be stored is still used.
    long r = publicKeyThroughCache(
        c, key, [&](bytes& out) { return readCardPublicKey(c, key, out); }, value, storeFailed, nullptr, &named);
    if (r != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    // Catches the reader's success with no value, as for an unknown key type.
    if (value.empty()) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting public key | response size: %ld",
                static_cast<long>(value.size()));
    }
    // A key its identifier names is taken as it is, decoded when it is used.
    if ((named && key->keyType != 0 ? key->setPublicKeyFromSpki(value) : key->setPublicKeyFromRAW(value)) != 0)
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting public key | error");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
