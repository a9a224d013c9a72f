// Prints what the card library can do on this machine without a card.
#include <cstdio>

#include "version.h"

int main()
{
    std::printf("Kelvanor card library %s\n", kelvanor::cardLibraryVersion());
    return 0;
}
