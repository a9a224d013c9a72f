/*
 * Routes the shared cache's calls to a replaceable store, by default one that forwards to
 * MW_Cache. Reads, writes, removal and the on/off query go through the current store, while
 * passwords, card links and switching the cache go straight to MW_PasswordManager or MW_Cache
 * whatever store is set. Two helper objects start work early and do so only with the default
 * store. The store pointer is a plain global read without a lock, so it should be changed only
 * while no other thread uses these functions.
 */
#include "Controller/sharedcache.h"

#include <unistd.h>

#include "Protocols/smcrypto.h"
#include "cache.h"
#include "passwordmanager.h"

namespace mwshared {

namespace {

class MonitorStore : public FileStore {
public:
    bool isDisable() override { return MW_Cache::isDisable(); }
    int get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value) override
    {
        return MW_Cache::get(rid.c_str(), key, value, true);
    }
    int set(const std::string& rid, const SecureVector<unsigned char>& key,
            const SecureVector<unsigned char>& value) override
    {
        return MW_Cache::set(rid.c_str(), key, value, true);
    }
    int setLater(const std::string& rid, const SecureVector<unsigned char>& key,
                 const SecureVector<unsigned char>& value) override
    {
        MW_Cache::setLater(rid.c_str(), key, value, true);
        // The write is only queued, so 0 does not mean that it has been stored.
        return 0;
    }
    int remove(const std::string& rid, const SecureVector<unsigned char>& key) override
    {
        return MW_Cache::remove(rid.c_str(), key, true);
    }
    int clear(const std::string& rid) override { return MW_Cache::clear(rid.c_str()); }
};

MonitorStore monitorStore;
FileStore* fileStore = &monitorStore;

}  // namespace

void setFileStore(FileStore* store)
{
    fileStore = store ? store : &monitorStore;
}

bool isDisable()
{
    return fileStore->isDisable();
}
bool mayBeOn()
{
    return fileStore == &monitorStore ? MW_Cache::mayBeOn() : !fileStore->isDisable();
}
void prepare()
{
    if (fileStore == &monitorStore) MW_Cache::prepareChannel();
}

PrepareAhead::PrepareAhead()
{
    // Nothing to set up for a stand-in or with the client switched off (asked without the
    // cache's lock, which another reader's exchange may hold).
    if (fileStore != &monitorStore || !MW_Cache::mayBeOn()) return;
    // The process id is kept so that the destructor can tell a forked child from the process that
    // started the thread.
    owner_ = static_cast<long>(getpid());
    const bool started = MW_SCCrypto::startAhead(thread_, [] {
        try {
            prepare();
        } catch (...) {
            // Set up again by the first request, as after any failed set-up.
        }
    });
    // If no thread could be started, the set-up runs here, and unlike in the thread an exception
    // from it reaches the caller.
    if (!started) prepare();  // the caller sets it up
}

PrepareAhead::~PrepareAhead()
{
    if (!thread_.joinable()) return;
    // After a fork the child has a copy of this object but not the thread, so it cannot join.
    // Detaching lets the member be destroyed, as destroying a joinable std::thread ends the
    // program.
    if (static_cast<long>(getpid()) == owner_)
        thread_.join();
    else
        thread_.detach();
}
void disable()
{
    MW_Cache::disableCache();
}
int tryEnable()
{
    return MW_Cache::tryEnableCache();
}
int get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value)
{
    return fileStore->get(rid, key, value);
}
int set(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value)
{
    return fileStore->set(rid, key, value);
}
int setLater(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value)
{
    return fileStore->setLater(rid, key, value);
}
int remove(const std::string& rid, const SecureVector<unsigned char>& key)
{
    return fileStore->remove(rid, key);
}
int clear(const std::string& rid)
{
    return fileStore->clear(rid);
}
int existPassword(const std::string& rid, bool toVerify)
{
    return MW_Cache::existPassword(rid.c_str(), toVerify);
}
int cardIsReadByTheMonitor(const std::string& rid)
{
    return MW_Cache::cardIsReadByTheMonitor(rid.c_str());
}
struct MarkReadAhead::Read {
    explicit Read(const std::string& rid) : ahead(rid.c_str(), MW_Cache::kCardIsReadItem) {}
    MW_Cache::ReadAhead ahead;
};
MarkReadAhead::MarkReadAhead(const std::string& rid)
{
    if (fileStore == &monitorStore) read_ = std::make_unique<Read>(rid);
}
// Defaulted here, where `Read` is complete, because the owning pointer needs the full type to
// delete it.
MarkReadAhead::~MarkReadAhead() = default;
void linkCard(const std::string& rid, const std::string& cardRid)
{
    MW_Cache::linkCardLater(rid.c_str(), cardRid);
}
void connectionFailed(const std::string& rid)
{
    MW_Cache::connectionFailed(rid.c_str());
}
int getPassword(const std::string& rid, SecureVector<unsigned char>& out, bool toVerify)
{
    return MW_PasswordManager::getPassword(rid.c_str(), out, toVerify);
}
int setPassword(const std::string& rid, const SecureVector<unsigned char>& value, bool toVerify)
{
    return MW_PasswordManager::setPassword(rid.c_str(), value, toVerify);
}

}  // namespace mwshared
