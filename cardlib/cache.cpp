#include "cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "Common/errors.h"
#include "Common/process.h"
#include "commonstr.h"
#include "Common/trace.h"
#include "logger.h"

std::unique_ptr<MW_Queue> MW_Cache::queue;
bool MW_Cache::isInit = false;
std::atomic<bool> MW_Cache::isEnable{true};
std::chrono::steady_clock::time_point MW_Cache::failedQueueRestEnd{};
std::chrono::milliseconds MW_Cache::failedQueueRest(MW_Cache::kFailedQueueRest);
std::recursive_mutex MW_Cache::mutex;
std::chrono::milliseconds MW_Cache::timeout(MW_QueueObjC::kDefaultTimeoutMs);
long MW_Cache::queuePid = 0;

namespace {

MW_TRACE_SOURCE("cache", MW_ErrorDomain::Cache);
const char* const kChannel = "kelvanor_cache";
const char* const kListen = "kelvanor_core";
const char* const kCardIsRead = MW_Cache::kCardIsReadItem;
const char* const kCardRid = "CARD_RID";

using Guard = std::lock_guard<std::recursive_mutex>;

bool validReader(const char* rid)
{
    return rid != nullptr && *rid != '\0';
}

// The item as it travels: upper-case hex of the key bytes, or the key itself when it
// is a plain name (letters, digits, "_"). False for anything else, so no key can
// change the framing of a request.
bool keyText(const SecureVector<unsigned char>& key, bool hexKey, std::string& out)
{
    out.clear();
    if (key.empty()) return false;
    if (hexKey) {
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned char b : key) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0F]);
        }
        return true;
    }
    for (unsigned char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

bool isCanItem(const std::string& key)
{
    return key == "CAN_TO_VERIFY" || key == "CAN_VERIFIED";
}

SecureVector<unsigned char> textKey(const char* text)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    return out;
}

SecureVector<unsigned char> refKey(const char* prefix, unsigned char ref)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%i", prefix, static_cast<int>(ref));
    return textKey(text);
}

void appendRid(SecureVector<unsigned char>& body, const char* rid)
{
    MW_QueueCodec::appendTag(
        body, "rid", MW_QueueCodec::base64Encode(reinterpret_cast<const unsigned char*>(rid), std::strlen(rid)));
}

// ---- the entries of a reader read at once, within a ReadScope ----

struct Snapshot {
    bool complete = false;  // an item it lacks is absent from the store
    bool live = false;      // this process wrote to the reader: its reads ask the store
    std::map<std::string, SecureVector<unsigned char>> items;
};

// Guarded by g_snapMutex alone (never the cache's lock: a scope opens while a queued
// write holds that one for its exchange).
std::mutex g_snapMutex;
std::map<std::string, Snapshot> g_snapshots;
int g_scopes = 0;                 // scopes open in the process
long g_snapshotPid = 0;           // the process the snapshots were taken in
bool g_snapshotsRefused = false;  // the store answers reads without its entries
thread_local int t_scopeDepth = 0;

constexpr size_t kMaxSnapshotItems = 4096;

// Called with g_snapMutex: what a parent took is not the forked child's.
void snapshotsOfThisProcess()
{
    const long pid = static_cast<long>(mwProcessId());
    if (g_snapshotPid == pid) return;
    g_snapshots.clear();
    g_snapshotsRefused = false;
    g_snapshotPid = pid;
}

// 0 with the value, -4 absent, 1 not known from a snapshot.
int fromSnapshot(const std::string& rid, const std::string& item, SecureVector<unsigned char>& value)
{
    if (t_scopeDepth == 0 || isCanItem(item)) return 1;
    std::lock_guard<std::mutex> lock(g_snapMutex);
    snapshotsOfThisProcess();
    auto it = g_snapshots.find(rid);
    if (it == g_snapshots.end() || it->second.live) return 1;
    auto found = it->second.items.find(item);
    if (found != it->second.items.end()) {
        value = found->second;
        return 0;
    }
    if (!it->second.complete) return 1;
    value.clear();
    return MW_CACHE_NOT_FOUND;
}

// "I:V,I:V,..." into items; false on anything that does not read back (a bad item
// name, Base64 or empty value, an item twice, a CAN item, too many).
bool parseSnapshotItems(const SecureVector<unsigned char>& text,
                        std::map<std::string, SecureVector<unsigned char>>& items)
{
    items.clear();
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        size_t end = pos;
        while (end < n && text[end] != ',') ++end;
        size_t colon = pos;
        while (colon < end && text[colon] != ':') ++colon;
        std::string item;
        SecureVector<unsigned char> name, value;
        name.append(text.data() + pos, colon - pos);
        const bool ok = colon < end && keyText(name, false, item) && !isCanItem(item) && items.count(item) == 0 &&
                        items.size() < kMaxSnapshotItems &&
                        MW_QueueCodec::base64Decode(reinterpret_cast<const char*>(text.data()) + colon + 1,
                                                    end - colon - 1, value) &&
                        !value.empty();
        if (!ok) {
            items.clear();
            return false;
        }
        items[item] = value;
        value.clear();
        if (end + 1 == n) {  // a trailing ","
            items.clear();
            return false;
        }
        pos = end + 1;
    }
    return true;
}

