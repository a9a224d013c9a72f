#pragma once
// Data layer of cards laid out according to PKCS#15 (ISO/IEC 7816-15).
//
// Records: one app_info per application of EF.DIR, with its TokenInfo, one
// object_info per directory file of its ODF (holding the objects read from it)
// and one pin_info per PIN entry of its AODFs. Every file access selects the
// application by its path, then by its AID.
//
// Ownership: objects are shared between their directory record and the
// containers that list them (Data/Objects/object.h). getContainers replaces the
// records only when the whole reading succeeds; a failing reading leaves the
// records and the caller's list as they were. Objects of an earlier reading stay
// valid while a container holds them; they are no longer found in the records
// (readObject, deleteObject and the like answer -1102 for them).
//
// Reading: a directory file listed in the ODF but missing on the card, not
// active, or not decodable is skipped whole; a refused read (security status not
// satisfied) ends the reading.
//
// Threads: none of its own; one caller at a time (the card controller).

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asn1.h"
#include "Data/Container/container.h"
#include "Data/data.h"
#include "Data/datadeps.h"
#include "Data/Objects/object.h"

class MW_CertObject;
class MW_PubKeyObject;
class MW_PrivKeyObject;

// One ODF entry (one directory file) with the objects read from it or written
// into it. The list shares its objects with the containers that list them: an
// object removed from here, or left behind by a new reading of the card, lives on
// while a container (or any other holder) keeps it.
struct MW_DataPKCS15_object_info {
    bytes path;
    unsigned long index = 0;
    unsigned long length = 0;
    int type = 0;
    std::vector<std::shared_ptr<MW_Object>> objects;
};

class MW_DataPKCS15 : public MW_Data {
public:
    enum directory_type {
        DIRECTORY_PRIVATE_KEYS = 1,
        DIRECTORY_PUBLIC_KEYS = 2,
        DIRECTORY_CERTIFICATES = 4,
        DIRECTORY_DATA_OBJECTS = 8,
        DIRECTORY_AUTH_OBJECTS = 16,
    };
    // Directories whose entries become MW_Object instances (all but the AODF);
    // their kind is the type code of the objects they hold.
    static bool holdsObjects(int type)
    {
        return type == DIRECTORY_PRIVATE_KEYS || type == DIRECTORY_PUBLIC_KEYS || type == DIRECTORY_CERTIFICATES ||
               type == DIRECTORY_DATA_OBJECTS;
    }

    // Decoded PinFlags tested by the layer.
    static constexpr unsigned long PIN_FLAG_UNBLOCKING_PIN = 0x40;
    static constexpr unsigned long PIN_FLAG_SO_PIN = 0x80;

    using object_info = MW_DataPKCS15_object_info;

    struct token_info {
        bytes path;
        bytes version;
        bytes serialNumber;
        bytes manufacturerId;
        bytes tokenFlags;
        bytes lastUpdate;
        std::string label;
    };

    struct pin_info {
        bytes directoryPath;
        unsigned long directoryIndex = 0;
        unsigned long directoryLength = 0;
        bytes path;
        std::string label;
        bytes authId;
        bytes parentAuthId;
        uint8_t reference = 0;
        unsigned long minLength = 0;
        unsigned long maxLength = 0;
        unsigned long storedLength = 0;
        uint8_t padChar = 0;
        std::array<int, 6> lastChange{{0, 0, 0, 0, 0, 0}};
        unsigned long flags = 0;
        MW_Container::pin_record* containerPin = nullptr;
    };

    struct app_info {
        std::string label;
        bytes aid;
        bytes path;
        token_info tokenInfo;
        bytes odfPath;
        std::vector<std::shared_ptr<object_info>> directories;
        std::vector<std::unique_ptr<pin_info>> pins;
    };

    explicit MW_DataPKCS15(MW_Controller* controller) : MW_Data(controller) {}
    ~MW_DataPKCS15() override;

    long getContainers(std::vector<std::shared_ptr<MW_Container>>& containers) override;
    long readObjects(std::vector<MW_Object*>& objects, std::vector<MW_Object*>& all) override;
    long readObject(MW_Object* object, std::vector<MW_Object*>& all) override;
    long deleteObject(MW_Object* object, bool removeContent) override;
    long createObject(MW_Object* templ, MW_Container* container, MW_Object** created, bool writeContent,
                      bool appendContent) override;
    long initContainer(std::shared_ptr<MW_Container>& container, std::string label) override;

