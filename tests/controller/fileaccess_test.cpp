// Card file access: the in-memory card file cache, selection, reads served from
// memory, writes and deletions that invalidate, and a card swap in the same reader.
#include <functional>

#include "Controller/cardobjects.h"
#include "settings.h"
#include "fixture.h"

namespace ctltest {
namespace {

const bytes kAid = hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");

TEST(CardObjects, RunsMerge)
{
    struct Case {
        const char* what;
        unsigned long start;
        size_t length;
        unsigned long offset;
        size_t added;
        unsigned long expectedStart;
        size_t expectedLength;
    } cases[] = {
        {"appended at the end", 0, 10, 10, 5, 0, 15},           {"inside", 0, 10, 3, 4, 0, 10},
        {"longer from the start", 0, 10, 0, 20, 0, 20},         {"touching in front", 10, 20, 0, 10, 0, 30},
        {"reaching in from before", 10, 20, 5, 15, 5, 25},      {"past the end from inside", 0, 10, 6, 10, 0, 16},
        {"gap after: the newer run only", 0, 10, 20, 5, 20, 5}, {"gap before: the newer run only", 30, 10, 0, 5, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // File bytes are their own offsets, so any merge error shows in the content.
        auto run = [](unsigned long from, size_t n, uint8_t mark) {
            bytes b(n);
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(((from + i) & 0x3F) | mark);
            return b;
        };
        MW_CardObject o({0x50, 0x31}, {}, {}, MW_CardObject::TYPE_FILE, MW_Bytes(run(c.start, c.length, 0)), c.start);
        o.setData(MW_Bytes(run(c.offset, c.added, 0x80)), c.offset);
        EXPECT_EQ(o.start, c.expectedStart);
        const bytes got = o.content.dataVector();
        ASSERT_EQ(got.size(), c.expectedLength);
        for (size_t i = 0; i < got.size(); ++i) {
            const unsigned long at = o.start + i;
            const bool fresh = at >= c.offset && at < c.offset + c.added;
            EXPECT_EQ(got[i], static_cast<uint8_t>((at & 0x3F) | (fresh ? 0x80 : 0))) << at;
        }
    }
}

TEST(CardObjects, MatchingAndRemoval)
{
    MW_CardObjects store;
    store.addObjects(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {0xA0, 0x00}, MW_Bytes(bytes{1}), 0);
    store.addObjects(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {0xA0, 0x01}, MW_Bytes(bytes{2}), 0);
    store.addObjects(MW_CardObject::TYPE_FILE, {}, {}, {0xA0, 0x00}, MW_Bytes(bytes{3}), 0);
    struct Case {
        bytes fid, aid;
        int expected;  // first content byte, 0: no match
    } cases[] = {
        // A file read without an application (the MF's) is no application's file of
        // the same identifier; each application finds only its own.
        {{0x50, 0x31}, {}, 0},           {{0x50, 0x31}, {0xA0, 0x00}, 1},
        {{0x50, 0x31}, {0xA0, 0x01}, 2}, {{}, {0xA0, 0x00}, 3},  // an empty identifier matches only an empty one
        {{0x50, 0x32}, {}, 0},
    };
    for (const Case& c : cases) {
        MW_CardObject o = store.getObject(MW_CardObject::TYPE_FILE, c.fid, {}, c.aid);
        EXPECT_EQ(o.type == MW_CardObject::TYPE_FILE ? o.content.at(0) : 0, c.expected) << toHex(c.fid);
    }
    EXPECT_EQ(store.getObject(MW_CardObject::TYPE_NONE, {0x50, 0x31}, {}, {}).type, MW_CardObject::TYPE_NONE);
    // Removal takes the entry a lookup with the same keys returns, so that lookup
    // no longer finds it; the file of the same name in another application stays.
    store.removeObjects(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {});
    EXPECT_EQ(store.size(), 3u);
    store.removeObjects(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {0xA0, 0x00});
    EXPECT_EQ(store.getObject(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {0xA0, 0x00}).type, MW_CardObject::TYPE_NONE);
    EXPECT_EQ(store.getObject(MW_CardObject::TYPE_FILE, {0x50, 0x31}, {}, {0xA0, 0x01}).content.at(0), 2);
    EXPECT_EQ(store.size(), 2u);
}

// A card controller with a tagged read: the one BER-TLV element (short length)
// that starts at the offset.
class TaggedCardController : public MW_CardController {
public:
    TaggedCardController(MW_Controller* c) : MW_CardController(c, CardProfile(), true) {}
    long readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset, bool force, bool,
                bytes tag) override
    {
        if (long r = select(aid, path, force, nullptr)) return r;
        bytes head;
        if (long r = read(head, offset, 2)) return r;
        if (head.size() < 2 || (!tag.empty() && head[0] != tag[0])) return MW_LIB_ERROR_TAG_NOT_FOUND;
        return read(out, offset, 2u + head[1]);
    }
};

class FileAccessTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        card.apps[{}][0x2F00] = file(40);
        card.apps[kAid][0x5031] = file(300, 5);
        card.apps[kAid][0x5032] = file(100, 9);
        connect();
        fixSize(reader, reader->apduLimit.size());
    }
    long readFile(bytes& out, const bytes& fid, unsigned long offset, unsigned long length,
                  unsigned long* size = nullptr)
    {
        return ctl->read(out, kAid, fid, offset, length, size, false, true, MW_Controller::READ_MODE_CACHE, {});
    }
    // Two tagged reads of a file, then a read of the whole file.
    void taggedReadsThenWholeFile()
    {
        // Two elements, then free space that writers append to.
        bytes content = hex("30 03 01 02 03 30 02 AA BB");
        content.resize(64, 0x00);
        content[40] = 0x5A;  // something behind the elements that must survive
        card.apps[kAid][0x5033] = content;
        ctl->setCardController(std::make_unique<TaggedCardController>(ctl.get()));
        auto tagged = [&](bytes& out, unsigned long offset) {
            return ctl->read(out, kAid, hex("5033"), offset, 0, nullptr, false, true, MW_Controller::READ_MODE_CARD,
                             {0x30});
        };
        bytes out;
        ASSERT_EQ(tagged(out, 0), 0);
        EXPECT_EQ(out, hex("30 03 01 02 03"));
        ASSERT_EQ(tagged(out, 5), 0);
        EXPECT_EQ(out, hex("30 02 AA BB"));
        // A whole-file read after them gets the whole file, not the elements.
        unsigned long size = 0;
        ASSERT_EQ(readFile(out, hex("5033"), 0, 0, &size), 0);
        EXPECT_EQ(out, content);
        EXPECT_EQ(size, 64u);
        // What was read whole now serves the tagged read as well.
        clearHistory();
        ASSERT_EQ(tagged(out, 0), 0);
        EXPECT_EQ(bytes(out.begin(), out.begin() + 5), hex("30 03 01 02 03"));
        EXPECT_TRUE(card.commands.empty());
    }
    // The card holds AA..; it is read (under `readAid`), then written with BB.. or
    // deleted under another name of the same file, and read again under the first.
    void writesLeaveNoCopy()
    {
        const bytes before(8, 0xAA), after(8, 0xBB);
        struct Case {
            const char* what;
            bytes readAid, writeAid;
            bool selectionKnown;  // false: the controller forgot what the card has selected
            bool deleted;         // deleted, not written
        } cases[] = {
            {"written under no application", kAid, {}, true, false},
            {"written under its application, read under none", {}, kAid, true, false},
            {"written under no application, the current one not known", kAid, {}, false, false},
            {"deleted under no application", kAid, {}, true, true},
            {"deleted under its application, read under none", {}, kAid, true, true},
        };
        uint8_t last = 0x50;  // a file of its own for each case
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const bytes fid = {0x60, ++last};
            const uint16_t id = static_cast<uint16_t>(0x6000 | last);
            card.apps[kAid][id] = before;
            ASSERT_EQ(ctl->select({}, nullptr, kAid, true), 0);  // the application is current
            auto readIt = [&](bytes& out) {
                return ctl->read(out, c.readAid, fid, 0, 0, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {});
            };
            bytes out;
            ASSERT_EQ(readIt(out), 0);
            ASSERT_EQ(out, before);
            // The card still has the file selected; the controller no longer knows it.
            if (!c.selectionKnown) ctl->getCardController()->forgetSelection();
            bytes data = after;
            if (c.deleted) {
                ASSERT_EQ(ctl->deleteFile(c.writeAid, fid, false, c.selectionKnown), 0);
                ASSERT_FALSE(card.apps[kAid].count(id));
            } else {
                ASSERT_EQ(ctl->update(data, c.writeAid, fid, 0, false, c.selectionKnown), 0);
                ASSERT_EQ(card.apps[kAid][id], after);
            }
            ASSERT_EQ(ctl->select({}, nullptr, kAid, true), 0);
            const long r = readIt(out);
            if (c.deleted) {
                EXPECT_EQ(r, MW_LIB_ERROR_FILE_NOT_FOUND);
            } else {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, after);
            }
        }
    }
    size_t commandsWith(uint8_t ins) const
    {
        size_t n = 0;
        for (const bytes& c : card.commands) n += c[1] == ins;
        return n;
    }
};

