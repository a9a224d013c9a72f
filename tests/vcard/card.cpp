// The virtual card: transport rules, session state and the built-in ISO 7816-4 commands.
#include "vcard.h"

#include <algorithm>
#include <stdexcept>

namespace vcard {

namespace {

// Answers command APDUs as a chip card does, with faults that a test can inject. transmit holds
// the lock, runs process and records the exchange. process applies the faults and limits, serves
// GET RESPONSE and joins chained commands; dispatch then unwraps secure messaging and tries the
// handlers before executeBuiltin, and finishAnswer fits the result to Le. Session state (current
// files, pending answer, chain, flags, channel) ends in resetLocked, while the files stay. Some
// methods lock again while transmit holds the lock, so it has to be re-entrant.
struct ModelRow {
    const char* name;
    const char* atr;  // without TCK when `addTck`
    bool addTck;
};

// ATRs of the card models. The maker's models carry the ATRs their profiles recognise; the
// SARV row fills the bytes its profile masks out with plausible values. GENERIC and UNKNOWN
// carry ATRs no profile knows ("KVGENERIC1" / "UNKNOWN0" as historical bytes).
const ModelRow kModels[] = {
    {"KELVANOR_SARV", "3B DC 18 FF 81 91 FE 1F C3 80 73 C8 21 13 66 01 0B 03 52 00 05", true},
    {"KELVANOR_SARV_II", "3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 32 3C", false},
    {"KELVANOR_TOVU", "3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 31 3F", false},
    {"KELVANOR_TOVU_CL", "3B 86 80 01 5A 4F 4C 54 43 4C 05", false},
    {"GENERIC", "3B 8A 80 01 4B 56 47 45 4E 45 52 49 43 31", true},
    {"UNKNOWN", "3B 88 80 01 55 4E 4B 4E 4F 57 4E 30", true},
};

// The check byte is the XOR of everything after the first byte, which is why the loop starts at 1.
// For 3B 80 01 it appends 81, and the XOR from the second byte to the end becomes 0.
Bytes withTck(Bytes atr)
{
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// CLA is left out because the chaining bit differs between the last piece of a chain and those
// before it.
bool sameHeader(const Command& a, const Command& b)
{
    return a.ins == b.ins && a.p1 == b.p1 && a.p2 == b.p2;
}

// The count must fit in one byte of 61xx or 6Cxx, where 00 means 256 or more: 255 gives FF, while
// 256 and 300 both give 00.
uint8_t sw2Count(size_t n)
{
    return n >= 256 ? 0 : static_cast<uint8_t>(n);
}

// One tag byte plus the BER length field: 127 bytes of data need a header of 2, 128 need 3 and 256
// need 4.
size_t tlvHeaderSize(size_t len)
{
    return 1 + (len < 0x80 ? 1 : len <= 0xFF ? 2 : len <= 0xFFFF ? 3 : 4);
}

// Offset from a DO 54 (1 to 3 bytes, big-endian).
std::optional<size_t> offsetFromDo54(const Bytes& value)
{
    // An empty or longer value is refused. The bytes 01 02 give offset 258.
    if (value.empty() || value.size() > 3) return std::nullopt;
    size_t off = 0;
    for (uint8_t b : value) off = off << 8 | b;
    return off;
}

// Writes at least two bytes and a third only when needed: 5 becomes 00 05, and 65536 becomes 01 00
// 00.
Bytes sizeBytes(size_t n)
{
    Bytes b;
    if (n > 0xFFFF) b.push_back(static_cast<uint8_t>(n >> 16));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    return b;
}

}  // namespace

std::vector<std::string> VirtualCard::models()
{
    std::vector<std::string> names;
    for (const auto& m : kModels) names.emplace_back(m.name);
    return names;
}

// An unknown name throws, so a VirtualCard cannot be constructed for a model outside the table.
Bytes VirtualCard::modelAtr(const std::string& model)
{
    for (const auto& m : kModels) {
        if (model == m.name) return m.addTck ? withTck(hex(m.atr)) : hex(m.atr);
    }
    throw std::invalid_argument("unknown card model '" + model + "'");
}

VirtualCard::VirtualCard(const std::string& model) : model_(model), atr_(modelAtr(model))
{
    currentDF_ = &fs_.mf();
}

VirtualCard::~VirtualCard() = default;

Bytes VirtualCard::atr() const
{
    auto l = lock();
    return atr_;
}

void VirtualCard::setAtr(const Bytes& atr)
{
    auto l = lock();
    atr_ = atr;
}

// Tells apart the reasons for an empty answer: card removed, card reset, or exchange dropped.
Event VirtualCard::lastEvent() const
{
    auto l = lock();
    return lastEvent_;
}

// The lock covers the whole exchange, so commands from several threads run one after another and
// the history keeps their order. Empty answers are recorded too.
Bytes VirtualCard::transmit(const Bytes& capdu)
{
    auto l = lock();
    Bytes r = process(capdu);
    history_.push_back({capdu, r});
    return r;
}

// The order of the checks decides which fault a command meets, and a fault that returns leaves the
// later ones waiting. With both a reset and one drop requested, the first command reports Reset
// and the second Dropped.
Bytes VirtualCard::process(const Bytes& capdu)
{
    lastEvent_ = Event::None;
    if (!present_) {
        lastEvent_ = Event::Removed;
        return {};
    }
    if (resetAtNext_) {
        resetAtNext_ = false;
        // The flag is already cleared, so this happens once. The command that triggers the reset
        // is not executed.
        resetLocked();
        lastEvent_ = Event::Reset;
        return {};
    }
    if (dropCount_ > 0) {
        --dropCount_;
        lastEvent_ = Event::Dropped;
        return {};
    }
    // A limit of 0 means no limit, and a command of exactly the limit still passes.
    if (maxCommand_ && capdu.size() > maxCommand_) {
        if (commandOverflow_ == Overflow::Drop) {
            lastEvent_ = Event::Dropped;
            return {};
        }
        return answer(SW_WRONG_LENGTH);
    }
    // Each command that gets this far uses up one queued status word. It is answered before
    // parsing, so an open chain or a pending answer survives it.
    if (!failQueue_.empty()) {
        uint16_t sw = failQueue_.front();
        failQueue_.erase(failQueue_.begin());
        return answer(sw);
    }

    Bytes r;
    std::optional<Command> parsed = Command::parse(capdu);
    if (!parsed) {
        r = answer(SW_WRONG_LENGTH);
    } else if (parsed->extended && !config_.extendedLength) {
        r = answer(SW_WRONG_LENGTH);
    } else if (parsed->ins == 0xC0 && (parsed->cla & 0x80) == 0 && havePending_) {
        // Without a pending answer, GET RESPONSE goes the ordinary way, and executeBuiltin refuses
        // it unless a handler takes it.
        r = getResponse(*parsed);
    } else {
        // Another command gives up the unread rest, so a later GET RESPONSE cannot fetch data of
        // an older command.
        havePending_ = false;
        pending_.clear();
        Command c = *parsed;
        bool pieceForHandler = false;
        if (c.chained()) {
            if (!config_.chaining) {
                chain_.reset();
                return answer(SW_CHAINING_NOT_SUPPORTED);
            }
            // A handler may want the pieces one by one; they then go through dispatch and are not
            // collected here.
            for (const auto& h : handlers_) pieceForHandler = pieceForHandler || h->takesChainPieces(c);
            if (!pieceForHandler) {
                // A different instruction or P1-P2 inside a chain discards both the collected data
                // and this piece.
                if (chain_ && !sameHeader(*chain_, c)) {
                    chain_.reset();
                    return answer(SW_LAST_COMMAND_EXPECTED);
                }
                if (chain_) {
                    chain_->data.insert(chain_->data.end(), c.data.begin(), c.data.end());
                } else {
                    chain_ = c;
                }
                // The collected data may reach 1048576 bytes; beyond that the chain is dropped, so
                // it cannot grow without bound.
                if (chain_->data.size() > (1u << 20)) {
                    chain_.reset();
                    return answer(SW_NOT_ENOUGH_MEMORY);
                }
                return answer(SW_OK);
            }
        }
        // The first command without the chaining bit ends the chain. It is executed with its own
        // CLA and Le and the joined data: pieces of 255, 255 and 10 bytes make one command of 520.
        if (chain_ && !pieceForHandler) {
            if (!sameHeader(*chain_, c)) {
                chain_.reset();
                return answer(SW_LAST_COMMAND_EXPECTED);
            }
            Bytes joined = chain_->data;
            joined.insert(joined.end(), c.data.begin(), c.data.end());
            c.data = std::move(joined);
            // finishAnswer gives no 6Cxx to extended commands, so the extended form of the first
            // piece must carry over.
            c.extended = c.extended || chain_->extended;
            chain_.reset();
        }
        r = dispatch(c);
        r = finishAnswer(c, std::move(r));
    }

    // Works once: shorter answers leave it armed, and the first longer one clears it. The command
    // has already run, so its effects on the card remain although the answer is lost.
    if (dropAnswerOver_ && r.size() > dropAnswerOver_) {
        dropAnswerOver_ = 0;
        lastEvent_ = Event::Dropped;
        return {};
    }
    // The size includes the two status bytes, so a limit of 258 lets 256 bytes of data through.
    if (maxResponse_ && r.size() > maxResponse_) {
        if (responseOverflow_ == Overflow::Drop) {
            lastEvent_ = Event::Dropped;
            return {};
        }
        return answer(SW_WRONG_LENGTH);
    }
    return r;
}

Bytes VirtualCard::dispatch(const Command& received)
{
    // This copy keeps the channel alive during the command and lets the comparisons below notice
    // that it was closed or replaced meanwhile.
    std::shared_ptr<SecureChannel> ch = channel_;
    Command plain = received;
    bool protect = false;
    if (ch) {
        auto res = ch->unwrap(*this, received);
        if (auto* err = std::get_if<Bytes>(&res)) {
            // A failed unwrap ends the session, but a channel that unwrap itself put in place is
            // kept.
            if (channel_ == ch) channel_.reset();
            return err->size() >= 2 ? *err : answer(SW_SM_DATA_INCORRECT);
        }
        auto& u = std::get<SecureChannel::Unwrapped>(res);
        plain = std::move(u.command);
        protect = u.protectAnswer;
    } else if (received.secureMessaging()) {
        return answer(SW_SM_NOT_SUPPORTED);
    }

    Bytes a;
    bool handled = false;
    // The loop runs over a copy, because a handler that adds another one would otherwise
    // invalidate the iteration.
    std::vector<std::shared_ptr<CommandHandler>> hs = handlers_;
    for (const auto& h : hs) {
        // The first handler that returns a value wins, so the order of addHandler is the priority,
        // and a handler can replace a built-in command. A result too short for a status word
        // becomes SW_NO_DIAGNOSIS.
        if (auto r = h->handle(*this, plain)) {
            a = r->size() >= 2 ? std::move(*r) : answer(SW_NO_DIAGNOSIS);
            handled = true;
            break;
        }
    }
    if (!handled) a = executeBuiltin(plain);
    // If the command itself closed or replaced the channel, its answer goes out in plain.
    if (ch && protect && channel_ == ch) a = ch->wrap(*this, plain, a);
    return a;
}

Bytes VirtualCard::finishAnswer(const Command& c, Bytes a)
{
    if (a.size() < 2) return answer(SW_NO_DIAGNOSIS);
    if (a.size() == 2) return a;
    const uint16_t sw = statusWord(a);
    Bytes data(a.begin(), a.end() - 2);
    // In this mode data never comes with the first answer. The real status is kept in pendingSw_
    // and sent with the last piece.
    if (config_.alwaysGetResponse) {
        pending_ = std::move(data);
        pendingSw_ = sw;
        havePending_ = true;
        return answer(static_cast<uint16_t>(0x6100 | sw2Count(pending_.size())));
    }
    if (!c.hasLe) return answer(sw);  // nothing was asked for
    // The data is thrown away and just its exact length is reported, so the host has to repeat the
    // command: 10 bytes for Ne 256 give 6C0A, and 20 bytes for Ne 5 give 6C14.
    if (config_.wrongLe6C && !c.extended && (sw == SW_OK || sw == SW_EOF_BEFORE_LE) && data.size() != c.ne &&
        data.size() <= 256) {
        return answer(static_cast<uint16_t>(0x6C00 | sw2Count(data.size())));
    }
    // Sends what was asked for and keeps the rest: with Ne 100 and 300 bytes, the first 100 go out
    // with 61C8 and 200 wait for GET RESPONSE.
    if (data.size() > c.ne) {
        Bytes first(data.begin(), data.begin() + static_cast<long>(c.ne));
        pending_.assign(data.begin() + static_cast<long>(c.ne), data.end());
        pendingSw_ = sw;
        havePending_ = true;
        return answer(first, static_cast<uint16_t>(0x6100 | sw2Count(pending_.size())));
    }
    return a;
}

Bytes VirtualCard::getResponse(const Command& c)
{
    // A refusal here leaves the pending data in place, so a correct GET RESPONSE can still follow.
    if (c.p1 != 0 || c.p2 != 0) return answer(SW_INCORRECT_P1P2);
    // A missing Le counts as 256. With 300 bytes pending, the first call returns 256 of them with
    // 612C, the next the last 44 with the status of the original command.
    size_t ne = c.hasLe ? c.ne : 256;
    size_t n = std::min(ne, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (pending_.empty()) {
        havePending_ = false;
        return answer(out, pendingSw_);
    }
    return answer(out, static_cast<uint16_t>(0x6100 | sw2Count(pending_.size())));
}

// The caller must hold the lock. Files, handlers, configuration, history and injected faults
// outlive a reset.
void VirtualCard::resetLocked()
{
    currentDF_ = &fs_.mf();
    currentEF_ = nullptr;
    pending_.clear();
    havePending_ = false;
    chain_.reset();
    flags_.clear();
    channel_.reset();
    std::vector<std::shared_ptr<CommandHandler>> hs = handlers_;
    // Handlers are told last, so they find the session already cleared.
    for (const auto& h : hs) h->onReset();
}

void VirtualCard::reset()
{
    auto l = lock();
    resetLocked();
}

void VirtualCard::remove()
{
    std::function<void()> notify;
    {
        auto l = lock();
        // The listener is called only when presence really changes; removing an absent card just
        // resets it again.
        if (present_) notify = presenceListener_;
        present_ = false;
        resetLocked();
    }
    // Called after the lock is released, so a listener that waits for another thread using the
    // card cannot block it.
    if (notify) notify();
}

void VirtualCard::insert()
{
    std::function<void()> notify;
    {
        auto l = lock();
        if (!present_) notify = presenceListener_;
        present_ = true;
        // The card starts with a fresh session, even if it was already present.
        resetLocked();
    }
    if (notify) notify();
}

bool VirtualCard::present() const
{
    auto l = lock();
    return present_;
}

void VirtualCard::setPresenceListener(std::function<void()> listener)
{
    auto l = lock();
    presenceListener_ = std::move(listener);
}

void VirtualCard::failNext(uint16_t sw, unsigned count)
{
    auto l = lock();
    // Calls add up in order: two of one status and then one of another answer the next three
    // commands in that sequence.
    failQueue_.insert(failQueue_.end(), count, sw);
}

void VirtualCard::setMaxCommandSize(size_t bytes, Overflow mode)
{
    auto l = lock();
    maxCommand_ = bytes;
    commandOverflow_ = mode;
}

void VirtualCard::setMaxResponseSize(size_t bytes, Overflow mode)
{
    auto l = lock();
    maxResponse_ = bytes;
    responseOverflow_ = mode;
}

void VirtualCard::resetAtNextCommand()
{
    auto l = lock();
    resetAtNext_ = true;
}

void VirtualCard::dropNext(unsigned count)
{
    auto l = lock();
    // Adds to the drops still outstanding, while the size limits are replaced by each new call.
    dropCount_ += count;
}

void VirtualCard::dropNextAnswerOver(size_t bytes)
{
    auto l = lock();
    dropAnswerOver_ = bytes;
}

CardConfig VirtualCard::config() const
{
    auto l = lock();
    return config_;
}

void VirtualCard::setConfig(const CardConfig& config)
{
    auto l = lock();
    config_ = config;
}

// The lock protects the reading of the pointer, not the later use of the file, which another
// command may delete.
File* VirtualCard::currentDF()
{
    auto l = lock();
    return currentDF_;
}

File* VirtualCard::currentEF()
{
    auto l = lock();
    return currentEF_;
}

// Choosing an EF also makes its parent the current DF, so the current EF lies directly in the
// current DF. Choosing a DF leaves no EF selected, and a null pointer changes nothing.
void VirtualCard::selectFile(File* file)
{
    auto l = lock();
    if (!file) return;
    if (file->isDF()) {
        currentDF_ = file;
        currentEF_ = nullptr;
    } else {
        currentDF_ = file->parent();
        currentEF_ = file;
    }
}

void VirtualCard::setFlag(const std::string& flag)
{
    auto l = lock();
    flags_.insert(flag);
}

void VirtualCard::clearFlag(const std::string& flag)
{
    auto l = lock();
    flags_.erase(flag);
}

bool VirtualCard::hasFlag(const std::string& flag) const
{
    auto l = lock();
    return flags_.count(flag) != 0;
}

void VirtualCard::addHandler(std::shared_ptr<CommandHandler> handler)
{
    auto l = lock();
    // A null handler is ignored, since dispatch calls each entry without a check.
    if (handler) handlers_.push_back(std::move(handler));
}

void VirtualCard::setSecureChannel(std::shared_ptr<SecureChannel> channel)
{
    auto l = lock();
    channel_ = std::move(channel);
}

std::shared_ptr<SecureChannel> VirtualCard::secureChannel() const
{
    auto l = lock();
    return channel_;
}

std::vector<Exchange> VirtualCard::history() const
{
    auto l = lock();
    return history_;
}

void VirtualCard::clearHistory()
{
    auto l = lock();
    history_.clear();
}

// ---------------------------------------------------------------------------------------------
// Built-in ISO 7816-4 commands

Bytes VirtualCard::executeBuiltin(const Command& c)
{
    auto l = lock();
    if (c.cla == 0xFF || (c.cla & 0x80)) return answer(SW_CLA_NOT_SUPPORTED);
    // Just the basic logical channel exists: the low two bits hold a channel number, and 0x40
    // marks the classes for further channels.
    if ((c.cla & 0x40) || (c.cla & 0x03)) return answer(SW_LOGICAL_CHANNEL_NOT_SUPPORTED);
    switch (c.ins) {
        case 0xA4: return cmdSelect(c);
        case 0xB0:
        case 0xB1: return cmdReadBinary(c);
        case 0xD6:
        case 0xD7: return cmdUpdateBinary(c);
        case 0xE0: return cmdCreateFile(c);
        case 0xE4: return cmdDeleteFile(c);
        case 0x44: return cmdActivate(c, true);
        case 0x04: return cmdActivate(c, false);
        case 0xC0: return answer(SW_CONDITIONS_NOT_SATISFIED);  // nothing to fetch
        default: return answer(SW_INS_NOT_SUPPORTED);
    }
}

Bytes VirtualCard::fileControl(const File& f, uint8_t info) const
{
    // 08 asks for management data, answered by an empty template 64; 04 gives template 62, and 00
    // gives 6F.
    if (info == 0x08) return tlv(0x64, {});
    Bytes inner;
    if (f.isDF()) {
        inner = tlv(0x82, {0x38});
        Bytes t = tlv(0x83, {static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)});
        inner.insert(inner.end(), t.begin(), t.end());
        if (!f.name.empty()) {
            t = tlv(0x84, f.name);
            inner.insert(inner.end(), t.begin(), t.end());
        }
    } else {
        inner = tlv(0x80, sizeBytes(f.data.size()));
        Bytes t = tlv(0x82, {0x01});
        inner.insert(inner.end(), t.begin(), t.end());
        t = tlv(0x83, {static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)});
        inner.insert(inner.end(), t.begin(), t.end());
        if (f.sfi) {
            // The identifier sits in the upper five bits, so 5 is written as 28. An EF without one
            // gets no DO 88.
            t = tlv(0x88, {static_cast<uint8_t>(f.sfi << 3)});
            inner.insert(inner.end(), t.begin(), t.end());
        }
    }
    Bytes t = tlv(0x8A, {f.lifeCycle});
    inner.insert(inner.end(), t.begin(), t.end());
    // Both are appended as they are, so they must already hold complete encoded TLVs.
    inner.insert(inner.end(), f.securityAttributes.begin(), f.securityAttributes.end());
    inner.insert(inner.end(), f.extraFcp.begin(), f.extraFcp.end());
    return tlv(info == 0x04 ? 0x62 : 0x6F, inner);
}

Bytes VirtualCard::cmdSelect(const Command& c)
{
    if (c.p2 & 0xF0) return answer(SW_INCORRECT_P1P2);
    const uint8_t info = c.p2 & 0x0C;
    const uint8_t occurrence = c.p2 & 0x03;
    // Only the first match is supported, except that "next" is accepted with a DF name. Since 02
    // never searches, such a request ends in SW_FILE_NOT_FOUND unless the name is empty.
    if (occurrence != 0 && !(c.p1 == 0x04 && occurrence == 0x02)) return answer(SW_INCORRECT_P1P2);

    // Reads two bytes without a check; each use below comes after a test of the data length.
    auto fidAt = [&](size_t i) { return static_cast<uint16_t>(c.data[i] << 8 | c.data[i + 1]); };
    File* cur = currentDF_ ? currentDF_ : &fs_.mf();
    File* target = nullptr;
    switch (c.p1) {
        case 0x00:
            if (c.data.empty()) {
                target = &fs_.mf();
                break;
            }
            if (c.data.size() != 2) return answer(SW_LC_INCONSISTENT_P1P2);
            {
                // The first match wins: root, child of the current DF, the DF itself, its parent,
                // then its siblings. An identifier used in several places therefore means the
                // child.
                uint16_t fid = fidAt(0);
                if (fid == 0x3F00)
                    target = &fs_.mf();
                else if ((target = cur->child(fid))) {
                } else if (cur->fid == fid)
                    target = cur;
                else if (cur->parent() && cur->parent()->fid == fid)
                    target = cur->parent();
                else if (cur->parent())
                    target = cur->parent()->child(fid);
            }
            break;
        case 0x01:
        case 0x02:
            if (c.data.size() != 2) return answer(SW_LC_INCONSISTENT_P1P2);
            target = cur->child(fidAt(0));
            // P1 01 accepts just a DF and 02 just an EF; the other kind counts as not found.
            if (target && target->isDF() != (c.p1 == 0x01)) target = nullptr;
            break;
        case 0x03:
            if (!c.data.empty()) return answer(SW_LC_INCONSISTENT_P1P2);
            target = cur->parent();
            break;
        case 0x04:
            if (c.data.size() > 16) return answer(SW_LC_INCONSISTENT_P1P2);
            if (c.data.empty())
                target = &fs_.mf();
            else if (occurrence == 0)
                target = fs_.findByName(c.data);
            break;
        case 0x08:
        case 0x09: {
            if (c.data.empty() || c.data.size() % 2) return answer(SW_LC_INCONSISTENT_P1P2);
            size_t i = 0;
            File* f = c.p1 == 0x08 ? &fs_.mf() : cur;
            // A path from the root may begin with 3F00 or leave it out: 3F00 5000 and 5000 lead to
            // the same file.
            if (c.p1 == 0x08 && fidAt(0) == 0x3F00) i = 2;
            for (; f && i < c.data.size(); i += 2) {
                // An EF may be just the last element of a path.
                if (!f->isDF()) {
                    f = nullptr;
                    break;
                }
                f = f->child(fidAt(i));
            }
            target = f;
            break;
        }
        default: return answer(SW_INCORRECT_P1P2);
    }
    if (!target) return answer(SW_FILE_NOT_FOUND);
    // A deactivated file is selected as well; the status reports its state, and it can be
    // activated again.
    selectFile(target);
    const uint16_t sw = target->lifeCycle == File::LCS_DEACTIVATED ? SW_FILE_DEACTIVATED : SW_OK;
    if (info == 0x0C) return answer(sw);
    return answer(fileControl(*target, info), sw);
}

// Finds the file of a READ or UPDATE BINARY, and sets sw when it returns null. A file named by its
// identifier becomes current here, before the caller checks its access rule, so even a refused
// read moves the selection.
File* VirtualCard::resolveBinaryTarget(const Command& c, uint16_t& sw)
{
    File* dir = currentDF_ ? currentDF_ : &fs_.mf();
    auto bySfi = [&](uint8_t sfi) -> File* {
        for (const auto& ch : dir->children())
            if (!ch->isDF() && ch->sfi == sfi) return ch.get();
        return nullptr;
    };
    File* target = nullptr;
    if (c.ins & 1) {  // odd instruction: P1-P2 = FID, SFI in P2, or 0000 for the current EF
        if (c.p1 == 0 && c.p2 == 0) {
            target = currentEF_;
            if (!target) sw = SW_NO_CURRENT_EF;
            return target;
        }
        // P1-P2 0005 means short identifier 5, while 0025 has a bit above the low five and is
        // taken as file identifier 0025.
        if (c.p1 == 0 && (c.p2 & 0xE0) == 0)
            target = bySfi(c.p2 & 0x1F);
        else
            target = dir->child(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    } else if (c.p1 & 0x80) {  // short EF identifier in P1
        // The two bits between the marker and the identifier must be 0: 85 means short identifier
        // 5, A5 is refused.
        if (c.p1 & 0x60) {
            sw = SW_INCORRECT_P1P2;
            return nullptr;
        }
        target = bySfi(c.p1 & 0x1F);
    } else {
        target = currentEF_;
        if (!target) sw = SW_NO_CURRENT_EF;
        return target;
    }
    if (!target) {
        sw = SW_FILE_NOT_FOUND;
        return nullptr;
    }
    selectFile(target);
    return target;
}

Bytes VirtualCard::cmdReadBinary(const Command& c)
{
    size_t offset = 0;
    if (c.ins == 0xB1) {
        auto tl = parseTlvs(c.data);
        if (!tl || tl->empty() || tl->front().tag != Bytes{0x54}) return answer(SW_WRONG_DATA);
        auto off = offsetFromDo54(tl->front().value);
        if (!off) return answer(SW_WRONG_DATA);
        offset = *off;
    } else {
        if (!c.data.empty()) return answer(SW_WRONG_LENGTH);
        // With a short identifier in P1, P2 alone is the offset, at most 255; otherwise both form
        // 15 bits, so 01 02 is 258.
        offset = (c.p1 & 0x80) ? c.p2 : static_cast<size_t>((c.p1 & 0x7F) << 8 | c.p2);
    }
    uint16_t sw = 0;
    File* f = resolveBinaryTarget(c, sw);
    if (!f) return answer(sw);
    // The odd instruction can name a DF by its file identifier, and a DF has no bytes to read.
    if (f->isDF()) return answer(SW_INCOMPATIBLE_FILE);
    // A file without a rule is free to read. The rule comes before the life cycle, so a caller
    // without the right gets the security status either way.
    if (f->readRule && !f->readRule(*this)) return answer(SW_SECURITY_STATUS);
    if (f->lifeCycle == File::LCS_DEACTIVATED) return answer(SW_CONDITIONS_NOT_SATISFIED);
    if (!c.hasLe) return answer(SW_WRONG_LENGTH);
    // An offset equal to the size passes and reads zero bytes; this check also keeps the
    // subtraction below from wrapping.
    if (offset > f->data.size()) return answer(SW_WRONG_P1P2);
    const size_t avail = f->data.size() - offset;
    size_t room = c.ne;
    if (c.ins == 0xB1) {  // the answer is a DO 53 that must fit in Ne
        // The header shrinks with the data, so the length is lowered until both fit: with Ne 256
        // and a large file, 253 bytes and a header of 3 fill it exactly.
        size_t n = std::min(avail, room);
        while (n > 0 && tlvHeaderSize(n) + n > room) --n;
        room = n;
    }
    const size_t n = std::min(avail, room);
    Bytes out(f->data.begin() + static_cast<long>(offset), f->data.begin() + static_cast<long>(offset + n));
    // A short read is reported only when a definite length was asked for: a file of 10 bytes read
    // with Le 20 gets the warning, with the maximum Le it does not.
    const uint16_t rsw = (n < room && !c.leIsMax()) ? SW_EOF_BEFORE_LE : SW_OK;
    if (c.ins == 0xB1) out = tlv(0x53, out);
    return answer(out, rsw);
}

Bytes VirtualCard::cmdUpdateBinary(const Command& c)
{
    size_t offset = 0;
    Bytes data;
    if (c.ins == 0xD7) {
        auto tl = parseTlvs(c.data);
        if (!tl) return answer(SW_WRONG_DATA);
        bool haveOffset = false, haveData = false;
        // The objects may come in either order; a repeated one replaces the earlier, and other
        // tags are skipped.
        for (const auto& t : *tl) {
            if (t.tag == Bytes{0x54}) {
                auto off = offsetFromDo54(t.value);
                if (!off) return answer(SW_WRONG_DATA);
                offset = *off;
                haveOffset = true;
            } else if (t.tag == Bytes{0x53} || t.tag == Bytes{0x73}) {
                data = t.value;
                haveData = true;
            }
        }
        if (!haveOffset || !haveData) return answer(SW_WRONG_DATA);
    } else {
        offset = (c.p1 & 0x80) ? c.p2 : static_cast<size_t>((c.p1 & 0x7F) << 8 | c.p2);
        data = c.data;
    }
    // Refused before the target is looked up, so the selection does not move.
    if (data.empty()) return answer(SW_WRONG_LENGTH);
    uint16_t sw = 0;
    File* f = resolveBinaryTarget(c, sw);
    if (!f) return answer(sw);
    if (f->isDF()) return answer(SW_INCOMPATIBLE_FILE);
    if (f->updateRule && !f->updateRule(*this)) return answer(SW_SECURITY_STATUS);
    if (f->lifeCycle == File::LCS_DEACTIVATED) return answer(SW_CONDITIONS_NOT_SATISFIED);
    if (offset > f->data.size()) return answer(SW_WRONG_P1P2);
    // Files never grow here: at offset 90 of a 100-byte file 10 bytes fit, and 11 are refused with
    // nothing written.
    if (data.size() > f->data.size() - offset) return answer(SW_NOT_ENOUGH_MEMORY);
    std::copy(data.begin(), data.end(), f->data.begin() + static_cast<long>(offset));
    return answer(SW_OK);
}

// Everything is parsed and checked before fs_.create, so a refused command leaves the file system
// and the selection as they were.
Bytes VirtualCard::cmdCreateFile(const Command& c)
{
    if (c.p1 != 0 || c.p2 != 0) return answer(SW_INCORRECT_P1P2);
    auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || outer->front().tag != Bytes{0x62}) return answer(SW_WRONG_DATA);
    auto inner = parseTlvs(outer->front().value);
    if (!inner) return answer(SW_WRONG_DATA);
    std::optional<File::Kind> kind;
    std::optional<uint16_t> fid;
    size_t size = 0;
    Bytes name, attrs;
    uint8_t sfi = 0, lcs = File::LCS_ACTIVATED;
    for (const auto& t : *inner) {
        // Longer tags become 0, which matches no branch, so they are ignored.
        const uint8_t tag = t.tag.size() == 1 ? t.tag[0] : 0;
        if (tag == 0x80 || tag == 0x81) {
            if (t.value.empty() || t.value.size() > 3) return answer(SW_WRONG_DATA);
            // DO 80 beats DO 81 in either order: 80 overwrites the size, and 81 counts only while
            // the size is still 0.
            if (tag == 0x80 || size == 0) {
                size = 0;
                for (uint8_t b : t.value) size = size << 8 | b;
            }
        } else if (tag == 0x82) {
            if (t.value.empty()) return answer(SW_WRONG_DATA);
            // 38 is a DF, and low bits 001 are a transparent EF, so 01 and 41 pass. Other
            // structures, such as 02, are refused.
            if (t.value[0] == 0x38)
                kind = File::Kind::DF;
            else if ((t.value[0] & 0x07) == 0x01 && (t.value[0] & 0x38) != 0x38)
                kind = File::Kind::EF;
            else
                return answer(SW_FUNCTION_NOT_SUPPORTED);
        } else if (tag == 0x83) {
            if (t.value.size() != 2) return answer(SW_WRONG_DATA);
            fid = static_cast<uint16_t>(t.value[0] << 8 | t.value[1]);
        } else if (tag == 0x84) {
            if (t.value.empty() || t.value.size() > 16) return answer(SW_WRONG_DATA);
            name = t.value;
        } else if (tag == 0x88) {
            if (t.value.size() > 1) return answer(SW_WRONG_DATA);
            // Accepts both codings: 28 has its low three bits clear and is shifted to 5, while 05
            // is taken as it is. A plain 08 therefore reads as 1.
            if (!t.value.empty()) sfi = (t.value[0] & 0x07) == 0 ? t.value[0] >> 3 : t.value[0];
        } else if (tag == 0x8A) {
            if (t.value.size() != 1) return answer(SW_WRONG_DATA);
            lcs = t.value[0];
        } else if ((tag >= 0xA0 && tag <= 0xAF) || tag == 0x86 || tag == 0x8B || tag == 0x8C || tag == 0x8E) {
            // Stored with tag and length, because fileControl later appends these bytes unchanged.
            Bytes raw = tlv(t.tag, t.value);
            attrs.insert(attrs.end(), raw.begin(), raw.end());
        }
    }
    if (!kind || !fid) return answer(SW_WRONG_DATA);
    // These identifiers are reserved; 3F00 is the root, which cmdSelect finds before any child.
    if (*fid == 0x3F00 || *fid == 0x3FFF || *fid == 0xFFFF) return answer(SW_WRONG_DATA);
    File* dir = currentDF_ ? currentDF_ : &fs_.mf();
    // A child with the identifier of a sibling or of its own DF would make SELECT by identifier
    // ambiguous.
    if (dir->child(*fid) || dir->fid == *fid) return answer(SW_FILE_EXISTS);
    if (*kind == File::Kind::DF && !name.empty() && fs_.findByName(name)) return answer(SW_DF_NAME_EXISTS);
    // Three size bytes could ask for almost 16 MiB; 1048576 bytes is the limit.
    if (size > (1u << 20)) return answer(SW_NOT_ENOUGH_MEMORY);
    File* f = fs_.create(*dir, *kind, *fid, size, name);
    if (!f) return answer(SW_FILE_EXISTS);
    f->sfi = *kind == File::Kind::EF ? sfi : 0;
    f->lifeCycle = lcs;
    f->securityAttributes = attrs;
    // The new file becomes current, so after creating a DF the next CREATE FILE goes into it.
    selectFile(f);
    return answer(SW_OK);
}

// Walks up through the parents; a file counts as within itself, and a null f gives false.
static bool isWithin(const File* f, const File* root)
{
    for (; f; f = f->parent())
        if (f == root) return true;
    return false;
}

Bytes VirtualCard::cmdDeleteFile(const Command& c)
{
    if (c.p1 != 0 || c.p2 != 0) return answer(SW_INCORRECT_P1P2);
    File* dir = currentDF_ ? currentDF_ : &fs_.mf();
    File* target = nullptr;
    if (c.data.empty()) {
        // Without data the current EF is meant, or the current DF if no EF is selected.
        target = currentEF_ ? currentEF_ : dir;
    } else if (c.data.size() == 2) {
        target = dir->child(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
        if (!target) return answer(SW_FILE_NOT_FOUND);
    } else {
        return answer(SW_LC_INCONSISTENT_P1P2);
    }
    // The root stays, since it is the fallback for the current DF and the place a reset returns
    // to.
    if (target == &fs_.mf()) return answer(SW_CONDITIONS_NOT_SATISFIED);
    if (target->deleteRule && !target->deleteRule(*this)) return answer(SW_SECURITY_STATUS);
    File* parent = target->parent();
    // The current pointers must leave the subtree before it is removed, or they would point to
    // deleted files. Deleting the current DF makes its parent current.
    if (currentEF_ && isWithin(currentEF_, target)) currentEF_ = nullptr;
    if (isWithin(currentDF_, target)) {
        currentDF_ = parent;
        currentEF_ = nullptr;
    }
    fs_.remove(*target);
    return answer(SW_OK);
}

Bytes VirtualCard::cmdActivate(const Command& c, bool activate)
{
    if (c.p1 != 0 || c.p2 != 0) return answer(SW_INCORRECT_P1P2);
    File* dir = currentDF_ ? currentDF_ : &fs_.mf();
    File* target = nullptr;
    if (c.data.empty())
        target = currentEF_ ? currentEF_ : dir;
    else if (c.data.size() == 2)
        target = dir->child(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    else
        return answer(SW_LC_INCONSISTENT_P1P2);
    if (!target) return answer(SW_FILE_NOT_FOUND);
    // The update rule guards the life cycle too. A deactivated file refuses READ and UPDATE
    // BINARY, and the selection does not change here.
    if (target->updateRule && !target->updateRule(*this)) return answer(SW_SECURITY_STATUS);
    target->lifeCycle = activate ? File::LCS_ACTIVATED : File::LCS_DEACTIVATED;
    return answer(SW_OK);
}

// ---------------------------------------------------------------------------------------------
// Extension registry

namespace {
// Function-local statics exist from their first use, so extensions can be registered during static
// initialisation, whatever the order of the source files.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}
std::map<std::string, Extension>& registry()
{
    static std::map<std::string, Extension> r;
    return r;
}
}  // namespace

void registerExtension(const std::string& name, Extension extension)
{
    std::lock_guard<std::mutex> l(registryMutex());
    // Registering a name again replaces the earlier extension.
    registry()[name] = std::move(extension);
}

bool applyExtension(const std::string& name, VirtualCard& card)
{
    Extension ext;
    {
        std::lock_guard<std::mutex> l(registryMutex());
        auto it = registry().find(name);
        if (it == registry().end()) return false;
        // Copied under the mutex and run after its release, so an extension may itself register or
        // apply others without blocking on it.
        ext = it->second;
    }
    ext(card);
    return true;
}

std::vector<std::string> extensionNames()
{
    std::lock_guard<std::mutex> l(registryMutex());
    std::vector<std::string> names;
    // The names come out sorted, as the map keeps its keys in order.
    for (const auto& kv : registry()) names.push_back(kv.first);
    return names;
}

}  // namespace vcard
