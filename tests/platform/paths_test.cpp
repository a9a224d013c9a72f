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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment(c.env);
        EXPECT_EQ(paths::homeDir(), c.home);
        EXPECT_EQ(paths::dataDir(), c.data);
        EXPECT_EQ(paths::logsDir(), c.data + "/logs");
        EXPECT_EQ(paths::settingsDir(), c.settings);
        EXPECT_EQ(paths::cacheDir(), c.cache);
    }
}

TEST_F(PathsTest, RootMovesEveryPathWhateverTheVariablesSay)
{
    const std::string t = tmp_.path();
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
    // A data folder that does not exist yet, two levels below one that does; made 0700 whatever
    // the umask (002 is the default with per-user groups).
    for (const mode_t mask : {mode_t(022), mode_t(002), mode_t(0)}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(testkit::run("rm -rf '" + t + "/x'"), 0);
        const mode_t was = umask(mask);
        environment({{"HOME", t + "/h"}, {"XDG_DATA_HOME", t + "/x/share"}});
        std::string failedAt = "untouched";
        const int made = paths::makeLogsDir(&failedAt);
        umask(was);
        ASSERT_EQ(made, 0);
        EXPECT_EQ(failedAt, "untouched");
        for (const std::string& dir : {t + "/x", t + "/x/share", t + "/x/share/kelvanor", t + "/x/share/kelvanor/logs"}) {
            SCOPED_TRACE(dir);
            EXPECT_EQ(mode(dir), 0700u);
        }
    }
    EXPECT_EQ(mode(t), 0755u);  // a folder that was there is left as it is
    EXPECT_EQ(mode(t + "/h"), 0u);
    EXPECT_EQ(paths::makeLogsDir(), 0);  // again: nothing to do

    // A file where a folder must be.
    std::string failedAt;
    environment({{"XDG_DATA_HOME", t + "/file/share"}});
    ASSERT_TRUE(testkit::writeFile(t + "/file", "x"));
    EXPECT_EQ(paths::makeLogsDir(&failedAt), ENOTDIR);
    EXPECT_EQ(failedAt, t + "/file");
    environment({{"XDG_DATA_HOME", t + "/x/share"}});
    ASSERT_EQ(rmdir((t + "/x/share/kelvanor/logs").c_str()), 0);
    ASSERT_TRUE(testkit::writeFile(t + "/x/share/kelvanor/logs", "x"));
    paths::Refusal why;
    EXPECT_EQ(paths::makeLogsDir(&failedAt, &why), ENOTDIR);
    EXPECT_EQ(failedAt, t + "/x/share/kelvanor/logs");
    EXPECT_EQ(paths::describe(why), t + "/x/share/kelvanor/logs is not a folder");

    // A home that does not exist is never made, nor anything below it.
    environment({{"HOME", t + "/gone"}});
    EXPECT_EQ(paths::makeLogsDir(&failedAt, &why), ENOENT);
    EXPECT_EQ(failedAt, t + "/gone");
    EXPECT_EQ(paths::describe(why), "~ does not exist");
    EXPECT_EQ(mode(t + "/gone"), 0u);

    // Under a root, the root's own data folder (the root a test set is made).
    paths::setRoot(t + "/root");
    EXPECT_EQ(paths::makeLogsDir(), 0);
    EXPECT_EQ(mode(t + "/root/.local/share/kelvanor/logs"), 0700u);
}

