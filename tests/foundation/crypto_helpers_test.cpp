// Text, number and path helpers.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "commonstr.h"
#include "crypto_testutil.h"

using cryptotest::hex;
using Bytes = std::vector<unsigned char>;

// The start value is shifted left by eight bits for each input byte and ends up above them: 0xAB
// followed by 01 gives 0xAB01. In little-endian order the last byte is taken first, so 01 02 after
// 0xFF gives 0xFF0201. Empty input returns the start value unchanged.
TEST(Helpers, Byte2ULong)
{
    struct Case {
        Bytes in;
        bool bigEndian;
        unsigned long initial;
        unsigned long expected;
    } cases[] = {
        {{}, true, 0xABCD, 0xABCD},
        {{0x01, 0x02}, true, 0, 0x0102},
        {{0x01, 0x02}, false, 0, 0x0201},
        {{0x01}, true, 0xAB, 0xAB01},
        {{0x01, 0x02}, false, 0xFF, 0xFF0201},
        // nine bytes: the first one and the start value are shifted out
        {hex("FF 11 22 33 44 55 66 77 88"), true, 0xAB, 0x1122334455667788UL},
        {hex("88 77 66 55 44 33 22 11 FF"), false, 0xAB, 0x1122334455667788UL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(byte2ULong(c.in, c.bigEndian, c.initial), c.expected) << cryptotest::toHex(c.in);
}

// The result is the shortest big-endian form, except that zero still takes one byte. Reading it
// back with byte2ULong from a start value of 0 must restore the number.
TEST(Helpers, ULong2Byte)
{
    struct Case {
        unsigned long long in;
        Bytes expected;
    } cases[] = {
        {0, {0x00}},
        {0x80, {0x80}},  // no sign byte
        {256, {0x01, 0x00}},
        {0x1234, {0x12, 0x34}},
        {1ULL << 56, hex("0100000000000000")},
        {0xFFFFFFFFFFFFFFFFULL, hex("FFFFFFFFFFFFFFFF")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ULong2Byte(c.in), c.expected) << c.in;
        EXPECT_EQ(byte2ULong(ULong2Byte(c.in), true, 0), c.in);
    }
}

TEST(Helpers, HexStringsOfNumbers)
{
    std::vector<char> ff = ulongToHexString(255);
    // Room for eight digits and a terminator. The digits stand at the front without leading zeros,
    // so 255 gives FF and seven zero bytes.
    ASSERT_EQ(ff.size(), 9u);
    EXPECT_EQ(std::vector<char>(ff.begin(), ff.end()), (std::vector<char>{'F', 'F', 0, 0, 0, 0, 0, 0, 0}));

    // Values past 8 digits are printed whole, never cut.
    struct Case {
        unsigned long long in;
        const char* text;
    } cases[] = {
        {0, "0"},
        {0xFFFFFFFFULL, "FFFFFFFF"},
        {1ULL << 36, "1000000000"},
        {0xFFFFFFFFFFFFFFFFULL, "FFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MW_CommonStr::ulongToHexString(c.in), c.text);
        std::vector<char> v = ulongToHexString(c.in);
        // Nine is the minimum size, not a fixed one: the 16-digit value needs at least 17 elements
        // to keep its terminator.
        EXPECT_GE(v.size(), 9u);
        EXPECT_EQ(v.back(), 0);
        EXPECT_STREQ(v.data(), c.text);
    }
}

// Strips the leading run of the octet and stops at the first other byte. A vector made up of
// nothing but that octet stays whole: {0, 0} comes back as {0, 0}, not empty.
TEST(Helpers, RemoveFrontBytes)
{
    struct Case {
        Bytes in;
        unsigned char octet;
        Bytes expected;
    } cases[] = {
        {{0, 0, 1, 0}, 0, {1, 0}},          {{1, 0}, 0, {1, 0}}, {{0, 0}, 0, {0, 0}}, {{}, 0, {}},
        {{0xFF, 0xFF, 0x7F}, 0xFF, {0x7F}},
    };
    // Taken by value because removeFrontBytes changes its argument in place.
    for (Case c : cases) {
        removeFrontBytes(c.in, c.octet);
        EXPECT_EQ(c.in, c.expected);
    }
}

TEST(Helpers, MemCopyAndRemoveChar)
{
    unsigned char src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    unsigned char dst[6] = {0};
    // The second argument is the room at the destination and the fourth the bytes on offer; the
    // smaller one wins. Four of ten are copied here, and the two zeros at the end of dst would
    // reveal a write too far.
    memCopy(dst, 4, src, 10);
    EXPECT_EQ(Bytes(dst, dst + 6), (Bytes{1, 2, 3, 4, 0, 0}));
    // With more room than data, two bytes are replaced and the rest of dst keeps its old content
    // rather than being cleared.
    memCopy(dst, 6, src + 5, 2);
    EXPECT_EQ(Bytes(dst, dst + 6), (Bytes{6, 7, 3, 4, 0, 0}));
    // A zero size or a null pointer on either side makes the call do nothing, so both nines must
    // survive the four calls.
    unsigned char untouched[2] = {9, 9};
    memCopy(untouched, 0, src, 10);
    memCopy(untouched, 2, nullptr, 10);
    memCopy(nullptr, 2, src, 10);
    memCopy(untouched, 2, src, 0);
    EXPECT_EQ(Bytes(untouched, untouched + 2), (Bytes{9, 9}));

    char text[] = "a-b-c";
    // Works in place and moves the terminator forward, which is why the text is a writable array
    // and not a string literal.
    removeChar(text, '-');
    EXPECT_STREQ(text, "abc");
    char only[] = "---";
    removeChar(only, '-');
    EXPECT_STREQ(only, "");
    removeChar(nullptr, '-');
}

TEST(Helpers, Cstr2Bytes)
{
    EXPECT_EQ(cstr2Bytes("%d-%s", 7, "x"), (Bytes{0x37, 0x2D, 0x78}));
    EXPECT_TRUE(cstr2Bytes("%s", "").empty());
    // With its terminator, a text of 4999 characters takes 5000 bytes, the longest accepted here.
    // One character more gives an empty vector, not a shortened text.
    std::string s4999(4999, 'q');
    std::string s5000(5000, 'q');
    EXPECT_EQ(cstr2Bytes("%s", s4999.c_str()).size(), 4999u);
    EXPECT_TRUE(cstr2Bytes("%s", s5000.c_str()).empty());
}

TEST(Helpers, FilesAndDirectories)
{
    cryptotest::TempDir tmp;
    EXPECT_EQ(pathSep(), '/');
    EXPECT_FALSE(dirExists(nullptr));
    EXPECT_FALSE(dirExists("/"));  // shorter than 2 characters
    EXPECT_TRUE(dirExists(tmp.path().c_str()));

    // The order of the steps counts: the directory is looked up before it exists, then created,
    // and the second creation must fail because the first one succeeded.
    std::string dir = tmp.file("sub");
    EXPECT_FALSE(dirExists(dir.c_str()));
    ASSERT_EQ(dirCreate(dir.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // owner only, whatever the umask allows
    EXPECT_EQ(dirCreate(dir.c_str()), -1);

    // A made-up non-null pointer, never used as a file, so that the null check shows the failed
    // open reset it. Reading has to be tried before the "w" call, which creates the file.
    FILE* f = reinterpret_cast<FILE*>(1);
    std::string file = tmp.file("sub/f.txt");
    EXPECT_EQ(fopen_s(&f, file.c_str(), "r"), ENOENT);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(fopen_s(&f, file.c_str(), "w"), 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(dirExists(file.c_str()));  // any kind of entry
    // f still holds the closed stream at this point, so the next check again proves a reset.
    EXPECT_NE(fopen_s(&f, file.c_str(), nullptr), 0);
    EXPECT_EQ(f, nullptr);
}

TEST(Helpers, ThreadIdAndDateTime)
{
    uint64_t mine = currThreadId();
    // Holds on Linux when the test runs on the main thread, where gtest runs its tests by default.
    EXPECT_EQ(mine, static_cast<uint64_t>(getpid()));  // the main thread's id is the process id
    uint64_t other = 0;
    // The join makes the write to other visible before it is compared.
    std::thread([&] { other = currThreadId(); }).join();
    EXPECT_NE(other, mine);

    char full[64];
    // Ten characters of date, a space and twelve of time with milliseconds make 23, not counting
    // the terminator.
    EXPECT_EQ(getDateTime(full, sizeof(full)), 23);
    EXPECT_TRUE(std::regex_match(full, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << full;

    // The return value is the full length even when the text is cut, as with snprintf. Eleven
    // bytes hold the date and a terminator; the fill with x makes strlen depend on that terminator
    // really being written.
    char small[11];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(getDateTime(small, sizeof(small)), 23);
    EXPECT_EQ(strlen(small), 10u);
    EXPECT_EQ(std::string(small, 10), std::string(full, 10));
    EXPECT_EQ(getDateTime(nullptr, 0), 23);
}

TEST(Helpers, FixedAnswers)
{
    EXPECT_FALSE(isDebug());
    EXPECT_FALSE(sdkMode());
    EXPECT_TRUE(MW_CommonStr::isLoggedUser());
}

TEST(CommonStr, TextConversions)
{
    Bytes b = {0x01, 0xAB};
    // The first flag puts a space after each byte, the last one included, and the second selects
    // capitals.
    EXPECT_EQ(MW_CommonStr::byte2HexStr(b, true, false), "01 ab ");
    EXPECT_EQ(MW_CommonStr::byte2HexStr(b, false, false), "01ab");
    EXPECT_EQ(MW_CommonStr::byte2HexStr(b, false, true), "01AB");
    EXPECT_EQ(MW_CommonStr::byte2HexStr({}, true, true), "");

    // The zero in the middle must survive both ways. The expected strings are built with an
    // explicit length, as a plain literal would end at that zero.
    Bytes withZero = {'a', 0, 'b'};
    EXPECT_EQ(MW_CommonStr::byte2Str(withZero), std::string("a\0b", 3));
    EXPECT_EQ(MW_CommonStr::str2Bytes(std::string("a\0b", 3)), withZero);

    EXPECT_EQ(MW_CommonStr::toLower("AbC-Z1"), "abc-z1");
    EXPECT_EQ(MW_CommonStr::tail("abcdef", 2), "ef");
    EXPECT_EQ(MW_CommonStr::tail("abcdef", 10), "abcdef");
    EXPECT_EQ(MW_CommonStr::tail("abcdef", 0), "");

    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x017C), L'b', 0};
    // Characters are cut to their low byte, so 0x017C becomes 0x7C. The literal is in two pieces
    // because a b right after \x7C would be read as another hex digit.
    EXPECT_EQ(MW_CommonStr::wchar_t2str(wide), std::string("a\x7C"
                                                           "b"));
    EXPECT_EQ(MW_CommonStr::wchar_t2str(nullptr), "");
}

// Space around the text is skipped, and malformed input gives an empty string instead of a partial
// result. Dropping trailing zero bytes to remove padding would break the AAA= case, whose two
// zeros are data.
TEST(CommonStr, DecodeBase64)
{
    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},  // padding yields no bytes
        {"YWI=", "ab"},
        {"  YWJj\n", "abc"},
        {"AAA=", std::string("\0\0", 2)},  // real zero bytes stay
        {"Y", ""},
        {"", ""},
        {"Y!==", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MW_CommonStr::decodeBase64(c.in), c.expected) << c.in;
}

namespace {

// Builds a block that isPACEprohibited lets through: a length byte, the CAN, then the SHA-1 of the
// CAN as 40 hex digits. The digits are lower case unless upperDigest is set, which makes a block
// to be refused.
Bytes canBlock(const std::string& can, bool upperDigest = false)
{
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(can.data()), can.size(), d);
    std::string digest = MW_CommonStr::byte2HexStr(Bytes(d, d + sizeof(d)), false, upperDigest);
    Bytes block;
    block.reserve(1 + can.size() + digest.size());
    // The length counts itself: 1 + 6 + 40 = 47 for a six-digit CAN. It has to fit in one byte, so
    // a CAN can have at most 214 digits, giving 255.
    block.push_back(static_cast<unsigned char>(1 + can.size() + digest.size()));
    block.insert(block.end(), can.begin(), can.end());
    block.insert(block.end(), digest.begin(), digest.end());
    return block;
}

}  // namespace

// A false result means the block is accepted. The call then narrows the caller's pointer and
// length to the CAN, still inside the same buffer, so the block must outlive p. The lengths 1 and
// 214 are the two ends of the range.
TEST(CommonStr, PaceBlockAccepted)
{
    for (std::string can : {std::string("123456"), std::string("1"), std::string(214, '7')}) {
        Bytes block = canBlock(can);
        ASSERT_EQ(block.size(), can.size() + 41);
        unsigned char* p = block.data();
        unsigned long len = block.size();
        EXPECT_FALSE(MW_CommonStr::isPACEprohibited(p, len));
        EXPECT_EQ(p, block.data() + 1);
        EXPECT_EQ(len, can.size());
        EXPECT_EQ(std::string(p, p + len), can);
    }
}

// The first five cases each spoil one thing in a good block, and the other two are too short to
// hold a CAN. A refusal must leave the pointer and length as they were.
TEST(CommonStr, PaceBlockRejected)
{
    Bytes good = canBlock("123456");
    Bytes wrongLength = good;
    wrongLength[0] = 46;
    Bytes upper = canBlock("123456", true);
    Bytes badDigit = good;
    badDigit.back() ^= 0x01;
    Bytes badCan = good;
    // Index 0 is the length byte, so index 3 is the third digit: the CAN becomes 120456 while the
    // digest still belongs to 123456.
    badCan[3] = '0';
    Bytes tooShort(41, '0');
    tooShort[0] = 41;
    Bytes one = {1};

    struct Case {
        const char* name;
        Bytes block;
        // Kept apart from the block's size so that a case can pass a wrong one: 48 for a block of
        // 47 bytes, which its first byte contradicts.
        unsigned long len;
    } cases[] = {
        {"length byte differs", wrongLength, 47},
        {"length argument differs", good, 48},
        {"digest in capitals", upper, 47},
        {"digest changed", badDigit, 47},
        {"CAN changed", badCan, 47},
        {"41 bytes", tooShort, 41},
        {"one byte", one, 1},
    };
    for (Case& c : cases) {
        unsigned char* p = c.block.data();
        unsigned long len = c.len;
        EXPECT_TRUE(MW_CommonStr::isPACEprohibited(p, len)) << c.name;
        EXPECT_EQ(p, c.block.data()) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
    unsigned char* none = nullptr;
    unsigned long zero = 0;
    EXPECT_TRUE(MW_CommonStr::isPACEprohibited(none, zero));
}
