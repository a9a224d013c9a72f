// The reader's APDU size rule (MW_ApduLimit): the entry's grammar and its bounds, the events
// one by one, and fresh processes one after another (and two at once) on a simulated reader
// that leaves every exchange above L bytes unanswered, for every L from 262 to 4200 bytes and
// every kind of stored entry.
#include "Reader/apdulimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using ull = unsigned long long;
using Stage = MW_ApduLimit::Stage;

// ---- the entry ----

// Entries this library writes read back as themselves; the forms older builds wrote read as
// they did; anything else is not usable (learnt again from 200).
TEST(ApduLimitEntry, WhatIsReadAndWritten)
{
    struct Row {
        const char* text;
        bool usable;
        Stage stage;
        ull known, next, unanswered, carried;
        bool same;  // written back as it was read
    } rows[] = {
        {"200:201", true, Stage::Learning, 200, 201, 0, 0, true},
        {"E:1565:1808", true, Stage::Learning, 1565, 1808, 0, 0, true},
        {"200:602", true, Stage::Learning, 200, 602, 0, 0, true},
        {"100:100", true, Stage::Learning, 100, 100, 0, 0, true},
        {"E:512:512", true, Stage::Learning, 512, 512, 0, 0, true},
        {"E:989:1205 healed", true, Stage::Learning, 989, 1205, 0, 0, true},
        {"E:589:588 doubt unanswered=805 carried=589", true, Stage::InDoubt, 589, 588, 805, 589, true},
        {"E:989:989 final unanswered=1205", true, Stage::Final, 989, 989, 1205, 989, true},
        {"E:998:998 final unanswered=1185 carried=990", true, Stage::Final, 998, 998, 1185, 990, true},
        {"200:199 doubt unanswered=602 carried=200", true, Stage::InDoubt, 200, 199, 602, 200, true},
        // Written by older builds.
        {"E", true, Stage::Learning, 200, 401, 0, 0, false},
        {"300", true, Stage::Learning, 300, 300, 0, 0, false},
        {"E:2000:1999", true, Stage::InDoubt, 2000, 1999, 2009, 2000, false},
        {"E:1004:1205 doubt unanswered=1185 carried=998", true, Stage::InDoubt, 1004, 1205, 1185, 998, true},
        {"E:1004:1004 doubt unanswered=1185 carried=998", true, Stage::InDoubt, 1004, 1004, 1185, 998, true},
        {"E:1100:1100", true, Stage::Learning, 1100, 1100, 0, 0, true},
        // Never written: learnt again. An unanswered exchange no longer than a short one (which
        // never counts), nothing carried, a size at or above what went unanswered.
        {"E:200:199 doubt unanswered=201 carried=0", false},
        {"E:200:199 doubt unanswered=300 carried=0", false},
        {"E:602:602 doubt unanswered=599 carried=589", false},
        {"E:589:588 doubt unanswered=597 carried=589", false},
        {"E:589:588 doubt unanswered=800 carried=800", false},
        {"E:800:800 final unanswered=805", false},
        {"E:800:799 final unanswered=1205", false},
        {"E:1004:1205 doubt unanswered=1185 carried=998 more", false},
        {"E:1004:1205 doubt unanswered=1185", false},
        {"E:998:998 final unanswered=1185 carried=99", false},
        {"E:998:998 final unanswered=1185 carried=998", false},
        {"E:998:998 final unanswered=1185 carried=1000", false},
        {"E:998:997 maybe unanswered=1185 carried=990", false},
        {"E:998:997 doubt unanswered=99999999999 carried=990", false},
        {"E:998:997 doubt unanswered=65793 carried=990", false},
        {"E:998:997 doubt unanswered=1185 carried=-5", false},
        {"E:998:997 <b>", false},
        {"E:998:1205 healed now", false},
        {"E:998:998 healed", false},
        {"E healed", false},
        {"E:0:0", false},
        {"E:99:99", false},
        {"E:abc:def", false},
        {"E:4294967297:4294967297", false},
        {"-5:x", false},
        {"E:300:5000", false},
        {"200:603", false},
        {"E:600:300", false},
        {"70000:70201", false},
        {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const MW_ApduLimit::Entry e = MW_ApduLimit::parse(r.text);
        EXPECT_TRUE(e.present);
        EXPECT_EQ(e.usable, r.usable);
        if (!r.usable) continue;
        EXPECT_EQ(e.stage, r.stage);
        EXPECT_EQ(e.known, r.known);
        EXPECT_EQ(e.next, r.next);
        EXPECT_EQ(e.unanswered, r.unanswered);
        EXPECT_EQ(e.carried, r.carried);
        EXPECT_EQ(MW_ApduLimit::text(e) == r.text, r.same);
    }
}

// ---- events ----

MW_ApduLimit started(const char* entry)
{
    MW_ApduLimit u;
    std::string text = entry ? entry : "";
    u.start(entry ? &text : nullptr);
    return u;
}
// A plain command of `sent` bytes answered with `received` bytes and 90 00, as the controller
// reports it.
void answer(MW_ApduLimit& u, ull sent, ull received)
{
    const ull bytes = MW_ApduLimit::demand(sent, received, false);
    u.carried(bytes, bytes);
    u.accepted(sent, received);
}

// The size grows in steps of 201 bytes as answers come close to it; the pair stored is a size
// the exchanges showed and the size being tried.
TEST(ApduLimitEvents, GrowthAndThePairStored)
{
    struct Row {
        const char* entry;
        ull sent, received;
        ull size;
        const char* stored;  // nullptr: nothing to store
    } rows[] = {
        {nullptr, 5, 230, 401, "200:401"},
        {"200:401", 5, 150, 401, nullptr},
        {"200:401", 7, 300, 602, "E:294:602"},
        {"200:401", 401, 0, 602, "E:393:602"},
        {"E:401:602", 7, 300, 602, nullptr},
        // Far above the size: the size to try is kept within reach of the one shown.
        {"200:201", 7, 1200, 1205, "201:603"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.entry ? r.entry : "none") + ", " + std::to_string(r.received));
        MW_ApduLimit u = started(r.entry);
        answer(u, r.sent, r.received);
        EXPECT_EQ(u.size(), r.size);
        const auto s = u.toStore();
        EXPECT_EQ(s ? s->text : "", r.stored ? r.stored : "");
        if (s) {
            EXPECT_FALSE(s->lesson);
        }
    }
}

