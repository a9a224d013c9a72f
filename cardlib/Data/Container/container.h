/*
 * Describes a PIN by its record, flags and retry counters, together with the objects and
 * mechanisms listed under it. The container owns its own PIN record, while the PUK and admin PIN
 * are plain pointers to records held elsewhere. Those records are led back to their containers by
 * the static find functions, which compare the reference byte. The data members are public and
 * filled from outside; the object list is private and changes through the add, delete and clear
 * methods.
 */
#pragma once
// One PIN of a card and everything it protects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Data/datadeps.h"

class MW_Object;

class MW_Container {
public:
    // Single bits that are combined in flags, so a new value needs a bit of its own. Bit 0x80 has
    // no name here but is part of the mask tested in getTriesLeft.
    enum container_flag : uint64_t {
        FLAG_NOT_ACTIVATED = 0x01,
        FLAG_LOCKED = 0x02,
        FLAG_LOGGED_IN = 0x04,
        FLAG_PUK = 0x08,
        FLAG_EMPTY_PIN = 0x10,
        FLAG_KEY_CERT_GEN = 0x20,
        FLAG_NOT_ACTIVATED_SARV = 0x40,
        FLAG_ADMIN_PIN = 0x100,
        FLAG_NOT_ACTIVATED_ZARN = 0x200,
        FLAG_DEFAULT = 0x400,
    };

    enum pin_encoding {
        PIN_ENCODING_BCD = 0,
        PIN_ENCODING_ASCII = 1,
        PIN_ENCODING_GLP = 2,
    };

    struct pin_record {
        int encoding = PIN_ENCODING_ASCII;
        // The value by which findPUKContainer and findAdminPINContainer recognise a record; path
        // is not compared, so the first container in the list with an equal reference wins.
        uint8_t reference = 0;
        bytes path;
        uint64_t minLength = 0;
        uint64_t maxLength = 0;
        uint64_t storedLength = 0;
        uint8_t padChar = 0;
        int64_t triesLeft = 0;
        int64_t maxTries = 3;
        // Zero means that there is no transport PIN: getTriesLeft then uses triesLeft whatever the
        // flags say.
        uint8_t transportReference = 0;
        int64_t transportTriesLeft = 0;
        int64_t transportMaxTries = 3;
        int32_t historyDepth = 0;
        uint8_t verifiedReference = 0;
    };

    struct mechanism_info {
        uint64_t keyTypes = 0;
        uint64_t minKeySize = 0;
        uint64_t maxKeySize = 0;
        uint64_t hashFormats = 0;
        uint64_t paddings = 0;
        bool encrypt = false;
        bool decrypt = false;
        bool sign = false;
        bool verify = false;
        bool derive = false;
        bool generateKeyPair = false;
    };

    MW_Container() = default;
    MW_Container(const MW_Container&) = delete;
    MW_Container& operator=(const MW_Container&) = delete;
    virtual ~MW_Container();

    long addObject(MW_Object* object);
    long addObjects(std::vector<MW_Object*> list);
    long deleteObject(MW_Object* object);
    bool isObject(MW_Object* object) const;
    // Replaces the content of out, whereas the other queries that fill a vector append to it, so
    // results of several calls can be gathered in one list.
    void getObjects(std::vector<MW_Object*>& out) const;
    void getCerts(std::vector<MW_Object*>& out) const;
    void getPrivateKeys(std::vector<MW_Object*>& out) const;
    void getPubKeys(std::vector<MW_Object*>& out) const;
    MW_Object* getPrivateKey() const;
    MW_Object* getPrivateKeyByGUID(const bytes& guid) const;
    void getPrivateKeyRelatedWithCert(std::vector<MW_Object*>& out, MW_Object* cert) const;
    void getPrivateKeyRelatedWithPubKey(std::vector<MW_Object*>& out, MW_Object* pubKey) const;
    void getPubKeyRelatedWithCert(std::vector<MW_Object*>& out, MW_Object* cert) const;
    void getPubKeyRelatedWithPrivKey(std::vector<MW_Object*>& out, MW_Object* privKey) const;
    void getCertsRelatedWithPubKey(std::vector<MW_Object*>& out, MW_Object* pubKey) const;
    void getCertsRelatedWithPrivKey(std::vector<MW_Object*>& out, MW_Object* privKey) const;
    void clearObjectList();
    void addMechanism(std::shared_ptr<mechanism_info> mechanism);
    void clearMechanism();
    // The vector is a copy but its elements are shared, so a change to a mechanism_info is seen by
    // the container too.
    std::vector<std::shared_ptr<mechanism_info>> getSupportedMechanism() const;
    long getTriesLeft(bool puk) const;

    static void findPUKContainer(std::shared_ptr<MW_Container> self, std::vector<std::shared_ptr<MW_Container>> all,
                                 std::shared_ptr<MW_Container>& out);
    static void findAdminPINContainer(std::shared_ptr<MW_Container> self,
                                      std::vector<std::shared_ptr<MW_Container>> all,
                                      std::shared_ptr<MW_Container>& out);

    // The PKCS#15 identifier of a key or certificate object; null for other kinds.
    static const bytes* objectId(const MW_Object* object);

    bool objectsRead = false;
    bytes hardwareVersion;
    bytes firmwareVersion;
    bytes serialNumber;
    std::string name;
    std::string applicationLabel;
    std::string manufacturer;
    std::string model;
    // Compared when an object is added. A later change does not sort out the objects already
    // listed.
    bytes authId;
    bytes applicationPath;
    // Null until someone sets it; getTriesLeft fails without it, even when the PUK's tries are
    // asked for.
    std::unique_ptr<pin_record> pin;
    // Borrowed, as is adminPin: the container does not free them, so the owner of the record must
    // outlive their use.
    pin_record* puk = nullptr;
    pin_record* adminPin = nullptr;
    uint64_t flags = 0;
    std::vector<std::shared_ptr<mechanism_info>> mechanisms;

    size_t objectCount() const { return objects.size(); }

private:
    // The container shares the objects the data layer made (they outlive a new
    // reading of the card while the container is held); an object built by the
    // caller without a shared owner is listed without being owned.
    std::vector<std::shared_ptr<MW_Object>> objects;

    void related(std::vector<MW_Object*>& out, MW_Object* reference, int referenceType, int wantedType) const;
};
