/*
 * Trims found records from the front, all n or none.
 */
#include "Operations/pkcs11_op_find.h"

bool PKCS11_FindObjects::removeObjectsInFront(size_t n)
{
    if (n > found_.size()) return false;
    found_.erase(found_.begin(), found_.begin() + static_cast<long>(n));
    return true;
}
