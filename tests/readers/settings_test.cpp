// The reader settings file: keys, the APDU-size values written and read, the
// file's format, refused input, write failures and concurrent writers.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "paths/paths.h"
#include "settings.h"
#include "testkit.h"

namespace {

std::string parentOf(const std::string& path)
{
    return std::filesystem::path(path).parent_path().string();
}

// The folder moved beside the home's folders (as "own" in the root) and a link to it put in its
// place.
bool linkedToOwn(const std::string& folder)
{
    const std::string own = kelvanor::paths::homeDir() + "/own";
    return rename(folder.c_str(), own.c_str()) == 0 && symlink(own.c_str(), folder.c_str()) == 0;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in a folder (a link to one followed), sorted.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelvanor-settings-XXXXXX";
        root_ = mkdtemp(tmpl);
        kelvanor::paths::setRoot(root_);
        ASSERT_EQ(system(("mkdir -p '" + kelvanor::paths::dataDir() + "'").c_str()), 0);
        file_ = kelvanor::paths::dataDir() + "/readers.conf";
    }
    void TearDown() override
    {
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    void writeFile(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    std::string readFile()
    {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::pair<int, int> sizes(const char* reader)
    {
        int max = 7, next = 7;
        EXPECT_EQ(MW_Settings::getReaderMaxAPDUSize(reader, max, next), 0);
        return {max, next};
    }

    std::string root_;
    std::string file_;
};

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file lies in the data folder. Where that folder is missing (a user of the module alone, who
// never started a desktop program), nothing is read, and the first write makes it and the folders
// above it that are missing, 0700 whatever the umask (002 is the default with per-user groups),
// the file 0600. A home that does not exist is never made: nothing is kept then.
TEST_F(SettingsTest, PathIsInTheDataDirectoryWhichAWriteMakes)
{
    EXPECT_EQ(std::string(getSettingsFilename().c_str()), file_);
    const std::string home = root_ + "/fresh";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    // As umask 002 makes a home, where the user's group holds the user alone.
    const mode_t homeMode = testkit::ownGroupIsPrivate() ? 0775 : 0700;
    ASSERT_EQ(chmod(home.c_str(), homeMode), 0);
    kelvanor::paths::setRoot(home);
    EXPECT_EQ(getSettingsFilename().size(), 0);
    EXPECT_EQ(sizes("ACME Reader 01"), std::make_pair(-1, -1));
    const mode_t was = umask(002);
    const int written = MW_Settings::setReaderMaxAPDUSize("ACME Reader 01", 512, 713, true);
    umask(was);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(sizes("ACME Reader 01"), std::make_pair(512, 713));
    for (const std::string& dir : {home + "/.local", home + "/.local/share", home + "/.local/share/kelvanor"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(modeOf(dir), 0700u);
    }
    EXPECT_EQ(modeOf(home + "/.local/share/kelvanor/readers.conf"), 0600u);
    EXPECT_EQ(modeOf(home + "/.local/share/kelvanor/readers.conf.lock"), 0600u);
    EXPECT_EQ(modeOf(home), homeMode);  // not the suite's to narrow

    // No root: the home the environment names, which does not exist.
    kelvanor::paths::setRoot("");
    const testkit::ScopedEnv env({{"HOME", root_ + "/gone"}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(MW_Settings::set("", "k", "v"), MW_SETTINGS_ERROR_FILE);
    EXPECT_EQ(modeOf(root_ + "/gone"), 0u);
    kelvanor::paths::setRoot(root_);
}

// readers.conf is kept only in a data folder no other user could have made or can swap: every
// folder from the home down to it the user's or root's, writable by no one else and no link (the
// suite's own data folder left open by an older build is narrowed to its owner first).
// Anywhere else (as another user leaves a shared home, HOME=/tmp) the file is not read (what is
// there gives no sizes), written, or locked (no lock file is made), not even in the folder of the
// user's that a link leads to. The home itself may be open to all, as /tmp is.
TEST_F(SettingsTest, NothingIsKeptInADataFolderAnotherUserCouldReach)
{
    constexpr uid_t kOtherUser = 65534;
    const struct {
        const char* what;
        bool needsRoot;
        std::function<bool(const std::string& data)> arrange;
        bool kept;
    } cases[] = {
        // The suite's own folder, left open by an older build: narrowed to its owner, and used.
        {"the data folder open to all", false, [](const std::string& data) { return chmod(data.c_str(), 0777) == 0; },
         true},
        {"the data folder its group can write", false,
         [](const std::string& data) { return chmod(data.c_str(), 0770) == 0; }, true},
        {"the folder above it open to all", false,
         [](const std::string& data) { return chmod(parentOf(data).c_str(), 0777) == 0; }, false},
        {"a sticky folder open to all below the home", false,
         [](const std::string& data) { return chmod(parentOf(data).c_str(), 01777) == 0; }, false},
        {"the data folder a link to a folder of the user's", false,
         [](const std::string& data) { return linkedToOwn(data); }, false},
        {"a folder above it a link to a folder of the user's", false,
         [](const std::string& data) { return linkedToOwn(parentOf(data)); }, false},
        {"the data folder another user's", true,
         [](const std::string& data) { return chown(data.c_str(), kOtherUser, kOtherUser) == 0; }, false},
        {"a folder above another user's, the data folder in it their link to the user's", true,
         [](const std::string& data) {
             return linkedToOwn(data) && lchown(data.c_str(), kOtherUser, kOtherUser) == 0 &&
                    chown(parentOf(data).c_str(), kOtherUser, kOtherUser) == 0;
         },
         false},
        {"the home open to all, with the sticky bit", false,
         [](const std::string& data) { return chmod(parentOf(parentOf(parentOf(data))).c_str(), 01777) == 0; }, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped: %s: needs root to give a folder to another user\n", c.what);
            continue;
        }
        const std::string home = root_ + "/" + std::to_string(++row);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        kelvanor::paths::setRoot(home);
        const std::string data = kelvanor::paths::dataDir();
        ASSERT_EQ(system(("mkdir -p -m 700 '" + data + "'").c_str()), 0);
        // A file the library wrote itself, its lock removed so that a lock taken shows.
        ASSERT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME Reader 01", 512, 713, true), 0);
        ASSERT_EQ(std::remove((data + "/readers.conf.lock").c_str()), 0);
        const std::string before = contents(data + "/readers.conf");
        ASSERT_TRUE(c.arrange(data));

        EXPECT_EQ(getSettingsFilename().size() != 0, c.kept);
        EXPECT_EQ(sizes("ACME Reader 01") == std::make_pair(512, 713), c.kept);
        EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME Reader 01", 255, 256, false),
                  c.kept ? 0 : MW_SETTINGS_ERROR_FILE);
        if (!c.kept) {
            EXPECT_EQ(contents(data + "/readers.conf"), before);
            EXPECT_EQ(namesIn(data), std::vector<std::string>{"readers.conf"});
        }
    }
}

TEST_F(SettingsTest, ReaderKey)
{
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {
        {"ACME Reader 01", "ACME Reader"}, {"ACME Reader 02", "ACME Reader"}, {"ACME", "ACME"},
        {"ACME Reader ", "ACME Reader"},   {"ACME  Reader", "ACME "},         {"", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(MW_Settings::readerKey(c.name).c_str(), c.key) << c.name;
}

TEST_F(SettingsTest, ValuesWritten)
{
    struct Case {
        int max, next;
        bool extended;
        const char* line;
    } cases[] = {
        {200, 201, false, "ACME=200:201\n"},   {255, 256, false, "ACME=255:256\n"},
        {256, 457, false, "ACME=E:256:457\n"}, {200, 201, true, "ACME=E\n"},
        {255, 256, true, "ACME=E:255:256\n"},  {2147483647, -1, false, "ACME=E\n"},
        {2147483647, -1, true, "ACME=E\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 01", c.max, c.next, c.extended), 0);
        EXPECT_EQ(readFile(), c.line) << c.max << " " << c.next << " " << c.extended;
    }
}

TEST_F(SettingsTest, ValuesRead)
{
    struct Case {
        const char* value;
        int max, next;
    } cases[] = {
        {"E", 65535, 65535}, {"E:512:713", 512, 713}, {"300", 300, 300},   {"", 0, 0},       {"abc", 0, 0},
        {"300  ", 300, 300}, {"200:201", 200, 201},   {"E:512", 512, 512}, {" -5:x", -5, 0},
        // Numbers past the int range are held at its ends (atoi's result is undefined).
        {"E:4294967297:5", INT_MAX, 5}, {"-4294967297", INT_MIN, INT_MIN},
        {"99999999999999999999999:1", INT_MAX, 1},
    };
    for (const Case& c : cases) {
        writeFile(std::string("ACME Reader=") + c.value + "\n");
        EXPECT_EQ(sizes("ACME Reader 7"), std::make_pair(c.max, c.next)) << "'" << c.value << "'";
    }
    writeFile("Other=1:2\n");
    EXPECT_EQ(sizes("ACME Reader 7"), std::make_pair(-1, -1));
}

// A reader model's entry is read and written as the size rule gives it; an update sees what
// the file holds when it runs (under the lock) and may leave it as it is. Older callers read
// the pair before the words.
TEST_F(SettingsTest, TheReaderEntryIsKeptAsItIs)
{
    std::string text;
    EXPECT_FALSE(MW_Settings::getReaderApduText("ACME Reader 7", text));
    std::vector<std::string> seen;
    auto update = [&](const std::string& value, bool write) {
        return MW_Settings::updateReaderApduText("ACME Reader 01", [&](const std::string* now, std::string& out) {
            seen.push_back(now ? *now : "(none)");
            out = value;
            return write;
        });
    };
    ASSERT_EQ(update("E:1004:1003 doubt unanswered=1185 carried=998", true), 0);
    EXPECT_EQ(readFile(), "ACME Reader=E:1004:1003 doubt unanswered=1185 carried=998\n");
    ASSERT_TRUE(MW_Settings::getReaderApduText("ACME Reader 7", text));
    EXPECT_EQ(text, "E:1004:1003 doubt unanswered=1185 carried=998");
    EXPECT_EQ(sizes("ACME Reader 7"), std::make_pair(1004, 1003));

    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    EXPECT_EQ(update("E:1004:1004 final unanswered=1185", false), 0);
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten though the update left it";
    EXPECT_EQ(update("200:201\n200:200", true), MW_SETTINGS_ERROR_INVALID_KEY);
    EXPECT_EQ(readFile(), "ACME Reader=E:1004:1003 doubt unanswered=1185 carried=998\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"(none)", "E:1004:1003 doubt unanswered=1185 carried=998",
                                              "E:1004:1003 doubt unanswered=1185 carried=998"}));

    // Words with an upper-case E are no part of the pair.
    writeFile("ACME Reader=200:201 Extra\n");
    EXPECT_EQ(sizes("ACME Reader 7"), std::make_pair(200, 201));
}

TEST_F(SettingsTest, FileFormat)
{
    // First line of a key wins; lines without "=" are skipped; a line longer than
    // the line buffer is read in pieces.
    std::string longLine(400, 'x');
    writeFile("ACME=E\r\nno separator\nACME=200:201\nkey with space = v \n" + longLine + "\n");
    MW_Settings::Map all;
    ASSERT_EQ(MW_Settings::getAll("", all), 0);
    ASSERT_EQ(all.size(), 2u);
    std::vector<char> v;
    ASSERT_EQ(MW_Settings::get("", "ACME", v), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), "E");
    v.clear();
    ASSERT_EQ(MW_Settings::get("", "key with space ", v), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), " v");
    EXPECT_EQ(MW_Settings::get("", "missing", v), MW_SETTINGS_ERROR_NOT_FOUND);

    // The next write keeps one line per key, in strcmp order.
    ASSERT_EQ(MW_Settings::set("", "acme", "1"), 0);
    ASSERT_EQ(MW_Settings::set("", "ACME Reader", "2"), 0);
    ASSERT_EQ(MW_Settings::set("", "ACME", "3"), 0);
    EXPECT_EQ(readFile(), "ACME=3\nACME Reader=2\nacme=1\nkey with space = v\n");

    writeFile(longLine + "=1\n");
    all.clear();
    ASSERT_EQ(MW_Settings::getAll("", all), 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first.size(), 101);  // the second piece carries the "="
}

TEST_F(SettingsTest, RefusesKeysAndValuesThatWouldBreakTheFile)
{
    writeFile("ACME=200:201\n");
    const char* keys[] = {"a=b", "a\nEVIL=E", "a\rb"};
    for (const char* k : keys) EXPECT_EQ(MW_Settings::set("", k, "1"), MW_SETTINGS_ERROR_INVALID_KEY) << k;
    EXPECT_EQ(MW_Settings::set("", "ok", "1\nEVIL=E"), MW_SETTINGS_ERROR_INVALID_KEY);
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("Evil=Reader 01", 200, 201, false), MW_SETTINGS_ERROR_INVALID_KEY);
    EXPECT_EQ(readFile(), "ACME=200:201\n");
}

TEST_F(SettingsTest, WriteFailureIsReportedAndLeavesTheFile)
{
    // readers.conf is a directory here, so it can be neither replaced nor read.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((file_ + "/keep").c_str(), 0700), 0);
    EXPECT_EQ(MW_Settings::set("", "ACME", "1"), MW_SETTINGS_ERROR_FILE);
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 1", 200, 201, false), MW_SETTINGS_ERROR_FILE);
    struct stat st;
    ASSERT_EQ(stat((file_ + "/keep").c_str(), &st), 0);
    // No temporary file is left behind.
    EXPECT_EQ(system(("test -z \"$(ls '" + kelvanor::paths::dataDir() + "' | grep tmp)\"").c_str()), 0);
}

TEST_F(SettingsTest, LearnedSizesSurviveARestart)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = MW_Settings::setReaderMaxAPDUSize("Virtual PCD 00 00", 457, 658, false);
        rc |= MW_Settings::setReaderMaxAPDUSize("Other Reader 01", 200, 201, true);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sizes("Virtual PCD 00 01"), std::make_pair(457, 658));
    EXPECT_EQ(sizes("Other Reader 02"), std::make_pair(65535, 65535));
}

