// PKCS#15 reading: EF.DIR, TokenInfo, ODF, AODF, the object directories and the
// object contents.
#include <cctype>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/asn1util.h"
#include "Data/pkcs15tags.h"
#include "Data/datapkcs15.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"

MW_TRACE_SOURCE("Data/datapkcs15", MW_ErrorDomain::Library);

using namespace mwdata;

namespace {

using namespace pkcs15;

// ODF choices, in the order their directory records are listed.
const struct {
    uint8_t tag;
    MW_DataPKCS15::directory_type type;
} kOdfChoices[] = {
    {0xA0, MW_DataPKCS15::DIRECTORY_PRIVATE_KEYS}, {0xA1, MW_DataPKCS15::DIRECTORY_PUBLIC_KEYS},
    {0xA4, MW_DataPKCS15::DIRECTORY_CERTIFICATES}, {0xA7, MW_DataPKCS15::DIRECTORY_DATA_OBJECTS},
    {0xA8, MW_DataPKCS15::DIRECTORY_AUTH_OBJECTS},
};

// The mechanisms every container of the card offers: RSA, then EC.
const std::vector<MW_Container::mechanism_info>& standardMechanisms()
{
    constexpr uint64_t kRsaKeys = 0x001;       // key type bit of RSA
    constexpr uint64_t kEcKeys = 0x3FE;        // the nine named curves
    constexpr uint64_t kHashesOffered = 0x3B;  // none, SHA-1, SHA-256, SHA-384, SHA-512
    constexpr uint64_t kRsaPaddings = 0x07;    // none, PKCS#1 v1.5, PSS
    constexpr uint64_t kEcPaddings = 0x01;     // none
    auto offer = [](uint64_t keyTypes, uint64_t minKeySize, uint64_t maxKeySize, uint64_t paddings, bool derive) {
        MW_Container::mechanism_info m;
        m.keyTypes = keyTypes;
        m.minKeySize = minKeySize;
        m.maxKeySize = maxKeySize;
        m.hashFormats = kHashesOffered;
        m.paddings = paddings;
        m.sign = m.verify = m.generateKeyPair = true;
        m.derive = derive;
        return m;
    };
    static const std::vector<MW_Container::mechanism_info> mechanisms{offer(kRsaKeys, 1024, 4096, kRsaPaddings, false),
                                                                      offer(kEcKeys, 224, 521, kEcPaddings, true)};
    return mechanisms;
}

// securityFlags of a private key with and without a PIN of its own.
constexpr uint64_t kSecurityPinProtected = 3;
constexpr uint64_t kSecurityPlain = 1;

uint8_t lowByte(const bytes& value)
{
    return static_cast<uint8_t>(toULong(value) & 0xFF);
}

// A DER BOOLEAN: FALSE only for a single 00 octet; an absent value takes `absent`.
bool boolean(const Item& node, bool absent)
{
    if (node.tag.empty()) return absent;
    return !(node.value.size() == 1 && node.value[0] == 0x00);
}

}  // namespace

namespace {

// An application record of EF.DIR: identifiers and the paths of its TokenInfo and
// ODF (the template's own tag is used whatever it is).
std::unique_ptr<MW_DataPKCS15::app_info> applicationFromRecord(const Item& record)
{
    auto app = std::make_unique<MW_DataPKCS15::app_info>();
    app->aid = valueAt(record, pathFrom(record, kDirAidTail));
    app->path = valueAt(record, pathFrom(record, kDirPathTail));
    app->label = toText(valueAt(record, pathFrom(record, kDirLabelTail)));
    app->odfPath = valueAt(record, pathFrom(record, kDirOdfPathTail));
    app->tokenInfo.path = valueAt(record, pathFrom(record, kDirTokenInfoPathTail));
    return app;
}

bool sameDirectoryFile(const MW_Object* a, const MW_Object* b)
{
    const auto x = a->objectInfo.lock(), y = b->objectInfo.lock();
    return x && y && x->path == y->path;
}

// Certificates and public keys that name no authentication take the one of their
// private key. An identifier is unique within a token, not within the card: an
// object that names its own keeps it, and of the private keys with its identifier
// the one listed in the same directory file is its own (a card that keeps each
// token's entries in a file of their own). Failing that, a later key wins.
void shareKeyAuthentication(const std::vector<MW_Object*>& objects)
{
    for (MW_Object* other : objects) {
        if (other->type != MW_Object::OBJECT_CERTIFICATE && other->type != MW_Object::OBJECT_PUBLIC_KEY) continue;
        if (!other->authId.empty()) continue;
        const MW_Object* owner = nullptr;
        for (const MW_Object* key : objects) {
            if (key->type != MW_Object::OBJECT_PRIVATE_KEY) continue;
            if (static_cast<const MW_PrivKeyObject*>(key)->id != *MW_Container::objectId(other)) continue;
            if (!owner || sameDirectoryFile(key, other) || !sameDirectoryFile(owner, other)) owner = key;
        }
        if (owner) other->authId = owner->authId;
    }
}

}  // namespace

