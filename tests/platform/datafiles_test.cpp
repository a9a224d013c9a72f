// The files of the suite's folders through the folder held open: what is opened, read and cleared
// (never through a link, never waiting for a FIFO, only a regular file of the user's), the lock
// readers.conf's writers and its clear share, and the states of the card library's log and
// readers.conf in the words the user is told.
#include "paths/datafiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "paths/paths.h"
#include "testkit.h"

using namespace kelvanor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class DataFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = tmp_.file("h");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        paths::setRoot(home_);
        data_ = paths::dataDir();
        conf_ = data_ + "/readers.conf";
    }
    void TearDown() override { paths::setRoot(""); }
    void makeData() { ASSERT_EQ(testkit::run("mkdir -p -m 700 '" + data_ + "/logs'"), 0); }
    static std::string text(const std::string& path)
    {
        const testkit::Bytes b = testkit::readFile(path);
        return std::string(b.begin(), b.end());
    }
    static mode_t mode(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The data folder held open as the walk takes it.
    int held() const { return paths::openSoundFolder(data_); }

    testkit::TempDir tmp_{"kelvanor-datafiles"};
    std::string home_, data_, conf_;
};

// Whatever stands at the file's name, only a regular file of the user's is opened (a link is
// never followed, a FIFO never waited for), and only such a one is read or cleared; what a link
// leads to stays as it is.
TEST_F(DataFilesTest, OnlyARegularFileOfTheUsersIsOpenedReadOrCleared)
{
    makeData();
    const std::string victim = home_ + "/victim";
    ASSERT_TRUE(testkit::writeFile(victim, std::string("precious\n")));
    const struct {
        const char* what;
        std::function<bool()> arrange;
        int err;  // of openOwnFile; 0: opened
        bool needsRoot = false;
    } cases[] = {
        {"a regular file", [&] { return testkit::writeFile(conf_, std::string("ACME=E\n")); }, 0},
        {"a link to a file of the user's", [&] { return symlink(victim.c_str(), conf_.c_str()) == 0; }, ELOOP},
        {"a FIFO", [&] { return mkfifo(conf_.c_str(), 0600) == 0; }, EPERM},
        {"a folder", [&] { return mkdir(conf_.c_str(), 0700) == 0; }, EPERM},
        {"another user's file",
         [&] { return testkit::writeFile(conf_, std::string("ACME=E\n")) && chown(conf_.c_str(), 65534, 65534) == 0; },
         EPERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        ASSERT_EQ(testkit::run("rm -rf '" + conf_ + "'"), 0);
        ASSERT_TRUE(c.arrange());
        const int folder = held();
        ASSERT_GE(folder, 0);
        const auto t0 = Clock::now();
        errno = 0;
        const int fd = paths::openOwnFile(folder, paths::kReadersConf, O_RDONLY);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.err);
        if (fd >= 0) close(fd);
        close(folder);
        EXPECT_EQ(paths::readReadersConf(), c.err == 0 ? "ACME=E\n" : "");
        EXPECT_EQ(paths::clearReadersConf(), c.err);
        EXPECT_LT(Clock::now() - t0, 1s) << "waited";
        if (c.err == 0) EXPECT_EQ(text(conf_), "");
        EXPECT_EQ(text(victim), "precious\n");
    }
    // Larger than readers.conf can be: not read.
    ASSERT_EQ(testkit::run("rm -rf '" + conf_ + "'"), 0);
    ASSERT_TRUE(testkit::writeFile(conf_, std::string(paths::kReadersConfLimit + 1, '#')));
    EXPECT_EQ(paths::readReadersConf(), "");
    ASSERT_TRUE(testkit::writeFile(conf_, std::string(paths::kReadersConfLimit, '#')));
    EXPECT_EQ(paths::readReadersConf().size(), static_cast<size_t>(paths::kReadersConfLimit));
}

