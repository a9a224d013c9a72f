// PKCS#15 writing: creating and deleting objects, moving content offsets and
// emptying a container. The card offers no transactions: every area is read
// before it is changed, and when a later write of the same change fails the bytes
// read are written back.
#include <algorithm>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/asn1util.h"
#include "Data/pkcs15tags.h"
#include "Data/datapkcs15.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"

// Changes a token's directories, contents and PIN label on the card, and keeps the lists in memory
// in step. Creation checks the template, reads the directory, places the content, encodes the
// entry and writes entry before content; the record joins the directory's list last. Deletion cuts
// the entry, closes the gap in the content file, lowers the indexes of contents behind the gap and
// then drops the record. Existing entries are found by label and identifier, so both must match
// what the card holds. Rewritten directories are padded with zeros to their old size, which keeps
// stale bytes from being parsed as entries.
MW_TRACE_SOURCE("Data/datapkcs15", MW_ErrorDomain::Library);

using namespace mwdata;
using namespace pkcs15;

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Item leaf(uint8_t tag, const bytes& value)
{
    Item n;
    MW_ASN1::createTag(n, bytes{tag}, value, true);
    return n;
}

// Children are encoded in the order given. That order matters to the reader, which tells some
// fields apart by position only, such as the two BIT STRINGs of a key.
Item node(uint8_t tag, std::vector<Item> children)
{
    Item n;
    MW_ASN1::createTag(n, bytes{tag}, bytes(), false);
    for (Item& child : children) MW_ASN1::addChild(n, child);
    return n;
}

Item integer(unsigned long long value)
{
    return leaf(kInteger, integerContent(value));
}

// Path of an object's content: SEQUENCE { path, index, length [0] }.
Item contentPath(const MW_Object& object)
{
    // Index and length are taken from the object at this moment, so placeContent must have set
    // them before an entry is encoded.
    return node(kSequence, {leaf(kOctetString, object.path), integer(object.index),
                            leaf(kPathLength, integerContent(object.length))});
}

// typeAttributes [1] of an entry: one SEQUENCE of `attributes`.
Item typeAttributes(std::vector<Item> attributes)
{
    return node(kTypeAttributes, {node(kSequence, std::move(attributes))});
}

// Entry tag of a key: the EC choice, else the RSA SEQUENCE.
uint8_t keyChoice(int keyType)
{
    return keyType == MW_Object::KEY_EC ? kEcKeyChoice : kSequence;
}

// iD: an OCTET STRING holding the identifier inside a constructed OCTET STRING.
Item wrappedId(const bytes& id)
{
    // The reader strips the outer layer again with unwrappedId, and entryMatches compares
    // identifiers in that stripped form.
    return node(kOctetString, {leaf(kOctetString, id)});
}

// Parses a directory or content area into its elements and their raw byte spans;
// false when the data is not a sequence of well-formed elements (zero padding
// after the last one is allowed).
bool parseArea(const bytes& data, Items& items, Spans& spans)
{
    // The two counts must agree because callers use one index for both lists: removeDirectoryEntry
    // finds entry i among the items and then cuts the bytes of spans[i].
    if (parse(data, items) != 0 || !tlvSpans(data, spans) || spans.size() != items.size()) return false;
    return true;
}

// The result can be null, and callers have to allow for it; entryMatches treats a null identifier
// as no match.
const bytes* idOf(const MW_Object* object)
{
    return MW_Container::objectId(object);
}

// The kinds of object this writer describes: keys and certificates.
bool writable(int type)
{
    return type == MW_Object::OBJECT_PRIVATE_KEY || type == MW_Object::OBJECT_PUBLIC_KEY ||
           type == MW_Object::OBJECT_CERTIFICATE;
}

// Whether directory entry `e` describes an object of `type` with `label` and `id`.
bool entryMatches(const Item& e, int type, const std::string& label, const bytes* id)
{
    if (e.tag.empty()) return false;
    Items sets = all(e, pathFrom(e, kAttributeSetsTail));
    // The first set holds the common attributes with the label, the second the class attributes
    // with the identifier; both are indexed below.
    if (sets.size() < 2) {
        MW_ERROR("ASN1 error");
        return false;
    }
    if (toText(valueAt(sets[0], kCommonObjectLabel)) != label) return false;
    // The type only filters out kinds that are never written. It is not compared with the entry,
    // so callers must pass entries from the directory that lists the object.
    if (!writable(type)) return false;
    return id && unwrappedId(valueAt(sets[1], kClassId)) == *id;
}

// Copies at most `count` bytes and cuts both bounds to the data instead of failing. Of 10 bytes,
// slice(data, 8, 5) gives the last 2 and slice(data, 12, 5) gives none. Limiting `count` to what
// is left behind `from` also keeps from + count from overflowing, so callers may pass data.size()
// to mean "to the end".
bytes slice(const bytes& data, size_t from, size_t count)
{
    from = std::min(from, data.size());
    count = std::min(count, data.size() - from);
    return bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count));
}

}  // namespace

