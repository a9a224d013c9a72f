/*
 * Pins down the exact behaviour of two byte containers, SecureVector and MW_Bytes, and of free
 * helpers that write BER lengths and hex digits and wipe a vector. Besides contents, the tests
 * look at capacity, array addresses and bytes beyond the current size, because exact growth, reuse
 * of the array and wiping can't be seen from the contents alone. Small helpers copy the containers
 * into standard types for comparison. Many cases are tables of counts or positions that include
 * zero, negative and oversized values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Data/bytes.h"
#include "core_support.h"

namespace {

::testing::Environment* const g_root =
    ::testing::AddGlobalTestEnvironment(new core_test::PrivateRoot("kelvanor-bytes"));

typedef SecureVector<unsigned char> SV;

// Copies exactly size() elements, so spare capacity never enters a comparison, and gtest can print
// both sides.
std::vector<unsigned char> raw(const SV& v)
{
    return std::vector<unsigned char>(v.begin(), v.end());
}
std::vector<unsigned char> raw(const MW_Bytes& b)
{
    return std::vector<unsigned char>(b.begin(), b.end());
}
std::string str(const MW_Bytes& b)
{
    return std::string(b.begin(), b.end());
}
MW_Bytes text(const char* s)
{
    // The length comes from strlen, so text with an embedded zero has to be built with append and
    // an explicit count.
    return MW_Bytes(std::strlen(s), s);
}

TEST(SecureVector, DefaultAndClearedStates)
{
    SV v;
    EXPECT_EQ(v.size(), 0u);
    // An empty vector still owns one zeroed element, which makes data()[0] readable. After clear()
    // the capacity reads 0, but data()[0] must stay readable.
    EXPECT_EQ(v.capacity(), 1u);
    EXPECT_EQ(v.data()[0], 0);
    v.push_back(7);
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data()[0], 0);
    v.push_back(9);  // the next growth allocates exactly one element
    EXPECT_EQ(v.capacity(), 1u);
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{9}));
}

TEST(SecureVector, GrowsExactly)
{
    unsigned char src[] = {1, 2, 3};
    SV v(src, src + 3);
    EXPECT_EQ(v.capacity(), 3u);
    // Growth adds just the room needed, so a push onto a full vector reallocates and earlier
    // data() pointers become stale.
    v.push_back(4);
    EXPECT_EQ(v.capacity(), 4u);
    v.push_back(5);
    EXPECT_EQ(v.capacity(), 5u);
    SV empty(src, src);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 1u);
}

TEST(SecureVector, ResizeWipesCutTailAndReusesArray)
{
    SV v{1, 2, 3, 4};
    // Kept to show that shrinking and growing back within the capacity of 4 stays in the same
    // array.
    const unsigned char* before = v.data();
    v.resize(2);
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(v.capacity(), 4u);
    // Indexes 2 and 3 are past the size but inside the capacity, so the cut bytes can be inspected
    // in place.
    EXPECT_EQ(v.data()[2], 0);
    EXPECT_EQ(v.data()[3], 0);
    v.resize(4);
    EXPECT_EQ(v.data(), before);  // no reallocation
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{1, 2, 0, 0}));
    // Six exceeds the capacity of 4, so a new array is needed; the added elements must read as
    // zero.
    v.resize(6);
    EXPECT_EQ(v.capacity(), 6u);
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{1, 2, 0, 0, 0, 0}));
}

TEST(SecureVector, AppendByValueWithCount)
{
    // A count of 0 means the whole source, and a count above its size is clamped to it.
    struct Case {
        unsigned long count;
        std::vector<unsigned char> expected;
    } cases[] = {
        {2, {0x0A, 0x0B}},
        {3, {0x0A, 0x0B, 0x0C}},
        {0, {0x0A, 0x0B, 0x0C}},
        {5, {0x0A, 0x0B, 0x0C}},
    };
    for (const Case& c : cases) {
        SV v;
        SV src{0x0A, 0x0B, 0x0C};
        v.append(src, c.count);
        EXPECT_EQ(raw(v), c.expected) << "count " << c.count;
        EXPECT_EQ(raw(src), (std::vector<unsigned char>{0x0A, 0x0B, 0x0C})) << "source untouched";
    }
}

TEST(SecureVector, SelfAppendDoublesAndCopiesAreDeep)
{
    SV v{1, 2};
    // Source and destination are the same object, so its elements must still be readable while the
    // array grows, and the original size of 2 has to bound the copy.
    v.append(v);
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{1, 2, 1, 2}));
    v.push_back(v[0]);  // element of itself while growing
    EXPECT_EQ(raw(v), (std::vector<unsigned char>{1, 2, 1, 2, 1}));

    SV spare{1, 2, 3, 4};
    // Leaves two elements in an array of four. The copy takes over the size but not the spare
    // room, so its next push grows it from 2 to 3.
    spare.resize(2);
    SV copy(spare);
    EXPECT_EQ(copy.capacity(), 2u);
    EXPECT_NE(copy.data(), spare.data());
    copy.push_back(9);
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(raw(spare), (std::vector<unsigned char>{1, 2}));

    SV moved(std::move(copy));  // a move copies; the source keeps its contents
    EXPECT_EQ(raw(copy), (std::vector<unsigned char>{1, 2, 9}));
    EXPECT_EQ(raw(moved), raw(copy));

    // Self-assignment must not release or wipe the array before reading from it.
    SV& alias = copy;
    copy = alias;
    EXPECT_EQ(raw(copy), (std::vector<unsigned char>{1, 2, 9}));
    copy = spare;
    EXPECT_EQ(raw(copy), (std::vector<unsigned char>{1, 2}));
}

TEST(MW_Bytes, Formatting)
{
    EXPECT_EQ(raw(MW_Bytes("%d-%s", 7, "x")), (std::vector<unsigned char>{0x37, 0x2D, 0x78}));
    // The cast selects the format-string constructor; a null format gives an empty object.
    EXPECT_EQ(MW_Bytes(static_cast<const char*>(nullptr)).length(), 0);
    std::string big(6000, 'q');
    MW_Bytes cut("%s", big.c_str());
    // Formatted output is cut at 4999 characters. The limit applies to each call, not to the
    // total, so appendf further down can add another 4999 to the five already there.
    EXPECT_EQ(cut.length(), 4999);
    MW_Bytes appended = text("ab");
    appended.appendf("%03d", 5);
    EXPECT_EQ(str(appended), "ab005");
    appended.appendf("%s", big.c_str());
    EXPECT_EQ(appended.length(), 5 + 4999);
    // A percent sign in an argument is never read as a format.
    EXPECT_EQ(str(MW_Bytes("%s", "100%d")), "100%d");
}

TEST(MW_Bytes, VectorAppendCounts)
{
    std::vector<char> vc{'a', 'b', 'c'};
    std::vector<unsigned char> vu{1, 2, 3};
    SecureVector<char> sc;
    for (char c : vc) sc.push_back(c);
    SV su{1, 2, 3};
    struct Case {
        // Zero again stands for the whole source. The std::vector<unsigned char> overload ignores
        // the count, which is why its column stays at 3 even for a count of 2.
        unsigned long count;
        size_t charVector, ucharVector, secureChar, secureUchar;
    } cases[] = {
        {0, 3, 3, 3, 3},
        {2, 2, 3, 2, 2},
        {3, 3, 3, 3, 3},
        // Counts beyond the source are clamped: nothing past the source is read.
        {10, 3, 3, 3, 3},
    };
    for (const Case& c : cases) {
        MW_Bytes a, b, d, e;
        a.append(vc, c.count);
        b.append(vu, c.count);
        d.append(sc, c.count);
        e.append(su, c.count);
        EXPECT_EQ(static_cast<size_t>(a.length()), c.charVector) << c.count;
        EXPECT_EQ(static_cast<size_t>(b.length()), c.ucharVector) << c.count;
        EXPECT_EQ(static_cast<size_t>(d.length()), c.secureChar) << c.count;
        EXPECT_EQ(static_cast<size_t>(e.length()), c.secureUchar) << c.count;
        // The constructors with a count must follow the same rule as append.
        EXPECT_EQ(MW_Bytes(sc, c.count).length(), d.length());
        EXPECT_EQ(MW_Bytes(vc, c.count).length(), a.length());
    }
    MW_Bytes withZero;
    // The explicit length carries the copy past the inner zero byte.
    withZero.append("a\0b", 3);
    EXPECT_EQ(raw(withZero), (std::vector<unsigned char>{'a', 0, 'b'}));
    MW_Bytes self = text("xy");
    self.append(self);
    EXPECT_EQ(str(self), "xyxy");
}

TEST(MW_Bytes, Find)
{
    // An empty needle gives -1, unlike std::string::find, which would return 0. In "xaab" the
    // attempt at index 1 fails on its second character, and the search must resume at index 2 to
    // find the match.
    struct Case {
        const char* hay;
        const char* needle;
        int expected;
    } cases[] = {
        {"xaab", "ab", 2}, {"ab", "b", 1}, {"ab", "abc", -1}, {"ab", "", -1}, {"", "a", -1}, {"abab", "ba", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.hay).find(c.needle), c.expected) << c.hay << " / " << c.needle;
    EXPECT_EQ(text("abcb").find_last_of('b'), 3);
    EXPECT_EQ(text("abc").find_last_of('z'), -1);
}

TEST(MW_Bytes, SubstrAndSubTo)
{
    MW_Bytes hello = text("hello");
    // A negative length means up to the end, while a negative position or one past the end gives
    // an empty result. The huge length in the last row would overflow if it were added to the
    // position, so it has to be clamped against what remains.
    struct Case {
        long long pos, len;
        const char* expected;
    } cases[] = {
        {1, -1, "ello"}, {3, 10, "lo"}, {5, 2, ""},      {-1, 2, ""},
        {0, 0, ""},      {6, 1, ""},    {0, 5, "hello"}, {2, 0x7fffffffffffffffLL, "llo"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(hello.substr(c.pos, c.len)), c.expected) << c.pos << "," << c.len;
    // The second argument is an end position, not a length: from 1 up to but excluding 3 is "el".
    EXPECT_EQ(str(hello.subTo(1, 3)), "el");
    EXPECT_EQ(str(hello.subTo(3, 1)), "lo");  // a negative length runs to the end
    EXPECT_EQ(MW_Bytes().substr(0, 1).length(), 0);
}

TEST(MW_Bytes, RstripRemoveCharAndRenderings)
{
    // Spaces, CR and LF are stripped from the end, but a tab stays.
    EXPECT_EQ(raw(MW_Bytes({0x61, 0x62, 0x20, 0x0D, 0x0A}).rstrip()), (std::vector<unsigned char>{0x61, 0x62}));
    EXPECT_EQ(raw(MW_Bytes({0x61, 0x62, 0x09}).rstrip()), (std::vector<unsigned char>{0x61, 0x62, 0x09}));
    EXPECT_EQ(MW_Bytes({0x20, 0x20}).rstrip().length(), 0);
    EXPECT_EQ(str(text("a-b-c").removeChar('-')), "abc");

    MW_Bytes hexIn({0x0A, 0xFF});
    // The first flag adds a space after each byte, the last one included; the second selects
    // uppercase digits.
    EXPECT_EQ(str(hexIn.toHex(true, true)), "0A FF ");
    EXPECT_EQ(str(hexIn.toHex(false, false)), "0aff");
    EXPECT_EQ(str(hexIn.toHex(true, false)), "0a ff ");
    EXPECT_EQ(MW_Bytes().toHex(true, true).length(), 0);
    // Bytes outside the printable ASCII range become a dot (0x2E); 0x7E is the last one kept.
    EXPECT_EQ(raw(MW_Bytes({0x41, 0x00, 0x7E, 0x7F, 0x80}).toPlainText()),
              (std::vector<unsigned char>{0x41, 0x2E, 0x7E, 0x2E, 0x2E}));
}

TEST(MW_Bytes, CStrCache)
{
    MW_Bytes b = text("ab");
    const char* first = b.c_str();
    EXPECT_STREQ(first, "ab");
    // With no change in between, the same pointer comes back. A change such as push_back means the
    // text has to be fetched again, as done below.
    EXPECT_EQ(b.c_str(), first);
    b.push_back('c');
    const char* rebuilt = b.c_str();
    EXPECT_STREQ(rebuilt, "abc");
    EXPECT_EQ(rebuilt[3], '\0');
    MW_Bytes inner;
    inner.append("x\0y", 3);
    // All three bytes are stored, but a C string reader stops at the inner zero.
    EXPECT_STREQ(inner.c_str(), "x");
    EXPECT_STREQ(MW_Bytes().c_str(), "");
    // A copy carries its own cache.
    MW_Bytes copy(b);
    EXPECT_NE(copy.c_str(), b.c_str());
    EXPECT_STREQ(copy.c_str(), "abc");
}

TEST(MW_Bytes, PopBackFill0ClearAndCopies)
{
    MW_Bytes b = text("abc");
    b.pop_back();
    EXPECT_EQ(str(b), "ab");
    EXPECT_EQ(b.begin()[2], 0);  // the removed byte is wiped in the array
    MW_Bytes empty;
    // On an empty object this must leave the length at 0 instead of wrapping below it.
    empty.pop_back();
    EXPECT_EQ(empty.length(), 0);

    MW_Bytes z = text("abc");
    z.fill0();
    // Zeroing overwrites the bytes but keeps the length, unlike clear().
    EXPECT_EQ(z.length(), 3);
    EXPECT_EQ(raw(z), (std::vector<unsigned char>{0, 0, 0}));

    MW_Bytes a = text("keep");
    MW_Bytes other = a;
    other.at(0) = 'p';
    EXPECT_EQ(str(a), "keep");
    EXPECT_EQ(str(other), "peep");
    MW_Bytes& aliasA = a;
    a = aliasA;
    EXPECT_EQ(str(a), "keep");
    EXPECT_TRUE(a == text("keep"));
    EXPECT_FALSE(a == text("kee"));
    a.clear();
    EXPECT_EQ(a.length(), 0);
    // The text cached before clear() must not be returned any more.
    EXPECT_STREQ(a.c_str(), "");

    MW_Bytes fromVec(std::vector<unsigned char>{1, 2, 3}, 1);  // the count is not used
    EXPECT_EQ(fromVec.length(), 3);
    EXPECT_EQ(fromVec.dataVector(), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(raw(fromVec.data()), (std::vector<unsigned char>{1, 2, 3}));
    // Only the first two of the three bytes are taken, since the length argument decides.
    MW_Bytes sized(2, reinterpret_cast<const unsigned char*>("\x01\x02\x03"));
    EXPECT_EQ(raw(sized), (std::vector<unsigned char>{1, 2}));
    MW_Bytes resized = text("ab");
    resized.resize(4);
    EXPECT_EQ(raw(resized), (std::vector<unsigned char>{'a', 'b', 0, 0}));
}

}  // namespace

TEST(ByteHelpers, BerLengthAndHexDigits)
{
    struct Case {
        // Up to 0x7F the length is its own single byte. Above that, the first byte is 0x80 plus
        // the number of bytes that follow, most significant first: 0x100 gives 82 01 00.
        unsigned long long n;
        std::vector<unsigned char> octets;
    } cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x80}},
        {0xFF, {0x81, 0xFF}},
        {0x100, {0x82, 0x01, 0x00}},
        {0xFFFF, {0x82, 0xFF, 0xFF}},
        {0x10000, {0x83, 0x01, 0x00, 0x00}},
        {0x0123456789ABCDEFULL, {0x88, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // Nine bytes cover the longest case, one count byte plus eight for a 64-bit length.
        unsigned char out[9];
        const size_t n = mwBerLength(c.n, out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.octets);
    }

    const unsigned char bytes[] = {0x00, 0x9F, 0xA0};
    // Three bytes with a space after each fill all nine places and leave no room for a terminating
    // zero, so the string is built from the returned count.
    char text[9];
    EXPECT_EQ(std::string(text, mwHexDigits(bytes, 3, false, true, text)), "009FA0");
    EXPECT_EQ(std::string(text, mwHexDigits(bytes, 3, true, false, text)), "00 9f a0 ");
    EXPECT_EQ(mwHexDigits(bytes, 0, true, true, text), 0u);

    std::vector<unsigned char> secret = {1, 2, 3};
    mwWipe(secret);
    // The helper also empties the vector, so only its size can be checked here.
    EXPECT_TRUE(secret.empty());
}
