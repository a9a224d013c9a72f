#pragma once

namespace kelvanor {
// Version of the card library, as the front ends report it.
const char* cardLibraryVersion();
}  // namespace kelvanor
