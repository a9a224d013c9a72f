// The virtual card in-process: ISO 7816-4 file system, transport rules, faults and the
// extension points.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vcard.h"

using vcard::Bytes;
using vcard::hex;
using vcard::toHex;
using vcard::VirtualCard;

namespace {

// The AID is 12 bytes long. Its length 0C is written by hand in the SELECT commands, in DO 84 of
// the expected FCPs and in kDir, so an AID of another length means changing those bytes too.
const char* kAid = "A000000063504B43532D3135";
// 61 0E wraps 4F 0C plus the 12-byte AID, 16 bytes in total. That is why the FCP of EF 2F00 is
// expected to carry 80 02 0010.
const char* kDir = "610E4F0CA000000063504B43532D3135";

// Each byte is i * 7 + 3 modulo 256, so the data starts 03 0A 11 and repeats only after 256 bytes.
// A read at a wrong offset therefore shows up as wrong data, which a constant fill would hide.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// MF { EF 2F00 (SFI 1E), DF 5015 (AID) { EF 5031 (SFI 1), EF 4401 (1000 bytes), EF 4402 (PIN) } }
void loadTree(VirtualCard& card)
{
    // The last argument is the short EF identifier. The FCP shows it shifted left by three bits,
    // so 1E appears as 88 01 F0.
    card.fs().addEF("3F00/2F00", hex(kDir), 0, 0x1E);
    card.fs().addDF("3F00/5015", hex(kAid));
    card.fs().addEF("3F00/5015/5031", hex("0102030405"), 0, 1);
    card.fs().addEF("3F00/5015/4401", pattern(1000));
    // addEF returns a reference to the stored file, so the rules set through p apply to the file
    // in the card's tree. Both rules look at the session flag "pin", which setFlag sets and a
    // reset clears.
    vcard::File& p = card.fs().addEF("3F00/5015/4402", hex("AABBCC"));
    p.readRule = vcard::requireFlag("pin");
    p.updateRule = vcard::requireFlag("pin");
}

std::string hexOf(const Bytes& b)
{
    return toHex(b);
}

// One command and its expected answer, both in hex. The two strings may contain spaces to group
// the TLV fields.
struct Step {
    std::string apdu;
    std::string expect;  // the whole answer in hex ("" = no answer at all)
};

// A named sequence of steps run on one card. setup may be null; otherwise it runs after the tree
// is loaded and before the first step, which is the place to change the configuration, a flag or a
// file's state.
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(VirtualCard&)> setup;
};

// Converting to bytes and back drops the grouping spaces, so an expectation such as "01 9000"
// compares equal to the card's "019000". An empty string stays empty and stands for no answer.
std::string normal(const std::string& h)
{
    return toHex(hex(h));
}

// Every case gets a fresh card, so cases cannot affect one another, while the steps within a case
// share the current file, pending answer and flags. EXPECT_EQ lets a case go on after a mismatch,
// so look at the first failing step: later ones may fail only as a consequence.
void runCases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualCard card("GENERIC");
        loadTree(card);
        if (c.setup) c.setup(card);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + ": " + c.steps[i].apdu);
            EXPECT_EQ(hexOf(card.transmit(hex(c.steps[i].apdu))), normal(c.steps[i].expect));
        }
    }
}

// SELECT by DF name with P2 0C, which asks for no FCI, so the expected answer is a bare 9000. It
// makes DF 5015 current and leaves no EF selected.
const std::string kSelDf = "00A4040C0C" + std::string(kAid);

}  // namespace

