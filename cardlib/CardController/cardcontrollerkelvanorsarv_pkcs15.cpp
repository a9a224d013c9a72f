// The KELVANOR_SARV card's fixed PKCS#15 layout: the application record built
// from known file identifiers, one container per PIN entry of the AODF, their
// rules from the PIN Complexity file, and the PIN and activation states.
#include <openssl/crypto.h>

#include <algorithm>

#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/asn1util.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Data/datapkcs15.h"
#include "asn1.h"
#include "commonstr.h"
#include "logger.h"

// Builds containers for the card from file identifiers fixed in the code, then keeps their PIN and
// activation flags current. A full reading starts in getContainers, which has getPKCS15 decode the
// token data, the PIN entries and the object directories, spread PIN identifiers over keys and
// certificates, and create a container for each PIN. Both the reading and the later status pass
// take the transport marker from the PIN Complexity file through readLayoutFile. The application
// record ends up in the shared PKCS#15 data object, while containers and PIN entries stay linked
// through the PIN records. Order matters: key references come from paths before these are
// overwritten or cleared, and identifiers are spread before objects without one are dropped.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

// A macro because it must return from the calling method and pass that method's own name and line
// to checkBase.
#define CHECK_BASE()                                    \
    do {                                                \
        long base_ = checkBase(__FUNCTION__, __LINE__); \
        if (base_) return base_;                        \
    } while (0)

using bytes = std::vector<uint8_t>;
using Item = MW_ASN1::item;

