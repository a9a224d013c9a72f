// ZARN controller: key import, certificate writing, on-card key-pair generation,
// object deletion and container reset.
//
// A key object (SDO) is addressed by class and reference inside the container's key
// DF: 90 RSA private, 92 EC private, A0 RSA public, A2 EC public. A call that fails
// after it sent a CREATE removes the key objects of the classes it created at the
// reference it chose, and only those: the reference was free of them before.
#include <algorithm>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorzarn.h"
#include "CardController/cardcontrollerkelvanorzarn_internal.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "Data/Container/container.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "apdu.h"
#include "localstorage.h"

// Changes the key objects, certificate files and directory entries of a container on the card.
// keyPlace first maps the container's PIN to a key DF, a directory and a certificate file, and
// prepareKeyDf finds a free reference there. Import and generation then create the key objects,
// fill them, and write the directory entries last; a failure on the way goes through
// removeCreated. Deletion runs the other way, directory entry first and key objects after it.
// Cached copies of the card's data are cleared before a deletion or a reset starts.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_zarn", MW_ErrorDomain::Library);

using zarn::kAdminKeyAccess;

namespace {

constexpr uint8_t kClassRsaPrivate = 0x90;
constexpr uint8_t kClassEcPrivate = 0x92;
constexpr uint8_t kClassRsaPublic = 0xA0;
constexpr uint8_t kClassEcPublic = 0xA2;

// The three access values of a container's key objects.
struct Access {
    // Zero stands for a PIN, PUK or admin PIN the container does not have.
    uint8_t pin = 0, puk = 0, admin = 0;
};

Access accessValues(const MW_Container& c)
{
    Access a;
    // The PIN and PUK values are the reference plus 2, the admin value is the reference itself.
    // The PUK value is capped at 15: reference 11 gives 13, 13 gives 15, and 14 also gives 15.
    if (c.pin) a.pin = static_cast<uint8_t>(c.pin->reference + 2);
    if (c.puk) a.puk = c.puk->reference <= 13 ? static_cast<uint8_t>(c.puk->reference + 2) : 15;
    if (c.adminPin) a.admin = c.adminPin->reference;
    return a;
}

// The bytes are overwritten before clear, because clear alone sets the size to zero and leaves the
// old content in the buffer.
void wipe(bytes& v)
{
    std::fill(v.begin(), v.end(), 0);
    v.clear();
}

// Wipes the key components of a call and their PUT DATA copies, however it ends.
struct Components {
    std::vector<bytes> parts;
    std::vector<std::pair<uint8_t, bytes>> puts;  // PUT DATA: tag and component
    ~Components()
    {
        for (bytes& p : parts) wipe(p);
        for (auto& p : puts) wipe(p.second);
    }
};

}  // namespace

namespace zarn {

// Compares curve numbers exactly: 415 gives KEY_TYPE_EC_PRIME256V1. For a curve that is not listed
// the result is false and out keeps its old value, so callers must test the result before they use
// the type.
bool curveKeyType(int nid, MW_Card::key_type& out)
{
    static const std::pair<int, MW_Card::key_type> kCurves[] = {
        {713, MW_Card::KEY_TYPE_EC_SECP224R1},       {415, MW_Card::KEY_TYPE_EC_PRIME256V1},
        {715, MW_Card::KEY_TYPE_EC_SECP384R1},       {716, MW_Card::KEY_TYPE_EC_SECP521R1},
        {925, MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1}, {927, MW_Card::KEY_TYPE_EC_BRAINPOOLP256R1},
        {929, MW_Card::KEY_TYPE_EC_BRAINPOOLP320R1}, {931, MW_Card::KEY_TYPE_EC_BRAINPOOLP384R1},
        {933, MW_Card::KEY_TYPE_EC_BRAINPOOLP512R1},
    };
    for (const auto& c : kCurves) {
        if (c.first == nid) {
            out = c.second;
            return true;
        }
    }
    return false;
}

}  // namespace zarn

// ---- places, probes, deletions ----

