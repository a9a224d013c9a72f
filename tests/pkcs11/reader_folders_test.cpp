// The card library's folders for a user of the module alone, under umask 002 (the default with
// per-user groups): pkcs11-tool in fresh processes on the built module over pcscd, with a virtual
// card standing in for a reader that gives no answer past 1100 bytes, in a home with no ~/.local.
// The module makes its data folder (0700 at every step the suite makes) and keeps readers.conf
// there (0600), so the reader's limit costs two processes at most, not every process its first
// large operation; after `kelvanor-selftest --enable-logging` the module logs, and the self-test
// says so and where. In a home its group may write while that group holds another user too,
// nothing is kept or logged there, and the self-test and the library's system log line name the
// step and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
constexpr uint16_t kPort = vcard::kFirstVpcdPort;
constexpr size_t kLimit = 1100;
constexpr int kProcesses = 10;

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string textOf(const std::string& path)
{
    const testkit::Bytes b = testkit::readFile(path);
    return std::string(b.begin(), b.end());
}

class ReaderFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        readerName_ = rig::readerForPort(kPort);
        ASSERT_FALSE(readerName_.empty());
        ASSERT_TRUE(rig::waitForEmptyReader(readerName_));
        card_ = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU");
        vcard::zarn::install(*card_);
        link_ = std::make_unique<vcard::VpcdLink>(*card_, kPort);
        link_->start();
        ASSERT_TRUE(link_->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName_, true, 20s));
        card_->setMaxResponseSize(kLimit, vcard::Overflow::Drop);
    }
    void TearDown() override
    {
        if (!link_) return;
        link_->stop();
        rig::waitForCard(readerName_, false, 20s);
    }

    // A program in `home` under umask 002, its system log to `home`.syslog: the build's own
    // (the self-test) as it is, one of the machine's with the sanitizer's runtime first where the
    // module has it.
    std::string command(const std::string& home, const std::string& program, bool ofTheBuild) const
    {
        std::string preload;
        std::string e = "umask 002; HOME='" + home + "' KELVANOR_SYSLOG_FILE='" + home + ".syslog' ";
        if (const char* runtime = std::getenv("KELVANOR_PRELOAD"); !ofTheBuild && runtime && *runtime) {
            preload = std::string(runtime) + " ";
            e += std::string("ASAN_OPTIONS=detect_leaks=0:suppressions=") + CLIENTS_ASAN_SUPPRESSIONS + " ";
        }
        return e + "LD_PRELOAD='" + preload + SYSLOG_FILE_LIBRARY + "' timeout 60 " + program;
    }
    // One process that lists the tokens, which reads files of more than 1100 bytes: true when it
    // listed all three.
    bool listing(const std::string& home)
    {
        std::string out;
        const int rc = testkit::run(
            command(home, "pkcs11-tool --module '" + std::string(KELVANOR_PKCS11_MODULE) + "' -L", false) + " 2>&1",
            &out);
        size_t tokens = 0;
        for (size_t at = out.find("token label        : KELVANOR ("); at != std::string::npos;
             at = out.find("token label        : KELVANOR (", at + 1))
            ++tokens;
        return rc == 0 && tokens == 3;
    }
    // Processes one after another from the home as it is; how many lost their listing.
    int lostOf(const std::string& home, int processes)
    {
        int lost = 0;
        for (int p = 0; p < processes; ++p) {
            card_->clearHistory();
            const bool listed = listing(home);
            lost += !listed;
            bool dropped = false;
            for (const vcard::Exchange& e : card_->history()) dropped = dropped || e.response.empty();
            std::printf("process %d: %s%s, readers.conf %s", p + 1, listed ? "listed" : "lost its listing",
                        dropped ? " (an exchange went unanswered)" : "", textOf(conf(home)).c_str());
            std::printf("%s", textOf(conf(home)).empty() ? "(none)\n" : "");
            if (dropped) {
                EXPECT_TRUE(link_->waitForPowerUp(20s));
                EXPECT_TRUE(rig::waitForCard(readerName_, true, 20s));
            }
        }
        return lost;
    }
    std::string selftest(const std::string& home, const std::string& args) const
    {
        std::string out;
        // The self-test sees no reader: what it says of the folders is what counts here.
        testkit::run(
            command(home, "env PCSCLITE_CSOCK_NAME=/nonexistent '" + std::string(SELFTEST_TOOL) + "' " + args, true) +
                " 2>&1",
            &out);
        std::printf("$ kelvanor-selftest %s\n%s", args.c_str(), out.c_str());
        return out;
    }
    static std::string conf(const std::string& home) { return home + "/.local/share/kelvanor/readers.conf"; }
    static std::string logFile(const std::string& home) { return home + "/.local/share/kelvanor/logs/spdlog.log"; }

    testkit::TempDir work_{"kelvanor-p11-folders"};
    std::string readerName_;
    std::unique_ptr<vcard::VirtualCard> card_;
    std::unique_ptr<vcard::VpcdLink> link_;
};

