// What the card library tells the system log of its folders: where its log or readers.conf is
// refused, one line with the step and the reason, in the self-test's words, however many lines
// or writes come after; where logging is merely off (the logs folder not made), nothing. The
// system log is this program's own syslog(3), which the library's calls reach in place of libc's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"
#include "paths/paths.h"
#include "settings.h"
#include "testkit.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;  // "<priority> text"

std::vector<std::string> takeLines()
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back("<" + std::to_string(priority) + "> " + text);
}

namespace {

const std::string kWarning = "<" + std::to_string(LOG_USER | LOG_WARNING) + "> ";

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = tmp_.file("h");
        kelvanor::paths::setRoot(home_);
    }
    void TearDown() override
    {
        kelvanor::paths::setRoot("");
        MW_Logger::reset();
    }
    // A fresh home arranged by shell commands ("H" the home).
    void arrange(const std::string& commands)
    {
        std::string c = commands;
        for (size_t at = c.find('H'); at != std::string::npos; at = c.find('H', at + home_.size()))
            c.replace(at, 1, home_);
        ASSERT_EQ(
            testkit::run("rm -rf '" + home_ + "' && mkdir -m 700 '" + home_ + "'" + (c.empty() ? "" : " && " + c)), 0);
    }
    static std::vector<std::string> warnings(const std::vector<std::string>& lines)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            if (line.rfind(kWarning, 0) == 0) out.push_back(line.substr(kWarning.size()));
        return out;
    }

    testkit::TempDir tmp_{"kelvanor-folders"};
    std::string home_;
};

// Each logger made looks at its folder once and says, once, why it writes nothing where logging
// was switched on; lines logged after it add nothing.
TEST_F(FoldersTest, TheLoggerSaysOnceWhyItWritesNothing)
{
    const std::string logs = "H/.local/share/kelvanor/logs";
    const struct {
        const char* what;
        std::string arrange;
        std::vector<std::string> told;
    } cases[] = {
        {"logging not switched on", "", {}},
        {"logging on", "mkdir -p -m 700 " + logs, {}},
        {"~/.local open to all",
         "mkdir -p -m 700 " + logs + " && chmod 777 H/.local",
         {"logging is off: ~/.local is writable by others"}},
        {"the logs folder a link",
         "mkdir -p -m 700 H/own H/.local/share/kelvanor && ln -s H/own " + logs,
         {"logging is off: ~/.local/share/kelvanor/logs is a link"}},
        {"the log file a link",
         "mkdir -p -m 700 " + logs + " && ln -s H/x " + logs + "/spdlog.log",
         {"logging is off: ~/.local/share/kelvanor/logs/spdlog.log is a link"}},
        {"the log file open to others",
         "mkdir -p -m 700 " + logs + " && install -m 644 /dev/null " + logs + "/spdlog.log",
         {"logging is off: ~/.local/share/kelvanor/logs/spdlog.log is open to others (not only its owner may read "
          "or write it)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(arrange(c.arrange));
        takeLines();
        MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL);
        for (int i = 0; i < 20; ++i) MW_LoggerC::log(__FUNCTION__, "folders_test", __LINE__, MW_LOG_INFO, "a line");
        MW_Logger::setFolderLookInterval(std::chrono::milliseconds(1000));
        EXPECT_EQ(warnings(takeLines()), c.told);
        const bool on = c.told.empty() && !c.arrange.empty();
        const testkit::Bytes log = testkit::readFile(home_ + "/.local/share/kelvanor/logs/spdlog.log");
        EXPECT_EQ(std::string(log.begin(), log.end()).find("a line") != std::string::npos, on);
    }
}

// readers.conf refused: the first write that cannot keep it says why; the writes after it, and
// the reads, say nothing more. Each row in a process of its own (the library tells once a process).
TEST_F(FoldersTest, TheSettingsSayOnceAProcessWhyReadersConfIsNotKept)
{
    const std::string data = "H/.local/share/kelvanor";
    const struct {
        const char* what;
        std::string arrange;
        std::vector<std::string> told;
        bool kept;
    } cases[] = {
        {"a fresh home (the data folder made)", "", {}, true},
        {"~/.local open to all",
         "mkdir -m 777 H/.local",
         {"readers.conf is not kept: ~/.local is writable by others"},
         false},
        {"the data folder a link",
         "mkdir -p -m 700 H/own H/.local/share && ln -s H/own " + data,
         {"readers.conf is not kept: ~/.local/share/kelvanor is a link"},
         false},
        {"readers.conf a link",
         "mkdir -p -m 700 " + data + " && ln -s H/x " + data + "/readers.conf",
         {"readers.conf is not kept: ~/.local/share/kelvanor/readers.conf is a link"},
         false},
        {"readers.conf.lock a link",
         "mkdir -p -m 700 " + data + " && ln -s H/x " + data + "/readers.conf.lock",
         {"readers.conf is not kept: ~/.local/share/kelvanor/readers.conf.lock is a link"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(arrange(c.arrange));
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            takeLines();
            int kept = 0;
            for (int i = 0; i < 5; ++i) {
                int max = 0, next = 0;
                MW_Settings::getReaderMaxAPDUSize("ACME Reader 01", max, next);
                kept += MW_Settings::setReaderMaxAPDUSize("ACME Reader 01", 200 + i, 201 + i, false) == 0;
            }
            std::string out = std::to_string(kept) + "\n";
            for (const std::string& w : warnings(takeLines())) out += w + "\n";
            (void)!write(pipeFds[1], out.data(), out.size());
            _exit(0);
        }
        close(pipeFds[1]);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        std::string expected = std::to_string(c.kept ? 5 : 0) + "\n";
        for (const std::string& line : c.told) expected += line + "\n";
        EXPECT_EQ(out, expected);
        EXPECT_EQ(testkit::readFile(home_ + "/x").size(), 0u);  // nothing where a link leads
    }
}

}  // namespace