namespace {

const bytes kTokenInfo = {0x50, 0x32};
const bytes kOdf = {0x50, 0x31};
const bytes kAodf = {0x70, 0x01};
const bytes kPinComplexity = {0xDC, 0x00};

// One row of the fixed directory table; getPKCS15 copies each row into an object_info, which
// parseObjects then works from.
struct Directory {
    bytes path;
    unsigned long length;
    int type;
};
const Directory kDirectories[] = {
    {{0x70, 0x01}, 0, MW_DataPKCS15::DIRECTORY_AUTH_OBJECTS},
    {{0x70, 0x02}, 2000, MW_DataPKCS15::DIRECTORY_PRIVATE_KEYS},
    {{0x70, 0x04}, 1500, MW_DataPKCS15::DIRECTORY_PUBLIC_KEYS},
    {{0x70, 0x05}, 3000, MW_DataPKCS15::DIRECTORY_CERTIFICATES},
    {{0x70, 0x06}, 1500, MW_DataPKCS15::DIRECTORY_DATA_OBJECTS},
};

// Positions in the PIN Complexity file's lists.
constexpr size_t kStateMaxTries = 1;
// Zero-based, and the same position that clearTransportMarker rewrites when the PIN is first
// changed. The two must stay equal, or the flag would be read from one element and cleared in
// another.
constexpr size_t kStateTransport = 3;
constexpr size_t kRuleHistoryDepth = 10;
// Stricter than reading the marker needs: position 3 exists from four elements on, but isActive
// refuses a list with fewer than five.
constexpr size_t kStateListMinimum = 5;

unsigned long number(const Item& i)
{
    return byte2ULong(i.value, true, 0);
}

// A path without a match leaves the result empty, so callers check the size before they index into
// it.
std::vector<Item> all(const std::vector<Item>& items, const bytes& path)
{
    std::vector<Item> out;
    MW_ASN1::getData(items, path, out);
    return out;
}

using mwdata::all;
using mwdata::first;

// The PKCS#15 identifier of a key or certificate.
bytes* objectId(MW_Object* o)
{
    // The casts rely on the type field matching the real class. Other types give nullptr, so
    // callers check the type before they dereference the result.
    switch (o->type) {
        case MW_Object::OBJECT_PRIVATE_KEY: return &static_cast<MW_PrivKeyObject*>(o)->id;
        case MW_Object::OBJECT_PUBLIC_KEY: return &static_cast<MW_PubKeyObject*>(o)->id;
        case MW_Object::OBJECT_CERTIFICATE: return &static_cast<MW_CertObject*>(o)->id;
        default: return nullptr;
    }
}

// Returns a pointer into the object so that the caller can change the reference in place. Unlike
// objectId it covers Diffie-Hellman objects and leaves out certificates.
uint8_t* keyReference(MW_Object* o)
{
    if (o->type == MW_Object::OBJECT_PRIVATE_KEY) return &static_cast<MW_PrivKeyObject*>(o)->keyReference;
    if (o->type == MW_Object::OBJECT_PUBLIC_KEY) return &static_cast<MW_PubKeyObject*>(o)->keyReference;
    if (o->type == MW_Object::OBJECT_DIFFIE_HELLMAN) return &static_cast<MW_DiffieHellmanObject*>(o)->keyReference;
    return nullptr;
}

// A key addressed by its path gets the path's last byte as reference.
void referenceFromPath(MW_Object* o)
{
    // Zero counts as "no reference yet", so one already set is kept. With reference 0 and a path
    // ending in 0x81 the reference becomes 0x81; an empty path changes nothing.
    uint8_t* ref = keyReference(o);
    if (ref && *ref == 0 && !o->path.empty()) *ref = o->path.back();
}

// Fills a PIN record's rules from the PIN Complexity file; a list too short leaves
// the defaults.
void applyComplexity(const std::vector<Item>& file, uint8_t tag, MW_Container& c)
{
    // The tag picks the list: 0xA5 for the unblocking PIN, 0xA4 for the others. The state integers
    // lie directly under it, the rule integers one sequence deeper.
    std::vector<Item> state = all(file, {0x30, tag, 0x02});
    std::vector<Item> rules = all(file, {0x30, tag, 0x30, 0x02});
    // Each value has its own size check, so a list of three elements still gives the tries but
    // leaves the activation flag as it was.
    if (state.size() > kStateMaxTries) c.pin->maxTries = static_cast<int64_t>(number(state[kStateMaxTries]));
    // The flag is set and cleared here, so it follows the card in both directions. updatePINinfo
    // looks at this flag to decide whether the marker must be cleared after a PIN change.
    if (state.size() > kStateTransport) {
        if (number(state[kStateTransport]) == 1)
            c.flags |= MW_Container::FLAG_NOT_ACTIVATED_SARV;
        else
            c.flags &= ~static_cast<uint64_t>(MW_Container::FLAG_NOT_ACTIVATED_SARV);
    }
    // Needs at least eleven rules. The depth drives the reuse check and the history update; both
    // skip the history file when it is zero or negative, so a default that is not positive turns
    // them off.
    if (rules.size() > kRuleHistoryDepth) {
        c.pin->historyDepth = static_cast<int32_t>(number(rules[kRuleHistoryDepth]) & 0xFFFFFFFFu);
    }
}

// A signing mechanism of the card (no encryption, deciphering or derivation).
std::shared_ptr<MW_Container::mechanism_info> signing(uint64_t keyTypes, uint64_t minSize, uint64_t maxSize,
                                                      uint64_t paddings)
{
    auto m = std::make_shared<MW_Container::mechanism_info>();
    m->keyTypes = keyTypes;
    m->minKeySize = minSize;
    m->maxKeySize = maxSize;
    // 0x3B has bits 0, 1, 3, 4 and 5 set, one for each of the five formats; bit 2 stays clear.
    m->hashFormats = 0x3B;  // none, SHA-1, SHA-256, SHA-384, SHA-512
    m->paddings = paddings;
    m->sign = m->verify = m->generateKeyPair = true;
    return m;
}

void addMechanisms(MW_Container& c)
{
    c.addMechanism(signing(0x001, 1024, 2048, 7));  // RSA: none, PKCS#1 v1.5, PSS
    // 0x3FE sets bits 1 to 9, which makes nine key types, and bit 0 belongs to the RSA entry
    // above, so the two mechanisms do not overlap. The size range spans the whole group, not each
    // curve.
    c.addMechanism(signing(0x3FE, 224, 521, 1));    // the nine named curves
}

}  // namespace