// A missing data folder or file means there is nothing to clear, and nothing is made; a data folder
// the walk refuses is neither read nor cleared (what is there stays whole).
TEST_F(DataFilesTest, NothingToClearIsNoFailureAndARefusedFolderIsNotCleared)
{
    EXPECT_EQ(paths::clearReadersConf(), 0);
    EXPECT_EQ(mode(home_ + "/.local"), 0u);
    makeData();
    EXPECT_EQ(paths::clearReadersConf(), 0);
    EXPECT_EQ(mode(conf_), 0u);
    EXPECT_EQ(mode(conf_ + ".lock"), 0u);
    ASSERT_TRUE(testkit::writeFile(conf_, std::string("ACME=E\n")));
    ASSERT_EQ(chmod((home_ + "/.local").c_str(), 0777), 0);
    EXPECT_EQ(paths::readReadersConf(), "");
    EXPECT_EQ(paths::clearReadersConf(), EPERM);
    EXPECT_EQ(text(conf_), "ACME=E\n");
    paths::setRoot("");
    EXPECT_EQ(paths::clearFolderFile("", "x"), 0);  // no home: no folder
}

// The clear takes readers.conf's lock as the card library's writers do: it waits while a writer
// holds it (and then clears what the writer left), and gives up, leaving the file whole, when the
// lock stays held past its wait.
TEST_F(DataFilesTest, TheClearWaitsForTheWritersLock)
{
    makeData();
    ASSERT_TRUE(testkit::writeFile(conf_, std::string("ACME=E\n")));
    const int folder = held();
    ASSERT_GE(folder, 0);
    {
        paths::FileLock writer(folder, paths::kReadersConfLock, 0ms);
        ASSERT_TRUE(writer.held());
        EXPECT_EQ(mode(conf_ + ".lock"), 0600u);
        // Another holder (an open file of its own, as another process holds it).
        paths::FileLock other(folder, paths::kReadersConfLock, 50ms);
        EXPECT_FALSE(other.held());
        EXPECT_TRUE(other.busy());
        const auto t0 = Clock::now();
        EXPECT_EQ(paths::clearReadersConf(), EWOULDBLOCK);
        const auto waited = Clock::now() - t0;
        EXPECT_GE(waited, paths::kReadersConfClearWait);
        EXPECT_LT(waited, paths::kReadersConfClearWait + 2s);
        EXPECT_EQ(text(conf_), "ACME=E\n");
    }
    std::atomic<bool> taken{false};
    std::thread writer([&] {
        paths::FileLock lock(folder, paths::kReadersConfLock, 0ms);
        taken = lock.held();
        std::this_thread::sleep_for(300ms);
        testkit::writeFile(conf_, std::string("ACME=E:602:803\n"));
    });
    while (!taken) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(paths::clearReadersConf(), 0);
    writer.join();
    EXPECT_EQ(text(conf_), "");
    close(folder);

    // A lock file that is a link is not the lock: nothing is made where it leads.
    ASSERT_EQ(unlink((conf_ + ".lock").c_str()), 0);
    ASSERT_EQ(symlink((home_ + "/made-by-lock").c_str(), (conf_ + ".lock").c_str()), 0);
    ASSERT_TRUE(testkit::writeFile(conf_, std::string("ACME=E\n")));
    EXPECT_EQ(paths::clearReadersConf(), EPERM);
    EXPECT_EQ(mode(home_ + "/made-by-lock"), 0u);
    EXPECT_EQ(text(conf_), "ACME=E\n");
}

