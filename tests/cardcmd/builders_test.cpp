// Byte-exact encodings of every command builder of both command sets, and the
// argument refusals. Each row fills an APDU that was holding another command first, so
// a builder that forgets to clear it shows up as well.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CardController/Card/card.h"
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "cardcmd_util.h"

namespace {

using Build = std::function<int(MW_APDU&)>;

// One case of a table: the builder call to make, the return code it must give and the bytes it
// must leave behind. The bytes matter for refused calls too, since a refusal may clear the APDU,
// leave a bare header such as 00 E1 90 01, or leave the earlier command in place.
struct Row {
    const char* name;
    Build build;
    int rc;
    const char* encoding;  // expected getAPDU_vector(); "" for an empty (cleared) APDU
};

// Returned by value, so each row starts from its own copy. Its encoding, 00 84 00 00 08, is
// spelled out again as "untouched" in the test of the refused chip operations, so the two must be
// changed together.
MW_APDU occupied()
{
    // GET CHALLENGE with Le 8: whatever a builder leaves of it is a fault.
    return MW_APDU(0x00, 0x84, 0x00, 0x00, 8);
}

// Runs the rows in order with non-fatal checks, so one failing row does not hide the ones after
// it.
void runTable(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        // Puts the row's name into the failure message, as the checks below sit on the same lines
        // for the whole table.
        SCOPED_TRACE(row.name);
        MW_APDU apdu = occupied();
        EXPECT_EQ(row.build(apdu), row.rc);
        // Compared whatever the return code was, so a refused row pins the state of the APDU as
        // well as the error.
        EXPECT_EQ(hexText(apdu.getAPDU_vector().toVector()), normHex(row.encoding));
    }
}

// Seven bytes, which is the 07 before the name in the "select by name" rows.
const ByteVec AID = hexBytes("A0 00 00 00 63 50 4B");
const ByteVec PIN4 = hexBytes("31 32 33 34");

// Both card objects are shared by all tests here, so what a builder writes must not depend on the
// calls made before it. Like the constants above they have static storage, which lets the rows'
// lambdas use them without capturing them.
MW_Card iso;
MW_Card_NXP_P60_ChipDoc_2_0 chip;