// An unanswered exchange counts only when it is longer than a short one and than any the
// process carried; the process falls to what it carried (or a claim of its entry below the
// exchange), and the entry it stores starts later processes from what was carried.
TEST(ApduLimitEvents, AnUnansweredExchange)
{
    struct Row {
        const char* what;
        const char* entry;
        ull carriedFirst;  // an answer of this many bytes first (0: none)
        ull unanswered;
        MW_ApduLimit::Miss miss;
        ull size;
        const char* stored;
    } rows[] = {
        {"a short exchange", "E:401:602", 0, 261, MW_ApduLimit::Miss::Ignored, 602, nullptr},
        {"no longer than one carried", "E:401:602", 500, 480, MW_ApduLimit::Miss::Ignored, 803, nullptr},
        {"the first", "E:401:602", 0, 604, MW_ApduLimit::Miss::Lowered, 401,
         "200:199 doubt unanswered=604 carried=200"},
        {"the learnt size is below it", "E:1004:1205", 0, 1209, MW_ApduLimit::Miss::Lowered, 1004,
         "200:199 doubt unanswered=1209 carried=200"},
        {"the learnt size could take it, 452 bytes carried", "E:1004:1205", 450, 604, MW_ApduLimit::Miss::Lowered,
         444, "E:444:443 doubt unanswered=604 carried=444"},
        // Final at what the entry in doubt says was carried, told apart from what this process
        // carried; met again at that size, final at what was carried.
        {"in doubt: the second time", "E:440:439 doubt unanswered=610 carried=440", 300, 604,
         MW_ApduLimit::Miss::Lowered, 440, "E:440:440 final unanswered=604 carried=294"},
        {"final at a size no process carried, met", "E:440:440 final unanswered=604 carried=294", 0, 440,
         MW_ApduLimit::Miss::Lowered, 200, "200:200 final unanswered=440"},
        {"in doubt at a size that could take it", "E:1004:1003", 0, 1000, MW_ApduLimit::Miss::Lowered, 200,
         "200:199 doubt unanswered=1000 carried=200"},
        {"final", "E:900:900 final unanswered=1185", 0, 604, MW_ApduLimit::Miss::Lowered, 200,
         "200:199 doubt unanswered=604 carried=200"},
        {"healed: the second time", "E:989:1205 healed", 981, 1210, MW_ApduLimit::Miss::Lowered, 989,
         "E:989:989 final unanswered=1210 carried=975"},
        {"healed, at the size carried", "E:989:1205 healed", 0, 995, MW_ApduLimit::Miss::Lowered, 200,
         "200:199 doubt unanswered=995 carried=200"},
        {"final, longer than the size", "E:900:900 final unanswered=1185", 0, 1100, MW_ApduLimit::Miss::Kept, 900,
         "E:900:900 final unanswered=1100"},
        {"at 200 already", "200:200", 0, 604, MW_ApduLimit::Miss::Kept, 200,
         "200:199 doubt unanswered=604 carried=200"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MW_ApduLimit u = started(r.entry);
        if (r.carriedFirst) answer(u, 7, r.carriedFirst);
        if (auto s = u.toStore()) u.stored(s->text);
        EXPECT_EQ(u.unanswered(r.unanswered), r.miss);
        EXPECT_EQ(u.size(), r.size);
        const auto s = u.toStore();
        EXPECT_EQ(s ? s->text : "", r.stored ? r.stored : "");
        if (s) {
            EXPECT_TRUE(s->lesson);
            EXPECT_TRUE(u.fixed());
        }
    }
}

// In doubt, a size grows below what went unanswered, up to it once before a PIN (a fault that
// passed heals there); with a PIN on the card no size above what was carried is tried.
TEST(ApduLimitEvents, ASizeInDoubtAndThePin)
{
    MW_ApduLimit u = started("E:589:588 doubt unanswered=805 carried=589");
    EXPECT_EQ(u.size(), 589u);
    answer(u, 7, 557);
    EXPECT_EQ(u.size(), 602u);
    answer(u, 7, 570);
    EXPECT_EQ(u.size(), 803u);  // tried once more
    u.pinReachedCard();
    EXPECT_EQ(u.size(), 589u);
    answer(u, 7, 580);
    EXPECT_EQ(u.size(), 589u);  // grows no more with the PIN on the card
    EXPECT_EQ(u.stage(), Stage::InDoubt);
    u.cardReset();
    EXPECT_FALSE(u.pinReached());

    // Carried, the fault passed: learning again, with the miss spent.
    MW_ApduLimit v = started("E:589:588 doubt unanswered=805 carried=589");
    answer(v, 7, 557);
    answer(v, 7, 570);
    answer(v, 7, 803);
    EXPECT_EQ(v.stage(), Stage::Learning);
    const auto s = v.toStore();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "E:797:1004 healed");
    v.pinReachedCard();
    EXPECT_EQ(v.size(), 797u);
}

