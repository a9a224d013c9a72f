#pragma once
// The reader's APDU size rule: what one reader model carries, learnt from the exchanges of
// this process and of the processes before it (their entry in "readers.conf"). The unit
// does no I/O: MW_Controller reports what happened to each exchange and the PINs given to
// the card, asks for the size to use, and writes the entry that comes out through
// MW_Settings. MW_Reader keeps one per reader; nothing else changes it.
//
// Sizes are in bytes of a command APDU as encoded: the card controllers fit their commands
// and read chunks to it, so the exchanges of a size take at most kExchangeOverhead bytes
// beyond it (a plain answer's status word, the secure-messaging objects around an answer's
// data). Exchanges are counted in bytes as they went (the command, or the answer with its
// status word, whichever is longer).
//
// The stages of a reader model:
// - learning: the size grows in steps of 201 bytes as answers come close to it; the entry
//   pairs a size the reader was seen to carry with the size being tried ("K:N"), or a size a
//   status word fixed ("K:K"). A learnt pair counts as carried;
// - in doubt: one exchange of U bytes, longer than a short one and than any the process had
//   carried, went unanswered (the reader's limit, or a fault that passed). The process that
//   met it falls for the rest of its life to the largest size carried below U (its own
//   exchanges, or the size its entry says was carried); the entry it stores holds what that
//   process was seen to carry (C). Later processes start from where the last one got below U
//   (or from C) and grow only below U; one that has given no PIN to the card yet tries U once
//   more: carried, the fault passed (learning again, "healed": one miss is spent);
//   unanswered again, the size is final. While a miss is spent (in doubt, or healed), a
//   process whose PIN reached the card tries no size above what the reader was seen to carry;
// - final: fixed for good at the largest size carried below the second unanswered exchange
//   (the one C told, or the process's own exchanges). When that process did not carry the size
//   itself, the entry tells what it did carry; met once more there, the entry was not the
//   reader's, and the size is final at what that process carried.
// An unanswered exchange no longer than a size a stored entry claims (a home copied from
// another machine, another reader of the same name, a fault that passed) contradicts that
// claim: it is not fallen back to, and the count starts again from that exchange.
// A failure with a status word (the card refuses the length) lowers the size and fixes it
// (statusTooLong), as before the words.
// Two processes at once: a store is merged with what the file holds then (merge), so a miss
// another process stored meanwhile is taken in, and two misses make the size final.
// So whatever is stored, a reader that leaves every exchange above some length unanswered
// costs at most two processes an operation, and only the first to meet what its entry says
// may lose it after its PIN reached the card.
//
// The entry ("readers.conf" value) this unit writes, and nothing else it reads back as its own:
//   K:N                                   learning, 100 <= K < N <= K + kReach
//   K:K                                   fixed by a status word
//   K:N healed                            learning after an unanswered exchange that was a
//                                         fault: the next one is final
//   K:N doubt unanswered=U carried=C      in doubt; 100 <= C <= K, K + kExchangeOverhead < U,
//                                         N the size to try first below U (K-1: none)
//   K:K final unanswered=U [carried=C]    final; C < K what its process carried
// with "E:" before the pair when K is above 255 (the reader carries extended lengths), U
// above a short exchange and at most kLargestExchange. It also reads the forms older builds
// wrote: the bare "E" (extended lengths, no size: learnt from 401), "K:K-1" (in doubt at K, the
// exchange not told), a number alone (fixed). Anything else is learnt again from 200 and
// replaced at the next store.

#include <optional>
#include <string>

class MW_ApduLimit {
public:
    // What a reader never seen is given; a failure lowers the size to kSmallestSize at the
    // least, the smallest at which every command of the card controllers still goes.
    static constexpr unsigned long long kDefaultSize = 200;
    static constexpr unsigned long long kSmallestSize = 100;
    static constexpr unsigned long long kLargestSize = 65535;
    // The steps the size grows in, and how far above the size carried the size to try may
    // stand.
    static constexpr unsigned long long kStep = 201;
    static constexpr unsigned long long kReach = 2 * kStep;
    // A short APDU with its answer (5 header bytes, 255 of data and Le; 256 bytes of answer
    // and the status word): every reader carries it, so its failure is never the size's.
    static constexpr unsigned long long kShortExchange = 261;
    // What the exchanges of one size may take beyond it.
    static constexpr unsigned long long kExchangeOverhead = 8;
    // The largest exchange: an extended answer with its secure-messaging objects.
    static constexpr unsigned long long kLargestExchange = 65536 + 256;

    enum class Stage { Learning, InDoubt, Final };

    // Why a status word failed an exchange (statusTooLong).
    enum class Refusal {
        // It may have other causes (an operation whose card step failed twice with a
        // status word).
        Maybe,
        // The card answered that the length is wrong (67xx, 6F 00), or the answer came
        // malformed.
        Shown,
    };
    // What an unanswered exchange did.
    enum class Miss {
        Ignored,  // no larger than a short exchange or than one carried: not the size's
        Lowered,  // the size fell
        Kept,     // counted, but the size in use was not above the size fallen to
    };

    // What an exchange may take, in bytes: the command as transmitted, or the answer it asks
    // for (`asked` data bytes) with its status word and, when `wrapped`, the secure-messaging
    // objects around it (the data padded to 16-byte blocks with its indicator, the status
    // word's object and an 8-byte MAC).
    static unsigned long long demand(unsigned long long command, unsigned long long asked, bool wrapped);

    // ---- a process starts ----
    // From the reader model's entry (nullptr: none). What this object has seen the reader
    // carry, and whether it tried a size in doubt, stay (they belong to the process).
    void start(const std::string* entry);

