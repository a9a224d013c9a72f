// Key pairs on the KELVANOR_SARV card: a free key reference, the two key objects,
// the generation, the public key read back and the PKCS#15 entries. Whatever this
// call created is removed again when a later step fails, and nothing else.
#include <openssl/obj_mac.h>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/asn1util.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Controller/sharedcache.h"
#include "Data/datapkcs15.h"
#include "asn1.h"
#include "apdu.h"
#include "logger.h"

// Creates and deletes RSA and EC key pairs on the card and keeps the PKCS#15 entries in step with
// the key objects. generateKeyPair puts both halves under one key reference and undoes its own
// steps through deleteKey when a later one fails; deleteObject goes the other way, entry first and
// key object after it. For private keys both run checkPrivateKeyDirectory, which may delete and
// rebuild the directory file. During that rebuild pendingPrivateKeyDirectory holds the content, so
// that a later call that finds the file missing can write it back. Key commands need the
// application selected and the secure channel up, so those steps come first.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

namespace {

// Compared with the private keys the container lists, not with the references in use on the card,
// so a seventh key is refused even when references are free.
constexpr size_t kMaxPrivateKeys = 6;
constexpr uint8_t kFirstReference = 1;
// With reference 9 left out, 1 to 28 gives 27 candidates for a new pair.
constexpr uint8_t kLastReference = 28;
constexpr uint8_t kUnusedReference = 9;
constexpr uint8_t kPinEnvironment = 3;
constexpr uint8_t kPukEnvironment = 7;
const bytes kPrkdf = {0x70, 0x02};
const bytes kPukdf = {0x70, 0x04};
// The private-key directory as the card is personalised with it and as it is made anew.
constexpr int kPrkdfSize = 2000;
constexpr uint8_t kPrkdfShortId = 16;
// Compact access rules: DELETE (40) under the PIN's environment (13) only, no PUK rule.
constexpr size_t kMinRulesLength = 5;
constexpr uint8_t kModeDelete = 0x40;
constexpr uint8_t kConditionPin = 0x13;
constexpr uint8_t kConditionPuk = 0x17;

}  // namespace

// The curve counts for EC keys only; every other object key type becomes RSA and the curve is
// ignored. On false, out is not written, so a caller must not use it.
bool MW_CardControllerKelvanorSarv::cardKeyType(int objectKeyType, int curve, MW_Card::key_type& out)
{
    if (objectKeyType != MW_Object::KEY_EC) {
        out = MW_Card::KEY_TYPE_RSA;
        return true;
    }
    switch (curve) {
        case NID_secp224r1: out = MW_Card::KEY_TYPE_EC_SECP224R1; return true;
        case NID_X9_62_prime256v1: out = MW_Card::KEY_TYPE_EC_PRIME256V1; return true;
        case NID_secp384r1: out = MW_Card::KEY_TYPE_EC_SECP384R1; return true;
        case NID_secp521r1: out = MW_Card::KEY_TYPE_EC_SECP521R1; return true;
        case NID_brainpoolP224r1: out = MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1; return true;
        case NID_brainpoolP256r1: out = MW_Card::KEY_TYPE_EC_BRAINPOOLP256R1; return true;
        case NID_brainpoolP320r1: out = MW_Card::KEY_TYPE_EC_BRAINPOOLP320R1; return true;
        case NID_brainpoolP384r1: out = MW_Card::KEY_TYPE_EC_BRAINPOOLP384R1; return true;
        case NID_brainpoolP512r1: out = MW_Card::KEY_TYPE_EC_BRAINPOOLP512R1; return true;
        default: return false;
    }
}