// Another process stored meanwhile: its lesson is taken in, and two in doubt make the size
// final.
TEST(ApduLimitEvents, AnotherProcessStoredMeanwhile)
{
    struct Row {
        const char* what;
        const char* loaded;
        ull carried;         // an answer of this many bytes (0: none)
        ull unanswered;      // then an exchange of this many bytes unanswered (0: none)
        const char* theirs;  // what the file holds when this process stores
        const char* written;  // nullptr: theirs stands
        ull size;
    } rows[] = {
        {"both in doubt", nullptr, 0, 604, "200:199 doubt unanswered=604 carried=200", "200:200 final unanswered=604",
         200},
        {"a lesson and a hint", nullptr, 300, 0, "200:199 doubt unanswered=604 carried=200",
         "E:294:293 doubt unanswered=604 carried=294", 401},
        {"a hint behind theirs", nullptr, 230, 0, "E:989:1205", nullptr, 401},
        {"a hint ahead of theirs", "E:989:1205", 1200, 0, "E:989:1205", "E:1194:1406", 1406},
        {"theirs carried what this one missed", nullptr, 0, 604, "E:989:1205",
         "200:199 doubt unanswered=604 carried=200", 200},
        {"this one carried what theirs missed: a fault, with a miss spent", nullptr, 900, 0,
         "200:199 doubt unanswered=604 carried=200", "200:602 healed", 1004},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MW_ApduLimit u = started(r.loaded);
        if (auto s = u.toStore()) u.stored(s->text);
        if (r.carried) answer(u, 7, r.carried);
        if (r.unanswered) u.unanswered(r.unanswered);
        ASSERT_TRUE(u.toStore());
        const std::string theirs = r.theirs;
        const std::optional<std::string> written = u.merge(&theirs);
        EXPECT_EQ(written.value_or(""), r.written ? r.written : "");
        EXPECT_EQ(u.size(), r.size);
        if (written) u.stored(*written);
        EXPECT_FALSE(u.toStore());
    }
}

