#pragma once
// The object search of one session: the records found and not yet returned, in
// the order they were found. C_FindObjects takes them from the front.
#include <memory>
#include <vector>

#include "Operations/pkcs11_operation.h"
#include "slot_map.h"

class PKCS11_FindObjects : public PKCS11_Operation {
public:
    PKCS11_FindObjects() : PKCS11_Operation(OPERATION_FIND_OBJECTS) {}

    void addFoundObject(std::shared_ptr<MW_PKCS::object_data> record) { found_.push_back(std::move(record)); }
    const std::vector<std::shared_ptr<MW_PKCS::object_data>>& getFoundObjects() const { return found_; }
    // Drops the first n records; false (and nothing dropped) when there are fewer.
    bool removeObjectsInFront(size_t n);

private:
    std::vector<std::shared_ptr<MW_PKCS::object_data>> found_;
};