// Sends one key command and turns its status word into a library code; the answer stays in the
// caller's apdu, where the convert functions read it. With repeatAfterLoss a "not satisfied"
// status brings the channel back and sends the command once more, never a third time. If the
// channel cannot be restored, that error is the result.
long MW_CardControllerKelvanorSarv::sendSdo(MW_APDU& apdu, bool repeatAfterLoss)
{
    long r = controller->sendApdu(apdu, true, true);
    if (r == 0) r = checkSW(MW_Card::OP_SDO, apdu);
    if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED && repeatAfterLoss) {
        MW_APDU again = apdu;
        long restored = controller->restoreSecureConnection();
        if (restored != 0) return restored;
        apdu = again;
        r = controller->sendApdu(apdu, true, true);
        if (r == 0) r = checkSW(MW_Card::OP_SDO, apdu);
    }
    return r;
}

// Returns at once when the channel is up. Otherwise it restores the channel and then selects the
// PIN's path, or an empty path for a container without a PIN, so the caller goes on from a known
// selection. It dereferences c, which must not be null.
long MW_CardControllerKelvanorSarv::ensureChannel(container_ptr& c)
{
    if (controller->getSecureState() != 0) return 0;
    MW_INFO(MW_LOG_INFO, "Secure Connection is not established.");
    // No key command goes to the card unprotected.
    long r = controller->restoreSecureConnection();
    if (r != 0) return r;
    return controller->select(c->pin ? c->pin->path : bytes{}, nullptr, c->applicationPath, true);
}

// Asks the card about one key object. 0 means it exists and MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND
// means the reference is free for this half; any other code says nothing about the key, so it must
// not be read as "free".
long MW_CardControllerKelvanorSarv::existKey(MW_Card::key_type type, uint8_t ref, bool priv)
{
    MW_APDU apdu;
    if (card->existKey(apdu, ref, type, priv) != 0) return MW_LIB_ERROR_GENERAL;
    return sendSdo(apdu, false);
}

// Removes one half of a pair, chosen by priv; a whole pair takes two calls. It selects the
// application itself, so it can follow any other selection, as it does in a rollback. It touches
// the key object alone and leaves the directory entries to the caller.
long MW_CardControllerKelvanorSarv::deleteKey(container_ptr& c, int objectKeyType, uint8_t ref, bool priv)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    long r = controller->select({}, nullptr, c ? c->applicationPath : bytes{}, true);
    if (r != 0) MW_FAIL(r, "Error when selecting key path");
    MW_APDU apdu;
    if (card->deleteObject(apdu, ref, objectKeyType, priv) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error in create delete object command | error: %ld", r);
    }
    r = controller->sendApdu(apdu, true, true);
    // Transport failures are folded into the general error, except the general status error, which
    // passes through unchanged.
    if (r != 0) {
        MW_FAIL(r == MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR ? r : MW_LIB_ERROR_GENERAL,
                "Error when transmiting select command");
    }
    r = checkSW(MW_Card::OP_DELETE_OBJECT, apdu);
    // A key object that is already absent is the state asked for, so deleting twice or cleaning up
    // after a half-made pair still succeeds.
    if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) r = 0;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// Selects the application and then walks the path two bytes at a time, so {0x70, 0x02} takes one
