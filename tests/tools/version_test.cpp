// One version everywhere: the generated header, the card library (which the token
// extension's version reply carries) and every tool's --version.
#include <gtest/gtest.h>

#include <string>

#include "kelvanor_version.h"
#include "testkit.h"
#include "version.h"

namespace {

const std::string kSuiteVersion = "1.0.12.2306";

TEST(Version, EveryPlaceStatesTheSuitesVersion)
{
    EXPECT_EQ(KELVANOR_VERSION, kSuiteVersion);
    // The numeric macros are separate from the string one, so they are joined here in order, 1, 0,
    // 12 and 2306 giving "1.0.12.2306"; a header where only the string was raised fails this
    // check.
    const int parts[] = {KELVANOR_VERSION_MAJOR, KELVANOR_VERSION_MINOR, KELVANOR_VERSION_PATCH,
                         KELVANOR_VERSION_TWEAK};
    EXPECT_EQ(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
                  std::to_string(parts[3]),
              kSuiteVersion);
    EXPECT_EQ(kelvanor::cardLibraryVersion(), kSuiteVersion);

    struct Tool {
        const char* name;
        const char* path;
    } tools[] = {
        {"kelvanor-cardinfo", CARDINFO_TOOL},
        {"kelvanor-selftest", SELFTEST_TOOL},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        std::string out;
        EXPECT_EQ(testkit::run(std::string(t.path) + " --version", &out), 0) << out;
        // The captured output is compared whole: the tool's name, one space, the version and a
        // single newline, so even one extra line fails.
        EXPECT_EQ(out, std::string(t.name) + " " + kSuiteVersion + "\n");
    }
}

}  // namespace
