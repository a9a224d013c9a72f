/*
 * Builds MW_APDU commands from fields, setters and raw bytes, and compares their encoding, case,
 * sizes and parsed fields with fixed values. Most checks run through tables of hex strings; long
 * commands are compared with isoEncode, which writes the expected bytes without using MW_APDU.
 * Throughout, -1 in Lc or Le means that the field is absent, while Le 0 is present and asks for
 * the maximum. Responses, command chaining and copying are tested on the same class.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "apdu.h"
#include "core_support.h"

namespace {

::testing::Environment* const g_root = ::testing::AddGlobalTestEnvironment(new core_test::PrivateRoot("kelvanor-apdu"));

typedef SecureVector<unsigned char> SV;

// Takes digits with or without spaces, as in "3F00" and "00 84 00 00". toHex writes the spaced
// form, so expected strings have to be spaced.
SV fromHex(const std::string& hex)
{
    return core_test::fromHex<SV>(hex);
}
std::string toHex(const SV& v)
{
    return core_test::toHex(v);
}

// Byte i is start + i modulo 256, so a lost or shifted byte shows up in a comparison. With start 0
// this is the very data isoEncode writes; filled(258, 7) begins with 07 and ends with 08.
SV filled(size_t n, unsigned char start = 0)
{
    SV v;
    v.resize(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(start + i);
    return v;
}

// Independent reference encoder for the ISO/IEC 7816-4 forms: short when both
// lengths fit, otherwise extended (00 + 2-byte Lc, 2-byte Le after data or 00 + 2-byte
// Le without data); Le 0 means the maximum.
std::string isoEncode(const std::string& header, size_t lc, long le, bool ext)
{
    char buf[48];
    std::string out = header;
    // The caller chooses the form through ext, and lc 0 writes no length at all. In the extended
    // form 300 becomes 00 01 2C: the marker byte and then two length bytes.
    if (lc > 0) {
        if (ext)
            std::snprintf(buf, sizeof(buf), " 00 %02zX %02zX", lc >> 8, lc & 0xFF);
        else
            std::snprintf(buf, sizeof(buf), " %02zX", lc);
        out += buf;
        // The data is not a parameter: it is the counting pattern of filled(lc). A command with
        // other contents cannot be compared with this encoder.
        for (size_t i = 0; i < lc; ++i) {
            std::snprintf(buf, sizeof(buf), " %02zX", i & 0xFF);
            out += buf;
        }
    }
    if (le >= 0) {
        if (ext) {
            // The marker 00 appears once per command. With data present it already stands before
            // Lc, so Le follows as two bare bytes.
            if (lc == 0) out += " 00";
            std::snprintf(buf, sizeof(buf), " %02lX %02lX", (le >> 8) & 0xFF, le & 0xFF);
        } else {
            // Only the low byte is written, so 256 comes out as 00, the short form's code for the
            // maximum.
            std::snprintf(buf, sizeof(buf), " %02lX", le & 0xFF);
        }
        out += buf;
    }
    return out;
}

TEST(MW_APDU, EncodingsByCase)
{
    // The fields size and encoded are separate because size() is not the length on the wire. With
    // Le 0, 00 B0 00 00 00 has five bytes, but size() gives 4. At the maximum lengths the encoding
    // has 4 + 3 + 65535 + 2 = 65544 bytes, while size() gives 65545.
    struct Case {
        const char* name;
        std::function<MW_APDU()> build;
        std::string expected;  // empty: check against the reference encoder
        int apduCase;
        long size;
        long encoded;
    } cases[] = {
        {"case 1", [] { return MW_APDU(0x00, 0x84, 0x00, 0x00); }, "00 84 00 00", MW_APDU::CASE_1, 4, 4},
        {"case 2 short", [] { return MW_APDU(0x00, 0xB0, 0x00, 0x00, 0L); }, "00 B0 00 00 00", MW_APDU::CASE_2_SHORT, 4,
         5},
        {"case 2 extended", [] { return MW_APDU(0x00, 0xB0, 0x00, 0x00, 300L); }, "00 B0 00 00 00 01 2C",
         MW_APDU::CASE_2_EXTENDED, 7, 7},
        {"case 3 short", [] { return MW_APDU(0x00, 0xA4, 0x00, 0x0C, fromHex("3F00")); }, "00 A4 00 0C 02 3F 00",
         MW_APDU::CASE_3_SHORT, 7, 7},
        {"case 3 short with Le 0", [] { return MW_APDU(0x00, 0xA4, 0x00, 0x0C, fromHex("3F00"), 0L); },
         "00 A4 00 0C 02 3F 00 00", MW_APDU::CASE_3_SHORT, 7, 8},
        {"case 4 short", [] { return MW_APDU(0x00, 0x2A, 0x9E, 0x9A, fromHex("0102"), 16L); },
         "00 2A 9E 9A 02 01 02 10", MW_APDU::CASE_4_SHORT, 8, 8},
        {"case 3 extended, Le 0", [] { return MW_APDU(0x00, 0xD6, 0x00, 0x00, filled(300), 0L); },
         isoEncode("00 D6 00 00", 300, 0, true), MW_APDU::CASE_3_EXTENDED, 307, 309},
        {"case 3 extended", [] { return MW_APDU(0x00, 0xD6, 0x00, 0x00, filled(300)); },
         isoEncode("00 D6 00 00", 300, -1, true), MW_APDU::CASE_3_EXTENDED, 307, 307},
        {"case 4 extended by Le", [] { return MW_APDU(0x00, 0x2A, 0x9E, 0x9A, filled(5), 256L); },
         "00 2A 9E 9A 00 00 05 00 01 02 03 04 01 00", MW_APDU::CASE_4_EXTENDED, 13, 14},
        {"case 4 extended by Lc", [] { return MW_APDU(0x00, 0x2A, 0x9E, 0x9A, filled(256), 16L); },
         isoEncode("00 2A 9E 9A", 256, 16, true), MW_APDU::CASE_4_EXTENDED, 264, 265},
        {"maximum lengths", [] { return MW_APDU(0x00, 0xD6, 0x00, 0x00, filled(65535), 65535L); },
         isoEncode("00 D6 00 00", 65535, 65535, true), MW_APDU::CASE_4_EXTENDED, 65545, 65544},
        {"flag kept after Le shrinks",
         [] {
             MW_APDU a(0x00, 0xB0, 0x00, 0x00);
             // Le 300 switches the command to the extended form, and setting 16 afterwards does
             // not switch it back. Le is therefore written as 00 00 10, although apduCase already
             // says short.
             a.setLe(300);
             a.setLe(16);
             return a;
         },
         "00 B0 00 00 00 00 10", MW_APDU::CASE_2_SHORT, 5, 7},
        {"Lc 0 without Le",
         [] {
             MW_APDU a(0x00, 0xB0, 0x00, 0x00);
             // Writing the field directly bypasses the setters, so checkParameter has to be called
             // to work out the case again. The case becomes invalid, yet the four header bytes are
             // still encoded.
             a.Lc = 0;
             a.checkParameter();
             return a;
         },
         "00 B0 00 00", MW_APDU::CASE_INVALID, 4, 4},
        {"built by setters",
         [] {
             MW_APDU a;
             a.clear();
             a.setCLA(0x00);
             a.setINS(0x20);
             a.setP2(0x81);
             // Each append raises Lc along with the data: 1 after this byte, 3 after the next two.
             // P1 is never set and comes out as the 00 left by clear().
             a.appendData(0x31);
             a.appendData(fromHex("3233"));
             return a;
         },
         "00 20 00 81 03 31 32 33", MW_APDU::CASE_3_SHORT, 8, 8},
    };
    for (auto& c : cases) {
        MW_APDU a = c.build();
        EXPECT_EQ(toHex(a.getAPDU_vector()), c.expected) << c.name;
        EXPECT_EQ(a.apduCase, c.apduCase) << c.name;
        EXPECT_EQ(a.size(), c.size) << c.name;
        EXPECT_EQ(a.encodedSize(), c.encoded) << c.name;
        // Ties the announced length to the bytes really produced, so encodedSize() can be used to
        // size a buffer.
        EXPECT_EQ(static_cast<long>(a.getAPDU_vector().size()), c.encoded) << c.name;
    }
}

TEST(MW_APDU, ExtendedFlagAndLengthBytes)
{
    MW_APDU a(0x00, 0xB0, 0x00, 0x00, 300L);
    EXPECT_TRUE(a.extended);
    // Le 300 does not fit into one byte, so the short form is refused: the call returns false and
    // the flag stays set.
    EXPECT_FALSE(a.setExtended(false));
    EXPECT_TRUE(a.extended);
    MW_APDU b(0x00, 0x2A, 0x9E, 0x9A, fromHex("0102"), 16L);
    // A short command may be forced into the extended form. Its Lc 02 becomes 00 00 02 and its Le
    // 10 becomes 00 10.
    EXPECT_TRUE(b.setExtended(true));
    EXPECT_EQ(toHex(b.getAPDU_vector()), "00 2A 9E 9A 00 00 02 01 02 00 10");
    EXPECT_TRUE(b.setExtended(false));
    EXPECT_FALSE(b.extended);

    MW_APDU c;
    c.Lc = 0;
    EXPECT_TRUE(c.getLc_bytes().empty());
    c.Lc = 5;
    EXPECT_EQ(c.getLc_bytes(), (std::vector<unsigned char>{0x05}));
    c.Le = 0;
    EXPECT_EQ(c.getLe_bytes(), (std::vector<unsigned char>{0x00}));
    c.extended = true;
    // The length bytes come without the 00 marker, which is added when the whole command is
    // encoded. Here 00 05 is simply 5 in two bytes.
    EXPECT_EQ(c.getLc_bytes(), (std::vector<unsigned char>{0x00, 0x05}));
    EXPECT_EQ(c.getLe_bytes(), (std::vector<unsigned char>{0x00, 0x00}));
    c.Lc = 0x1234;
    EXPECT_EQ(c.getLc_bytes(), (std::vector<unsigned char>{0x12, 0x34}));
}

TEST(MW_APDU, CommandsThatCannotBeEncoded)
{
    // A command without a header encodes to nothing and reports zero sizes, so callers must be
    // ready for an empty vector.
    MW_APDU none;
    EXPECT_EQ(none.apduCase, MW_APDU::CASE_INVALID);
    EXPECT_EQ(none.getAPDU_vector().size(), 0u);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.encodedSize(), 0);

    // Lc kept after clearData announces data that is no longer there.
    MW_APDU stale(0x00, 0x20, 0x00, 0x81, fromHex("3132"));
    stale.clearData();
    EXPECT_EQ(stale.Lc, 2);
    EXPECT_EQ(stale.getAPDU_vector().size(), 0u);
    // Setting new data also sets Lc to 4, which makes the command encodable again.
    stale.setData(fromHex("33343536"));
    EXPECT_EQ(stale.Lc, 4);
    EXPECT_EQ(toHex(stale.getAPDU_vector()), "00 20 00 81 04 33 34 35 36");

    // The two length bytes hold at most 65535. One more gives an empty vector rather than a length
    // cut down to 00 00. Le 65536 is refused in the same way; the maximum is requested with Le 0.
    MW_APDU tooLong(0x00, 0xD6, 0x00, 0x00, filled(65536));
    EXPECT_EQ(tooLong.getAPDU_vector().size(), 0u);
    MW_APDU bigLe(0x00, 0xB0, 0x00, 0x00, 65536L);
    EXPECT_EQ(bigLe.getAPDU_vector().size(), 0u);

    MW_APDU cleared(0x00, 0x2A, 0x9E, 0x9A, filled(300), 0L);
    cleared.SW1 = 0x90;
    cleared.clear();
    EXPECT_EQ(cleared.INS, 0);
    // Cleared lengths are -1, not 0, because a 0 would count as a field that is present.
    EXPECT_EQ(cleared.Lc, -1);
    EXPECT_EQ(cleared.Le, -1);
    EXPECT_FALSE(cleared.extended);
    EXPECT_EQ(cleared.SW1, 0);
    EXPECT_TRUE(cleared.data.empty());
}

TEST(MW_APDU, ParseResponse)
{
    MW_APDU a;
    EXPECT_TRUE(a.setResponseAPDU_vector(fromHex("61629000")));
    EXPECT_EQ(toHex(a.responseData), "61 62");
    EXPECT_EQ(a.SW1, 0x90);
    EXPECT_EQ(a.SW2, 0x00);
    EXPECT_TRUE(a.setResponseAPDU_vector(fromHex("6A82")));  // status only: data kept
    EXPECT_EQ(toHex(a.responseData), "61 62");
    EXPECT_EQ(a.SW1, 0x6A);
    EXPECT_EQ(a.SW2, 0x82);
    // Fewer than two bytes cannot hold a status word. The call returns false and leaves the status
    // and data of the last good response untouched.
    EXPECT_FALSE(a.setResponseAPDU_vector(fromHex("90")));
    EXPECT_FALSE(a.setResponseAPDU_vector(SV()));
    EXPECT_EQ(a.SW1, 0x6A);
    EXPECT_EQ(toHex(a.responseData), "61 62");
    a.appendResponseData(fromHex("63"));
    EXPECT_EQ(toHex(a.responseData), "61 62 63");
    a.clearResponseData();
    EXPECT_TRUE(a.responseData.empty());
}

TEST(MW_APDU, ParseCommand)
{
    // A non-zero fifth byte is a short Lc, or Le if nothing follows; a zero there with more bytes
    // behind it starts the extended form. After a failure the lengths read so far remain, but no
    // data is taken: 05 01 02 announces five bytes and brings two, so Lc stays 5 and the data is
    // empty.
    struct Case {
        std::string in;
        bool ok;
        int64_t lc, le;
        size_t dataLen;
    } cases[] = {
        {"00 84 00 00", true, -1, -1, 0},
        {"00 B0 00 00 10", true, -1, 16, 0},
        {"00 A4 04 00 05 01 02", false, 5, -1, 0},
        {"00 A4 00 0C 02 3F 00", true, 2, -1, 2},
        {"00 A4 00 0C 02 3F 00 00", true, 2, 0, 2},
        {"00 A4 00 0C 02 3F 00 00 FF", true, 2, 0, 2},  // surplus ignored
        {"00 B0 00 00 00 01 00", true, -1, 256, 0},
        {"00 B0 00 00 00 00 00", true, -1, 0, 0},
        {"00 2A 80 86 00 00 03 01 02 03", true, 3, -1, 3},
        {"00 2A 80 86 00 00 03 01 02 03 00 00", true, 3, 0, 3},
        {"00 2A 80 86 00 00 03 01 02", false, 3, -1, 0},
        {"00 2A 80 86 00 00 03 01 02 03 00", false, 3, -1, 0},  // one byte where Le needs two
        {"00 2A 80 86 00 00 00 00", false, 0, -1, 0},           // extended Lc of 0
        {"00 B0 00 00 00 01", false, -1, -1, 0},                // six bytes, zero marker
        {"00 B0 00", false, -1, -1, 0},
        {"", false, -1, -1, 0},
    };
    for (const Case& c : cases) {
        MW_APDU a;
        EXPECT_EQ(a.setAPDU_vector(fromHex(c.in)), c.ok) << c.in;
        EXPECT_EQ(a.Lc, c.lc) << c.in;
        EXPECT_EQ(a.Le, c.le) << c.in;
        EXPECT_EQ(a.data.size(), c.dataLen) << c.in;
    }
    // Long extended command: 258 data bytes and Le 0 survive a round trip.
    SV body = filled(258, 7);
    MW_APDU original(0x00, 0x2A, 0x80, 0x86, body, 0L);
    SV wire = original.getAPDU_vector();
    MW_APDU parsed;
    ASSERT_TRUE(parsed.setAPDU_vector(wire));
    EXPECT_EQ(parsed.Lc, 258);
    EXPECT_EQ(parsed.Le, 0);
    EXPECT_TRUE(parsed.data == body);
    // Encoding the parsed command again must give the same 4 + 3 + 258 + 2 = 267 bytes, which also
    // shows that parsing restored the extended form.
    EXPECT_TRUE(parsed.getAPDU_vector() == wire);
}

TEST(MW_APDU, CommandChain)
{
    // A length that divides evenly leaves no empty last piece, so 8 by 4 gives two. Empty data
    // still yields one command, and chunk 0 means no splitting.
    struct Case {
        size_t dataLen;
        unsigned long chunk;
        std::vector<size_t> pieces;
    } cases[] = {
        {10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {4, 4, {4}}, {0, 4, {0}}, {10, 0, {10}},
    };
    for (const Case& c : cases) {
        MW_APDU cmd(0x0C, 0x2A, 0x9E, 0x9A, filled(c.dataLen), 0L);
        std::vector<MW_APDU> parts = cmd.commandChain(c.chunk);
        ASSERT_EQ(parts.size(), c.pieces.size()) << c.dataLen << "/" << c.chunk;
        size_t offset = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            EXPECT_EQ(parts[i].data.size(), c.pieces[i]);
            // Bit 0x10 of CLA announces that more pieces follow, so 0C becomes 1C on all but the
            // last. Le is likewise sent only with the last piece, since the response comes after
            // that one.
            EXPECT_EQ(parts[i].CLA, last ? 0x0C : 0x1C);
            EXPECT_EQ(parts[i].Le, last ? 0 : -1);
            for (size_t k = 0; k < parts[i].data.size(); ++k) EXPECT_EQ(parts[i].data[k], cmd.data[offset + k]);
            offset += parts[i].data.size();
        }
        EXPECT_EQ(offset, c.dataLen);
    }
}

TEST(MW_APDU, CopiesAreDeep)
{
    MW_APDU a(0x00, 0x20, 0x00, 0x81, fromHex("313233"));
    MW_APDU b(a);
    // Changing the copy must not reach the source, so a[0] stays 0x31; shared storage would show
    // 0x39 in both.
    b.data[0] = 0x39;
    EXPECT_EQ(a.data[0], 0x31);
    MW_APDU c(std::move(b));
    EXPECT_EQ(b.data.size(), 3u);  // a move copies
    EXPECT_EQ(c.data[0], 0x39);
}

}  // namespace
