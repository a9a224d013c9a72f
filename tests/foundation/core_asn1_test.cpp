/*
 * Checks an ASN.1 parser and encoder against the openssl command-line tool and against hand-worked
 * byte strings. For the first kind, openssl writes DER files below a private directory, and both
 * its asn1parse listing and the tree from deserialize are reduced to flat lists of Line records
 * that must match one by one. The tree is then serialized and must give back the original bytes.
 * The other tests use fixed tables for odd and malformed encodings and for the length helpers, and
 * build, search and edit small trees. The boolean passed to deserialize selects one of two
 * parsers, which agree on well-formed DER but not on every edge case.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asn1.h"
#include "core_support.h"
#include "testkit.h"

namespace {

// gtest owns the environment from here on, so it must not be deleted. AddGlobalTestEnvironment
// returns the base pointer, and the cast restores the type that has the root path. Test bodies
// read root only after gtest has run the environment's SetUp.
core_test::PrivateRoot* const g_root = static_cast<core_test::PrivateRoot*>(
    ::testing::AddGlobalTestEnvironment(new core_test::PrivateRoot("kelvanor-asn1")));

typedef MW_ASN1::item Item;

bytes hex(const std::string& text)
{
    return core_test::fromHex<bytes>(text);
}
std::string hexOf(const bytes& b)
{
    return core_test::toHex(b);
}

// Returns standard output only. The result of testkit::run is dropped, so a failing command shows
// up as empty or short output and callers must check for that. The redirect is glued to the end of
// the text and would cover just the last command of a chain.
std::string run(const std::string& command)
{
    std::string out;
    testkit::run(command + " 2>/dev/null", &out);
    return out;
}

// A file that can't be opened gives an empty result rather than an error.
bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One element as `openssl asn1parse -i` prints it.
struct Line {
    // Offset counts from the start of the file, header is the size of tag plus length bytes, and
    // length covers the content alone. The next sibling therefore starts at offset + header +
    // length.
    size_t offset, depth, header, length;
    bool constructed;
    std::string name;
    bool operator==(const Line& o) const
    {
        return offset == o.offset && depth == o.depth && header == o.header && length == o.length &&
               constructed == o.constructed && name == o.name;
    }
};

// gtest picks this up to print both records when a comparison fails; without it the message would
// be a raw byte dump.
std::ostream& operator<<(std::ostream& os, const Line& l)
{
    return os << l.offset << ":d=" << l.depth << " hl=" << l.header << " l=" << l.length
              << (l.constructed ? " cons " : " prim ") << l.name;
}

std::vector<Line> opensslStructure(const std::string& derPath)
{
    std::vector<Line> lines;
    std::istringstream in(run("openssl asn1parse -inform DER -i -in '" + derPath + "'"));
    // Groups 1 to 4 are the numbers, 5 is the form and 6 the name. Group 6 is lazy so that it
    // stops before the first colon: "2:d=1  hl=2 l=   1 prim:  INTEGER  :05" yields 2, 1, 2, 1,
    // prim and INTEGER, with the value left to group 7.
    std::regex re(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s*(.*?)\s*(:.*)?$)");
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        // Output that doesn't describe an element is skipped, so the size of the result is an
        // element count.
        if (!std::regex_match(text, m, re)) continue;
        std::string name = m[6];
        // For binary octet strings openssl puts this marker between the name and the colon, so it
        // lands in group 6 and has to be cut off, along with the padding before it.
        size_t dump = name.find("[HEX DUMP]");
        if (dump != std::string::npos) name.erase(dump);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        lines.push_back(
            Line{std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5] == "cons", name});
    }
    return lines;
}

// The name openssl gives a tag, derived from the tag bytes by the X.690 rules.
std::string tagName(const bytes& tag)
{
    // The low five bits hold the tag number unless all are set, which means that the number
    // follows in the next bytes.
    unsigned number = tag[0] & 0x1F;
    if (number == 0x1F) {
        number = 0;
        // Each following byte adds seven bits; its top bit only signals continuation. For 7F 49
        // this gives 0x49 = 73, printed as "appl [ 73 ]".
        for (size_t i = 1; i < tag.size(); ++i) number = (number << 7) | (tag[i] & 0x7F);
    }
    // The top two bits are the class. Class 0, universal, falls through to the name table.
    switch (tag[0] >> 6) {
        case 1: return "appl [ " + std::to_string(number) + " ]";
        case 2: return "cont [ " + std::to_string(number) + " ]";
        case 3: return "priv [ " + std::to_string(number) + " ]";
        default: break;
    }
    // Indexed by universal tag number, so the empty strings must stay to keep later names in
    // place: SEQUENCE has to sit at 16 and GENERALIZEDTIME at 24.
    static const char* names[] = {"EOC",        "BOOLEAN",  "INTEGER",    "BIT STRING", "OCTET STRING",
                                  "NULL",       "OBJECT",   "",           "",           "",
                                  "ENUMERATED", "",         "UTF8STRING", "",           "",
                                  "",           "SEQUENCE", "SET",        "",           "PRINTABLESTRING",
                                  "T61STRING",  "",         "IA5STRING",  "UTCTIME",    "GENERALIZEDTIME"};
    return number < sizeof(names) / sizeof(names[0]) ? names[number] : "?";
}

// Flattens a parsed tree in document order, computing offsets from the sizes.
void flatten(const std::vector<Item>& items, size_t offset, std::vector<Line>& out)
{
    for (const Item& it : items) {
        // The header size is recomputed from the shortest length encoding, not taken from the
        // input, so offsets come out right only for DER, where lengths are minimal and definite.
        size_t header = it.tag.size() + MW_ASN1::getLength2Byte(it.value.size()).size();
        out.push_back(Line{offset, it.depth, header, it.value.size(), !it.primitive, tagName(it.tag)});
        // Children start right after the parent's header. In 30 03 02 01 05 at offset 0 the
        // INTEGER is at 2, and a sibling of the SEQUENCE would be at 5.
        flatten(it.children, offset + header, out);
        offset += header + it.value.size();
    }
}

// A failed ASSERT leaves just this function, so the calling test still goes on to its next file.
void checkAgainstOpenssl(const std::string& derPath)
{
    bytes der = readFile(derPath);
    ASSERT_FALSE(der.empty()) << derPath;
    std::vector<Line> expected = opensslStructure(derPath);
    // Guards against an openssl failure that run() has hidden, and against input too small to
    // prove anything.
    ASSERT_GT(expected.size(), 3u) << derPath;
    for (bool fast : {true, false}) {
        std::vector<Item> items;
        ASSERT_EQ(MW_ASN1::deserialize(items, der, fast), 0) << derPath << " fast=" << fast;
        std::vector<Line> ours;
        flatten(items, 0, ours);
        // The sizes must be equal before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(ours.size(), expected.size()) << derPath << " fast=" << fast;
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << derPath << " element " << i;
        // Byte equality can be demanded because the input is DER, which allows one encoding per
        // value.
        EXPECT_EQ(MW_ASN1::serialize(items), der) << derPath << " round trip";
    }
}

TEST(MW_ASN1, StructureMatchesOpensslForCertificatesAndKeys)
{
    std::string key = g_root->root + "/ec.key", cert = g_root->root + "/ec.der", rsa = g_root->root + "/rsa.der",
                pkey = g_root->root + "/ec.pkcs8.der";
    // The stages are joined with &&, so the exit status tells whether all of them succeeded. The
    // key is first written as PEM and serves only as input for the PKCS#8 conversion.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key +
        "' -outform DER -out '" + cert +
        "' -subj '/C=PL/O=Kelvanor Test/CN=Card Holder' -days 30 "
        "-addext 'subjectAltName=email:holder@example.org' -addext 'keyUsage=critical,digitalSignature' 2>/dev/null"
        " && openssl pkcs8 -topk8 -nocrypt -in '" +
        key + "' -outform DER -out '" + pkey +
        "'"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER -out '" +
        rsa + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    checkAgainstOpenssl(cert);
    checkAgainstOpenssl(pkey);
    checkAgainstOpenssl(rsa);
}

TEST(MW_ASN1, StructureMatchesOpensslForTaggedData)
{
    std::string conf = g_root->root + "/tagged.cnf", der = g_root->root + "/tagged.der";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it. The suffixes C, A and P choose context, application and
    // private class. The hex strings force long-form lengths: 600 digits are 300 bytes (82 01 2C),
    // and 260 digits are 130 bytes (81 82).
    std::ofstream(conf) << "asn1=SEQUENCE:top\n"
                           "[top]\n"
                           "a=INTEGER:5\n"
                           "b=EXPLICIT:0C,OCTETSTRING:abc\n"
                           "c=IMPLICIT:73A,SEQUENCE:inner\n"  // 7F 49: a public-key template
                           "d=SET:s\n"
                           "e=IMPLICIT:32A,PRINTABLESTRING:Name\n"  // 5F 20
                           "f=EXPLICIT:12C,SEQUENCE:empty\n"
                           "g=FORMAT:HEX,OCTETSTRING:" +
                               std::string(600, 'A') +
                               "\n"
                               "h=IMPLICIT:1P,BITSTRING:x\n"
                               "[inner]\n"
                               "x=IMPLICIT:1C,FORMAT:HEX,OCTETSTRING:" +
                               std::string(260, '0') +
                               "\n"
                               "y=NULL\n"
                               "[s]\n"
                               "p=BOOLEAN:TRUE\n"
                               "q=UTF8String:zolw\n"
                               "[empty]\n";
    ASSERT_EQ(std::system(("openssl asn1parse -genconf '" + conf + "' -out '" + der + "' >/dev/null").c_str()), 0);
    checkAgainstOpenssl(der);
}

TEST(MW_ASN1, ParserEdgeCases)
{
    // A 00 00 pair ends the parse with success and drops what follows, even when it sits inside a
    // definite-length SEQUENCE. Other rows fix where a tag ends: 1F stands alone, 9F 81 is a
    // two-byte tag although 81 has its top bit set, and 7F as second byte pulls in a third.
    struct Case {
        const char* in;
        int fast, ex;           // results of the two parsers
        const char* fastShape;  // tags of the trees, children in brackets
        const char* exShape;
    } cases[] = {
        {"", 0, 0, "", ""},
        {"02 01 05 00 00 04 01 AA", 0, 0, "02", "02"},
        {"30 05 02 01 05 00 00 04 01 AA", 0, 0, "30[02]", "30[02]"},
        {"30 00 02 01 05", 0, 0, "30 02", "30 02"},
        {"30 03 02 01 05", 0, 0, "30[02]", "30[02]"},
        {"30 80 02 01 05 00 00", 0, 0, "30[02]", "30[02]"},
        {"04 80 AA 00 00", -1, -2, "", ""},
        {"9F 81 05 AA BB CC DD EE", 0, 0, "9F81", "9F81"},
        {"1F 01 AA", 0, 0, "1F", "1F"},
        {"5F 7F 01 01 AA", 0, 0, "5F7F01", "5F7F01"},
        {"04 82 00 05 01 02 03 04 05", 0, 0, "04", "04"},
        {"04 81 00", -1, 0, "", "04"},
        {"04 81 00 02 01 05", 0, 0, "04 02", "04 02"},
        {"30 02 04 05 01 02 03 04 05 02 01 05", 0, -1, "30[04 02]", ""},
        {"30 02 04 05 01 02 03 04 05", 0, -1, "30[04]", ""},
    };
    // A std::function, because the lambda calls itself through the captured variable.
    std::function<std::string(const std::vector<Item>&)> shape = [&](const std::vector<Item>& items) {
        std::string out;
        for (const Item& it : items) {
            if (!out.empty()) out += " ";
            for (unsigned char b : it.tag) {
                char buf[3];
                std::snprintf(buf, sizeof(buf), "%02X", b);
                out += buf;
            }
            if (!it.children.empty()) out += "[" + shape(it.children) + "]";
        }
        return out;
    };
    // The parsers part ways in two situations. When a child outruns its parent, as in 30 02 04 05
    // ..., the fast one accepts it and the other returns -1. When 04 81 00 ends the input, the
    // fast one fails and the other accepts an empty value.
    for (const Case& c : cases) {
        std::vector<Item> fast, ex;
        EXPECT_EQ(MW_ASN1::deserialize(fast, hex(c.in), true), c.fast) << c.in;
        EXPECT_EQ(MW_ASN1::deserialize(ex, hex(c.in), false), c.ex) << c.in;
        // Shapes are compared only after success, since a failed parse may leave some trees
        // behind.
        if (c.fast == 0) {
            EXPECT_EQ(shape(fast), c.fastShape) << c.in;
        }
        if (c.ex == 0) {
            EXPECT_EQ(shape(ex), c.exShape) << c.in;
        }
    }

    std::vector<Item> items;
    ASSERT_EQ(MW_ASN1::deserialize(items, hex("30 03 02 01 05"), true), 0);
    EXPECT_EQ(hexOf(items[0].value), "02 01 05");
    EXPECT_FALSE(items[0].primitive);
    EXPECT_TRUE(items[0].children[0].primitive);
    EXPECT_EQ(items[0].children[0].depth, 1u);
    // The parsers number children differently: the fast one gives this first child index 0, the
    // other gives it 1. Depth is the same in both.
    EXPECT_EQ(items[0].children[0].index, 0u);
    ASSERT_EQ(MW_ASN1::deserialize(items, hex("30 03 02 01 05"), false), 0);
    EXPECT_EQ(items[0].children[0].index, 1u);
    EXPECT_EQ(items[0].children[0].depth, 1u);
    // The vector still holds the previous tree, so this also shows that deserialize replaces old
    // content: a leftover SEQUENCE in front would have three value bytes, not five.
    ASSERT_EQ(MW_ASN1::deserialize(items, hex("9F 81 05 AA BB CC DD EE"), true), 0);
    EXPECT_EQ(items[0].value.size(), 5u);
}

// Malformed input: a clear error code from both parsers, and no read past the buffer
// (the sanitizers would stop the test).
TEST(MW_ASN1, MalformedInput)
{
    std::string deep;
    // No level is closed by 00 00, so the data ends with all hundred still open.
    for (int i = 0; i < 100; ++i) deep += "30 80 ";
    std::string deepDefinite;
    for (int i = 0; i < 100; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "30 %02X ", 2 * (99 - i));
        deepDefinite += buf;
    }
    // The two lengths made of FF bytes matter for bounds checks: adding such a length to a
    // position can wrap to a small number in 32 or 64 bits, so it has to be compared with the
    // bytes that remain.
    const std::string cases[] = {
        "9F",                                   // data ends inside the tag
        "5F 7F",                                // likewise, three-byte tag cut
        "02",                                   // no length byte
        "02 05 01 02",                          // content runs past the end
        "02 82 01",                             // long-form length bytes cut
        "02 89 01 02 03 04 05 06 07 08 09 00",  // nine significant length bytes
        "04 80 00",                             // indefinite primitive
        "30 84 FF FF FF FF 02 01 05",           // huge constructed length
        "30 88 FF FF FF FF FF FF FF FF 00",
        "FF",
        "02 01 05 FF",  // trailing garbage after a valid element
        deep,           // nesting deeper than any card structure
        deepDefinite,
    };
    for (const std::string& c : cases) {
        std::vector<Item> items;
        // Only a nonzero result is required, because the parsers may report different codes for
        // the same input, such as -1 and -2 for an indefinite primitive.
        EXPECT_NE(MW_ASN1::deserialize(items, hex(c), true), 0) << c.substr(0, 40);
        EXPECT_NE(MW_ASN1::deserialize(items, hex(c), false), 0) << c.substr(0, 40);
    }
    // A failed parse keeps the trees read before the fault.
    std::vector<Item> items;
    // The second element announces five content bytes but has one, so it is left out.
    EXPECT_EQ(MW_ASN1::deserialize(items, hex("02 01 05 04 05 01"), true), -1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(hexOf(items[0].tag), "02");
}

TEST(MW_ASN1, LengthHelpers)
{
    // Values sit on both sides of each change in width: 127 is the last one-byte form, 128 needs
    // 81, 256 needs 82, and 16777216 = 0x01000000 takes four length bytes.
    struct Enc {
        uint64_t n;
        const char* expected;
    } enc[] = {{0, "00"},
               {127, "7F"},
               {128, "81 80"},
               {255, "81 FF"},
               {256, "82 01 00"},
               {65535, "82 FF FF"},
               {16777216, "84 01 00 00 00"}};
    for (const Enc& e : enc) EXPECT_EQ(hexOf(MW_ASN1::getLength2Byte(e.n)), e.expected) << e.n;
    // This overload encodes the size of the buffer, not its content: 300 = 0x012C.
    EXPECT_EQ(hexOf(MW_ASN1::getLength2Byte(bytes(300))), "82 01 2C");

    // With multi false the input is a BER length field, so 05 06 is 5 and the rest is ignored.
    // With multi true all bytes form one big-endian number: 5 * 256 + 6 = 1286, and of five bytes
    // only the last four count. Empty, indefinite and cut fields give 0.
    struct Dec {
        const char* in;
        bool multi;
        int expected;
    } dec[] = {{"82 01 00", false, 256},
               {"83 01 00 00", false, 65536},
               {"05 06", false, 5},
               {"05 06", true, 1286},
               {"80", false, 0},
               {"85 01 02", false, 0},
               {"", true, 0},
               {"7F", true, 127},
               {"81 FF", false, 255},
               {"01 02 03 04 05", true, 0x02030405}};
    for (const Dec& d : dec) EXPECT_EQ(MW_ASN1::getLength(hex(d.in), d.multi), d.expected) << d.in;
}

TEST(MW_ASN1, BuildSearchAndModify)
{
    Item seq, num;
    ASSERT_EQ(MW_ASN1::createTag(seq, hex("30"), bytes(), false), 0);
    ASSERT_EQ(MW_ASN1::createTag(num, hex("02"), hex("05"), true), 0);
    ASSERT_EQ(MW_ASN1::addChild(seq, num), 0);
    EXPECT_EQ(num.depth, 1u);  // the caller's node grows too
    EXPECT_EQ(hexOf(MW_ASN1::serialize(seq)), "30 03 02 01 05");

    // An empty tag must be refused with -3 before the node is touched, so a filled copy is used to
    // show that its old content survives.
    Item unchanged = seq;
    EXPECT_EQ(MW_ASN1::createTag(unchanged, bytes(), hex("01"), true), -3);
    EXPECT_EQ(hexOf(MW_ASN1::serialize(unchanged)), "30 03 02 01 05");

    Item special;
    ASSERT_EQ(MW_ASN1::createTag(special, hex("5F 1F"), bytes(), false), 0);
    // The call passed false for primitive, yet the node is primitive, in line with the clear 0x20
    // bit of 5F.
    EXPECT_TRUE(special.primitive);

    Item empty;
    // A node without a tag can't be added, and it serializes to nothing even when it has a value.
    EXPECT_EQ(MW_ASN1::addChild(seq, empty), -3);
    EXPECT_TRUE(MW_ASN1::serialize(empty).empty());
    Item tagless;
    tagless.primitive = true;
    tagless.value = hex("01");
    EXPECT_TRUE(MW_ASN1::serialize(tagless).empty());

    Item prim, child;
    MW_ASN1::createTag(prim, hex("04"), hex("AA BB"), true);
    MW_ASN1::createTag(child, hex("02"), hex("01"), true);
    // Once a primitive node has been given a child, its encoding holds neither the old AA BB nor
    // the child.
    MW_ASN1::addChild(prim, child);
    EXPECT_EQ(hexOf(MW_ASN1::serialize(prim)), "04 00");

    // Nested build with a list of children and a long value.
    Item outer, a, b;
    MW_ASN1::createTag(outer, hex("70"), bytes(), false);
    MW_ASN1::createTag(a, hex("7F 49"), bytes(), false);
    MW_ASN1::createTag(b, hex("81"), bytes(200, 0x11), true);
    MW_ASN1::addChild(a, b);
    // The list copies a, so b must already have been added to it.
    std::vector<Item> list{a, a};
    ASSERT_EQ(MW_ASN1::addChild(outer, list), 0);
    bytes encoded = MW_ASN1::serialize(outer);
    // Sizes from the inside out: b is 3 + 200 = 203 (CB), a is 4 + 203 = 207, and two of them make
    // 414 = 0x019E.
    EXPECT_EQ(hexOf(bytes(encoded.begin(), encoded.begin() + 9)), "70 82 01 9E 7F 49 81 CB 81");
    std::vector<Item> reparsed;
    ASSERT_EQ(MW_ASN1::deserialize(reparsed, encoded, true), 0);
    std::vector<Item> found;
    // A path is the tags from the root down, run together. It matches in both 7F 49 branches,
    // hence two hits.
    MW_ASN1::getData(reparsed, hex("70 7F 49 81"), found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].value, bytes(200, 0x11));

    // Searching and changing.
    std::vector<Item> trees;
    ASSERT_EQ(MW_ASN1::deserialize(trees, hex("30 03 02 01 05"), true), 0);
    Item hit;
    MW_ASN1::getData(trees, hex("30 02"), hit);
    EXPECT_EQ(hexOf(hit.value), "05");
    // The path must start at the root, so the nested INTEGER isn't found. A miss also resets hit,
    // which still held the previous result.
    MW_ASN1::getData(trees, hex("02"), hit);
    EXPECT_TRUE(hit.tag.empty());
    MW_ASN1::getData(trees, hex("30 02"), found);
    EXPECT_EQ(found.size(), 1u);
    MW_ASN1::getData(trees[0], bytes(), found);
    EXPECT_TRUE(found.empty());
    MW_ASN1::getData(trees[0], hex("5F"), hit);
    EXPECT_TRUE(hit.tag.empty());
    // The result has to be complete before the output is written, because writing it replaces the
    // tree being searched.
    MW_ASN1::getData(trees[0], hex("30"), trees[0]);  // output aliasing the input
    EXPECT_EQ(hexOf(trees[0].tag), "30");

    // The index counts matches from 0, so 1 is out of range for a single INTEGER (-5). A path
    // ending at the constructed SEQUENCE gives -4, and one that is absent, cut or empty gives -2.
    // The successful row comes last, so the check after the loop sees its value.
    struct Mod {
        const char* path;
        unsigned long index;
        int expected;
    } mods[] = {{"30 02", 1, -5}, {"30", 0, -4}, {"31", 0, -2}, {"5F", 0, -2}, {"", 0, -2}, {"30 02", 0, 0}};
    for (const Mod& m : mods) {
        EXPECT_EQ(MW_ASN1::modifyTag(trees[0], hex(m.path), hex("07"), m.index), m.expected) << m.path;
    }
    EXPECT_EQ(hexOf(MW_ASN1::serialize(trees[0])), "30 03 02 01 07");
    // The value grows from one byte to three, so the parent's length must follow from 03 to 05.
    ASSERT_EQ(MW_ASN1::modifyTag(trees[0], hex("30 02"), hex("01 02 03"), 0), 0);
    EXPECT_EQ(hexOf(MW_ASN1::serialize(trees[0])), "30 05 02 03 01 02 03");
}

}  // namespace