// P1 decides where the search goes: 01 accepts only a child DF, 02 only an EF in the current DF,
// 03 goes to the parent, 04 takes a DF name, 08 a path from the MF and 09 a path from the current
// DF. P2 decides the answer: 00 gives an FCI (6F), 04 an FCP (62) and 0C nothing.
TEST(VirtualCardIso, SelectCases)
{
    // The template lengths are worked out by hand. For EF 2F00 they are 4 + 3 + 4 + 3 + 3 = 17
    // bytes, hence 62 11, and for the named DF 3 + 4 + 14 + 3 = 24, hence 6F 18. Adding a data
    // object to the card's FCP changes these strings. Where an answer alone cannot prove which
    // file is current, a later read or SELECT does: after a failed SELECT, reading still returns
    // 01 from EF 5031.
    runCases({
        {"MF without Le gives no data", {{"00A40000", "9000"}}, nullptr},
        {"MF FCI", {{"00A4000000", "6F0A820138 83023F00 8A0105 9000"}}, nullptr},
        {"MF by FID with FCP", {{"00A40004023F0000", "620A820138 83023F00 8A0105 9000"}}, nullptr},
        {"EF by FID under MF with FCP and SFI",
         {{"00A40204022F0000", "6211 80020010 820101 83022F00 8801F0 8A0105 9000"}},
         nullptr},
        {"DF by AID, FCI carries the name",
         {{"00A404000C" + std::string(kAid) + "00", "6F18 820138 83025015 840C" + std::string(kAid) + " 8A0105 9000"}},
         nullptr},
        {"unknown AID", {{"00A4040C05A000000001", "6A82"}}, nullptr},
        {"child DF then EF", {{"00A4010C025015", "9000"}, {"00A4020C025031", "9000"}}, nullptr},
        {"P1 01 refuses an EF", {{"00A4010C022F00", "6A82"}}, nullptr},
        {"P1 02 refuses a DF", {{"00A4020C025015", "6A82"}}, nullptr},
        {"path from MF, with and without 3F00",
         {{"00A4080C0450155031", "9000"}, {"00A4080C063F0050154401", "9000"}, {"00B0000002", "030A 9000"}},
         nullptr},
        {"path from the current DF",
         {{kSelDf, "9000"}, {"00A4090C025031", "9000"}, {"00B0000001", "01 9000"}},
         nullptr},
        {"missing path and odd path", {{"00A4080C0450155099", "6A82"}, {"00A4080C03501550", "6A87"}}, nullptr},
        {"P1 00 reaches a sibling of the current DF",
         {{kSelDf, "9000"}, {"00A4000C022F00", "9000"}, {"00B0000002", "610E 9000"}},
         nullptr},
        {"parent DF",
         {{kSelDf, "9000"}, {"00A4030C", "9000"}, {"00A4020C025031", "6A82"}, {"00A4020C022F00", "9000"}},
         nullptr},
        {"parent of the MF", {{"00A4030C", "6A82"}}, nullptr},
        {"bad P1 and P2", {{"00A4050C025015", "6A86"}, {"00A40010025015", "6A86"}}, nullptr},
        {"failed select keeps the current file",
         {{"00A4080C0450155031", "9000"}, {"00A4020C029999", "6A82"}, {"00B0000001", "01 9000"}},
         nullptr},
        {"deactivated file answers 6283 with its FCP",
         {{"00A40204022F0000", "6211 80020010 820101 83022F00 8801F0 8A0104 6283"}},
         [](VirtualCard& c) { c.fs().find("3F00/2F00")->lifeCycle = vcard::File::LCS_DEACTIVATED; }},
    });
}

// Reads and writes go to the current EF unless bit 8 of P1 is set. In that case the low five bits
// name a short EF identifier and P2 alone is the offset: 81 01 reads EF 5031 from offset 1. That
// also makes the EF current, as the plain read after it shows.
TEST(VirtualCardIso, ReadUpdateCases)
{
    const std::string sel5031 = "00A4080C0450155031";
    const std::string sel4401 = "00A4080C0450154401";
    const std::string sel4402 = "00A4080C0450154402";
    // EF 4401 is loaded with the same pattern, so the expected bytes of the last case can be cut
    // from this copy. Offset 0x3E0 is 992, and eight bytes from there end exactly at the end of
    // the file.
    const Bytes big = pattern(1000);
    // EF 5031 holds five bytes, which fixes the limits. Le 10 returns the five with 6282, offset 6
    // gives 6B00, and two bytes written at offset 4 would need a sixth and give 6A84. In the odd
    // READ BINARY, DO 54 carries offset 0064 = 100 and Le 03 counts the 53 01 header as well,
    // which leaves one data byte: 100 * 7 + 3 = 703, modulo 256 = BF.
    runCases({
        {"read with offset",
         {{sel5031, "9000"}, {"00B0000004", "01020304 9000"}, {"00B0000203", "030405 9000"}},
         nullptr},
        {"Le beyond the end warns, Le 00 does not",
         {{sel5031, "9000"}, {"00B0000010", "0102030405 6282"}, {"00B0000000", "0102030405 9000"}},
         nullptr},
        {"offset past the end", {{sel5031, "9000"}, {"00B0000601", "6B00"}}, nullptr},
        {"no current EF", {{"00B0000001", "6986"}, {kSelDf, "9000"}, {"00B0000001", "6986"}}, nullptr},
        {"read without Le", {{sel5031, "9000"}, {"00B00000", "6700"}}, nullptr},
        {"short EF identifier in P1",
         {{kSelDf, "9000"}, {"00B0810102", "0203 9000"}, {"00B0000001", "01 9000"}},
         nullptr},
        {"unknown short EF identifier", {{kSelDf, "9000"}, {"00B0850001", "6A82"}}, nullptr},
        {"update then read back",
         {{sel5031, "9000"}, {"00D6000102AABB", "9000"}, {"00B0000005", "01AABB0405 9000"}},
         nullptr},
        {"update past the end and without data",
         {{sel5031, "9000"}, {"00D6000402AABB", "6A84"}, {"00D6000901AA", "6B00"}, {"00D60000", "6700"}},
         nullptr},
        {"protected file", {{sel4402, "9000"}, {"00B0000003", "6982"}, {"00D6000001FF", "6982"}}, nullptr},
        {"protected file after the flag is set",
         {{sel4402, "9000"}, {"00D6000001FF", "9000"}, {"00B0000003", "FFBBCC 9000"}},
         [](VirtualCard& c) { c.setFlag("pin"); }},
        {"odd READ BINARY with DO 54 offset",
         {{"00A4080C0450154401", "9000"},
          {"00B100000454020064"
           "03",
           "5301" + toHex(Bytes{pattern(1000)[100]}) + "9000"}},
         nullptr},
        {"odd UPDATE BINARY by SFI",
         {{kSelDf, "9000"}, {"00D70001075401015302CCDD", "9000"}, {"00B0000005", "01CCDD0405 9000"}},
         nullptr},
        {"deactivated EF cannot be read",
         {{sel5031, "9000"},
          {"00040000", "9000"},
          {"00B0000001", "6985"},
          {"00440000", "9000"},
          {"00B0000001", "01 9000"}},
         nullptr},
        {"read of 4401 at 0x3E0",
         {{sel4401, "9000"}, {"00B003E008", toHex(Bytes(big.begin() + 0x3E0, big.begin() + 0x3E8)) + "9000"}},
         nullptr},
    });
}

