#pragma once
// Looks for a secret in a process's writable memory (its heap, stacks and data: the
// "rw" mappings of /proc/PID/maps, read through /proc/PID/mem), as UTF-8 and as UTF-16,
// the forms a program keeps a typed PIN or CAN in. The needles themselves lie in this
// process: when it scans itself their own buffers are left out. A process that has ended
// (a zombie too), before the scan or during it, cannot be scanned: -1 for both counts,
// not the zero hits of the nothing its files then give.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "testkit.h"

namespace testkit {

struct MemoryHits {
    int utf8 = 0;
    int utf16 = 0;
    int total() const { return utf8 + utf16; }
};

inline MemoryHits scanMemory(pid_t pid, const std::string& secret)
{
    MemoryHits hits;
    if (secret.empty()) return hits;
    std::string utf16;
    for (char c : secret) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    const std::string* needles[] = {&secret, &utf16};
    const bool self = pid == getpid();
    // The reading buffer is a mapping of its own, left out of the scan: what it held of
    // an earlier mapping is no copy the program made.
    constexpr std::size_t kPiece = 1 << 20;
    constexpr std::uintptr_t kLargestMapping = std::uintptr_t(2) << 30;
    void* mapped = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return MemoryHits{-1, -1};
    char* buf = static_cast<char*>(mapped);
    const std::uintptr_t bufAt = reinterpret_cast<std::uintptr_t>(buf);
    const ProcFolder process(pid);
    const std::optional<std::string> mappings = process.read("maps");
    const int mem = process.opened() ? ::openat(process.fd(), "mem", O_RDONLY | O_CLOEXEC) : -1;
    if (!mappings || mem < 0) {
        if (mem >= 0) ::close(mem);
        ::munmap(mapped, kPiece);
        return MemoryHits{-1, -1};
    }
    std::istringstream maps(*mappings);
    const std::size_t overlap = utf16.size();
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (line.find("[vvar]") != std::string::npos) continue;
        const std::size_t dash = range.find('-');
        const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (self && bufAt >= from && bufAt < to) continue;
        // Reservations of that size (a sanitizer's shadow) hold no program data, and
        // reading them would make their pages.
        if (to - from > kLargestMapping) continue;
        for (std::uintptr_t at = from; at < to;) {
            const std::size_t want = std::min<std::uintptr_t>(kPiece, to - at);
            const ssize_t got = ::pread(mem, buf, want, static_cast<off_t>(at));
            if (got <= 0) break;
            const bool last = at + static_cast<std::uintptr_t>(got) >= to;
            // A match that starts in the overlap is counted with the next piece.
            const std::size_t counted = last || std::size_t(got) <= overlap ? std::size_t(got) : got - overlap;
            for (int n = 0; n < 2; ++n) {
                const std::string& needle = *needles[n];
                for (char* it = buf; it < buf + got;) {
                    it = std::search(it, buf + got, needle.begin(), needle.end());
                    if (it == buf + got || std::size_t(it - buf) >= counted) break;
                    const std::uintptr_t where = at + static_cast<std::uintptr_t>(it - buf);
                    const bool own = self && (where == reinterpret_cast<std::uintptr_t>(secret.data()) ||
                                              where == reinterpret_cast<std::uintptr_t>(utf16.data()));
                    if (!own) ++(n == 0 ? hits.utf8 : hits.utf16);
                    ++it;
                }
            }
            at += last ? std::uintptr_t(got) : std::uintptr_t(counted);
        }
    }
    ::close(mem);
    ::munmap(mapped, kPiece);
    // Its memory goes when it ends: what was read may be part of it, or nothing at all.
    if (!process.runs()) hits = MemoryHits{-1, -1};
    // The UTF-16 needle is wiped before it is freed, or a later scan of this process
    // would find it.
    for (volatile char* p = &utf16[0]; p != &utf16[0] + utf16.size(); ++p) *p = '\0';
    return hits;
}

}  // namespace testkit
