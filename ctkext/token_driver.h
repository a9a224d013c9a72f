#pragma once
// TokenDriver: the token extension's driver for the token layer (platform/ctk). The
// token host asks it for a token per inserted card; it keeps one Token per reader
// name and answers the control channel "kelvanor_ctk".
//
// Control channel (JSON objects of strings, the messaging framework's wire form):
//   "getVersion"   -> {"Version", "tokens" (readers that have held a card), "pid"}
//   "checkCan"+"rid" -> runs the reader's CAN check on a worker thread, then
//                   {"canResult": "SUCCESS_<n>" | code | "Token not found", "rid"};
//                   "ERR_BUSY" at once while a check of that reader runs, or while
//                   Options::maxRunningChecks checks run
//   "setLanguage"  -> switches the extension's texts, by the programs' rule for
//                   their setting "language" (Language::follow)
// A reply goes to the request's "from"; a message may carry several commands, taken
// in that order. A "checkCan" is acted on only when it came sealed (the framework's
// sealed session) from the connection that owns the bus name of the channel in its
// "from", and that channel is one of the suite's applications that may order a
// check (the CAN application, the monitor). Anything else is dropped with a log
// line and no answer. The CAN never leaves the sealed request: "canResult" goes
// sealed to the asking name, and the progress notice "canProgress" (to the CAN
// application's channel) holds only a text. Control-channel values are never logged.
//
// Cards that need no CAN are read and published as soon as their token is made;
// a card that needs one waits for a CAN check. A token ends when the host says its card
// went (terminateToken) and when the driver stops; "checkCan" for the reader of an ended
// token answers "Token not found" until the reader's next card has its token. A check of
// a reader that holds a card the host has made no token for yet (the host reconnects to
// pcscd after a restart, or has not come to the card) waits for that token, up to
// Options::tokenWait, looking every kTokenRecheck whether the card is still there: it
// answers "Token not found" only when no token comes, the card goes or the driver stops.
//
// Threads: the host calls createToken from its watcher thread; the channel's
// handler runs on the notification thread; every CAN check runs on its own worker
// thread, one per reader and at most Options::maxRunningChecks at once, joined by
// stop() and the destructor. The token table has one lock, never held while a token
// does card work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctk/token.h"

namespace kelvanor {
namespace ctkext {

class ControlChannel;
class Token;

// Channel names: the product word with the application's suffix.
std::string listenId();  // "kelvanor_ctk"
extern const char* const kCanChannel;
extern const char* const kMonitorChannel;

class TokenDriver : public ctk::SmartCardTokenDriver {
public:
    struct Options {
        std::string documentsDir;  // where "instance_id.txt" may be
        std::string languagesDir;  // the shipped language tables
        // The programs' setting "language" to start with (Language::follow); unset, the
        // default texts until a "setLanguage".
        std::optional<std::string> language;
        // Channels whose owners may order a CAN check.
        std::vector<std::string> checkCanChannels{kCanChannel, kMonitorChannel};
        // CAN checks that may run at once (each of another reader).
        std::size_t maxRunningChecks = 4;
        // Whether a reader holds a card (the host's slots: ctk::slotHoldsCard); unset, a
        // check of a reader without a token answers at once.
        std::function<bool(const std::string& reader)> cardInReader;
        // The longest wait of a check for the token of a card in its reader.
        std::chrono::milliseconds tokenWait{10000};
    };
    static constexpr std::chrono::milliseconds kTokenRecheck{250};
    explicit TokenDriver(Options options);
    ~TokenDriver() override;

    // One-time set-up (the reader driver, the channel); runs once however often called.
    void myInit();
    // Starts the control channel on the session bus; false without one.
    bool listen();
    // Ends the channel, waits for running CAN checks and ends every token (Token::end:
    // what they kept of their cards is wiped).
    void stop();

    const std::string& version() const { return version_; }
    std::size_t tokenCount() const;
    std::shared_ptr<Token> token(const std::string& reader) const;

    std::shared_ptr<ctk::SmartCardToken> createToken(const std::shared_ptr<ctk::SlotSmartCard>& card,
                                                     const ctk::Bytes& aid, ctk::TokenError* error) override;
    // The token's card went: the token ends (its entry stays, and counts in "tokens").
    void terminateToken(const std::shared_ptr<ctk::SmartCardToken>& token) override;

    // Posts a control-channel message (no-op without a channel).
    void send(const std::string& to, const std::map<std::string, std::string>& data);
    // CAN checks ordered over the channel so far (those that passed the sender check).
    std::size_t checksOrdered() const { return checksOrdered_.load(); }
    // The CAN check of one request, as the worker runs it; the "canResult" text.
    std::string checkCan(const std::string& reader, const std::string& can);

private:
    struct Request;
    void received(const Request& request);
    bool mayOrderCheck(const Request& request) const;
    // The reader's token unless it has ended; null otherwise.
    std::shared_ptr<Token> liveToken(const std::string& reader) const;
    // The token the host makes for the card in the reader (see above); null when none
    // comes. `stale` is the reader's entry as the check found it (null or ended).
    std::shared_ptr<Token> awaitToken(const std::string& reader, std::shared_ptr<Token> stale);

    Options options_;
    std::string version_;
    std::once_flag once_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Token>> tokens_;
    std::condition_variable tokenMade_;  // a token was stored, or the driver stops
    bool stopping_ = false;              // under mutex_
    std::shared_ptr<ControlChannel> channel_;
    std::shared_ptr<ControlChannel> channel() const;
    struct Worker {
        std::string reader;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> checked;  // the check has ended; its answer goes out
        std::shared_ptr<std::atomic<bool>> done;     // the answer is out: the thread may be joined
    };
    // Starts the request's check on a worker, or answers "ERR_BUSY".
    void startCheck(const Request& request);
    std::mutex workersMutex_;
    std::vector<Worker> workers_;
    std::atomic<std::size_t> checksOrdered_{0};
};

}  // namespace ctkext
}  // namespace kelvanor