TEST_F(SettingsTest, ConcurrentWritersLoseNothing)
{
    // Several processes each write their own reader models many times; every
    // entry must be there at the end and the file must be whole at every read.
    // Each write holds the lock across an fsync, which on a busy disk can outlast
    // the half second a write waits: the writers here wait as long as it takes, so
    // what is checked is the locking, not the disk's speed.
    struct LongLockWait {
        LongLockWait() { MW_Settings::setLockWait(std::chrono::seconds(60)); }
        ~LongLockWait() { MW_Settings::setLockWait(std::chrono::milliseconds(500)); }
    } longWait;
    const int kProcesses = 4, kRounds = 25;
    // A slow write of a fifth writer: the lock held for a second while the others start.
    const int slow = open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(flock(slow, LOCK_EX), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(slow);
            int rc = 0;
            for (int r = 0; r < kRounds; ++r) {
                std::string name = "Proc" + std::to_string(p) + " Model" + std::to_string(r) + " 01";
                rc |= MW_Settings::setReaderMaxAPDUSize(name.c_str(), 200 + r, 201 + r, false);
                MW_Settings::Map all;
                if (MW_Settings::getAll("", all) != 0) rc |= 2;
                for (auto& e : all) {
                    std::string v(e.second.c_str());
                    if (v.find(':') == std::string::npos) rc |= 4;
                }
            }
            _exit(rc);
        }
        children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(flock(slow, LOCK_UN), 0);
    close(slow);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << pid;
        EXPECT_EQ(WEXITSTATUS(status), 0) << pid;
    }
    MW_Settings::Map all;
    ASSERT_EQ(MW_Settings::getAll("", all), 0);
    EXPECT_EQ(all.size(), static_cast<size_t>(kProcesses * kRounds));
    for (int p = 0; p < kProcesses; ++p) {
        for (int r = 0; r < kRounds; ++r) {
            std::string name = "Proc" + std::to_string(p) + " Model" + std::to_string(r) + " 01";
            EXPECT_EQ(sizes(name.c_str()), std::make_pair(200 + r, 201 + r)) << name;
        }
    }
}