long MW_DataPKCS15::getContainers(std::vector<std::shared_ptr<MW_Container>>& containers)
{
    if (!controller) return MW_LIB_ERROR_GENERAL;
    bytes dir;
    long r = controller->read(dir, kMasterFile, kDirFile, 0, 0, nullptr, true, true, MW_Controller::READ_MODE_CACHE,
                              bytes());
    if (r != 0) {
        MW_FAIL(r, "Error when read file 2F00");
    }
    Items records;
    int pr = parse(dir, records);
    if (pr != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file content | %ld", static_cast<long>(pr));
    }

    // A new reading replaces the records of the previous one only when it
    // succeeds; a failed one leaves records and the caller's list as they were.
    // Objects of an earlier reading stay alive in the containers that hold them.
    std::vector<std::unique_ptr<app_info>> fresh;
    std::vector<std::shared_ptr<MW_Container>> found;
    for (const Item& record : records) {
        std::unique_ptr<app_info> app = applicationFromRecord(record);
        r = readApplication(app.get());
        if (r != 0) return r;
        std::vector<std::shared_ptr<MW_Container>> appContainers;
        buildContainers(app.get(), appContainers);
        found.insert(found.end(), appContainers.begin(), appContainers.end());
        fresh.push_back(std::move(app));
    }
    apps = std::move(fresh);
    containers.insert(containers.end(), found.begin(), found.end());
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::readApplication(app_info* app)
{
    long r = readTokenInfo(app);
    if (r != 0) return r;
    r = readDirectoryList(app);
    if (r != 0) return r;
    if ((r = parseAuthObjects(app)) != 0) {
        MW_FAIL(r, "Error when parse auth object");
    }
    if ((r = parseObjects(app)) != 0) {
        MW_FAIL(r, "Error when parse object");
    }
    shareKeyAuthentication(getAllObjects(app));
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::readWholeFile(app_info* app, const bytes& fid, Items& elements)
{
    bytes data;
    long r = inApplication(app, [&](const bytes& df) {
        wipe(data);
        return controller->read(data, df, fid, 0, 0, nullptr, true, true, MW_Controller::READ_MODE_CACHE, bytes());
    });
    if (r != 0) {
        MW_FAIL(r, "Error when read file");
    }
    int pr = parse(data, elements);
    if (pr != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %ld", static_cast<long>(pr));
    }
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::readTokenInfo(app_info* app)
{
    Items token;
    long r = readWholeFile(app, app->tokenInfo.path, token);
    if (r != 0) return r;
    app->tokenInfo.version = valueAt(token, kTokenVersion);
    app->tokenInfo.serialNumber = valueAt(token, kTokenSerialNumber);
    app->tokenInfo.manufacturerId = valueAt(token, kTokenManufacturer);
    app->tokenInfo.label = toText(valueAt(token, kTokenLabel));
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::readDirectoryList(app_info* app)
{
    Items odf;
    long r = readWholeFile(app, app->odfPath, odf);
    if (r != 0) return r;
    for (const auto& choice : kOdfChoices) {
        for (const Item& entry : odf) {
            if (entry.tag != bytes{choice.tag}) continue;
            auto info = std::make_shared<object_info>();
            info->path = valueAt(entry, pathFrom(entry, kOdfPathTail));
            info->index = static_cast<unsigned long>(toULong(valueAt(entry, pathFrom(entry, kOdfIndexTail))));
            info->length = static_cast<unsigned long>(toULong(valueAt(entry, pathFrom(entry, kOdfLengthTail))));
            info->type = choice.type;
            app->directories.push_back(std::move(info));
        }
    }
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::buildContainers(app_info* app, std::vector<std::shared_ptr<MW_Container>>& appContainers)
{
    std::vector<MW_Object*> objects = getAllObjects(app);
    auto identity = [&](MW_Container& c) {
        c.applicationLabel = app->label;
        c.manufacturer = toText(app->tokenInfo.manufacturerId);
        c.serialNumber = app->tokenInfo.serialNumber;
        c.hardwareVersion = app->tokenInfo.version;
        c.firmwareVersion = app->tokenInfo.version;
    };

    if (app->pins.empty()) {
        auto c = std::make_shared<MW_Container>();
        identity(*c);
        c->applicationPath = app->aid;
        c->name = app->label;
        c->addObjects(objects);
        appContainers.push_back(c);
        return MW_LIB_SUCCESS;
    }

    for (auto& p : app->pins) {
        auto c = std::make_shared<MW_Container>();
        identity(*c);
        c->applicationPath = app->path;
        c->name = app->tokenInfo.label.empty() ? p->label : app->tokenInfo.label + " (" + p->label + ")";
        c->pin = std::make_unique<MW_Container::pin_record>();
        c->pin->reference = p->reference;
        c->pin->path = p->path;
        c->pin->minLength = p->minLength;
        c->pin->maxLength = p->maxLength;
        c->pin->storedLength = p->storedLength;
        c->pin->padChar = p->padChar;
        c->authId = p->authId;
        if (!p->authId.empty()) c->flags |= MW_Container::FLAG_KEY_CERT_GEN;
        if (p->flags & PIN_FLAG_UNBLOCKING_PIN) {
            c->flags |= MW_Container::FLAG_PUK;
            c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_KEY_CERT_GEN);
        }
        if (p->flags & PIN_FLAG_SO_PIN) {
            c->flags |= MW_Container::FLAG_ADMIN_PIN;
            c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_KEY_CERT_GEN);
        }
        if (c->pin->minLength == 0 && c->pin->maxLength == 0) c->flags |= MW_Container::FLAG_EMPTY_PIN;
        c->addObjects(objects);
        for (const auto& m : standardMechanisms()) c->addMechanism(std::make_shared<MW_Container::mechanism_info>(m));
        p->containerPin = c->pin.get();
        appContainers.push_back(c);
    }

    // PUK and security-officer links stay inside this application.
    MW_Container::pin_record* so = nullptr;
    for (auto& p : app->pins) {
        for (auto& q : app->pins) {
            if (q->authId != p->parentAuthId) continue;
            for (auto& c : appContainers) {
                if (c->authId == p->authId) {
                    c->puk = q->containerPin;
                    break;
                }
            }
            break;
        }
        if (!so && (p->flags & PIN_FLAG_SO_PIN)) so = p->containerPin;
    }
    for (auto& c : appContainers)
        if (!(c->flags & MW_Container::FLAG_ADMIN_PIN)) c->adminPin = so;
    return MW_LIB_SUCCESS;
}

namespace {

// lastPinChange, GeneralizedTime: year, month, day, hour, minute and second from
// its first 14 characters when they are all digits; left as it is otherwise.
void lastPinChange(const bytes& when, std::array<int, 6>& out)
{
    if (when.size() <= 13) return;
    for (size_t i = 0; i < 14; ++i)
        if (!std::isdigit(when[i])) return;
    auto num = [&](size_t from, size_t n) {
        return std::stoi(std::string(when.begin() + from, when.begin() + from + n));
    };
    out = {{num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)}};
}

// One PIN entry of an AODF; false for an entry without both attribute sets or
// without a length.
bool pinFromEntry(const Item& e, MW_DataPKCS15::pin_info& p)
{
    Items sets = all(e, kPinAttributeSets);
    Items lengths = all(e, kPinLengths);
    if (sets.size() < 2 || lengths.empty()) return false;
    p.label = toText(valueAt(sets[0], kCommonObjectLabel));
    p.parentAuthId = valueAt(sets[0], kCommonObjectAuthId);
    p.authId = valueAt(sets[1], kClassAuthId);
    p.flags = MW_DataPKCS15::parsePinFlags(valueAt(e, kPinFlags));
    p.minLength = lowByte(lengths.front().value);
    p.storedLength = lengths.size() >= 3 ? lowByte(lengths[1].value) : 0;
    p.maxLength = lowByte(lengths.back().value);
    bytes pad = valueAt(e, kPinPadChar);
    p.padChar = pad.empty() ? 0 : pad[0];
    p.reference = lowByte(valueAt(e, kPinReferenceChoice));
    if (p.reference == 0) p.reference = lowByte(valueAt(e, kPinReference));
    lastPinChange(valueAt(e, kPinLastChange), p.lastChange);
    p.path = valueAt(e, kPinPath);
    return true;
}

}  // namespace

long MW_DataPKCS15::parseAuthObjects(app_info* app)
{
    if (!app) return MW_LIB_ERROR_INVALID_PARAMETER;
    for (auto& d : app->directories) {
        if (d->type != DIRECTORY_AUTH_OBJECTS) continue;
        bytes data;
        long r = readApp(app, data, d->path, d->index, d->length);
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND) {
            MW_INFO(MW_LOG_DATA, "Directory file not on the card | %ld", r);
            continue;
        }
        if (r != 0) {
            MW_FAIL(r, "Error when read a file(auth object)");
        }
        Items entries;
        int pr = parse(data, entries);
        wipe(data);
        if (pr != 0) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %i", pr);
        }
        for (const Item& e : entries) {
            auto p = std::make_unique<pin_info>();
            if (!pinFromEntry(e, *p)) {
                MW_ERROR("Invalid PIN entry skipped");
                continue;
            }
            p->directoryPath = d->path;
            p->directoryIndex = d->index;
            p->directoryLength = d->length;
            app->pins.push_back(std::move(p));
        }
    }
    return MW_LIB_SUCCESS;
}