long MW_CardControllerKelvanorZARN::keyPlace(const container_ptr& c, KeyPlace& out) const
{
    const auto& rows = zarn::keyDfTable();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const zarn::KeyDfRow& r) {
        // A null container, one without a PIN, and PUK or admin PIN containers match no row and
        // end in "Profile not found"; they have no key DF. The null test has to stay in front of
        // the other conditions.
        return c && c->pin && !(c->flags & (MW_Container::FLAG_PUK | MW_Container::FLAG_ADMIN_PIN)) &&
               c->pin->reference == r.pinReference;
    });
    const CardProfile::descryptionContainer* description = nullptr;
    if (row != rows.end()) {
        for (const auto& d : profile.minidirverDesc)
            if (d.label == row->label) description = &d;
    }
    if (!description) MW_FAIL(MW_LIB_ERROR_GENERAL, "Profile not found");
    // Points into this controller's profile and is not a copy, so a KeyPlace must not outlive the
    // controller.
    out.description = description;
    out.keyDf = row->keyDf;
    out.directory = row->directory;
    out.certFile = row->certFile;
    return 0;
}

// Returns 0 when the key object exists and the "referenced data not found" code when it does not.
// Any other code means the question stayed open; prepareKeyDf treats that as occupied.
long MW_CardControllerKelvanorZARN::existKey(int keyType, uint8_t reference, bool priv)
{
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    MW_APDU apdu;
    int b = card->existKey(apdu, reference, keyType, priv);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create check exist key APDU with error : %ld", static_cast<long>(b));
    long r = send(apdu);
    if (r != 0) MW_FAIL(r, "Error when send create check exist key apdu | error: %ld", r);
    return checkSW(MW_Card::OP_SDO, apdu);
}

long MW_CardControllerKelvanorZARN::deleteSdo(uint8_t reference, int keyType, bool priv, const char* buildError,
                                              const char* sendError, const char* statusError)
{
    MW_APDU apdu;
    int b = card->deleteObject(apdu, reference, keyType, priv);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "%s | error : %ld", buildError, static_cast<long>(b));
    long r = send(apdu);
    if (r != 0) MW_FAIL(r, "%s | error : %ld", sendError, r);
    r = checkSW(MW_Card::OP_DELETE_OBJECT, apdu);
    // A missing object is returned to the caller but not logged as an error, since clean-up and
    // reset regularly ask for objects that may not be there. Each caller decides whether it counts
    // as success.
    if (r != 0 && r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) MW_ERROR("%s: %ld", statusError, r);
    return r;
}

long MW_CardControllerKelvanorZARN::deleteKey(container_ptr& c, int keyType, uint8_t reference, bool priv)
{
    KeyPlace place;
    MW_TRY(MW_LOG_CARD_CONTROLLER, keyPlace(c, place));
    // Key references are local to the key DF, so it has to be current before the delete; otherwise
    // the reference could address something else.
    long r = controller->select(place.keyDf, nullptr, c->applicationPath, false);
    if (r != 0) MW_FAIL(r, "Error when selecting key path");
    r = deleteSdo(reference, keyType, priv, "Error in create delete object command",
                  "Error when send delete object command", "Cannot delete object");
    // An object that is already absent is the wanted end state and counts as success.
    return r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND ? 0 : r;
}

void MW_CardControllerKelvanorZARN::removeCreated(container_ptr& c, int keyType, uint8_t reference, bool privCreated,
                                                  bool pubCreated)
{
    if (!privCreated && !pubCreated) return;
    // Called on error paths, where the channel may be the very thing that failed, so it is
    // restored first.
    if (ensureChannel() != 0) return;  // nothing goes out in clear; the card keeps them
    if (pubCreated) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Restore private key meta data - error when generate key.");
        // The results of both deletions are dropped: the caller is already returning the error
        // that brought it here, and that code is the one to report.
        deleteKey(c, keyType, reference, false);
    }
    if (privCreated) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Restore public key meta data - error when generate key.");
        deleteKey(c, keyType, reference, true);
    }
}

// ---- import ----

// Channel, key DF, and the first key index of the description at which every asked
// kind (private or public, RSA and EC each) is absent.
long MW_CardControllerKelvanorZARN::prepareKeyDf(container_ptr& c, const KeyPlace& place,
                                                 const std::vector<bool>& privateKinds, uint8_t& k)
{
    MW_TRY(MW_LOG_CARD_CONTROLLER, ensureChannel());
    long r = controller->select(place.keyDf, nullptr, c->applicationPath, false);
    if (r != 0) MW_FAIL(r, "Cannot select a priv key path");
    k = 0;
    for (int index : place.description->keys) {
        const uint8_t candidate = static_cast<uint8_t>(index & 0xFF);
        // 0 is the mark for "nothing found" in k, so an index whose low byte is 0, such as 0x100,
        // is never taken.
        bool free = candidate != 0;
        for (bool kind : privateKinds)
            for (int type : {int(MW_Card::KEY_TYPE_RSA), int(MW_Card::KEY_TYPE_EC_SECP224R1)})
                free = free && existKey(type, candidate, kind) == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND;
        if (free) {
            k = candidate;
            break;
        }
    }
    if (k == 0) MW_FAIL(MW_LIB_ERROR_NO_FREE_KEY_ID, "Cannot find free key id");
    return 0;
}