// ---- processes on a reader with a limit ----

// One step of a process: a command of fixed lengths, a file read in chunks of the size in
// use, or the PIN given to the card.
struct Step {
    enum Kind { Command, File, Pin } kind = Command;
    ull command = 0, answer = 0;  // Command: plain data bytes answered
    ull length = 0;               // File: bytes to read
};
Step command(ull command, ull answer)
{
    return {Step::Command, command, answer, 0};
}
Step file(ull length)
{
    return {Step::File, 0, 0, length};
}
const Step kPin = {Step::Pin};

// A card and its controller: what a process sends for its steps at a size.
struct Profile {
    std::string name;
    bool wrapped;               // secure messaging (32 bytes of each size reserved for it)
    ull cardLimit;              // the card controller's largest read
    std::vector<Step> listing;  // what every process does
    std::vector<Step> signing;  // what a signer does after it (its PIN first)
    bool known = false;         // the exchanges of a real card (else drawn at random)
    // The largest size a listing reads at (its longest file in one piece, within the card
    // controller's reads): what a process can show the reader carries before a PIN.
    ull largestListed() const
    {
        ull longest = 0;
        for (const Step& s : listing) longest = std::max(longest, s.length);
        return std::min(cardLimit, longest + (wrapped ? 32 : 0));
    }
};

// The ZARN card over PACE as the module lists it and signs with it: the plain exchanges of
// the channel's opening, its selections, the three key directory files of 1537 bytes (read in
// one READ BINARY from 1569 bytes on) and a public key; a signer's VERIFY, a certificate file
// of about 4 KiB, MSE SET and PSO.
Profile zarn()
{
    return {"ZARN over PACE",
            true,
            1792,
            {command(4, 0), command(7, 10), command(5, 22), command(75, 69), command(75, 69), command(35, 0),
             command(38, 33), file(40), command(38, 33), file(1537), command(38, 33), file(1537), command(38, 33),
             file(1537), command(34, 113), command(19, 0), command(19, 0)},
            {command(35, 0), kPin, command(38, 33), file(4105), command(35, 0), command(70, 64)},
            true};
}

