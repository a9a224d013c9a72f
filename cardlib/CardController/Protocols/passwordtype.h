#pragma once
// The password kinds belong to the PACE protocol; this name stays for the
// controllers that include it from here.

#include "Protocols/passwordtype.h"
