#pragma once
// The host's keychain store: what the tokens of this user's host publish,
// token by token, and how it is listed.
//
// A token's items enter the store whenever it fills its keychain contents and
// leave it, all of them, when its card goes (removeToken). Entries are kept per
// slot (reader), so two tokens never overwrite each other's items, even when
// their drivers gave them the same instance id. The store holds a copy of what a
// listing shows (labels, ids, certificate DER, public keys, capabilities,
// constraints); nothing secret is ever in it.
//
// Listing: in the host's process through list(); from another process through the
// D-Bus method of keychain_bus.h, which `kelvanor-ctk --list` calls.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvanor {
namespace ctk {

class TokenKeychainItem;

struct ListedItem {
    std::string reader;      // the slot of the token
    std::string instanceID;  // the token's instance id
    std::string kind;        // "certificate" or "key"
    std::vector<uint8_t> objectID;
    std::string label;
    std::vector<uint8_t> data;  // certificate DER, or the key's DER SubjectPublicKeyInfo
    std::string keyType;        // keys: "RSA" or "EC"
    unsigned keySizeInBits = 0;
    std::vector<std::string> capabilities;           // keys: "sign", "decrypt", "keyExchange", "login"
    std::map<std::string, std::string> constraints;  // operation name to hex bytes, or "YES"

    bool operator==(const ListedItem& o) const;
};

// The listed form of one item; `reader` and `instanceID` left empty.
ListedItem listedItem(const TokenKeychainItem& item);
// "sign", "decrypt", "keyExchange", "read", "none" for the operation numbers.
std::string operationKey(int operation);

class KeychainStore {
public:
    // Replaces every item of the reader's token.
    void replace(const std::string& reader, const std::string& instanceID, std::vector<ListedItem> items);
    // Removes every item of the reader's token.
    void removeToken(const std::string& reader);
    // Every item, by reader name, each token's items in the order it published them.
    std::vector<ListedItem> list() const;
    std::size_t size() const;
    // Called after every change, outside the store's lock (tests wait on it). It
    // may run under a token's contents lock, so it must not fill contents itself.
    void setChangeObserver(std::function<void()> observer);

private:
    void changed();
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ListedItem>> byReader_;
    std::function<void()> observer_;
};

// The text `kelvanor-ctk --list` prints: per token a header line, per item a line
// with kind, object id, label and capabilities, then the certificate or public
// key in PEM. Every text of an item (reader, instance id, label, kind, key type,
// capabilities, constraints) is printed as `shown` gives it.
std::string formatListing(const std::vector<ListedItem>& items,
                          const std::function<std::string(const std::string&)>& shown);

}  // namespace ctk
}  // namespace kelvanor