// Cards of other files: their lengths drawn at random (a fixed seed), with and without secure
// messaging, read at most 1792 bytes at a time or in extended answers as large as the size.
std::vector<Profile> otherCards()
{
    std::vector<Profile> out;
    std::mt19937 random(73);
    std::uniform_int_distribution<ull> length(1, 5000), files(1, 5);
    for (int i = 0; i < 24; ++i) {
        Profile p;
        p.wrapped = i % 2 == 0;
        p.cardLimit = i % 4 < 2 ? 1792 : 65535;
        p.listing = {command(7, 0), command(5, 20)};
        for (ull n = files(random); n > 0; --n) p.listing.push_back(file(length(random)));
        p.signing = {command(20, 0), kPin};
        for (ull n = files(random); n > 0; --n) p.signing.push_back(file(length(random)));
        p.signing.push_back(command(40, 200));
        p.name = std::string("card ") + std::to_string(i) + (p.wrapped ? ", wrapped" : ", plain") + ", reads of " +
                 std::to_string(p.cardLimit) + " bytes, files";
        for (const Step& s : p.listing)
            if (s.kind == Step::File) p.name += " " + std::to_string(s.length);
        p.name += " |";
        for (const Step& s : p.signing)
            if (s.kind == Step::File) p.name += " " + std::to_string(s.length);
        out.push_back(p);
    }
    return out;
}

// How a reader fails an exchange, and what else happens to it.
struct Reader {
    ull limit = 0;  // every exchange above it goes unanswered
    // The card goes with the unanswered exchange (a card that went mute): the process loses
    // its operation there. Otherwise the reader resets the card, the operation repeats the
    // exchange (at the size now lowered) and the process goes on.
    bool cardGoes = true;
};

// The settings file, as far as the reader model's entry goes.
using File = std::optional<std::string>;

// What became of a process.
struct Outcome {
    bool paid = false;          // an exchange went unanswered: it lost its operation
    bool paidAfterPin = false;  // after its PIN reached the card
    ull size = 0;               // the size it ended at
    std::vector<std::string> badWrites;  // entries it wrote that do not read back as themselves
    // The exchanges it weighed against the reader's limit: the longest carried, the shortest
    // left unanswered. Every limit between them gives the same process.
    ull longestCarried = 0, shortestDropped = ~0ull;
};

// One process: a fresh unit loaded from the file, its steps against the reader, made as the
// controller makes them; what it stores goes to the file as the controller writes it (merged
// under the file's lock with what the file holds then).
class Process {
public:
    // `faultAt`: the first exchange of at least this many bytes goes unanswered whatever the
    // limit (a fault that passes; 0: none).
    Process(const Profile& profile, File& file, const Reader& reader, bool signer, ull faultAt)
        : profile_(profile), file_(file), reader_(reader), faultAt_(faultAt),
          steps_(profile.listing.size() + (signer ? profile.signing.size() : 0))
    {
        unit_.start(file_ ? &*file_ : nullptr);
        store();
    }
    // One exchange (false when the process is over).
    bool step()
    {
        if (over_ || at_ >= steps_) return over_ = true, false;
        const size_t listed = profile_.listing.size();
        const Step& s = at_ < listed ? profile_.listing[at_] : profile_.signing[at_ - listed];
        if (s.kind == Step::Pin) {
            unit_.pinReachedCard();
            pin_ = true;
            ++at_;
            store();
            return true;
        }
        ull commandBytes = s.command, asked = s.answer;
        if (s.kind == Step::File) {
            // READ BINARY of what is left, at most the size in use less the room for the
            // channel's objects, within what the card controller reads.
            const ull size = std::min(unit_.size(), profile_.cardLimit);
            const ull chunk = profile_.wrapped && size >= 32 ? size - 32 : size;
            asked = std::min(chunk, s.length - read_);
            commandBytes = profile_.wrapped ? (asked > 256 ? 23 : 19) : (asked > 256 ? 7 : 5);
        }
        // What the controller reckons the exchange may take; the card answers what was asked,
        // so it takes that.
        const ull wire = MW_ApduLimit::demand(commandBytes, asked, profile_.wrapped);
        const bool over = wire > reader_.limit;
        if (over) {
            shortestDropped_ = std::min(shortestDropped_, wire);
        } else {
            longestCarried_ = std::max(longestCarried_, wire);
        }
        if (over || (faultAt_ != 0 && wire >= faultAt_)) {
            faultAt_ = 0;
            unit_.unanswered(wire);
            paid_ = true;
            paidAfterPin_ = paidAfterPin_ || pin_;
            store();
            if (reader_.cardGoes || ++drops_ == 3) return over_ = true, false;
            // The reader reset the card (the PIN with it) and the operation goes again.
            unit_.cardReset();
            pin_ = false;
            return true;
        }
        unit_.carried(wire, wire);
        unit_.accepted(commandBytes, asked);
        store();
        if (s.kind == Step::File) {
            read_ += asked;
            if (read_ < s.length) return true;
            read_ = 0;
        }
        ++at_;
        return true;
    }
    void run()
    {
        while (step()) {
        }
    }
    Outcome outcome() const
    {
        return {paid_, paidAfterPin_, unit_.size(), badWrites_, longestCarried_, shortestDropped_};
    }

private:
    void store()
    {
        if (!unit_.toStore()) return;
        const std::optional<std::string> t = unit_.merge(file_ ? &*file_ : nullptr);
        if (!t) return;
        file_ = *t;
        unit_.stored(*t);
        const MW_ApduLimit::Entry e = MW_ApduLimit::parse(*t);
        if (!e.usable || MW_ApduLimit::text(e) != *t) badWrites_.push_back(*t);
    }

