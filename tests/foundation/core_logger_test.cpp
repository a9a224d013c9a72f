#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apdu.h"
#include "core_support.h"
#include "logger.h"
#include "paths/paths.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void capture(const char* line, int level)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back(std::string(line) + (level == -1 ? "" : " <bad level>"));
}

std::string makeRoot(bool withLogs)
{
    std::string root = core_test::useFreshRoot("kelvanor-logger");
    if (withLogs) {
        std::string path = root;
        for (const char* part : {"/.local", "/share", "/kelvanor", "/logs"}) {
            path += part;
            mkdir(path.c_str(), 0700);
        }
    }
    return root;
}

std::string logPath(const std::string& root)
{
    return root + "/.local/share/kelvanor/logs/spdlog.log";
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MW_Logger::setExternalLogger(nullptr);
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    void TearDown() override { MW_Logger::setExternalLogger(nullptr); }

    // A fresh logs folder and logger with these options and mask.
    std::string freshLogger(uint64_t options, uint64_t mask = MW_LOG_DEFAULT_MASK, bool withLogs = true)
    {
        std::string root = makeRoot(withLogs);
        MW_Logger::reset(options, mask);
        return root;
    }

    std::vector<std::string> captured()
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        return g_lines;
    }
    // The message part of captured lines (from the column after the header).
    std::vector<std::string> messages(size_t column = 103)
    {
        std::vector<std::string> out;
        for (const std::string& l : captured()) out.push_back(l.size() > column ? l.substr(column) : "");
        return out;
    }
};

TEST_F(LoggerTest, CategoryMaskDecidesEveryLine)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_Logger::setExternalLogger(capture);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> expected;
    } cases[] = {
        {"reader entry", [] { MW_LoggerC::call1("fn", "src", 1, MW_LOG_READER); }, {"called"}},
        {"protocol entry", [] { MW_LoggerC::call1("fn", "src", 1, MW_LOG_PROTOCOL); }, {}},
        {"protocol pointer", [] { MW_LoggerC::retPtr("fn", "src", 1, false, MW_LOG_PROTOCOL); }, {}},
        {"one bit outside", [] { MW_LoggerC::log("fn", "src", 1, MW_LOG_READER | MW_LOG_ASN1, "x"); }, {}},
        {"unknown bit", [] { MW_LoggerC::log("fn", "src", 1, MW_LOG_READER | 0x20000, "x"); }, {}},
        {"error exit",
         [] { MW_LoggerC::ret2("fn", "src", 1, MW_LOG_ERROR, -5, "failed"); },
         {"failed", "returning with: -5"}},
        {"detail dropped, exit kept", [] { MW_LoggerC::end2("fn", "src", 1, MW_LOG_READER, "msg"); }, {"msg", "end"}},
        {"null pointer",
         [] { MW_LoggerC::retPtr2("fn", "src", 1, true, MW_LOG_FACTORY, "none"); },
         {"none", "returning nullptr"}},
        {"pointer", [] { MW_LoggerC::retPtr("fn", "src", 1, false, MW_LOG_FACTORY); }, {"returning ptr"}},
        {"plain call and ret",
         [] {
             MW_LoggerC::call("fn", "src", 1);
             MW_LoggerC::ret("fn", "src", 1, 3);
         },
         {"called", "returning with: 3"}},
        {"formatted", [] { MW_LoggerC::logf("fn", "src", 1, MW_LOG_CONTROLLER, "n=%d s=%s", 4, "ab"); }, {"n=4 s=ab"}},
        {"formatted exits write arguments verbatim",
         [] {
             MW_LoggerC::end2f("fn", "src", 1, MW_LOG_CARD, "Select AID failed | AID:%s", "%s%n%x");
             MW_LoggerC::ret2f("fn", "src", 1, MW_LOG_CARD, 7, "Reader %s", "ACME 100%d");
             MW_LoggerC::ret2("fn", "src", 1, MW_LOG_CARD, 0, "value %ld");
         },
         {"Select AID failed | AID:%s%n%x", "end", "Reader ACME 100%d", "returning with: 7", "value %ld",
          "returning with: 0"}},
    };
    for (auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }
        c.call();
        EXPECT_EQ(messages(), c.expected) << c.name;
    }
    for (const std::string& l : captured()) EXPECT_EQ(l.find("<bad level>"), std::string::npos);
}

TEST_F(LoggerTest, HeaderLayout)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_Logger::setExternalLogger(capture);
    MW_LoggerC::call1("openReader", "Reader/readerpcsc", 42, MW_LOG_READER);
    std::string longName(150, 'f');
    MW_LoggerC::log(longName.c_str(), "src", 7, MW_LOG_READER, "msg");
    std::vector<std::string> lines = captured();
    ASSERT_EQ(lines.size(), 2u);
    std::string expectedHead = "openReader:42";
    EXPECT_EQ(lines[0].substr(0, 100), expectedHead + std::string(100 - expectedHead.size(), ' '));
    EXPECT_EQ(lines[0].substr(100), " : called");
    EXPECT_EQ(lines[1].substr(0, 99), longName.substr(0, 99));  // cut, never past its column
    EXPECT_EQ(lines[1].substr(99), "  : msg");

    freshLogger(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_LEVEL | MW_LOG_OPT_FILE_NAME);
    MW_Logger::setExternalLogger(capture);
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    MW_LoggerC::call1("openReader", "Reader/readerpcsc", 42, MW_LOG_READER);
    lines = captured();
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix = "LEVEL: 2098177   | ";  // 0x200401
    ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
    std::string rest = lines[0].substr(prefix.size());
    EXPECT_EQ(rest.substr(0, 32), "Reader/readerpcsc:openReader:42 ");
    EXPECT_EQ(rest.substr(200), " : called");
}

// Every message reads as printf writes it, whether the logger formats it itself or hands
// the format to vsnprintf, cut where a line ends (4999 characters with its header).
TEST_F(LoggerTest, MessagesReadAsPrintfWritesThem)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_Logger::setExternalLogger(capture);
    std::vector<std::string> expected;
    // The same format and arguments to the logger and to snprintf. Some cases are formats a
    // compiler warns of on purpose (a flag printf ignores, values wider than their field).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
