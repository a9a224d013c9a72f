// The trace/return helpers and the error vocabulary: every code is named with
// its layer, a failing code is logged with its name once, success is silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/errors.h"
#include "Common/trace.h"
#include "core_support.h"

namespace {

// The tests run small traced functions and compare the log text they leave with the exact lines
// expected. The fixture hooks capture into the logger, capture appends each line here, and the
// tests read the list back. The list is shared and keeps growing, so it has to be emptied before
// each run whose lines are counted from the start.
std::vector<std::string> g_lines;

void capture(const char* line, int)
{
    std::string l(line);
    // The first 103 characters are cut off, so the tests compare only what follows them; a line of
    // 103 characters or fewer is kept whole.
    g_lines.push_back(l.size() > 103 ? l.substr(103) : l);
}

MW_TRACE_SOURCE("tests/trace", MW_ErrorDomain::Library);

long inner(long code)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (code == MW_LIB_ERROR_WRONG_PIN) MW_FAIL(code, "PIN refused, %d tries left", 2);
    MW_RETURN(MW_LOG_CONTROLLER, code);
}

// A code of 0 from inner lets control go on to 42, while a failing code is returned unchanged, so
// 42 proves the call got past MW_TRY.
long outer(long code)
{
    MW_TRY(MW_LOG_CONTROLLER, inner(code));
    return 42;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_test::useFreshRoot("kelvanor-trace");
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL);
        MW_Logger::setExternalLogger(capture);
        // Emptied last, so lines logged during the setup above don't count.
        g_lines.clear();
    }
    void TearDown() override { MW_Logger::setExternalLogger(nullptr); }
};

TEST(ErrorVocabulary, NamesAndTextsByLayer)
{
    // A number alone is ambiguous: -11 has a different name in the Reader, Card and Pace domains.
    // The last row covers a number with no name.
    struct Case {
        long code;
        MW_ErrorDomain domain;
        const char* name;
    } cases[] = {
        {0, MW_ErrorDomain::Library, "MW_LIB_SUCCESS"},
        {-2305, MW_ErrorDomain::Library, "MW_LIB_ERROR_WRONG_PIN"},
        {-1108, MW_ErrorDomain::Library, "MW_LIB_ERROR_OBJECT_EMPTY"},
        {-11, MW_ErrorDomain::Reader, "MW_READER_ERROR_CARD_REMOVED"},
        {-11, MW_ErrorDomain::Card, "MW_CARD_ERROR_DATA_NOT_USABLE"},
        {-11, MW_ErrorDomain::Pace, "MW_PACE_ERROR_MUTUAL_AUTHENTICATE"},
        {-3009, MW_ErrorDomain::SecureMessaging, "MW_SM_ERROR_MAC_MISMATCH"},
        {-6, MW_ErrorDomain::Cache, "MW_CACHE_NO_REPLY"},
        {-12345, MW_ErrorDomain::Library, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(mwErrorName(c.code, c.domain), c.name);
        EXPECT_NE(std::string(mwErrorText(c.code, c.domain)), "");
    }
    EXPECT_STREQ(mwErrorText(-2305), "wrong pin");
    EXPECT_STREQ(mwErrorText(-12345), "unknown code");
}

TEST_F(TraceTest, FailureNamedOnceWhereItIsReturned)
{
    EXPECT_EQ(outer(MW_LIB_ERROR_WRONG_PIN), MW_LIB_ERROR_WRONG_PIN);
    const std::vector<std::string> expected = {
        "called",
        "PIN refused, 2 tries left | MW_LIB_ERROR_WRONG_PIN",
        "returning with: -2305",
        "MW_LIB_ERROR_WRONG_PIN: wrong pin",
        "returning with: -2305",
    };
    EXPECT_EQ(g_lines, expected);
}

TEST_F(TraceTest, SuccessPassesThroughTry)
{
    EXPECT_EQ(outer(0), 42);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"called", "returning with: 0"}));
    // Without this, the two lines of the successful run would stay in front and the count below
    // would be 7, not 5.
    g_lines.clear();
    EXPECT_EQ(outer(MW_LIB_ERROR_NO_CARD), MW_LIB_ERROR_NO_CARD);
    EXPECT_EQ(g_lines.size(), 5u);
    EXPECT_EQ(g_lines[1], "MW_LIB_ERROR_NO_CARD: no card");
}

// An info line's arguments (a hex dump, say) are worked out only when the line is written.
TEST_F(TraceTest, AnInfoLineUnderACategoryThatIsOffCostsNothing)
{
    int made = 0;
    const auto dump = [&made] {
        ++made;
        return "00 A4";
    };
    MW_INFO(MW_LOG_READER, "ATR %s", dump());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"ATR 00 A4"}));
    // Every category bit stays on except the reader's.
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL & ~static_cast<uint64_t>(MW_LOG_READER));
    g_lines.clear();
    MW_INFO(MW_LOG_READER, "ATR %s", dump());
    // The count staying at 1 shows dump was not called; an empty list alone would only show that
    // nothing was written.
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace
