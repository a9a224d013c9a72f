#pragma once
// The controller's use of the shared per-card cache kept by the tray monitor and
// of the CAN holder, in one place (the card identity is the cache's `rid`).
// Results are the cache's own codes (MW_CACHE_*, MW_PASSWORD_* in Common/errors.h).

#include <memory>
#include <string>
#include <thread>

#include "Common/errors.h"
#include "Data/bytes.h"

namespace mwshared {

// Older names of the cache's codes.
constexpr int OK = MW_CACHE_OK;
constexpr int NOT_FOUND = MW_CACHE_NOT_FOUND;  // the monitor has no such entry
constexpr int PASSWORD_NOT_IN_CACHE = MW_PASSWORD_NOT_IN_CACHE;

// Where card files are kept between processes: the tray monitor's cache unless a
// test puts a stand-in in its place.
class FileStore {
public:
    virtual ~FileStore() = default;
    virtual bool isDisable() = 0;
    virtual int get(const std::string& rid, const SecureVector<unsigned char>& key,
                    SecureVector<unsigned char>& value) = 0;
    virtual int set(const std::string& rid, const SecureVector<unsigned char>& key,
                    const SecureVector<unsigned char>& value) = 0;
    // A copy the caller does not wait for (what was just read from the card): the
    // monitor's store queues it (MW_Cache::setLater: the writes of one card go in one
    // exchange after the operation, and this process's reads see them at once), so its
    // failure is logged, not returned. A store without a queue writes it now.
    virtual int setLater(const std::string& rid, const SecureVector<unsigned char>& key,
                         const SecureVector<unsigned char>& value)
    {
        return set(rid, key, value);
    }
    virtual int remove(const std::string& rid, const SecureVector<unsigned char>& key) = 0;
    virtual int clear(const std::string& rid) = 0;
};

// Replaces the file store (null: the monitor's again). Not owned; set it before
// any controller uses the cache and keep it alive while they do.
void setFileStore(FileStore* store);

bool isDisable();
// False only when the store is known to be off; for the monitor's store this takes no lock,
// so it never waits for another thread's exchange or set-up (MW_Cache::mayBeOn).
bool mayBeOn();
// The monitor's channel set up ahead of its first use (MW_Cache::prepareChannel).
void prepare();
// prepare() beside the caller's own work (the card connection: the card's power-up is waited
// for meanwhile): on a thread of its own where work ahead pays and the host allows the
// library threads (MW_SCCrypto::workAheadPays), else on the caller's thread before the
// constructor returns. The thread is joined when the object goes, so it never outlives it;
// in a process forked meanwhile, which has no such thread, it is left.
class PrepareAhead {
public:
    PrepareAhead();
    ~PrepareAhead();
    PrepareAhead(const PrepareAhead&) = delete;
    PrepareAhead& operator=(const PrepareAhead&) = delete;

private:
    std::thread thread_;
    long owner_ = 0;  // the process that started it
};
void disable();
int tryEnable();
int get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value);
int set(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value);
int setLater(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value);
int remove(const std::string& rid, const SecureVector<unsigned char>& key);
int clear(const std::string& rid);
int existPassword(const std::string& rid, bool toVerify);
int cardIsReadByTheMonitor(const std::string& rid);
// The read of the monitor's mark for `rid` posted now; cardIsReadByTheMonitor on this thread
// while the object lives takes its answer (MW_Cache::ReadAhead; nothing with a stand-in).
class MarkReadAhead {
public:
    explicit MarkReadAhead(const std::string& rid);
    ~MarkReadAhead();
    MarkReadAhead(const MarkReadAhead&) = delete;
    MarkReadAhead& operator=(const MarkReadAhead&) = delete;

private:
    struct Read;
    std::unique_ptr<Read> read_;
};
// The card identified in the reader keeps its entries under cardRid (MW_Cache::linkCardLater).
void linkCard(const std::string& rid, const std::string& cardRid);
void connectionFailed(const std::string& rid);
int getPassword(const std::string& rid, SecureVector<unsigned char>& out, bool toVerify);
int setPassword(const std::string& rid, const SecureVector<unsigned char>& value, bool toVerify);

}  // namespace mwshared