namespace {

// True for a certificate that no private key of the container claims by its
// identifier.
bool unclaimedCertificate(const MW_Object* templ, const MW_Container& container)
{
    if (templ->type != MW_Object::OBJECT_CERTIFICATE) return false;
    const bytes& id = static_cast<const MW_CertObject*>(templ)->id;
    std::vector<MW_Object*> objects;
    container.getObjects(objects);
    // With no objects in the container the test holds, so the first certificate written to an
    // empty container names its authentication itself.
    return std::none_of(objects.begin(), objects.end(), [&](const MW_Object* o) {
        return o->type == MW_Object::OBJECT_PRIVATE_KEY && static_cast<const MW_PrivKeyObject*>(o)->id == id;
    });
}

// The directory entry of a new object. `authId` goes into the common attributes
// of keys; a certificate takes its own from its private key when read, so it
// names one only when `certAuthId` says no key claims it (it would belong to no
// container of a card with PINs otherwise, and vanish from view once written).
Item encodeEntry(MW_Object* templ, const bytes& authId, int keyType, bool certAuthId)
{
    Item common = node(kSequence, {leaf(kUtf8String, fromText(templ->label)),
                                   leaf(kBitString, MW_DataPKCS15::parseFlags(templ->flags))});
    // An empty authId, as in a container without a PIN, is left out altogether rather than written
    // as an empty OCTET STRING.
    if ((templ->type != MW_Object::OBJECT_CERTIFICATE || certAuthId) && !authId.empty()) {
        Item id = leaf(kOctetString, authId);
        MW_ASN1::addChild(common, id);
    }
    if (templ->type == MW_Object::OBJECT_CERTIFICATE) {
        auto* cert = static_cast<MW_CertObject*>(templ);
        return node(kSequence, {common, node(kSequence, {wrappedId(cert->id)}), typeAttributes({contentPath(*templ)})});
    }
    if (templ->type == MW_Object::OBJECT_PUBLIC_KEY) {
        auto* pub = static_cast<MW_PubKeyObject*>(templ);
        // DER encodes TRUE as FF; the reader takes just a single 00 octet as FALSE.
        uint8_t native = (pub->flags & MW_Object::FLAG_NATIVE) ? 0xFF : 0x00;
        // Usage has to come before the access flags: keyClassAttributes takes the first BIT STRING
        // as usage and the next one as access.
        Item attrs =
            node(kSequence,
                 {wrappedId(pub->id), leaf(kBitString, MW_DataPKCS15::parseKeyUsageFlags(pub->usage, false)),
                  leaf(kBoolean, bytes{native}), leaf(kBitString, MW_DataPKCS15::parseKeyAccessFlags(pub->accessFlags)),
                  integer(pub->keyReference)});
        return node(keyChoice(keyType), {common, attrs, typeAttributes({contentPath(*templ)})});
    }
    auto* priv = static_cast<MW_PrivKeyObject*>(templ);
    // No native BOOLEAN is written here, and the reader takes an absent one as TRUE. Usage again
    // precedes access, for the same reason as in a public key.
    Item attrs =
        node(kSequence,
             {wrappedId(priv->id), leaf(kBitString, MW_DataPKCS15::parseKeyUsageFlags(priv->usage, true)),
              leaf(kBitString, MW_DataPKCS15::parseKeyAccessFlags(priv->accessFlags)), integer(priv->keyReference)});
    // A private key has no readable content, so its path carries neither index nor length. The key
    // size follows the path instead, where makePrivateKey looks for it.
    return node(keyChoice(keyType),
                {common, attrs,
                 typeAttributes({node(kSequence, {leaf(kOctetString, templ->path)}), integer(priv->getKeySize())})});
}

// What private and public key records take over from their template.
template <typename Key>
void copyKeyFields(Key& to, const Key& from)
{
    // Only the fields that both key classes have can be listed here; recordOf adds the curve, PIN
    // reference and user consent of private keys itself.
    to.keyReference = from.keyReference;
    to.id = from.id;
    to.usage = from.usage;
    to.accessFlags = from.accessFlags;
    to.keyType = from.keyType;
    to.keySize = from.keySize;
}

// The layer's record of an object written after `templ`, holding `content`.
std::shared_ptr<MW_Object> recordOf(MW_Object* templ, const bytes& content)
{
    std::shared_ptr<MW_Object> record;
    if (templ->type == MW_Object::OBJECT_PRIVATE_KEY) {
        auto* t = static_cast<MW_PrivKeyObject*>(templ);
        auto o = std::make_shared<MW_PrivKeyObject>();
        copyKeyFields(*o, *t);
        o->pinReference = t->pinReference;
        o->userConsent = t->userConsent;
        o->curve = t->curve;
        record = std::move(o);
    } else if (templ->type == MW_Object::OBJECT_CERTIFICATE) {
        auto* t = static_cast<MW_CertObject*>(templ);
        auto o = std::make_shared<MW_CertObject>();
        o->id = t->id;
        o->setCert(content);
        // Assigned after setCert, so the template's length is the one that stands.
        o->certLength = t->certLength;
        record = std::move(o);
    } else {
        auto* t = static_cast<MW_PubKeyObject*>(templ);
        auto o = std::make_shared<MW_PubKeyObject>();
        copyKeyFields(*o, *t);
        // Without content the record describes the key but holds no public key value.
        if (!content.empty()) o->setPublicKeyFromRAW(content);
        record = std::move(o);
    }
    // The record describes the entry written, whether or not a slot was given.
    bool loaded = record->loaded;
    record->authId = templ->authId;
    record->label = templ->label;
    record->path = templ->path;
    record->index = templ->index;
    record->length = templ->length;
    record->securityFlags = templ->securityFlags;
    record->flags = templ->flags;
    record->trusted = templ->trusted;
    // This is the record's own state, as its constructor and the setters above left it; the
    // template's state is not taken over.
    record->loaded = loaded;
    return record;
}

}  // namespace

