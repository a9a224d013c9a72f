/*
 * Turns control-channel requests into card checks on worker threads and hands the token host a
 * token for each card it reports. A request comes in through received, passes mayOrderCheck, gets
 * a worker in startCheck, and that worker runs checkCan, which finds the reader's token or waits
 * in awaitToken until createToken stores one. The token table, the channel pointer and the stop
 * flag share mutex_, while the worker list has workersMutex_. Both are released before slow work
 * such as card access, joins or posts. The driver must be owned by a shared_ptr before createToken
 * is called.
 */
#include "token_driver.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>

#include "Common/trace.h"
#include "control_channel.h"
#include "factory.h"
#include "kelvanor_version.h"
#include "notify/notify.h"
#include "token.h"
#include "utils.h"

MW_TRACE_SOURCE("ctkext/token_driver", MW_ErrorDomain::Library);

namespace kelvanor {
namespace ctkext {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be private to this source.
const char* const kCanChannel = "kelvanor_can";
const char* const kMonitorChannel = "kelvanor_monitor";

namespace {

constexpr const char* kProductWord = "kelvanor";
// The CAN application's answer for a device that is busy.
constexpr const char* kBusy = "ERR_BUSY";

// Cuts an address at its first slash: "kelvanor_can/7" gives "kelvanor_can". Without a slash, find
// returns npos and the whole address comes back.
std::string channelOf(const std::string& address)
{
    return address.substr(0, address.find('/'));
}

// clear() alone would leave the characters in the buffer, and a plain memset before it could be
// optimised away, hence OPENSSL_cleanse. The string ends empty, so a second call does nothing.
void wipe(std::string& s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

}  // namespace

std::string listenId()
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_ctk", kProductWord);
    return name;
}

// Holds only a reference, so it is valid just while the channel's handler runs; work that outlives
// the handler needs its own copy of the message.
struct TokenDriver::Request {
    const ControlChannel::Message& message;
};

TokenDriver::TokenDriver(Options options) : options_(std::move(options))
{
    version_ = std::string("\"") + KELVANOR_VERSION + "\" \"" + __TIME__ + "\"";
}

// Workers use this object, and destroying a std::thread that is still joinable terminates the
// process, so they are joined before the members go.
TokenDriver::~TokenDriver()
{
    stop();
    MW_INFO(MW_LOG_INFO, "TokenDriver:dealloc");
}

// Reached from both listen and createToken, whichever comes first; a second caller that arrives
// meanwhile blocks until the set-up has finished.
void TokenDriver::myInit()
{
    std::call_once(once_, [this] {
        MW_INFO(MW_LOG_INFO, "v%s", version_.c_str());
        if (!options_.languagesDir.empty()) Language::setDirectory(options_.languagesDir);
        // The programs' stored language: a host started after they sent theirs (the
        // monitor tells it at its own start, before it starts the host) shows it all the same.
        if (options_.language && Language::follow(*options_.language))
            MW_INFO(MW_LOG_INFO, "language set to: %s", Language::current().c_str());
        MW_INFO(MW_LOG_INFO, "init | MW_Factory add PCSC driver");
        MW_Factory::addDriver(MW_Factory::DRIVER_PCSC);
        MW_INFO(MW_LOG_INFO, "init | completed");
    });
}

bool TokenDriver::listen()
{
    myInit();
    std::shared_ptr<ControlChannel> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channel_)
            channel_ = std::make_shared<ControlChannel>(
                listenId(), [this](const ControlChannel::Message& m) { received(Request{m}); });
        c = channel_;
    }
    // Started outside mutex_, because the handler takes that lock itself through channel() and
    // tokenCount().
    return c->start();
}

std::shared_ptr<ControlChannel> TokenDriver::channel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
}

// The order matters: waiting checks are released first, then the channel stops, then the workers
// are joined, and the tokens end last, when no worker's check is using them. The stop flag is
// never cleared, so later waits for a token give up too.
void TokenDriver::stop()
{
    {
        // A check that waits for a token ends now.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    tokenMade_.notify_all();
    if (auto c = channel()) c->stop();
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        workers.swap(workers_);
    }
    // A join can last as long as a card check, so the list was swapped out and its lock released
    // first.
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    std::map<std::string, std::shared_ptr<Token>> tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens = tokens_;
    }
    // Works on a copy of the table, since end() waits for running card work and mutex_ must not be
    // held through that.
    for (auto& [reader, token] : tokens) token->end();
}

std::size_t TokenDriver::tokenCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.size();
}