// Select, read, update, create and data object commands of the base set. Where two arguments are
// bad the order of the checks shows: a read with count 0x10000 and offset 0x8000 reports the wrong
// offset, not the count.
TEST(IsoBuilders, FileCommands)
{
    runTable({
        {"select MF with answer",
         [](MW_APDU& a) {
             // The three flags after the path are, in order: answer wanted, child DF, select by
             // name. For the master file 3F 00 the path is not sent at all; the wanted answer adds
             // just the closing Le byte 00.
             return iso.select(a, {0x3F, 0x00}, true, false, false);
         },
         0, "00 A4 00 00 00"},
        {"select MF without answer",
         [](MW_APDU& a) {
             // Without an answer the command is the bare four-byte header and P2 stays 00, while
             // the chip's own select puts 0C there.
             return iso.select(a, {0x3F, 0x00}, false, false, false);
         },
         0, "00 A4 00 00"},
        {"select MF whatever the flags",
         [](MW_APDU& a) {
             // The path 3F 00 is recognised before the flags are looked at, so P1 stays 00 instead
             // of becoming 01 (child DF) or 04 (name).
             return iso.select(a, {0x3F, 0x00}, false, true, true);
         },
         0, "00 A4 00 00"},
        {"select EF with answer",
         [](MW_APDU& a) {
             // With neither the child nor the name flag P1 is 02. The answer is asked for by P2 00
             // together with the Le byte at the end.
             return iso.select(a, {0x50, 0x15}, true, false, false);
         },
         0, "00 A4 02 00 02 50 15 00"},
        {"select child DF",
         [](MW_APDU& a) {
             // No answer wanted: P2 is 0C and there is no Le after the path.
             return iso.select(a, {0x50, 0x15}, false, true, false);
         },
         0, "00 A4 01 0C 02 50 15"},
        {"select by name", [](MW_APDU& a) { return iso.select(a, AID, true, false, true); }, 0,
         "00 A4 04 00 07 A0 00 00 00 63 50 4B 00"},
        {"select empty name", [](MW_APDU& a) { return iso.select(a, {}, true, false, true); }, 0, "00 A4 04 00 00"},
        {"select one-byte path", [](MW_APDU& a) { return iso.select(a, {0x50}, true, false, false); },
         MW_CARD_ERROR_WRONG_PATH_SIZE, ""},
        {"select three-byte path",
         [](MW_APDU& a) {
             // A file identifier is exactly two bytes, so one and three bytes are both refused and
             // the APDU is left cleared. A name is not held to this: seven bytes and none at all
             // both pass.
             return iso.select(a, {0x50, 0x15, 0x01}, false, false, false);
         },
         MW_CARD_ERROR_WRONG_PATH_SIZE, ""},
        {"read", [](MW_APDU& a) { return iso.read(a, 0x10, 0x0100); }, 0, "00 B0 01 00 10"},
        {"read at the limits", [](MW_APDU& a) { return iso.read(a, 0xFFFF, 0x7FFF); }, 0, "00 B0 7F FF 00 FF FF"},
        {"read count 0 is Le 0", [](MW_APDU& a) { return iso.read(a, 0, 0); }, 0, "00 B0 00 00 00"},
        {"read offset over 7FFF first", [](MW_APDU& a) { return iso.read(a, 0x10000, 0x8000); },
         MW_CARD_ERROR_WRONG_PARAMETERS, ""},
        {"read count over FFFF", [](MW_APDU& a) { return iso.read(a, 0x10000, 0); }, MW_CARD_ERROR_COUNT_TOO_BIG, ""},
        {"update",
         [](MW_APDU& a) {
             // The offset goes into P1 and P2 as 00 05. It has 15 bits at most, because a set top
             // bit in P1 would turn the rest of P1 into a short file identifier; hence the refusal
             // of 0x8000 below.
             return iso.update(a, {0x01, 0x02}, 5);
         },
         0, "00 D6 00 05 02 01 02"},
        {"update offset over 7FFF", [](MW_APDU& a) { return iso.update(a, {0x01}, 0x8000); },
         MW_CARD_ERROR_WRONG_PARAMETERS, ""},
        {"update too much data", [](MW_APDU& a) { return iso.update(a, ByteVec(0x10000, 0xAA), 0); },
         MW_CARD_ERROR_COUNT_TOO_BIG, ""},
        {"create file",
         [](MW_APDU& a) {
             // The lengths nest: each access rule has 8 bytes, so A1 holds 2 * (2 + 8) = 20 (14
             // hex), the 62 template 36 (24 hex) and the command 38 (26 hex). The flag true gives
             // 8A 01 05. A second reference of 0 adds no conditions to the rules, and a short
             // identifier of 0 leaves tag 88 out.
             return iso.createFile(a, {0x50, 0x31}, 0x200, 0x01, 0x00, true, 0);
         },
         0,
         "00 E0 00 00 26 62 24 80 02 02 00 82 01 01 83 02 50 31 8A 01 05 A1 14 8C 08 40 11 10 11 02 11 01 00"
         " 9C 08 40 11 10 11 02 11 01 00"},
        {"create file of size 0",
         [](MW_APDU& a) {
             // The size under tag 80 takes as few bytes as it needs but never none: 0 is 80 01 00,
             // 0x200 is 80 02 02 00 and 0x012345 in the next row is 80 03 01 23 45. The enclosing
             // lengths shrink with it, here from 26 to 25.
             return iso.createFile(a, {0x50, 0x32}, 0, 0x01, 0x00, true, 0);
         },
         0,
         "00 E0 00 00 25 62 23 80 01 00 82 01 01 83 02 50 32 8A 01 05 A1 14 8C 08 40 11 10 11 02 11 01 00"
         " 9C 08 40 11 10 11 02 11 01 00"},
        {"create file, second reference, short id, deactivated",
         [](MW_APDU& a) {
             // Both references are set, so each rule grows from 8 to 12 bytes: 0xF5 shows as 05
             // and 0x02 as 12, where the 0x01 of the rows above shows as 11. The short identifier
             // adds 88 01 1E, and false turns tag 8A into 04.
             return iso.createFile(a, {0x44, 0x01}, 0x012345, 0xF5, 0x02, false, 0x1E);
         },
         0,
         "00 E0 00 00 32 62 30 80 03 01 23 45 82 01 01 83 02 44 01 88 01 1E 8A 01 04 A1 1C"
         " 8C 0C 40 05 40 12 10 05 02 05 02 12 01 00 9C 0C 40 05 40 12 10 05 02 05 02 12 01 00"},
        {"delete file", [](MW_APDU& a) { return iso.deleteFile(a); }, 0, "00 E4 00 00 00"},
        {"get response", [](MW_APDU& a) { return iso.getResponse(a, 0x10); }, 0, "00 C0 00 00 10"},
        {"get data with data",
         [](MW_APDU& a) {
             // With a data field the instruction is CB and the two tag bytes become P1 and P2.
             return iso.getData(a, {0x3F, 0xFF}, {0x4D, 0x00});
         },
         0, "00 CB 3F FF 02 4D 00"},
        {"get data without data",
         [](MW_APDU& a) {
             // Without a data field the instruction is CA. A tag of one byte, in the next row, is
             // refused after the instruction is set, so the APDU keeps 00 CA 00 00 instead of
             // being cleared.
             return iso.getData(a, {0x5F, 0x20}, {});
         },
         0, "00 CA 5F 20"},
        {"get data, tag too short", [](MW_APDU& a) { return iso.getData(a, {0x5F}, {}); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 CA 00 00"},
        {"put data",
         [](MW_APDU& a) {
             // The caller gives no tag here; P1 and P2 are fixed at 3F FF.
             return iso.putData(a, {0x01, 0x02});
         },
         0, "00 DB 3F FF 02 01 02"},
        {"put data of a secure data object, one component",
         [](MW_APDU& a) {
             // The components are handed over as pointers, so the vector has to live until the
             // builder returns. Built from the inside: 86 03 and three bytes make 5, 7F 49 05 and
             // those make 8, BF 90 02 08 and those make 12 (0C), and 70 0C brings the data to 14
             // (0E).
             const ByteVec point = hexBytes("04 01 02");
             return iso.putSdoData(a, 0x90, 0x02, {0x7F, 0x49}, {{0x86, &point}});
         },
         0, "00 DB 3F FF 0E 70 0C BF 90 02 08 7F 49 05 86 03 04 01 02"},
        {"put data of a secure data object, two components",
         [](MW_APDU& a) {
             // Components follow one another in the order given: 92 02 AA BB and 93 01 CC take 4 +
             // 3 = 7 bytes, the length after 7F 48.
             const ByteVec p = hexBytes("AA BB"), q = hexBytes("CC");
             return iso.putSdoData(a, 0xA0, 0x01, {0x7F, 0x48}, {{0x92, &p}, {0x93, &q}});
         },
         0, "00 DB 3F FF 10 70 0E BF A0 01 0A 7F 48 07 92 02 AA BB 93 01 CC"},
        {"put data of a secure data object, no component",
         [](MW_APDU& a) {
             // An object with nothing in it is refused before any of the command is left in the
             // APDU.
             return iso.putSdoData(a, 0xA0, 0x01, {0x7F, 0x48}, {});
         },
         MW_CARD_ERROR_WRONG_PARAMETERS, ""},
    });
}

// PIN commands, security environment and signature of the base set. An empty PIN in verify leaves
// out the data field altogether, which turns the command into a query of the verification state.
TEST(IsoBuilders, PinAndSecurityCommands)
{
    runTable({
        {"verify", [](MW_APDU& a) { return iso.verifyPassword(a, 0x81, PIN4); }, 0, "00 20 00 81 04 31 32 33 34"},
        {"verify state query", [](MW_APDU& a) { return iso.verifyPassword(a, 0x81, {}); }, 0, "00 20 00 81"},
        {"logout", [](MW_APDU& a) { return iso.logoutPassword(a, 0x81); }, 0, "00 20 FF 81"},
        {"unblock with new PIN",
         [](MW_APDU& a) {
             // The reference 0x01 goes out as 81: this builder sets the top bit itself, whereas
             // changePassword sends the same 0x01 unchanged. P1 is 02 when a new PIN is sent.
             return iso.unblockPassword(a, 0x01, {0x33, 0x34}, true, {});
         },
         0, "00 2C 02 81 02 33 34"},
        {"unblock with new PIN and resetting code",
         [](MW_APDU& a) {
             // The base set cannot send a new PIN and a resetting code together and refuses the
             // pair; the chip's builder takes the same pair and drops the code.
             return iso.unblockPassword(a, 0x01, {0x33, 0x34}, true, PIN4);
         },
         MW_CARD_ERROR_WRONG_PARAMETERS, ""},
        {"unblock without update ignores both",
         [](MW_APDU& a) {
             // With the update flag off neither value is sent, so the pair refused above is
             // accepted here with P1 03 and no data.
             return iso.unblockPassword(a, 0x01, {0x33, 0x34}, false, PIN4);
         },
         0, "00 2C 03 81"},
        {"MSE set",
         [](MW_APDU& a) {
             // The qualifier becomes the high nibble of P1 and the set operation the low one: 4
             // and 1 give 41. P2 is the template's tag.
             return iso.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, nullptr);
         },
         0, "00 22 41 B6"},
        {"MSE set, qualifier 1C",
         [](MW_APDU& a) {
             // Only the low nibble of the qualifier counts: 0x1C gives C1, the same as 0x0C would.
             return iso.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_KAT, 0x1C, nullptr);
         },
         0, "00 22 C1 A6"},
        {"MSE with a raw P1",
         [](MW_APDU& a) {
             // An operation other than SE_SET needs no qualifier: F3 reaches P1 as it stands
             // although the qualifier is 0.
             return iso.manageSecurityEnvironment(a, static_cast<MW_Card::operation_SE>(0xF3), MW_Card::TEMPLATE_CT, 0,
                                                  nullptr);
         },
         0, "00 22 F3 B8"},
        {"MSE set without qualifier",
         [](MW_APDU& a) {
             // For SE_SET a qualifier of 0 is refused, and the header with zero parameters stays
             // in the APDU.
             return iso.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 0, nullptr);
         },
         MW_CARD_ERROR_COMMAND_NOT_ALLOWED, "00 22 00 00"},
        {"MSE set with control data",
         [](MW_APDU& a) {
             static const unsigned char refs[2] = {0x01, 0x8A};
             // The base set has no encoding for control data, so any row that passes it something
             // other than null ends in this refusal; the chip's builder does encode it.
             return iso.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, refs);
         },
         MW_CARD_ERROR_NOT_SUPPORTED, ""},
        {"compute signature",
         [](MW_APDU& a) {
             // The key size does not show in the command: the answer length is 00 here for 2048
             // and also in the chip's row, which passes 0.
             return iso.signatureData(a, {0x01, 0x02}, 2048);
         },
         0, "00 2A 9E 9A 02 01 02 00"},
    });
}

