/*
 * Turns the items a token publishes into plain copies, keeps those copies per reader and prints
 * them as text. listedItem() makes a copy from a live item, replace() stamps it with its token and
 * stores it, and list() hands out what formatListing() prints. A replacement or removal ends in
 * changed(), after the store's mutex has been released, so the observer may read the store.
 */
#include "ctk/keychain.h"

#include <openssl/evp.h>

#include <sstream>

#include "ctk/token.h"

namespace kelvanor {
namespace ctk {
namespace {

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string pem(const char* type, const std::vector<uint8_t>& der)
{
    // Four characters for each started group of three bytes, plus the zero byte EVP_EncodeBlock
    // writes at the end. 100 bytes give room for 137; n is 136, the resize cuts off the zero, and
    // the text is split into lines of 64, 64 and 8.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), der.data(), static_cast<int>(der.size()));
    b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string out = std::string("-----BEGIN ") + type + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + type + "-----\n";
}

}  // namespace

// Compares each field of ListedItem; a field added there has to be added here, or two items that
// differ in it count as equal.
bool ListedItem::operator==(const ListedItem& o) const
{
    return reader == o.reader && instanceID == o.instanceID && kind == o.kind && objectID == o.objectID &&
           label == o.label && data == o.data && keyType == o.keyType && keySizeInBits == o.keySizeInBits &&
           capabilities == o.capabilities && constraints == o.constraints;
}

std::string operationKey(int operation)
{
    switch (operation) {
        case OPERATION_NONE: return "none";
        case OPERATION_READ_DATA: return "read";
        case OPERATION_SIGN_DATA: return "sign";
        case OPERATION_DECRYPT_DATA: return "decrypt";
        case OPERATION_PERFORM_KEY_EXCHANGE: return "keyExchange";
        // An operation without a name is listed by its number, so two such operations keep
        // separate entries in the constraints map.
        default: return std::to_string(operation);
    }
}

ListedItem listedItem(const TokenKeychainItem& item)
{
    ListedItem out;
    out.objectID = item.objectID();
    out.label = item.label();
    for (const auto& [operation, constraint] : item.constraints()) {
        // A constraint holds either bytes or a bool: the bytes 01 A0 become "01A0", true becomes
        // "YES".
        const Bytes* bytes = std::get_if<Bytes>(&constraint);
        out.constraints[operationKey(operation)] = bytes ? hexOf(*bytes) : (std::get<bool>(constraint) ? "YES" : "NO");
    }
    // kind() decides which static_cast follows, so it has to match the item's real class. A
    // certificate returns here with the key fields at their defaults.
    if (item.kind() == TokenKeychainItem::Kind::Certificate) {
        out.kind = "certificate";
        out.data = static_cast<const TokenKeychainCertificate&>(item).data();
        return out;
    }
    const auto& key = static_cast<const TokenKeychainKey&>(item);
    out.kind = "key";
    out.data = key.publicKeyData();
    out.keyType = key.keyType();
    out.keySizeInBits = key.keySizeInBits();
    if (key.canSign()) out.capabilities.push_back("sign");
    if (key.canDecrypt()) out.capabilities.push_back("decrypt");
    if (key.canPerformKeyExchange()) out.capabilities.push_back("keyExchange");
    if (key.suitableForLogin()) out.capabilities.push_back("login");
    return out;
}

void KeychainStore::replace(const std::string& reader, const std::string& instanceID, std::vector<ListedItem> items)
{
    for (auto& item : items) {
        item.reader = reader;
        item.instanceID = instanceID;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty list removes the reader, so byReader_ holds no reader without items.
        if (items.empty())
            byReader_.erase(reader);
        else
            byReader_[reader] = std::move(items);
    }
    changed();
}

void KeychainStore::removeToken(const std::string& reader)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        byReader_.erase(reader);
    }
    changed();
}

std::vector<ListedItem> KeychainStore::list() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ListedItem> out;
    // The map's order keeps the items of one reader together, which formatListing() needs to print
    // one header per token.
    for (const auto& entry : byReader_) out.insert(out.end(), entry.second.begin(), entry.second.end());
    return out;
}

std::size_t KeychainStore::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : byReader_) n += entry.second.size();
    return n;
}

void KeychainStore::setChangeObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void KeychainStore::changed()
{
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) observer();
}

std::string formatListing(const std::vector<ListedItem>& items,
                          const std::function<std::string(const std::string&)>& shown)
{
    std::ostringstream out;
    std::string current;
    bool first = true;
    for (const auto& item : items) {
        // Compares the texts as stored, not as shown, so two tokens that look alike on the
        // terminal still get their own headers.
        std::string token = item.reader + "\n" + item.instanceID;
        if (first || token != current) {
            out << "token \"" << shown(item.reader) << "\" instance " << shown(item.instanceID) << "\n";
            current = token;
            first = false;
        }
        out << "  " << shown(item.kind) << " id=" << hexOf(item.objectID) << " label=\"" << shown(item.label) << "\"";
        if (item.kind == "key") {
            out << " type=" << shown(item.keyType) << " bits=" << item.keySizeInBits << " can=";
            for (std::size_t i = 0; i < item.capabilities.size(); ++i)
                out << (i ? "," : "") << shown(item.capabilities[i]);
            if (item.capabilities.empty()) out << "nothing";
        }
        for (const auto& [operation, constraint] : item.constraints)
            out << " " << shown(operation) << "=" << shown(constraint);
        out << "\n" << pem(item.kind == "certificate" ? "CERTIFICATE" : "PUBLIC KEY", item.data);
    }
    return out.str();
}

}  // namespace ctk
}  // namespace kelvanor
