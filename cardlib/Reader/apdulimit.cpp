#include "Reader/apdulimit.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

using ull = unsigned long long;
using Stage = MW_ApduLimit::Stage;

constexpr ull kOverhead = MW_ApduLimit::kExchangeOverhead;

// A number as C atoi reads it (leading blanks and a sign, the digits up to the first other
// character, 0 without digits), held at the ends of the int range where atoi would overflow.
int readNumber(const char* text)
{
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX));
}

// A number of the words: digits only, within `largest`.
bool wordNumber(const std::string& text, ull largest, ull& out)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return out <= largest;
}

// The words after the pair: nothing, "healed", "doubt unanswered=U carried=C" or "final
// unanswered=U" (with " carried=C" when less was seen carried), one blank between them. False
// for anything else.
struct Words {
    enum { None, Healed, Doubt, Final } kind = None;
    ull unanswered = 0, carried = 0;
    bool finalCarried = false;  // a final entry that tells what was carried
};
bool readWords(const std::string& words, Words& out)
{
    if (words.empty()) return true;
    if (words == " healed") {
        out.kind = Words::Healed;
        return true;
    }
    const std::string doubt = " doubt unanswered=", final = " final unanswered=", carried = " carried=";
    if (words.compare(0, doubt.size(), doubt) == 0) {
        const size_t at = words.find(carried, doubt.size());
        if (at == std::string::npos) return false;
        out.kind = Words::Doubt;
        return wordNumber(words.substr(doubt.size(), at - doubt.size()), MW_ApduLimit::kLargestExchange,
                          out.unanswered) &&
               wordNumber(words.substr(at + carried.size()), MW_ApduLimit::kLargestSize, out.carried);
    }
    if (words.compare(0, final.size(), final) == 0) {
        out.kind = Words::Final;
        const size_t at = words.find(carried, final.size());
        if (at == std::string::npos)
            return wordNumber(words.substr(final.size()), MW_ApduLimit::kLargestExchange, out.unanswered);
        out.finalCarried = true;
        return wordNumber(words.substr(final.size(), at - final.size()), MW_ApduLimit::kLargestExchange,
                          out.unanswered) &&
               wordNumber(words.substr(at + carried.size()), MW_ApduLimit::kLargestSize, out.carried);
    }
    return false;
}

// An exchange that went unanswered as an entry may tell it: longer than a short one.
bool unansweredInRange(ull u)
{
    return u > MW_ApduLimit::kShortExchange && u <= MW_ApduLimit::kLargestExchange;
}

}  // namespace

unsigned long long MW_ApduLimit::demand(unsigned long long command, unsigned long long asked, bool wrapped)
{
    ull answer = asked + 2;
    if (wrapped) {
        const ull value = 1 + (asked / 16 + 1) * 16;
        const ull lengthBytes = value < 128 ? 1 : value < 256 ? 2 : 3;
        answer = 1 + lengthBytes + value + 4 + 10 + 2;
    }
    return std::max(command, answer);
}

// ---- the entry ----

void MW_ApduLimit::pairOf(const std::string& value, int& max, int& next)
{
    // Words come after the pair (blanks before it are the number's, as atoi reads it).
    const size_t pairAt = value.find_first_not_of(" \t");
    const size_t space = pairAt == std::string::npos ? std::string::npos : value.find(' ', pairAt);
    const std::string text = value.substr(0, space);
    const size_t e = text.find('E');
    if (e == std::string::npos) {
        const size_t colon = text.find(':');
        max = readNumber(text.c_str());
        next = colon == std::string::npos ? max : readNumber(text.c_str() + colon + 1);
        return;
    }
    const size_t ec = text.find("E:");
    if (ec == std::string::npos) {
        max = next = 65535;
        return;
    }
    // "E:max:next"; a lone "E:max" (never written) reads as max, max.
    const std::string rest = text.substr(ec + 2);
    const size_t colon = rest.find(':');
    max = readNumber(rest.c_str());
    next = colon == std::string::npos ? max : readNumber(rest.c_str() + colon + 1);
}