long MW_CardControllerKelvanorZARN::writeEntry(container_ptr& c, MW_Object* object, const KeyPlace& place,
                                               MW_Object** created)
{
    auto directory = std::make_shared<MW_DataPKCS15_object_info>();
    directory->path = place.directory;
    // Lent to the data layer for this one call, to tell it which directory file takes the entry.
    // The reset after the call comes before the result is tested, so the object does not keep it
    // after a failure either.
    object->objectInfo = directory;
    long r = data->createObject(object, c.get(), created, object->type == MW_Object::OBJECT_CERTIFICATE, false);
    object->objectInfo.reset();
    if (r != 0) MW_FAIL(r, "Error when creating object");
    return 0;
}

long MW_CardControllerKelvanorZARN::createObject(container_ptr& c, MW_Object* object, MW_Object** created)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    KeyPlace place;
    MW_TRY(MW_LOG_CARD_CONTROLLER, keyPlace(c, place));
    if (object->type == MW_Object::OBJECT_CERTIFICATE) {
        // A certificate needs no key object: it gets the container's certificate file as its path,
        // and writeEntry does the rest.
        object->path = place.certFile;
        MW_RETURN(MW_LOG_CARD_CONTROLLER, writeEntry(c, object, place, created));
    }
    if (object->type != MW_Object::OBJECT_PRIVATE_KEY && object->type != MW_Object::OBJECT_PUBLIC_KEY)
        MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_NOT_SUPPORTED);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, importKey(c, object, place, created));
}