// A home with no ~/.local, 0700 or 0775 of the user's private group: readers.conf appears (0600,
// in folders the module made 0700), and of ten processes at most two lose their listing; with the
// home 0775, logging switched on by the self-test first, the module logs and the self-test says
// logging is on and where.
TEST_F(ReaderFolders, AModuleOnlyUserKeepsTheLearntSizeUnderUmask002)
{
    const bool privateGroup = testkit::ownGroupIsPrivate();
    const struct {
        const char* what;
        mode_t home;
        bool logging;
    } rows[] = {
        {"a fresh home 0700", 0700, false},
        {"a fresh home 0775 of the user's private group, logging switched on", 0775, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::printf("==== %s\n", row.what);
        if (row.home == 0775 && !privateGroup) {
            std::printf("skipped: the user's group holds another user too\n");
            continue;
        }
        const std::string home = work_.file("home" + std::to_string(++n));
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(home.c_str(), row.home), 0);
        size_t loggedBefore = 0;
        if (row.logging) {
            const std::string said = selftest(home, "--enable-logging");
            EXPECT_NE(said.find("log folder: ok (logging is on: " + home + "/.local/share/kelvanor/logs)\n"),
                      std::string::npos);
            EXPECT_NE(said.find("readers.conf: ok (kept in " + home + "/.local/share/kelvanor)\n"), std::string::npos);
            loggedBefore = testkit::readFile(logFile(home)).size();
        }
        const int lost = lostOf(home, kProcesses);
        EXPECT_LE(lost, 2) << "processes of " << kProcesses << " that lost their listing";
        EXPECT_EQ(modeOf(conf(home)), 0600u);
        EXPECT_EQ(textOf(conf(home)).rfind(readerName_.substr(0, readerName_.rfind(' ')) + "=", 0), 0u);
        for (const char* dir : {"/.local", "/.local/share", "/.local/share/kelvanor"})
            EXPECT_EQ(modeOf(home + dir), 0700u) << dir;
        EXPECT_EQ(modeOf(home), row.home);
        EXPECT_EQ(modeOf(home + "/.local/share/kelvanor/logs") != 0, row.logging);
        if (row.logging) {
            EXPECT_EQ(modeOf(home + "/.local/share/kelvanor/logs"), 0700u);
            EXPECT_EQ(modeOf(logFile(home)), 0600u);
            EXPECT_GT(testkit::readFile(logFile(home)).size(), loggedBefore) << "the processes logged nothing";
        }
        EXPECT_EQ(textOf(home + ".syslog").find("not kept"), std::string::npos);
        EXPECT_EQ(textOf(home + ".syslog").find("is off"), std::string::npos);
    }
}

// A home 0775 whose group holds another user too (the logs folder there, as an older build made
// it): refused. Nothing is kept or logged there; the self-test and the module's system log line
// say which step and why.
TEST_F(ReaderFolders, AHomeAnotherUserMayWriteIsRefusedAndSaidSo)
{
    const std::string group = testkit::sharedGroup();
    if (group.empty()) GTEST_SKIP() << "needs root or a group of the user's that holds another user";
    const std::string home = work_.file("home");
    ASSERT_EQ(
        testkit::run("mkdir -m 700 '" + home + "' && mkdir -p '" + home + "/.local/share/kelvanor/logs' && chgrp " +
                     group + " '" + home + "' && chmod 775 '" + home + "'"),
        0);
    const std::string step = "~ is writable by group " + group;
    const std::string said = selftest(home, "");
    EXPECT_NE(said.find("log folder: ok (logging is off: " + step + ")\n"), std::string::npos);
    EXPECT_NE(said.find("readers.conf: ok (not kept: " + step + ")\n"), std::string::npos);
    EXPECT_NE(selftest(home, "--enable-logging").find("log folder: FAILED: cannot switch logging on: " + step + "\n"),
              std::string::npos);
    ASSERT_EQ(::unlink((home + ".syslog").c_str()), 0);

    lostOf(home, 3);  // each may lose its listing: nothing is kept
    EXPECT_EQ(modeOf(conf(home)), 0u);
    EXPECT_EQ(modeOf(logFile(home)), 0u);
    const std::string told = textOf(home + ".syslog");
    for (const std::string& line : {"logging is off: " + step, "readers.conf is not kept: " + step}) {
        SCOPED_TRACE(line);
        size_t times = 0;
        for (size_t at = told.find("> " + line + "\n"); at != std::string::npos;
             at = told.find("> " + line + "\n", at + 1))
            ++times;
        EXPECT_EQ(times, 3u) << "once in each process\n" << told;
    }
}

}  // namespace
