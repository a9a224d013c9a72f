/*
 * Offers the store's list and the reader notes to other processes on the user's D-Bus, and holds
 * the calls by which such a process asks for them. start() opens a connection, registers the
 * object, takes the bus name and starts a thread; serve() on that thread runs the handlers until
 * the connection fails or stop() wakes it through an eventfd. On the asking side callHost() finds
 * the name's holder, checks it and makes one call, and the two list functions decode the reply.
 */
#include "ctk/keychain_bus.h"

#include "notify/notify.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelvanor {
namespace ctk {
namespace {

// One item on the wire, in this order: reader, instance id, kind, object id, label, data, key
// type, key size, capabilities, constraints. The second form lacks the parentheses, as sd-bus
// wants just the contents when a struct is opened or entered. kVtable, appendItem() and readItem()
// must change along with them.
constexpr const char* kItemSignature = "(sssaysaysuasa{ss})";
constexpr const char* kItemFields = "sssaysaysuasa{ss}";
constexpr uint64_t kCallTimeoutUs = 10 * 1000 * 1000;

struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct CredsUnref {
    void operator()(sd_bus_creds* c) const { sd_bus_creds_unref(c); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A caller of the same user, as the bus daemon knows it.
bool sameUser(sd_bus_message* m)
{
    sd_bus_creds* raw = nullptr;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID, &raw) < 0) return false;
    std::unique_ptr<sd_bus_creds, CredsUnref> creds(raw);
    uid_t uid = 0;
    // The effective uid is preferred and the real one is the fallback; when the bus gives neither,
    // the caller counts as another user.
    if (sd_bus_creds_get_euid(creds.get(), &uid) < 0 && sd_bus_creds_get_uid(creds.get(), &uid) < 0) return false;
    return uid == geteuid();
}

// Once a step fails, r stays negative and the later steps are skipped, so the first error is what
// the caller gets.
int appendItem(sd_bus_message* reply, const ListedItem& item)
{
    int r = sd_bus_message_open_container(reply, 'r', kItemFields);
    if (r >= 0)
        r = sd_bus_message_append(reply, "sss", item.reader.c_str(), item.instanceID.c_str(), item.kind.c_str());
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', item.objectID.data(), item.objectID.size());
    if (r >= 0) r = sd_bus_message_append(reply, "s", item.label.c_str());
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', item.data.data(), item.data.size());
    if (r >= 0) r = sd_bus_message_append(reply, "su", item.keyType.c_str(), item.keySizeInBits);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& c : item.capabilities)
        if (r >= 0) r = sd_bus_message_append(reply, "s", c.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{ss}");
    for (const auto& [operation, constraint] : item.constraints)
        if (r >= 0) r = sd_bus_message_append(reply, "{ss}", operation.c_str(), constraint.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// What the methods serve; the vtable's user data.
struct Served {
    std::shared_ptr<KeychainStore> store;
    // May be empty; ListReaders then answers that it is not supported.
    std::function<ReaderNotes()> notes;
};

// Answers from a copy of the store's list, so the store is not locked while the reply is built. A
// negative result makes sd-bus send the caller an error instead of a reply.
int listItems(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    if (!sameUser(m)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Not the host's user");
    KeychainStore* store = static_cast<Served*>(userdata)->store.get();
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(reply.get(), 'a', kItemSignature);
    for (const auto& item : store->list())
        if (r >= 0) r = appendItem(reply.get(), item);
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

int listReaders(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    if (!sameUser(m)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Not the host's user");
    const auto* served = static_cast<Served*>(userdata);
    if (!served->notes) return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "No notes on the readers");
    const ReaderNotes notes = served->notes();
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(reply.get(), 'a', "(ss)");
    for (const auto& [reader, note] : notes)
        if (r >= 0) r = sd_bus_message_append(reply.get(), "(ss)", reader.c_str(), note.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

// sd-bus keeps the pointer to this table, so it has to stay in place as long as the object is
// registered. Which user may call is decided in the handlers, by sameUser().
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListItems", "", "a(sssaysaysuasa{ss})", listItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListReaders", "", "a(ss)", listReaders, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Reads the fields in the order appendItem() wrote them. The pointers lead into the message, so
// the item takes copies and can outlive it.
int readItem(sd_bus_message* m, ListedItem& item)
{
    const char *reader = nullptr, *instance = nullptr, *kind = nullptr, *label = nullptr, *keyType = nullptr;
    const void* id = nullptr;
    const void* data = nullptr;
    size_t idSize = 0, dataSize = 0;
    uint32_t bits = 0;
    int r = sd_bus_message_read(m, "sss", &reader, &instance, &kind);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &id, &idSize);
    if (r >= 0) r = sd_bus_message_read(m, "s", &label);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &dataSize);
    if (r >= 0) r = sd_bus_message_read(m, "su", &keyType, &bits);
    if (r < 0) return r;
    item.reader = reader;
    item.instanceID = instance;
    item.kind = kind;
    item.label = label;
    item.keyType = keyType;
    item.keySizeInBits = bits;
    const auto* idBytes = static_cast<const uint8_t*>(id);
    const auto* dataBytes = static_cast<const uint8_t*>(data);
    item.objectID.assign(idBytes, idBytes + idSize);
    item.data.assign(dataBytes, dataBytes + dataSize);

    // A read gives a positive number for an element, 0 at the end of the array and a negative
    // number for an error. With 0 the loop stops and the container is left; an error skips the
    // rest.
    r = sd_bus_message_enter_container(m, 'a', "s");
    const char* capability = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(m, "s", &capability)) > 0) item.capabilities.push_back(capability);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{ss}");
    const char *operation = nullptr, *constraint = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(m, "{ss}", &operation, &constraint)) > 0)
        item.constraints[operation] = constraint;
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
}

}  // namespace

// sd-bus holds the address of served as the handlers' user data, so a Bus stays where it is on the
// heap and just its unique_ptr is moved.
struct KeychainBusService::Bus {
    BusPtr bus;
    sd_bus_slot* slot = nullptr;
    int stopFd = -1;
    std::string name;
    Served served;
};

KeychainBusService::KeychainBusService(std::shared_ptr<KeychainStore> store, std::function<ReaderNotes()> notes,
                                       std::function<void()> onLost)
    : store_(std::move(store)), notes_(std::move(notes)), onLost_(std::move(onLost))
{
}

KeychainBusService::~KeychainBusService()
{
    stop();
}

bool KeychainBusService::start(const std::string& busName)
{
    if (bus_ || !store_) return bus_ != nullptr;
    auto bus = std::make_unique<Bus>();
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    bus->bus.reset(raw);
    bus->served = Served{store_, notes_};
    if (sd_bus_add_object_vtable(bus->bus.get(), &bus->slot, kTokenHostPath, kTokenHostInterface, kVtable,
                                 &bus->served) < 0)
        return false;
    // With no flags the name is neither queued for nor taken over, so this fails while another
    // connection holds it. The slot is a plain pointer and is released by hand on the way out.
    if (sd_bus_request_name(bus->bus.get(), busName.c_str(), 0) < 0) {
        sd_bus_slot_unref(bus->slot);
        return false;
    }
    bus->name = busName;
    bus->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus->stopFd < 0) {
        sd_bus_release_name(bus->bus.get(), busName.c_str());
        sd_bus_slot_unref(bus->slot);
        return false;
    }
    // run() reads bus_, so it is set before the thread starts.
    bus_ = std::move(bus);
    thread_ = std::thread([this] { run(); });
    return true;
}

void KeychainBusService::run()
{
    // onLost_ is called on this thread, for a lost connection but not for stop(). It must not call
    // stop(), which joins this thread.
    if (serve() && onLost_) onLost_();
}

bool KeychainBusService::serve()
{
    sd_bus* bus = bus_->bus.get();
    for (;;) {
        int r;
        // Worked off until nothing is left: sd-bus may already have read messages into its own
        // queue, and poll() would not report those.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return true;
        uint64_t until = 0;
        int timeoutMs = -1;
        // The deadline is an absolute time on the monotonic clock in microseconds; UINT64_MAX
        // means none, and poll() then waits without limit. Rounded up to milliseconds: 500
        // microseconds ahead gives (500 + 999) / 1000 = 1, where 0 would make the loop spin until
        // the deadline.
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
            timeoutMs =
                until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {bus_->stopFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return true;
        if (fds[1].revents) return false;
    }
}

// Wakes the thread through stopFd and joins it before the name and the slot are released, as a
// connection is not to be used by two threads at once. Needed after a lost connection too: bus_
// stays set until here, and start() opens nothing while it is.
void KeychainBusService::stop()
{
    if (!bus_) return;
    uint64_t one = 1;
    if (write(bus_->stopFd, &one, sizeof one) < 0) {
        // The thread also ends when the connection closes below.
    }
    if (thread_.joinable()) thread_.join();
    sd_bus_release_name(bus_->bus.get(), bus_->name.c_str());
    sd_bus_slot_unref(bus_->slot);
    close(bus_->stopFd);
    bus_.reset();
}

namespace {

// Calls a method of the host; its reply, or null with a message in *error.
MessagePtr callHost(const std::string& busName, const char* method, std::string* error)
{
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return MessagePtr();
    };
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return fail("no session bus");
    BusPtr bus(raw);
    // Any program of the user can hold the host's name while no host runs: the call goes
    // to the connection that holds it now, and only when that is a program of the suite.
    sd_bus_creds* rawCreds = nullptr;
    if (sd_bus_get_name_creds(bus.get(), busName.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &rawCreds) < 0)
        return fail("the token host is not running");
    std::unique_ptr<sd_bus_creds, CredsUnref> creds(rawCreds);
    const char* unique = nullptr;
    if (sd_bus_creds_get_unique_name(creds.get(), &unique) < 0 || !unique) return fail("the token host is not running");
    const std::string holder = unique;
    if (!notify::isSuitePeer(holder))
        return fail("the token host's name " + busName + " is held by " + holder + ", which is no program of the suite");
    sd_bus_message* call = nullptr;
    // Sent to the unique name that was checked, so the call does not go to another program that
    // takes over busName in between.
    if (sd_bus_message_new_method_call(bus.get(), &call, holder.c_str(), kTokenHostPath, kTokenHostInterface, method) <
        0)
        return fail("cannot build the call");
    MessagePtr request(call);
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    int r = sd_bus_call(bus.get(), request.get(), kCallTimeoutUs, &busError, &answer);
    MessagePtr reply(answer);
    if (r < 0) {
        std::string text = busError.message ? busError.message : std::strerror(-r);
        sd_bus_error_free(&busError);
        return fail("the token host did not answer: " + text);
    }
    return reply;
}

}  // namespace