TEST_F(FileAccessTest, SelectIdentifierRules)
{
    struct Case {
        bytes fid, aid;
        long expected;
    } cases[] = {
        {hex("3F"), {}, MW_LIB_ERROR_WRONG_FID_LENGTH},
        {hex("3F0050"), {}, MW_LIB_ERROR_WRONG_FID_LENGTH},
        {{}, {}, MW_LIB_ERROR_WRONG_FID_LENGTH},
        {hex("2F00"), {}, 0},
        {{}, kAid, 0},
        {hex("5031"), kAid, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ctl->select(c.fid, nullptr, c.aid, false), c.expected) << toHex(c.fid);

    // The same path again sends nothing and reports the remembered size.
    unsigned long size = 0;
    ASSERT_EQ(ctl->select(hex("5031"), &size, kAid, false), 0);
    clearHistory();
    size = 0;
    ASSERT_EQ(ctl->select(hex("5031"), &size, kAid, false), 0);
    EXPECT_EQ(size, 300u);
    EXPECT_TRUE(card.commands.empty());

    // An application named as its own file is selected again, by name.
    ASSERT_EQ(ctl->select(kAid, nullptr, kAid, false), 0);
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0][2], 0x04);

    // The card lost its selection: 6A82, the application is selected once more
    // and the path again.
    card.reset();
    clearHistory();
    ASSERT_EQ(ctl->select(hex("5032"), &size, kAid, false), 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(received(),
              (std::vector<std::string>{"00A4020002503200", "00A4040C0C" + toHex(kAid), "00A4020002503200"}));
    // A file that is not there: one reselection of the application, then -1505.
    clearHistory();
    EXPECT_EQ(ctl->select(hex("5099"), nullptr, kAid, false), MW_LIB_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(commandsWith(0xA4), 3u);
    EXPECT_TRUE(ctl->getCardController()->getCurrentPath().empty());
}

TEST_F(FileAccessTest, SecondReadSendsNoApdu)
{
    bytes out;
    ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
    EXPECT_EQ(out, file(300, 5));
    clearHistory();
    unsigned long size = 0;
    ASSERT_EQ(readFile(out, hex("5031"), 10, 5, &size), 0);
    const bytes whole = file(300, 5);
    EXPECT_EQ(out, bytes(whole.begin() + 10, whole.begin() + 15));
    EXPECT_EQ(size, 300u);
    ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
    EXPECT_EQ(out.size(), 300u);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(FileAccessTest, RangeReadIsCachedWhereItWasRead)
{
    const bytes whole = file(300, 5);
    bytes out;
    ASSERT_EQ(readFile(out, hex("5031"), 10, 20), 0);
    EXPECT_EQ(out, bytes(whole.begin() + 10, whole.begin() + 30));
    clearHistory();
    ASSERT_EQ(readFile(out, hex("5031"), 12, 5), 0);
    EXPECT_EQ(out, bytes(whole.begin() + 12, whole.begin() + 17));
    EXPECT_TRUE(card.commands.empty());
    // "To the end of the file" is not known from a range: that goes to the card.
    ASSERT_EQ(readFile(out, hex("5031"), 10, 0), 0);
    EXPECT_EQ(out, bytes(whole.begin() + 10, whole.end()));
    EXPECT_EQ(commandsWith(0xB0), 2u);
}

// Without the shared cache, a range from the start of a file that goes on past it brings
// the whole file into memory (one key file holds several directories, read one after
// the other): the ranges after it send nothing.
TEST_F(FileAccessTest, ARangeFromTheStartBringsTheWholeFile)
{
    const bytes whole = file(300, 5);
    bytes out;
    ASSERT_EQ(readFile(out, hex("5031"), 0, 100), 0);
    EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + 100));
    clearHistory();
    for (unsigned long offset : {100ul, 200ul}) {
        ASSERT_EQ(readFile(out, hex("5031"), offset, 100), 0);
        EXPECT_EQ(out, bytes(whole.begin() + static_cast<long>(offset), whole.begin() + static_cast<long>(offset) + 100));
    }
    EXPECT_TRUE(card.commands.empty());
}