// One card serves the whole test, so the blocks depend on their order: EF 4401 stays selected
// throughout, and later reads see what earlier blocks wrote.
TEST(VirtualCardIso, ExtendedLengthAndChaining)
{
    VirtualCard card("GENERIC");
    loadTree(card);
    ASSERT_EQ(hexOf(card.transmit(hex("00A4080C0450154401"))), "9000");

    // Extended Le: the whole 1000-byte file in one answer.
    Bytes r =
        card.transmit(hex("00B00000"
                          "0003E8"));
    // 1000 data bytes plus the two-byte status word. ASSERT stops the test here, since the
    // comparisons below make no sense on a short answer.
    ASSERT_EQ(r.size(), 1002u);
    EXPECT_EQ(vcard::answerData(r), pattern(1000));
    EXPECT_EQ(vcard::statusWord(r), 0x9000);

    // Extended Lc: 600 bytes written at once, then read back with Le 00 00.
    Bytes data(600, 0x5A);
    vcard::Command upd;
    // P2 0x10 puts the 600 bytes at offset 16, well within the 1000-byte file. Their number does
    // not fit the one-byte Lc, so encode() has to use the extended form.
    upd.cla = 0x00, upd.ins = 0xD6, upd.p1 = 0x00, upd.p2 = 0x10, upd.data = data;
    EXPECT_EQ(hexOf(card.transmit(upd.encode())), "9000");
    // The extended Le 00 00 asks for as much as there is, so the answer runs from offset 16 to the
    // end of the file with 9000 and no end-of-file warning.
    r = card.transmit(hex("00B00010000000"));
    ASSERT_EQ(r.size(), 1000u - 0x10 + 2);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 600), data);

    // Chained UPDATE BINARY: pieces are joined and written once.
    EXPECT_EQ(hexOf(card.transmit(hex("10D6000003010203"))), "9000");
    // The second piece repeats INS, P1 and P2. Offset 0 applies to the joined data and not to each
    // piece, which is why the read below finds 01 to 06 in a row.
    EXPECT_EQ(hexOf(card.transmit(hex("10D6000002 0405"))), "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("00D6000001 06"))), "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000006"))),
              "010203040506"
              "9000");

    // A chain broken by another command, and chaining switched off.
    EXPECT_EQ(hexOf(card.transmit(hex("10D6000001AA"))), "9000");
    // 6883 answers the command that breaks into the chain, and that command is not executed. The
    // failure also ends the chain, so the same read succeeds when sent again. It returns 01 and
    // not AA: the unfinished piece was never written.
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))), "6883");
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))),
              "01"
              "9000");
    vcard::CardConfig cfg;
    cfg.chaining = false;
    cfg.extendedLength = false;
    // The new configuration works at once on the running card. A class byte with the chaining bit
    // now gets 6884, and an extended Le is refused as a wrong length.
    card.setConfig(cfg);
    EXPECT_EQ(hexOf(card.transmit(hex("10D6000001AA"))), "6884");
    EXPECT_EQ(hexOf(card.transmit(hex("00B00000000010"))), "6700");
}

