#pragma once
// The monitor's card-state store served on the session bus from a thread of its own,
// inside the test's process: what kelvanor-monitor-store does, for tests and benchmarks
// that also look into the store or fill it directly (the card library's cache client in
// the same process talks to it over the bus as to the monitor).
//
//     StoreHost host;                                  // served once ready() is true
//     host.put(reader, "TRIES1", std::string(1, 2));   // as the monitor would
//     EXPECT_TRUE(host.has(reader, "ACTIVE1"));
//
// Needs a session bus (dbus-run-session). Without a Qt application object in the
// process it makes one, kept to the end of the process.
#include <QThread>

#include <cstddef>
#include <memory>
#include <string>

class CacheIpc;
class Store;

class StoreHost {
public:
    StoreHost();
    ~StoreHost();
    StoreHost(const StoreHost&) = delete;
    StoreHost& operator=(const StoreHost&) = delete;

    // The store serves the channel (it owns the channel's bus name).
    bool ready() const { return ready_; }
    // Direct calls are safe from any thread.
    Store& store() { return *store_; }

    void put(const std::string& reader, const std::string& item, const std::string& value);
    bool has(const std::string& reader, const std::string& item);
    std::string value(const std::string& reader, const std::string& item);  // empty when absent
    size_t entries();

private:
    std::unique_ptr<QThread> thread_;
    QObject* anchor_ = nullptr;  // lives on the thread; the calls into it go through it
    CacheIpc* channel_ = nullptr;
    Store* store_ = nullptr;
    bool ready_ = false;
};