// Without the shared cache, a range from the start of a file is never lost to a read
// of the rest of the file: not to a file whose rest READ BINARY cannot reach (offsets
// past 32767), nor to a card that answers less than the reader's learnt size (the
// range alone asks less). The reader's size is left as the range alone leaves it, and
// a whole read that failed is not tried again on the card.
TEST_F(FileAccessTest, ARangeFromTheStartIsReadWhateverTheRestOfTheFileDoes)
{
    struct Case {
        const char* what;
        size_t fileSize;
        size_t cardAnswers;  // longest answer the card gives (67 00 above), 0: any
        unsigned long long readerSize;
        bool sizeFixed;
        size_t reads;       // READ BINARY for the first range
        size_t readsAfter;  // and for the same range of a second such file
    } cases[] = {
        {"40000 bytes", 40000, 0, 255, true, 1, 1},
        {"3000 bytes, the card answers 250 of the 602 learnt", 3000, 250, 602, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.apps[kAid][0x5041] = file(c.fileSize, 3);
        card.apps[kAid][0x5042] = file(c.fileSize, 4);
        card.maxResponse = c.cardAnswers;
        ctl->setCardController(std::make_unique<MW_CardController>(ctl.get(), CardProfile(), true));
        const std::string n = std::to_string(c.readerSize);
        startSize(reader, (c.readerSize > 255 ? "E:200:" : "200:") + n);
        if (c.sizeFixed) fixSize(reader, c.readerSize);
        int storedMax = 0, storedNext = 0;
        MW_Settings::getReaderMaxAPDUSize(readerName.c_str(), storedMax, storedNext);
        for (uint16_t fid : {0x5041, 0x5042}) {
            SCOPED_TRACE(fid);
            clearHistory();
            bytes out;
            ASSERT_EQ(readFile(out, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}, 0, 100), 0);
            const bytes& whole = card.apps[kAid][fid];
            EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + 100));
            EXPECT_EQ(commandsWith(0xB0), fid == 0x5041 ? c.reads : c.readsAfter);
            EXPECT_EQ(reader->apduLimit.size(), c.readerSize);
            EXPECT_EQ(reader->apduLimit.fixed(), c.sizeFixed);
        }
        int max = 0, next = 0;
        MW_Settings::getReaderMaxAPDUSize(readerName.c_str(), max, next);
        EXPECT_EQ(std::make_pair(max, next), std::make_pair(storedMax, storedNext));
    }
}

