// Status words to card codes, both tables, with the error lines they write.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CardController/Card/card.h"
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "logger.h"

namespace {

// Global because the logger is given a plain function pointer, which cannot carry a fixture along.
// Lines pile up here until SetUp or check clears them.
std::vector<std::string> g_lines;
void collect(const char* line, int)
{
    g_lines.emplace_back(line);
}

class StatusWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        MW_Logger::setExternalLogger(&collect);
    }
    // The logger outlives the fixture, so the collector is taken out after each test.
    void TearDown() override { MW_Logger::setExternalLogger(nullptr); }
};

struct Case {
    // The operation is part of the case because it picks the name in the error line and, in the
    // chip table, can also change the code.
    MW_Card::operation op;
    unsigned short sw;
    int code;
    const char* line;  // expected error line (message part), "" for none
};

// Splits the word into its two bytes: 0x6985 gives SW1 69 and SW2 85. No response data is set, as
// checkSW is tested here on the status alone.
MW_APDU answered(unsigned short sw)
{
    MW_APDU apdu;
    apdu.setSW1(static_cast<unsigned char>(sw >> 8));
    apdu.setSW2(static_cast<unsigned char>(sw & 0xFF));
    return apdu;
}

// Works through a base reference, so the chip object answers with its own checkSW. It returns void
// because the ASSERT below leaves the function with a plain return; a wrong line count therefore
// ends the remaining cases of the table.
void check(MW_Card& set, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sw << " op " << std::dec << c.op);
        // Makes each case answer for its own lines; what a former one logged would break the
        // count.
        g_lines.clear();
        MW_APDU apdu = answered(c.sw);
        EXPECT_EQ(set.checkSW(c.op, apdu), c.code);
        std::vector<std::string> lines;
        // Every expected text holds "operation:", so this keeps the error lines and passes over
        // other log output.
        for (const std::string& l : g_lines)
            if (l.find("operation:") != std::string::npos) lines.push_back(l);
        if (*c.line == '\0') {
            // The message is built on failure only, when there is a first line to show; front() is
            // not reached for an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // One line and no more: a chip lookup that falls back to the ISO table must not report
            // the same word twice.
            ASSERT_EQ(lines.size(), 1u);
            const std::string& l = lines[0];
            // Compares the end of the line, so text the logger puts in front of the message does
            // not matter.
            EXPECT_EQ(l.substr(l.size() - std::string(c.line).size()), c.line) << l;
        }
    }
}

