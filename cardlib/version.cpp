#include "version.h"

namespace kelvanor {
const char* cardLibraryVersion()
{
    return "0.1.0";
}
}  // namespace kelvanor