// A write drops every copy that a later read of the file could be answered with: a
// file named without its application is the current application's (every
// application's when the current one is not known), and one read without it while an
// application was current may be that application's.
TEST_F(FileAccessTest, AWriteLeavesNoCopyALaterReadCouldReturn)
{
    writesLeaveNoCopy();
}

TEST_F(FileAccessTest, WritesInvalidate)
{
    bytes out;
    ASSERT_EQ(readFile(out, hex("5032"), 0, 0), 0);
    bytes data = hex("DE AD BE EF");
    ASSERT_EQ(ctl->update(data, kAid, hex("5032"), 4, false, true), 0);
    clearHistory();
    ASSERT_EQ(readFile(out, hex("5032"), 4, 4), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(commandsWith(0xB0), 1u);

    // Beyond the size the file reports: refused before any UPDATE BINARY.
    clearHistory();
    bytes ten(10, 0x55);
    EXPECT_EQ(ctl->update(ten, kAid, hex("5032"), 95, false, true), MW_LIB_ERROR_DATA_TOO_BIG);
    EXPECT_EQ(commandsWith(0xD6), 0u);

    // A write that fails part-way leaves no stale copy either.
    ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
    bytes big(290, 0x77);
    card.failNext = {};
    fixSize(reader, 200);  // two chunks
    clearHistory();
    card.apps[kAid][0x5031].resize(250);  // the second chunk runs past the end
    EXPECT_EQ(ctl->update(big, kAid, hex("5031"), 0, false, false), MW_LIB_ERROR_DATA_TOO_BIG);
    EXPECT_EQ(commandsWith(0xD6), 2u);
    clearHistory();
    ASSERT_EQ(readFile(out, hex("5031"), 0, 4), 0);
    EXPECT_EQ(out, bytes(4, 0x77));
    // From the card (the range from the file's start brings the whole file along).
    EXPECT_GE(commandsWith(0xB0), 1u);
}

TEST_F(FileAccessTest, CreateAndDelete)
{
    EXPECT_EQ(ctl->createFile(kAid, hex("5031"), 100, nullptr, true, 0, true, false), MW_LIB_ERROR_FILE_EXISTS);
    EXPECT_EQ(commandsWith(0xE0), 0u);

    bytes out;
    ASSERT_EQ(readFile(out, hex("5032"), 0, 0), 0);
    ASSERT_EQ(ctl->deleteFile(kAid, hex("5032"), false, true), 0);
    EXPECT_FALSE(card.apps[kAid].count(0x5032));
    // The deleted file is not served from memory.
    EXPECT_EQ(readFile(out, hex("5032"), 0, 0), MW_LIB_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(out.empty());
}

// A file created where another program deleted one of the same name is read from the
// card, not from what this process kept of the old file.
TEST_F(FileAccessTest, ACreatedFileIsNotTheOneDeletedBeforeIt)
{
    card.apps[kAid][0x5035] = bytes(8, 0xAA);
    bytes out;
    ASSERT_EQ(readFile(out, hex("5035"), 0, 0), 0);
    card.apps[kAid].erase(0x5035);
    ASSERT_EQ(ctl->createFile(kAid, hex("5035"), 8, nullptr, true, 0, true, false), 0);
    ASSERT_EQ(readFile(out, hex("5035"), 0, 0), 0);
    EXPECT_EQ(out, bytes(8, 0x00));
}

TEST_F(FileAccessTest, TaggedReadIsNeverTakenForTheWholeFile)
{
    taggedReadsThenWholeFile();
}

TEST_F(FileAccessTest, ReadToTheEndWithoutASizeIsNoWholeFile)
{
    // On the selected file, without select: one READ BINARY with Le 00 brings 256
    // of its 300 bytes.
    ASSERT_EQ(ctl->select(hex("5031"), nullptr, kAid, false), 0);
    bytes out;
    ASSERT_EQ(ctl->read(out, kAid, hex("5031"), 0, 0, nullptr, false, false, MW_Controller::READ_MODE_CACHE, {}), 0);
    EXPECT_EQ(out.size(), 256u);
    ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
    EXPECT_EQ(out, file(300, 5));
}

// The serial number becomes known only when it is asked for, as on a card whose
// number is read from a file.
class SerialCardController : public MW_CardController {
public:
    SerialCardController(MW_Controller* c) : MW_CardController(c, CardProfile(), true) {}
    long getSerialNumber(bytes& out) override
    {
        serialNumber = hex("12 34 56 78");
        out = serialNumber;
        return 0;
    }
};

// With the tray monitor's file store in place (a stand-in).
class SharedCacheTest : public FileAccessTest {
protected:
    void SetUp() override
    {
        FileAccessTest::SetUp();
        mwshared::setFileStore(&store);
    }
    void TearDown() override
    {
        mwshared::setFileStore(nullptr);
        FileAccessTest::TearDown();
    }
    MapStore store;
};

TEST_F(SharedCacheTest, EntriesGoWithTheCardUnderEveryId)
{
    ctl->setCardController(std::make_unique<SerialCardController>(ctl.get()));
    bytes out;
    ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
    const std::string before = ctl->getCacheId();
    ASSERT_EQ(ctl->getSerialNumber(out), 0);
    ASSERT_NE(ctl->getCacheId(), before);
    ASSERT_EQ(readFile(out, hex("5032"), 0, 0), 0);
    ASSERT_EQ(store.entries.size(), 2u);
    ASSERT_EQ(store.count(), 2u);

    reader->removeCard();
    EXPECT_EQ(ctl->state(false), MW_LIB_ERROR_NO_CARD);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(ctl->getSharedCacheStatus(), 0);
}

TEST_F(SharedCacheTest, AWriteLeavesNoCopyALaterReadCouldReturn)
{
    writesLeaveNoCopy();
}

// With the store as well: a file longer than READ BINARY reaches is not read whole (which
// fails past offset 32767); the range asked for is, and the store keeps nothing of it.
TEST_F(SharedCacheTest, AFileBeyondReadBinarysReachIsReadInItsRange)
{
    card.apps[kAid][0x5041] = file(40000, 3);
    bytes out;
    ASSERT_EQ(readFile(out, hex("5041"), 0, 100), 0);
    EXPECT_EQ(out, bytes(card.apps[kAid][0x5041].begin(), card.apps[kAid][0x5041].begin() + 100));
    EXPECT_EQ(commandsWith(0xB0), 1u);
    EXPECT_EQ(store.count(), 0u);
}

TEST_F(SharedCacheTest, TaggedReadIsNeverTakenForTheWholeFile)
{
    taggedReadsThenWholeFile();
    // Only the whole file went to the shared cache.
    ASSERT_EQ(store.count(), 1u);
    EXPECT_EQ(store.entries.begin()->second.begin()->second, card.apps[kAid][0x5033]);
}

TEST_F(SharedCacheTest, AFailureOfTheCacheLeavesTheCardResult)
{
    const bytes f5032 = file(100, 9);
    struct Case {
        const char* what;
        int MapStore::*fault;
        std::function<long(MW_Controller&, bytes&)> operation;
        bytes expectedOut;
    } cases[] = {
        {"read, store refused", &MapStore::failSet,
         [](MW_Controller& c, bytes& out) {
             return c.read(out, kAid, hex("5032"), 2, 3, nullptr, false, true, MW_Controller::READ_MODE_CACHE, {});
         },
         bytes(f5032.begin() + 2, f5032.begin() + 5)},
        {"update, removal refused",
         &MapStore::failRemove,
         [](MW_Controller& c, bytes&) {
             bytes data = hex("01 02");
             return c.update(data, kAid, hex("5032"), 0, false, true);
         },
         {}},
        {"delete, removal refused",
         &MapStore::failRemove,
         [](MW_Controller& c, bytes&) { return c.deleteFile(kAid, hex("5031"), false, true); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store.*c.fault = MW_CACHE_NO_REPLY;
        bytes out;
        EXPECT_EQ(c.operation(*ctl, out), 0);
        EXPECT_EQ(out, c.expectedOut);
        EXPECT_EQ(ctl->getSharedCacheStatus(), MW_CACHE_NO_REPLY);
        store.*c.fault = 0;
        // The next operation that the cache follows reports nothing.
        ASSERT_EQ(readFile(out, hex("5032"), 0, 4), 0);
        EXPECT_EQ(ctl->getSharedCacheStatus(), 0);
    }
    EXPECT_FALSE(card.apps[kAid].count(0x5031));
    EXPECT_EQ(bytes(card.apps[kAid][0x5032].begin(), card.apps[kAid][0x5032].begin() + 2), hex("01 02"));

    // A clear that fails when the card goes is reported the same way.
    store.failClear = MW_CACHE_ERROR;
    reader->removeCard();
    EXPECT_EQ(ctl->state(false), MW_LIB_ERROR_NO_CARD);
    EXPECT_EQ(ctl->getSharedCacheStatus(), MW_CACHE_ERROR);
}

TEST_F(FileAccessTest, SwappedCardIsNeverServedTheOldCardsFiles)
{
    struct Case {
        const char* what;
        bool sharedMode;
        bool sameAtr;
    } cases[] = {
        {"shared mode, same model", true, true},
        {"exclusive mode, other model", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader = installReader(readerName, &card);
        ctl = std::make_unique<MW_Controller>();
        connect(c.sharedMode);
        bytes out;
        ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
        ASSERT_EQ(out, file(300, 5));

        MiniCard other;
        other.apps = card.apps;
        other.apps[kAid][0x5031] = file(300, 77);
        if (!c.sameAtr) other.atr = hex("3B 02 14 50");
        reader->removeCard();
        reader->insertCard(&other);
        EXPECT_EQ(readFile(out, hex("5031"), 0, 0), MW_LIB_ERROR_CARD_REMOVED);
        EXPECT_NE(out, file(300, 5));
        EXPECT_EQ(ctl->state(false), 0);
        ASSERT_EQ(readFile(out, hex("5031"), 0, 0), 0);
        EXPECT_EQ(out, file(300, 77));
        reader->removeCard();
        reader->insertCard(&card);
        ctl->state(false);
    }
}

}  // namespace
}  // namespace ctltest