// Entries that came with a read: the completeness flag under `flagTag` ("1" all of
// them, "0" some) and the "I:V,..." text under `itemsTag`. False when either is
// missing or does not read back (entries empty).
bool readEntries(const SecureVector<unsigned char>& reply, const char* flagTag, const char* itemsTag, Snapshot& out)
{
    SecureVector<unsigned char> flag, text;
    const bool ok = MW_QueueCodec::tagValue(reply, flagTag, flag) && flag.size() == 1 &&
                    (flag[0] == '0' || flag[0] == '1') && MW_QueueCodec::tagValue(reply, itemsTag, text) &&
                    parseSnapshotItems(text, out.items);
    text.clear();
    if (!ok) {
        out.items.clear();
        return false;
    }
    out.complete = flag[0] == '1';
    return true;
}

// The entries of the reader's card that came with a read of the reader (the store
// knows the card by the reader's CARD_RID entry): true with its id and what it holds.
// Nothing came, or it does not read back: false (the card's reads ask the store).
bool cardSnapshot(const SecureVector<unsigned char>& reply, const std::string& rid, std::string& cardRid,
                  Snapshot& card)
{
    cardRid.clear();
    SecureVector<unsigned char> encoded, id;
    if (!MW_QueueCodec::tagValue(reply, "crid", encoded) ||
        !MW_QueueCodec::base64Decode(reinterpret_cast<const char*>(encoded.data()), encoded.size(), id) ||
        id.empty() || !readEntries(reply, "csnap", "citems", card))
        return false;
    cardRid.assign(id.begin(), id.end());
    // An id with a zero byte or the reader's own cannot be the card's.
    return cardRid.find('\0') == std::string::npos && cardRid != rid;
}

}  // namespace

MW_Cache::ReadScope::ReadScope()
{
    std::lock_guard<std::mutex> lock(g_snapMutex);
    snapshotsOfThisProcess();
    ++g_scopes;
    ++t_scopeDepth;
}

MW_Cache::ReadScope::~ReadScope()
{
    std::lock_guard<std::mutex> lock(g_snapMutex);
    --t_scopeDepth;
    if (--g_scopes <= 0) {
        g_scopes = 0;
        g_snapshots.clear();
    }
}

size_t MW_Cache::snapshotsHeld()
{
    std::lock_guard<std::mutex> lock(g_snapMutex);
    snapshotsOfThisProcess();
    size_t n = 0;
    for (const auto& entry : g_snapshots) n += entry.second.live ? 0 : 1;
    return n;
}

void MW_Cache::endSnapshot(const std::string& rid)
{
    std::lock_guard<std::mutex> lock(g_snapMutex);
    snapshotsOfThisProcess();
    if (g_scopes > 0) {
        Snapshot& s = g_snapshots[rid];
        s.items.clear();
        s.complete = false;
        s.live = true;
    } else {
        g_snapshots.erase(rid);
    }
}

namespace {
void dropSnapshots()
{
    std::lock_guard<std::mutex> lock(g_snapMutex);
    g_snapshots.clear();
    g_snapshotsRefused = false;
}
}  // namespace

// ---- writes the caller does not wait for ----

class MW_CacheWriter;

namespace {
// Writers inherited through fork stay referenced (never used, never freed): their
// threads are not in the child.
MW_CacheWriter* g_inheritedWriters[8] = {};
size_t g_inheritedCount = 0;
}  // namespace

class MW_CacheWriter {
public:
    struct Write {
        std::string rid, item;
        SecureVector<unsigned char> key;
        bool hexKey = false;
        bool remove = false;
        SecureVector<unsigned char> value;
        std::chrono::steady_clock::time_point due{};  // sent from then on
    };
    // The writer of this process, made when `make` is set; a forked child gets one of
    // its own (the parent's thread is not in the child, so its writer is left alone).
    static MW_CacheWriter* of(bool make);

    // Queues the write in place of a queued one of the same item. False when it could
    // not be queued: the caller sends it itself.
    bool post(Write& w);
    // 1 a write of the item is queued (its value in `value`), 0 a removal, -1 nothing.
    int lookup(const std::string& rid, const std::string& item, SecureVector<unsigned char>& value);
    void dropReader(const std::string& rid) { drop(rid, nullptr); }
    void dropItem(const std::string& rid, const std::string& item) { drop(rid, &item); }
    bool flush(std::chrono::milliseconds limit);
    size_t queued()
    {
        std::lock_guard<std::mutex> lock(m);
        return pending.size();
    }
    // Flushes (at most `limit`), drops what is left and ends the thread; a later post
    // starts it again.
    void stop(std::chrono::milliseconds limit);

private:
    // Writes of a reader due within kBatchSlack of the first go in one exchange, at most
    // kMaxBatch of them and values of kMaxValueBytes between them (what one write can carry).
    static constexpr std::chrono::milliseconds kBatchSlack{10};
    static constexpr size_t kMaxBatch = 32;