// The states of the card library's log and of readers.conf, in the words the user is told: on
// only where the library writes, and where off, the step and the reason.
TEST_F(DataFilesTest, TheStatesSayWhatTheLibraryDoesInWords)
{
    const std::string h = home_;
    const std::string group = testkit::sharedGroup();
    const struct {
        const char* what;
        std::string arrange;  // shell commands
        std::string logging, conf;
        bool loggingRefused;
        bool needsGroup = false;
    } cases[] = {
        {"a fresh home", "", "logging is off: ~/.local/share/kelvanor/logs does not exist",
         "readers.conf is kept in " + data_, false},
        {"the logs folder made", "mkdir -p " + data_ + "/logs", "logging is on: " + data_ + "/logs",
         "readers.conf is kept in " + data_, false},
        {"~/.local open to all, the logs folder there", "mkdir -p " + data_ + "/logs && chmod 777 " + h + "/.local",
         "logging is off: ~/.local is writable by others", "readers.conf is not kept: ~/.local is writable by others",
         true},
        {"~/.local a group's with another member",
         "mkdir -m 775 " + h + "/.local && chgrp " + group + " " + h + "/.local",
         "logging is off: ~/.local is writable by group " + group,
         "readers.conf is not kept: ~/.local is writable by group " + group, false, true},
        {"the log file a link", "mkdir -p " + data_ + "/logs && ln -s " + h + "/x " + data_ + "/logs/spdlog.log",
         "logging is off: ~/.local/share/kelvanor/logs/spdlog.log is a link", "readers.conf is kept in " + data_, true},
        {"the log file open to others",
         "mkdir -p " + data_ + "/logs && touch " + data_ + "/logs/spdlog.log && chmod 644 " + data_ +
             "/logs/spdlog.log",
         "logging is off: ~/.local/share/kelvanor/logs/spdlog.log is open to others (not only its owner may read or "
         "write it)",
         "readers.conf is kept in " + data_, true},
        {"the log file with a second name",
         "mkdir -p " + data_ + "/logs && touch " + data_ + "/logs/spdlog.log && chmod 600 " + data_ +
             "/logs/spdlog.log && ln " + data_ + "/logs/spdlog.log " + h + "/second",
         "logging is off: ~/.local/share/kelvanor/logs/spdlog.log has another name (a hard link)",
         "readers.conf is kept in " + data_, true},
        {"readers.conf a FIFO", "mkdir -p " + data_ + " && mkfifo " + data_ + "/readers.conf",
         "logging is off: ~/.local/share/kelvanor/logs does not exist",
         "readers.conf is not kept: ~/.local/share/kelvanor/readers.conf is not a regular file", false},
        {"readers.conf too large", "mkdir -p " + data_ + " && head -c 70000 /dev/zero > " + data_ + "/readers.conf",
         "logging is off: ~/.local/share/kelvanor/logs does not exist",
         "readers.conf is not kept: ~/.local/share/kelvanor/readers.conf is larger than 64 KiB", false},
        {"readers.conf.lock a link", "mkdir -p " + data_ + " && ln -s " + h + "/x " + data_ + "/readers.conf.lock",
         "logging is off: ~/.local/share/kelvanor/logs does not exist",
         "readers.conf is not kept: ~/.local/share/kelvanor/readers.conf.lock is a link", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsGroup && group.empty()) continue;
        ASSERT_EQ(testkit::run("rm -rf '" + h + "' '" + h + "'/../second && mkdir -m 700 '" + h + "'" +
                               (c.arrange.empty() ? "" : " && umask 022 && " + c.arrange)),
                  0);
        const paths::FolderState logging = paths::loggingState();
        EXPECT_EQ(logging.text, c.logging);
        EXPECT_EQ(logging.on, c.logging.rfind("logging is on", 0) == 0);
        EXPECT_EQ(logging.refused, c.loggingRefused);
        const paths::FolderState conf = paths::readersConfState();
        EXPECT_EQ(conf.text, c.conf);
        EXPECT_EQ(conf.on, conf.why.empty());
        EXPECT_EQ(conf.refused, !conf.on);
        EXPECT_EQ(mode(data_ + "/logs/spdlog.log") != 0, c.arrange.find("spdlog.log") != std::string::npos)
            << "made by a look";
    }

    // A home that does not exist is never made: readers.conf is not kept. The root a test sets is.
    paths::setRoot(home_ + "/gone");
    EXPECT_EQ(paths::readersConfState().text, "readers.conf is kept in " + home_ + "/gone/.local/share/kelvanor");
    paths::setRoot("");
    const testkit::ScopedEnv env({{"HOME", home_ + "/gone"}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(paths::readersConfState().text, "readers.conf is not kept: ~ does not exist");
    EXPECT_EQ(paths::loggingState().text, "logging is off: ~ does not exist");
}

}  // namespace