// A folder is sound when every folder from its base (the home; for a folder outside the home, the
// one its XDG variable names) down to it is the user's or root's, closed to others' writing (the
// group may write where it is the owner's private group) and no link; the base may also be open to
// all with the sticky bit. The suite's own folders that an older build left open to its group or
// to others are narrowed to their owner when found; others' folders, and the shared ones above the
// suite's (~/.local), are left as they are. Switching logging on makes no folder below one that is
// not sound, and says which and why.
TEST_F(PathsTest, AFolderIsSoundOnlyWhenNoOneElseCanReachAStepOnItsWay)
{
    const std::string t = tmp_.path();
    const std::string h = t + "/h", x = t + "/x";
    const bool root = geteuid() == 0;
    const bool privateGroup = testkit::ownGroupIsPrivate();
    // A group with another member, which only root can give a folder: staff (no member, and not
    // root's own group) as Debian has it.
    const auto shared = [&](const std::string& path, mode_t m) {
        return chmod(path.c_str(), m) == 0 && testkit::run("chgrp staff '" + path + "'") == 0;
    };
    const auto ownGroup = [&](const std::string& path, mode_t m) {
        return chmod(path.c_str(), m) == 0 && chown(path.c_str(), geteuid(), getegid()) == 0;
    };
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::function<bool()> arrange;
        int err;                  // what openSoundFolder says of the logs folder (0: held)
        const char* said;         // describe's words ("" when held), the home shown as "~"
        bool needsRoot = false;
    } cases[] = {
        {"folders made as an account's are", {{"HOME", h}}, [] { return true; }, 0, ""},
        {"the home open to all, with the sticky bit", {{"HOME", h}}, [&] { return chmod(h.c_str(), 01777) == 0; }, 0,
         ""},
        {"the home open to all", {{"HOME", h}}, [&] { return chmod(h.c_str(), 0777) == 0; }, EPERM,
         "~ is writable by others"},
        {"the home writable by a group with another member", {{"HOME", h}}, [&] { return shared(h, 0775); }, EPERM,
         "~ is writable by group staff", true},
        {"a folder writable by a group with another member",
         {{"HOME", h}},
         [&] { return shared(h + "/.local", 0775); },
         EPERM,
         "~/.local is writable by group staff",
         true},
        {"a sticky folder open to all below the home",
         {{"HOME", h}},
         [&] { return chmod((h + "/.local/share").c_str(), 01777) == 0; },
         EPERM,
         "~/.local/share is writable by others"},
        {"a link below the home",
         {{"HOME", h}},
         [&] {
             return rename((h + "/.local").c_str(), (h + "/own").c_str()) == 0 &&
                    symlink((h + "/own").c_str(), (h + "/.local").c_str()) == 0;
         },
         ELOOP,
         "~/.local is a link"},
        {"a variable's folder outside the home, open to all with the sticky bit",
         {{"HOME", h}, {"XDG_DATA_HOME", x}},
         [&] { return chmod(x.c_str(), 01777) == 0; },
         0,
         ""},
        {"a variable's folder outside the home, open to all",
         {{"HOME", h}, {"XDG_DATA_HOME", x}},
         [&] { return chmod(x.c_str(), 0777) == 0; },
         EPERM,
         "is writable by others"},
        {"a variable's folder below the home, a folder above it open to all",
         {{"HOME", h}, {"XDG_DATA_HOME", h + "/d"}},
         [&] { return chmod(h.c_str(), 0755) == 0 && chmod((h + "/d").c_str(), 0777) == 0; },
         EPERM,
         "~/d is writable by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        ASSERT_EQ(testkit::run("rm -rf '" + h + "' '" + x + "' && mkdir -m 700 '" + h + "'"), 0);
        environment(c.env);
        ASSERT_EQ(paths::makeLogsDir(), 0);
        ASSERT_EQ(testkit::run("mkdir -p -m 700 '" + h + "/d'"), 0);
        ASSERT_TRUE(c.arrange());
        errno = 0;
        paths::Refusal why;
        const int fd = paths::openSoundFolder(paths::logsDir(), &why);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.err);
        EXPECT_EQ(why.err, c.err);
        if (fd >= 0) close(fd);
        const std::string said = c.err == 0 ? std::string() : paths::describe(why);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(paths::isOwnFolder(paths::logsDir()), c.err == 0);
        EXPECT_EQ(paths::isSoundSoFar(paths::dataDir() + "/not/yet"), c.err == 0);

        // Made again: not below a step that is not sound.
        ASSERT_EQ(rmdir(paths::logsDir().c_str()), 0);
        std::string failedAt;
        EXPECT_EQ(paths::makeLogsDir(&failedAt), c.err);
        EXPECT_EQ(mode(paths::logsDir()) != 0, c.err == 0);
        if (c.err != 0) EXPECT_NE(failedAt, "");
    }

    // The owner's private group may write: the home and the shared folders as umask 002 makes them.
    environment({{"HOME", h}});
    ASSERT_EQ(testkit::run("rm -rf '" + h + "' && mkdir -m 700 '" + h + "'"), 0);
    ASSERT_EQ(paths::makeLogsDir(), 0);
    ASSERT_TRUE(ownGroup(h, 0775) && ownGroup(h + "/.local", 0775) && ownGroup(h + "/.local/share", 0775));
    EXPECT_EQ(paths::isOwnFolder(paths::logsDir()), privateGroup)
        << "the process's group " << getegid() << (privateGroup ? " holds" : " does not hold") << " this user alone";
    EXPECT_EQ(paths::isPrivateGroup(getegid(), geteuid()), privateGroup);
    EXPECT_EQ(mode(h + "/.local"), 0775u);  // not the suite's: left as it is
    if (root) EXPECT_FALSE(paths::isPrivateGroup(50, 0));  // staff
}

