// PKCS#15 data layer: records, lookups, removals and the BIT STRING codecs.
#include "Data/datapkcs15.h"

#include <algorithm>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"

MW_TRACE_SOURCE("Data/datapkcs15", MW_ErrorDomain::Library);

MW_DataPKCS15::~MW_DataPKCS15()
{
    // Applications go from the last to the first; each releases its PIN entries,
    // then its directories, whose objects go from the last to the first.
    while (!apps.empty()) {
        app_info* app = apps.back().get();
        app->pins.clear();
        for (auto& dir : app->directories)
            while (!dir->objects.empty()) dir->objects.pop_back();
        app->directories.clear();
        apps.pop_back();
    }
}

// The pointers are borrowed from the records, in directory order. A null app gives an empty list.
std::vector<MW_Object*> MW_DataPKCS15::getAllObjects(app_info* app)
{
    std::vector<MW_Object*> out;
    if (!app) return out;
    for (auto& dir : app->directories)
        for (auto& object : dir->objects) out.push_back(object.get());
    return out;
}

// Looks the object up by address and never dereferences it, so a pointer that is in no record is
// simply answered with an error. Both outputs may be null and are written only on a match.
long MW_DataPKCS15::findObjectInfo(MW_Object* object, app_info** app, object_info** directory)
{
    if (!object) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "object is null");
    }
    for (auto& a : apps) {
        for (auto& dir : a->directories) {
            for (auto& o : dir->objects) {
                if (o.get() == object) {
                    if (app) *app = a.get();
                    if (directory) *directory = dir.get();
                    return MW_LIB_SUCCESS;
                }
            }
        }
    }
    return MW_LIB_ERROR_INVALID_PARAMETER;
}

long MW_DataPKCS15::findAppInfo(MW_Container* container, app_info** app)
{
    if (!container) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    }
    if (!container->pin) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container PIN is nullptr");
    }
    for (auto& a : apps) {
        for (auto& p : a->pins) {
            // All three must agree; the authId compared is the container's own, not one from its
            // PIN. An application without PIN entries can never match.
            if (p->path == container->pin->path && p->reference == container->pin->reference &&
                p->authId == container->authId) {
                if (app) *app = a.get();
                return MW_LIB_SUCCESS;
            }
        }
    }
    return MW_LIB_ERROR_INVALID_PARAMETER;
}

long MW_DataPKCS15::findObjInfoByPath(app_info* app, MW_Object* object, std::vector<object_info*>& out)
{
    out.clear();
    // lock() gives null once the directory record is gone, and the call then fails with out
    // already emptied.
    std::shared_ptr<object_info> own = object ? object->objectInfo.lock() : nullptr;
    if (!app || !object || !own) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Param is nullptr");
    }
    for (auto& dir : app->directories)
        if (dir->type == object->type && dir->path == own->path) out.push_back(dir.get());
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::findObjectTypes(app_info* app, MW_Object* object, std::vector<object_info*>& out)
{
    if (!app || !object) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Param is nullptr");
    }
    // Cleared after the checks, so out keeps its old content on failure, unlike in
    // findObjInfoByPath.
    out.clear();
    for (auto& dir : app->directories)
        if (dir->type == object->type) out.push_back(dir.get());
    return MW_LIB_SUCCESS;
}

// Links a certificate to its public key by equal id; the first match wins. A miss is answered with
// a plain 1, not a library error code.
long MW_DataPKCS15::findRelatedPubKey(std::vector<MW_Object*>& objects, MW_CertObject* cert, MW_PubKeyObject** key)
{
    if (!cert) {
        MW_INFO(MW_LOG_DATA, "Cert is null");
        return 1;
    }
    for (MW_Object* o : objects) {
        if (o && o->type == MW_Object::OBJECT_PUBLIC_KEY && static_cast<MW_PubKeyObject*>(o)->id == cert->id) {
            if (key) *key = static_cast<MW_PubKeyObject*>(o);
            return 0;
        }
    }
    MW_INFO(MW_LOG_DATA, "Not found pub key");
    return 1;
}