long MW_CardControllerKelvanorZARN::importKey(container_ptr& c, MW_Object* object, const KeyPlace& place,
                                              MW_Object** created)
{
    const bool priv = object->type == MW_Object::OBJECT_PRIVATE_KEY;
    auto* privKey = priv ? static_cast<MW_PrivKeyObject*>(object) : nullptr;
    auto* pubKey = priv ? nullptr : static_cast<MW_PubKeyObject*>(object);
    const int keyType = priv ? privKey->keyType : pubKey->keyType;
    const int curve = priv ? privKey->curve : pubKey->curve;

    const Access access = accessValues(*c);
    uint8_t k = 0;
    // Only the imported kind is probed. The search comes before the curve is checked, but neither
    // has changed the card, so a return up to here leaves nothing to remove.
    long r = prepareKeyDf(c, place, {priv}, k);
    if (r != 0) return r;
    object->path = place.keyDf;
    if (priv)
        privKey->keyReference = k;
    else
        pubKey->keyReference = k;
    MW_Card::key_type cardType = MW_Card::KEY_TYPE_RSA;
    if (keyType == MW_Object::KEY_EC && !zarn::curveKeyType(curve, cardType))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Wrong EC type");
    r = controller->select(place.keyDf, nullptr, c->applicationPath, false);
    if (r != 0) MW_FAIL(r, "Cannot select a priv key path");

    // An unchecked cast: this code depends on card being of exactly this class or derived from it,
    // because the create calls that take key components are made through it.
    auto* chip = static_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    const bool ec = keyType == MW_Object::KEY_EC;
    bool sdoCreated = false;
    Components c5;
    auto& puts = c5.puts;
    MW_APDU apdu;
    // sdoCreated is captured by reference and read when fail is called. The same helper therefore
    // deletes nothing before CREATE is sent and removes the imported half afterwards.
    auto fail = [&](long code) {
        removeCreated(c, keyType, k, priv && sdoCreated, !priv && sdoCreated);
        return code;
    };
    if (priv) {
        c5.parts.resize(5);
        static const char* const kNames[] = {"Cannot get p", "Cannot get q", "Cannot get dInv", "Cannot get dP",
                                             "Cannot get dQ"};
        // The getters an EC key does not use leave their results at 0, so the loop below can run
        // over five slots for both key types.
        long g[5] = {0, 0, 0, 0, 0};
        if (ec) {
            g[0] = privKey->get_EC_d(c5.parts[0]);
        } else {
            // The order p, q, qInv, dP, dQ must stay the same here, in kNames, in the arguments of
            // createPrivateKey and in the tags 0x92 to 0x96. A swap would store a component under
            // the wrong tag.
            g[0] = privKey->get_RSA_p(c5.parts[0]);
            g[1] = privKey->get_RSA_q(c5.parts[1]);
            g[2] = privKey->get_RSA_qInv(c5.parts[2]);
            g[3] = privKey->get_RSA_dp(c5.parts[3]);
            g[4] = privKey->get_RSA_dq(c5.parts[4]);
        }
        for (int i = 0; i < 5; ++i)
            if (g[i] != 0 || ((i == 0 || !ec) && c5.parts[i].empty())) {
                MW_ERROR("%s", ec ? "Cannot get d" : kNames[i]);
                return fail(MW_LIB_ERROR_GENERAL);
            }
        const bytes& p0 = c5.parts[0];
        int b = chip->createPrivateKey(apdu, k, access.pin, static_cast<unsigned long>(privKey->getKeySize()), cardType,
                                       p0, c5.parts[1], c5.parts[2], c5.parts[3], c5.parts[4], access.puk, access.admin,
                                       kAdminKeyAccess);
        if (b != 0) {
            MW_ERROR("Create private key APDU with error : %ld", static_cast<long>(b));
            return fail(MW_LIB_ERROR_GENERAL);
        }
        if (ec)
            puts = {{0x90, c5.parts[0]}};
        else
            puts = {{0x92, c5.parts[0]},
                    {0x93, c5.parts[1]},
                    {0x94, c5.parts[2]},
                    {0x95, c5.parts[3]},
                    {0x96, c5.parts[4]}};
    } else {
        c5.parts.resize(2);
        if (ec) {
            if (pubKey->getECPointRaw(c5.parts[0]) != 0) {
                MW_ERROR("Cannot get public key");
                return fail(MW_LIB_ERROR_GENERAL);
            }
        } else {
            if (pubKey->getModulus(c5.parts[0]) != 0 || c5.parts[0].empty()) {
                MW_ERROR("Cannot get modulus");
                return fail(MW_LIB_ERROR_GENERAL);
            }
            if (pubKey->getExponent(c5.parts[1]) != 0 || c5.parts[1].empty()) {
                MW_ERROR("Cannot get exponent");
                return fail(MW_LIB_ERROR_GENERAL);
            }
        }
        int b = chip->createPublicKey(apdu, k, access.pin, static_cast<unsigned long>(pubKey->getKeySize()), cardType,
                                      c5.parts[0], c5.parts[1], access.puk, access.admin, kAdminKeyAccess);
        if (b != 0) {
            MW_ERROR("Create public key APDU with error : %ld", static_cast<long>(b));
            return fail(MW_LIB_ERROR_GENERAL);
        }
        if (ec)
            puts = {{0x86, c5.parts[0]}};
        else
            puts = {{0x81, c5.parts[0]}, {0x82, c5.parts[1]}};
    }
    // From here on the reference may hold what this call sent.
    sdoCreated = true;
    r = send(apdu);
    // The command may carry key material, so its data is dropped right after sending; the status
    // check does not need it.
    apdu.clearData();
    if (r == 0) r = checkSW(MW_Card::OP_SDO, apdu);
    if (r != 0) {
        MW_ERROR("Error when send create %s key apdu | error: %ld", priv ? "private" : "public", r);
        return fail(r);
    }

    // The class values look like the data tags but are separate numbers: an RSA private key has
    // class 0x90 and tags 0x92 to 0x96, an EC private key class 0x92 and the single tag 0x90. The
    // outer template is 7F48 for private and 7F49 for public keys.
    const uint8_t cls = priv ? (ec ? kClassEcPrivate : kClassRsaPrivate) : (ec ? kClassEcPublic : kClassRsaPublic);
    const bytes outer = priv ? bytes{0x7F, 0x48} : bytes{0x7F, 0x49};
    if (ec && !priv) {
        // One PUT DATA with the whole point.
        std::vector<std::pair<uint8_t, const bytes*>> whole;
        // Holds pointers into puts, so puts must not be changed until the command has been built.
        for (const auto& part : puts) whole.emplace_back(part.first, &part.second);
        int b = card->putSdoData(apdu, cls, k, outer, whole);
        if (b != 0) {
            MW_ERROR("Create public key APDU - put data Q with error : %ld", static_cast<long>(b));
            return fail(MW_LIB_ERROR_GENERAL);
        }
        r = send(apdu);
        apdu.clearData();
        if (r == 0) r = checkSW(MW_Card::OP_SDO, apdu);
        if (r != 0) {
            MW_ERROR("Error when send create public key apdu - put data Q | error: %ld", r);
            return fail(r);
        }
    } else {
        // One PUT DATA per component. An RSA private key takes five of them after its CREATE, an
        // RSA public key two and an EC private key one. A failure half way leaves an incomplete
        // key object, which fail removes.
        for (auto& part : puts) {
            int b = card->putSdoData(apdu, cls, k, outer, {{part.first, &part.second}});
            if (b != 0) {
                MW_ERROR("Create key APDU - put data %02X with error : %ld", part.first, static_cast<long>(b));
                return fail(MW_LIB_ERROR_GENERAL);
            }
            r = send(apdu);
            apdu.clearData();
            if (r == 0) r = checkSW(MW_Card::OP_SDO, apdu);
            if (r != 0) {
                MW_ERROR("Error when send create key apdu - put data %02X | error: %ld", part.first, r);
                return fail(r);
            }
        }
    }
    // Without its directory entry the key object is not found by anyone: it goes too.
    r = writeEntry(c, object, place, created);
    if (r != 0) return fail(r);
    return 0;
}