#define SAME_AS_PRINTF(...)                                               \
    do {                                                                  \
        char text[5000];                                                  \
        std::snprintf(text, sizeof(text) - 103, __VA_ARGS__);             \
        expected.push_back(text);                                         \
        MW_LoggerC::logf("fn", "src", 1, MW_LOG_CONTROLLER, __VA_ARGS__); \
    } while (0)
    SAME_AS_PRINTF("returning with: %i", -1901);
    SAME_AS_PRINTF("%d %i %d %d", 0, 42, INT_MIN, INT_MAX);
    SAME_AS_PRINTF("%u %x %X %02X %08x %2x", 4000000000u, 0xbeefu, 0xbeefu, 0x0cu, 0xabcu, 0x1234u);
    SAME_AS_PRINTF("[%5d][%-5d][%05d][%-05d][%03d][%1d]", -42, -42, -42, -42, 12345, 7);
    SAME_AS_PRINTF("%ld %lu %lld %llu %lX", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0x80000000ul);
    SAME_AS_PRINTF("%zu %zd %jd %ju %td", static_cast<size_t>(SIZE_MAX), static_cast<ssize_t>(-3), INTMAX_MIN,
                   UINTMAX_MAX, static_cast<ptrdiff_t>(-9));
    SAME_AS_PRINTF("%hhd %hhu %hd %hu %hhx", 300, 300, 70000, 70000, 0x1ff);
    SAME_AS_PRINTF("[%c][%3c][%-3c]", 'a', 'b', 'c');
    SAME_AS_PRINTF("[%s][%10s][%-10s][%.3s][%-6.2s][%.0s][%.9s]", "ab", "ab", "ab", "abcdef", "abcdef", "x", "ab");
    SAME_AS_PRINTF("     %-50s | %s", "00 D6 00 00", "....");
    SAME_AS_PRINTF("100%% %s%%", "sure");
    SAME_AS_PRINTF("no conversion at all");
    // Handed to vsnprintf: what the logger does not write itself.
    SAME_AS_PRINTF("%p %f %5.2f %e", static_cast<void*>(nullptr), 1.5, 2.25, 1e10);
    SAME_AS_PRINTF("[%+d][% d][%#x][%#o][%o][%.3d][%*d][%.*s]", 5, 5, 255, 8, 8, 7, 4, 9, 2, "abcdef");
    SAME_AS_PRINTF("[%s] [%d]", static_cast<const char*>(nullptr), 3);
    SAME_AS_PRINTF("trailing %");
    SAME_AS_PRINTF("%ls", L"wide");
    // Cut at the line's end, by the logger's own writing and by vsnprintf's.
    const std::string longText(6000, 'x');
    SAME_AS_PRINTF("%s", longText.c_str());
    SAME_AS_PRINTF("%d %s", 12, longText.c_str());
    SAME_AS_PRINTF("%f %s", 1.0, longText.c_str());
    SAME_AS_PRINTF("%4900d|", 5);
#undef SAME_AS_PRINTF
#pragma GCC diagnostic pop
    EXPECT_EQ(messages(), expected);
    for (const std::string& l : captured()) EXPECT_LE(l.size(), 4999u);

    // A NUL written by a %c ends the line, as it did when the line was a C string.
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    MW_LoggerC::logf("fn", "src", 1, MW_LOG_CONTROLLER, "before%cafter", 0);
    EXPECT_EQ(messages(), std::vector<std::string>{"before"});
}

// The file's lines, every option of the pattern on and off, are byte for byte what spdlog's
// formatter made of the same pattern ("DEBUG LEVEL | ", "[%Y-%m-%d %T:%e]  ",
// "[pid: %4P][tid: %7t]     "), at the line's own time and thread; that time lies between
// the moments before and after the line was logged.
TEST_F(LoggerTest, FileLinesAreThePatternSpdlogMade)
{
    struct Case {
        const char* name;
        uint64_t options;
        const char* pattern;
    } cases[] = {
        {"default", MW_LOG_DEFAULT_OPTIONS, "[%Y-%m-%d %T:%e]  [pid: %4P][tid: %7t]     %v"},
        {"debug, level, file name", MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_LEVEL | MW_LOG_OPT_FILE_NAME,
         "DEBUG LEVEL | [%Y-%m-%d %T:%e]  [pid: %4P][tid: %7t]     %v"},
        {"time only", MW_LOG_OPT_TIME, "[%Y-%m-%d %T:%e]  %v"},
        {"ids only", MW_LOG_OPT_PID_TID, "[pid: %4P][tid: %7t]     %v"},
        {"debug only", MW_LOG_OPT_DEBUG, "DEBUG LEVEL | %v"},
        {"none", 0, "%v"},
    };
    const auto stamp = [](std::chrono::system_clock::time_point t) {
        spdlog::pattern_formatter f("%Y-%m-%d %T:%e", spdlog::pattern_time_type::local, "");
        spdlog::memory_buf_t out;
        f.format(spdlog::details::log_msg(t, spdlog::source_loc{}, "", spdlog::level::info, ""), out);
        return std::string(out.data(), out.size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = freshLogger(c.options);
        const std::string before = stamp(std::chrono::system_clock::now());
        MW_LoggerC::call1("first", "Reader/readerpcsc", 1, MW_LOG_READER);
        MW_LoggerC::logf("second", "src", 22, MW_LOG_READER, "n=%d | %s", 7, "text");
        size_t otherThread = 0;
        std::thread([&otherThread] {
            otherThread = static_cast<size_t>(::syscall(SYS_gettid));
            MW_LoggerC::ret1("third", "src", 333, MW_LOG_READER, -5);
        }).join();
        const std::string after = stamp(std::chrono::system_clock::now());

        std::istringstream in(readAll(logPath(root)));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        MW_Logger::setExternalLogger(capture);
        MW_LoggerC::call1("first", "Reader/readerpcsc", 1, MW_LOG_READER);
        MW_LoggerC::logf("second", "src", 22, MW_LOG_READER, "n=%d | %s", 7, "text");
        MW_LoggerC::ret1("third", "src", 333, MW_LOG_READER, -5);
        MW_Logger::setExternalLogger(nullptr);
        const std::vector<std::string> payloads = captured();
        ASSERT_EQ(lines.size(), 3u);
        ASSERT_EQ(payloads.size(), 3u);
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }

        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            // The line's own time: its text, back to a time point (local time, milliseconds).
            auto when = std::chrono::system_clock::now();
            const size_t open = lines[i].find('[');
            if ((c.options & MW_LOG_OPT_TIME) != 0) {
                ASSERT_NE(open, std::string::npos);
                const std::string text = lines[i].substr(open + 1, 23);
                EXPECT_GE(text, before);
                EXPECT_LE(text, after);
                std::tm local{};
                ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
                local.tm_isdst = -1;
                when = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                       std::chrono::milliseconds(std::stoi(text.substr(20)));
            }
            spdlog::details::log_msg msg(when, spdlog::source_loc{}, "", spdlog::level::info, payloads[i]);
            msg.thread_id = i == 2 ? otherThread : static_cast<size_t>(::syscall(SYS_gettid));
            spdlog::pattern_formatter formatter(c.pattern, spdlog::pattern_time_type::local, "");
            spdlog::memory_buf_t made;
            formatter.format(msg, made);
            EXPECT_EQ(lines[i], std::string(made.data(), made.size()));
        }
    }
}