    void run();
    // Takes the first queued write and those that go with it (called with the queue's lock).
    void takeBatch(std::vector<Write>& batch);
    void send(const std::vector<Write>& batch);
    void drop(const std::string& rid, const std::string* item);

    std::mutex m;
    std::condition_variable wake, idle;
    std::deque<Write> pending;
    bool busy = false;
    bool stopping = false;
    int flushing = 0;  // callers waiting for the queue to empty: nothing is held back
    std::thread worker;
};

MW_CacheWriter* MW_CacheWriter::of(bool make)
{
    static std::mutex guard;
    static MW_CacheWriter* current = nullptr;
    static long owner = 0;
    std::lock_guard<std::mutex> lock(guard);
    const long pid = static_cast<long>(mwProcessId());
    if (current && owner != pid) {
        g_inheritedWriters[g_inheritedCount < 8 ? g_inheritedCount++ : 7] = current;
        current = nullptr;
    }
    if (!current && make) {
        current = new MW_CacheWriter;
        owner = pid;
        // Made at the first write, after the logger the writes log through, so it ends
        // before it: the queued writes are sent (within the bound) before the process ends.
        static struct Ender {
            ~Ender()
            {
                std::lock_guard<std::mutex> hold(guard);
                if (!current || owner != static_cast<long>(mwProcessId())) return;
                current->stop(MW_Cache::kLaterFlushLimit);
                delete current;
                current = nullptr;
            }
        } ender;
    }
    return current;
}

bool MW_CacheWriter::post(Write& w)
{
    bool idleWorker = false;
    {
        std::lock_guard<std::mutex> lock(m);
        w.due = std::chrono::steady_clock::now() + MW_Cache::kLaterWriteDelay;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->rid == w.rid && it->item == w.item) {
                w.due = std::min(w.due, it->due);  // no later than the write it replaces
                it->value.clear();
                pending.erase(it);
                break;
            }
        }
        if (pending.size() >= MW_Cache::kMaxLaterWrites) {
            MW_ERROR("Cache writes queued: %zu, one is dropped", pending.size());
            w.value.clear();
            return true;
        }
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                MW_ERROR("No thread for the cache writes: sent at once");
                return false;
            }
        }
        // A worker with writes queued sleeps until the first of them is due and looks at the
        // queue again then: only an empty queue needs it woken. (Woken for every write, it
        // cost two thread switches a write in the middle of the card operation.)
        idleWorker = pending.empty();
        pending.push_back(w);
        w.value.clear();
    }
    if (idleWorker) wake.notify_one();
    return true;
}

int MW_CacheWriter::lookup(const std::string& rid, const std::string& item, SecureVector<unsigned char>& value)
{
    std::lock_guard<std::mutex> lock(m);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (it->rid != rid || it->item != item) continue;
        if (it->remove) return 0;
        value = it->value;
        return 1;
    }
    return -1;
}

void MW_CacheWriter::drop(const std::string& rid, const std::string* item)
{
    {
        std::lock_guard<std::mutex> lock(m);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->rid == rid && (!item || it->item == *item)) {
                it->value.clear();
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    idle.notify_all();
}

bool MW_CacheWriter::flush(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m);
    ++flushing;
    wake.notify_all();
    const bool done = idle.wait_for(lock, limit, [&] { return pending.empty() && !busy; });
    --flushing;
    return done;
}

void MW_CacheWriter::stop(std::chrono::milliseconds limit)
{
    flush(limit);
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(m);
        stopping = true;
        for (Write& w : pending) w.value.clear();
        pending.clear();
        ending = std::move(worker);  // a post from now on starts a thread of its own
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> lock(m);
    stopping = false;
}

void MW_CacheWriter::run()
{
    pthread_setname_np(pthread_self(), MW_Cache::kWriterThreadName);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                wake.wait(lock, [&] { return stopping || !pending.empty(); });
                if (pending.empty()) return;
                // Held back a moment, so that what an operation writes goes after it and
                // a later write of the same item takes its place.
                const auto due = pending.front().due;
                if (stopping || flushing > 0 || std::chrono::steady_clock::now() >= due) break;
                wake.wait_until(lock, due);
            }
        }
        // The cache's lock before the queue's: a read made meanwhile either finds the
        // write still queued or waits for its exchange to end.
        Guard cacheLock(MW_Cache::mutex);
        std::vector<Write> batch;
        {
            std::lock_guard<std::mutex> lock(m);
            if (pending.empty()) continue;
            takeBatch(batch);
            busy = true;
        }
        send(batch);
        for (Write& w : batch) w.value.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            busy = false;
        }
        idle.notify_all();
    }
}