// Finds where an object belongs and which key type its entry needs. On success `app` and `d` point
// to records this layer keeps, `d` being the first directory found for the template. createObject
// relies on this running first, since the later steps cast by type without checking again.
long MW_DataPKCS15::checkTemplate(MW_Object* templ, MW_Container* container, app_info** app, object_info** d,
                                  int& keyType)
{
    if (!templ) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    }
    long r = findAppInfo(container, app);
    // Whatever findAppInfo returned, the caller gets an invalid parameter error; the original code
    // goes into the trace message only.
    if (r != 0 || !*app) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "AppInfo is nullptr | %ld", r);
    }
    std::vector<object_info*> dirs;
    r = findObjInfoByPath(*app, templ, dirs);
    if (dirs.empty()) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object info size is 0 | %ld", r);
    }
    *d = dirs.front();

    // Kinds this writer cannot describe are refused before the card is touched.
    int type = templ->type;
    if (!writable(type)) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot recognize object type");
    }
    // Certificates get 0, which the check below lets pass and encodeEntry does not use for them.
    keyType = type == MW_Object::OBJECT_PRIVATE_KEY  ? static_cast<MW_PrivKeyObject*>(templ)->keyType
              : type == MW_Object::OBJECT_PUBLIC_KEY ? static_cast<MW_PubKeyObject*>(templ)->keyType
                                                     : 0;
    if (type != MW_Object::OBJECT_CERTIFICATE && keyType != MW_Object::KEY_EC && keyType != MW_Object::KEY_RSA) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid key type");
    }
    return MW_LIB_SUCCESS;
}

// Settles what is written to the content file and where. It sets the template's index and length,
// which encodeEntry copies into the entry, so it must run before encoding. `oldContent` receives
// the file as it was, for writeEntry to restore from. For a private key nothing changes and
// `content` stays empty, which makes writeEntry stop after the entry.
long MW_DataPKCS15::placeContent(app_info* app, MW_Object* templ, bool appendContent, bytes& content, bytes& oldContent)
{
    // The new content goes behind the elements already in the content file.
    auto contentEnd = [&](bool required, long& status) -> bool {
        bytes existing;
        status = readApp(app, existing, templ->path, 0, 0);
        if (status != 0) {
            if (required) MW_ERROR("Cannot read object | %ld", status);
            return false;
        }
        // The extent ends at the last element and leaves out the padding: a 2048-byte file holding
        // elements of 700 and 500 bytes gives 1200, which becomes the index of the new content.
        size_t extent = 0;
        if (!tlvExtent(existing, extent)) {
            MW_ERROR("Cannot deserialize object INFO");
            // A public key may go on when its file cannot be read, but not when the file holds
            // something undecodable. This status value is what its branch below tests to stop in
            // the second case.
            status = MW_LIB_ERROR_GENERAL;
            return false;
        }
        templ->index = extent;
        oldContent = existing;
        return true;
    };
    long status = 0;
    if (templ->type == MW_Object::OBJECT_CERTIFICATE) {
        auto* cert = static_cast<MW_CertObject*>(templ);
        // A certificate needs its content file: a failed reading ends the creation here, before
        // anything is written.
        if (!contentEnd(true, status)) return status;
        templ->length = static_cast<uint64_t>(cert->certLength);
        cert->getCert(content);
    } else if (templ->type == MW_Object::OBJECT_PUBLIC_KEY) {
        auto* pub = static_cast<MW_PubKeyObject*>(templ);
        // Without the content file the key keeps the index it was given.
        if (appendContent && !contentEnd(false, status) && status == MW_LIB_ERROR_GENERAL) return status;
        pub->getPublicKeyBytes(content);
        templ->length = content.size();
    }
    return MW_LIB_SUCCESS;
}