// A forked child's lines carry its own process and thread ids (the thread's id was once
// the parent's, kept from before the fork).
TEST_F(LoggerTest, AForkedChildWritesItsOwnIds)
{
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_LoggerC::call1("parent", "src", 1, MW_LOG_READER);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MW_LoggerC::call1("child", "src", 2, MW_LOG_READER);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = readAll(logPath(root));
    // The ids as the file pads them (a pid below 1000 after the system's count wrapped).
    const auto idsOf = [](pid_t pid) {
        char ids[32];
        std::snprintf(ids, sizeof(ids), "[pid: %4d][tid: ", static_cast<int>(pid));
        return std::string(ids);
    };
    const std::string parentIds = idsOf(getpid());
    const std::string childIds = idsOf(child);
    const size_t parentLine = text.find(parentIds);
    const size_t childLine = text.find(childIds);
    ASSERT_NE(parentLine, std::string::npos);
    ASSERT_NE(childLine, std::string::npos);
    auto tid = [&text](size_t at) { return std::stol(text.substr(text.find("[tid:", at) + 5, 8)); };
    EXPECT_EQ(tid(parentLine), static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(tid(childLine), static_cast<long>(child));
    EXPECT_NE(text.find("child:2"), std::string::npos);
}

TEST_F(LoggerTest, FileLinesAppendedWithPattern)
{
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    ASSERT_EQ(MW_Logger::get()->init(), 0);
    std::string path = logPath(root);
    ASSERT_TRUE(exists(path));
    MW_LoggerC::call1("first", "src", 1, MW_LOG_READER);
    MW_LoggerC::ret1("first", "src", 2, MW_LOG_READER, -1901);
    MW_LoggerC::call1("hidden", "src", 3, MW_LOG_ASN1);
    MW_Logger::reset();  // a second process start appends to the same file
    MW_LoggerC::call1("second", "src", 4, MW_LOG_READER);
    std::string text = readAll(path);
    std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]  \[pid: *\d+\]\[tid: *\d+\]     (\w+):(\d+) +: (.*))");
    std::vector<std::string> got;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + "|" + m[3].str());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first|called", "first|returning with: -1901", "second|called"}));
}

// An unloaded module lets the file go (the loggers that reset() replaced too): the
// lines after it go nowhere and nothing breaks.
TEST_F(LoggerTest, ReleaseLetsTheFileGo)
{
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_Logger::reset();  // two loggers in the chain
    const std::string path = logPath(root);
    MW_LoggerC::call1("before", "src", 1, MW_LOG_READER);
    MW_Logger::release();
    MW_LoggerC::call1("after", "src", 2, MW_LOG_READER);
    const std::string text = readAll(path);
    EXPECT_NE(text.find("before:1"), std::string::npos);
    EXPECT_EQ(text.find("after:2"), std::string::npos);
    MW_Logger::reset();  // a new logger writes again
    MW_LoggerC::call1("again", "src", 3, MW_LOG_READER);
    EXPECT_NE(readAll(path).find("again:3"), std::string::npos);
}