void MW_CacheWriter::takeBatch(std::vector<Write>& batch)
{
    // The first write and those of its reader that are due with it (the writes of one
    // operation come within moments of each other), in the order they were queued.
    const Write& first = pending.front();
    const std::string rid = first.rid;
    const auto horizon = std::max(first.due, std::chrono::steady_clock::now()) + kBatchSlack;
    size_t valueBytes = 0;
    for (auto it = pending.begin(); it != pending.end() && batch.size() < kMaxBatch;) {
        const bool fits = valueBytes + it->value.size() <= MW_QueueCodec::kMaxValueBytes;
        if (it->rid != rid || it->due > horizon || (!batch.empty() && !fits)) {
            ++it;
            continue;
        }
        valueBytes += it->value.size();
        batch.push_back(*it);
        it->value.clear();
        it = pending.erase(it);
    }
}

void MW_CacheWriter::send(const std::vector<Write>& batch)
{
    if (batch.size() == 1) {
        const Write& w = batch.front();
        if (w.remove)
            MW_Cache::sendRemove(w.rid.c_str(), w.key, w.hexKey);
        else
            MW_Cache::sendSet(w.rid.c_str(), w.key, w.value, w.hexKey);
        return;
    }
    // One exchange for the lot: a "set" tag per item and at most one "del" (the service
    // takes one field of each name); a further removal goes in an exchange of its own. The
    // service answers success only when every write of the exchange took.
    if (MW_Cache::isDisable()) return;
    const char* rid = batch.front().rid.c_str();
    SecureVector<unsigned char> body;
    appendRid(body, rid);
    bool removal = false;
    size_t items = 0;
    for (const Write& w : batch) {
        if (w.remove) {
            if (removal) {
                MW_Cache::sendRemove(rid, w.key, w.hexKey);
                continue;
            }
            removal = true;
            MW_QueueCodec::appendTag(body, "del", w.item);
        } else {
            std::string encoded = MW_QueueCodec::base64Encode(w.value);
            MW_QueueCodec::appendTag(body, ("set" + w.item).c_str(), encoded);
            mwSecureWipe(&encoded[0], encoded.size());
        }
        ++items;
    }
    const int rv = MW_Cache::simpleRequest(body);
    body.clear();
    MW_Cache::endSnapshot(rid);
    if (rv != 0) MW_ERROR("Cache writes of one reader failed: %zu", items);
}

void MW_Cache::queueLater(const char* rid, SecureVector<unsigned char> key, bool hexKey, bool remove,
                          SecureVector<unsigned char> value)
{
    // No lock of the cache here: a write in flight must not hold the card operation up.
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        value.clear();
        MW_ERROR("Invalid reader name or key");
        return;
    }
    MW_CacheWriter::Write w{rid, item, key, hexKey, remove, value};
    value.clear();
    MW_CacheWriter* writer = MW_CacheWriter::of(true);
    if (writer && writer->post(w)) return;
    if (remove)
        sendRemove(rid, key, hexKey);
    else
        sendSet(rid, key, w.value, hexKey);
    w.value.clear();
}

void MW_Cache::setLater(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value,
                        bool hexKey)
{
    queueLater(rid, key, hexKey, false, value);
    value.clear();
}

void MW_Cache::removeLater(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    queueLater(rid, key, hexKey, true, {});
}

bool MW_Cache::flushLater(std::chrono::milliseconds limit)
{
    MW_CacheWriter* writer = MW_CacheWriter::of(false);
    return !writer || writer->flush(limit);
}

size_t MW_Cache::laterWritesQueued()
{
    MW_CacheWriter* writer = MW_CacheWriter::of(false);
    return writer ? writer->queued() : 0;
}

bool MW_Cache::replyIsSuccess(const SecureVector<unsigned char>& reply)
{
    SecureVector<unsigned char> res;
    return MW_QueueCodec::tagValue(reply, "res", res) && res.size() == 1 && res[0] == '1';
}

int MW_Cache::readValueReply(const SecureVector<unsigned char>& reply, SecureVector<unsigned char>& value)
{
    value.clear();
    SecureVector<unsigned char> res, encoded;
    bool ok = MW_QueueCodec::tagValue(reply, "res", res) && res.size() == 1 && (res[0] == '0' || res[0] == '1');
    if (ok && res[0] == '0') return MW_CACHE_NOT_FOUND;
    ok = ok && MW_QueueCodec::tagValue(reply, "val", encoded) &&
         MW_QueueCodec::base64Decode(reinterpret_cast<const char*>(encoded.data()), encoded.size(), value);
    encoded.clear();
    if (!ok) {
        value.clear();
        return MW_CACHE_WRONG_RESPONSE;
    }
    return 0;
}