// select and a six-byte path takes three. fcp ends up with the last answer of at least five bytes.
// currentPath and currentFileSize follow each step, so they describe the file reached. An empty or
// odd-length path is refused before anything is sent.
long MW_CardControllerKelvanorSarv::selectWithFCP(container_ptr& c, const bytes& path, bytes& fcp)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (path.empty() || path.size() % 2) MW_FAIL(MW_LIB_ERROR_WRONG_FID_LENGTH, "Wrong FID length");
    long r = controller->select({}, nullptr, c ? c->applicationPath : generic_aid, true);
    if (r != 0) MW_FAIL(r, "Cannot select the application");
    for (size_t at = 0; at < path.size(); at += 2) {
        const bytes fid(path.begin() + static_cast<long>(at), path.begin() + static_cast<long>(at) + 2);
        MW_APDU apdu;
        if (card->select(apdu, fid, true, false, false) != 0) {
            forgetSelection();
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting select command | %ld", MW_LIB_ERROR_GENERAL);
        }
        r = controller->sendApdu(apdu, true, true);
        if (r == 0) r = checkSW(MW_Card::OP_SELECT, apdu);
        // An end-of-file status on a select still means that the file was selected.
        if (r == MW_LIB_ERROR_END_OF_FILE) r = 0;
        if (r != 0) {
            // The walk may have stopped partway, so the remembered path is emptied rather than
            // left naming a file that was not reached.
            currentPath.clear();
            currentFileSize = 0;
            return r;
        }
        if (apdu.responseData.size() >= 5) fcp.assign(apdu.responseData.begin(), apdu.responseData.end());
        unsigned long size = 0;
        if (fcp.size() >= 5 && card->parseFilesize(apdu.responseData, &size) != 0) size = 0;
        currentFileSize = size;
        currentPath.insert(currentPath.end(), fid.begin(), fid.end());
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// Looks at the delete rules of the private-key directory and, where needed, replaces the file with
// one of the same content. Past the base check, a nonzero result means that content is still
// waiting in pendingPrivateKeyDirectory and could not be written back. Other troubles are logged
// at most and give 0, so the caller goes on with the directory as it is. c must not be null.
long MW_CardControllerKelvanorSarv::checkPrivateKeyDirectory(container_ptr& c)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Check file accescondition - private key meta data.");
    const bytes& aid = c->applicationPath;
    bytes fcp;
    long r = selectWithFCP(c, kPrkdf, fcp);
    if (r == MW_LIB_ERROR_FILE_NOT_FOUND) {
        // Made again with the content it had when a rebuild stopped halfway.
        bytes content = pendingPrivateKeyDirectory;
        // Saved content fixes the size of the new file exactly; without it an empty directory of
        // 2000 bytes is made.
        const int size = content.empty() ? kPrkdfSize : static_cast<int>(content.size());
        r = controller->createFile(aid, kPrkdf, size, c, true, kPrkdfShortId, false, true);
        if (r != 0) {
            MW_ERROR("Error when create file | error: %ld", r);
            // With no saved content a failed creation loses nothing, so it is not reported as a
            // broken directory.
            return content.empty() ? 0 : r;
        }
        if (content.empty()) return 0;
        r = controller->update(content, aid, kPrkdf, 0, false, true);
        if (r != 0) MW_FAIL(r, "Error when update file | error: %ld", r);
        // Forgotten only after the write succeeded; until then this is the one copy of the
        // entries.
        pendingPrivateKeyDirectory.clear();
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    }
    if (r != 0) return 0;
    std::vector<MW_ASN1::item> items;
    bytes rules;
    // The compact rules sit in the file control parameters under the nested tags 62, A1 and 8C. If
    // the answer does not parse, rules stays empty and the length check below ends the call.
    if (MW_ASN1::deserialize(items, fcp, false) == 0) rules = mwdata::first(items, {0x62, 0xA1, 0x8C}).value;
    // Four bytes are compared, but at least five must be there. For example, 40 13 20 13 00 passes
    // every test and leads to a rebuild, while 40 13 40 17 00 stops at its third byte and the file
    // stays.
    if (rules.size() < kMinRulesLength) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "AC len is too short");
        return 0;
    }
    // Only a directory the PUK may not delete is made anew; one under both rules stays.
    if (rules[0] != kModeDelete || rules[1] != kConditionPin || rules[2] == kModeDelete || rules[3] == kConditionPuk)
        return 0;
    bytes content;
    unsigned long size = 0;
    r = controller->read(content, aid, kPrkdf, 0, 0, &size, false, true, MW_Controller::READ_MODE_CACHE, {});
    // The content must be in hand before the file is deleted. A failed or empty read therefore
    // ends here with the directory untouched.
    if (r != 0 || content.empty()) {
        MW_ERROR("Error when reading file | error: %ld", r);
        return 0;
    }
    r = controller->deleteFile(aid, kPrkdf, false, true);
    if (r != 0) {
        MW_ERROR("Error when delete file | error: %ld", r);
        return 0;
    }
    // From here the content read is the directory's only copy.
    pendingPrivateKeyDirectory = content;
    // The file comes back under the same identifier and short identifier, sized to the content.
    // Creation and writing each get one more try, because giving up now leaves the card without
    // its private-key entries.
    r = controller->createFile(aid, kPrkdf, static_cast<int>(content.size()), c, true, kPrkdfShortId, false, true);
    if (r != 0) {
        MW_ERROR("Error when create file | error: %ld", r);
        r = controller->createFile(aid, kPrkdf, static_cast<int>(content.size()), c, true, kPrkdfShortId, false, true);
        if (r != 0) MW_FAIL(r, "Error when create file | error: %ld", r);
    }
    // The write works on a copy that is renewed before the second try, so both tries send the
    // bytes that were read.
    bytes copy = content;
    r = controller->update(copy, aid, kPrkdf, 0, false, true);
    if (r != 0) {
        MW_ERROR("Error when update file | error: %ld", r);
        copy = content;
        r = controller->update(copy, aid, kPrkdf, 0, false, true);
        if (r != 0) MW_FAIL(r, "Error when update file | error: %ld", r);
    }
    pendingPrivateKeyDirectory.clear();
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// Removes the entry through the data layer first and then what lies behind it on the card. With
// force, a key object is deleted even if its entry could not be removed, and the entry's error is
// still returned. On a result of 0 the object is not taken out of the container here.
long MW_CardControllerKelvanorSarv::deleteObject(container_ptr& c, MW_Object* object, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    // Cached content of this card goes stale with the deletion, so it is dropped before anything
    // changes.
    if (!mwshared::isDisable()) mwshared::clear(controller->getCacheId());
    // The data layer may destroy the object: keep what the card steps need.
    std::shared_ptr<MW_Object> hold = object->weak_from_this().lock();
    const int kind = object->type;
    const bytes path = object->path;
    // Both stay 0 for certificates and data objects, which return before the key steps that use
    // them.
    uint8_t ref = 0;
    int keyType = 0;
    if (kind == MW_Object::OBJECT_PRIVATE_KEY) {
        ref = static_cast<MW_PrivKeyObject*>(object)->keyReference;
        keyType = static_cast<MW_PrivKeyObject*>(object)->keyType;
    } else if (kind == MW_Object::OBJECT_PUBLIC_KEY) {
        ref = static_cast<MW_PubKeyObject*>(object)->keyReference;
        keyType = static_cast<MW_PubKeyObject*>(object)->keyType;
    }
    const long removed = data->deleteObject(object, kind != MW_Object::OBJECT_PUBLIC_KEY);
    // Once the entry is gone the object leaves its container, whatever follows.
    auto dropFromContainer = [&](long code) {
        // Acts only when the entry is gone but a later step failed; without this the container
        // would go on listing an object that has no entry. The code is handed back unchanged so
        // the call can wrap a result.
        if (removed == 0 && code != 0) c->deleteObject(object);
        return code;
    };
    // The certificate file is deleted only when it parses to no items at all. A file that still
    // holds data stays on the card and the result is 0.
    if (kind == MW_Object::OBJECT_CERTIFICATE && removed == 0) {
        bytes content;
        long r = controller->read(content, c->applicationPath, path, 0, 0, nullptr, false, true,
                                  MW_Controller::READ_MODE_CACHE, {});
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND) MW_RETURN(MW_LOG_CARD_CONTROLLER, dropFromContainer(r));
        if (r != 0) MW_FAIL(dropFromContainer(r), "Error when reading cert file");
        std::vector<MW_ASN1::item> items;
        const int p = MW_ASN1::deserialize(items, content, true);
        if (p == 0 && items.empty()) {
            r = controller->deleteFile(c->applicationPath, path, true, true);
            if (r != 0 && r != MW_LIB_ERROR_FILE_NOT_FOUND)
                MW_FAIL(dropFromContainer(r), "Error when delete cert file");
            // r is 0 or "file not found" at this point; the second also takes the object out of
            // the container.
            MW_RETURN(MW_LOG_CARD_CONTROLLER, dropFromContainer(r));
        }
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    }
    // Certificates whose entry could not be removed and all data objects end here with the data
    // layer's result. Keys go on if the entry is gone or force is set.
    if ((removed != 0 && !force) || (kind != MW_Object::OBJECT_PRIVATE_KEY && kind != MW_Object::OBJECT_PUBLIC_KEY)) {
        MW_RETURN(MW_LOG_CARD_CONTROLLER, removed);
    }
    // The private-key directory goes under the PIN's and the PUK's rules on the way; a
    // rebuild that stopped halfway is reported once the key object is gone.
    const long directory = kind == MW_Object::OBJECT_PRIVATE_KEY ? checkPrivateKeyDirectory(c) : 0;
    long r = deleteKey(c, keyType, ref, kind == MW_Object::OBJECT_PRIVATE_KEY);
    if (r != 0) MW_FAIL(dropFromContainer(r), "Cannot delete object");
    if (directory != 0) MW_FAIL(dropFromContainer(directory), "The private key directory is not whole");
    // A forced deletion whose entry could not be removed still reports that.
    MW_RETURN(MW_LOG_CARD_CONTROLLER, removed);
}

