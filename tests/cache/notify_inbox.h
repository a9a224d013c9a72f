#pragma once
// The notifications an observer got, for the tests of platform/notify: a callback that
// keeps each one, and a bounded wait for a number of them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "notify/notify.h"

namespace notifytest {

constexpr auto kBound = std::chrono::seconds(10);  // upper bound for a delivery, never reached

class Inbox {
public:
    kelvanor::notify::Callback callback()
    {
        return [this](const kelvanor::notify::Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(n);
            cv_.notify_all();
        };
    }
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return items_.size() >= count; });
    }
    std::vector<kelvanor::notify::Notification> items()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {items_.begin(), items_.end()};
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<kelvanor::notify::Notification> items_;
};

}  // namespace notifytest
