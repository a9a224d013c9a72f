// store_trips: the time of the card library's requests to the card-state store (a
// benchmark, not a test). Starts kelvanor-monitor-store on the session bus it runs on
// (run it under dbus-run-session), then times, in one process:
//   - the first request (the key agreement with it),
//   - N reads of a present item and N reads of an absent one, one after another,
//   - N writes,
// and prints the mean of each in microseconds; then the first request of each of
// --processes other processes (this program again), as a process meets a store that
// has served others already.
//
//   store_trips [--count N] [--processes M] [--store PATH]
//   store_trips --first-only      (the first request alone, to a store that runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* const kReader = "Virtual PCD 00 00";

SecureVector<unsigned char> sv(const char* s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
    return out;
}

double usSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

// The first request of this process, in microseconds; negative when it failed.
double firstRequest()
{
    const auto start = Clock::now();
    const int rv = MW_Cache::cardIsReadByTheMonitor(kReader);
    const double us = usSince(start);
    return rv == 0 ? us : -1;
}

int main(int argc, char** argv)
{
    int count = 200;
    int processes = 5;
    const char* store = MONITOR_STORE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--processes") == 0 && i + 1 < argc) {
            processes = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
            store = argv[++i];
        } else if (std::strcmp(argv[i], "--first-only") == 0) {
            const double us = firstRequest();
            std::printf("first %.0f\n", us);
            MW_Cache::release();
            return us < 0 ? 1 : 0;
        } else {
            std::fprintf(stderr, "usage: store_trips [--count N] [--processes M] [--store PATH] | --first-only\n");
            return 2;
        }
    }
    if (count < 1) count = 1;
    Child storeProcess;
    if (!storeProcess.start({store, "--card-read", kReader}) || !storeProcess.waitFor("ready\n")) {
        std::fprintf(stderr, "store_trips: the store did not start (a session bus?)\n");
        return 1;
    }
    int failures = 0;
    auto check = [&](int rv, int expected) {
        if (rv != expected) ++failures;
    };
    SecureVector<unsigned char> value;

    const double first = firstRequest();
    if (first < 0) ++failures;

    check(MW_Cache::set(kReader, sv("3F005015"), sv("file bytes"), true), 0);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) check(MW_Cache::get(kReader, sv("3F005015"), value, true), 0);
    const double present = usSince(start) / count;

    start = Clock::now();
    for (int i = 0; i < count; ++i) check(MW_Cache::get(kReader, sv("3F005016"), value, true), MW_CACHE_NOT_FOUND);
    const double absent = usSince(start) / count;

    start = Clock::now();
    for (int i = 0; i < count; ++i) check(MW_Cache::setTriesLeft(kReader, 1, static_cast<unsigned long>(i % 3)), 0);
    const double writes = usSince(start) / count;

    std::vector<double> others;
    for (int i = 0; i < processes; ++i) {
        Child other;
        double us = -1;
        if (other.start({"/proc/self/exe", "--first-only"}) && other.waitFor("\n")) {
            us = std::atof(other.seen.c_str() + std::strlen("first "));
        }
        other.stop(0);
        if (us < 0) ++failures;
        others.push_back(us);
    }

    std::printf("first request (key agreement): %.0f us\n", first);
    if (!others.empty()) {
        std::sort(others.begin(), others.end());
        std::printf("first request of another process: %.0f us median (%.0f .. %.0f, %zu processes)\n",
                    others[others.size() / 2], others.front(), others.back(), others.size());
    }
    std::printf("read, present item:            %.1f us per request (%d)\n", present, count);
    std::printf("read, absent item:             %.1f us per request (%d)\n", absent, count);
    std::printf("write:                         %.1f us per request (%d)\n", writes, count);
    std::printf("failures: %d\n", failures);
    MW_Cache::release();
    storeProcess.stop();
    return failures == 0 ? 0 : 1;
}