// Reads and decodes one layout file. Both kinds of failure return an error, so undecodable tells
// them apart: it is true only when the file was read but could not be decoded. Callers test it
// first to log the right message.
long MW_CardControllerKelvanorSarv::readLayoutFile(const bytes& aid, const bytes& fid, std::vector<Item>& items,
                                                   bool& undecodable)
{
    undecodable = false;
    bytes content;
    // The PIN Complexity file holds PIN state and must bypass the caches, so it takes the
    // readPinFile route; other layout files may come from the cache.
    long r = fid == kPinComplexity
                 ? readPinFile(aid, fid, content)
                 : controller->read(content, aid, fid, 0, 0, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) {
        // A failed read may have filled part of the buffer, so it is wiped on this way out too.
        OPENSSL_cleanse(content.data(), content.size());
        return r;
    }
    const int p = MW_ASN1::deserialize(items, content, true);
    // Wiped before the decoding result is checked, so success and failure both pass through here.
    OPENSSL_cleanse(content.data(), content.size());
    if (p != 0) {
        undecodable = true;
        return MW_LIB_ERROR_GENERAL;
    }
    return 0;
}

long MW_CardControllerKelvanorSarv::getPKCS15(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    // The cast gives nullptr both when data is null and when it is another kind of data object, so
    // one check covers both.
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    if (!pkcs15) MW_FAIL(MW_LIB_ERROR_GENERAL, "Data is nullptr");

    auto app = std::make_unique<MW_DataPKCS15::app_info>();
    app->label = "Generic PKI";
    app->aid = app->path = generic_aid;
    app->odfPath = kOdf;
    app->tokenInfo.path = kTokenInfo;

    // TokenInfo.
    std::vector<Item> token;
    {
        bytes content;
        long r = controller->read(content, generic_aid, kTokenInfo, 0, 0, nullptr, true, true,
                                  MW_Controller::READ_MODE_CACHE, {});
        if (r != 0) MW_FAIL(r, "Error when reading tokenInfo");
        int p = MW_ASN1::deserialize(token, content, true);
        if (p != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file content | %ld", static_cast<long>(p));
    }
    app->tokenInfo.version = first(token, {0x30, 0x02}).value;
    // The result is not checked; what counts is whether serialNumber is filled afterwards. If it
    // is still empty, the next line falls back to the serial number in TokenInfo.
    if (serialNumber.empty()) getSerialNumberCard();
    app->tokenInfo.serialNumber = serialNumber.empty() ? first(token, {0x30, 0x04}).value : serialNumber;
    app->tokenInfo.manufacturerId = first(token, {0x30, 0x0C}).value;
    app->tokenInfo.label = MW_CommonStr::byte2Str(first(token, {0x30, 0x80}).value);
    app->tokenInfo.tokenFlags = first(token, {0x30, 0x03}).value;
    app->tokenInfo.lastUpdate = first(token, {0x30, 0xA5}).value;

    // AODF: one PIN entry per top-level element.
    std::vector<Item> aodf;
    bool undecodable = false;
    long r = 0;
    r = readLayoutFile(generic_aid, kAodf, aodf, undecodable);
    if (undecodable) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %ld", r);
    if (r != 0) MW_FAIL(r, "Error when read auth object info");
    for (const Item& entry : aodf) {
        std::vector<Item> seqs = all(entry, {0x30, 0x30});
        // The first inner sequence supplies the label and the second the authentication
        // identifier, so both must exist. One malformed entry ends the whole reading.
        if (seqs.size() < 2) MW_FAIL(MW_LIB_ERROR_GENERAL, "ASN1 error");
        auto pin = std::make_unique<MW_DataPKCS15::pin_info>();
        pin->label = MW_CommonStr::byte2Str(first(seqs[0], {0x30, 0x0C}).value);
        pin->authId = first(seqs[1], {0x30, 0x04}).value;
        const uint8_t top = 0x30;
        pin->flags = MW_DataPKCS15::parsePinFlags(first(entry, {top, 0xA1, 0x30, 0x03}).value);
        std::vector<Item> ints = all(entry, {top, 0xA1, 0x30, 0x02});
        // PinAttributes without lengths: the entry cannot be used.
        if (ints.empty()) MW_FAIL(MW_LIB_ERROR_GENERAL, "ASN1 error");
        // The integers are minimum, stored and maximum length, with the maximum taken from the
        // end. {4, 8, 12} gives 4, 8 and 12; {4, 8} gives minimum 4, stored 0 and maximum 8; a
        // single {6} is both minimum and maximum. Only the low byte of each is kept.
        pin->minLength = number(ints.front()) & 0xFF;
        pin->storedLength = ints.size() >= 3 ? (number(ints[1]) & 0xFF) : 0;
        pin->maxLength = number(ints.back()) & 0xFF;
        bytes pad = first(entry, {top, 0xA1, 0x30, 0x04}).value;
        pin->padChar = pad.empty() ? 0 : pad[0];
        pin->reference = static_cast<uint8_t>(number(first(entry, {top, 0xA1, 0x30, 0x80})) & 0xFF);
        bytes when = first(entry, {top, 0xA1, 0x30, 0x18}).value;
        // Requires fourteen leading digits, year to seconds; anything after them, such as a time
        // zone letter, is ignored. The test also protects the digits helper, which neither checks
        // characters nor bounds. A value that fails it leaves lastChange at its default.
        if (when.size() > 13 &&
            std::all_of(when.begin(), when.begin() + 14, [](uint8_t ch) { return ch >= '0' && ch <= '9'; })) {
            auto digits = [&](size_t from, size_t n) {
                int v = 0;
                // Builds the number digit by digit: '2', '0', '3', '0' runs through 2, 20, 203 and
                // ends at 2030.
                for (size_t i = from; i < from + n; ++i) v = v * 10 + (when[i] - '0');
                return v;
            };
            pin->lastChange = {digits(0, 4), digits(4, 2), digits(6, 2), digits(8, 2), digits(10, 2), digits(12, 2)};
        }
        pin->directoryPath = kAodf;
        app->pins.push_back(std::move(pin));
    }

    for (const Directory& d : kDirectories) {
        auto info = std::make_shared<MW_DataPKCS15::object_info>();
        info->path = d.path;
        info->index = 0;
        info->length = d.length;
        info->type = d.type;
        app->directories.push_back(info);
    }
    r = pkcs15->parseObjects(app.get());
    if (r != 0) MW_FAIL(r, "Error when parse object");

    std::vector<MW_Object*> objects = pkcs15->getAllObjects(app.get());
    MW_DiffieHellmanObject* domain = nullptr;
    for (MW_Object* o : objects) {
        if (o->type == MW_Object::OBJECT_DIFFIE_HELLMAN) {
            // Must come before the path is replaced below, or the reference would be taken from
            // the last byte of generic_aid.
            referenceFromPath(o);
            // Gives the domain object an owner, so that the pass removing objects with an empty
            // authId does not take it out.
            o->authId = generic_aid;
            o->path = generic_aid;
            domain = static_cast<MW_DiffieHellmanObject*>(o);
        } else if (o->type == MW_Object::OBJECT_PRIVATE_KEY || o->type == MW_Object::OBJECT_PUBLIC_KEY) {
            const bool priv = o->type == MW_Object::OBJECT_PRIVATE_KEY;
            if (priv) referenceFromPath(o);
            // The type check above guarantees a non-null result, and the target test below does
            // the same for the other object.
            const bytes id = *objectId(o);
            for (MW_Object* other : objects) {
                const bool target = other->type == MW_Object::OBJECT_CERTIFICATE ||
                                    (priv && other->type == MW_Object::OBJECT_PUBLIC_KEY);
                if (!target || other == o || *objectId(other) != id) continue;
                // A private key's PIN outranks a public key's. The private key overwrites the
                // authId of matching public keys and certificates, while a public key only fills
                // in certificates that have none, so the outcome does not depend on which key
                // comes first.
                if (!priv && !other->authId.empty()) continue;
                other->authId = o->authId;
            }
        }
    }
    MW_INFO(MW_LOG_CARD_CONTROLLER | MW_LOG_DETAIL, "all objects before: %zd", objects.size());
    for (MW_Object* o : objects) {
        // Data objects may stay without a PIN. Anything else that still has no authId here, such
        // as a certificate with no matching key, is removed.
        if (o->type == MW_Object::OBJECT_DATA || !o->authId.empty()) continue;
        MW_INFO(MW_LOG_CARD_CONTROLLER | MW_LOG_DETAIL, "Delete object with id= 0 from app info");
        for (auto& d : app->directories) pkcs15->deleteObjectFromObjectInfo(o, d.get());
    }
    // Fetched again because the earlier list still holds pointers to the objects just removed.
    objects = pkcs15->getAllObjects(app.get());
    MW_INFO(MW_LOG_CARD_CONTROLLER | MW_LOG_DETAIL, "all objects after: %zu", objects.size());

    // The PUK: the last unblocking PIN.
    bytes pukId;
    // There is no break, so a later unblocking PIN replaces an earlier one.
    for (auto& p : app->pins)
        if (p->flags & MW_DataPKCS15::PIN_FLAG_UNBLOCKING_PIN) pukId = p->authId;
    for (auto& p : app->pins)
        if (p->authId != pukId) p->parentAuthId = pukId;

    std::vector<Item> complexity;
    // Read once and used for all containers of this reading; isActive reads the file again on each
    // call.
    r = readLayoutFile(generic_aid, kPinComplexity, complexity, undecodable);
    if (undecodable) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %ld", r);
    if (r != 0) MW_FAIL(r, "Error when read auth object info");

    // The caller's list may already hold containers, and the linking below must touch only those
    // added here. No error return follows this point, so a failed reading leaves the list as it
    // was.
    const size_t firstNew = containers.size();
    for (auto& p : app->pins) {
        auto c = std::make_shared<MW_Container>();
        c->applicationPath = app->aid;
        c->applicationLabel = "Generic PKI";
        c->name = app->tokenInfo.label.empty() ? p->label : app->tokenInfo.label + " (" + p->label + ")";
        c->manufacturer = MW_CommonStr::byte2Str(app->tokenInfo.manufacturerId);
        c->serialNumber = app->tokenInfo.serialNumber;
        c->hardwareVersion = c->firmwareVersion = app->tokenInfo.version;
        c->model = "PKCS#15 Card";
        c->pin = std::make_unique<MW_Container::pin_record>();
        c->pin->reference = p->reference;
        c->pin->path = p->path;
        c->pin->minLength = p->minLength;
        c->pin->maxLength = p->maxLength;
        c->pin->storedLength = p->storedLength;
        c->pin->padChar = p->padChar;
        c->authId = p->authId;
        const bool puk = (p->flags & (MW_DataPKCS15::PIN_FLAG_UNBLOCKING_PIN | MW_DataPKCS15::PIN_FLAG_SO_PIN)) != 0;
        applyComplexity(complexity, (p->flags & MW_DataPKCS15::PIN_FLAG_UNBLOCKING_PIN) ? 0xA5 : 0xA4, *c);
        if (!p->authId.empty()) c->flags |= MW_Container::FLAG_KEY_CERT_GEN;
        // The line above grants key generation to any PIN with an identifier; it is taken back
        // here for unblocking and SO PINs. FLAG_PUK later makes statusContainers skip the
        // activation check.
        if (puk) {
            c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_KEY_CERT_GEN | MW_Container::FLAG_PUK);
            c->flags |= MW_Container::FLAG_PUK;
        }
        addMechanisms(*c);
        c->addObjects(objects);
        // A plain pointer to the record held by the container; the linking loop below uses it to
        // reach the PUK's record from its PIN entry.
        p->containerPin = c->pin.get();
        containers.push_back(c);
    }
    // Runs after all containers exist, because an entry's PUK may come later in the file than the
    // entry itself. For PIN 01 with parent 02, the container of 01 gets the PIN record of 02 as
    // its puk.
    for (auto& p : app->pins) {
        MW_DataPKCS15::pin_info* q = nullptr;
        for (auto& cand : app->pins)
            if (cand->authId == p->parentAuthId) {
                q = cand.get();
                break;
            }
        if (!q) continue;
        for (size_t i = firstNew; i < containers.size(); ++i)
            if (containers[i]->authId == p->authId) {
                containers[i]->puk = q->containerPin;
                break;
            }
    }
    // The record of a new reading replaces the one before (writes look the
    // application up in this list); objects of the old one live on in the
    // containers that hold them. The channel's domain object is this reading's.
    iasecc_params.dh = domain;
    if (domain) iasecc_params.path = MW_Bytes(generic_aid);
    auto same = std::find_if(pkcs15->apps.begin(), pkcs15->apps.end(),
                             [&](const std::unique_ptr<MW_DataPKCS15::app_info>& a) { return a->aid == app->aid; });
    // Moving the unique_ptr does not move the app_info it points to, so domain and the
    // p->containerPin links remain valid.
    if (same != pkcs15->apps.end())
        *same = std::move(app);
    else
        pkcs15->apps.push_back(std::move(app));
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::getContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (serialNumber.empty()) getSerialNumberCard();
    MW_TRY(MW_LOG_CARD_CONTROLLER, getPKCS15(containers));
    for (auto& c : containers) {
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        for (MW_Object* o : objects) {
            if (o->type != MW_Object::OBJECT_PRIVATE_KEY && o->type != MW_Object::OBJECT_PUBLIC_KEY) continue;
            // Public keys get their path-based reference only here, since getPKCS15 does this for
            // private keys and the domain object. It must precede the clearing of the path. An
            // object met again through another container has an empty path by then and keeps its
            // reference.
            referenceFromPath(o);
            o->path.clear();
        }
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, controller->statusContainers(containers, false));
}

