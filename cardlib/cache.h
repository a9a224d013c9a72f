#pragma once
// Client of the per-card state that the monitor keeps for every process of the
// suite: tries left and activation state of each PIN, the CAN, whether the monitor
// has read the card, and byte strings the controllers cache under keys of their own.
// Every entry belongs to one reader.
//
// The client is best effort: when it is switched off or the service does not answer,
// calls report failure and the callers read the card instead. After the first wait
// for a reply that comes to nothing the client switches itself off for the rest of
// the process. Calls are serialised: one exchange at a time per process.
//
// Plain bodies (inside the enciphered channel of Queue/queue.h). R is the reader name
// and V a value, both in Base64; K is the item: a name of letters, digits and "_", or
// the upper-case hex of the caller's key bytes.
//   read    "<rid>R</rid><get>K</get>"     -> "<res>1</res><val>V</val>" or "<res>0</res>" (absent)
//   write   "<rid>R</rid><setK>V</setK>"   -> "<res>1</res>" stored, "<res>0</res>" refused
//   delete  "<rid>R</rid><del>K</del>"     -> "<res>1</res>"
//   forget  "<clr>R</clr>"                 -> "<res>1</res>"
//   notices "<fail>R</fail>", "<notallow>R</notallow>" -> "<res>1</res>"
//   read, and the reader's other entries with it:
//           "<rid>R</rid><get>K</get><snap>1</snap>"
//             -> the read's answer + "<snap>C</snap><items>I:V,I:V,...</items>"
//           every entry of R but the CAN items, I an item and V its value in Base64; C
//           "1" when every entry is there, "0" when some did not fit the reply (a store
//           that knows no "snap" answers the read alone).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Data/bytes.h"
#include "Queue/queue.h"
#include "Common/errors.h"

class MW_CacheWriter;

class MW_Cache {
public:
    static int init();
    static bool isDisable();
    // False when the client is known to be switched off; reads no lock, so a caller
    // never waits here for an exchange of another thread (queued writes check again).
    static bool mayBeOn();
    static void disableCache();
    static int tryEnableCache();
    // Starts the channel's key agreement ahead of the first request, which then takes
    // its answer: the service and the bus work on it while the caller does something
    // else (a card connection). Nothing when the channel is up or being set up, in use by
    // another thread, or the client is switched off. An answer that does not come ends
    // that first request as it would have ended it.
    static void prepareChannel();
    // Around fork() (the host library's fork handlers, after its own locks): the cache's
    // locks are taken before, so no thread holds one in the child, and given back after.
    // A fork waits for an exchange in flight to end.
    static void holdForFork();
    static void releaseAfterFork(bool inChild);

    // 0 with the value; -4 when absent (value empty); -1, -3, -5, -6.
    static int get(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char>& value, bool hexKey);
    // 0 when the service stored the value; -1 when it refused or the exchange failed;
    // -3 switched off; -6 no reply.
    static int set(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value, bool hexKey);
    static int remove(const char* rid, SecureVector<unsigned char> key, bool hexKey);
    static int clear(const char* rid);
    static int exist(const char* rid, SecureVector<unsigned char> key, bool hexKey);

    static int getTriesLeft(const char* rid, unsigned char ref, unsigned long& tries);
    static int setTriesLeft(const char* rid, unsigned char ref, unsigned long tries);
    static int removeTriesLeft(const char* rid, unsigned char ref);
    static int getActiveStatus(const char* rid, unsigned char ref, bool& active);
    static int setActiveStatus(const char* rid, unsigned char ref, bool active);
    static int removeActiveStatus(const char* rid, unsigned char ref);

    static int existPassword(const char* rid, bool toVerify);
    static int removePassword(const char* rid, bool toVerify);
    static int cardIsReadByTheMonitor(const char* rid);
    // Names the card identified in the reader: the id under which its entries are kept,
    // as an entry of the reader (CARD_RID) that goes with the card's removal like the
    // monitor's mark. With it the store answers a scope's read of the mark
    // (cardIsReadByTheMonitor) with the card's entries too. Written later (a queued
    // write), and only when the reader's entries that came with the scope's read of the
    // mark name another id or none: never an exchange of its own. A wrong id (another
    // card since) costs nothing but the entries it brings: the card's reads go by the id
    // of the card actually identified.
    static void linkCardLater(const char* rid, const std::string& cardRid);
    static int connectionFailed(const char* rid);
    static int operationNotAllow(const char* rid);