std::string MW_ApduLimit::pairText(int max, int next, bool extended)
{
    if (max == INT_MAX || (max < 255 && extended)) return "E";
    char value[32];
    std::snprintf(value, sizeof value, (max > 255 || extended) ? "E:%i:%i" : "%i:%i", max, next);
    return value;
}

MW_ApduLimit::Entry MW_ApduLimit::parse(const std::string& text)
{
    Entry e;
    e.present = true;
    // Words come after the pair (blanks before it are the number's, as atoi reads it).
    const size_t pairAt = text.find_first_not_of(" \t");
    const size_t space = pairAt == std::string::npos ? std::string::npos : text.find(' ', pairAt);
    const std::string pair = space == std::string::npos ? text : text.substr(0, space);
    Words words;
    if (!readWords(space == std::string::npos ? std::string() : text.substr(space), words)) return e;
    if (pair.find('E') != std::string::npos && pair.find("E:") == std::string::npos) {
        // The bare extended entry names no size that was tried: the reader carries extended
        // lengths, and its size is learnt again from a size extended readers have shown to work.
        if (words.kind != Words::None) return e;
        e.usable = e.extended = true;
        e.known = kDefaultSize;
        e.next = 401;
        return e;
    }
    int max = 0, next = 0;
    pairOf(pair, max, next);
    if (max < static_cast<int>(kSmallestSize) || max > static_cast<int>(kLargestSize) || next < 0) return e;
    const ull k = static_cast<ull>(max), n = static_cast<ull>(next);
    e.known = k;
    e.next = n;
    e.extended = k > 255;
    const bool learning = n > k && n - k <= kReach && n <= kLargestSize;
    switch (words.kind) {
    case Words::None:
        if (n == k || learning) {
            e.usable = true;
        } else if (n + 1 == k) {
            // In doubt, as builds before the words wrote it: neither the exchange that went
            // unanswered (just above the size) nor what was carried (the size) is told.
            e.usable = true;
            e.stage = Stage::InDoubt;
            e.unanswered = std::max(k + kOverhead + 1, kShortExchange + 1);
            e.carried = k;
        }
        break;
    case Words::Healed:
        e.usable = learning;
        e.healed = true;
        break;
    case Words::Doubt:
        // What went unanswered lies above the size to start from and the size to try; what
        // was carried lies below it.
        e.stage = Stage::InDoubt;
        e.unanswered = words.unanswered;
        e.carried = words.carried;
        e.usable = unansweredInRange(e.unanswered) && k + kOverhead < e.unanswered &&
                   e.carried >= kSmallestSize && e.carried + kOverhead < e.unanswered &&
                   (n + 1 == k || n == k || learning);
        break;
    case Words::Final:
        // Fixed at a size below what went unanswered; what the process that made it final was
        // seen to carry is told when it is less.
        e.stage = Stage::Final;
        e.unanswered = words.unanswered;
        e.carried = words.finalCarried ? words.carried : k;
        e.usable = n == k && unansweredInRange(e.unanswered) && k + kOverhead < e.unanswered &&
                   e.carried >= kSmallestSize && (words.finalCarried ? e.carried < k : true);
        break;
    }
    return e;
}

std::string MW_ApduLimit::text(const Entry& e)
{
    char value[96];
    const char* prefix = e.known > 255 ? "E:" : "";
    const ull next = e.stage == Stage::Final ? e.known : e.next;
    int n = std::snprintf(value, sizeof value, "%s%llu:%llu", prefix, e.known, next);
    if (e.stage == Stage::InDoubt) {
        std::snprintf(value + n, sizeof value - static_cast<size_t>(n), " doubt unanswered=%llu carried=%llu",
                      e.unanswered, e.carried);
    } else if (e.stage == Stage::Final) {
        n += std::snprintf(value + n, sizeof value - static_cast<size_t>(n), " final unanswered=%llu", e.unanswered);
        if (e.carried < e.known)
            std::snprintf(value + n, sizeof value - static_cast<size_t>(n), " carried=%llu", e.carried);
    } else if (e.healed) {
        std::snprintf(value + n, sizeof value - static_cast<size_t>(n), " healed");
    }
    return value;
}

