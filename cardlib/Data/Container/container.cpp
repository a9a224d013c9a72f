/*
 * Keeps the list of card objects that belong to one PIN and answers questions about it. Objects
 * come in through addObject, which admits those whose authId equals the container's, so authId has
 * to be set first. The queries walk the list in insertion order and pick by type, or by type and
 * identifier with the help of objectId. They hand out raw pointers and transfer no ownership. The
 * rest reads the retry counters and finds the container of a PUK or an admin PIN by its reference.
 */
#include "Data/Container/container.h"

#include <algorithm>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"

MW_TRACE_SOURCE("Data/Container/container", MW_ErrorDomain::Library);

MW_Container::~MW_Container() = default;

// Duplicates are not checked: an object added twice is listed twice, and one deleteObject takes
// out the first entry. An object without a shared owner must leave the list before its owner
// destroys it, because the queries dereference the entries.
long MW_Container::addObject(MW_Object* object)
{
    MW_CALL(MW_LOG_CONTAINER | MW_LOG_DETAIL);
    // Objects of other PINs are refused quietly: addObjects offers every object
    // of the application to every container.
    if (!object || object->authId != authId) return MW_LIB_ERROR_INVALID_PARAMETER;
    std::shared_ptr<MW_Object> shared = object->weak_from_this().lock();
    // Without a shared owner the entry only points at the caller's object.
    if (!shared) shared = std::shared_ptr<MW_Object>(std::shared_ptr<MW_Object>(), object);
    objects.push_back(std::move(shared));
    MW_RETURN(MW_LOG_CONTAINER | MW_LOG_DETAIL, MW_LIB_SUCCESS);
}

long MW_Container::addObjects(std::vector<MW_Object*> list)
{
    // A refusal neither stops the loop nor reaches the caller: of five objects, two with a
    // matching authId, two are listed and the result is still success.
    for (MW_Object* object : list) addObject(object);
    return MW_LIB_SUCCESS;
}

// Matches by address, not by content. Erasing gives up the container's share, so the object is
// destroyed here when nobody else holds one.
long MW_Container::deleteObject(MW_Object* object)
{
    auto it = std::find_if(objects.begin(), objects.end(),
                           [object](const std::shared_ptr<MW_Object>& o) { return o.get() == object; });
    if (it == objects.end()) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object not found");
    }
    objects.erase(it);
    return MW_LIB_SUCCESS;
}

bool MW_Container::isObject(MW_Object* object) const
{
    return object && std::any_of(objects.begin(), objects.end(),
                                 [object](const std::shared_ptr<MW_Object>& o) { return o.get() == object; });
}

void MW_Container::getObjects(std::vector<MW_Object*>& out) const
{
    out.clear();
    for (const auto& o : objects) out.push_back(o.get());
}

void MW_Container::getCerts(std::vector<MW_Object*>& out) const
{
    for (const auto& o : objects)
        if (o->type == MW_Object::OBJECT_CERTIFICATE) out.push_back(o.get());
}

void MW_Container::getPrivateKeys(std::vector<MW_Object*>& out) const
{
    for (const auto& o : objects)
        if (o->type == MW_Object::OBJECT_PRIVATE_KEY) out.push_back(o.get());
}

void MW_Container::getPubKeys(std::vector<MW_Object*>& out) const
{
    for (const auto& o : objects)
        if (o->type == MW_Object::OBJECT_PUBLIC_KEY) out.push_back(o.get());
}

MW_Object* MW_Container::getPrivateKey() const
{
    for (const auto& o : objects)
        if (o->type == MW_Object::OBJECT_PRIVATE_KEY) return o.get();
    MW_INFO(MW_LOG_CONTAINER, "Not found priv key");
    return nullptr;
}

const bytes* MW_Container::objectId(const MW_Object* object)
{
    if (!object) return nullptr;
    // The casts rely on type naming the real class of the object. The result points into the
    // object and is valid no longer than it.
    switch (object->type) {
        case MW_Object::OBJECT_PRIVATE_KEY: return &static_cast<const MW_PrivKeyObject*>(object)->id;
        case MW_Object::OBJECT_PUBLIC_KEY: return &static_cast<const MW_PubKeyObject*>(object)->id;
        case MW_Object::OBJECT_CERTIFICATE: return &static_cast<const MW_CertObject*>(object)->id;
        default: return nullptr;
    }
}

MW_Object* MW_Container::getPrivateKeyByGUID(const bytes& guid) const
{
    // An empty GUID would equal the id of a key that has none, so it is refused before the search.
    if (guid.empty()) {
        MW_INFO(MW_LOG_CONTAINER, "GUID is empty");
        return nullptr;
    }
    // The type test must come first: for a private key objectId is never null, so its result can
    // be dereferenced.
    for (const auto& o : objects)
        if (o->type == MW_Object::OBJECT_PRIVATE_KEY && *objectId(o.get()) == guid) return o.get();
    MW_INFO(MW_LOG_CONTAINER, "Not found priv key");
    return nullptr;
}

