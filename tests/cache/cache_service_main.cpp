// The stand-in of the monitor's card-state service as a process of its own, for runs of
// real programs that should share what one process read of a card with the next (the
// PKCS#11 benchmark's warm process). Run it on the session bus of those programs:
//
//   dbus-run-session -- sh -c 'kelvanor-test-cachesvc [--card-read READER]... & ...'
//
// --card-read marks the card in READER as read by the monitor, as the monitor does once it has
// read a card put in; until then the library's programs leave the card to the monitor.
// It prints "ready" once it owns the channel's name, "requests N" (the requests served so
// far) at each SIGUSR1, serves until SIGTERM or SIGINT, then prints "entries N" (what the
// store holds) and ends.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cache_service.h"

int main(int argc, char** argv)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    // Blocked before the service's threads start, so they inherit the mask and sigwait gets them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    TestCacheService service;
    if (!service.ready()) {
        std::fprintf(stderr, "kelvanor-test-cachesvc: no session bus, or the channel's name is taken\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--card-read") == 0 && i + 1 < argc) {
            service.put(argv[++i], "CARD_IS_READ", "1");
        } else {
            std::fprintf(stderr, "usage: kelvanor-test-cachesvc [--card-read READER]...\n");
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&stop, &signal) == 0 && signal == SIGUSR1) {
        std::printf("requests %zu\n", service.requests().size());
        std::fflush(stdout);
    }
    std::printf("entries %zu\n", service.entries());
    return 0;
}