// Writes the entry first and the content second, so a refused entry leaves the content file
// untouched. `dirExtent` must be the end of the last entry in `oldDir`, because the new entry is
// joined on exactly there. A plain error means the old bytes were written back as far as they were
// known; MW_LIB_ERROR_CARD_INCONSISTENT means that a restore failed as well.
long MW_DataPKCS15::writeEntry(app_info* app, const object_info* d, const bytes& oldDir, size_t dirExtent, Item entry,
                               MW_Object* templ, const bytes& content, const bytes& oldContent)
{
    // The entries already on the card stay byte for byte; the new one follows.
    bytes newDir = slice(oldDir, 0, dirExtent);
    bytes encoded = MW_ASN1::serialize(entry);
    newDir.insert(newDir.end(), encoded.begin(), encoded.end());
    if (encoded.empty()) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Data size is 0");
    }
    // The directory cannot grow beyond the area read. With 512 bytes of which 400 are used, an
    // entry of 120 would need 520 and is refused while the card is still unchanged.
    if (newDir.size() > oldDir.size()) {
        MW_FAIL(MW_LIB_ERROR_DATA_TOO_BIG, "Data size is too big");
    }
    // The backup covers exactly the bytes about to be overwritten, padding included. With 400
    // bytes used and an entry of 90 it is 490 long, so restoring it also clears the new entry.
    bytes dirBackup = slice(oldDir, 0, newDir.size());
    long r = updateApp(app, newDir, d->path, d->index);
    if (r != 0) {
        // A failed write may have changed part of the area, so the old bytes are written even
        // though the update reported an error.
        if (updateApp(app, dirBackup, d->path, d->index) != 0) {
            MW_FAIL(MW_LIB_ERROR_CARD_INCONSISTENT, "Error in update function | %ld, the directory not restored", r);
        }
        MW_INFO(MW_LOG_DATA, "Recovered file.");
        MW_FAIL(r, "Error in update function");
    }
    // Content is empty for a private key and when the caller asked for the entry alone; the entry
    // then completes the change.
    if (content.empty()) return MW_LIB_SUCCESS;
    auto index = static_cast<unsigned long>(templ->index);
    r = updateApp(app, content, templ->path, index);
    if (r != 0) {
        // Both restores are tried; when one fails the entry may name content that is
        // not there, and the caller is told so apart.
        bool whole = true;
        if (updateApp(app, dirBackup, d->path, d->index) == 0)
            MW_INFO(MW_LOG_DATA, "Recovered object info file.");
        else
            whole = false;
        // Empty when placeContent did not get the content file, in which case there are no old
        // bytes to put back. Otherwise just the range the new content covers is restored,
        // shortened by slice if the old file ended earlier.
        if (!oldContent.empty()) {
            if (updateApp(app, slice(oldContent, static_cast<size_t>(templ->index), content.size()), templ->path,
                          index) == 0)
                MW_INFO(MW_LOG_DATA, "Recovered object data file.");
            else
                whole = false;
        }
        if (!whole) MW_FAIL(MW_LIB_ERROR_CARD_INCONSISTENT, "Error in update function | %ld, not restored", r);
        MW_FAIL(r, "Error in update function");
    }
    return MW_LIB_SUCCESS;
}

// Adds an object to the card and to the layer's list. The template stays the caller's, but its
// authId, index and length are changed to the values used. `created` receives a pointer to a
// separate record held by the directory's list, so the caller must not free it. With
// `writeContent` false only the entry is written; `appendContent` matters for public keys alone.
long MW_DataPKCS15::createObject(MW_Object* templ, MW_Container* container, MW_Object** created, bool writeContent,
                                 bool appendContent)
{
    app_info* app = nullptr;
    object_info* d = nullptr;
    int keyType = 0;
    long r = checkTemplate(templ, container, &app, &d, keyType);
    if (r != 0) return r;
    // Set after the checks, so a refused template keeps the authId it came with.
    templ->authId = container->authId;

    bytes oldDir;
    r = readApp(app, oldDir, d->path, d->index, d->length);
    if (r != 0) {
        MW_FAIL(r, "Cannot read object centent");
    }
    Items entries;
    Spans spans;
    // The parsed entries are not used further: parsing proves that the area is well formed before
    // something is appended, and the spans give the place.
    if (!parseArea(oldDir, entries, spans)) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot deserialize object INFO");
    }
    // Spans are pairs of start and end, so the last end is where free space begins; an area
    // without entries starts at 0.
    size_t dirExtent = spans.empty() ? 0 : spans.back().second;

    bytes content;
    bytes oldContent;
    r = placeContent(app, templ, appendContent, content, oldContent);
    if (r == 0) {
        // Has to follow placeContent, since the entry contains the index and length set there.
        Item entry = encodeEntry(templ, container->authId, keyType, unclaimedCertificate(templ, *container));
        r = writeEntry(app, d, oldDir, dirExtent, entry, templ, writeContent ? content : bytes(), oldContent);
    }
    if (r != 0) {
        wipe(content);
        return r;
    }

    // The full content is passed even when `writeContent` is false, so the record can hold the
    // value although only its entry went to the card.
    std::shared_ptr<MW_Object> record = recordOf(templ, content);
    wipe(content);
    // The record's objectInfo is a weak reference and needs the shared pointer that owns `d`,
    // which is looked up by address in the directory list.
    for (auto& dir : app->directories)
        if (dir.get() == d) record->objectInfo = dir;
    // Taken before the move below, which leaves `record` empty.
    MW_Object* raw = record.get();
    d->objects.push_back(std::move(record));
    if (created) *created = raw;
    return MW_LIB_SUCCESS;
}