// The last argument is an output: it tells the caller whether the old PIN was empty. Old and new
// PIN are sent joined, with no separator or length. P1 is 01 only in the case with a new PIN and
// no old one; with both empty it is 00 and no data follows.
TEST(IsoBuilders, ChangeReferenceDataReportsEmptyOldPin)
{
    struct Case {
        ByteVec oldPin, newPin;
        const char* encoding;
        bool oldEmpty;
    };
    for (const Case& c : std::vector<Case>{{{0x31, 0x32}, {0x33, 0x34}, "00 24 00 01 04 31 32 33 34", false},
                                           {{}, {0x33, 0x34}, "00 24 01 01 02 33 34", true},
                                           {{}, {}, "00 24 00 01", true}}) {
        MW_APDU apdu = occupied();
        // Starts as the opposite of the expected value, so a builder that never writes it fails.
        bool oldEmpty = !c.oldEmpty;
        EXPECT_EQ(iso.changePassword(apdu, 0x01, c.oldPin, c.newPin, oldEmpty), 0);
        EXPECT_EQ(hexText(apdu.getAPDU_vector().toVector()), normHex(c.encoding));
        EXPECT_EQ(oldEmpty, c.oldEmpty);
    }
}

// Operations the base set does not know return before they touch the APDU, unlike the argument
// refusals above, which clear it or leave a header.
TEST(IsoBuilders, ChipOnlyOperationsAreRefusedAndLeaveTheApduAlone)
{
    // The encoding of occupied(), the command each row starts with.
    const char* untouched = "00 84 00 00 08";
    runTable({
        {"activePassword", [](MW_APDU& a) { return iso.activePassword(a, {}); }, MW_CARD_ERROR_NOT_SUPPORTED,
         untouched},
        {"existKey", [](MW_APDU& a) { return iso.existKey(a, 1, 0, true); }, MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"existPIN", [](MW_APDU& a) { return iso.existPIN(a, 1); }, MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"deleteObject", [](MW_APDU& a) { return iso.deleteObject(a, 1, 2, true); }, MW_CARD_ERROR_NOT_SUPPORTED,
         untouched},
        {"createPrivateKey",
         [](MW_APDU& a) { return iso.createPrivateKey(a, 1, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"createPublicKey",
         [](MW_APDU& a) { return iso.createPublicKey(a, 1, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"createKeyPair", [](MW_APDU& a) { return iso.createKeyPair(a, 1, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"generateKeyPair", [](MW_APDU& a) { return iso.generateKeyPair(a, 1, MW_Card::KEY_TYPE_RSA, 2048); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"getPublicKey", [](MW_APDU& a) { return iso.getPublicKey(a, 1, MW_Card::KEY_TYPE_RSA); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"decipherData", [](MW_APDU& a) { return iso.decipherData(a, {0x01}, 0); }, MW_CARD_ERROR_NOT_SUPPORTED,
         untouched},
        {"hashData", [](MW_APDU& a) { return iso.hashData(a, {0x01}, MW_Card::hash_type{}, MW_Card::hash_mode{}); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"getSerialNumber", [](MW_APDU& a) { return iso.getSerialNumber(a); }, MW_CARD_ERROR_NOT_SUPPORTED, untouched},
        {"createPIN", [](MW_APDU& a) { return iso.createPIN(a, 1, 1, 0, 0, PIN4, 3, 4, 8); },
         MW_CARD_ERROR_NOT_SUPPORTED, untouched},
    });
    EXPECT_EQ(iso.getMaxApduSize(true), 255u);
    EXPECT_EQ(iso.getMaxApduSize(false), 255u);
}

// The size is read from tag 80 inside the answer's template, high byte first: 01 F4 is 500. A
// template that is accepted but has no usable tag 80 sets the size to 0; an empty answer or a
// foreign outer tag leaves the caller's value alone.
TEST(IsoBuilders, FileSizeFromSelectAnswer)
{
    struct Case {
        const char* answer;
        int rc;
        unsigned long size;
    };
    for (const Case& c : std::vector<Case>{
             {"6F 03 80 01 10", 0, 16},
             {"62 04 80 02 01 F4", 0, 500},
             {"67 06 83 02 50 31 80 00", MW_CARD_ERROR_GENERAL, 0},  // empty tag 80
             {"62 00", MW_CARD_ERROR_GENERAL, 0},
             {"62 03 82 01 01", MW_CARD_ERROR_GENERAL, 0},   // no tag 80
             {"64 03 80 01 10", MW_CARD_ERROR_GENERAL, 77},  // not an FCP or FCI: size untouched
             {"", MW_CARD_ERROR_GENERAL, 77},
             {"62 05 80 07 01", MW_CARD_ERROR_GENERAL, 0},  // broken length
         }) {
        SCOPED_TRACE(c.answer);
        // Neither 0 nor a size in the table, so "set to 0" and "not written" can be told apart.
        unsigned long size = 77;
        EXPECT_EQ(iso.parseFilesize(SecureVector<unsigned char>(hexBytes(c.answer)), &size), c.rc);
        EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(iso.parseFilesize(SecureVector<unsigned char>(hexBytes("6F 03 80 01 10")), nullptr),
              MW_CARD_ERROR_WRONG_PARAMETERS);
}

// The same commands in the chip's own set; the rows dwell on where it departs from the base set,
// such as P2 of select, the limit of 1792 bytes and the control data of the security environment.
TEST(ChipDocBuilders, FilePinAndSecurityCommands)
{
    runTable({
        {"select MF with answer",
         [](MW_APDU& a) {
             return chip.select(a, {0x3F, 0x00}, true, false, false);
         },
         0, "00 A4 00 00 00"},
        {"select MF without answer",
         [](MW_APDU& a) {
             // P2 is 0C here even for the master file, and the name flag has no effect on it.
             return chip.select(a, {0x3F, 0x00}, false, false, true);
         },
         0, "00 A4 00 0C"},
        {"select child DF with FCP",
         [](MW_APDU& a) {
             // A wanted answer is asked for with P2 04, where the base set uses 00.
             return chip.select(a, {0x50, 0x15}, true, true, false);
         },
         0, "00 A4 01 04 02 50 15 00"},
        {"select child DF wins over name",
         [](MW_APDU& a) {
             // With both flags set the child DF is tested first, so P1 is 01 and not 04.
             return chip.select(a, {0x50, 0x15}, false, true, true);
         },
         0, "00 A4 01 0C 02 50 15"},
        {"select by name", [](MW_APDU& a) { return chip.select(a, AID, true, false, true); }, 0,
         "00 A4 04 04 07 A0 00 00 00 63 50 4B 00"},
        {"select empty name", [](MW_APDU& a) { return chip.select(a, {}, false, false, true); }, 0, "00 A4 04 0C"},
        {"select one-byte path", [](MW_APDU& a) { return chip.select(a, {0x3F}, true, false, false); },
         MW_CARD_ERROR_WRONG_PATH_SIZE, ""},
        {"read 1792", [](MW_APDU& a) { return chip.read(a, 1792, 0x10); }, 0, "00 B0 00 10 00 07 00"},
        {"read 1793", [](MW_APDU& a) { return chip.read(a, 1793, 0); }, MW_CARD_ERROR_COUNT_TOO_BIG, ""},
        {"read offset 8000", [](MW_APDU& a) { return chip.read(a, 1, 0x8000); }, MW_CARD_ERROR_WRONG_PARAMETERS, ""},
        {"update", [](MW_APDU& a) { return chip.update(a, {0xAB}, 0x7FFF); }, 0, "00 D6 7F FF 01 AB"},
        {"update 1793 bytes", [](MW_APDU& a) { return chip.update(a, ByteVec(1793, 0), 0); },
         MW_CARD_ERROR_COUNT_TOO_BIG, ""},
        {"update offset 8000", [](MW_APDU& a) { return chip.update(a, {0xAB}, 0x8000); },
         MW_CARD_ERROR_WRONG_PARAMETERS, ""},
        {"verify", [](MW_APDU& a) { return chip.verifyPassword(a, 0x01, PIN4); }, 0, "00 20 00 01 04 31 32 33 34"},
        {"logout", [](MW_APDU& a) { return chip.logoutPassword(a, 0x01); }, 0, "00 20 FF 01"},
        {"unblock with new PIN, code ignored",
         [](MW_APDU& a) {
             return chip.unblockPassword(a, 0x81, PIN4, true, {0x39, 0x39});
         },
         0, "00 2C 02 81 04 31 32 33 34"},
        {"unblock without new PIN", [](MW_APDU& a) { return chip.unblockPassword(a, 0x81, PIN4, false, {}); }, 0,
         "00 2C 03 81 00"},
        {"activate", [](MW_APDU& a) { return chip.activePassword(a, {0x01}); }, 0, "00 44 00 00"},
        {"PIN exists", [](MW_APDU& a) { return chip.existPIN(a, 0x01); }, 0, "00 20 00 01 00"},
        {"serial number", [](MW_APDU& a) { return chip.getSerialNumber(a); }, 0, "00 CB 7F FF 08"},
        {"EC private key exists", [](MW_APDU& a) { return chip.existKey(a, 0x05, 2, true); }, 0,
         "00 CB 3F FF 0A 4D 08 70 06 BF 92 05 02 A0 80 00"},
        {"RSA public key exists", [](MW_APDU& a) { return chip.existKey(a, 0x05, 0, false); }, 0,
         "00 CB 3F FF 0A 4D 08 70 06 BF A0 05 02 A0 80 00"},
        {"delete RSA private key", [](MW_APDU& a) { return chip.deleteObject(a, 0x05, 2, true); }, 0, "80 E5 90 05"},
        {"delete EC public key", [](MW_APDU& a) { return chip.deleteObject(a, 0x05, 1, false); }, 0, "80 E5 A2 05"},
        {"MSE signature key",
         [](MW_APDU& a) {
             // Two bytes, key number first and algorithm second, but sent the other way round: 80
             // 01 42 for the algorithm, then 84 01 83 for key 3 with its top bit set.
             static const unsigned char refs[2] = {0x03, 0x42};
             return chip.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, refs);
         },
         0, "00 22 41 B6 06 80 01 42 84 01 83"},
        {"MSE deciphering key, high nibble dropped",
         [](MW_APDU& a) {
             // Of the key number only the low nibble is used: 0x13 becomes 3 and goes out as 83,
             // like the 0x03 above.
             static const unsigned char refs[2] = {0x13, 0x8C};
             return chip.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_CT, 4, refs);
         },
         0, "00 22 41 B8 06 80 01 8C 84 01 83"},
        {"MSE key agreement data as given",
         [](MW_APDU& a) {
             static const ByteVec crt = hexBytes("80 01 01 84 01 02");
             // For key agreement the same pointer argument must lead to a ByteVec, not to two raw
             // bytes; its content becomes the data field unchanged. Passing the wrong kind for a
             // template would not be caught by the compiler, as both are accepted here.
             return chip.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_KAT, 4, &crt);
         },
         0, "00 22 41 A6 06 80 01 01 84 01 02"},
        {"MSE without qualifier",
         [](MW_APDU& a) {
             // The qualifier is needed even when the key references are good; the refusal leaves
             // the same bare header as in the base set.
             static const unsigned char refs[2] = {0x03, 0x42};
             return chip.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 0, refs);
         },
         MW_CARD_ERROR_COMMAND_NOT_ALLOWED, "00 22 00 00"},
        {"decipher",
         [](MW_APDU& a) {
             // The data goes out exactly as given. No padding indicator is put in front, so a
             // caller that needs one has to supply it as the first byte.
             return chip.decipherData(a, {0x00, 0x01, 0x02}, 1024);
         },
         0, "00 2A 80 86 03 00 01 02 00"},
        {"compute signature (base)", [](MW_APDU& a) { return chip.signatureData(a, {0x05}, 0); }, 0,
         "00 2A 9E 9A 01 05 00"},
    });
    EXPECT_EQ(chip.getMaxApduSize(true), 512u);
    // The same 1792 as the largest count that read accepts above; 1793 is refused there and in
    // update.
    EXPECT_EQ(chip.getMaxApduSize(false), 1792u);
}

// Given no old PIN the chip's builder still sends P1 00 with the new PIN alone, and reports the
// old one as not empty, where the base set sends P1 01 and reports true.
TEST(ChipDocBuilders, ChangeNeverSendsP1One)
{
    MW_APDU apdu = occupied();
    // Starts true so that the false expected below must have been written by the builder.
    bool oldEmpty = true;
    EXPECT_EQ(chip.changePassword(apdu, 0x01, {}, {0x33, 0x34}, oldEmpty), 0);
    EXPECT_EQ(hexText(apdu.getAPDU_vector().toVector()), normHex("00 24 00 01 02 33 34"));
    EXPECT_FALSE(oldEmpty);
}

// P1 names the object: 90 and A0 are the private and public RSA key, 92 and A2 the EC ones.
// Environment numbers are merged into rule bytes: 3 gives D3, 7 gives D7, and 2 as the external
// one gives E2. Each extra condition that is not 0 adds four bytes to a rule, 8B and three copies
// of its byte, so a private key's rule has 6 bytes with none and 6 + 3 * 4 = 18 (12 hex) with all
// three.
TEST(ChipDocBuilders, KeyObjects)
{
    // The key size is sent in bytes, rounded up: 2048 bits are 01 00 and 3071 bits are 01 80, or
    // 384. Bad curves and environment numbers are refused after P1 and P2 are set, so those rows
    // expect the four header bytes. Of the Diffie-Hellman element 0x197 only the low byte 97
    // reaches the command.
    runTable({
        {"private RSA key",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); }, 0,
         "00 E1 90 01 25 70 23 A0 21 A1 18 8C 0A DB D3 D3 D3 D3 D3 8B D7 D7 D7 9C 0A DB D3 D3 D3 D3 D3 8B D7 D7 D7"
         " 80 02 01 00 9E 01 00"},
        {"public RSA key",
         [](MW_APDU& a) { return chip.createPublicKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); }, 0,
         "00 E1 A0 01 24 70 22 A0 20 A1 1A 8C 0B CB D3 D3 D3 D3 8B D7 D7 D7 81 53 9C 0B CB D3 D3 D3 D3 8B D7 D7 D7"
         " 81 53 80 02 01 00"},
        {"private key, external condition only",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 0, 0, 2); }, 0,
         "00 E1 90 01 25 70 23 A0 21 A1 18 8C 0A DB D3 D3 D3 D3 D3 8B E2 E2 E2 9C 0A DB D3 D3 D3 D3 D3 8B E2 E2 E2"
         " 80 02 01 00 9E 01 00"},
        {"private key, all conditions, odd size",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x02, 1, 3071, MW_Card::KEY_TYPE_RSA, 2, 4, 13); }, 0,
         "00 E1 90 02 35 70 33 A0 31 A1 28 8C 12 DB D1 D1 D1 D1 D1 8B D2 D2 D2 8B D4 D4 D4 8B ED ED ED"
         " 9C 12 DB D1 D1 D1 D1 D1 8B D2 D2 D2 8B D4 D4 D4 8B ED ED ED 80 02 01 80 9E 01 00"},
        {"private key, no extra condition",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 0, 0, 0); }, 0,
         "00 E1 90 01 1D 70 1B A0 19 A1 10 8C 06 DB D3 D3 D3 D3 D3 9C 06 DB D3 D3 D3 D3 D3 80 02 01 00 9E 01 00"},
        {"curve 10",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 3, 256, static_cast<MW_Card::key_type>(10), 7, 0, 0); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 92 01"},
        {"curve -1",
         [](MW_APDU& a) { return chip.createPublicKey(a, 0x01, 3, 256, static_cast<MW_Card::key_type>(-1), 7, 0, 0); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 A2 01"},
        // Security environment numbers are a nibble in the rule bytes: 16 would become
        // the condition of environment 0 of the next rule family.
        {"se 16", [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 16, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 90 01"},
        {"se1 16", [](MW_APDU& a) { return chip.createPublicKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 16, 0, 0); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 A0 01"},
        {"seExt 0x30",
         [](MW_APDU& a) { return chip.createPrivateKey(a, 0x01, 3, 2048, MW_Card::KEY_TYPE_RSA, 7, 0, 0x30); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 90 01"},
        {"generate RSA", [](MW_APDU& a) { return chip.generateKeyPair(a, 0x02, MW_Card::KEY_TYPE_RSA, 2048); }, 0,
         "00 47 00 00 05 70 03 BF 90 02"},
        {"generate EC",
         [](MW_APDU& a) { return chip.generateKeyPair(a, 0x02, MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1, 224); }, 0,
         "00 47 00 00 05 70 03 BF 92 02"},
        {"read EC public key", [](MW_APDU& a) { return chip.getPublicKey(a, 0x02, MW_Card::KEY_TYPE_EC_PRIME256V1); },
         0, "00 CB 3F FF 0B 4D 09 70 07 BF A2 02 03 7F 49 00"},
        {"read RSA public key", [](MW_APDU& a) { return chip.getPublicKey(a, 0x02, MW_Card::KEY_TYPE_RSA); }, 0,
         "00 CB 3F FF 0B 4D 09 70 07 BF A0 02 03 7F 49 00"},
        {"Diffie-Hellman element", [](MW_APDU& a) { return chip.getDiffieHellmanDomain(a, 0x01, 0x197); }, 0,
         "00 CB 3F FF 0C 4D 0A 70 08 BF A1 01 04 A3 02 97 00 00"},
    });
}

// The environment number is raised by 2 before it enters the rule: 1 gives D3 and 13 gives DF, so
// 13 is the highest that fits the nibble. The second number is checked only when the flag turns it
// on; 0xFF passes unused. The value 0x105 is cut to its low byte 05 under tags 9A and 9B.
TEST(ChipDocBuilders, PinObjects)
{
    const ByteVec pin6 = hexBytes("31 32 33 34 35 36");
    // These rows capture the local PIN by reference, which holds because the table is run before
    // the test returns.
    runTable({
        {"one condition", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 0x01, false, 0, pin6, 3, 4, 8); }, 0,
         "00 E1 81 01 2B 70 29 A0 16 A1 0A 8C 03 E0 D3 C2 9C 03 E0 D3 C2 9A 01 03 9B 01 03 80 02 00 06"
         " 7F 41 0E 80 01 08 81 01 04 82 06 31 32 33 34 35 36"},
        {"two conditions", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 0x01, true, 13, pin6, 3, 4, 8); }, 0,
         "00 E1 81 01 2D 70 2B A0 18 A1 0C 8C 04 F0 D3 C2 DF 9C 04 F0 D3 C2 DF 9A 01 03 9B 01 03 80 02 00 06"
         " 7F 41 0E 80 01 08 81 01 04 82 06 31 32 33 34 35 36"},
        {"empty PIN", [&](MW_APDU& a) { return chip.createPIN(a, 0x02, 0x00, false, 0, {}, 0x105, 4, 8); }, 0,
         "00 E1 81 02 25 70 23 A0 16 A1 0A 8C 03 E0 D2 C2 9C 03 E0 D2 C2 9A 01 05 9B 01 05 80 02 00 00"
         " 7F 41 08 80 01 08 81 01 04 82 00"},
        // se + 2 must stay a security environment number.
        {"se 14", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 14, false, 0, pin6, 3, 4, 8); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 81 01"},
        {"se 0x40", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 0x40, false, 0, pin6, 3, 4, 8); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 81 01"},
        {"se2 14", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 1, true, 14, pin6, 3, 4, 8); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 81 01"},
        {"se2 unused when alone", [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 1, false, 0xFF, pin6, 3, 4, 8); }, 0,
         "00 E1 81 01 2B 70 29 A0 16 A1 0A 8C 03 E0 D3 C2 9C 03 E0 D3 C2 9A 01 03 9B 01 03 80 02 00 06"
         " 7F 41 0E 80 01 08 81 01 04 82 06 31 32 33 34 35 36"},
        {"PIN of 256 bytes",
         [&](MW_APDU& a) { return chip.createPIN(a, 0x01, 1, false, 0, ByteVec(256, 0x31), 3, 4, 8); },
         MW_CARD_ERROR_WRONG_PARAMETERS, "00 E1 81 01"},
    });
    // The longest PIN the length byte holds is accepted.
    MW_APDU apdu;
    // One byte less than the refused PIN above. It also pushes the lengths into their longer
    // forms: 81 FF for the PIN and 82 with two bytes for the templates around it.
    EXPECT_EQ(chip.createPIN(apdu, 0x01, 1, false, 0, ByteVec(255, 0x31), 3, 4, 255), 0);
    const ByteVec data = apdu.data.toVector();
    // Fatal on purpose: the iterator arithmetic below relies on this size. The sum is 4 for the
    // outer tag and length, 24 for the A0 block, 5 for 7F 41 82 01 08 and 264 for its content.
    ASSERT_EQ(data.size(), 297u);  // 70 82 01 25 { A0 16 {.. 80 02 00 FF}, 7F41 82 01 08 {.. 82 81 FF PIN} }
    EXPECT_EQ(hexText(ByteVec(data.begin(), data.begin() + 4)), "70 82 01 25");
    // The A0 block fills bytes 4 to 27 and ends with the PIN's length, so its last four bytes
    // start at 24.
    EXPECT_EQ(hexText(ByteVec(data.begin() + 24, data.begin() + 28)), "80 02 00 FF");
    EXPECT_EQ(ByteVec(data.end() - 255, data.end()), ByteVec(255, 0x31));
}

}  // namespace