// An answer that does not fit waits in the card, and 61xx tells how many bytes are left. These
// cases fix how GET RESPONSE takes it in parts and which commands make the card forget it.
TEST(VirtualCardIso, GetResponseAndWrongLe)
{
    // The command stops after the FID, so each step can append its own Le byte.
    const std::string sel2f00Fcp = "00A40204022F00";
    const std::string fcp = "6211 80020010 820101 83022F00 8801F0 8A0105";
    // The FCP is 19 bytes, and substr counts hex digits, two to a byte. Le 05 returns digits 0 to
    // 9 and leaves 14 bytes, hence 610E; four more leave 10, hence 610A; the last ten end with
    // 9000.
    const std::string fcpHex = normal(fcp);
    runCases({
        {"answer longer than Le is cut and completed by GET RESPONSE",
         {{sel2f00Fcp + "05", fcpHex.substr(0, 10) + "610E"},
          {"00C0000004", fcpHex.substr(10, 8) + "610A"},
          {"00C000000A", fcpHex.substr(18) + "9000"},
          {"00C0000001", "6985"}},
         nullptr},
        {"another command drops the pending answer",
         {{sel2f00Fcp + "05", fcpHex.substr(0, 10) + "610E"}, {"00B0000001", "61 9000"}, {"00C0000001", "6985"}},
         nullptr},
        {"GET RESPONSE with wrong P1P2 keeps the answer",
         {{sel2f00Fcp + "10", fcpHex.substr(0, 32) + "6103"},
          {"00C0010003", "6A86"},
          {"00C0000003", fcpHex.substr(32) + "9000"}},
         nullptr},
        {"T=0 style: every answer with data through 61xx",
         {{"00A4080C0450155031", "9000"},
          {"00B0000005", "6105"},
          {"00C0000003", "010203 6102"},
          {"00C0000000", "0405 9000"}},
         [](VirtualCard& c) {
             vcard::CardConfig cfg;
             // In this mode even an answer that fits Le is held back, so a read of five bytes
             // returns just 6105. Le 00 in GET RESPONSE then takes whatever is left.
             cfg.alwaysGetResponse = true;
             c.setConfig(cfg);
         }},
        {"wrong Le answered with 6Cxx",
         {{"00A4080C0450155031", "9000"},
          {"00B0000010", "6C05"},
          {"00B0000005", "0102030405 9000"},
          {"00A40004022F0000", "6C13"}},
         [](VirtualCard& c) {
             vcard::CardConfig cfg;
             // The second byte of 6Cxx is the exact length to ask for, and the command must be
             // sent again with it. In this mode Le 00 counts as wrong as well: SELECT gets 6C13
             // for its 19-byte FCP.
             cfg.wrongLe6C = true;
             c.setConfig(cfg);
         }},
    });
}

// These commands fail before any file is touched. The malformed ones cover a header cut short, an
// Lc larger than the data, two bytes where a short Le has one, and two bytes after the header,
// which is neither a short Le nor an extended one.
TEST(VirtualCardIso, ErrorStatusWords)
{
    runCases({
        {"unknown instruction", {{"00120000", "6D00"}}, nullptr},
        {"proprietary and invalid class", {{"80A4000C023F00", "6E00"}, {"FFA4000C023F00", "6E00"}}, nullptr},
        {"logical channel", {{"01A4000C023F00", "6881"}}, nullptr},
        {"secure messaging without a channel", {{"0CA4000C023F00", "6882"}}, nullptr},
        {"malformed APDUs",
         {{"00A400", "6700"}, {"00A4000005 3F", "6700"}, {"00A4000C023F000000", "6700"}, {"00B000000000", "6700"}},
         nullptr},
        {"GET RESPONSE with nothing pending", {{"00C0000010", "6985"}}, nullptr},
    });
}