// Removes an object's entry and, if `removeContent` is set, its bytes in the content file. Private
// keys lose their entry only. The record in memory goes last, so a deletion that fails on the way
// leaves the object listed.
long MW_DataPKCS15::deleteObject(MW_Object* object, bool removeContent)
{
    if (!object) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    }
    app_info* app = nullptr;
    object_info* d = nullptr;
    long r = findObjectInfo(object, &app, &d);
    // A lookup that reports success but leaves a pointer null must not look like a completed
    // deletion, hence the substitute error below.
    if (r != 0 || !app || !d) {
        MW_ERROR("Cannot find object info | %ld", r);
        return r != 0 ? r : MW_LIB_ERROR_INVALID_PARAMETER;
    }
    int type = object->type;
    if (!writable(type)) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot recognize object type");
    }

    bytes oldDir;
    bytes removedEntry;
    // From here on the entry is gone from the card, so each later failure has to write `oldDir`
    // back before returning.
    r = removeDirectoryEntry(app, d, object, oldDir, removedEntry);
    if (r != 0) return r;
    Items removedItems;
    parse(removedEntry, removedItems);
    // Should the entry not parse, an empty item stands in, no path is found in it and no content
    // is cut.
    const Item removed = removedItems.empty() ? Item() : removedItems.front();

    bytes cutPath;
    bytes oldContent;
    uint64_t cutIndex = 0, cutLength = 0;
    bool cut = false;
    if (type != MW_Object::OBJECT_PRIVATE_KEY && removeContent) {
        // Path, index and length come from the entry just removed, not from the object in memory,
        // so the cut follows what the card itself says.
        cutPath = valueAt(removed, pathFrom(removed, kContentPathPlainTail));
        cutIndex = toULong(valueAt(removed, pathFrom(removed, kContentIndexPlainTail)));
        cutLength = toULong(valueAt(removed, pathFrom(removed, kContentLengthPlainTail)));
        if (!cutPath.empty()) {
            r = readApp(app, oldContent, cutPath, 0, 0);
            if (r != 0) {
                updateApp(app, oldDir, d->path, d->index);
                MW_FAIL(r, "Cannot read old object info");
            }
            // An index at or behind the end of the file has no bytes to cut; the entry stays
            // removed and no offsets move.
            if (!oldContent.empty() && cutIndex < oldContent.size()) {
                if (cutLength == 0) {
                    // No length in the entry: the element stored at the index.
                    size_t size = 0;
                    if (!tlvElementSize(oldContent, static_cast<size_t>(cutIndex), size)) {
                        updateApp(app, oldDir, d->path, d->index);
                        wipe(oldContent);
                        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot find object content at its index");
                    }
                    cutLength = size;
                }
                // Keeps the cut inside the file: in 1000 bytes, index 900 with length 200 becomes
                // a length of 100.
                if (cutIndex + cutLength > oldContent.size()) cutLength = oldContent.size() - cutIndex;
                // Closes the gap by moving up what lies behind it. In a 2000-byte file with index
                // 300 and length 500, the 1200 bytes from 800 on are written at 300, followed by
                // 500 zeros. The bytes before the index are not written, and the zeros overwrite
                // the old end of the file.
                bytes tail = slice(oldContent, static_cast<size_t>(cutIndex + cutLength), oldContent.size());
                tail.resize(oldContent.size() - static_cast<size_t>(cutIndex), 0x00);
                r = updateApp(app, tail, cutPath, static_cast<unsigned long>(cutIndex));
                if (r != 0) {
                    // Both areas are written back, whatever the first restore gives. The caller
                    // receives the error of the original write; the restore results are only
                    // traced.
                    long r1 = updateApp(app, oldDir, d->path, d->index);
                    long r2 = updateApp(app, slice(oldContent, static_cast<size_t>(cutIndex), oldContent.size()),
                                        cutPath, static_cast<unsigned long>(cutIndex));
                    MW_ERROR("Cannot update new object | restore result1 = %ld restore result2 = %ld", r1, r2);
                    wipe(oldContent);
                    return r;
                }
                cut = cutLength > 0;
            }
        }
    }

    // The copy carries type, label and identifier together with the position really cut, which
    // updateRelatedObjectOffset needs. The object itself thus keeps its own position if the
    // deletion is undone.
    std::unique_ptr<MW_Object> copy;
    if (type == MW_Object::OBJECT_CERTIFICATE)
        copy = std::make_unique<MW_CertObject>(static_cast<MW_CertObject*>(object));
    else if (type == MW_Object::OBJECT_PUBLIC_KEY)
        copy = std::make_unique<MW_PubKeyObject>(static_cast<MW_PubKeyObject*>(object));
    else
        copy = std::make_unique<MW_PrivKeyObject>(static_cast<MW_PrivKeyObject*>(object));

    // Offsets move only when bytes really left the content file. When moving them
    // fails, the whole deletion is undone: a cut without moved offsets would leave
    // entries pointing at the wrong bytes.
    if (cut) {
        copy->path = cutPath;
        copy->index = cutIndex;
        copy->length = cutLength;
        std::vector<std::pair<object_info*, bytes>> areas;
        std::vector<std::pair<MW_Object*, uint64_t>> indexes;
        for (auto& e : app->directories) {
            if (e->objects.empty()) continue;
            bytes area;
            // The object's own directory is left out because its entry is already cut: a backup
            // taken now would lack it. `oldDir` serves for that directory instead.
            if (e.get() != d && readApp(app, area, e->path, e->index, e->length) == 0)
                areas.emplace_back(e.get(), area);
            // updateRelatedObjectOffset lowers indexes in memory one directory at a time, so a
            // later failure can leave some already changed; these values put them back.
            for (auto& o : e->objects) indexes.emplace_back(o.get(), o->index);
        }
        r = updateRelatedObjectOffset(copy.get(), d, app);
        if (r != 0) {
            for (auto& area : areas) updateApp(app, area.second, area.first->path, area.first->index);
            long r1 = updateApp(app, oldDir, d->path, d->index);
            long r2 = updateApp(app, slice(oldContent, static_cast<size_t>(cutIndex), oldContent.size()), cutPath,
                                static_cast<unsigned long>(cutIndex));
            for (auto& saved : indexes) saved.first->index = saved.second;
            MW_ERROR("Related objects' offset unchanged | restore result1 = %ld restore result2 = %ld", r1, r2);
            wipe(oldContent);
            return r;
        }
    }
    wipe(oldContent);
    // Done only after the card holds the final state, so the list and the card agree on the early
    // returns above too.
    deleteObjectFromObjectInfo(object, d);
    return MW_LIB_SUCCESS;
}