    const Profile& profile_;
    File& file_;
    const Reader& reader_;
    ull faultAt_;
    size_t steps_;
    MW_ApduLimit unit_;
    size_t at_ = 0;
    ull read_ = 0;
    int drops_ = 0;
    bool pin_ = false, paid_ = false, paidAfterPin_ = false, over_ = false;
    std::vector<std::string> badWrites_;
    ull longestCarried_ = 0, shortestDropped_ = ~0ull;
};

// How the processes of a run come.
enum class Shape {
    Listings,
    Signers,
    Alternating,
    // Alternating, the first losing its first exchange longer than a short one, or of 1000
    // bytes or more, to a fault that passes.
    FaultFirst,
    FaultFirstLong,
    // The first two at once (a listing and a signer, from the same entry; their exchanges
    // and stores alternate, one or the other first), then alternating.
    TwoAtOnce,
    TwoAtOnceOtherFirst,
};
const char* shapeName(Shape s)
{
    switch (s) {
    case Shape::Listings: return "listings";
    case Shape::Signers: return "signers";
    case Shape::Alternating: return "alternating";
    case Shape::FaultFirst: return "a fault first";
    case Shape::FaultFirstLong: return "a fault of 1000 bytes first";
    case Shape::TwoAtOnce: return "two at once";
    case Shape::TwoAtOnceOtherFirst: return "two at once, the other first";
    }
    return "";
}
constexpr Shape kShapes[] = {Shape::Listings,       Shape::Signers,   Shape::Alternating,        Shape::FaultFirst,
                             Shape::FaultFirstLong, Shape::TwoAtOnce, Shape::TwoAtOnceOtherFirst};

constexpr int kProcesses = 12;
// On the real card, the last processes of a run leave the entry as it is. (Cards drawn at random
// may take longer to learn their size again after a miss: on them the entry only never goes back
// to a text it left.)
constexpr int kSettled = 4;

struct RunOf {
    int paid = 0;
    int settled = 0;  // the last process that changed the entry
    std::vector<std::string> failures;
    std::string entryLeft;
    ull longestCarried = 0, shortestDropped = ~0ull;  // as for one process
};