// A lock held by another program (a stopped process, `flock readers.conf.lock sleep 60`)
// is waited for a moment, not for ever: the write is given up and the file left as it is,
// and for a while later writes try the lock without waiting. Reads never wait for it.
TEST_F(SettingsTest, ALockHeldByAnotherProgramIsWaitedForBriefly)
{
    using Clock = std::chrono::steady_clock;
    writeFile("ACME=200:201\n");
    // A lock of its own (another open file), as another process holds it.
    const int holder = open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 01", 401, 602, false), MW_SETTINGS_ERROR_FILE);
    const auto first = Clock::now() - t0;
    EXPECT_EQ(readFile(), "ACME=200:201\n");
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(200, 201));
    t0 = Clock::now();
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 01", 602, 803, false), MW_SETTINGS_ERROR_FILE);
    const auto second = Clock::now() - t0;
    EXPECT_LT(second * 2, first) << "the second write waited again";
    EXPECT_EQ(readFile(), "ACME=200:201\n");
    // A size a failure lowered is written all the same, the file replaced whole with the
    // other entries kept: the processes after must not meet the failure again.
    writeFile("ACME=E:1004:1205\nOther=E:602:803\n");
    t0 = Clock::now();
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 01", 401, 400, true, MW_Settings::Write::Lesson), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(readFile(), "ACME=E:401:400\nOther=E:602:803\n");
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(401, 400));
    writeFile("ACME=200:201\n");
    // Free again: the next write goes through at once.
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    EXPECT_EQ(MW_Settings::setReaderMaxAPDUSize("ACME 01", 602, 803, false), 0);
    EXPECT_EQ(readFile(), "ACME=E:602:803\n");
}

