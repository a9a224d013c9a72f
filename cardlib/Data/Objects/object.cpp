/*
 * Holds what all card objects have in common: construction by type, copying of the shared fields,
 * and wiping of label and path when the object goes.
 */
#include "Data/Objects/object.h"

MW_Object::MW_Object() = default;

MW_Object::MW_Object(int32_t objectType) : type(objectType) {}

MW_Object::MW_Object(MW_Object* source)
{
    copyBase(source);
}

// Copies the type too, and links the copy to the same directory record through the weak pointer. A
// null source leaves the fields as they are.
void MW_Object::copyBase(const MW_Object* source)
{
    if (!source || source == this) return;
    type = source->type;
    authId = source->authId;
    label = source->label;
    path = source->path;
    index = source->index;
    length = source->length;
    securityFlags = source->securityFlags;
    flags = source->flags;
    trusted = source->trusted;
    objectInfo = source->objectInfo;
    loaded = source->loaded;
}

MW_Object::~MW_Object()
{
    mwdata::wipe(label);
    mwdata::wipe(path);
}