int MW_Cache::init()
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (queue) {
        MW_RETURN(MW_LOG_CACHE, 0);
    }
    queue.reset(new MW_Queue(kListen));
    queue->setReceiveTimeout(timeout);
    queuePid = static_cast<long>(mwProcessId());
    isInit = true;
    MW_RETURN(MW_LOG_CACHE, 0);
}

bool MW_Cache::isDisable()
{
    Guard lock(mutex);
    if (sdkMode()) {
        MW_INFO(MW_LOG_CACHE, "cache is disabled in sdk");
        return true;
    }
    if (!isEnable) {
        const bool rested = failedQueueRestEnd != std::chrono::steady_clock::time_point{} &&
                            std::chrono::steady_clock::now() >= failedQueueRestEnd;
        if (!rested) {
            MW_INFO(MW_LOG_CACHE, "cache is disabled");
            return true;
        }
        // The pause after a failed queue is over: a new queue asks the store again.
        queue.reset();
        isInit = false;
        isEnable = true;
        failedQueueRestEnd = {};
        MW_INFO(MW_LOG_CACHE, "cache is tried again");
    }
    // A forked child cannot use its parent's bus connection; it makes its own queue.
    if (queue && queuePid != static_cast<long>(mwProcessId())) {
        queue.reset();
        isInit = false;
    }
    if (!queue && init() != 0) return true;
    if (queue->isFailed()) {
        disableCache();
        failedQueueRestEnd = std::chrono::steady_clock::now() + failedQueueRest;
        MW_INFO(MW_LOG_CACHE, "cache is disabled");
        return true;
    }
    return false;
}

void MW_Cache::holdForFork()
{
    mutex.lock();
    g_snapMutex.lock();
}

void MW_Cache::releaseAfterFork(bool inChild)
{
    g_snapMutex.unlock();
    if (!inChild) {
        mutex.unlock();
        return;
    }
    // A recursive mutex obeys only the thread that took it, and the child's one thread
    // is another thread to it: the child starts with a fresh one (nothing else runs in it
    // yet).
    new (&mutex) std::recursive_mutex;
}

void MW_Cache::prepareChannel()
{
    if (!mayBeOn()) return;
    // Another thread's exchange holds the lock: the channel is up or being set up.
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    MW_CALL(MW_LOG_CACHE);
    // A process's first use: the bus connections are started and asked who owns the
    // store's name, and the key pair is drawn while the daemon answers them. Without a bus
    // there is nothing to prepare (the first request switches the client off).
    MW_Queue::AgreementPtr drawn;
    if (!queue) {
        if (!kelvanor::notify::connectAhead()) {
            MW_LoggerC::end2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_CACHE, "no session bus");
            return;
        }
        kelvanor::notify::nameOwnerAhead(kelvanor::notify::ownerBusName(kChannel));
        drawn = MW_Queue::drawAgreement();
    }
    if (isDisable() || queue->isConnected() || queue->isConnecting()) {
        MW_LoggerC::end1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_CACHE);
        return;
    }
    const long r = queue->beginEncryptConnection(kChannel, std::move(drawn));
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_CACHE, static_cast<int>(r));
}

bool MW_Cache::mayBeOn()
{
    return isEnable && !sdkMode();
}

void MW_Cache::disableCache()
{
    Guard lock(mutex);
    isEnable = false;
    isInit = false;
    failedQueueRestEnd = {};  // off by hand: until switched on again
    dropSnapshots();
}

int MW_Cache::tryEnableCache()
{
    Guard lock(mutex);
    if (isEnable) return 0;
    if (init() != 0) return MW_CACHE_DISABLED;
    isEnable = true;
    failedQueueRestEnd = {};
    return 0;
}

void MW_Cache::setFailedQueueRest(std::chrono::milliseconds rest)
{
    Guard lock(mutex);
    failedQueueRest = rest;
}

void MW_Cache::setReplyTimeout(std::chrono::milliseconds value)
{
    Guard lock(mutex);
    timeout = value;
    if (queue) queue->setReceiveTimeout(value);
}

void MW_Cache::release()
{
    if (MW_CacheWriter* writer = MW_CacheWriter::of(false)) writer->stop(kLaterFlushLimit);
    Guard lock(mutex);
    queue.reset();
    isInit = false;
    isEnable = true;
    failedQueueRestEnd = {};
    dropSnapshots();
}