MW_ApduLimit::Entry MW_ApduLimit::entry() const
{
    Entry e;
    e.usable = e.present = true;
    e.stage = stage_;
    e.known = known_;
    e.extended = known_ > 255;
    e.unanswered = stage_ == Stage::Learning ? 0 : unanswered_;
    e.carried = stage_ == Stage::Learning ? 0 : carried_;
    const ull reach = std::min(known_ + kReach, kLargestSize);
    switch (stage_) {
    case Stage::Learning:
        // A size a status word fixed is the reader's whatever was missed before.
        e.healed = healed_ && !fixed_;
        // The size to try: the one in use, or just above the known one while this process
        // uses that (a reader never seen: 200, then 201).
        e.next = fixed_ ? known_ : std::min(std::max({size_, reached_, known_ + 1}), reach);
        break;
    case Stage::InDoubt:
        // The size this process grew to below what went unanswered; none: one below the known
        // size (which builds before the words read as the size fixed there).
        e.next = reached_ > known_ ? std::min(reached_, reach) : known_ - 1;
        break;
    case Stage::Final:
        e.next = known_;
        break;
    }
    return e;
}

// ---- a process starts ----

void MW_ApduLimit::start(const std::string* text)
{
    const Entry e = text ? parse(*text) : Entry();
    stored_.reset();
    if (text) stored_ = *text;
    // Nothing to store until something changes; a reader never seen stores where it starts.
    pending_ = !e.present;
    lesson_ = false;
    stage_ = baseStage_ = Stage::Learning;
    known_ = carried_ = kDefaultSize;
    size_ = kDefaultSize;
    unanswered_ = baseUnanswered_ = 0;
    reached_ = 0;
    extended_ = fixed_ = healed_ = relearnt_ = false;
    if (!e.usable) {
        // No entry, or not one of ours (edited by hand, another program's, planted where the
        // home falls back to a shared folder): learnt from the start, and the first size
        // learnt replaces it.
        settle();
        return;
    }
    extended_ = e.extended;
    known_ = e.known;
    unanswered_ = baseUnanswered_ = e.unanswered;
    stage_ = baseStage_ = e.stage;
    healed_ = e.healed;
    switch (e.stage) {
    case Stage::Learning:
        // The pair is a size known to work and the one the last process was trying: this
        // process tries it from its first command on.
        fixed_ = e.next == e.known;
        size_ = fixed_ ? e.known : e.next;
        if (!fixed_) reached_ = size_;
        if (healed_) {
            // With a miss spent, from the size carried: a miss above it then leaves this
            // process's exchanges at that size to fall to.
            carried_ = size_ = known_;
        }
        break;
    case Stage::InDoubt:
        // Learnt again below the exchange that went unanswered, from where the last process got
        // (or from the size carried), and once more up to it before any PIN.
        carried_ = e.carried;
        known_ = std::max(e.known, e.carried);
        size_ = e.next > known_ && e.next + kOverhead < unanswered_ ? e.next : known_;
        if (size_ > known_) reached_ = size_;
        break;
    case Stage::Final:
        carried_ = e.carried;
        size_ = known_;
        fixed_ = true;
        break;
    }
    settle();
}

// ---- events ----

bool MW_ApduLimit::missSpent() const
{
    return stage_ == Stage::InDoubt || (stage_ == Stage::Learning && healed_);
}

unsigned long long MW_ApduLimit::seenSize() const
{
    return seen_ > kOverhead ? seen_ - kOverhead : 0;
}