std::shared_ptr<Token> TokenDriver::token(const std::string& reader) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(reader);
    return it == tokens_.end() ? nullptr : it->second;
}

std::shared_ptr<ctk::SmartCardToken> TokenDriver::createToken(const std::shared_ptr<ctk::SlotSmartCard>& card,
                                                              const ctk::Bytes& aid, ctk::TokenError* error)
{
    (void)aid;
    (void)error;
    myInit();
    // The order of the tests guards the pointers: slot() is called only on a card that exists.
    const char* problem = !card            ? "smartcard is nil"
                          : !card->slot()  ? "smartcard slot is nil"
                          : !card->valid() ? "smartcard is not valid"
                                           : nullptr;
    if (problem) {
        MW_ERROR("createTokenForSmartCard | error: %s", problem);
        return nullptr;
    }
    const std::string reader = card->slot()->name();
    MW_INFO(MW_LOG_INFO, "createTokenForSmartCard | Create token for reader:%s", reader.c_str());
    auto token = std::make_shared<Token>(card, Utils::getInstanceId(reader, options_.documentsDir),
                                         std::static_pointer_cast<TokenDriver>(shared_from_this()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces the reader's earlier token, if any. It is stored before any card work, so a
        // check waiting in awaitToken can pick it up at once.
        tokens_[reader] = token;
    }
    tokenMade_.notify_all();
    // A card that needs no CAN is published at once.
    MW_Factory::getReadersList(false);
    // The answer is dropped: the token is returned even when this reading fails, and its
    // publicationNote then tells why nothing was published.
    if (!token->needsCan()) token->checkCan({});
    MW_INFO(MW_LOG_INFO, "Driver:createTokenForSmartCard | completed, tokens=%zu", tokenCount());
    return token;
}

void TokenDriver::terminateToken(const std::shared_ptr<ctk::SmartCardToken>& token)
{
    // A null token or one of another class gives null here and is ignored.
    auto* t = dynamic_cast<Token*>(token.get());
    if (!t) return;
    MW_INFO(MW_LOG_INFO, "Driver:terminateToken | reader:%s", t->reader().c_str());
    t->end();
}

void TokenDriver::send(const std::string& to, const std::map<std::string, std::string>& data)
{
    if (auto c = channel()) c->post(to, data);
}

// "from" is text the sender chose, so it counts only when the bus says that the sending connection
// owns that channel's name. An empty sender is refused before the owners are compared, so it can
// never match an empty owner.
bool TokenDriver::mayOrderCheck(const Request& request) const
{
    const ControlChannel::Message& m = request.message;
    if (!m.sealed) {
        MW_ERROR("recv | checkCan refused: not sealed");
        return false;
    }
    const std::string channel = channelOf(m.value("from"));
    bool known = false;
    for (const auto& c : options_.checkCanChannels) known = known || c == channel;
    if (!known || m.sender.empty() || notify::nameOwner(notify::ownerBusName(channel)) != m.sender) {
        MW_ERROR("recv | checkCan refused: the sender owns none of the suite's names");
        return false;
    }
    if (!notify::isSuitePeer(m.sender)) {
        MW_ERROR("recv | checkCan refused: the sender is not a program of the suite");
        return false;
    }
    return true;
}

void TokenDriver::received(const Request& request)
{
    const ControlChannel::Message& m = request.message;
    const std::string from = m.value("from");
    if (m.has("getVersion")) {
        MW_INFO(MW_LOG_INFO, "recv | getVersion");
        const std::map<std::string, std::string> reply = {
            {"Version", version_}, {"tokens", std::to_string(tokenCount())}, {"pid", std::to_string(getpid())}};
        if (auto c = channel()) c->post(from, reply, &m);
    }
    if (m.has("checkCan")) {
        MW_INFO(MW_LOG_INFO, "recv | checkCan");
        if (mayOrderCheck(request)) {
            // Counted before startCheck decides, so requests answered with "ERR_BUSY" are
            // included.
            ++checksOrdered_;
            startCheck(request);
        }
    }
    if (m.has("setLanguage")) {
        MW_INFO(MW_LOG_INFO, "recv | setLanguage");
        if (Language::follow(m.value("setLanguage")))
            MW_INFO(MW_LOG_INFO, "language set to: %s", Language::current().c_str());
    }
}

void TokenDriver::startCheck(const Request& request)
{
    // A copy shared with the worker, because the request ends with the handler while the answer
    // still needs its "from" and the message it replies to.
    auto reply = std::make_shared<ControlChannel::Message>(request.message);
    const std::string reader = reply->value("rid");
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        // Finished workers are joined before a new one starts.
        for (auto it = workers_.begin(); it != workers_.end();) {
            // done is the worker's last store, so this join returns almost at once and doesn't
            // hold up the handler.
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // A check whose answer is on its way runs no more: its asker, answered, may order
        // the next one at once. (Its thread is joined once the answer is out; the answer
        // waits for the channel, which this call may hold.)
        std::size_t running = 0;
        for (const Worker& w : workers_) {
            if (w.checked->load()) continue;
            ++running;
            busy = busy || w.reader == reader;
        }
        // With a limit of 4, three running checks of other readers let a fourth start, and a fifth
        // is refused. A limit of 0 refuses every check.
        busy = busy || running >= options_.maxRunningChecks;
        if (!busy) {
            auto checked = std::make_shared<std::atomic<bool>>(false);
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back(
                Worker{reader, std::thread([this, reply, reader, checked, done] {
                           // The CAN moves into a local string and is wiped from the message,
                           // which lives on until the answer is posted; the local copy goes as
                           // soon as the check returns.
                           std::string can = reply->value("checkCan");
                           wipe(reply->fields["checkCan"]);
                           const std::string result = checkCan(reader, can);
                           wipe(can);
                           checked->store(true);
                           if (auto c = channel())
                               c->post(reply->value("from"), {{"canResult", result}, {"rid", reader}}, reply.get());
                           MW_INFO(MW_LOG_INFO, "Driver:checkCan | completed");
                           done->store(true);
                       }),
                       checked, done});
        }
    }
    if (!busy) return;
    wipe(reply->fields["checkCan"]);
    MW_ERROR("recv | checkCan refused: a check of that reader, or as many checks as may run, runs already");
    if (auto c = channel()) c->post(reply->value("from"), {{"canResult", kBusy}, {"rid", reader}}, reply.get());
}

std::string TokenDriver::checkCan(const std::string& reader, const std::string& can)
{
    MW_INFO(MW_LOG_INFO, "Driver:checkCan | MW_Factory::getReadersList()");
    MW_Factory::getReadersList(false);
    MW_INFO(MW_LOG_INFO, "Driver:checkCan | Find token");
    auto t = liveToken(reader);
    MW_INFO(MW_LOG_INFO, "Driver:checkCan | token = %s", t ? "found" : "(null)");
    // An ended token's card went: the next card in the reader has a token of its own,
    // which the host may not have made yet.
    if (!t) {
        t = awaitToken(reader, token(reader));
        // The card library's readers again: the card's reader may have come since.
        if (t) MW_Factory::getReadersList(false);
    }
    return t ? t->checkCan(can) : "Token not found";
}

// The token may still end right after this test; Token::checkCan then gives the "Token not found"
// answer itself.
std::shared_ptr<Token> TokenDriver::liveToken(const std::string& reader) const
{
    auto t = token(reader);
    return t && !t->ended() ? t : nullptr;
}

// Holding `stale` as a shared_ptr keeps the old token's address in use, so a new token can't be
// mistaken for it when the pointers are compared.
std::shared_ptr<Token> TokenDriver::awaitToken(const std::string& reader, std::shared_ptr<Token> stale)
{
    if (!options_.cardInReader) return nullptr;
    const auto until = std::chrono::steady_clock::now() + options_.tokenWait;
    bool told = false;
    // The card is asked after outside the lock: a look at the slots may take a while.
    while (options_.cardInReader(reader)) {
        if (!told) MW_INFO(MW_LOG_INFO, "Driver:checkCan | the card in the reader has no token yet: waiting for it");
        told = true;
        std::shared_ptr<Token> t;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Reads the table directly, because token() would lock mutex_ a second time and
            // deadlock.
            const auto entry = [&] {
                auto it = tokens_.find(reader);
                return it == tokens_.end() ? nullptr : it->second;
            };
            // Wakes for a changed entry, for a stop, or after 250 ms to look at the card again.
            // The last wait is cut short at the deadline.
            tokenMade_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kTokenRecheck),
                                  [&] { return stopping_ || entry() != stale; });
            if (stopping_) return nullptr;
            t = entry();
        }
        if (t != stale) {
            if (t && !t->ended()) return t;
            // This token ended before it could be used, so the next wait is for one that differs
            // from it.
            stale = t;
        }
        // Tested after the table was read, so even a tokenWait of 0 gets one look.
        if (std::chrono::steady_clock::now() >= until) break;
    }
    if (told) MW_INFO(MW_LOG_INFO, "Driver:checkCan | no token came for the card, or it went");
    return nullptr;
}

}  // namespace ctkext
}  // namespace kelvanor