// A created file becomes current: the new EF is written without a SELECT, and after the new DF a
// SELECT of the parent succeeds, which it would not do from the MF. DELETE FILE without data
// removes the current file, and with a FID the named one.
TEST(VirtualCardIso, CreateAndDeleteFile)
{
    // Lc and the template length have to agree with the contents: 62 16 holds 4 + 3 + 4 + 3 + 3 +
    // 5 = 22 bytes, and with its own two-byte header that makes Lc 18. The malformed FCPs lack the
    // FID, claim more bytes than follow, or leave out the 62 template.
    runCases({
        {"create EF in the current DF, write, read, delete",
         {{kSelDf, "9000"},
          // 62 { 80 0010, 82 01, 83 5032, 88 (SFI 2), 8A 05, A1 { 8C 01 00 } }
          {"00E00000 18 6216 80020010 820101 83025032 880110 8A0105 A1038C0100", "9000"},
          {"00D6000003ABCDEF", "9000"},
          {"00A4020402503200", "6216 80020010 820101 83025032 880110 8A0105 A1038C0100 9000"},
          {"00B0820003", "ABCDEF 9000"},
          {"00E4000000", "9000"},
          {"00A4020C025032", "6A82"}},
         nullptr},
        {"create DF, select it by name, delete it by FID",
         {{"00E00000 10 620E 820138 83026000 8405D276000001", "9000"},
          {"00A4030C", "9000"},
          {"00A4040C05D276000001", "9000"},
          {"00A4030C", "9000"},
          {"00E40000026000", "9000"},
          {"00A4040C05D276000001", "6A82"}},
         nullptr},
        {"existing FID and DF name",
         {{"00E00000 0C 620A 820101 83022F00 800101", "6A89"},
          {"00E00000 17 6215 820138 83026001 840C" + std::string(kAid), "6A8A"}},
         nullptr},
        {"malformed FCP",
         {{"00E00000 05 6203 820101", "6A80"}, {"00E00000 04 6205 8201", "6A80"}, {"00E00000 03 820101", "6A80"}},
         nullptr},
        {"the MF cannot be deleted", {{"00E40000", "6985"}}, nullptr},
        {"deleting the current DF makes its parent current",
         {{kSelDf, "9000"}, {"00E40000", "9000"}, {"00A4020C022F00", "9000"}, {kSelDf, "6A82"}},
         nullptr},
    });
}

TEST(VirtualCardIso, ScriptedFaults)
{
    VirtualCard card("GENERIC");
    loadTree(card);
    const Bytes sel = hex("00A4080C0450155031");

    // A replaced answer: the command is not executed.
    card.failNext(0x6581);
    EXPECT_EQ(hexOf(card.transmit(sel)), "6581");
    // 6986 proves that the replaced SELECT had no effect, because there is still no current EF.
    // The fault is then used up and the next SELECT works.
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))), "6986");
    EXPECT_EQ(hexOf(card.transmit(sel)), "9000");

    // Size limits: 6700 or no answer.
    card.setMaxCommandSize(8);
    // The SELECT is 4 + 1 + 4 = 9 bytes, one more than the limit. The limit counts the whole APDU
    // and not just its data.
    EXPECT_EQ(hexOf(card.transmit(sel)), "6700");
    card.setMaxCommandSize(8, vcard::Overflow::Drop);
    EXPECT_TRUE(card.transmit(sel).empty());
    EXPECT_EQ(card.lastEvent(), vcard::Event::Dropped);
    // Zero lifts the limit.
    card.setMaxCommandSize(0);
    card.setMaxResponseSize(4);
    // The status word counts towards the limit: five bytes need 7 and are refused, while two bytes
    // need exactly 4 and pass.
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000005"))), "6700");
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000002"))),
              "0102"
              "9000");
    card.setMaxResponseSize(0);

    card.dropNext();
    EXPECT_TRUE(card.transmit(hex("00B0000001")).empty());
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))),
              "01"
              "9000");

    // Reset at the next command: no answer, session gone, files kept.
    card.setFlag("pin");
    card.resetAtNextCommand();
    EXPECT_TRUE(card.transmit(hex("00B0000001")).empty());
    EXPECT_EQ(card.lastEvent(), vcard::Event::Reset);
    EXPECT_FALSE(card.hasFlag("pin"));
    // The reset cleared the current EF along with the flag. The SELECT that follows finds EF 5031
    // again, so the tree itself was kept.
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))), "6986");
    EXPECT_EQ(hexOf(card.transmit(sel)), "9000");

    // Removal: nothing is answered until insertion, which is a power cycle.
    int notified = 0;
    card.setPresenceListener([&] { ++notified; });
    card.remove();
    EXPECT_FALSE(card.present());
    EXPECT_TRUE(card.transmit(hex("00B0000001")).empty());
    EXPECT_EQ(card.lastEvent(), vcard::Event::Removed);
    card.insert();
    // The listener is called once for the removal and once for the insertion.
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))), "6986");

    const auto h = card.history();
    ASSERT_FALSE(h.empty());
    // The last history entry pairs the command as sent with the answer as returned, error answers
    // included.
    EXPECT_EQ(h.back().command, hex("00B0000001"));
    EXPECT_EQ(hexOf(h.back().response), "6986");
}

