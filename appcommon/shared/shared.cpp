#include "shared.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a global function: it has to be called outside a namespace.
static void initSharedResources()
{
    Q_INIT_RESOURCE(shared);
    Q_INIT_RESOURCE(shared_i18n);
}

void Shared::loadResources()
{
    static const bool loaded = (initSharedResources(), true);
    Q_UNUSED(loaded);
}