    // ---- events ----
    // The reader carried an exchange: `bytes` as it went (the longer of the command and the
    // answer's first piece with its status word), `demand` what it could take (as for an
    // unanswered one). Not for a command whose length the card refused (67 00).
    void carried(unsigned long long bytes, unsigned long long demand);
    // The card accepted a command (90 00): `sent` bytes as transmitted, `received` bytes of
    // plain answer. The size grows when they come close to it.
    void accepted(unsigned long long sent, unsigned long long received);
    // Whether an exchange of `demand` bytes that went unanswered tells of the size: longer than
    // a short one and than any the reader carried.
    bool counts(unsigned long long demand) const;
    // An exchange of `demand` bytes went unanswered (no answer, a transmission error, a reset).
    Miss unanswered(unsigned long long demand);
    // A status word said the size is too long.
    enum class Fall {
        Lowered,     // the size fell (or is learnt again from the start)
        Kept,        // a fixed size and a cause that may be another
        NoLower,     // nothing lower is tried
    };
    Fall statusTooLong(Refusal why);
    // A PIN reached the card (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER with data).
    void pinReachedCard();
    // The card was reset or connected again: no PIN of this process is on it any more.
    void cardReset();

    // ---- out ----
    unsigned long long size() const { return size_; }
    bool extended() const { return extended_; }
    // The size no longer grows in this process.
    bool fixed() const { return fixed_; }
    Stage stage() const { return stage_; }
    unsigned long long known() const { return known_; }
    unsigned long long carried() const { return carried_; }
    unsigned long long unanswered() const { return unanswered_; }
    unsigned long long seen() const { return seen_; }
    bool pinReached() const { return pinReached_; }

    // The entry to store, when it differs from the one last read or stored (asked after every
    // event; cheap while nothing changed).
    struct Store {
        std::string text;
        bool lesson;  // a size a failure taught, which the processes after must find
    };
    std::optional<Store> toStore();
    // Under the settings file's lock, with the entry it holds now (nullptr: none): another
    // process may have stored since. Its lesson is taken in (two in doubt make the size
    // final); the text to write comes out, nullopt when the file holds it already.
    std::optional<std::string> merge(const std::string* now);
    // The text was written (or found in the file).
    void stored(const std::string& text);
    // The write did not happen (no data folder, the file locked by another program): the
    // entry is offered again at the next change.
    void storeFailed();

    // ---- the entry ----
    // The state an entry gives. `usable` false: not one this library writes or wrote; learnt
    // again from the start.
    struct Entry {
        bool usable = false;
        bool present = false;  // an entry at all
        Stage stage = Stage::Learning;
        bool healed = false;
        unsigned long long known = kDefaultSize, next = kDefaultSize + 1, unanswered = 0, carried = 0;
        bool extended = false;
    };
    static Entry parse(const std::string& text);
    // The text an entry is written as; its parse is the same entry.
    static std::string text(const Entry& entry);
    // The entry this state stores.
    Entry entry() const;

    // The pair an entry holds, as older callers read it: the number before the first ":" and
    // the one after (as C atoi reads them, held at the ends of the int range), after "E:" when
    // it has one; 65535 twice for a bare "E"; the number twice without ":".
    static void pairOf(const std::string& text, int& max, int& next);
    // The value MW_Settings::setReaderMaxAPDUSize writes for a pair.
    static std::string pairText(int max, int next, bool extended);

private:
    // The largest size this process has seen the reader carry whole.
    unsigned long long seenSize() const;
    // An unanswered exchange counts against the reader (in doubt, or healed): the next one
    // that is not a fault makes the size final.
    bool missSpent() const;
    // Takes in what another process stored meanwhile (merge); false when their entry stands
    // as it is.
    bool takeIn(const Entry& theirs);
    // Makes the rules' bounds hold after an event.
    void settle();

    Stage stage_ = Stage::Learning;
    unsigned long long size_ = kDefaultSize;
    // The size a failure falls to: carried, or a stored entry says it was.
    unsigned long long known_ = kDefaultSize;
    // The largest size a process of this reader model was seen to carry whole (in doubt;
    // what the stored entry says, and this process's exchanges).
    unsigned long long carried_ = kDefaultSize;
    // The exchange, in bytes, that went unanswered last (0: none).
    unsigned long long unanswered_ = 0;
    // The largest size this process grew to (in doubt: below what went unanswered): the size
    // the next process tries, also when a PIN kept this one's size lower.
    unsigned long long reached_ = 0;
    // The largest exchange the reader carried since this object was made, as it went and as
    // a demand (the measure of `unanswered_`).
    unsigned long long seen_ = 0, seenDemand_ = 0;
    bool extended_ = false;
    bool fixed_ = false;
    // An unanswered exchange was a fault (the reader carried it afterwards): the next is final.
    bool healed_ = false;
    // The known size failed with a status word once and the reader learns again from the
    // start: a second time it only goes lower.
    bool relearnt_ = false;
    // This process tried the unanswered size once more (or is trying it).
    bool retried_ = false;
    bool pinReached_ = false;
    // The entry as read or last stored; the stage and unanswered exchange the process started
    // from (another process's entry that tells others met a miss).
    std::optional<std::string> stored_;
    Stage baseStage_ = Stage::Learning;
    unsigned long long baseUnanswered_ = 0;
    // Something changed since the entry was read or stored (an entry read and not changed is
    // not written again), and whether it is a lesson.
    bool pending_ = false, lesson_ = false;
};