// Rows are matched on both bytes: 61 00 succeeds but 61 10 is unknown, and the same split shows
// between 6C 00 and 6C 20 and between 6F 00 and 6F 01. 63 C3 is unknown too, so no retry counter
// is read from it. The operation changes just the wording: 69 85 gives the same code for MSE and
// PSO, though PSO, like CHANGE, SDO and FILE, is logged as Unknown.
TEST_F(StatusWords, IsoTable)
{
    MW_Card iso;
    // The texts must agree letter for letter, down to the bytes E2 80 93, the UTF-8 dash in the 69
    // 87 and 69 88 messages. An unknown word is logged with its four hex digits and no
    // description.
    check(
        iso,
        {
            {MW_Card::OP_VERIFY, 0x9000, 0, ""},
            {MW_Card::OP_READ, 0x6100, 0, ""},
            {MW_Card::OP_READ, 0x6110, MW_CARD_ERROR_UNKNOWN_SW, "Read operation: SW: 6110"},
            {MW_Card::OP_READ, 0x6C00, MW_CARD_ERROR_WRONG_LE,
             "Read operation: Checking Error: Wrong Le field; SW2 encodes the exact number of available data bytes | "
             "SW: 6C00"},
            {MW_Card::OP_READ, 0x6C20, MW_CARD_ERROR_UNKNOWN_SW, "Read operation: SW: 6C20"},
            {MW_Card::OP_SELECT, 0x6283, MW_CARD_ERROR_GENERAL,
             "Select operation: Warning: Selected file invalidated, non-volatile memory is unchanged | SW: 6283"},
            {MW_Card::OP_MSE, 0x6985, MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED,
             "Manage security environment operation: Checking Error: Conditions of use not satisfied | SW: 6985"},
            {MW_Card::OP_PSO, 0x6985, MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED,
             "Unknown operation: Checking Error: Conditions of use not satisfied | SW: 6985"},
            {MW_Card::OP_VERIFY, 0x63C3, MW_CARD_ERROR_UNKNOWN_SW, "Verify operation: SW: 63C3"},
            {MW_Card::OP_VERIFY, 0x6983, MW_CARD_ERROR_AUTH_METHOD_BLOCKED,
             "Verify operation: Checking Error: Authentication method blocked | SW: 6983"},
            {MW_Card::OP_CHANGE, 0x6A86, MW_CARD_ERROR_WRONG_PARAMETERS,
             "Unknown operation: Checking Error: Incorrect parameters P1-P2 | SW: 6A86"},
            {MW_Card::OP_LOGOUT, 0x6A87, MW_CARD_ERROR_WRONG_PARAMETERS,
             "Logout operation: Checking Error: Incorrect parameters P1-P2 | SW: 6A87"},
            {MW_Card::OP_UNBLOCK, 0x6B00, MW_CARD_ERROR_WRONG_PARAMETERS,
             "Unblock operation: Checking Error: Incorrect parameters P1-P2 | SW: 6B00"},
            {MW_Card::OP_UPDATE, 0x6987, MW_CARD_ERROR_WRONG_PARAMETERS,
             "Update operation: Checking Error: Expected secure messaging data object missing \xE2\x80\x93 mandatory "
             "data object is absent | SW: 6987"},
            {MW_Card::OP_SDO, 0x6988, MW_CARD_ERROR_SM_DATA_INCORRECT,
             "Unknown operation: Checking Error: Secure messaging data object incorrect \xE2\x80\x93 e.g. MAC "
             "verification failed | SW: 6988"},
            {MW_Card::OP_READ, 0x6282, MW_CARD_ERROR_END_OF_FILE,
             "Read operation: Warning: End of file/record reached before reading Le bytes, non-volatile memory is "
             "unchanged | SW: 6282"},
            {MW_Card::OP_FILE, 0x6581, MW_CARD_ERROR_EXECUTION,
             "Unknown operation: Execution Error: Memory failur, state of non-volatile memory has changed | SW: 6581"},
            {MW_Card::OP_SELECT, 0x6A82, MW_CARD_ERROR_FILE_NOT_FOUND,
             "Select operation: Checking Error: File not found | SW: 6A82"},
            {MW_Card::OP_SDO, 0x6A88, MW_CARD_ERROR_DATA_NOT_FOUND,
             "Unknown operation: Checking Error: Referenced data not found | SW: 6A88"},
            {MW_Card::OP_FILE, 0x6A8A, MW_CARD_ERROR_FILE_EXISTS,
             "Unknown operation: Checking Error: DF name already exists | SW: 6A8A"},
            {MW_Card::OP_READ, 0x6D00, MW_CARD_ERROR_INS_NOT_SUPPORTED,
             "Read operation: Checking Error: Instruction code not supported or invalid | SW: 6D00"},
            {MW_Card::OP_READ, 0x6E00, MW_CARD_ERROR_CLA_NOT_SUPPORTED,
             "Read operation: Checking Error: Class not supported | SW: 6E00"},
            {MW_Card::OP_READ, 0x6F00, MW_CARD_ERROR_GENERAL,
             "Read operation: Checking Error: No precise diagnosis | SW: 6F00"},
            {MW_Card::OP_READ, 0x6F01, MW_CARD_ERROR_UNKNOWN_SW, "Read operation: SW: 6F01"},
            {MW_Card::OP_READ, 0x0000, MW_CARD_ERROR_UNKNOWN_SW, "Read operation: SW: 0000"},
        });
}

TEST_F(StatusWords, IsoTableShape)
{
    // Forty rows, each status word once, 90 00 and 61 00 the only successes.
    ASSERT_EQ(MW_Card::iso7816_errors.size(), 40u);
    std::set<std::vector<unsigned char>> seen;
    for (const MW_Card::sw_error& row : MW_Card::iso7816_errors) {
        ASSERT_EQ(row.sw.size(), 2u);
        // Insert reports false for a status word already in the set, which is how a repeated row
        // is found.
        EXPECT_TRUE(seen.insert(row.sw).second);
        const bool success =
            row.sw == std::vector<unsigned char>{0x90, 0x00} || row.sw == std::vector<unsigned char>{0x61, 0x00};
        // Works both ways: an error row with code 0 fails, and so does 90 00 or 61 00 with another
        // code.
        EXPECT_EQ(row.code == 0, success);
    }
    EXPECT_EQ(MW_Card_NXP_P60_ChipDoc_2_0::nxp_p60_errors.size(), 15u);
}

