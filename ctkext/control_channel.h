#pragma once
// The token extension's end of the control channel "kelvanor_ctk": notifications on
// the session bus (platform/notify) in the messaging framework's wire form, with its
// sealed sessions (appcommon's IpcBase and Crypto): a peer may agree a key with the
// extension and then send sealed requests, whose answers go back sealed in the same
// session. The channel owns the channel's bus name, so peers can check that answers
// come from the extension.
//
// Every message that reaches the handler carries the unique bus name of its sender
// and whether it arrived sealed; what to trust is the handler's choice.
//
// Nothing is posted to a channel of the suite's applications whose bus name a process
// outside the suite holds (ForeignHolders, as the applications' endpoints do): the
// progress notice to "kelvanor_can" and every answer to such a name are dropped, told
// once per holder in the log.
//
// Threads: notifications arrive on the notify dispatch thread, one at a time; post()
// may be called from any thread. One lock guards the session table.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ipc_base.h"
#include "ipc_objc.h"

namespace kelvanor {
namespace ctkext {

class ControlChannel : public IpcBase {
public:
    struct Message {
        std::map<std::string, std::string> fields;  // every field, "from" and "to" included
        std::string sender;                         // unique bus name of the poster
        bool sealed = false;
        QByteArray session;  // sealed: the session and the request number
        quint64 request = 0;
        bool has(const std::string& key) const { return fields.count(key) != 0; }
        std::string value(const std::string& key) const;
        // Overwrites and empties the values that carry a CAN.
        void wipeSecrets();
    };
    using Handler = std::function<void(const Message&)>;

    ControlChannel(std::string channel, Handler handler);
    ~ControlChannel() override;

    QByteArray name() const override { return QByteArray::fromStdString(channel_); }
    // Listens and takes the channel's bus name; false (not listening) without a
    // session bus or while another process owns the name.
    bool start();
    void stop();

    // Posts `fields` to the address `to` (its channel part names the notification),
    // with "to" and "from" set; sealed in the session of `inReplyTo` when that request
    // was sealed. False when nothing was posted.
    bool post(const std::string& to, const std::map<std::string, std::string>& fields,
              const Message* inReplyTo = nullptr);

    bool send(IpcMsg m) override;

private:
    void take(const std::string& text, const std::string& sender);

    std::string channel_;
    Handler handler_;
    std::recursive_mutex mutex_;
    ForeignHolders foreign_;
    uint64_t token_ = 0;
    bool ownsName_ = false;
};

}  // namespace ctkext
}  // namespace kelvanor