// Cuts one entry out of its directory area. `oldDir` receives the whole area for the caller's own
// undo and `removed` the raw bytes of the entry. The first entry that matches by label and
// identifier is taken; a duplicate behind it stays.
long MW_DataPKCS15::removeDirectoryEntry(app_info* app, object_info* d, MW_Object* object, bytes& oldDir,
                                         bytes& removed)
{
    long r = readApp(app, oldDir, d->path, d->index, d->length);
    if (r != 0) {
        MW_FAIL(r, "Cannot read object INFO");
    }
    Items entries;
    Spans spans;
    if (!parseArea(oldDir, entries, spans)) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot deserialize object INFO");
    }
    // The number of entries serves as "not found", since it is no valid index.
    size_t found = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entryMatches(entries[i], object->type, object->label, idOf(object))) {
            found = i;
            break;
        }
    }
    if (found == entries.size()) {
        MW_FAIL(MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND, "Cannot find object in object info data");
    }
    removed = slice(oldDir, spans[found].first, spans[found].second - spans[found].first);

    // Cut the entry's bytes; the area keeps its size.
    bytes newDir = slice(oldDir, 0, spans[found].first);
    // With entries at 0-100, 100-250 and 250-300, cutting the second joins the first 100 bytes to
    // the last 50. The remaining entries are copied unparsed, so their encoding does not change.
    bytes rest = slice(oldDir, spans[found].second, spans.back().second - spans[found].second);
    newDir.insert(newDir.end(), rest.begin(), rest.end());
    // Without this padding the write would stop after the last entry, and old bytes behind it
    // would still be read as entries.
    newDir.resize(oldDir.size(), 0x00);
    r = updateApp(app, newDir, d->path, d->index);
    if (r != 0) {
        long restore = updateApp(app, oldDir, d->path, d->index);
        MW_ERROR("Cannot update new object info | restore result %ld", restore);
        return r;
    }
    return MW_LIB_SUCCESS;
}

