/*
 * Answers with KELVANOR_VERSION from the shared header, keeping no version of its own.
 */
#include "version.h"

#include "kelvanor_version.h"

namespace kelvanor {
const char* cardLibraryVersion()
{
    return KELVANOR_VERSION;
}
}  // namespace kelvanor
