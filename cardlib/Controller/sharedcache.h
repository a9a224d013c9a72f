#pragma once
// The controller's use of the shared per-card cache kept by the tray monitor and
// of the CAN holder, in one place (the card identity is the cache's `rid`).

#include <string>

#include "Data/bytes.h"

namespace mwshared {

constexpr int OK = 0;
constexpr int NOT_FOUND = -4;  // the monitor has no such entry
constexpr int PASSWORD_NOT_IN_CACHE = -3;

bool isDisable();
void disable();
int tryEnable();
int get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value);
int set(const std::string& rid, const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& value);
int remove(const std::string& rid, const SecureVector<unsigned char>& key);
int clear(const std::string& rid);
int existPassword(const std::string& rid, bool toVerify);
int cardIsReadByTheMonitor(const std::string& rid);
void connectionFailed(const std::string& rid);
int getPassword(const std::string& rid, SecureVector<unsigned char>& out, bool toVerify);
int setPassword(const std::string& rid, const SecureVector<unsigned char>& value, bool toVerify);

}  // namespace mwshared
