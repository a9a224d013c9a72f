#pragma once

namespace kelvanor {
// Version of the card library, as the front ends report it: the suite's version.
const char* cardLibraryVersion();
}  // namespace kelvanor