// The reader's entries that came with the read of `item`: kept for the scope when they
// read back and agree with the read's own answer; otherwise the reads go one by one.
void MW_Cache::keepSnapshot(const std::string& rid, const std::string& item, const SecureVector<unsigned char>& reply)
{
    SecureVector<unsigned char> flag, answer;
    Snapshot s;
    const int own = readValueReply(reply, answer);
    bool ok = false;
    if (!MW_QueueCodec::tagValue(reply, "snap", flag)) {
        MW_INFO(MW_LOG_CACHE, "The store sends no entries with a read: each read asks it");
        std::lock_guard<std::mutex> lock(g_snapMutex);
        g_snapshotsRefused = true;
        return;
    }
    if ((own == 0 || own == MW_CACHE_NOT_FOUND) && readEntries(reply, "snap", "items", s)) {
        auto found = s.items.find(item);
        // The entries must say what the read itself said.
        if (own == 0)
            ok = found != s.items.end() ? found->second == answer : !s.complete;
        else
            ok = found == s.items.end();
    }
    answer.clear();
    std::string cardRid;
    Snapshot card;
    const bool withCard = cardSnapshot(reply, rid, cardRid, card);
    std::lock_guard<std::mutex> lock(g_snapMutex);
    snapshotsOfThisProcess();
    if (g_scopes == 0) return;  // every scope ended meanwhile
    // A snapshot of the card held already (or one this process wrote to) stays as it is.
    if (withCard && ok && g_snapshots.count(cardRid) == 0) g_snapshots[cardRid] = std::move(card);
    if (!ok) {
        MW_ERROR("The entries that came with a read do not read back: each read asks the store");
        s.items.clear();
        s.live = true;
    }
    g_snapshots[rid] = std::move(s);
}

namespace {

// The request body of the read this thread posted ahead (MW_Cache::ReadAhead, which owns
// it) and has not taken yet; a plain pointer (a thread-local object with a destructor
// would outlive an unloaded library).
thread_local const SecureVector<unsigned char>* t_ahead = nullptr;

// What this process knows of an item without the store: its own write that has not gone
// yet (no wait for an exchange in flight: a write taken off the queue is sent under the
// cache's lock, which a read waits for), or what a read of this scope brought along. 1
// when only the store can tell; otherwise the read's answer (0 with the value, or
// MW_CACHE_NOT_FOUND).
int knownHere(const char* rid, const std::string& item, SecureVector<unsigned char>& value)
{
    if (MW_CacheWriter* writer = MW_CacheWriter::of(false)) {
        const int queued = writer->lookup(rid, item, value);
        if (queued == 1) return 0;
        if (queued == 0) {
            value.clear();
            return MW_CACHE_NOT_FOUND;
        }
    }
    return fromSnapshot(rid, item, value);
}

}  // namespace

// The body of a read of `item` (a CAN never among what comes with it), with the reader's
// other entries asked for in a read scope that does not hold them yet. Called with the
// cache's lock.
SecureVector<unsigned char> MW_Cache::readRequest(const char* rid, const std::string& item, bool& withEntries)
{
    withEntries = false;
    if (t_scopeDepth > 0 && !isCanItem(item)) {
        std::lock_guard<std::mutex> snap(g_snapMutex);
        snapshotsOfThisProcess();
        withEntries = !g_snapshotsRefused && g_snapshots.count(rid) == 0;
    }
    SecureVector<unsigned char> body;
    appendRid(body, rid);
    MW_QueueCodec::appendTag(body, "get", item);
    if (withEntries) {
        MW_QueueCodec::appendTag(body, "snap", std::string("1"));
        // The monitor's mark is read before the card in the reader is identified: with it
        // come the entries of the card the reader names, which that card's reads take next.
        if (item == kCardIsRead) MW_QueueCodec::appendTag(body, "card", std::string("1"));
    }
    return body;
}

MW_Cache::ReadAhead::ReadAhead(const char* rid, const char* item)
{
    const std::string name = item != nullptr ? item : "";
    if (!mayBeOn() || t_ahead || !validReader(rid) || name.empty()) return;
    // Answered without the store: nothing to post.
    SecureVector<unsigned char> value;
    const bool known = knownHere(rid, name, value) != 1;
    value.clear();
    if (known) return;
    // Posted only on a channel that is up: one being set up (by another thread, or its key
    // agreement not answered yet) would hold the caller's card work until it is, which is
    // what posting ahead is for to avoid. The read then asks when it is needed.
    lock_ = std::unique_lock<std::recursive_mutex>(mutex, std::try_to_lock);
    if (!lock_.owns_lock()) return;
    if (isDisable() || !queue || !queue->isConnected() || queue->isConnecting()) {
        lock_.unlock();
        return;
    }
    bool withEntries = false;
    SecureVector<unsigned char> body = readRequest(rid, name, withEntries);
    if (queue->beginExchange(kChannel, body) != 1) {
        lock_.unlock();
        return;
    }
    // The body names the reader and the item: the read that makes the same one takes it.
    body_ = body;
    t_ahead = &body_;
}