// Takes the next step, from public to private key, by the same rules as findRelatedPubKey.
long MW_DataPKCS15::findRelatedPrivKey(std::vector<MW_Object*>& objects, MW_PubKeyObject* key,
                                       MW_PrivKeyObject** privateKey)
{
    if (!key) {
        MW_INFO(MW_LOG_DATA, "Pub key is null");
        return 1;
    }
    for (MW_Object* o : objects) {
        if (o && o->type == MW_Object::OBJECT_PRIVATE_KEY && static_cast<MW_PrivKeyObject*>(o)->id == key->id) {
            if (privateKey) *privateKey = static_cast<MW_PrivKeyObject*>(o);
            return 0;
        }
    }
    MW_INFO(MW_LOG_DATA, "Not found priv key");
    return 1;
}

// 0 comes back for a null app or an unknown authId, and is also the default reference of a
// pin_info.
uint8_t MW_DataPKCS15::id2ref(bytes authId, app_info* app)
{
    if (!app) return 0;
    for (auto& p : app->pins)
        if (p->authId == authId) return p->reference;
    return 0;
}

long MW_DataPKCS15::deleteObjectFromObjectInfo(MW_Object* object, object_info* directory)
{
    if (!object) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    }
    if (!directory) return MW_LIB_SUCCESS;
    auto it = std::find_if(directory->objects.begin(), directory->objects.end(),
                           [object](const std::shared_ptr<MW_Object>& o) { return o.get() == object; });
    // Erasing drops the record's reference; if it was the last, the object is destroyed and the
    // caller's pointer dangles. An object not in the list is no error here.
    if (it != directory->objects.end()) directory->objects.erase(it);
    return MW_LIB_SUCCESS;
}

// Stricter than deleteObjectFromObjectInfo: an object in no directory fails. Only the records
// change, not the card.
long MW_DataPKCS15::deleteObjectFromAppInfo(MW_Object* object)
{
    object_info* directory = nullptr;
    long r = findObjectInfo(object, nullptr, &directory);
    if (r != 0) {
        MW_FAIL(r, "Error finding obj info");
    }
    r = deleteObjectFromObjectInfo(object, directory);
    if (r != 0) MW_FAIL(r, "Error deleting object from object info");
    return MW_LIB_SUCCESS;
}

long MW_DataPKCS15::inApplication(const app_info* app, const std::function<long(const bytes& df)>& access)
{
    if (!controller || !app) return MW_LIB_ERROR_GENERAL;
    long r = access(app->path);
    // Only a missing file leads to the second try; other errors are returned at once. Since access
    // can run twice, it must keep its inputs usable and reset its outputs.
    if (r == MW_LIB_ERROR_FILE_NOT_FOUND) r = access(app->aid);
    return r;
}

long MW_DataPKCS15::readApp(app_info* app, bytes& out, const bytes& fid, unsigned long offset, unsigned long length,
                            unsigned long* fileSize)
{
    return inApplication(app, [&](const bytes& df) {
        // Runs on each try, so the second starts from an empty buffer.
        mwdata::wipe(out);
        return controller->read(out, df, fid, offset, length, fileSize, false, true, MW_Controller::READ_MODE_CACHE,
                                bytes());
    });
}

long MW_DataPKCS15::updateApp(app_info* app, bytes data, const bytes& fid, unsigned long offset)
{
    long r =
        inApplication(app, [&](const bytes& df) { return controller->update(data, df, fid, offset, false, true); });
    // Wiped after both tries, as the second needs the data too. This is the call's own copy; a
    // buffer the caller still holds is not wiped.
    mwdata::wipe(data);
    return r;
}

// ---- BIT STRING codecs ----