// The logs folder decides, as it is at the logger's looks: a folder made while the process
// runs gets the lines from the next look on, one removed gets none (and is not made again),
// and a log file removed or replaced is opened anew. Between two looks a line looks at no
// path. (The looks' interval is the test's: at every line, or an hour.)
TEST_F(LoggerTest, TheLogsFolderIsFollowedAtEachLook)
{
    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS, MW_LOG_DEFAULT_MASK, false);
    EXPECT_EQ(MW_Logger::get()->init(), -2);
    EXPECT_FALSE(MW_Logger::get()->loggingEnabled());
    MW_LoggerC::call1("before", "src", 1, MW_LOG_READER);
    EXPECT_FALSE(exists(root + "/.local/share/kelvanor"));
    std::string folder = root;
    for (const char* part : {"/.local", "/share", "/kelvanor", "/logs"}) mkdir((folder += part).c_str(), 0700);
    MW_LoggerC::call1("made", "src", 2, MW_LOG_READER);
    EXPECT_NE(readAll(logPath(root)).find("made:2"), std::string::npos);
    EXPECT_EQ(readAll(logPath(root)).find("before:1"), std::string::npos);

    // The file removed (a user starting a fresh log): a new one from the next line on.
    ASSERT_EQ(std::remove(logPath(root).c_str()), 0);
    MW_LoggerC::call1("fresh", "src", 3, MW_LOG_READER);
    EXPECT_NE(readAll(logPath(root)).find("fresh:3"), std::string::npos);

    // The folder removed: nothing more, and nothing made again.
    ASSERT_EQ(std::remove(logPath(root).c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    MW_LoggerC::call1("gone", "src", 4, MW_LOG_READER);
    EXPECT_FALSE(MW_Logger::get()->loggingEnabled());
    EXPECT_FALSE(exists(folder));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    MW_LoggerC::call1("back", "src", 5, MW_LOG_READER);
    const std::string back = readAll(logPath(root));
    EXPECT_NE(back.find("back:5"), std::string::npos);
    EXPECT_EQ(back.find("gone:4"), std::string::npos);

    // Between looks: the line goes to the file the last look opened, whatever became of
    // its path; the next look opens the file anew.
    MW_Logger::setFolderLookInterval(std::chrono::hours(1));
    MW_Logger::reset();
    ASSERT_EQ(std::remove(logPath(root).c_str()), 0);
    MW_LoggerC::call1("between", "src", 6, MW_LOG_READER);
    EXPECT_FALSE(exists(logPath(root)));
    EXPECT_EQ(MW_Logger::get()->init(), 0);
    MW_LoggerC::call1("looked", "src", 7, MW_LOG_READER);
    EXPECT_NE(readAll(logPath(root)).find("looked:7"), std::string::npos);
    MW_Logger::setFolderLookInterval(std::chrono::seconds(1));
}

TEST_F(LoggerTest, CallbackReplacesTheFile)
{
    std::string root = makeRoot(true);
    MW_Logger::setExternalLogger(capture);
    MW_Logger::reset();
    EXPECT_FALSE(exists(logPath(root)));  // installed first: no file is created at all
    MW_LoggerC::call1("fn", "src", 1, MW_LOG_DRIVER);
    EXPECT_EQ(messages(), (std::vector<std::string>{"called"}));
    EXPECT_FALSE(exists(logPath(root)));
    // Installed after the file was opened: lines go to the callback only.
    MW_Logger::setExternalLogger(nullptr);
    MW_Logger::reset();
    MW_Logger::setExternalLogger(capture);
    MW_LoggerC::call1("toCallback", "src", 1, MW_LOG_DRIVER);
    MW_Logger::setExternalLogger(nullptr);
    MW_LoggerC::call1("toFile", "src", 1, MW_LOG_DRIVER);
    std::string text = readAll(logPath(root));
    EXPECT_EQ(text.find("toCallback"), std::string::npos);
    EXPECT_NE(text.find("toFile"), std::string::npos);
    EXPECT_EQ(captured().size(), 2u);
}

SecureVector<unsigned char> hex(const std::string& text)
{
    return core_test::fromHex<SecureVector<unsigned char>>(text);
}

TEST_F(LoggerTest, ApduDumpsAndCuts)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG);
    MW_Logger::setExternalLogger(capture);
    SecureVector<unsigned char> body;
    for (int i = 0; i < 35; ++i) body.push_back(static_cast<unsigned char>(0x40 + i));
    MW_APDU cmd(0x00, 0xD6, 0x00, 0x00, body);  // 40 bytes encoded
    cmd.log(false, false, true);
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], " ==> Send APDU | UNPROTECTED | len: 40");
    EXPECT_EQ(m[1], "     CLA: 00 | INS: D6 | P1: 00 | P2: 00");
    // Five spaces, the hex text in a 50-column field, then the printable text.
    EXPECT_EQ(m[2], "     00 D6 00 00 23 40 41 42 43 44 45 46 47 48 49 4A    | ....#@ABCDEFGHIJ");
    EXPECT_EQ(m[4], "     .....");

    freshLogger(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL);
    MW_Logger::setExternalLogger(capture);
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    cmd.log(false, false, false);
    m = messages();
    ASSERT_EQ(m.size(), 5u);  // header, CLA line, three rows
    EXPECT_EQ(m[4], "     5B 5C 5D 5E 5F 60 61 62 " + std::string(26, ' '));

    struct Case {
        const char* name;
        uint64_t options, mask;
        std::string bytes;
        bool response, isProtected;
        std::vector<std::string> expected;
    } cases[] = {
        {"response",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK,
         "61 62 90 00",
         true,
         false,
         {" <== Recive APDU | UNPROTECTED | len: 4", "     SW1: 90 | SW2: 00"}},
        {"short response",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK,
         "90",
         true,
         false,
         {" <== Recive APDU | UNPROTECTED | len: 1", " Unsupported format APDU"}},
        {"command without debug",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK,
         "00 B0 00 00 10",
         false,
         false,
         {" ==> Send APDU | UNPROTECTED | len: 5", "     CLA: 00 | INS: B0"}},
        {"protected allowed",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK,
         "0C B0 00 00",
         false,
         true,
         {" ==> Send APDU | PROTECTED | len: 4", "     CLA: 0C | INS: B0"}},
        {"protected refused",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK & ~MW_LOG_PROTECTED_APDU,
         "0C B0 00 00",
         false,
         true,
         {}},
        {"unprotected without protected bit",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK & ~MW_LOG_PROTECTED_APDU,
         "00 B0 00 00",
         false,
         false,
         {" ==> Send APDU | UNPROTECTED | len: 4", "     CLA: 00 | INS: B0"}},
        {"dump category off",
         MW_LOG_DEFAULT_OPTIONS,
         MW_LOG_DEFAULT_MASK & ~MW_LOG_APDU_DUMP,
         "00 B0 00 00",
         false,
         false,
         {}},
        {"exactly 32 bytes is not cut",
         MW_LOG_OPT_DEBUG,
         MW_LOG_DEFAULT_MASK,
         "00 D6 00 00 1B 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B",
         false,
         false,
         {" ==> Send APDU | UNPROTECTED | len: 32", "     CLA: 00 | INS: D6 | P1: 00 | P2: 00",
          "     00 D6 00 00 1B 01 02 03 04 05 06 07 08 09 0A 0B    | ................",
          "     0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B    | ................"}},
    };
    for (const Case& c : cases) {
        freshLogger(c.options, c.mask);
        MW_Logger::setExternalLogger(capture);
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }
        MW_LoggerC::apdu("log", 1, MW_LOG_APDU_DUMP, hex(c.bytes), c.response, c.isProtected, true);
        EXPECT_EQ(messages(), c.expected) << c.name;
    }
}

// Commands carrying PINs, PUKs, CANs, keys or PACE data: the log file read back holds
// the header and the length but never the secret, with every dump option on.
TEST_F(LoggerTest, SensitiveCommandsAreNeverDumped)
{
    std::string root = freshLogger(MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL | MW_LOG_OPT_LEVEL, ~0ULL);
    const std::string secret = "73 39 91 82 57 46";  // bytes that occur nowhere else
    struct Case {
        const char* name;
        unsigned char ins, p1, p2;
    } cases[] = {
        {"VERIFY", 0x20, 0x00, 0x81},
        {"CHANGE REFERENCE DATA", 0x24, 0x00, 0x81},
        {"RESET RETRY COUNTER", 0x2C, 0x02, 0x81},
        {"PUT DATA", 0xDB, 0x3F, 0xFF},
        {"CREATE of a PIN object", 0xE1, 0x81, 0x05},
        {"GENERAL AUTHENTICATE", 0x86, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        MW_APDU cmd(0x00, c.ins, c.p1, c.p2, hex(secret + " " + secret), 0L);
        cmd.log(false, false, true);
        MW_APDU chained(0x10, c.ins, c.p1, c.p2, hex(secret));
        chained.log(false, true, true);
    }
    // A plain command with the same bytes is dumped: the check above is not vacuous.
    MW_APDU plain(0x00, 0xD6, 0x00, 0x00, hex("11 22 33 44 55 66"));
    plain.log(false, false, true);

    std::string text = readAll(logPath(root));
    EXPECT_EQ(text.find("73 39 91 82"), std::string::npos);
    EXPECT_EQ(text.find("s9"), std::string::npos);  // the text column of the secret
    EXPECT_NE(text.find("00 20 00 81"), std::string::npos);
    EXPECT_NE(text.find("len: 18"), std::string::npos);
    EXPECT_NE(text.find("data field not logged | 14 bytes after the header"), std::string::npos);
    EXPECT_NE(text.find("00 D6 00 00 06 11 22 33 44 55 66"), std::string::npos);
}

TEST_F(LoggerTest, FileAndTitledHexDumps)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG, MW_LOG_DEFAULT_MASK | MW_LOG_DETAIL | MW_LOG_FILE_DUMP);
    MW_Logger::setExternalLogger(capture);
    std::vector<unsigned char> content(40, 0x41);
    MW_LoggerC::file("read", 1, MW_LOG_CONTROLLER, {0x3F, 0x00, 0x50, 0x15}, 3, content, false);
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "Read file: 3F005015 | size: 40 | idx: 3");
    EXPECT_EQ(m[3], "     .....");

    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0x30 + i);
    MW_LoggerC::logHex("fn", "src", 1, MW_LOG_DETAIL, "key:", data, 20, true, true);
    MW_LoggerC::logHex("fn", "src", 1, MW_LOG_DETAIL, "key:", data, 0, true, false);
    MW_LoggerC::logHex("fn", "src", 1, MW_LOG_DETAIL, "id:", data, 2, false, false);
    m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "key: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F ... | 0123456789:;<=>?...");
    EXPECT_EQ(m[1], "id: 30 31 ");
}