TEST_F(SettingsTest, PlantedLinksAreNeverFollowed)
{
    const std::string victim = root_ + "/victim";
    std::ofstream(victim) << "precious\n";
    // The temporary name an older writer used: a link there must not be written through.
    ASSERT_EQ(symlink(victim.c_str(), (file_ + ".tmp." + std::to_string(getpid())).c_str()), 0);
    ASSERT_EQ(MW_Settings::set("", "ACME", "1"), 0);
    EXPECT_EQ(readFile(), "ACME=1\n");
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "precious");
    struct stat st;
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link in place of the lock file: nothing is created at its target.
    const std::string target = root_ + "/made-by-lock";
    unlink((file_ + ".lock").c_str());
    ASSERT_EQ(symlink(target.c_str(), (file_ + ".lock").c_str()), 0);
    EXPECT_EQ(MW_Settings::set("", "ACME", "2"), MW_SETTINGS_ERROR_FILE);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_EQ(readFile(), "ACME=1\n");
}

TEST_F(SettingsTest, FileThatCannotBeReadIsNeverReplaced)
{
    // Over the size limit: neither read nor rewritten.
    std::string big = "ACME=E\n" + std::string(70 * 1024, '#') + "\n";
    writeFile(big);
    MW_Settings::Map all;
    EXPECT_EQ(MW_Settings::getAll("", all), MW_SETTINGS_ERROR_FILE);
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(-1, -1));
    EXPECT_EQ(MW_Settings::set("", "Other", "1"), MW_SETTINGS_ERROR_FILE);
    EXPECT_EQ(readFile(), big);

    // Reached through a link: the link and its target stay as they are.
    unlink(file_.c_str());
    const std::string elsewhere = root_ + "/elsewhere.conf";
    std::ofstream(elsewhere) << "ACME=E\n";
    ASSERT_EQ(symlink(elsewhere.c_str(), file_.c_str()), 0);
    EXPECT_EQ(MW_Settings::set("", "Other", "1"), MW_SETTINGS_ERROR_FILE);
    struct stat st;
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(), "ACME=E\n");

    // Not readable by its owner (root reads everything, so only as another user).
    if (geteuid() != 0) {
        unlink(file_.c_str());
        writeFile("ACME=E\n");
        ASSERT_EQ(chmod(file_.c_str(), 0), 0);
        EXPECT_EQ(MW_Settings::set("", "Other", "1"), MW_SETTINGS_ERROR_FILE);
        ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
        EXPECT_EQ(readFile(), "ACME=E\n");
    }
}

std::atomic<int> g_parsedLines{0};

void countParsedLines(const char* line, int)
{
    if (std::strstr(line, "k=(")) ++g_parsedLines;
}

TEST_F(SettingsTest, FileIsParsedOncePerChange)
{
    auto age = [this](int seconds) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    };
    writeFile("ACME=E\nOther=200:201\n");
    age(10);
    MW_Logger::setExternalLogger(countParsedLines);
    g_parsedLines = 0;
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(65535, 65535));
    EXPECT_EQ(g_parsedLines.load(), 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sizes("ACME 02"), std::make_pair(65535, 65535));
    EXPECT_EQ(g_parsedLines.load(), 2);

    // A change of the same size in place is seen by its time stamp.
    writeFile("ACME=3\nOther=200:201\n");
    age(5);
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(3, 3));
    EXPECT_EQ(g_parsedLines.load(), 4);
    // A fresh file (the time stamp may not tell yet) is read at every call.
    writeFile("ACME=4\nOther=200:201\n");
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(4, 4));
    writeFile("ACME=5\nOther=200:201\n");
    EXPECT_EQ(sizes("ACME 01"), std::make_pair(5, 5));
    MW_Logger::setExternalLogger(nullptr);
}

}  // namespace