MW_Cache::ReadAhead::~ReadAhead()
{
    if (!lock_.owns_lock()) return;
    if (t_ahead == &body_) {
        // Not asked for: its answer is taken, so the channel is free for the next.
        SecureVector<unsigned char> reply;
        if (queue) queue->finishExchange(reply);
        reply.clear();
        t_ahead = nullptr;
    }
    body_.clear();
}

int MW_Cache::get(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char>& value, bool hexKey)
{
    MW_CALL(MW_LOG_CACHE);
    std::string item;
    const bool named = validReader(rid) && keyText(key, hexKey, item);
    if (named) {
        const int known = knownHere(rid, item, value);
        if (known != 1) MW_RETURN(MW_LOG_CACHE, known);
    }
    Guard lock(mutex);
    if (isDisable()) {
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    value.clear();
    if (!named) {
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    const bool secret = isCanItem(item);
    bool withEntries = false;
    SecureVector<unsigned char> body = readRequest(rid, item, withEntries), reply;
    // The same read posted ahead by this thread: its answer.
    const bool ahead = t_ahead && *t_ahead == body;
    long r = ahead ? queue->finishExchange(reply) : queue->sendAndRecive(kChannel, body, reply);
    if (ahead) t_ahead = nullptr;
    body.clear();
    if (r != 1) {
        int rv = r == -1 ? MW_CACHE_NO_REPLY : MW_CACHE_ERROR;
        MW_RETURN(MW_LOG_CACHE, rv);
    }
    if (withEntries) keepSnapshot(rid, item, reply);
    if (MW_LoggerC::levelEnabled(MW_LOG_CACHE | MW_LOG_DETAIL)) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Search 'res' in: %s",
                secret ? "#" : MW_Bytes(reply).toPlainText().c_str());
    }
    int rv = readValueReply(reply, value);
    reply.clear();
    if (rv == MW_CACHE_NOT_FOUND) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Not found");
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_NOT_FOUND);
    }
    if (rv != 0) {
        MW_FAIL(MW_CACHE_WRONG_RESPONSE, "Wrong response ");
    }
    if (MW_LoggerC::levelEnabled(MW_LOG_CACHE | MW_LOG_DETAIL)) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Found, size %i, content:%s", static_cast<int>(value.size()),
                secret ? "#" : MW_Bytes(value).toPlainText().c_str());
    }
    MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Succes ");
    MW_RETURN(MW_LOG_CACHE, 0);
}

// A write made now replaces this process's queued write of the item (which would
// otherwise land after it).
void MW_Cache::dropQueued(const char* rid, const SecureVector<unsigned char>& key, bool hexKey)
{
    MW_CacheWriter* writer = MW_CacheWriter::of(false);
    std::string item;
    if (writer && validReader(rid) && keyText(key, hexKey, item)) writer->dropItem(rid, item);
}

int MW_Cache::set(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value, bool hexKey)
{
    dropQueued(rid, key, hexKey);
    return sendSet(rid, key, value, hexKey);
}

int MW_Cache::remove(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    dropQueued(rid, key, hexKey);
    return sendRemove(rid, key, hexKey);
}

int MW_Cache::sendSet(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value, bool hexKey)
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (isDisable()) {
        value.clear();
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        value.clear();
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    if (value.size() > MW_QueueCodec::kMaxValueBytes) {
        // The service would refuse it, and its request would not fit the channel.
        const size_t length = value.size();
        value.clear();
        MW_FAIL(MW_CACHE_ERROR, "Value too large: %zu bytes", length);
    }
    SecureVector<unsigned char> body, reply;
    appendRid(body, rid);
    std::string encoded = MW_QueueCodec::base64Encode(value);
    value.clear();
    MW_QueueCodec::appendTag(body, ("set" + item).c_str(), encoded);
    mwSecureWipe(&encoded[0], encoded.size());
    long r = queue->sendAndRecive(kChannel, body, reply);
    body.clear();
    endSnapshot(rid);
    int rv = 0;
    if (r != 1) {
        rv = r == -1 ? MW_CACHE_NO_REPLY : MW_CACHE_ERROR;
    } else if (!replyIsSuccess(reply)) {
        rv = MW_CACHE_ERROR;
    }
    if (rv != 0) {
        MW_FAIL(rv, "SET FAILED");
    }
    MW_RETURN(MW_LOG_CACHE, 0);
}

// One exchange whose reply says only whether it worked; the caller traces the result.
int MW_Cache::simpleRequest(SecureVector<unsigned char> body)
{
    SecureVector<unsigned char> reply;
    long r = queue->sendAndRecive(kChannel, body, reply);
    return r == 1 && replyIsSuccess(reply) ? 0 : MW_CACHE_ERROR;
}