// Lowers the index of contents lying behind a cut, on the card and in memory. `removed` must carry
// the path, index and length that were really cut. Directories are rewritten one by one, so a
// failure may come after some have changed; deleteObject restores those from its backups.
long MW_DataPKCS15::updateRelatedObjectOffset(MW_Object* removed, const object_info* directory, app_info* app)
{
    if (!removed || !directory || !app) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Param is nullptr");
    }
    const bytes* removedId = idOf(removed);
    // Every directory of the application may list objects whose content lies in the
    // file cut, not only the one the removed object was listed in.
    for (auto& eptr : app->directories) {
        object_info* e = eptr.get();
        if (e->objects.empty()) continue;
        bytes area;
        long r = readApp(app, area, e->path, e->index, e->length);
        if (r != 0) {
            MW_FAIL(r, "Error when read a file");
        }
        Items entries;
        if (parse(area, entries) != 0) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet");
        }
        std::vector<MW_Object*> moved;
        for (auto& optr : e->objects) {
            MW_Object* o = optr.get();
            // Only contents in the same file at or behind the cut are candidates; those before it
            // have not moved.
            if (o->path != removed->path || o->index < removed->index) continue;
            const bytes* oid = idOf(o);
            // The removed object is still in its directory's list at this point. It has to be
            // recognised and passed over, because its entry is gone and the search below would
            // fail on it.
            if (o->type == removed->type && o->label == removed->label) {
                if (!oid || !removedId) {
                    MW_INFO(MW_LOG_DATA, "not supported object type");
                    continue;
                }
                if (*oid == *removedId) continue;
            }
            // After a cut of 500 bytes at 300, a content at 800 moves to 300 and one at 2000 to
            // 1500, while one at 600 began inside the cut and is skipped.
            if (o->index < removed->index + removed->length) {
                // Overlapping contents are not moved.
                continue;
            }
            // The entry of the object, found by label and identifier.
            Item* target = nullptr;
            for (Item& entry : entries) {
                if (entryMatches(entry, o->type, o->label, oid)) {
                    target = &entry;
                    break;
                }
            }
            // A listed object without an entry stops the whole update, since its index on the card
            // could not be corrected.
            if (!target) {
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot find object in object info data");
            }
            // The new index is worked out from the entry on the card; the one in memory is lowered
            // by the same length once the write succeeds.
            uint64_t oldIndex = toULong(valueAt(*target, pathFrom(*target, kContentIndexPlainTail)));
            int mr = MW_ASN1::modifyTag(*target, pathFrom(*target, kContentIndexPlainTail),
                                        integerContent(oldIndex - removed->length), 0);
            if (mr != 0) {
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when modify a asn1 | %i", mr);
            }
            moved.push_back(o);
        }
        // A directory without moved contents is not written at all.
        if (moved.empty()) continue;
        bytes updated = MW_ASN1::serialize(entries);
        if (updated.size() > area.size()) {
            MW_FAIL(MW_LIB_ERROR_DATA_TOO_BIG, "Related object info update failed");
        }
        // A lower index can take fewer octets, 300 needing two and 100 only one, so the entries
        // may shrink. The zeros cover what the old encoding leaves at the end.
        updated.resize(area.size(), 0x00);
        r = updateApp(app, updated, e->path, e->index);
        if (r != 0) {
            updateApp(app, area, e->path, e->index);
            MW_ERROR("Related object info update failed");
            return r;
        }
        // Indexes in memory change only after the card has accepted the directory, so a failed
        // write leaves them as they were.
        for (MW_Object* o : moved) o->index -= removed->length;
        bytes check;
        r = readApp(app, check, e->path, e->index, e->length);
        if (r != 0) {
            MW_FAIL(r, "Error when read a file");
        }
    }
    return MW_LIB_SUCCESS;
}

// Overwrites an area with zeros. The number of zeros comes from the bytes read, so index and
// length 0 clear the whole file. If the write fails, the old bytes are written back and the error
// of the write is returned.
long MW_DataPKCS15::clearArea(app_info* app, const bytes& path, unsigned long index, unsigned long length)
{
    bytes old;
    long r = readApp(app, old, path, index, length);
    if (r != 0) {
        MW_FAIL(r, "Error when read a object");
    }
    bytes zeros(old.size(), 0x00);
    // Nothing was read, so there is nothing to clear, and that counts as success.
    if (zeros.empty()) return MW_LIB_SUCCESS;
    r = updateApp(app, zeros, path, index);
    if (r != 0) {
        updateApp(app, old, path, index);
        MW_ERROR("Error when update a object | %ld", r);
    }
    wipe(old);
    return r;
}