namespace {

// Answers GET DATA 00 CA 01 xx with `tag`; counts resets.
struct TagHandler : vcard::CommandHandler {
    explicit TagHandler(uint8_t t) : tag(t) {}
    std::optional<Bytes> handle(VirtualCard& card, const vcard::Command& c) override
    {
        // nullopt hands the command to the next handler, and to the built-ins when no handler
        // takes it.
        if (c.ins != 0xCA || c.p1 != 0x01) return std::nullopt;
        // P2 55 runs SELECT of the parent DF, without data or Le, through the built-in commands.
        // The effect on the card's current DF is real, and the test checks it with a later SELECT.
        if (c.p2 == 0x55) return card.executeBuiltin(vcard::Command{0x00, 0xA4, 0x03, 0x0C, {}, false, 0, false});
        return vcard::answer({tag, c.p2}, vcard::SW_OK);
    }
    void onReset() override { ++resets; }
    uint8_t tag;
    int resets = 0;
};

// Sees chained pieces of INS 86 one by one.
struct StepHandler : vcard::CommandHandler {
    std::optional<Bytes> handle(VirtualCard&, const vcard::Command& c) override
    {
        if (c.ins != 0x86) return std::nullopt;
        // The answer reports what this handler saw of the piece: the number of data bytes, then 1
        // while more pieces follow and 0 for the last one.
        return vcard::answer({static_cast<uint8_t>(c.data.size()), static_cast<uint8_t>(c.chained())}, vcard::SW_OK);
    }
    // Returning true keeps the card from joining the pieces of INS 86 before handle() is called.
    // It has to name the same instruction that handle() accepts.
    bool takesChainPieces(const vcard::Command& c) const override { return c.ins == 0x86; }
};

// Toy protection: a protected command carries CLA 0C and a last data byte that is the XOR of
// the others; answers get a trailing 0x99 before the SW.
struct XorChannel : vcard::SecureChannel {
    // Returns either the plain command to execute or, on failure, the finished answer as Bytes.
    // The counter goes up first, so refused commands are counted too.
    std::variant<Unwrapped, Bytes> unwrap(VirtualCard&, const vcard::Command& r) override
    {
        ++unwraps;
        if (!r.secureMessaging() || r.data.empty()) return vcard::answer(vcard::SW_SM_DATA_MISSING);
        uint8_t x = 0;
        // The loop leaves out the last byte, which is the check byte itself. With a single data
        // byte nothing is summed, so x stays 0 and only 00 is accepted: that is how a command
        // without data is protected.
        for (size_t i = 0; i + 1 < r.data.size(); ++i) x ^= r.data[i];
        if (x != r.data.back()) return vcard::answer(vcard::SW_SM_DATA_INCORRECT);
        Unwrapped u{r, true};
        // The built-ins must see an ordinary command, so the secure messaging bits leave the class
        // byte and the check byte leaves the data.
        u.command.cla &= static_cast<uint8_t>(~0x0C);
        u.command.data.pop_back();
        return u;
    }
    Bytes wrap(VirtualCard&, const vcard::Command&, const Bytes& a) override
    {
        // The marker goes between data and status word, so an answer without data becomes 99 9000.
        // The tests use it to tell a wrapped answer from a plain one.
        Bytes out = vcard::answerData(a);
        out.push_back(0x99);
        return vcard::answer(out, vcard::statusWord(a));
    }
    int unwraps = 0;
};

}  // namespace