namespace {

// Fills the attributes that keys and Diffie-Hellman domains share. False when the
// entry does not have both attribute sets.
bool keyAttributes(const Item& entry, MW_Object& object, Items& sets)
{
    sets = all(entry, pathFrom(entry, kAttributeSetsTail));
    if (sets.size() < 2) return false;
    object.label = toText(valueAt(sets[0], kCommonObjectLabel));
    object.flags = MW_DataPKCS15::parseFlags(valueAt(sets[0], kCommonObjectFlags));
    object.authId = valueAt(sets[0], kCommonObjectAuthId);
    return true;
}

// usage and access of CommonKeyAttributes: the first BIT STRING is the mandatory
// usage, a later one the access flags. Native is TRUE when absent.
void keyClassAttributes(const Item& set, uint64_t& usage, uint64_t& access, uint64_t& flags)
{
    bool haveUsage = false;
    for (const Item& child : set.children) {
        if (child.tag != bytes{kBitString}) continue;
        if (!haveUsage) {
            usage = MW_DataPKCS15::parseKeyUsageFlags(child.value);
            haveUsage = true;
        } else {
            access = MW_DataPKCS15::parseKeyAccessFlags(child.value);
            break;
        }
    }
    if (boolean(first(set, kClassNative), true)) flags |= MW_Object::FLAG_NATIVE;
}

void contentPath(const Item& entry, MW_Object& object)
{
    object.path = valueAt(entry, pathFrom(entry, kContentPathTail), pathFrom(entry, kContentPathPlainTail));
    object.index = toULong(valueAt(entry, pathFrom(entry, kContentIndexTail), pathFrom(entry, kContentIndexPlainTail)));
    object.length =
        toULong(valueAt(entry, pathFrom(entry, kContentLengthTail), pathFrom(entry, kContentLengthPlainTail)));
}

// The entry makers give null for an entry they reject (logged).

// A new object of kind T with the attributes keys, DH domains and certificates
// share; null (logged) when the entry lacks an attribute set.
template <typename T>
std::shared_ptr<T> withAttributes(const Item& e, Items& sets)
{
    auto o = std::make_shared<T>();
    if (keyAttributes(e, *o, sets)) return o;
    MW_ERROR("ASN1 error");
    return nullptr;
}

std::shared_ptr<MW_Object> makeDiffieHellman(const Item& e)
{
    Items sets;
    auto o = withAttributes<MW_DiffieHellmanObject>(e, sets);
    if (!o) return nullptr;
    o->keyReference = lowByte(valueAt(sets[1], kClassKeyReference));
    if (boolean(first(sets[1], kClassNative), true)) o->flags |= MW_Object::FLAG_NATIVE;
    contentPath(e, *o);
    return o;
}

std::shared_ptr<MW_Object> makePrivateKey(const Item& e, int keyType, MW_DataPKCS15::app_info* app)
{
    Items sets;
    auto o = withAttributes<MW_PrivKeyObject>(e, sets);
    if (!o) return nullptr;
    o->keyType = keyType;
    o->userConsent = lowByte(valueAt(sets[0], kCommonObjectUserConsent));
    o->keyReference = lowByte(valueAt(sets[1], kClassKeyReference));
    o->id = unwrappedId(valueAt(sets[1], kClassId));
    keyClassAttributes(sets[1], o->usage, o->accessFlags, o->flags);
    contentPath(e, *o);
    o->keySize = toULong(valueAt(e, pathFrom(e, kKeySizeTail)));
    o->pinReference = MW_DataPKCS15::id2ref(o->authId, app);
    o->securityFlags = o->pinReference != 0 ? kSecurityPinProtected : kSecurityPlain;
    return o;
}

std::shared_ptr<MW_Object> makePublicKey(const Item& e, int keyType)
{
    Items sets;
    auto o = withAttributes<MW_PubKeyObject>(e, sets);
    if (!o) return nullptr;
    o->keyType = keyType;
    Item ref = first(sets[1], kClassKeyReference);
    if (!ref.tag.empty()) o->keyReference = lowByte(ref.value);
    o->id = unwrappedId(valueAt(sets[1], kClassId));
    keyClassAttributes(sets[1], o->usage, o->accessFlags, o->flags);
    contentPath(e, *o);
    o->keySize = toULong(valueAt(e, pathFrom(e, kKeySizeTail)));
    return o;
}

// PrKDF and PuKDF entries: RSA (SEQUENCE) and EC keys; DH domains in a PuKDF.
std::shared_ptr<MW_Object> makeKey(const Item& e, int directoryType, MW_DataPKCS15::app_info* app)
{
    if (e.tag.empty()) {
        MW_ERROR("ASN1 error");
        return nullptr;
    }
    uint8_t tag = e.tag.size() == 1 ? e.tag[0] : 0;
    bool publicSide = directoryType == MW_DataPKCS15::DIRECTORY_PUBLIC_KEYS;
    if (publicSide && tag == kDhKeyChoice) return makeDiffieHellman(e);
    if (tag != kSequence && tag != kEcKeyChoice) {
        MW_ERROR("Invalid key type");
        return nullptr;
    }
    int keyType = tag == kSequence ? MW_Object::KEY_RSA : MW_Object::KEY_EC;
    return publicSide ? makePublicKey(e, keyType) : makePrivateKey(e, keyType, app);
}

std::shared_ptr<MW_Object> makeCertificate(const Item& e)
{
    if (e.tag != bytes{kSequence}) {
        // A certificate kind this layer does not read; the entries behind it are
        // still read.
        MW_ERROR("Unsupported certificate entry skipped");
        return nullptr;
    }
    Items sets;
    auto o = withAttributes<MW_CertObject>(e, sets);
    if (!o) return nullptr;
    o->id = unwrappedId(valueAt(sets[1], kClassId));
    contentPath(e, *o);
    return o;
}

// A DODF entry of any shape; only an opaqueDO yields attributes.
std::shared_ptr<MW_Object> makeDataObject(const Item& e)
{
    auto o = std::make_shared<MW_DataObject>();
    o->label = toText(valueAt(e, kDataLabel));
    o->path = valueAt(e, kDataPath, kDataPathPlain);
    o->index = toULong(valueAt(e, kDataIndex, kDataIndexPlain));
    o->length = toULong(valueAt(e, kDataLength, kDataLengthPlain));
    return o;
}

std::shared_ptr<MW_Object> makeObject(const Item& e, int directoryType, MW_DataPKCS15::app_info* app)
{
    switch (directoryType) {
        case MW_DataPKCS15::DIRECTORY_PRIVATE_KEYS:
        case MW_DataPKCS15::DIRECTORY_PUBLIC_KEYS: return makeKey(e, directoryType, app);
        case MW_DataPKCS15::DIRECTORY_CERTIFICATES: return makeCertificate(e);
        default: return makeDataObject(e);
    }
}

}  // namespace