int MW_Cache::sendRemove(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (isDisable()) {
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    SecureVector<unsigned char> body;
    appendRid(body, rid);
    MW_QueueCodec::appendTag(body, "del", item);
    const int rv = simpleRequest(body);
    endSnapshot(rid);
    MW_RETURN(MW_LOG_CACHE, rv);
}

// clr, fail and notallow carry the reader name alone; the callers trace the result.
int MW_Cache::readerRequest(const char* rid, const char* tag)
{
    Guard lock(mutex);
    if (isDisable()) return MW_CACHE_DISABLED;
    if (!validReader(rid)) {
        MW_ERROR("Invalid reader name");
        return MW_CACHE_ERROR;
    }
    SecureVector<unsigned char> body;
    MW_QueueCodec::appendTag(
        body, tag, MW_QueueCodec::base64Encode(reinterpret_cast<const unsigned char*>(rid), std::strlen(rid)));
    return simpleRequest(body);
}

int MW_Cache::clear(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    if (MW_CacheWriter* writer = MW_CacheWriter::of(false); writer && rid) writer->dropReader(rid);
    const int rv = readerRequest(rid, "clr");
    if (validReader(rid)) endSnapshot(rid);
    MW_RETURN(MW_LOG_CACHE, rv);
}
int MW_Cache::connectionFailed(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    MW_RETURN(MW_LOG_CACHE, readerRequest(rid, "fail"));
}
int MW_Cache::operationNotAllow(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    MW_RETURN(MW_LOG_CACHE, readerRequest(rid, "notallow"));
}

int MW_Cache::exist(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, key, value, hexKey);
    value.clear();
    return rv;
}

int MW_Cache::getTriesLeft(const char* rid, unsigned char ref, unsigned long& tries)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, refKey("TRIES", ref), value, false);
    tries = (rv == 0 && !value.empty()) ? value[0] : 0;
    return rv;
}

int MW_Cache::setTriesLeft(const char* rid, unsigned char ref, unsigned long tries)
{
    SecureVector<unsigned char> value{static_cast<unsigned char>(tries & 0xFF)};
    return set(rid, refKey("TRIES", ref), value, false);
}

int MW_Cache::removeTriesLeft(const char* rid, unsigned char ref)
{
    return remove(rid, refKey("TRIES", ref), false);
}

void MW_Cache::setTriesLeftLater(const char* rid, unsigned char ref, unsigned long tries)
{
    setLater(rid, refKey("TRIES", ref), SecureVector<unsigned char>{static_cast<unsigned char>(tries & 0xFF)}, false);
}

void MW_Cache::removeTriesLeftLater(const char* rid, unsigned char ref)
{
    removeLater(rid, refKey("TRIES", ref), false);
}

void MW_Cache::setActiveStatusLater(const char* rid, unsigned char ref, bool active)
{
    setLater(rid, refKey("ACTIVE", ref), SecureVector<unsigned char>{static_cast<unsigned char>(active ? 1 : 0)},
             false);
}

void MW_Cache::removeActiveStatusLater(const char* rid, unsigned char ref)
{
    removeLater(rid, refKey("ACTIVE", ref), false);
}

int MW_Cache::getActiveStatus(const char* rid, unsigned char ref, bool& active)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, refKey("ACTIVE", ref), value, false);
    active = rv == 0 && !value.empty() && value[0] != 0;
    return rv;
}

int MW_Cache::setActiveStatus(const char* rid, unsigned char ref, bool active)
{
    SecureVector<unsigned char> value{static_cast<unsigned char>(active ? 1 : 0)};
    return set(rid, refKey("ACTIVE", ref), value, false);
}

int MW_Cache::removeActiveStatus(const char* rid, unsigned char ref)
{
    return remove(rid, refKey("ACTIVE", ref), false);
}

int MW_Cache::existPassword(const char* rid, bool toVerify)
{
    return exist(rid, textKey(toVerify ? "CAN_TO_VERIFY" : "CAN_VERIFIED"), false);
}

int MW_Cache::removePassword(const char* rid, bool toVerify)
{
    return remove(rid, textKey(toVerify ? "CAN_TO_VERIFY" : "CAN_VERIFIED"), false);
}

void MW_Cache::linkCardLater(const char* rid, const std::string& cardRid)
{
    if (!validReader(rid) || cardRid.empty()) return;
    SecureVector<unsigned char> value;
    // Judged by what the scope's read of the reader brought: no exchange of its own. Not
    // known (no scope, or this process wrote to the reader since): the next scope's read
    // tells.
    const int known = fromSnapshot(rid, kCardRid, value);
    if (known == 1 || (known == 0 && std::string(value.begin(), value.end()) == cardRid)) return;
    value.clear();
    value.append(reinterpret_cast<const unsigned char*>(cardRid.data()), cardRid.size());
    setLater(rid, textKey(kCardRid), value, false);
}

int MW_Cache::cardIsReadByTheMonitor(const char* rid)
{
    return exist(rid, textKey(kCardIsRead), false);
}