namespace {

// Calls `set` for every named bit that the value carries; false for a value whose
// unused-bits octet is above 7, which no BIT STRING can have.
template <typename F>
bool forEachBit(const bytes& value, F set)
{
    if (value.empty()) {
        MW_INFO(MW_LOG_DATA, "Data size is 0");
        return true;
    }
    if (value[0] > 7) {
        MW_ERROR("Invalid unused bits count | %u", static_cast<unsigned>(value[0]));
        return false;
    }
    // Bits carried: all octets but the first, less the unused ones. 06 40 gives 16 - 8 - 6 = 2,
    // and bit 1 is reported. A lone 03 gives -3, caught below.
    long n = 8 * static_cast<long>(value.size()) - 8 - value[0];
    if (n <= 0) {
        MW_INFO(MW_LOG_DATA, "Count usage bit size is 0");
        return true;
    }
    for (long i = 0; i < n; ++i)
        if (value[1 + static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) set(static_cast<int>(i));
    return true;
}

}  // namespace

// Bit i of the string becomes 1 << i, so 01 02 yields bit 6, 0x40, which is
// PIN_FLAG_UNBLOCKING_PIN. Bits from 12 up are ignored, and an empty or malformed value gives 0.
unsigned long MW_DataPKCS15::parsePinFlags(const bytes& value)
{
    unsigned long out = 0;
    forEachBit(value, [&](int bit) {
        if (bit < 12) out |= 1UL << bit;
    });
    return out;
}

unsigned long MW_DataPKCS15::parseKeyAccessFlags(const bytes& value)
{
    unsigned long out = 0;
    forEachBit(value, [&](int bit) {
        if (bit < 5) out |= 1UL << bit;
    });
    return out;
}

unsigned long MW_DataPKCS15::parseFlags(const bytes& value)
{
    // Bit 1 sets two library bits: 06 C0 carries bits 0 and 1 and gives 0x01 | 0x0A = 0x0B.
    static const unsigned long map[] = {0x01, 0x0A, 0x04, 0x08};
    unsigned long out = 0;
    forEachBit(value, [&](int bit) {
        if (bit < 4) out |= map[bit];
    });
    return out;
}

unsigned long MW_DataPKCS15::parseKeyUsageFlags(const bytes& value)
{
    // Several string bits fold into one library bit, such as 0 and 1 into 0x01, so the string
    // cannot be rebuilt from the result. 06 00 C0 gives 0x04 | 0x10 = 0x14.
    static const unsigned long map[] = {0x01, 0x01, 0x02, 0x02, 0x08, 0x02, 0x02, 0x02, 0x04, 0x10};
    unsigned long out = 0;
    forEachBit(value, [&](int bit) {
        if (bit < 10) out |= map[bit];
    });
    return out;
}

bytes MW_DataPKCS15::parseFlags(unsigned long long flags)
{
    uint64_t acc = 0;
    if (flags & MW_Object::FLAG_PRIVATE) acc |= 1ULL << 63;
    if (flags & MW_Object::FLAG_MODIFIABLE) acc |= 1ULL << 62;
    // The leading 06 declares 16 - 6 = 10 bits. With both flags the value is 06 C0 00; other
    // library flags are not written.
    return {0x06, static_cast<uint8_t>(acc >> 56), static_cast<uint8_t>((acc >> 48) & 0xFF)};
}

bytes MW_DataPKCS15::parseKeyAccessFlags(unsigned long long access)
{
    // All five flags, in their bit order: whether a key was made on the card, and so never
    // left it, is known after a new reading from what the card says.
    uint64_t acc = 0;
    for (int bit = 0; bit < 5; ++bit)
        if (access & (1ULL << bit)) acc |= 1ULL << (63 - bit);
    // Access 0x11 sets bits 0 and 4 and gives 05 88 00, which the reading overload turns back into
    // 0x11.
    return {0x05, static_cast<uint8_t>(acc >> 56), static_cast<uint8_t>((acc >> 48) & 0xFF)};
}

bytes MW_DataPKCS15::parseKeyUsageFlags(unsigned long long usage, bool privateSide)
{
    uint64_t acc = 0;
    auto set = [&acc](int k) { acc |= 1ULL << (63 - k); };
    if (usage & MW_Object::KEY_USAGE_ENCRYPT) set(privateSide ? 1 : 0);
    // Either usage sets both bits of the pair, so the two cannot be told apart on reading back.
    if (usage & (MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION)) {
        set(privateSide ? 2 : 6);
        set(privateSide ? 3 : 7);
    }
    // Bit 8 is the top of the second octet: sign and derive on the private side give 06 30 80.
    if (usage & MW_Object::KEY_USAGE_DERIVE) set(8);
    if (usage & MW_Object::KEY_USAGE_WRAP) set(privateSide ? 4 : 5);
    return {0x06, static_cast<uint8_t>(acc >> 56), static_cast<uint8_t>((acc >> 48) & 0xFF)};
}