TEST_F(LoggerTest, SecretResponsesAreNeverDumped)
{
    std::string root = freshLogger(MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~0ULL);
    const std::string secret = "73 39 91 82 57 46";  // bytes that occur nowhere else
    const std::string open = "11 22 33 44 55 66";
    auto send = [](const std::string& command) {
        MW_LoggerC::apdu("log", 1, MW_LOG_APDU_DUMP, hex(command), false, false, true);
    };
    auto answer = [](const std::string& data) {
        MW_LoggerC::apdu("log", 1, MW_LOG_APDU_DUMP, hex(data + " 90 00"), true, false, true);
    };
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // the last one is answered
        bool hidden;
    } cases[] = {
        {"PSO DECIPHER", {"00 2A 80 86 03 00 01 02 00"}, true},
        {"GET RESPONSE after PSO DECIPHER", {"00 2A 80 86 03 00 01 02 00", "00 C0 00 00 00"}, true},
        {"GET DATA of a key object", {"00 CB 3F FF 04 4D 02 70 00 00"}, true},
        {"CAN file", {"00 A4 02 0C 02 2F 02", "00 B0 00 00 00"}, true},
        {"PIN complexity file", {"00 A4 02 0C 02 DC 00", "00 B0 00 00 00"}, true},
        {"PIN history file by path", {"00 A4 08 0C 04 3F 00 DC 01", "00 B0 00 10 00"}, true},
        {"CSN file", {"00 A4 02 0C 02 2F 03", "00 B0 00 00 00"}, false},
        {"another file after the CAN file", {"00 A4 02 0C 02 2F 02", "00 A4 02 0C 02 52 01", "00 B0 00 00 00"}, false},
        {"GET DATA of the serial number", {"00 CB 7F FF 00"}, false},
        {"PSO COMPUTE DIGITAL SIGNATURE", {"00 2A 9E 9A 00"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = readAll(logPath(root));
        for (const std::string& command : c.commands) send(command);
        answer(c.hidden ? secret : open);
        const std::string added = readAll(logPath(root)).substr(before.size());
        EXPECT_NE(added.find("SW1: 90 | SW2: 00"), std::string::npos);
        if (c.hidden) {
            EXPECT_EQ(added.find("73 39 91"), std::string::npos);
            EXPECT_EQ(added.find("s9"), std::string::npos);
            EXPECT_NE(added.find("data field not logged | 6 bytes before the status word"), std::string::npos);
        } else {
            EXPECT_NE(added.find("11 22 33 44 55 66 90 00"), std::string::npos);
        }
    }
    // The contents of those files read whole are not dumped either.
    SecureVector<unsigned char> content = hex(secret + " " + secret);
    MW_LoggerC::file("read", 1, MW_LOG_CONTROLLER, {0x3F, 0x00, 0xDC, 0x01}, 0,
                     std::vector<unsigned char>(content.begin(), content.end()), true);
    const std::string text = readAll(logPath(root));
    EXPECT_EQ(text.find("73 39 91"), std::string::npos);
    EXPECT_NE(text.find("content not logged | 12 bytes"), std::string::npos);
}

// The log is created for its owner alone. One that others may read (left so by hand, or by
// an older version) is never opened for writing, nor narrowed: a reader that opened it before
// would read every line written to it afterwards. Logging to it stays off until it is gone.
TEST_F(LoggerTest, LogFileIsForItsOwnerAlone)
{
    const mode_t mask = umask(022);
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    MW_LoggerC::call1("first", "src", 1, MW_LOG_READER);
    struct stat st;
    ASSERT_EQ(stat(logPath(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(chmod(logPath(root).c_str(), 0644), 0);
    const int reader = open(logPath(root).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(lseek(reader, 0, SEEK_END), st.st_size);
    MW_Logger::reset();
    EXPECT_EQ(MW_Logger::get()->init(), -1);
    MW_LoggerC::call1("after", "src", 2, MW_LOG_READER);
    EXPECT_EQ(MW_Logger::get()->logFileRecreate(), -1);
    char more[16];
    EXPECT_EQ(read(reader, more, sizeof more), 0) << "a line reached a reader of the file";
    close(reader);
    ASSERT_EQ(stat(logPath(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readAll(logPath(root)).find("after:2"), std::string::npos);

    ASSERT_EQ(std::remove(logPath(root).c_str()), 0);
    EXPECT_EQ(MW_Logger::get()->init(), 0);
    MW_LoggerC::call1("again", "src", 3, MW_LOG_READER);
    umask(mask);
    ASSERT_EQ(stat(logPath(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readAll(logPath(root)).find("again:3"), std::string::npos);
    EXPECT_EQ(MW_Logger::get()->logFileRecreate(), 0);
    EXPECT_EQ(readAll(logPath(root)), "");
}

// The file is spdlog's: its sink takes what an spdlog logger hands it, in the same file and
// order as the library's own lines, and there is none while the logs folder is missing.
TEST_F(LoggerTest, TheLogFileIsWrittenBySpdlogsSink)
{
    freshLogger(MW_LOG_DEFAULT_OPTIONS, MW_LOG_DEFAULT_MASK, false);
    EXPECT_EQ(MW_Logger::get()->fileSink(), nullptr);

    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    std::shared_ptr<spdlog::sinks::sink> sink = MW_Logger::get()->fileSink();
    ASSERT_NE(sink, nullptr);
    MW_LoggerC::call1("before", "src", 1, MW_LOG_READER);
    spdlog::logger("a caller's own", sink).info("a line of spdlog's own\n");
    MW_LoggerC::call1("after", "src", 2, MW_LOG_READER);
    const std::string text = readAll(logPath(root));
    const size_t before = text.find("before");
    const size_t own = text.find("\na line of spdlog's own\n");
    const size_t after = text.find("after");
    ASSERT_NE(before, std::string::npos) << text;
    ASSERT_NE(own, std::string::npos) << text;
    ASSERT_NE(after, std::string::npos) << text;
    EXPECT_LT(before, own);
    EXPECT_LT(own, after);
}

// The log is bounded: at the size limit the file is rotated, two older files are kept and
// the oldest goes; every file is its owner's alone, whatever the umask, and a link where a
// log file goes is never written through.
TEST_F(LoggerTest, LogIsRotatedAtItsSizeAndKeepsThreeFiles)
{
    constexpr size_t kLimit = 8 * 1024;
    MW_Logger::setFileLimits(kLimit, 2);
    const mode_t mask = umask(0);
    std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    const std::string line(150, 'x');
    for (int i = 0; i < 1000; ++i) MW_LoggerC::logf("rotation", "src", i, MW_LOG_READER, "%s %d", line.c_str(), i);
    umask(mask);
    const std::string base = root + "/.local/share/kelvanor/logs/";
    for (const char* name : {"spdlog.log", "spdlog.1.log", "spdlog.2.log"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(lstat((base + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_LE(static_cast<size_t>(st.st_size), kLimit);
        // A rotated file was full; the current one holds whatever came after the last turn.
        if (std::string(name) != "spdlog.log") {
            EXPECT_GT(static_cast<size_t>(st.st_size), kLimit / 2);
        }
    }
    EXPECT_FALSE(exists(base + "spdlog.3.log"));
    EXPECT_NE(readAll(base + "spdlog.log").find(line + " 999"), std::string::npos) << "the newest line";

    // A link in place of the log file: nothing is written through it.
    const std::string target = root + "/elsewhere";
    {
        std::ofstream(target) << "untouched";
    }
    ASSERT_EQ(std::remove((base + "spdlog.log").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (base + "spdlog.log").c_str()), 0);
    MW_Logger::reset();
    EXPECT_EQ(MW_Logger::get()->init(), -1);
    MW_LoggerC::call1("through the link", "src", 1, MW_LOG_READER);
    EXPECT_EQ(readAll(target), "untouched");
    // Nor through a hard link (another name of a file of the user's), also not when a
    // rotation truncates the file in place.
    MW_Logger::setFileLimits(kLimit, 0);
    ASSERT_EQ(std::remove((base + "spdlog.log").c_str()), 0);
    ASSERT_EQ(link(target.c_str(), (base + "spdlog.log").c_str()), 0);
    MW_Logger::reset();
    MW_Logger::get()->init();
    for (int i = 0; i < 100; ++i) MW_LoggerC::logf("hard link", "src", i, MW_LOG_READER, "%s %d", line.c_str(), i);
    EXPECT_EQ(readAll(target), "untouched");
    MW_Logger::setFileLimits(0, 2);
}

// ---------------------------------------------------------------- whose folder and file

constexpr uid_t kOtherUser = 65534;

std::string logsOf(const std::string& root)
{
    return root + "/.local/share/kelvanor/logs";
}

// Every file below `dir` (links not followed) whose text holds `marker`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& marker)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_symlink() && entry.is_regular_file() &&
            readAll(entry.path().string()).find(marker) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

bool writeMode(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    return chmod(path.c_str(), mode) == 0;
}

// Another user (uid 65534) given `path`; only root can.
bool giveAway(const std::string& path)
{
    return chown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

// The folder `levels` above the logs folder: 1 the data folder, 2 its parent, 4 the home.
std::string above(const std::string& logs, int levels)
{
    std::filesystem::path path(logs);
    for (int i = 0; i < levels; ++i) path = path.parent_path();
    return path.string();
}

// That folder moved into the home (as "own") and a link to it put in its place.
bool linkedToOwn(const std::string& logs, int levels)
{
    const std::string folder = above(logs, levels), own = above(logs, 4) + "/own";
    return rename(folder.c_str(), own.c_str()) == 0 && symlink(own.c_str(), folder.c_str()) == 0;
}

// A logs folder or log file changed by `arrange` (in a fresh root whose logs folder is the
// user's own, 0700) before the logger is made.
struct Arranged {
    const char* what;
    std::function<bool(const std::string& logs)> arrange;
    int init;  // init()'s answer: -2 the folder is not used, -1 the file is not
};

class OwnershipTest : public LoggerTest {
protected:
    // For every row: init() answers as the row says, and no file anywhere under the root
    // gets a line of the logger's.
    void expectNoLineGetsOut(const std::vector<Arranged>& rows)
    {
        for (const Arranged& row : rows) {
            SCOPED_TRACE(row.what);
            const std::string root = makeRoot(true);
            ASSERT_TRUE(row.arrange(logsOf(root)));
            MW_Logger::reset();
            EXPECT_EQ(MW_Logger::get()->init(), row.init);
            EXPECT_EQ(MW_Logger::get()->logDirExists(), row.init != -2);
            MW_LoggerC::call1("ours", "src", 1, MW_LOG_READER);
            EXPECT_EQ(filesHolding(root, "ours:1"), std::vector<std::string>{});
        }
    }
    void TearDown() override
    {
        MW_Logger::setFolderLookInterval(std::chrono::seconds(1));
        LoggerTest::TearDown();
    }
};

// A file another user could write (open to the group or to all), or a folder reached through a
// link, is never written. The logs folder itself is the suite's: left open to others (an older
// build made it under the user's umask, or it was opened while a process logs) it is narrowed to
// its owner at the next look, and the lines go on.
TEST_F(OwnershipTest, AFolderOrFileOthersCanWriteIsNeverUsed)
{
    expectNoLineGetsOut({
        {"a link to a folder of the user's own",
         [](const std::string& logs) {
             return rename(logs.c_str(), (logs + ".own").c_str()) == 0 &&
                    symlink((logs + ".own").c_str(), logs.c_str()) == 0;
         },
         -2},
        {"a file open to all",
         [](const std::string& logs) { return writeMode(logs + "/spdlog.log", "theirs\n", 0666); }, -1},
        {"a file its group can write",
         [](const std::string& logs) { return writeMode(logs + "/spdlog.log", "theirs\n", 0620); }, -1},
        {"a file with another name",
         [](const std::string& logs) {
             return writeMode(logs + "/../elsewhere", "untouched\n", 0600) &&
                    link((logs + "/../elsewhere").c_str(), (logs + "/spdlog.log").c_str()) == 0;
         },
         -1},
    });

    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    const std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    const std::string logs = logsOf(root);
    MW_LoggerC::call1("before", "src", 1, MW_LOG_READER);
    for (const mode_t open : {mode_t(0777), mode_t(0770), mode_t(0775)}) {
        SCOPED_TRACE(open);
        ASSERT_EQ(chmod(logs.c_str(), open), 0);
        MW_LoggerC::call1("open", "src", static_cast<int>(open), MW_LOG_READER);
        EXPECT_TRUE(MW_Logger::get()->loggingEnabled());
        struct stat st;
        ASSERT_EQ(stat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    const std::string text = readAll(logs + "/spdlog.log");
    EXPECT_NE(text.find("before:1"), std::string::npos);
    EXPECT_NE(text.find("open:511"), std::string::npos);
    EXPECT_NE(text.find("open:509"), std::string::npos);

    // The same before the logger is made.
    MW_Logger::setFolderLookInterval(std::chrono::seconds(1));
    const std::string again = makeRoot(true);
    ASSERT_EQ(chmod(logsOf(again).c_str(), 0777), 0);
    MW_Logger::reset();
    EXPECT_EQ(MW_Logger::get()->init(), 0);
    MW_LoggerC::call1("narrowed", "src", 4, MW_LOG_READER);
    EXPECT_NE(readAll(logsOf(again) + "/spdlog.log").find("narrowed:4"), std::string::npos);
}

// A folder above the logs folder that another user made, can write or swap (open to others, a
// sticky folder open to all as /tmp is, another user's, a link, as another user leaves them in
// a shared home, HOME=/tmp): the logs folder below it is never used, even a folder of the
// user's that a link leads to. The home itself may be anything the system gave (open to all,
// with the sticky bit, as /tmp is): what counts is every folder below it.
TEST_F(OwnershipTest, AFolderAboveTheLogsFolderThatOthersCanReachIsNeverUsed)
{
    expectNoLineGetsOut({
        {"a folder above the suite's open to all",
         [](const std::string& logs) { return chmod(above(logs, 2).c_str(), 0777) == 0; }, -2},
        {"a sticky folder open to all below the home",
         [](const std::string& logs) { return chmod(above(logs, 2).c_str(), 01777) == 0; }, -2},
        {"the data folder a link to a folder of the user's that has a logs folder",
         [](const std::string& logs) { return linkedToOwn(logs, 1); }, -2},
        {"a folder above it a link to a folder of the user's",
         [](const std::string& logs) { return linkedToOwn(logs, 2); }, -2},
    });

    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    const std::string root = makeRoot(true);
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    MW_Logger::reset();
    EXPECT_EQ(MW_Logger::get()->init(), 0) << "a home open to all, with the sticky bit";
    MW_LoggerC::call1("kept", "src", 1, MW_LOG_READER);
    EXPECT_EQ(filesHolding(root, "kept:1"), std::vector<std::string>{logPath(root)});

    // The suite's data folder left open to others (by an older build) is narrowed at the next look.
    ASSERT_EQ(chmod(above(logsOf(root), 1).c_str(), 0777), 0);
    MW_LoggerC::call1("narrowed", "src", 3, MW_LOG_READER);
    EXPECT_EQ(filesHolding(root, "narrowed:3"), std::vector<std::string>{logPath(root)});
    struct stat st;
    ASSERT_EQ(stat(above(logsOf(root), 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Replaced while a process logs (the data folder moved and a link to it put in its place):
    // no line from the next look on (at every line here).
    ASSERT_TRUE(linkedToOwn(logsOf(root), 1));
    MW_LoggerC::call1("moved", "src", 2, MW_LOG_READER);
    EXPECT_FALSE(MW_Logger::get()->loggingEnabled());
    EXPECT_EQ(filesHolding(root, "moved:2"), std::vector<std::string>{});
}

// Another user's logs folder or log file, whatever its mode, found at the start or put in
// place of ours while a process logs: no line reaches it (nor the file or folder it
// replaced), and once it is gone the process logs to a file of its own again.
TEST_F(OwnershipTest, AnotherUsersFolderOrFileIsNeverUsed)
{
    {
        const std::string probe = makeRoot(false) + "/probe";
        std::ofstream(probe) << "";
        if (geteuid() == kOtherUser || !giveAway(probe))
            GTEST_SKIP() << "cannot give a file to another user (uid " << kOtherUser << "): needs root";
    }
    expectNoLineGetsOut({
        {"another user's folder", [](const std::string& logs) { return giveAway(logs); }, -2},
        {"another user's folder open to all",
         [](const std::string& logs) { return giveAway(logs) && chmod(logs.c_str(), 0777) == 0; }, -2},
        {"another user's file",
         [](const std::string& logs) {
             return writeMode(logs + "/spdlog.log", "theirs\n", 0644) && giveAway(logs + "/spdlog.log");
         },
         -1},
        {"another user's file open to all",
         [](const std::string& logs) {
             return writeMode(logs + "/spdlog.log", "theirs\n", 0666) && giveAway(logs + "/spdlog.log");
         },
         -1},
        {"the data folder another user's", [](const std::string& logs) { return giveAway(above(logs, 1)); }, -2},
        {"a folder above another user's, the data folder in it their link to the user's",
         [](const std::string& logs) {
             return linkedToOwn(logs, 1) && lchown(above(logs, 1).c_str(), kOtherUser, kOtherUser) == 0 &&
                    giveAway(above(logs, 2));
         },
         -2},
    });

    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    const std::string root = freshLogger(MW_LOG_DEFAULT_OPTIONS);
    const std::string logs = logsOf(root);
    // The file renamed and another user's put in its place.
    MW_LoggerC::call1("before", "src", 1, MW_LOG_READER);
    ASSERT_EQ(rename((logs + "/spdlog.log").c_str(), (logs + "/kept.log").c_str()), 0);
    ASSERT_TRUE(writeMode(logs + "/spdlog.log", "theirs\n", 0666) && giveAway(logs + "/spdlog.log"));
    MW_LoggerC::call1("replaced", "src", 2, MW_LOG_READER);
    EXPECT_EQ(readAll(logs + "/spdlog.log"), "theirs\n");
    EXPECT_NE(readAll(logs + "/kept.log").find("before:1"), std::string::npos);
    EXPECT_EQ(filesHolding(root, "replaced:2"), std::vector<std::string>{});
    ASSERT_EQ(std::remove((logs + "/spdlog.log").c_str()), 0);
    MW_LoggerC::call1("again", "src", 3, MW_LOG_READER);
    EXPECT_EQ(filesHolding(root, "again:3"), std::vector<std::string>{logs + "/spdlog.log"});

    // The folder renamed and another user's, open to all, put in its place.
    ASSERT_EQ(rename(logs.c_str(), (logs + ".kept").c_str()), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
    ASSERT_TRUE(chmod(logs.c_str(), 0777) == 0 && giveAway(logs));
    MW_LoggerC::call1("moved", "src", 4, MW_LOG_READER);
    EXPECT_FALSE(MW_Logger::get()->loggingEnabled());
    EXPECT_EQ(filesHolding(root, "moved:4"), std::vector<std::string>{});
}

// With no home (no HOME, no XDG variable, a uid without a password entry: a container or a
// service with an arbitrary uid) there is no logs folder at all: the logger names none and
// writes nothing, and never takes a shared folder such as /tmp instead.
TEST_F(LoggerTest, NoHomeMeansNoLogsFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child under a uid without a password entry";
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) ++uid;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kelvanor::paths::setRoot("");
        for (const char* v : {"HOME", "XDG_DATA_HOME"}) unsetenv(v);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
        MW_Logger::reset();
        MW_Logger* logger = MW_Logger::get();
        if (logger->logDir()[0] != '\0') _exit(11);
        if (logger->init() != -2 || logger->loggingEnabled() || logger->logDirExists()) _exit(12);
        _exit(mac_log_dir().empty() ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- threads and processes

// Threads writing while the file rotates under them (each line is written outside the
// sink's lock) and the folder is looked at (at every line here): every line lands whole and
// once in one of the files, none past its size. The limit and the older files kept are the
// test's, enough for every line to stay.
TEST_F(LoggerTest, LinesWrittenAcrossRotationsAreNeitherLostNorTorn)
{
    constexpr size_t kLimit = 16 * 1024;
    constexpr size_t kKept = 400;
    constexpr int kThreads = 4, kLines = 2500;
    MW_Logger::setFileLimits(kLimit, kKept);
    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    const std::string logs = logsOf(freshLogger(MW_LOG_DEFAULT_OPTIONS));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) MW_LoggerC::logf("writer", "src", 1, MW_LOG_READER, "t%d l%d", t, i);
        });
    for (std::thread& t : threads) t.join();
    MW_Logger::setFileLimits(0, 2);
    MW_Logger::setFolderLookInterval(std::chrono::seconds(1));

    std::map<std::string, int> seen;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), kLimit);
        std::istringstream in(readAll(entry.path().string()));
        for (std::string line; std::getline(in, line);) {
            // One prefix, the header, then the message: nothing of another line in it.
            const size_t message = line.rfind(" : ");
            if (line.rfind("[", 0) != 0 || line.find("]  [pid:", 1) != line.rfind("]  [pid:") ||
                message == std::string::npos || line.compare(message - 100, 9, "writer:1 ") != 0) {
                ADD_FAILURE() << "a torn line: " << line;
                continue;
            }
            ++seen[line.substr(message + 3)];
        }
    }
    EXPECT_GT(files, 20u);
    EXPECT_LT(files, kKept + 1);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : seen) EXPECT_EQ(line.second, 1) << line.first;
}

// Processes writing one file (a forked child starts with its parent's file and count): the
// file is rotated once when full, by whichever process finds it so first; the others take
// the new file and rotate nothing, so no older file is dropped before its turn.
TEST_F(LoggerTest, ProcessesSharingTheFileRotateItOnceWhenFull)
{
    constexpr size_t kLimit = 8 * 1024;
    MW_Logger::setFileLimits(kLimit, 2);
    const std::string logs = logsOf(freshLogger(MW_LOG_DEFAULT_OPTIONS));
    struct stat st = {};
    const auto nearlyFull = [&] {
        return stat((logs + "/spdlog.log").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) + 400 >= kLimit;
    };
    for (int i = 0; !nearlyFull(); ++i) MW_LoggerC::logf("parent", "src", 1, MW_LOG_READER, "p%d", i);
    for (int c = 0; c < 5; ++c) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 3; ++i) MW_LoggerC::logf("child", "src", 1, MW_LOG_READER, "c%d-%d", c, i);
            _exit(0);
        }
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
    }
    MW_Logger::setFileLimits(0, 2);
    const std::string kept = readAll(logs + "/spdlog.1.log") + readAll(logs + "/spdlog.log");
    EXPECT_FALSE(exists(logs + "/spdlog.2.log"));
    EXPECT_NE(kept.find(" : p0\n"), std::string::npos) << "the parent's first line";
    for (int c = 0; c < 5; ++c)
        for (int i = 0; i < 3; ++i) {
            const std::string line = " : c" + std::to_string(c) + "-" + std::to_string(i) + "\n";
            EXPECT_NE(kept.find(line), std::string::npos) << line;
        }
}

// A process stopped while it holds the folder's rotation lock (the test holds it here) keeps
// a rotation waiting only a while: the file is rotated without it and logging goes on.
TEST_F(LoggerTest, ARotationDoesNotWaitForeverForAnotherProcess)
{
    constexpr size_t kLimit = 8 * 1024;
    MW_Logger::setFileLimits(kLimit, 2);
    const std::string logs = logsOf(freshLogger(MW_LOG_DEFAULT_OPTIONS));
    const int held = open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    for (int i = 0; i < 100; ++i) MW_LoggerC::logf("held", "src", 1, MW_LOG_READER, "h%d", i);
    close(held);
    MW_Logger::setFileLimits(0, 2);
    EXPECT_TRUE(exists(logs + "/spdlog.1.log"));
    EXPECT_NE(readAll(logs + "/spdlog.log").find(" : h99\n"), std::string::npos);
}

// Children forked while other threads log and look at the folder (at every line here) never
// wait for a lock one of those threads held at the fork: each logs, opens the file anew,
// logs again and ends in time.
TEST_F(LoggerTest, ChildrenForkedWhileThreadsLogNeverWait)
{
    MW_Logger::setFolderLookInterval(std::chrono::milliseconds(0));
    freshLogger(MW_LOG_DEFAULT_OPTIONS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) MW_LoggerC::logf("busy", "src", t, MW_LOG_READER, "%d", i);
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 100; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            MW_LoggerC::call1("child", "src", i, MW_LOG_READER);
            const int ready = MW_Logger::get()->init();
            MW_LoggerC::call1("child", "src", i, MW_LOG_READER);
            _exit(ready == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended == 0) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    MW_Logger::setFolderLookInterval(std::chrono::seconds(1));
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