TEST(VirtualCardExtensions, HandlersInOrderBeforeBuiltins)
{
    VirtualCard card("KELVANOR_TOVU");
    loadTree(card);
    auto first = std::make_shared<TagHandler>(0x11);
    auto second = std::make_shared<TagHandler>(0x22);
    card.addHandler(first);
    card.addHandler(second);
    card.addHandler(std::make_shared<StepHandler>());
    // Both tag handlers would accept this command. The answer starts with 11 because the one added
    // first is asked first.
    EXPECT_EQ(hexOf(card.transmit(hex("00CA010700"))),
              "1107"
              "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("00CA020000"))), "6D00");  // passed on to the built-ins
    // A handler may fall back on the built-ins.
    EXPECT_EQ(hexOf(card.transmit(hex(kSelDf))), "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("00CA015500"))), "9000");
    // EF 5031 lies in DF 5015, so 6A82 shows that the handler's built-in SELECT really moved the
    // card to the parent.
    EXPECT_EQ(hexOf(card.transmit(hex("00A4020C025031"))), "6A82");  // back in the MF

    // Chained pieces go one by one to a handler that takes them.
    EXPECT_EQ(hexOf(card.transmit(hex("1086000002010200"))),
              "0201"
              "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("00860000010100"))),
              "0100"
              "9000");

    card.reset();
    // Both handlers hear of the reset, although only the first one answered commands.
    EXPECT_EQ(first->resets, 1);
    EXPECT_EQ(second->resets, 1);
}

TEST(VirtualCardExtensions, SecureChannelWrapsAndClosesOnFailure)
{
    VirtualCard card("KELVANOR_TOVU");
    loadTree(card);
    auto ch = std::make_shared<XorChannel>();
    card.setSecureChannel(ch);

    // SELECT 5015/5031 by path, protected: data 50 15 50 31, check byte 50^15^50^31 = 24.
    EXPECT_EQ(hexOf(card.transmit(hex("0CA4080C05501550312400"))),
              "99"
              "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("0CB0000003"
                                      "00"))),
              "6700");  // malformed APDU: no unwrap
    // READ BINARY protected: data 00, check byte 00.
    EXPECT_EQ(hexOf(card.transmit(hex("0CB0000001"
                                      "00"
                                      "00"))),
              "0102030405"
              "99"
              "9000");
    // A chained protected command is joined before unwrapping.
    EXPECT_EQ(hexOf(card.transmit(hex("1CD6000002AABB"))), "9000");
    EXPECT_EQ(hexOf(card.transmit(hex("0CD6000001"
                                      "11"
                                      "00"))),
              "99"
              "9000");
    // The SELECT, the first READ BINARY and the joined UPDATE BINARY make three. Neither the
    // malformed command nor the first piece of the chain reached unwrap().
    EXPECT_EQ(ch->unwraps, 3);
    EXPECT_EQ(hexOf(card.transmit(hex("0CB0000001"
                                      "00"
                                      "00"))),
              "AABB030405"
              "99"
              "9000");

    // A bad check byte fails unprotected and closes the channel.
    EXPECT_EQ(hexOf(card.transmit(hex("0CB000000200FF00"))), "6988");
    EXPECT_EQ(card.secureChannel(), nullptr);
    // Closing the channel does not reset the card: the current EF is kept, and an unprotected read
    // returns the AA written through the channel.
    EXPECT_EQ(hexOf(card.transmit(hex("00B0000001"))),
              "AA"
              "9000");

    // A reset closes a working channel as well, so a client has to set one up again afterwards.
    card.setSecureChannel(ch);
    card.reset();
    EXPECT_EQ(card.secureChannel(), nullptr);
}

TEST(VirtualCardExtensions, RegistryAndModels)
{
    // The constructor puts the name and its setup function into the registry. Being static, the
    // registrar is built once, even if the test is repeated in the same process.
    static vcard::ExtensionRegistrar registrar(
        "test-tag", [](VirtualCard& c) { c.addHandler(std::make_shared<TagHandler>(0x33)); });
    VirtualCard card("GENERIC");
    EXPECT_FALSE(vcard::applyExtension("no-such-extension", card));
    ASSERT_TRUE(vcard::applyExtension("test-tag", card));
    EXPECT_EQ(hexOf(card.transmit(hex("00CA010100"))),
              "3301"
              "9000");

    // ATRs: the maker's models carry their profile ATRs; every ATR ends with a valid TCK
    // when it has one (T=1 offered).
    EXPECT_EQ(hexOf(VirtualCard::modelAtr("KELVANOR_TOVU")), "3BD718FF8191FE1FC35A4F4C544342313F");
    EXPECT_EQ(hexOf(VirtualCard::modelAtr("KELVANOR_SARV_II")), "3BD718FF8191FE1FC35A4F4C544342323C");
    EXPECT_EQ(hexOf(VirtualCard::modelAtr("KELVANOR_TOVU_CL")), "3B8680015A4F4C54434C05");
    for (const auto& m : VirtualCard::models()) {
        SCOPED_TRACE(m);
        Bytes atr = VirtualCard::modelAtr(m);
        uint8_t x = 0;
        // Starting at index 1 leaves out TS, which the check character does not cover. XOR over
        // the rest, TCK included, must give 0.
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0);
    }
    // The SARV ATR matches its masked pattern.
    Bytes sarv = VirtualCard::modelAtr("KELVANOR_SARV");
    const Bytes mask = hex("FFFF00FFF0FFFFFFFFFFFFFFFFF0FF00000000000000");
    const Bytes want = hex("3BDC00FF8091FE1FC38073C8211066000000000000 00");
    // The sizes must agree before the loop, which indexes mask by the length of the ATR. A mask
    // byte of 00 ignores a position and F0 compares only its upper half, so want has zeros in
    // those places.
    ASSERT_EQ(sarv.size(), mask.size());
    for (size_t i = 0; i < sarv.size(); ++i) sarv[i] &= mask[i];
    EXPECT_EQ(sarv, want);
    EXPECT_NE(VirtualCard::modelAtr("GENERIC"), VirtualCard::modelAtr("UNKNOWN"));
    EXPECT_THROW(VirtualCard("ETRAVIK_NOPE"), std::invalid_argument);
}

