#include "Controller/sharedcache.h"

#if __has_include("cache.h")
#include "cache.h"
#include "passwordmanager.h"

namespace mwshared {

bool isDisable() { return MW_Cache::isDisable(); }
void disable() { MW_Cache::disableCache(); }
int tryEnable() { return MW_Cache::tryEnableCache(); }
int get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value)
{
    return MW_Cache::get(rid.c_str(), key, value, true);
}
int set(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value)
{
    return MW_Cache::set(rid.c_str(), key, value, true);
}
int remove(const std::string& rid, const SecureVector<unsigned char>& key)
{
    return MW_Cache::remove(rid.c_str(), key, true);
}
int clear(const std::string& rid) { return MW_Cache::clear(rid.c_str()); }
int existPassword(const std::string& rid, bool toVerify) { return MW_Cache::existPassword(rid.c_str(), toVerify); }
int cardIsReadByTheMonitor(const std::string& rid) { return MW_Cache::cardIsReadByTheMonitor(rid.c_str()); }
void connectionFailed(const std::string& rid) { MW_Cache::connectionFailed(rid.c_str()); }
int getPassword(const std::string& rid, SecureVector<unsigned char>& out, bool toVerify)
{
    return MW_PasswordManager::getPassword(rid.c_str(), out, toVerify);
}
int setPassword(const std::string& rid, const SecureVector<unsigned char>& value, bool toVerify)
{
    return MW_PasswordManager::setPassword(rid.c_str(), value, toVerify);
}

}  // namespace mwshared

#else
// Built without the cache client: the cache is off for good.
namespace mwshared {

constexpr int DISABLED = -3;
bool isDisable() { return true; }
void disable() {}
int tryEnable() { return DISABLED; }
int get(const std::string&, const SecureVector<unsigned char>&, SecureVector<unsigned char>&) { return DISABLED; }
int set(const std::string&, const SecureVector<unsigned char>&, const SecureVector<unsigned char>&) { return DISABLED; }
int remove(const std::string&, const SecureVector<unsigned char>&) { return DISABLED; }
int clear(const std::string&) { return DISABLED; }
int existPassword(const std::string&, bool) { return DISABLED; }
int cardIsReadByTheMonitor(const std::string&) { return DISABLED; }
void connectionFailed(const std::string&) {}
int getPassword(const std::string&, SecureVector<unsigned char>&, bool) { return PASSWORD_NOT_IN_CACHE; }
int setPassword(const std::string&, const SecureVector<unsigned char>&, bool) { return DISABLED; }

}  // namespace mwshared
#endif
