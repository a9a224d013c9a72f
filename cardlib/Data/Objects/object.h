#pragma once
// Card objects: the base class every key, certificate, data object and
// Diffie-Hellman domain derives from.
//
// Ownership: the PKCS#15 data layer makes every object it reads or writes with
// std::make_shared; the layer's directory records and every container that lists
// the object share it, so an object stays valid as long as anyone holds it, also
// after the card has been read again or the object has been deleted from the card.
// Callers see plain MW_Object pointers; an object they build themselves (a
// template, a stack object) is never owned by anyone but them.

#include <cstdint>
#include <memory>
#include <string>

#include "Data/datadeps.h"

struct MW_DataPKCS15_object_info;

class MW_Object : public std::enable_shared_from_this<MW_Object> {
public:
    enum object_type {
        OBJECT_PRIVATE_KEY = 1,
        OBJECT_PUBLIC_KEY = 2,
        OBJECT_CERTIFICATE = 4,
        OBJECT_DATA = 8,
        OBJECT_DIFFIE_HELLMAN = 64,
    };

    enum key_type {
        KEY_EC = 1,
        KEY_RSA = 2,
    };

    // Object flags (`flags`).
    static constexpr uint64_t FLAG_PRIVATE = 0x01;
    static constexpr uint64_t FLAG_MODIFIABLE = 0x02;
    static constexpr uint64_t FLAG_NATIVE = 0x04;
    static constexpr uint64_t FLAG_DESTROYABLE = 0x08;

    // Library key-usage bits.
    static constexpr unsigned long long KEY_USAGE_ENCRYPT = 0x01;
    static constexpr unsigned long long KEY_USAGE_SIGN = 0x02;
    static constexpr unsigned long long KEY_USAGE_DERIVE = 0x04;
    static constexpr unsigned long long KEY_USAGE_WRAP = 0x08;
    static constexpr unsigned long long KEY_USAGE_NON_REPUDIATION = 0x10;

    // Library key-access bits (`accessFlags` of keys), the PKCS#15 KeyAccessFlags in bit order.
    static constexpr unsigned long long KEY_ACCESS_SENSITIVE = 0x01;
    static constexpr unsigned long long KEY_ACCESS_EXTRACTABLE = 0x02;
    static constexpr unsigned long long KEY_ACCESS_ALWAYS_SENSITIVE = 0x04;
    static constexpr unsigned long long KEY_ACCESS_NEVER_EXTRACTABLE = 0x08;
    static constexpr unsigned long long KEY_ACCESS_LOCAL = 0x10;
    // What only a key made on the card can say of itself.
    static constexpr unsigned long long KEY_ACCESS_MADE_ON_CARD =
        KEY_ACCESS_ALWAYS_SENSITIVE | KEY_ACCESS_NEVER_EXTRACTABLE | KEY_ACCESS_LOCAL;

    MW_Object();
    explicit MW_Object(MW_Object* source);
    MW_Object(const MW_Object&) = delete;
    MW_Object& operator=(const MW_Object&) = delete;
    virtual ~MW_Object();

    // The directory record the object was read from or written into; expires when
    // the data layer drops that record (a new reading of the card).
    std::weak_ptr<MW_DataPKCS15_object_info> objectInfo;
    int32_t type = 0;
    bytes authId;
    std::string label;
    bytes path;
    uint64_t index = 0;
    uint64_t length = 0;
    uint64_t securityFlags = 0;
    uint64_t flags = 0;
    bool trusted = false;
    bool loaded = false;

protected:
    explicit MW_Object(int32_t objectType);
    void copyBase(const MW_Object* source);
};