// An empty list means the host has published nothing; nullopt means there was no answer that could
// be read, and *error is set just for that.
std::optional<std::vector<ListedItem>> listKeychainOverBus(std::string* error, const std::string& busName)
{
    MessagePtr reply = callHost(busName, "ListItems", error);
    if (!reply) return std::nullopt;
    std::vector<ListedItem> items;
    int r = sd_bus_message_enter_container(reply.get(), 'a', kItemSignature);
    // Gives 0 after the last item, which ends the loop without an error. An item that cannot be
    // read makes r negative, and the items read so far are thrown away.
    while (r >= 0 && (r = sd_bus_message_enter_container(reply.get(), 'r', kItemFields)) > 0) {
        ListedItem item;
        r = readItem(reply.get(), item);
        if (r >= 0) r = sd_bus_message_exit_container(reply.get());
        if (r >= 0) items.push_back(std::move(item));
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply.get());
    if (r < 0) {
        if (error) *error = "the token host's answer is not a listing";
        return std::nullopt;
    }
    return items;
}

std::optional<ReaderNotes> listReaderNotesOverBus(std::string* error, const std::string& busName)
{
    MessagePtr reply = callHost(busName, "ListReaders", error);
    if (!reply) return std::nullopt;
    ReaderNotes notes;
    const char *reader = nullptr, *note = nullptr;
    int r = sd_bus_message_enter_container(reply.get(), 'a', "(ss)");
    while (r >= 0 && (r = sd_bus_message_read(reply.get(), "(ss)", &reader, &note)) > 0)
        notes.emplace_back(reader, note);
    if (r >= 0) r = sd_bus_message_exit_container(reply.get());
    // As with the items, one entry that cannot be read discards the whole answer.
    if (r < 0) {
        if (error) *error = "the token host's answer is not a list of readers";
        return std::nullopt;
    }
    return notes;
}

}  // namespace ctk
}  // namespace kelvanor
