#pragma once
// Card objects: the base class every key, certificate, data object and
// Diffie-Hellman domain derives from.

#include <cstdint>
#include <string>

#include "Data/datadeps.h"

struct MW_DataPKCS15_object_info;

class MW_Object {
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

    // Library key-usage bits.
    static constexpr unsigned long long KEY_USAGE_ENCRYPT = 0x01;
    static constexpr unsigned long long KEY_USAGE_SIGN = 0x02;
    static constexpr unsigned long long KEY_USAGE_DERIVE = 0x04;
    static constexpr unsigned long long KEY_USAGE_WRAP = 0x08;
    static constexpr unsigned long long KEY_USAGE_NON_REPUDIATION = 0x10;

    MW_Object();
    explicit MW_Object(MW_Object* source);
    MW_Object(const MW_Object&) = delete;
    MW_Object& operator=(const MW_Object&) = delete;
    virtual ~MW_Object();

    MW_DataPKCS15_object_info* objectInfo = nullptr;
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