// The suite's own folders (from the one named "kelvanor" down) that an older build made open to
// its group or to others under the user's umask are narrowed to their owner when a walk finds
// them; a folder of another user's is refused, never changed.
TEST_F(PathsTest, TheSuitesOwnFoldersLeftOpenAreNarrowedWhenFound)
{
    const std::string t = tmp_.path();
    const std::string h = t + "/h";
    environment({{"HOME", h}});
    ASSERT_EQ(testkit::run("mkdir -m 700 '" + h + "' && mkdir -p '" + h + "/.local/share/kelvanor/logs' '" + h +
                           "/.cache/kelvanor/qmlcache' && chmod 700 '" + h + "/.local' '" + h + "/.local/share' '" +
                           h + "/.cache' && chmod 777 '" + h + "/.local/share/kelvanor' '" + h + "/.cache/kelvanor' && chmod 775 '" +
                           h + "/.local/share/kelvanor/logs' '" + h + "/.cache/kelvanor/qmlcache'"),
              0);
    ASSERT_TRUE(paths::isOwnFolder(paths::logsDir()));
    for (const std::string& dir : {h + "/.local/share/kelvanor", h + "/.local/share/kelvanor/logs"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(mode(dir), 0700u);
    }
    // The walk that narrowed a folder says so (what another user put in it may be there still);
    // the next one finds nothing to narrow.
    for (const bool first : {true, false}) {
        paths::Refusal why;
        why.narrowed = !first;
        const int fd = paths::makeSoundFolder(paths::cacheDir() + "/qmlcache", &why);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(why.narrowed, first);
        EXPECT_EQ(why.err, 0);
    }
    EXPECT_EQ(mode(h + "/.cache/kelvanor"), 0700u);
    EXPECT_EQ(mode(h + "/.cache/kelvanor/qmlcache"), 0700u);
    ASSERT_EQ(chmod((h + "/.local/share/kelvanor/logs").c_str(), 0770), 0);
    paths::Refusal logs;
    const int held = paths::openLogsFolder(paths::logsDir(), &logs);
    EXPECT_GE(held, 0);
    if (held >= 0) close(held);
    EXPECT_TRUE(logs.narrowed);
    // A folder above the suite's open to all is not the suite's to narrow.
    ASSERT_EQ(chmod((h + "/.local").c_str(), 0777), 0);
    EXPECT_FALSE(paths::isOwnFolder(paths::logsDir()));
    EXPECT_EQ(mode(h + "/.local"), 0777u);

    if (geteuid() != 0) return;
    // Another user's folder where the suite's goes: refused as it is.
    ASSERT_EQ(chmod((h + "/.local").c_str(), 0700), 0);
    const std::string cache = h + "/.cache/kelvanor";
    ASSERT_EQ(chmod(cache.c_str(), 0777), 0);
    ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
    paths::Refusal why;
    EXPECT_LT(paths::makeSoundFolder(cache + "/qmlcache", &why), 0);
    EXPECT_EQ(paths::describe(why), "~/.cache/kelvanor is another user's (nobody)");
    EXPECT_EQ(mode(cache), 0777u);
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