// The private template is required, the public one optional. Both are changed on the way: they
// receive the reference, the path and, if it was empty, the identifier. The order is free
// reference, two empty key objects, generation, read-back, directory check, private entry, public
// entry. Nothing on the card needs undoing until the private key object exists.
long MW_CardControllerKelvanorSarv::generateKeyPair(container_ptr c, MW_Object* privateTemplate,
                                                    MW_Object* publicTemplate, MW_Object** privateKey,
                                                    MW_Object** publicKey)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    auto* priv = dynamic_cast<MW_PrivKeyObject*>(privateTemplate);
    if (!priv) MW_FAIL(MW_LIB_ERROR_GENERAL, "Private key is nullptr");
    auto* pub = dynamic_cast<MW_PubKeyObject*>(publicTemplate);
    auto* chip = dynamic_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    if (!chip || !pkcs15) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    MW_Card::key_type type;
    if (!cardKeyType(priv->keyType, priv->curve, type)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Wrong EC type");
    std::vector<MW_Object*> keys;
    c->getPrivateKeys(keys);
    if (keys.size() >= kMaxPrivateKeys) MW_FAIL(MW_LIB_ERROR_NO_FREE_KEY_ID, "Cannot find free key id");

    long r = controller->select({}, nullptr, c->applicationPath, true);
    if (r != 0) MW_FAIL(r, "Cannot select a priv key path");
    r = ensureChannel(c);
    if (r != 0) MW_FAIL(r, "Cannot restore the secure connection");

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Searching a free key id.");
    uint8_t ref = 0;
    // The search stops at the first free reference: with 1 to 8 taken, 9 is skipped and 10 is
    // asked next. Only the private half is looked for, and the public object then takes the same
    // number.
    for (uint8_t candidate = kFirstReference; candidate <= kLastReference && ref == 0; ++candidate) {
        if (candidate == kUnusedReference) continue;
        r = existKey(type, candidate, true);
        if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) {
            long restored = controller->restoreSecureConnection();
            if (restored != 0) MW_FAIL(restored, "Cannot restore the secure connection");
        } else if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
            ref = candidate;
        } else if (r != 0) {
            MW_FAIL(r, "Error when check exist private key | error: %ld", r);
        }
    }
    if (ref == 0) MW_FAIL(MW_LIB_ERROR_NO_FREE_KEY_ID, "Cannot find free key id");
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Key id is free.");
    // The empty path stands for the application itself, and the public template copies it further
    // down.
    priv->path.clear();
    priv->keyReference = ref;
    const unsigned long size = static_cast<unsigned long>(priv->getKeySize());

    MW_APDU apdu;
    if (chip->createPrivateKey(apdu, ref, kPinEnvironment, size, type, kPukEnvironment, 0, 0) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Create private key APDU with error : %ld", r);
    }
    // Creation is not repeated after a lost channel, and a failure here returns without a rollback
    // because no object counts as made yet.
    r = sendSdo(apdu, false);
    if (r != 0) MW_FAIL(r, "Error when send create private key apdu | error: %ld", r);

    // From here on the key objects made by this call are removed on failure.
    bool publicCreated = false;
    // Deletes the public object only if this call made it, then the private one, and returns the
    // code it was given. The results of the deletions are ignored, so the caller sees the error
    // that started the rollback.
    auto rollback = [&](long code) {
        if (publicCreated) {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Restore private key meta data - error when generate key.");
            deleteKey(c, priv->keyType, ref, false);
        }
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Restore public key meta data - error when generate key.");
        deleteKey(c, priv->keyType, ref, true);
        return code;
    };
    if (chip->createPublicKey(apdu, ref, kPinEnvironment, size, type, kPukEnvironment, 0, 0) != 0) {
        MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Create public key APDU with error");
    }
    r = sendSdo(apdu, false);
    if (r != 0) MW_FAIL(rollback(r), "Error when send create public key apdu | error: %ld", r);
    publicCreated = true;

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Generate key pair.");
    if (chip->generateKeyPair(apdu, ref, type, size) != 0) {
        MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Generate key pair APDU with error");
    }
    // This command and the read-back may be repeated after a lost channel, as both work on key
    // objects that already exist.
    r = sendSdo(apdu, true);
    if (r != 0) MW_FAIL(rollback(r), "Error when send generate key pair  apdu | error: %ld", r);

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Get public key.");
    if (chip->getPublicKey(apdu, ref, type) != 0) MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Get public key APDU");
    r = sendSdo(apdu, true);
    if (r != 0) MW_FAIL(rollback(r), "Error when send get public key apdu | error: %ld", r);
    bytes spki = priv->keyType == MW_Object::KEY_EC ? MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(apdu)
                                                    : MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(apdu);
    if (spki.empty()) MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Convert public key");
    // A pair nobody named is named by its public key: its entries are found by it.
    if (priv->id.empty()) priv->id = MW_PubKeyObject::derivedIdOf(spki, priv->keyType);
    if (priv->id.empty()) MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Name the key pair");
    if (pub) {
        pub->path = priv->path;
        pub->keyReference = ref;
        pub->id = priv->id;
        if (pub->setPublicKeyFromRAW(spki) != 0) MW_FAIL(rollback(MW_LIB_ERROR_GENERAL), "Set public key");
    }

    // Must come before the entry is written: a rebuild restores the content it read, and the new
    // entry has to land in the finished file.
    r = checkPrivateKeyDirectory(c);
    if (r != 0) MW_FAIL(rollback(r), "The private key directory is not whole");
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Save meta data about private key.");
    r = writeEntry(c, priv, kPrkdf, privateKey);
    if (r != 0) MW_FAIL(rollback(r), "Cannot write the private key entry");
    // Without a public template the public key object stays on the card but gets no directory
    // entry.
    if (!pub) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Save meta data about public key.");
    r = writeEntry(c, pub, kPukdf, publicKey);
    if (r != 0) {
        // The private entry goes before the rollback deletes the key it names. The caller's
        // pointer is cleared because the object behind it has just been deleted.
        if (privateKey && *privateKey) {
            long d = pkcs15->deleteObject(*privateKey, true);
            if (d != 0) MW_ERROR("Cannot remove the new private key entry | %ld", d);
            *privateKey = nullptr;
        }
        MW_FAIL(rollback(r), "Cannot write the public key entry");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// Lends the template an objectInfo record that names the directory and the type, for the length of
// the createObject call. It is taken away again on success and failure alike, so the template can
// be used anew.
long MW_CardControllerKelvanorSarv::writeEntry(container_ptr& c, MW_Object* templ, const bytes& directory,
                                               MW_Object** created, bool writeContent)
{
    auto record = std::make_shared<MW_DataPKCS15::object_info>();
    record->path = directory;
    record->type = templ->type;
    templ->objectInfo = record;
    long r = data->createObject(templ, c.get(), created, writeContent, false);
    templ->objectInfo.reset();
    return r;
}