// The meaning of a chip row can depend on the operation. 69 83 is a blocked PIN for VERIFY and
// UNBLOCK but no valid data for SELECT and PSO; 69 85 is a wrong algorithm for MSE and unmet
// conditions for READ. The chip table also goes before the ISO one: 62 83 on SELECT gives
// MW_CARD_ERROR_FILE_DEACTIVATED here and MW_CARD_ERROR_GENERAL in IsoTable.
TEST_F(StatusWords, ChipTableFallsBackToIso)
{
    MW_Card_NXP_P60_ChipDoc_2_0 chip;
    // The expected lines tell which table answered. Chip rows use their own operation names, blank
    // for READ, UPDATE, PSO and SDO, and several of their texts have two spaces before the bar.
    // For 6A 88 the SDO line starts with Unknown, which is the ISO naming, so the fallback took
    // place.
    check(chip,
          {
              {MW_Card::OP_VERIFY, 0x9000, 0, ""},
              {MW_Card::OP_VERIFY, 0x6983, MW_CARD_ERROR_AUTH_METHOD_BLOCKED,
               "Verify operation: Checking Error: Authentication method blocked | SW: 6983"},
              {MW_Card::OP_UNBLOCK, 0x6983, MW_CARD_ERROR_AUTH_METHOD_BLOCKED,
               "Unblock operation: Checking Error: Authentication method blocked | SW: 6983"},
              {MW_Card::OP_SELECT, 0x6983, MW_CARD_ERROR_NO_VALID_DATA,
               "Select operation: Checking Error: File does not contain valid data  | SW: 6983"},
              {MW_Card::OP_PSO, 0x6983, MW_CARD_ERROR_NO_VALID_DATA,
               " operation: Checking Error: File does not contain valid data  | SW: 6983"},
              {MW_Card::OP_MSE, 0x6985, MW_CARD_ERROR_WRONG_ALGORITHM,
               "Manage security environment operation: Error in CSE(wrong alghoritm, algorithm missing) | SW: 6985"},
              {MW_Card::OP_READ, 0x6985, MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED,
               " operation: Checking Error: Conditions of use not satisfied  | SW: 6985"},
              {MW_Card::OP_CHANGE, 0x6982, MW_CARD_ERROR_SECURITY_STATUS,
               "PIN operation operation: Checking Error: Security status not satisfied  | SW: 6982"},
              {MW_Card::OP_SELECT, 0x6283, MW_CARD_ERROR_FILE_DEACTIVATED,
               "Select operation: Warning: Selected file is deactivated  | SW: 6283"},
              {MW_Card::OP_SELECT, 0x6285, MW_CARD_ERROR_FILE_TERMINATED,
               "Select operation: Warning: Selected file is terminated  | SW: 6285"},
              {MW_Card::OP_PSO, 0x6300, MW_CARD_ERROR_SIGNATURE_VERIFICATION,
               " operation: Warning: Data signautre verification fails  | SW: 6300"},
              {MW_Card::OP_UPDATE, 0x6381, MW_CARD_ERROR_END_OF_FILE,
               " operation: Warning: End of file/record reached before writing LC bytes  | SW: 6381"},
              {MW_Card::OP_SDO, 0x6500, MW_CARD_ERROR_EXECUTION,
               " operation: Execution Error: Unexpected execution error  | SW: 6500"},
              {MW_Card::OP_SDO, 0x6501, MW_CARD_ERROR_NOT_ENOUGH_RAM,
               " operation: Execution Error: Not enough RAM for this operation  | SW: 6501"},
              {MW_Card::OP_SDO, 0x6502, MW_CARD_ERROR_NOT_ENOUGH_EEPROM,
               " operation: Execution Error: Not enough EEPROM left on card  | SW: 6502"},
              {MW_Card::OP_PSO, 0x6503, MW_CARD_ERROR_CRYPTO_PROCESSOR,
               " operation: Execution Error: Error in parameters to crypto processor  | SW: 6503"},
              {MW_Card::OP_PSO, 0x6504, MW_CARD_ERROR_CRYPTO_PROCESSOR,
               " operation: Execution Error: Error in crypto processor execution  | SW: 6504"},
              {MW_Card::OP_UPDATE, 0x6582, MW_CARD_ERROR_EXECUTION,
               " operation: Execution Error: Incorrect memory operation  | SW: 6582"},
              {MW_Card::OP_SDO, 0x6984, MW_CARD_ERROR_DATA_INVALID,
               " operation: Checking Error: Given data o data in the card is invalid  | SW: 6984"},
              {MW_Card::OP_SELECT, 0x6999, MW_CARD_ERROR_APPLET_SELECT_FAILED,
               "Select operation: Checking Error: Not used - Applet select failed  | SW: 6999"},
              // Not in the chip table: the ISO table answers, with its own operation names.
              {MW_Card::OP_VERIFY, 0x63C2, MW_CARD_ERROR_UNKNOWN_SW, "Verify operation: SW: 63C2"},
              {MW_Card::OP_SDO, 0x6A88, MW_CARD_ERROR_DATA_NOT_FOUND,
               "Unknown operation: Checking Error: Referenced data not found | SW: 6A88"},
              {MW_Card::OP_SELECT, 0x6A82, MW_CARD_ERROR_FILE_NOT_FOUND,
               "Select operation: Checking Error: File not found | SW: 6A82"},
          });
}

}  // namespace