// Removes the given objects from the card. A failure does not stop the others, and the last one is
// returned. Objects are compared by address, so the list must hold the layer's own records; what
// is not in it counts as belonging to someone else.
long MW_DataPKCS15::clearObjects(const std::vector<MW_Object*>& objects)
{
    auto mine = [&](const MW_Object* o) { return std::find(objects.begin(), objects.end(), o) != objects.end(); };
    long lastFailure = MW_LIB_SUCCESS;
    std::vector<bytes> clearedContent;
    for (MW_Object* o : objects) {
        app_info* app = nullptr;
        object_info* d = nullptr;
        if (findObjectInfo(o, &app, &d) != 0 || !app || !d) {
            MW_ERROR("Error when read a object | %ld", lastFailure);
            continue;
        }
        // An area or a content file that also serves objects of other containers
        // loses only this object's part.
        bool areaShared = std::any_of(d->objects.begin(), d->objects.end(),
                                      [&](const std::shared_ptr<MW_Object>& x) { return !mine(x.get()); });
        // A content file already zeroed for an earlier object is not cleared again for the next
        // one stored in it.
        bool hasContent = (o->type == MW_Object::OBJECT_CERTIFICATE || o->type == MW_Object::OBJECT_PUBLIC_KEY) &&
                          !o->path.empty() &&
                          std::find(clearedContent.begin(), clearedContent.end(), o->path) == clearedContent.end();
        bool contentShared = false;
        if (hasContent) {
            for (MW_Object* x : getAllObjects(app))
                if (x->path == o->path && !mine(x)) contentShared = true;
        }
        long r;
        if (areaShared) {
            bytes oldDir;
            bytes removed;
            r = removeDirectoryEntry(app, d, o, oldDir, removed);
        } else {
            // With no foreign objects in the directory its whole area is zeroed at once. For the
            // caller's further objects in the same directory this runs again on an area that is
            // already empty.
            r = clearArea(app, d->path, d->index, d->length);
        }
        if (r != 0) {
            lastFailure = r;
            continue;
        }
        // A file that also holds another container's content is left as it is; then only the
        // directory entry goes.
        if (hasContent && !contentShared) {
            r = clearArea(app, o->path, 0, 0);
            if (r != 0) {
                lastFailure = r;
                continue;
            }
            clearedContent.push_back(o->path);
        }
        // Reached only when the steps above worked, so an object that failed stays listed.
        deleteObjectFromObjectInfo(o, d);
    }

    return lastFailure;
}

// Changes the label of a PIN in its AODF. The entry is found by the label in memory, which must
// therefore still be the one on the card; when none matches, nothing is written and the result is
// success.
long MW_DataPKCS15::writePinLabel(app_info* app, pin_info* pin, MW_Container& container, const std::string& label)
{
    bytes oldAodf;
    long r = readApp(app, oldAodf, pin->directoryPath, pin->directoryIndex, pin->directoryLength);
    if (r != 0) {
        MW_FAIL(r, "Error when read a file");
    }
    Items entries;
    int pr = parse(oldAodf, entries);
    if (pr != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %i", pr);
    }
    Item* entry = nullptr;
    for (Item& e : entries) {
        Items sets = all(e, kPinAttributeSets);
        if (sets.empty()) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "ASN1 error");
        }
        if (toText(valueAt(sets[0], kCommonObjectLabel)) == pin->label) {
            entry = &e;
            break;
        }
    }
    if (entry) {
        int mr = MW_ASN1::modifyTag(*entry, kPinLabel, fromText(label), 0);
        if (mr != 0) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when modify a asn1 | %i", mr);
        }
        bytes updated = MW_ASN1::serialize(entries);
        // A longer label has to fit into the padding of the area. With 300 bytes of which 280 are
        // used, the entries may grow by 20 in all, length octets included.
        if (updated.size() > oldAodf.size()) {
            MW_FAIL(MW_LIB_ERROR_DATA_TOO_BIG, "Data size is too big");
        }
        updated.resize(oldAodf.size(), 0x00);
        r = updateApp(app, updated, pin->directoryPath, pin->directoryIndex);
        if (r != 0) {
            updateApp(app, oldAodf, pin->directoryPath, pin->directoryIndex);
            MW_FAIL(r, "Error when update a file");
        }
        // The labels in memory follow only after the write, so a failed one leaves them matching
        // the restored entry.
        pin->label = label;
        container.name = container.applicationLabel.empty() ? label : container.applicationLabel + "(" + label + ")";
    }
    return MW_LIB_SUCCESS;
}

// Empties a container and may relabel its PIN. The objects are cleared first, and a failure there
// does not keep the relabelling from being tried.
long MW_DataPKCS15::initContainer(std::shared_ptr<MW_Container>& container, std::string label)
{
    if (!container) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    }
    std::vector<MW_Object*> objects;
    container->getObjects(objects);
    long lastFailure = clearObjects(objects);

    bool renamed = false;
    if (!label.empty() && container->name.find(label) != std::string::npos) {
        app_info* app = nullptr;
        pin_info* pin = nullptr;
        for (auto& a : apps) {
            for (auto& p : a->pins) {
                // buildContainers stored the address of the container's PIN record in the
                // pin_info, which makes this comparison exact even where labels repeat. A
                // container without a PIN matches nothing.
                if (container->pin && p->containerPin == container->pin.get()) {
                    app = a.get();
                    pin = p.get();
                    break;
                }
            }
            if (pin) break;
        }
        if (pin) {
            long r = writePinLabel(app, pin, *container, label);
            if (r != 0) return r;
            renamed = true;
        }
    }

    // Tested last, so an empty container reports that no object was found even if its label has
    // just been changed.
    if (objects.empty()) {
        MW_FAIL(MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND, "Object not find");
    }
    return renamed ? MW_LIB_SUCCESS : lastFailure;
}