void MW_ApduLimit::carried(unsigned long long bytes, unsigned long long demand)
{
    seen_ = std::max(seen_, bytes);
    seenDemand_ = std::max(seenDemand_, demand);
    if (stage_ == Stage::InDoubt && seenDemand_ >= unanswered_) {
        // The exchange that went unanswered is carried now: a fault that passed. One miss is
        // spent: the next one is final.
        stage_ = Stage::Learning;
        unanswered_ = 0;
        reached_ = 0;
        healed_ = true;
        known_ = carried_ = std::max(carried_, seenSize());
        pending_ = true;
    }
    if (missSpent() && seenSize() > carried_) {
        // What it carries whole is stored with it: where a failure falls to.
        carried_ = seenSize();
        known_ = std::max(known_, carried_);
        pending_ = true;
    } else if (stage_ == Stage::Final && carried_ < std::min(known_, seenSize())) {
        // The final size carried as far as this process shows.
        carried_ = std::min(known_, seenSize());
        pending_ = true;
    }
    settle();
}

void MW_ApduLimit::accepted(unsigned long long sent, unsigned long long received)
{
    if (fixed_) return;
    const ull m = size_, s = sent, r = received;
    if (m >= 256 && !extended_ && (s >= m || r > m)) extended_ = true;
    ull grown = m;
    if (s >= m) {
        grown = m + kStep;
    } else if (m >= 200 && r > m - 200) {
        ull k = (r + 200) / 201;
        if (200 * k <= m) ++k;
        grown = 201 * k - 1;
    }
    grown = std::min(grown, kLargestSize);
    if (grown == m) return;
    // The exchange came close to the size: the reader carries the size as far as its
    // exchanges showed.
    const ull shown = std::min(m, seenSize());
    if (shown > known_) {
        known_ = shown;
        pending_ = true;
    }
    if (pinReached_ && missSpent()) {
        // With a PIN on the card, no size above what the reader was seen to carry.
        grown = std::min(grown, carried_);
    } else if (stage_ == Stage::InDoubt && grown + kOverhead >= unanswered_) {
        // Up to what went unanswered: once, by a process before its PIN (a failure then costs
        // no PIN); the size then stays there until an exchange shows it.
        if (retried_ || m + kOverhead >= unanswered_) return;
        retried_ = true;
    } else if (stage_ == Stage::InDoubt) {
        reached_ = std::max(reached_, grown);
    }
    if (grown <= m) return;
    size_ = grown;
    if (stage_ == Stage::Learning) reached_ = std::max(reached_, grown);
    pending_ = true;
    settle();
}

bool MW_ApduLimit::counts(unsigned long long demand) const
{
    return demand > kShortExchange && demand > seen_;
}

MW_ApduLimit::Miss MW_ApduLimit::unanswered(unsigned long long demand)
{
    if (!counts(demand)) return Miss::Ignored;
    const ull d = std::min(demand, kLargestExchange);
    const ull m = size_;
    // What this process was seen to carry (200 at the least, unless a status word showed
    // less): the only sizes stored from now on, since a size an entry claims may not be the
    // reader's (another machine's home, another reader of the same name).
    const ull verified = std::max(std::min(kDefaultSize, m), seenSize());
    // A claim that could take the exchange is contradicted by it (not the reader's, or a fault
    // that passed): it is not fallen back to, and the count starts again from this exchange.
    const ull claim = stage_ == Stage::InDoubt ? carried_ : known_;
    const bool contradicted = d <= claim + kOverhead;
    if (stage_ == Stage::Final && !contradicted) {
        // An exchange longer than the final size: it stays final.
        size_ = std::min(m, std::max(verified, known_));
        unanswered_ = std::min(unanswered_, d);
    } else if (stage_ == Stage::Final && carried_ < known_) {
        // A final size the process that made it final did not carry itself, taken from what an
        // entry said was carried: that was not the reader's. Final at what this process carried
        // (the count was spent on it).
        known_ = carried_ = verified;
        size_ = std::min(m, known_);
        unanswered_ = d;
    } else if (!contradicted && missSpent()) {
        // Met again: final, at the largest size carried below it (what the entry says was
        // carried, or this process's exchanges); what this process carried is told with it.
        stage_ = Stage::Final;
        known_ = std::max(verified, claim);
        carried_ = verified;
        size_ = std::min(m, known_);
        unanswered_ = d;
    } else {
        // The first time (or a claim contradicted): this process falls to the largest size
        // carried below the exchange, a claim of its entry included; later processes start
        // from what this one was seen to carry. Never above the size in use (an exchange
        // longer than the size, as a whole answer asked for at once, counts all the same).
        stage_ = Stage::InDoubt;
        size_ = std::min(m, contradicted ? verified : std::max(verified, claim));
        known_ = carried_ = verified;
        unanswered_ = d;
    }
    reached_ = 0;
    healed_ = false;
    fixed_ = true;
    pending_ = lesson_ = true;
    settle();
    return size_ < m ? Miss::Lowered : Miss::Kept;
}

