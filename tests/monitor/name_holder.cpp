// A process of the user that is no program of the suite.
//   name_holder CHANNEL...   holds the channels' bus names (the suite's names taken
//                            before the suite started) until it is ended; prints "ready"
//                            once it holds them all, ends with 2 when one is taken. A
//                            CHANNEL with a dot in it is a bus name, held as it is
//                            ("org.kelvanor.TokenHost"), and has nothing to record
//   name_holder --record FILE CHANNEL...
//                            the same, and writes each notification posted to one of the
//                            channels to FILE, a line "CHANNEL TEXT" each, as it comes
//   name_holder --flood COUNT BYTES CHANNEL
//                            posts COUNT messages to CHANNEL whose "from" (a suite
//                            channel's name and filler) makes each BYTES long, then ends
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "notify/notify.h"

namespace notify = kelvanor::notify;

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--flood") == 0) {
        const long count = std::atol(argv[2]);
        const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[3]));
        const std::string channel = argv[4];
        const std::string head = "{\"to\":\"" + channel + "\",\"x\":\"1\",\"from\":\"kelvanor_manager";
        const std::string tail = "\"}";
        if (bytes <= head.size() + tail.size() || bytes > notify::kMaxTextBytes) return 2;
        const std::string text = head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
        for (long i = 0; i < count; ++i)
            if (!notify::post(channel, text)) return 3;
        return 0;
    }
    int first = 1;
    FILE* record = nullptr;
    if (argc >= 4 && std::strcmp(argv[1], "--record") == 0) {
        record = std::fopen(argv[2], "a");
        if (record == nullptr) return 4;
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        const std::string channel = argv[i];
        const bool busName = channel.find('.') != std::string::npos;
        if (!notify::requestName(busName ? channel : notify::ownerBusName(channel))) return 2;
        if (record == nullptr || busName) continue;
        const auto note = [record, channel](const notify::Notification& n) {
            std::fprintf(record, "%s %s\n", channel.c_str(), n.text.c_str());
            std::fflush(record);
        };
        if (notify::observe(channel, note) == 0) return 5;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