RunOf simulate(const Profile& profile, const char* entry, const Reader& reader, Shape shape)
{
    RunOf run;
    File file;
    if (entry) file = entry;
    std::vector<std::string> after;  // the entry after each process
    int firstPaid = -1, lastPaid = -1;
    ull sizeLeft = 0;
    auto judge = [&](const Outcome& o, int index, bool firstRound) {
        run.longestCarried = std::max(run.longestCarried, o.longestCarried);
        run.shortestDropped = std::min(run.shortestDropped, o.shortestDropped);
        for (const std::string& w : o.badWrites) run.failures.push_back("wrote '" + w + "', which reads otherwise");
        after.push_back(file.value_or(""));
        sizeLeft = o.size;
        if (!o.paid) return;
        ++run.paid;
        lastPaid = index;
        if (firstPaid < 0) firstPaid = index;
        // Only the first to meet what the entry says may lose its operation after its PIN (two
        // at once both meet it first).
        if (o.paidAfterPin && !firstRound && index != firstPaid)
            run.failures.push_back("process " + std::to_string(index + 1) + " lost its operation after its PIN");
    };
    int index = 0;
    if (shape == Shape::TwoAtOnce || shape == Shape::TwoAtOnceOtherFirst) {
        Process a(profile, file, reader, false, 0), b(profile, file, reader, true, 0);
        Process& first = shape == Shape::TwoAtOnce ? a : b;
        Process& second = shape == Shape::TwoAtOnce ? b : a;
        for (bool more = true; more;) {
            const bool x = first.step();
            const bool y = second.step();
            more = x || y;
        }
        judge(a.outcome(), 0, true);
        judge(b.outcome(), 1, true);
        index = 2;
    }
    // A process is a function of the entry it starts from and what it does: one that repeats an
    // earlier one of the run is not made again.
    struct Done {
        File from;
        bool signer;
        Outcome outcome;
        File left;
    };
    std::vector<Done> done;
    for (; index < kProcesses; ++index) {
        const bool signer = shape == Shape::Signers || (shape != Shape::Listings && index % 2 == 1);
        const ull faultAt = index > 0                       ? 0
                            : shape == Shape::FaultFirst     ? MW_ApduLimit::kShortExchange + 1
                            : shape == Shape::FaultFirstLong ? 1000
                                                             : 0;
        const Done* again = nullptr;
        for (const Done& d : done)
            if (faultAt == 0 && d.signer == signer && d.from == file) again = &d;
        if (again) {
            file = again->left;
            judge(again->outcome, index, false);
            continue;
        }
        const File from = file;
        Process p(profile, file, reader, signer, faultAt);
        p.run();
        if (faultAt == 0) done.push_back({from, signer, p.outcome(), file});
        judge(p.outcome(), index, false);
    }
    if (run.paid > 2) run.failures.push_back(std::to_string(run.paid) + " processes lost their operation");
    // No lasting slowdown: on the card whose listing is known, the size left lies within two
    // steps of growth below the limit, or below the largest size the listing shows the reader
    // carries. (A size in doubt grows from what was carried; on cards whose listing reads one
    // large file, whose pieces after the first cannot show a larger size, it may stay lower.)
    // (One exception: a fault that passes and meets a final size the process that made it final
    // did not carry itself takes the size to what the process that met the fault carried; no
    // exchange tells such a fault from the reader's limit, and a third process must not pay.)
    const MW_ApduLimit::Entry start = MW_ApduLimit::parse(entry ? entry : "");
    const bool faultOnClaim = (shape == Shape::FaultFirst || shape == Shape::FaultFirstLong) &&
                              start.stage == Stage::Final && start.carried < start.known;
    const ull within = std::min(reader.limit, profile.largestListed());
    if (profile.known && run.paid > 0 && !faultOnClaim && sizeLeft + 2 * MW_ApduLimit::kStep + 40 < within)
        run.failures.push_back("the size left is " + std::to_string(sizeLeft));
    // The entry stops changing: after the last process that lost its operation it never goes
    // back to a text it left (no flip-flop), and the last processes leave it as it is.
    run.entryLeft = after.back();
    for (int p = std::max(lastPaid, 0) + 1; p < kProcesses; ++p) {
        if (after[p] == after[p - 1]) continue;
        run.settled = p + 1;
        for (int q = std::max(lastPaid, 0); q + 1 < p; ++q)
            if (after[q] == after[p] && after[q + 1] != after[p])
                run.failures.push_back("the entry went back to '" + after[p] + "' in process " + std::to_string(p + 1));
    }
    if (profile.known && run.settled > kProcesses - kSettled)
        run.failures.push_back("the entry moved in process " + std::to_string(run.settled) + " to '" +
                               after[run.settled - 1] + "'");
    return run;
}