MW_ApduLimit::Fall MW_ApduLimit::statusTooLong(Refusal why)
{
    const ull m = size_;
    ull size = 0;
    bool learnAgain = false;
    if (m > known_) {
        // The size being tried: back to the one the reader has carried.
        size = known_;
    } else if (why == Refusal::Shown) {
        // The size the reader had carried does not go (a stored size it never carried,
        // another reader of the model, the card's own limit): learnt again from the start
        // once, then only lower.
        if (m > kDefaultSize) {
            size = kDefaultSize;
            learnAgain = !relearnt_;
        } else if (m > kSmallestSize) {
            size = kSmallestSize;
        }
    } else if (fixed_) {
        return Fall::Kept;
    } else if (m >= 457) {
        size = m - kStep;
    } else if (m >= kDefaultSize) {
        size = kDefaultSize;
    }
    if (size == 0) return Fall::NoLower;
    size_ = known_ = size;
    carried_ = std::min(carried_, size);
    // A size the card's status word showed is the reader's for good: what went unanswered
    // above it no longer matters.
    stage_ = Stage::Learning;
    unanswered_ = 0;
    reached_ = 0;
    healed_ = false;
    if (learnAgain) {
        // As for a reader never seen, extended lengths included.
        relearnt_ = true;
        fixed_ = extended_ = false;
    } else {
        fixed_ = true;
    }
    pending_ = lesson_ = true;
    settle();
    return Fall::Lowered;
}

void MW_ApduLimit::pinReachedCard()
{
    pinReached_ = true;
    // While a miss is spent, no size the reader was not seen to carry is tried with the PIN
    // at stake.
    if (missSpent() && size_ > carried_) size_ = carried_;
    settle();
}

void MW_ApduLimit::cardReset()
{
    pinReached_ = false;
}

void MW_ApduLimit::settle()
{
    size_ = std::min(std::max(size_, kSmallestSize), kLargestSize);
    if (stage_ == Stage::Learning) return;
    // In doubt or final the size to start from, and what was carried, lie below the
    // exchange that went unanswered; so does the size to try.
    unanswered_ = std::min(std::max(unanswered_, kShortExchange + 1), kLargestExchange);
    const ull below = unanswered_ - kOverhead - 1;
    known_ = std::min(std::max(known_, carried_), below);
    carried_ = std::min(carried_, known_);
    if (stage_ == Stage::InDoubt && reached_ > below) reached_ = 0;
    if (stage_ == Stage::Final) size_ = std::min(size_, known_);
}

// ---- out ----

std::optional<MW_ApduLimit::Store> MW_ApduLimit::toStore()
{
    if (!pending_) return std::nullopt;
    std::string t = text(entry());
    if (stored_ && *stored_ == t) {
        pending_ = lesson_ = false;
        return std::nullopt;
    }
    return Store{t, lesson_};
}

void MW_ApduLimit::stored(const std::string& t)
{
    stored_ = t;
    pending_ = lesson_ = false;
}

void MW_ApduLimit::storeFailed()
{
    pending_ = false;
}