long MW_CardControllerKelvanorSarv::statusContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    long r = 0;
    for (auto& c : containers) {
        if (!c || !c->pin) continue;
        long probe = 0;
        if (c->pin->reference != 0) {
            // Asks for the state with an empty PIN. A container with reference 0 is not probed,
            // and its probe result stays 0.
            probe = controller->verifyPassword(c, {}, MW_Controller::USER_PIN, true);
            // Any other refusal says nothing about the tries: the last known count stays.
            if (probe == MW_LIB_ERROR_PIN_BLOCKED) {
                c->flags |= MW_Container::FLAG_LOCKED;
                c->pin->triesLeft = 0;
            }
        }
        r = probe;
        // A PUK has no activation state of its own here, so the flag is removed, isActive is not
        // called and the probe result stands.
        if (c->flags & MW_Container::FLAG_PUK) {
            c->flags &= ~static_cast<uint64_t>(getNotActivateFlag());
            continue;
        }
        const long active = isActive(c);
        // A probe the card refused told nothing about the tries: its failure stands,
        // so that no one takes the count kept from before for a fresh one.
        if (probe == 0 || probe == MW_LIB_ERROR_PIN_BLOCKED) r = active;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

long MW_CardControllerKelvanorSarv::isActive(container_ptr& c)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    std::vector<Item> complexity;
    bool undecodable = false;
    long r = readLayoutFile(c->applicationPath, kPinComplexity, complexity, undecodable);
    if (undecodable) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %ld", r);
    if (r != 0) MW_FAIL(r, "Error when read auth object info");
    // Looks only at the 0xA4 list, which fits because statusContainers passes over containers
    // marked as PUK. The container must not be null, as it is used without a check.
    std::vector<Item> state = all(complexity, {0x30, 0xA4, 0x02});
    // A short list is an error here, whereas applyComplexity accepts it and keeps the defaults.
    // The activation flag is left untouched in that case.
    if (state.size() < kStateListMinimum) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when read auth object info");
    if (number(state[kStateTransport]) == 1)
        c->flags |= MW_Container::FLAG_NOT_ACTIVATED_SARV;
    else
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_NOT_ACTIVATED_SARV);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