// Entries of every kind: none, learnt pairs, in doubt, healed and final as this library writes
// them, the forms older builds wrote, and entries no build writes (learnt again), some of them
// above what the reader carries (a home copied from another machine, another reader).
const char* const kEntries[] = {
    nullptr,
    "200:201",
    "200:401",
    "E:1565:1808",
    "E:1607:1808",
    "E:1000:1201",
    "E:65000:65001",
    "E:989:1205 healed",
    "E:589:588 doubt unanswered=805 carried=589",
    "E:989:989 final unanswered=1205",
    "E:989:989 final unanswered=1205 carried=803",
    "E",
    "E:1100:1100",
    "E:4799:4799",
    "E:2000:1999",
    "E:401:400",
    "E:1004:1205 doubt unanswered=1185 carried=998",
    "E:589:588 doubt unanswered=599 carried=589",
    "E:998:998 final unanswered=1185",
    "E:200:199 doubt unanswered=201 carried=0",
    "E:602:602 doubt unanswered=599 carried=589",
};

// Whatever is stored, for every limit from 262 to 4200 bytes and each way processes come: at
// most two lose their operation, none but the first after its PIN, every entry written reads
// back as itself, the entry stops changing, and the size left is within two steps of the limit.
TEST(ApduLimitProcesses, EveryLimitFrom262To4200)
{
    std::vector<Profile> profiles = otherCards();
    profiles.insert(profiles.begin(), zarn());
    long runs = 0;
    int worstPaid = 0, lastSettled = 0, lastSettledZarn = 0;
    std::map<std::string, int> failures;
    for (const Profile& profile : profiles) {
        for (const char* entry : kEntries) {
            for (Shape shape : kShapes) {
                for (bool cardGoes : {true, false}) {
                    // Every limit from 262 to 4200: a run stands for the limits up to the
                    // shortest exchange it left unanswered, which give the same run.
                    for (ull limit = 262; limit <= 4200;) {
                        const Reader reader{limit, cardGoes};
                        const RunOf run = simulate(profile, entry, reader, shape);
                        ASSERT_LE(run.longestCarried, limit);
                        ++runs;
                        worstPaid = std::max(worstPaid, run.paid);
                        lastSettled = std::max(lastSettled, run.settled);
                        if (profile.known) lastSettledZarn = std::max(lastSettledZarn, run.settled);
                        for (const std::string& f : run.failures) {
                            const std::string key = profile.name + " | " + (entry ? entry : "no entry") + " | " +
                                                    shapeName(shape) + (cardGoes ? "" : " | the card stays");
                            if (failures[key]++ < 2)
                                ADD_FAILURE() << key << " | limit " << limit << ": " << f << " (left '"
                                              << run.entryLeft << "')";
                        }
                        limit = std::max(run.shortestDropped, limit + 1);
                    }
                }
            }
        }
    }
    std::printf("every limit from 262 to 4200 bytes, %zu cards, %zu entries, %zu shapes, the card going or "
                "staying: %ld distinct runs of %d processes; at most %d processes lost their operation; the "
                "entry changed last in process %d on the ZARN card, %d on the others\n",
                profiles.size(), sizeof kEntries / sizeof kEntries[0], sizeof kShapes / sizeof kShapes[0], runs,
                kProcesses, worstPaid, lastSettledZarn, lastSettled);
    for (const auto& f : failures) std::printf("FAILED %d times: %s\n", f.second, f.first.c_str());
}

}  // namespace
