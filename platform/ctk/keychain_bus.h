#pragma once
// The keychain listing on the session bus.
//
// The host owns kTokenHostBusName and serves, at kTokenHostPath,
//   interface org.kelvanor.TokenHost, method ListItems() -> a(sssaysaysuasa{ss})
// one struct per item: reader, instance id, kind, object id, label, data
// (certificate DER or public key), key type, key size in bits, capabilities and
// constraints (see ListedItem), and method ListReaders() -> a(ss): every reader
// that holds a card, with a note on what its token publishes (TokenHost::
// readerNotes). The bus admits only this user's connections; the service answers
// only callers with the host's own user id. Nothing secret is in a reply: the
// store holds none.
//
// The service keeps its own bus connection and thread; callers of start and stop
// may be any thread. When the bus closes the connection (the session's bus daemon
// ended), the thread ends and calls `onLost` once, from that thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctk/keychain.h"

namespace kelvanor {
namespace ctk {

constexpr const char* kTokenHostBusName = "org.kelvanor.TokenHost";
constexpr const char* kTokenHostPath = "/org/kelvanor/TokenHost";
constexpr const char* kTokenHostInterface = "org.kelvanor.TokenHost";

using ReaderNotes = std::vector<std::pair<std::string, std::string>>;

class KeychainBusService {
public:
    // notes: what ListReaders answers (none: the method fails, NotSupported).
    explicit KeychainBusService(std::shared_ptr<KeychainStore> store, std::function<ReaderNotes()> notes = {},
                                std::function<void()> onLost = {});
    ~KeychainBusService();
    KeychainBusService(const KeychainBusService&) = delete;
    KeychainBusService& operator=(const KeychainBusService&) = delete;

    // Connects to the session bus, takes the name and serves the method. False
    // (nothing running) without a session bus or when the name is held by another
    // connection.
    bool start(const std::string& busName = kTokenHostBusName);
    void stop();

private:
    struct Bus;
    void run();
    bool serve();  // true: the connection is gone; false: stop() asked
    std::shared_ptr<KeychainStore> store_;
    std::function<ReaderNotes()> notes_;
    std::function<void()> onLost_;
    std::unique_ptr<Bus> bus_;
    std::thread thread_;
};

// Calls the host's ListItems. Nothing (with a message in *error) when there is no
// session bus, no host or the reply is not the expected form.
std::optional<std::vector<ListedItem>> listKeychainOverBus(std::string* error,
                                                           const std::string& busName = kTokenHostBusName);
// Calls the host's ListReaders, likewise.
std::optional<ReaderNotes> listReaderNotesOverBus(std::string* error, const std::string& busName = kTokenHostBusName);

}  // namespace ctk
}  // namespace kelvanor
