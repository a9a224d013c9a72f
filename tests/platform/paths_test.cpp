#include "paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testkit.h"

using namespace kelvanor;

namespace {

const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// Sets the variables a test names, unsets the others, and puts everything back after.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : kVariables) {
            const char* value = std::getenv(v);
            saved_[v] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        paths::setRoot("");
    }
    void TearDown() override
    {
        for (const auto& v : saved_) {
            if (v.second)
                setenv(v.first.c_str(), v.second->c_str(), 1);
            else
                unsetenv(v.first.c_str());
        }
        paths::setRoot("");
    }
    static void environment(const std::map<std::string, std::string>& values)
    {
        for (const char* v : kVariables) {
            auto it = values.find(v);
            if (it != values.end())
                setenv(v, it->second.c_str(), 1);
            else
                unsetenv(v);
        }
    }
    static mode_t mode(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::map<std::string, std::optional<std::string>> saved_;
    testkit::TempDir tmp_{"kelvanor-paths"};
};

std::string passwdHome()
{
    struct passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST_F(PathsTest, FoldersFollowTheXdgVariablesThenHome)
{
    const std::string t = tmp_.path();
    ASSERT_EQ(mkdir((t + "/h").c_str(), 0700), 0);
    ASSERT_EQ(testkit::run("touch '" + t + "/file'"), 0);
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string home, data, settings, cache;
    } cases[] = {
        {"HOME only",
         {{"HOME", t + "/h"}},
         t + "/h",
         t + "/h/.local/share/kelvanor",
         t + "/h/.config/kelvanor",
         t + "/h/.cache/kelvanor"},
        {"every variable",
         {{"HOME", t + "/h"},
          {"XDG_DATA_HOME", t + "/d"},
          {"XDG_CONFIG_HOME", t + "/c"},
          {"XDG_CACHE_HOME", t + "/k/"}},
         t + "/h",
         t + "/d/kelvanor",
         t + "/c/kelvanor",
         t + "/k/kelvanor"},
        {"relative and empty variables are ignored",
         {{"HOME", t + "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "./k"}},
         t + "/h",
         t + "/h/.local/share/kelvanor",
         t + "/h/.config/kelvanor",
         t + "/h/.cache/kelvanor"},
        {"no HOME: the password database",
         {{"XDG_DATA_HOME", t + "/d"}},
         passwdHome(),
         t + "/d/kelvanor",
         passwdHome() + "/.config/kelvanor",
         passwdHome() + "/.cache/kelvanor"},
        {"a relative HOME: the password database",
         {{"HOME", "h"}},
         passwdHome(),
         passwdHome() + "/.local/share/kelvanor",
         passwdHome() + "/.config/kelvanor",
         passwdHome() + "/.cache/kelvanor"},
        // Never made where it should be: no home at all, and the XDG variables still count.
        {"a HOME that is not there",
         {{"HOME", t + "/gone"}, {"XDG_CACHE_HOME", t + "/k"}},
         "",
         "",
         "",
         t + "/k/kelvanor"},
        {"a HOME that is a file", {{"HOME", t + "/file"}}, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment(c.env);
        EXPECT_EQ(paths::homeDir(), c.home);
        EXPECT_EQ(paths::dataDir(), c.data);
        EXPECT_EQ(paths::logsDir(), c.data.empty() ? c.data : c.data + "/logs");
        EXPECT_EQ(paths::settingsDir(), c.settings);
        EXPECT_EQ(paths::cacheDir(), c.cache);
    }
}

TEST_F(PathsTest, RootMovesEveryPathWhateverTheVariablesSay)
{
    const std::string t = tmp_.path();
    ASSERT_EQ(mkdir((t + "/h").c_str(), 0700), 0);
    environment(
        {{"HOME", t + "/h"}, {"XDG_DATA_HOME", t + "/d"}, {"XDG_CONFIG_HOME", t + "/c"}, {"XDG_CACHE_HOME", t + "/k"}});
    paths::setRoot("/tmp/kelvanor-root/");
    EXPECT_EQ(paths::homeDir(), "/tmp/kelvanor-root");
    EXPECT_EQ(paths::dataDir(), "/tmp/kelvanor-root/.local/share/kelvanor");
    EXPECT_EQ(paths::logsDir(), "/tmp/kelvanor-root/.local/share/kelvanor/logs");
    EXPECT_EQ(paths::settingsDir(), "/tmp/kelvanor-root/.config/kelvanor");
    EXPECT_EQ(paths::cacheDir(), "/tmp/kelvanor-root/.cache/kelvanor");

    paths::setRoot("");
    EXPECT_EQ(paths::homeDir(), t + "/h");
    EXPECT_EQ(paths::dataDir(), t + "/d/kelvanor");
}

TEST_F(PathsTest, SwitchingLoggingOnMakesEveryMissingFolder)
{
    const std::string t = tmp_.path();
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    // A data folder that does not exist yet, two levels below one that does.
    environment({{"HOME", t + "/h"}, {"XDG_DATA_HOME", t + "/x/share"}});
    std::string failedAt = "untouched";
    ASSERT_EQ(paths::makeLogsDir(&failedAt), 0);
    EXPECT_EQ(failedAt, "untouched");
    for (const std::string& made : {t + "/x", t + "/x/share", t + "/x/share/kelvanor", t + "/x/share/kelvanor/logs"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(mode(made), 0700u);
    }
    EXPECT_EQ(mode(t), 0755u);  // a folder that was there is left as it is
    EXPECT_EQ(mode(t + "/h"), 0u);
    EXPECT_EQ(paths::makeLogsDir(), 0);  // again: nothing to do

    // A file where a folder must be.
    environment({{"XDG_DATA_HOME", t + "/file/share"}});
    ASSERT_TRUE(testkit::writeFile(t + "/file", "x"));
    EXPECT_EQ(paths::makeLogsDir(&failedAt), ENOTDIR);
    EXPECT_EQ(failedAt, t + "/file");
    environment({{"XDG_DATA_HOME", t + "/x/share"}});
    ASSERT_EQ(rmdir((t + "/x/share/kelvanor/logs").c_str()), 0);
    ASSERT_TRUE(testkit::writeFile(t + "/x/share/kelvanor/logs", "x"));
    EXPECT_EQ(paths::makeLogsDir(&failedAt), ENOTDIR);
    EXPECT_EQ(failedAt, t + "/x/share/kelvanor/logs");

    // Under a root, the root's own data folder.
    paths::setRoot(t + "/root");
    EXPECT_EQ(paths::makeLogsDir(), 0);
    EXPECT_EQ(mode(t + "/root/.local/share/kelvanor/logs"), 0700u);
}

// A folder is sound when every folder from its base (the home; for a folder outside the home,
// the one its XDG variable names) down to it is the user's or root's, closed to others' writing
// and no link. The base itself may be anything, open to all included. Switching logging on
// makes no folder below one that is not sound, and says which.
TEST_F(PathsTest, AFolderIsSoundOnlyWhenNoOneElseCanReachAStepBelowItsBase)
{
    const std::string t = tmp_.path();
    const std::string h = t + "/h", x = t + "/x";
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::function<bool()> arrange;
        int err;  // what openSoundFolder says of the logs folder (0: held)
    } cases[] = {
        {"folders made as an account's are", {{"HOME", h}}, [] { return true; }, 0},
        {"the home open to all, with the sticky bit", {{"HOME", h}}, [&] { return chmod(h.c_str(), 01777) == 0; }, 0},
        {"a folder its group can write",
         {{"HOME", h}},
         [&] { return chmod((h + "/.local").c_str(), 0770) == 0; },
         EPERM},
        {"a sticky folder open to all below the home",
         {{"HOME", h}},
         [&] { return chmod((h + "/.local/share").c_str(), 01777) == 0; },
         EPERM},
        {"a link below the home",
         {{"HOME", h}},
         [&] {
             return rename((h + "/.local").c_str(), (h + "/own").c_str()) == 0 &&
                    symlink((h + "/own").c_str(), (h + "/.local").c_str()) == 0;
         },
         ELOOP},
        {"a variable's folder outside the home, open to all",
         {{"HOME", h}, {"XDG_DATA_HOME", x}},
         [&] { return chmod(x.c_str(), 0777) == 0; },
         0},
        {"below it, a folder open to all",
         {{"HOME", h}, {"XDG_DATA_HOME", x}},
         [&] { return chmod((x + "/kelvanor").c_str(), 0777) == 0; },
         EPERM},
        {"a variable's folder below the home, a folder above it open to all",
         {{"HOME", h}, {"XDG_DATA_HOME", h + "/d"}},
         [&] { return chmod(h.c_str(), 0755) == 0 && chmod((h + "/d").c_str(), 0777) == 0; },
         EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testkit::run("rm -rf '" + h + "' '" + x + "' && mkdir -m 700 '" + h + "'"), 0);
        environment(c.env);
        ASSERT_EQ(paths::makeLogsDir(), 0);
        ASSERT_EQ(testkit::run("mkdir -p -m 700 '" + h + "/d'"), 0);
        ASSERT_TRUE(c.arrange());
        errno = 0;
        const int fd = paths::openSoundFolder(paths::logsDir());
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.err);
        if (fd >= 0) close(fd);
        EXPECT_EQ(paths::isOwnFolder(paths::logsDir()), c.err == 0);
        EXPECT_EQ(paths::isSoundSoFar(paths::dataDir() + "/not/yet"), c.err == 0);

        // Made again: not below a step that is not sound.
        ASSERT_EQ(rmdir(paths::logsDir().c_str()), 0);
        std::string failedAt;
        EXPECT_EQ(paths::makeLogsDir(&failedAt), c.err);
        EXPECT_EQ(mode(paths::logsDir()) != 0, c.err == 0);
        if (c.err != 0) EXPECT_NE(failedAt, "");
    }
}

// A process with no home (no HOME, and a uid with no entry in the password database, as in a
// container or a service with an arbitrary uid) has no folder under a home at all: no path
// falls back to a shared folder such as /tmp, and switching logging on fails. A folder its
// variable names still counts. Run in a child under such a uid, which takes root.
TEST_F(PathsTest, NoHomeMeansNoFolderUnderIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child under a uid without a password entry";
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) ++uid;
    const std::string t = tmp_.path();
    environment({});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(100);
        std::string failedAt = "untouched";
        const int made = paths::makeLogsDir(&failedAt);
        setenv("XDG_CONFIG_HOME", (t + "/c").c_str(), 1);
        const bool checks[] = {
            paths::homeDir().empty(), made == ENOENT && failedAt.empty(), paths::dataDir().empty(),
            paths::logsDir().empty(), paths::cacheDir().empty(),          paths::settingsDir() == t + "/c/kelvanor",
        };
        for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); ++i)
            if (!checks[i]) _exit(static_cast<int>(i) + 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed, from 1 (100: the uid not taken)";
}

}  // namespace
