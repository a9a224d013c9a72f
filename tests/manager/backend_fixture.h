#pragma once
// The Backend's test rig: a private per-user root, the App of the manager, and a
// scripted card behind the Backend's card seam whose containers, answers and
// calls the test sets and reads.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "backend.h"
#include "paths/paths.h"
#include "testkit.h"

namespace mgrtest {

using container_ptr = std::shared_ptr<MW_Container>;

// One step of a scripted card: a card call with its arguments as text.
struct Call {
    std::string what;
    std::string first, second;
};

class ScriptedCard : public CardAccess {
public:
    ~ScriptedCard() override { alive->store(false); }

    long lastResult() override { return connectResult; }
    long getContainers(std::vector<container_ptr>& out, bool refresh) override
    {
        if (refresh) ++refreshedLists;
        out = containers;
        return containersResult;
    }
    long statusContainers(std::vector<container_ptr>&, bool) override
    {
        ++statusCalls;
        return 0;
    }
    long getParentContainer(const container_ptr& c, container_ptr& out) override
    {
        auto it = parents.find(c.get());
        if (it == parents.end()) return -1100;
        out = it->second;
        return 0;
    }
    long getActivationCodeLength(int& min, int& max) override
    {
        min = activationMin;
        max = activationMax;
        return 0;
    }
    bool isPinPad() override { return pinPad; }
    long readDataObject(container_ptr&, MW_Object*, bool reread) override
    {
        ++reads;
        if (reread) ++rereads;
        std::unique_lock<std::mutex> l(m);
        pause(l, holdRead);
        return 0;
    }
    long verifyPassword(container_ptr, const bytes& pin, Driver::user_type user) override
    {
        return record("verify" + std::to_string(user), pin, {});
    }
    long changePassword(container_ptr, const bytes& oldPin, const bytes& newPin, bool) override
    {
        return record("change", oldPin, newPin);
    }
    long unblockPassword(container_ptr, const bytes& puk, const bytes& newPin, bool) override
    {
        return record("unblock2", puk, newPin);
    }
    long unblockPassword(container_ptr, const bytes& value, bool) override { return record("unblock1", value, {}); }
    long activeContainer(container_ptr, const bytes& newPin, const bytes& code, bool) override
    {
        return record("activate", newPin, code);
    }
    long logoutPassword(container_ptr, Driver::user_type user) override
    {
        return record("logout" + std::to_string(user), {}, {});
    }

    // Holds the next PIN call, or the next read of a data object, until release() (a
    // card that takes its time).
    void holdNextCall()
    {
        std::lock_guard<std::mutex> l(m);
        hold = true;
    }
    void holdNextRead()
    {
        std::lock_guard<std::mutex> l(m);
        holdRead = true;
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        hold = holdRead = false;
        cv.notify_all();
    }

    long connectResult = 0;
    long containersResult = 0;
    std::vector<container_ptr> containers;
    std::map<MW_Container*, container_ptr> parents;
    std::map<std::string, long> answers;  // by call name; 0 when absent
    std::vector<Call> calls;
    int activationMin = -1, activationMax = -1;
    bool pinPad = false;
    // false: the calls are listed without their values (a test that looks for a PIN in
    // memory keeps none of its own).
    bool recordValues = true;
    // Listings asked afresh of the card, reads of an object asked afresh.
    std::atomic<int> statusCalls{0}, reads{0}, rereads{0}, refreshedLists{0};
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

private:
    long record(const std::string& what, const bytes& a, const bytes& b)
    {
        std::unique_lock<std::mutex> l(m);
        if (recordValues)
            calls.push_back({what, std::string(a.begin(), a.end()), std::string(b.begin(), b.end())});
        else
            calls.push_back({what, {}, {}});
        pause(l, hold);
        auto it = answers.find(what);
        return it == answers.end() ? 0 : it->second;
    }
    // Waits there while `flag` stays set (once set: until release()).
    void pause(std::unique_lock<std::mutex>& l, const bool& flag)
    {
        if (!flag) return;
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return !flag; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool hold = false, holdRead = false, held = false;
};

// A secret for the memory scans, made at run time (each digit shifted by `shift`, so
// that the program holds no literal of it) outside the short-string buffers of the stack.
inline std::string runtimeSecret(const char* digits, int shift)
{
    std::string s;
    s.reserve(64);
    for (const char* d = digits; *d != '\0'; ++d) s.push_back(char('0' + ((*d - '0' + shift) % 10)));
    return s;
}

// A container with a PIN record.
container_ptr container(const std::string& name, uint64_t flags, bool withPin = true, uint8_t transportRef = 0);

// The App of the manager over a fresh private root; once per test process.
void initManagerApp();

// A "readers" message to the manager's channel, as the monitor sends it.
IpcMsg readersMessage(const QByteArray& value);
void deliver(Backend& b, const IpcMsg& m);

// Waits up to 20 s until the spy holds `count` emissions:
// signals from the pool threads arrive through a direct connection, so the spy's own
// wait() can miss one that comes before its loop runs.
bool arrived(QSignalSpy& spy, int count = 1, int timeoutMs = 20000);

}  // namespace mgrtest