    long parseAuthObjects(app_info* app);
    long parseObjects(app_info* app);
    long updateRelatedObjectOffset(MW_Object* removed, const object_info* directory, app_info* app);

    std::vector<MW_Object*> getAllObjects(app_info* app);
    long findObjectInfo(MW_Object* object, app_info** app, object_info** directory);
    long findAppInfo(MW_Container* container, app_info** app);
    long findObjInfoByPath(app_info* app, MW_Object* object, std::vector<object_info*>& out);
    long findObjectTypes(app_info* app, MW_Object* object, std::vector<object_info*>& out);
    static long findRelatedPubKey(std::vector<MW_Object*>& objects, MW_CertObject* cert, MW_PubKeyObject** key);
    static long findRelatedPrivKey(std::vector<MW_Object*>& objects, MW_PubKeyObject* key,
                                   MW_PrivKeyObject** privateKey);
    static uint8_t id2ref(bytes authId, app_info* app);
    long deleteObjectFromObjectInfo(MW_Object* object, object_info* directory);
    long deleteObjectFromAppInfo(MW_Object* object);

    // BIT STRING value (unused-bits octet first) to library bit sets.
    static unsigned long parsePinFlags(const bytes& value);
    static unsigned long parseFlags(const bytes& value);
    static unsigned long parseKeyUsageFlags(const bytes& value);
    static unsigned long parseKeyAccessFlags(const bytes& value);
    // Library bit sets to BIT STRING values.
    static bytes parseFlags(unsigned long long flags);
    static bytes parseKeyUsageFlags(unsigned long long usage, bool privateSide);
    static bytes parseKeyAccessFlags(unsigned long long access);

    std::vector<std::unique_ptr<app_info>> apps;

private:
    // The one way this layer selects an application: `access` runs with the
    // application's path as the DF and, when the card reports the file not found
    // there, once more with the application's AID. -1100 without a controller.
    long inApplication(const app_info* app, const std::function<long(const bytes& df)>& access);
    // Reads and writes of an application's files, selected as above.
    long readApp(app_info* app, bytes& out, const bytes& fid, unsigned long offset, unsigned long length,
                 unsigned long* fileSize = nullptr);
    long updateApp(app_info* app, bytes data, const bytes& fid, unsigned long offset);
    // Steps of createObject: the checks of the template, where its content goes
    // (certificates and, when appended, public keys behind the elements of the
    // content file; `oldContent` keeps that file for a restore), and writing the
    // directory entry and the content, restoring both when a write fails.
    long checkTemplate(MW_Object* templ, MW_Container* container, app_info** app, object_info** d, int& keyType);
    long placeContent(app_info* app, MW_Object* templ, bool appendContent, bytes& content, bytes& oldContent);
    long writeEntry(app_info* app, const object_info* d, const bytes& oldDir, size_t dirExtent, MW_ASN1::item entry,
                    MW_Object* templ, const bytes& content, const bytes& oldContent);
    // Steps of initContainer: removing the container's objects (an area or
    // content file shared with other containers loses only their part; the last
    // failure is returned) and writing a new label into the PIN's AODF entry.
    long clearObjects(const std::vector<MW_Object*>& objects);
    long writePinLabel(app_info* app, pin_info* pin, MW_Container& container, const std::string& label);
    // Reads the directory area of `d`, cuts the entry of `object` out of it (the area
    // keeps its size) and writes it back; `oldDir` and `removed` receive the area
    // read and the encoding of the entry removed.
    long removeDirectoryEntry(app_info* app, object_info* d, MW_Object* object, bytes& oldDir, bytes& removed);
    // Overwrites `length` octets (or, for 0, what a read gives) with 00 from `index`.
    long clearArea(app_info* app, const bytes& path, unsigned long index, unsigned long length);
    // Steps of getContainers for one application of EF.DIR: TokenInfo, the ODF's
    // directory records, the PIN entries and the objects.
    long readApplication(app_info* app);
    long readTokenInfo(app_info* app);
    long readDirectoryList(app_info* app);
    // A whole file next to EF.DIR (TokenInfo, ODF), decoded.
    long readWholeFile(app_info* app, const bytes& fid, std::vector<MW_ASN1::item>& elements);
    // The entries of one object directory: 0 with no entries for a directory
    // that is skipped (not active, not on the card, not decodable).
    long readDirectory(app_info* app, const object_info& d, std::vector<MW_ASN1::item>& entries);
    // Appends the containers of one application (one per PIN entry, or one for
    // an application without PINs).
    long buildContainers(app_info* app, std::vector<std::shared_ptr<MW_Container>>& appContainers);
};