void MW_Container::related(std::vector<MW_Object*>& out, MW_Object* reference, int referenceType, int wantedType) const
{
    // A reference that is null or of another type leaves refId null, and then nothing is filtered
    // by identifier. With keys 01 and 02 in the list, a certificate with id 01 yields the first
    // key, while a null certificate yields both. wantedType must be a key or certificate type,
    // since objectId gives null for others.
    const bytes* refId = (reference && reference->type == referenceType) ? objectId(reference) : nullptr;
    for (const auto& o : objects) {
        if (o->type != wantedType) continue;
        if (!refId || *objectId(o.get()) == *refId) out.push_back(o.get());
    }
}

void MW_Container::getPrivateKeyRelatedWithCert(std::vector<MW_Object*>& out, MW_Object* cert) const
{
    related(out, cert, MW_Object::OBJECT_CERTIFICATE, MW_Object::OBJECT_PRIVATE_KEY);
}

void MW_Container::getPrivateKeyRelatedWithPubKey(std::vector<MW_Object*>& out, MW_Object* pubKey) const
{
    related(out, pubKey, MW_Object::OBJECT_PUBLIC_KEY, MW_Object::OBJECT_PRIVATE_KEY);
}

void MW_Container::getPubKeyRelatedWithCert(std::vector<MW_Object*>& out, MW_Object* cert) const
{
    related(out, cert, MW_Object::OBJECT_CERTIFICATE, MW_Object::OBJECT_PUBLIC_KEY);
}

void MW_Container::getPubKeyRelatedWithPrivKey(std::vector<MW_Object*>& out, MW_Object* privKey) const
{
    related(out, privKey, MW_Object::OBJECT_PRIVATE_KEY, MW_Object::OBJECT_PUBLIC_KEY);
}

void MW_Container::getCertsRelatedWithPubKey(std::vector<MW_Object*>& out, MW_Object* pubKey) const
{
    related(out, pubKey, MW_Object::OBJECT_PUBLIC_KEY, MW_Object::OBJECT_CERTIFICATE);
}

void MW_Container::getCertsRelatedWithPrivKey(std::vector<MW_Object*>& out, MW_Object* privKey) const
{
    related(out, privKey, MW_Object::OBJECT_PRIVATE_KEY, MW_Object::OBJECT_CERTIFICATE);
}

void MW_Container::clearObjectList()
{
    objects.clear();
}

void MW_Container::addMechanism(std::shared_ptr<mechanism_info> mechanism)
{
    mechanisms.push_back(std::move(mechanism));
}

void MW_Container::clearMechanism()
{
    mechanisms.clear();
}

std::vector<std::shared_ptr<MW_Container::mechanism_info>> MW_Container::getSupportedMechanism() const
{
    return mechanisms;
}

long MW_Container::getTriesLeft(bool pukTries) const
{
    if (!pin) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Pin is nullptr");
    }
    if (pukTries) {
        if (!puk) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Puk is nullptr");
        }
        return static_cast<long>(puk->triesLeft);
    }
    // The mask 0x2C0 is 0x200 + 0x80 + 0x40, so either FLAG_NOT_ACTIVATED_SARV or
    // FLAG_NOT_ACTIVATED_ZARN is enough. With flags 0x44 and a nonzero transportReference the
    // transport counter is returned; with flags 0x04, or with reference 0, the ordinary one.
    if ((flags & 0x2C0) && pin->transportReference != 0) return static_cast<long>(pin->transportTriesLeft);
    return static_cast<long>(pin->triesLeft);
}

namespace {
void findByReference(const MW_Container::pin_record* record, const std::vector<std::shared_ptr<MW_Container>>& all,
                     std::shared_ptr<MW_Container>& out)
{
    // Cleared first, so a null record or a search without a match leaves out empty.
    out.reset();
    if (!record) return;
    for (const auto& c : all) {
        if (c && c->pin && c->pin->reference == record->reference) {
            out = c;
            return;
        }
    }
}
}  // namespace

// self and all are taken by value, which keeps the containers alive while out is reset, even if
// out was the caller's last handle to one of them.
void MW_Container::findPUKContainer(std::shared_ptr<MW_Container> self, std::vector<std::shared_ptr<MW_Container>> all,
                                    std::shared_ptr<MW_Container>& out)
{
    findByReference(self ? self->puk : nullptr, all, out);
}

void MW_Container::findAdminPINContainer(std::shared_ptr<MW_Container> self,
                                         std::vector<std::shared_ptr<MW_Container>> all,
                                         std::shared_ptr<MW_Container>& out)
{
    findByReference(self ? self->adminPin : nullptr, all, out);
}
