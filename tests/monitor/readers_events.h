#pragma once
// What a reader watcher reported, for the watcher's tests: its signals, recorded as
// they are emitted on the watcher's thread, and bounded waits for them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "readers.h"

struct WatcherEvents {
    struct Event {
        char kind;  // 'I' inserted, 'R' removed, 'U' updateReaders
        std::string reader;
    };

    explicit WatcherEvents(Readers& r)
    {
        QObject::connect(&r, &Readers::cardInserted, [this](const QString& n) { add('I', n); });
        QObject::connect(&r, &Readers::cardRemoved, [this](const QString& n) { add('R', n); });
        QObject::connect(&r, &Readers::updateReaders, [this] { add('U', QString()); });
    }
    void add(char kind, const QString& reader)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({kind, reader.toStdString()});
        cv.notify_all();
    }
    int count(char kind, const std::string& reader)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Event& e : events) n += e.kind == kind && e.reader == reader ? 1 : 0;
        return n;
    }
    // Waits until `kind` for `reader` has been seen `times` times in all.
    bool waitFor(char kind, const std::string& reader, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] {
            int n = 0;
            for (const Event& e : events) n += e.kind == kind && e.reader == reader ? 1 : 0;
            return n >= times;
        });
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const Event& e : events) out += std::string(1, e.kind) + ":" + e.reader + " ";
        return out;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
};