long MW_DataPKCS15::readDirectory(app_info* app, const object_info& d, Items& entries)
{
    bytes data;
    long s = readApp(app, data, d.path, d.index, d.length);
    if (s == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) {
        MW_ERROR("Error when read object | security status not satisfied");
        return s;
    }
    if (s == MW_LIB_ERROR_FILE_DEACTIVATED) {
        MW_INFO(MW_LOG_DATA, "File not active | %ld", s);
        return MW_LIB_SUCCESS;
    }
    if (s == MW_LIB_ERROR_FILE_NOT_FOUND) {
        // Listed in the ODF but not on the card: nothing of that kind.
        MW_INFO(MW_LOG_DATA, "Directory file not on the card | %ld", s);
        return MW_LIB_SUCCESS;
    }
    if (s != 0) {
        MW_FAIL(s, "Error when read a object");
    }
    int pr = parse(data, entries);
    wipe(data);
    if (pr != 0) {
        // A file that does not decode is skipped whole: entries before the broken
        // part are not taken from it either.
        entries.clear();
        MW_ERROR("Error when deserialize a file contnet | %i", pr);
        return MW_LIB_SUCCESS;
    }
    if (!holdsObjects(d.type)) {
        entries.clear();
        MW_ERROR("Invalid object type");
    }
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::parseObjects(app_info* app)
{
    if (!app) return MW_LIB_ERROR_INVALID_PARAMETER;
    long result = MW_LIB_SUCCESS;
    for (auto& d : app->directories) {
        if (d->type == DIRECTORY_AUTH_OBJECTS) continue;
        Items entries;
        long s = readDirectory(app, *d, entries);
        if (s == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) return s;
        if (s != 0) {
            // The first failing directory is what the caller hears of; the others
            // are still read.
            if (result == MW_LIB_SUCCESS) result = s;
            continue;
        }
        for (const Item& e : entries) {
            std::shared_ptr<MW_Object> made = makeObject(e, d->type, app);
            if (!made) continue;
            if (made->type != MW_Object::OBJECT_DIFFIE_HELLMAN) made->objectInfo = d;
            d->objects.push_back(std::move(made));
        }
    }
    return result;
}

long MW_DataPKCS15::readObjects(std::vector<MW_Object*>& objects, std::vector<MW_Object*>& all)
{
    if (objects.empty()) return MW_LIB_ERROR_GENERAL;
    long result = MW_LIB_SUCCESS;
    for (MW_Object* object : objects) {
        // Private keys have no content and objects without a content path have
        // nothing to read: neither counts as a failed reading.
        if (!object || object->type == MW_Object::OBJECT_PRIVATE_KEY || object->path.empty()) continue;
        if (object->type == MW_Object::OBJECT_DATA && object->path == kUnreadableDataGroup) {
            readObject(object, all);
            continue;
        }
        long r = readObject(object, all);
        if (r != 0 && result == MW_LIB_SUCCESS) result = r;
    }
    return result;
}

long MW_DataPKCS15::readObject(MW_Object* object, std::vector<MW_Object*>& all)
{
    if (!object) {
        MW_FAIL(MW_LIB_ERROR_INVALID_OBJECT, "Invalid object handle");
    }
    if (object->type == MW_Object::OBJECT_PRIVATE_KEY) {
        MW_FAIL(MW_LIB_ERROR_INVALID_OBJECT, "Invalid object type | Cannnot read priv key");
    }
    if (object->path.empty()) {
        MW_FAIL(MW_LIB_ERROR_INVALID_OBJECT, "Error object path is empty");
    }
    bytes tag;
    if (object->type == MW_Object::OBJECT_CERTIFICATE)
        tag = {kSequence};
    else if (object->type == MW_Object::OBJECT_PUBLIC_KEY) {
        int kt = static_cast<MW_PubKeyObject*>(object)->keyType;
        if (kt == MW_Object::KEY_RSA)
            tag = {kSequence};
        else if (kt == MW_Object::KEY_EC)
            tag = {kEcKeyChoice};
    }
    app_info* app = nullptr;
    long r = findObjectInfo(object, &app, nullptr);
    if (r != 0) {
        MW_ERROR("Cannto find object info");
        return r;
    }
    if (object->type == MW_Object::OBJECT_DATA && object->path == kUnreadableDataGroup) {
        auto* data = static_cast<MW_DataObject*>(object);
        wipe(data->value);
        data->length = 0;
        MW_INFO(MW_LOG_DATA, "Cannot read DG3 content");
        return MW_LIB_ERROR_GENERAL;
    }
    bytes content;
    unsigned long size = 0;
    auto readUnder = [&](const bytes& expected) {
        MW_Controller::read_mode mode =
            expected.empty() ? MW_Controller::READ_MODE_CACHE : MW_Controller::READ_MODE_CARD;
        return inApplication(app, [&](const bytes& df) {
            wipe(content);
            return controller->read(content, df, object->path, object->index, 0, &size, false, true, mode, expected);
        });
    };
    r = readUnder(tag);
    if (!tag.empty() && r == MW_LIB_ERROR_TAG_NOT_FOUND) {
        wipe(content);
        r = readUnder({kSequence});
    }
    if (r != 0) {
        wipe(content);
        MW_FAIL(r, "Error when read a file(object content)");
    }

    long setter = 0;
    auto updatePrivate = [&](MW_PubKeyObject* pub) {
        MW_PrivKeyObject* priv = nullptr;
        if (findRelatedPrivKey(all, pub, &priv) == 0 && priv) {
            priv->keySize = pub->keySize;
            if (pub->keyType == MW_Object::KEY_EC) priv->curve = pub->curve;
        }
    };
    if (object->type == MW_Object::OBJECT_DATA) {
        // The value is the raw content, no longer than its directory entry says.
        if (object->length > 0 && content.size() > object->length) content.resize(static_cast<size_t>(object->length));
        object->length = content.size();
        static_cast<MW_DataObject*>(object)->setData(content);
    } else if (object->type == MW_Object::OBJECT_CERTIFICATE) {
        object->length = content.size();
        auto* cert = static_cast<MW_CertObject*>(object);
        setter = cert->setCert(content);
        MW_PubKeyObject* pub = nullptr;
        if (setter == 0 && findRelatedPubKey(all, cert, &pub) == 0 && pub) {
            if (!pub->hasKey()) setter = pub->setPublicKeyFromCertificate(*cert);
            pub->getKeySize();
            updatePrivate(pub);
        }
    } else if (object->type == MW_Object::OBJECT_PUBLIC_KEY) {
        object->length = content.size();
        if (!content.empty()) {
            auto* pub = static_cast<MW_PubKeyObject*>(object);
            setter = pub->setPublicKeyFromRAW(content);
            pub->getKeySize();
            updatePrivate(pub);
        }
    } else {
        object->length = content.size();
    }
    wipe(content);
    if (setter != 0) {
        MW_FAIL(setter, "Error when read a object contnent");
    }
    return MW_LIB_SUCCESS;
}