    // Reads made within one operation: while a scope is open on the calling thread,
    // the first read of a reader's entries brings all of them at once (one exchange in
    // place of one per item), and the reads that follow are answered from what came,
    // the CAN items excepted (always asked). What came is kept only while a scope is
    // open on some thread, and ends with the last scope, with this process's own
    // write, removal or clear of the reader's entries (its reads go to the store again
    // for the rest of the scope), release() and a fork. Another process's writes
    // made during a scope are seen by the reads after it. Answers are checked as
    // every other; a store that sends no entries, or entries that do not read back,
    // leaves each read to its own exchange.
    class ReadScope {
    public:
        ReadScope();
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;
    };
    // The read of `item` of reader `rid` posted now, as get() would make it; a get() of
    // that item on this thread while the object lives takes its answer. For a caller with
    // card work to do before it needs the answer: the store works on it meanwhile. The
    // cache's lock is held while a read is posted (another thread's exchange waits); an
    // answer not asked for is taken and dropped at the end. Nothing is posted when the
    // item is known without the store, the client is off, a read is posted already, or the
    // channel is not up yet (being set up, or its lock held by another thread): the caller
    // never waits here.
    class ReadAhead {
    public:
        ReadAhead(const char* rid, const char* item);
        ~ReadAhead();
        ReadAhead(const ReadAhead&) = delete;
        ReadAhead& operator=(const ReadAhead&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        SecureVector<unsigned char> body_;  // the request posted
    };
    static constexpr const char* kCardIsReadItem = "CARD_IS_READ";
    // Readers whose entries this process holds now (for tests).
    static size_t snapshotsHeld();

    // Readers of a plain reply body. readValueReply: 0 with the value of "<val>",
    // -4 for "<res>0</res>", -5 (value empty) for anything else. replyIsSuccess:
    // the reply says "<res>1</res>".
    static int readValueReply(const SecureVector<unsigned char>& reply, SecureVector<unsigned char>& value);
    static bool replyIsSuccess(const SecureVector<unsigned char>& reply);

    // Writes the card operation does not wait for: queued, and sent one after another
    // by a writer thread of the process, each with the reply time-out, from
    // kLaterWriteDelay after it was queued (the operation that wrote it is over by then,
    // and its exchanges do not contend with the card's). A later write of the same item
    // replaces a queued one and goes no later than it would have; a read of a queued
    // item is answered from the queue, and clear() drops the reader's queued writes, so
    // this process sees its own writes in order. The queue holds at most
    // kMaxLaterWrites items (a write beyond is dropped: the entry then stays as it was,
    // as after a failed write). Another process sees a write once it has been sent.
    static constexpr size_t kMaxLaterWrites = 256;
    static constexpr std::chrono::milliseconds kLaterWriteDelay{50};
    static void setLater(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value,
                         bool hexKey);
    static void removeLater(const char* rid, SecureVector<unsigned char> key, bool hexKey);
    static void setTriesLeftLater(const char* rid, unsigned char ref, unsigned long tries);
    static void removeTriesLeftLater(const char* rid, unsigned char ref);
    static void setActiveStatusLater(const char* rid, unsigned char ref, bool active);
    static void removeActiveStatusLater(const char* rid, unsigned char ref);
    // Sends what is queued at once and waits until every queued write has been sent or
    // has failed, at most `limit`;
    // true when none is left. release() and the end of the process do the same (at
    // most kLaterFlushLimit) before the writer stops.
    static bool flushLater(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds kLaterFlushLimit{2000};
    // The name of the thread that sends the held writes (at most 15 characters).
    static constexpr const char* kWriterThreadName = "mw-cache-writes";
    // The writes still queued (not the one being sent): what a flush has left to send.
    static size_t laterWritesQueued();
    // How long one wait for a reply lasts (3 s unless changed); applies at once.
    static void setReplyTimeout(std::chrono::milliseconds timeout);
    // Drops the queue and its connection and switches the client on, as at process start.
    static void release();
    // A queue that failed (no store, or a reply that never came) keeps the client off for
    // this long; the next request after it makes a new queue and asks the store again, so
    // a long-running program started before the store (the manager before the monitor)
    // finds it once it serves. A short-lived process never sees the pause end.
    static constexpr std::chrono::milliseconds kFailedQueueRest{10000};
    // The pause above (tests shorten it); applies from the next failure on.
    static void setFailedQueueRest(std::chrono::milliseconds rest);

    static std::unique_ptr<MW_Queue> queue;
    static bool isInit;
    static std::atomic<bool> isEnable;
    // When the client was switched off for a failed queue (not by disableCache()): the
    // end of the pause above. Unset (the epoch) while the client is on or was switched
    // off by hand.
    static std::chrono::steady_clock::time_point failedQueueRestEnd;
    static std::chrono::milliseconds failedQueueRest;

private:
    friend class MW_CacheWriter;
    static void queueLater(const char* rid, SecureVector<unsigned char> key, bool hexKey, bool remove,
                           SecureVector<unsigned char> value);
    static void dropQueued(const char* rid, const SecureVector<unsigned char>& key, bool hexKey);
    // set() and remove() without touching the queue (the writer's own exchanges).
    static int sendSet(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value,
                       bool hexKey);
    static int sendRemove(const char* rid, SecureVector<unsigned char> key, bool hexKey);
    static int readerRequest(const char* rid, const char* tag);
    static void keepSnapshot(const std::string& rid, const std::string& item, const SecureVector<unsigned char>& reply);
    static void endSnapshot(const std::string& rid);
    static int simpleRequest(SecureVector<unsigned char> body);
    static SecureVector<unsigned char> readRequest(const char* rid, const std::string& item, bool& withEntries);

    static std::recursive_mutex mutex;
    static std::chrono::milliseconds timeout;
    static long queuePid;  // the process that made the queue
};