// ---- generation ----

long MW_CardControllerKelvanorZARN::generateKeyPair(container_ptr c, MW_Object* privateTemplate,
                                                    MW_Object* publicTemplate, MW_Object** privateKey,
                                                    MW_Object** publicKey)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!c) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    if (!privateTemplate || privateTemplate->type != MW_Object::OBJECT_PRIVATE_KEY)
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Private key is nullptr");
    if (publicTemplate && publicTemplate->type != MW_Object::OBJECT_PUBLIC_KEY)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Public key template is not a public key");
    auto* priv = static_cast<MW_PrivKeyObject*>(privateTemplate);
    // May be null: the public template is optional. The key object is created on the card either
    // way, and without a template just the public directory entry is left out.
    auto* pub = static_cast<MW_PubKeyObject*>(publicTemplate);
    MW_Card::key_type cardType = MW_Card::KEY_TYPE_RSA;
    if (priv->keyType == MW_Object::KEY_EC && !zarn::curveKeyType(priv->curve, cardType))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Wrong EC type");
    KeyPlace place;
    MW_TRY(MW_LOG_CARD_CONTROLLER, keyPlace(c, place));
    const Access access = accessValues(*c);
    uint8_t k = 0;
    // Both kinds must be free, because the two halves of the pair share one reference and the
    // clean-up may delete both there.
    long r = prepareKeyDf(c, place, {false, true}, k);
    if (r != 0) return r;
    priv->path = place.keyDf;
    priv->keyReference = k;
    const unsigned long bits = static_cast<unsigned long>(priv->getKeySize());
    // Kept apart, so that a failure between the two CREATE commands removes the private key object
    // alone.
    bool privSent = false, pubSent = false;
    auto fail = [&](long code) {
        removeCreated(c, priv->keyType, k, privSent, pubSent);
        return code;
    };
    // One command: build, send, status; -1701 after a lost channel is sent once more.
    auto exchange = [&](MW_APDU& apdu, bool retryAfterRestore, const char* what) -> long {
        // The copy is taken before sending because send works on apdu itself and leaves the answer
        // in it; the repeat needs the command as it was built.
        MW_APDU command = apdu;
        long t = send(apdu);
        long s = t == 0 ? checkSW(MW_Card::OP_SDO, apdu) : t;
        if (retryAfterRestore && s == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) {
            long rs = controller->restoreSecureConnection();
            // Returns from the lambda, not from generateKeyPair. The code arrives in r at the call
            // site and goes through fail like any other error.
            if (rs != 0) MW_FAIL(rs, "Cannot restore the secure connection | %ld", rs);
            apdu = command;
            t = send(apdu);
            s = t == 0 ? checkSW(MW_Card::OP_SDO, apdu) : t;
        }
        if (s != 0) MW_ERROR("Error when send %s | error: %ld", what, s);
        return s;
    };

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Create priate key object.");
    MW_APDU apdu;
    int b = card->createPrivateKey(apdu, k, access.pin, bits, cardType, access.puk, access.admin, kAdminKeyAccess);
    // Returns directly and not through fail, since nothing has been sent to the card yet.
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create private key APDU with error : %ld", static_cast<long>(b));
    // Set ahead of the exchange, for the same reason as in importKey: a lost answer does not prove
    // that the card did nothing.
    privSent = true;
    r = exchange(apdu, false, "create private key apdu");
    if (r != 0) return fail(r);

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Create public key object.");
    b = card->createPublicKey(apdu, k, access.pin, bits, cardType, access.puk, access.admin, 0);
    if (b != 0) {
        MW_ERROR("Create public key APDU with error : %ld", static_cast<long>(b));
        return fail(MW_LIB_ERROR_GENERAL);
    }
    pubSent = true;
    r = exchange(apdu, false, "create public key apdu");
    if (r != 0) return fail(r);

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Generate key pair.");
    b = card->generateKeyPair(apdu, k, cardType, bits);
    if (b != 0) {
        MW_ERROR("Generate key pair APDU with error : %ld", static_cast<long>(b));
        return fail(MW_LIB_ERROR_GENERAL);
    }
    // The one exchange that may be repeated after the channel is restored; the others report that
    // status as a failure at once.
    r = exchange(apdu, true, "generate key pair  apdu");
    if (r != 0) return fail(r);

    MW_INFO(MW_LOG_CARD_CONTROLLER, "Get public key.");
    b = card->getPublicKey(apdu, k, cardType);
    if (b != 0) {
        MW_ERROR("Get public key APDU with error : %ld", static_cast<long>(b));
        return fail(MW_LIB_ERROR_GENERAL);
    }
    r = exchange(apdu, false, "get public key apdu");
    if (r != 0) return fail(r);

    // Reads the public key out of the answer that the last exchange left in apdu, so no other
    // command may use apdu in between.
    const bytes der = priv->keyType == MW_Object::KEY_EC ? MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(apdu)
                                                         : MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(apdu);
    // A pair nobody named is named by its public key: its entries are found by it.
    if (priv->id.empty()) priv->id = MW_PubKeyObject::derivedIdOf(der, priv->keyType);
    // Still empty means that no id could be derived from the card's answer. The pair is removed,
    // because its entries could not be found again.
    if (priv->id.empty()) {
        MW_ERROR("The generated public key cannot be used");
        return fail(MW_LIB_ERROR_GENERAL);
    }
    if (pub) {
        if (pub != static_cast<MW_Object*>(priv)) pub->path = priv->path;
        // Both halves carry the same reference; keyNamedElsewhere later recognises the pair by
        // this number together with the path.
        pub->keyReference = k;
        pub->id = priv->id;
        if (pub->setPublicKeyFromRAW(der) != 0) {
            MW_ERROR("The generated public key cannot be used");
            return fail(MW_LIB_ERROR_GENERAL);
        }
    }

    // The entries come last, when both key objects are complete, so an earlier failure never
    // leaves an entry that names a missing key.
    r = writeEntry(c, priv, place, privateKey);
    if (r != 0) return fail(r);
    if (!pub) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    r = writeEntry(c, pub, place, publicKey);
    if (r != 0) {
        // The key objects are about to be removed, so the private entry already written has to go
        // as well. The caller's pointer is then cleared, as it would refer to a deleted object.
        if (privateKey && *privateKey) data->deleteObject(*privateKey, true);
        if (privateKey) *privateKey = nullptr;
        return fail(r);
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

// ---- deletion ----

namespace {

// The card's entries in the shared cache (and the local store) are stale once the
// card changes.
void clearSharedState(MW_Controller* controller, MW_CardController* self)
{
    if (!mwshared::isDisable()) mwshared::clear(controller->getCacheId());
    if (!MW_LocalStorage::isDisable() && self->supportLocalStorage()) {
        bytes serial;
        // The local store is keyed by serial number. If the number cannot be read, the store is
        // left as it is and the operation goes on.
        if (controller->getSerialNumber(serial) == 0) MW_LocalStorage::clear(std::string(serial.begin(), serial.end()));
    }
}

}  // namespace

long MW_CardControllerKelvanorZARN::deleteObject(container_ptr& c, MW_Object* object, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    clearSharedState(controller, this);
    // The data layer may destroy the object: everything needed later is copied.
    const int type = object->type;
    const bytes path = object->path;
    const bool priv = type == MW_Object::OBJECT_PRIVATE_KEY;
    const bool pub = type == MW_Object::OBJECT_PUBLIC_KEY;
    // Other object types get reference 0 and key type 0. These values are not used, because such
    // an object leaves the method before the key objects are touched.
    const uint8_t reference = priv  ? static_cast<MW_PrivKeyObject*>(object)->keyReference
                              : pub ? static_cast<MW_PubKeyObject*>(object)->keyReference
                                    : 0;
    const int keyType = priv  ? static_cast<MW_PrivKeyObject*>(object)->keyType
                        : pub ? static_cast<MW_PubKeyObject*>(object)->keyType
                              : 0;
    MW_TRY(MW_LOG_CARD_CONTROLLER, ensureChannel());
    // The entry goes first: if the key deletion then fails, what is left is a key object without a
    // name and not an entry pointing to a missing key.
    const long entry = data->deleteObject(object, type == MW_Object::OBJECT_CERTIFICATE);
    // Once the entry is gone the container must not keep the object, whatever
    // happens to the key objects below (on success MW_Controller drops it).
    auto finish = [&](long code) {
        if (entry == 0 && code != 0) c->deleteObject(object);
        return code;
    };
    // For certificates and other types the entry is all there is to delete.
    if (!priv && !pub) MW_RETURN(MW_LOG_CARD_CONTROLLER, entry);
    // Force matters for private keys only. With a failed entry deletion, a public key stops here
    // in either case, and a private key goes on when force is set.
    if (entry != 0 && (pub || !force)) MW_RETURN(MW_LOG_CARD_CONTROLLER, entry);
    // The pair's public key object stays on the card while an entry of the other half
    // names it: a public key whose private key went is still read from the card (its
    // point, its curve), and a private key keeps the public key it was made with. The
    // last half to go takes the public key object with it.
    std::vector<bool> toDelete;  // the kinds of key object: private (true), public (false)
    if (priv) toDelete.push_back(true);
    // Deleting a private key while its public entry exists removes the private object only.
    // Deleting that public key afterwards finds no private entry and removes the public object.
    // Taken the other way round, the public key's deletion leaves both objects, and the private
    // key's then removes both.
    if (!keyNamedElsewhere(c, object, pub, reference, path)) toDelete.push_back(false);
    if (toDelete.empty()) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    long r = controller->select(path, nullptr, c->applicationPath, false);
    if (r != 0) {
        MW_ERROR("Error when selecting key path");
        MW_RETURN(MW_LOG_CARD_CONTROLLER, finish(r));
    }
    for (bool isPrivate : toDelete) {
        r = deleteSdo(reference, keyType, isPrivate, "Error in create delete object command",
                      "Error when send delete object command", "Cannot delete object");
        // An object that was already missing does not stop the loop. On a real error after the
        // private key went, the public key object stays, and the caller receives the code.
        if (r != 0 && r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) MW_RETURN(MW_LOG_CARD_CONTROLLER, finish(r));
    }
    // A forced deletion removes the key objects even when the entry stayed; the entry's
    // failure is still the caller's to know (the object then stays listed).
    if (entry != 0) MW_FAIL(entry, "The key objects are deleted, the directory entry is not | %ld", entry);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

bool MW_CardControllerKelvanorZARN::keyNamedElsewhere(container_ptr& c, const MW_Object* gone, bool goneIsPublic,
                                                      uint8_t reference, const bytes& path)
{
    std::vector<MW_Object*> others;
    // A public key that goes looks for a private key of the pair, a private key for a
    // public key: the same key object (reference) in the same key DF.
    if (goneIsPublic)
        c->getPrivateKeys(others);
    else
        c->getPubKeys(others);
    return std::any_of(others.begin(), others.end(), [&](const MW_Object* o) {
        // The identity test has to come before o->path is read: gone may already have been
        // destroyed by the data layer. It is only compared as a pointer here and not read.
        if (!o || o == gone || o->path != path) return false;
        const uint8_t ref = goneIsPublic ? static_cast<const MW_PrivKeyObject*>(o)->keyReference
                                         : static_cast<const MW_PubKeyObject*>(o)->keyReference;
        return ref == reference;
    });
}

long MW_CardControllerKelvanorZARN::initContainer(container_ptr& c, bytes)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    clearSharedState(controller, this);
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    MW_DataPKCS15::app_info* app = nullptr;
    // Blanking relies on the directory bookkeeping of the PKCS#15 data layer, so another kind of
    // data layer ends here, before the card is changed.
    if (!pkcs15 || pkcs15->findAppInfo(c.get(), &app) != 0 || !app) MW_FAIL(MW_LIB_ERROR_GENERAL, "App not found");
    MW_TRY(MW_LOG_CARD_CONTROLLER, ensureChannel());
    // A separate list of pointers, so that removing objects from the container at the end does not
    // disturb the loops over it.
    std::vector<MW_Object*> objects;
    c->getObjects(objects);
    long result = 0;
    // Objects whose directory entry is gone from the card.
    std::vector<MW_Object*> blanked;
    // Overwrites a range of a file with zeros. Failures are stored in result, so a caller may
    // ignore the return value and the reset still reports them.
    auto blank = [&](const bytes& file, unsigned long offset, unsigned long length) -> bool {
        unsigned long size = 0;
        long r = controller->select(file, &size, c->applicationPath, false);
        if (r != 0) {
            MW_ERROR("Select file failed: %ld", r);
            result = r;
            return false;
        }
        // A length of 0 means as many zeros as the file is long, using the size that select
        // returned. An entry at index 64 with length 48 gets 48 zeros from offset 64; the
        // certificate file is passed with 0 and 0 and is cleared whole.
        bytes zeros(length ? length : size, 0x00);
        r = controller->update(zeros, c->applicationPath, file, offset, false, true);
        if (r != 0) {
            MW_ERROR("Update file failed: %ld", r);
            result = r;
            return false;
        }
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Update file success");
        return true;
    };
    for (MW_Object* o : objects) {
        if (!o || (o->type != MW_Object::OBJECT_PRIVATE_KEY && o->type != MW_Object::OBJECT_PUBLIC_KEY &&
                   o->type != MW_Object::OBJECT_CERTIFICATE))
            continue;
        MW_DataPKCS15::object_info* directory = nullptr;
        // An object without a directory record has nothing to blank. It is not added to blanked,
        // so it leaves the container only if the whole reset succeeds.
        if (pkcs15->findObjectInfo(o, nullptr, &directory) != 0 || !directory) continue;
        // A failed entry does not stop the loop; the reset clears as much as it can and remembers
        // the error.
        if (blank(directory->path, directory->index, directory->length)) blanked.push_back(o);
    }
    KeyPlace place;
    long p = keyPlace(c, place);
    if (p == 0) {
        blank(place.certFile, 0, 0);
        long r = controller->select(place.keyDf, nullptr, c->applicationPath, false);
        if (r != 0) {
            // The keys stay on the card: the reset did not happen.
            MW_ERROR("Cannot select the key DF | %ld", r);
            result = r;
        } else {
            struct Sdo {
                int keyType;
                bool priv;
                const char* name;
            };
            static const Sdo kSdos[] = {{MW_Object::KEY_RSA, true, "RSA private key"},
                                        {MW_Object::KEY_RSA, false, "RSA public key"},
                                        {MW_Object::KEY_EC, true, "EC private key"},
                                        {MW_Object::KEY_EC, false, "EC public key"}};
            // Deletes by the references of the profile and not by the objects listed in the
            // container, so key objects without a directory entry are removed too. Two references
            // in the description mean eight delete commands, four kinds for each.
            for (int index : place.description->keys) {
                for (const Sdo& s : kSdos) {
                    const std::string build = std::string("Error in create apdu for delete ") + s.name;
                    const std::string sent = std::string("Error in send apdu for delete ") + s.name;
                    const std::string status = std::string("Delete ") + s.name + " failed";
                    long d = deleteSdo(static_cast<uint8_t>(index & 0xFF), s.keyType, s.priv, build.c_str(),
                                       sent.c_str(), status.c_str());
                    // Most of the four kinds are normally absent at a reference, so "not found" is
                    // no failure. Other errors are kept while the loop goes on with the remaining
                    // objects.
                    if (d != 0 && d != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) result = d;
                }
            }
        }
    }
    // The entries that are gone from the card leave the data layer and the container,
    // also after a partial failure; the others stay for a later attempt.
    for (MW_Object* o : result == 0 && p == 0 ? objects : blanked) {
        if (!o || (o->type != MW_Object::OBJECT_PRIVATE_KEY && o->type != MW_Object::OBJECT_PUBLIC_KEY &&
                   o->type != MW_Object::OBJECT_CERTIFICATE))
            continue;
        // The container lets go of an object only after the data layer has dropped its record, so
        // the two do not disagree about what is still there.
        if (pkcs15->deleteObjectFromAppInfo(o) == 0) c->deleteObject(o);
    }
    // A missing key place takes precedence over errors from blanking. By then the directory
    // entries have been processed, but the certificate file and the key objects have not been
    // touched.
    if (p != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, p);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, result);
}