std::optional<std::string> MW_ApduLimit::merge(const std::string* now)
{
    if (now && !(stored_ && *stored_ == *now)) {
        const Entry theirs = parse(*now);
        if (theirs.usable && !takeIn(theirs)) {
            // Theirs tells all this process learnt: it stands until this one learns more.
            stored_ = *now;
            pending_ = false;
            return std::nullopt;
        }
    }
    const std::string t = text(entry());
    if (now && *now == t) {
        stored(t);
        return std::nullopt;
    }
    return t;
}

bool MW_ApduLimit::takeIn(const Entry& theirs)
{
    // Another process stored since this one read or stored: what it learnt of a failure is
    // kept, and two misses make the size final. A miss is one either process met since it
    // started (its entry's stage or unanswered exchange is not the one both started from).
    const bool theyMissed =
        theirs.stage != Stage::Learning && (theirs.stage != baseStage_ || theirs.unanswered != baseUnanswered_);
    const bool iMissed = stage_ != Stage::Learning && (stage_ != baseStage_ || unanswered_ != baseUnanswered_);
    if (theyMissed && seenDemand_ >= theirs.unanswered) {
        // This process carried what went unanswered for them: a fault, which spent a miss.
        if (iMissed || healed_) return true;
        healed_ = true;
        stage_ = Stage::Learning;
        unanswered_ = 0;
        carried_ = std::max(carried_, seenSize());
    } else if (iMissed && theyMissed) {
        // Both met an unanswered exchange: final below both, at what either was seen to carry.
        stage_ = Stage::Final;
        unanswered_ = std::min(unanswered_, theirs.unanswered);
        known_ = carried_ = std::max(carried_, theirs.carried);
        size_ = std::min(size_, known_);
        fixed_ = true;
    } else if (theyMissed && healed_) {
        // A miss after one that was a fault: final.
        stage_ = Stage::Final;
        unanswered_ = theirs.unanswered;
        known_ = carried_ = std::max(seenSize(), theirs.carried);
        size_ = std::min(size_, known_);
        fixed_ = true;
    } else if (theyMissed) {
        stage_ = theirs.stage;
        unanswered_ = theirs.unanswered;
        carried_ = std::max(theirs.carried, stage_ == Stage::InDoubt ? std::max(carried_, seenSize()) : 0);
        known_ = std::max(theirs.known, carried_);
        fixed_ = fixed_ || stage_ == Stage::Final;
        reached_ = 0;
        if (size_ + kOverhead >= unanswered_ || stage_ == Stage::Final) size_ = std::min(size_, known_);
    } else if (iMissed) {
        if (!theirs.healed) return true;
        // They found a miss to be a fault, and this process met one: final.
        if (stage_ == Stage::InDoubt) stage_ = Stage::Final;
    } else if (theirs.stage != Stage::Learning) {
        // The lesson both started from, stored again: what either was seen to carry.
        if (stage_ != theirs.stage || theirs.carried <= carried_) return true;
        carried_ = theirs.carried;
        known_ = std::max(known_, carried_);
    } else if (stage_ == Stage::InDoubt && theirs.healed) {
        // They carried what went unanswered: a fault that passed.
        stage_ = Stage::Learning;
        unanswered_ = 0;
        healed_ = true;
        known_ = carried_ = std::max({carried_, seenSize(), theirs.known});
    } else if (stage_ != Stage::Learning) {
        return true;
    } else if (theirs.next == theirs.known && !fixed_) {
        // A size a status word fixed.
        known_ = std::min(known_, theirs.known);
        size_ = std::min(size_, theirs.known);
        fixed_ = true;
    } else if (theirs.healed && !healed_) {
        healed_ = true;
        carried_ = std::max(carried_, theirs.known);
    } else {
        // Learning as far as this process or further: theirs stands.
        const Entry mine = entry();
        return !(theirs.healed == healed_ && theirs.known >= mine.known && theirs.next >= mine.next);
    }
    healed_ = healed_ && stage_ == Stage::Learning;
    pending_ = true;
    settle();
    return true;
}