TEST(VirtualCardFixture, TextFixtureBuildsTheTree)
{
    const std::string dir = ::testing::TempDir();
    {
        // The inner block closes the stream, so the five bytes are on disk before loadFixture
        // opens the file.
        std::ofstream out(dir + "/cert.bin", std::ios::binary);
        out << "\x30\x03\x02\x01\x05";
    }
    VirtualCard card("GENERIC");
    // The file name in the fixture is relative to the directory passed as the last argument.
    // size=16 fills the five bytes of cert.bin with zeros, which makes 10 + 22 hex digits in the
    // check below.
    vcard::loadFixture(card,
                       "# PKCS#15 application\n"
                       "EF 3F00/2F00 data=" +
                           std::string(kDir) +
                           " sfi=30\n"
                           "DF 3F00/5015 name=" +
                           std::string(kAid) +
                           "\n"
                           "EF 3F00/5015/4401 file=cert.bin size=16   # padded\n"
                           "EF 3F00/5015/5032 data=0102 lcs=04\n",
                       dir);
    EXPECT_EQ(card.fs().find("3F00/2F00")->sfi, 30);
    EXPECT_EQ(hexOf(card.fs().find("3F00/5015/4401")->data), "3003020105" + std::string(22, '0'));
    EXPECT_EQ(card.fs().find("3F00/5015/5032")->lifeCycle, 0x04);
    // sfi=30 is decimal and equals 1E, so P1 is 80 + 1E = 9E. The read needs no SELECT, because a
    // new card starts in the MF.
    EXPECT_EQ(hexOf(card.transmit(hex("00B09E0002"))),
              "610E"
              "9000");

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& b : {Bad{"EF 3F00/1234/5678 data=00", "line 1: missing parent"},
                         Bad{"\nEF 3F00/2F00 data=0", "line 2: odd number"}, Bad{"XF 3F00/1000", "unknown entry"},
                         Bad{"EF 3F00/1000 colour=red", "unknown option"},
                         Bad{"EF 3F00/1000 file=missing.bin", "cannot read"}, Bad{"DF 5015", "must start at 3F00"}}) {
        VirtualCard c("GENERIC");
        try {
            vcard::loadFixture(c, b.text, dir);
            // Reached only when loadFixture returns without throwing.
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(VirtualCardApdu, ParseAndEncodeCases)
{
    // ok tells whether parse() accepts the bytes. When it is false the fields after it are not
    // compared.
    struct C {
        const char* raw;
        bool ok;
        size_t lc;
        bool hasLe;
        size_t ne;
        bool ext;
    };
    // The cases sit on the limits of the two length forms. Le 00 means 256 and the extended 0000
    // means 65536, while 01F4 is 500. An Lc of 3 with two data bytes is refused, and so is an
    // extended Lc of zero followed by data.
    for (const C& c :
         {C{"00A40000", true, 0, false, 0, false}, C{"00B0000000", true, 0, true, 256, false},
          C{"00A4000C023F00", true, 2, false, 0, false}, C{"00A40000023F0010", true, 2, true, 16, false},
          C{"00B00000000000", true, 0, true, 65536, true}, C{"00B000000001F4", true, 0, true, 500, true},
          C{"00D60000000003AABB", false, 0, false, 0, true}, C{"00D60000000002AABB", true, 2, false, 0, true},
          C{"00D60000000002AABB0000", true, 2, true, 65536, true}, C{"00D600000000000102", false, 0, false, 0, true},
          C{"00A400", false, 0, false, 0, false}, C{"00A4000003AABB", false, 0, false, 0, false}}) {
        SCOPED_TRACE(c.raw);
        auto cmd = vcard::Command::parse(hex(c.raw));
        ASSERT_EQ(cmd.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(cmd->data.size(), c.lc);
        EXPECT_EQ(cmd->hasLe, c.hasLe);
        EXPECT_EQ(cmd->ne, c.ne);
        EXPECT_EQ(cmd->extended, c.ext);
        // Encoding must give back the same bytes. This includes the extended form for two data
        // bytes, which would fit the short one, so the parsed command has to remember which form
        // was used.
        EXPECT_EQ(hexOf(cmd->encode()), normal(c.raw));
    }
}
