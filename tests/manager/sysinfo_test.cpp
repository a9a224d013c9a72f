// The system report: its sections and links on given facts, and on this machine's
// own facts read independently (/etc/os-release through the shell, uname,
// dpkg-query). Outside text (configuration, browser versions, paths) stays text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTranslator>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os.h"
#include "sysinfo.h"
#include "testkit.h"

namespace {

const QString kTemplate = "{version}{system}{logs}{config}{screens}{browsers}{readers}";

// What paths' walk says of a folder: `err` at `step`, found there with `mode` and owner.
kelvanor::paths::Refusal refusal(int err, const std::string& step, mode_t mode = 0, uid_t uid = geteuid(),
                                 gid_t gid = getegid())
{
    kelvanor::paths::Refusal why;
    why.err = err;
    why.step = step;
    why.found = mode != 0;
    why.st.st_mode = mode;
    why.st.st_uid = uid;
    why.st.st_gid = gid;
    return why;
}

class FakeSysInfo : public SysInfo {
public:
    QString os = " Debian GNU/Linux 12 6.1.0\nArchitektura: x86_64";
    QString logs = "/home/u/.local/share/kelvanor/logs";
    kelvanor::paths::Refusal folder = refusal(ENOENT, "/home/u/.local/share/kelvanor/logs");  // not made yet
    QString conf;
    QMap<QString, QString> browsers;
    QStringList software;
    QList<Screen> screenList;

protected:
    QString osVersion() override { return os; }
    QString logsDir() override { return logs; }
    kelvanor::paths::Refusal logsFolder() override { return folder; }
    QString settingsPath() override { return "/home/u/.config/kelvanor"; }
    QString readersConf() override { return conf; }
    QMap<QString, QString> installedBrowsers() override { return browsers; }
    QStringList cardSoftware() override { return software; }
    QList<Screen> screens() override { return screenList; }
};

std::string build(FakeSysInfo& s, const QString& tmpl = kTemplate)
{
    return s.build("/opt/kelvanor/bin", tmpl).toStdString();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(SysInfoReport, NothingInstalledAndEmptyConfiguration)
{
    FakeSysInfo s;
    const std::string r = build(s);
    EXPECT_TRUE(contains(r, "Wersja aplikacji: 1.0.12.2306<br>Katalog: /opt/kelvanor/bin<br>System:  Debian"));
    EXPECT_TRUE(contains(r, "Przeglądarki: <br>BRAK")) << r;
    EXPECT_TRUE(contains(r, "Programy/sterowniki do obsługi kart: <br>BRAK")) << r;
    EXPECT_TRUE(contains(r, "Zawartość pliku konfiguracyjnego: <br>BRAK<br>")) << r;
    EXPECT_FALSE(contains(r, "clear_config")) << r;
    EXPECT_TRUE(contains(r, "Architektura: x86_64"));
    EXPECT_FALSE(contains(r, "\n"));
}

TEST(SysInfoReport, LogLinks)
{
    FakeSysInfo s;
    std::string r = build(s);
    EXPECT_TRUE(contains(r, "Zbieranie logów: nieaktywne&nbsp;&nbsp;<a href='create_folder'>[Aktywuj]</a>")) << r;
    EXPECT_FALSE(contains(r, "open_folder"));

    s.folder = {};
    r = build(s);
    EXPECT_TRUE(contains(r,
                         "Katalog z logami: /home/u/.local/share/kelvanor/logs&nbsp;&nbsp;"
                         "<a href='open_folder'>[Otwórz]</a><br>Zbieranie logów: aktywne<br>"))
        << r;
    EXPECT_FALSE(contains(r, "create_folder"));
}

// Logging is said to be on only where the card library writes (the logs folder as paths' walk
// takes it); off, with a folder on the way refused, the report says which step and why in its
// language, and offers no link: only a missing folder is one the activate link can make.
TEST(SysInfoReport, ARefusedLogsFolderIsToldWithItsStepAndWhy)
{
    int argc = 0;
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, nullptr);
    const std::string home = kelvanor::paths::homeDir();
    const struct {
        const char* what;
        kelvanor::paths::Refusal why;  // err 0: no home, no logs folder at all
        const char* polish;
        const char* english;
    } cases[] = {
        {"a step its group may write", refusal(EPERM, home + "/.local", S_IFDIR | 0775, geteuid(), 50),
         "w ~/.local może zapisywać grupa staff", "~/.local is writable by group staff"},
        {"a step open to all", refusal(EPERM, home + "/.local", S_IFDIR | 0777),
         "w ~/.local mogą zapisywać inni użytkownicy", "~/.local is writable by others"},
        {"another user's step", refusal(EPERM, home + "/.local/share/kelvanor", S_IFDIR | 0755, 65534),
         "~/.local/share/kelvanor należy do innego użytkownika (nobody)",
         "~/.local/share/kelvanor is another user's (nobody)"},
        {"a link", refusal(ELOOP, home + "/.local", S_IFLNK | 0777), "~/.local jest dowiązaniem", "~/.local is a link"},
        {"a file in a folder's place", refusal(ENOTDIR, home + "/.local/share", S_IFREG | 0600),
         "~/.local/share nie jest katalogiem", "~/.local/share is not a folder"},
        {"no home", {}, "brak katalogu domowego", "there is no home folder"},
    };
    QTranslator english;
    ASSERT_TRUE(english.load(MANAGER_EN_QM));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool noHome = c.why.err == 0;
        for (const bool en : {false, true}) {
            if (en) QCoreApplication::installTranslator(&english);
            FakeSysInfo s;
            if (noHome)
                s.logs.clear();
            else
                s.folder = c.why;
            const std::string r = build(s);
            const std::string state = en ? "Gathering logs: inactive (" : "Zbieranie logów: nieaktywne (";
            EXPECT_TRUE(contains(r, state + (en ? c.english : c.polish) + ")")) << r;
            EXPECT_FALSE(contains(r, "create_folder")) << r;
            EXPECT_FALSE(contains(r, "open_folder")) << r;
            if (!noHome) EXPECT_EQ(SysInfo::refusalText(c.why).toStdString(), en ? c.english : c.polish);
            if (en) QCoreApplication::removeTranslator(&english);
        }
        if (!noHome) EXPECT_EQ(kelvanor::paths::describe(c.why), c.english);
    }
}

TEST(SysInfoReport, ScreensBrowsersAndSoftware)
{
    FakeSysInfo s;
    s.screenList = {{1920, 1080, 96, 1}, {1280, 800, 144, 2.5}};
    s.browsers = {{"Firefox", "115.6.0esr-1"}, {"Chromium", "120.0"}};
    s.software = QStringList{"pcscd , Ver: 1.9.9-2", "libccid , Ver: 1.5.2-1"};
    const std::string r = build(s);
    EXPECT_TRUE(contains(r,
                         "Monitory:<br>1) 1920x1080 skala=1.33, gęstość pikseli=1<br>"
                         "2) 1280x800 skala=2, gęstość pikseli=2.5<br><br>Przeglądarki: "))
        << r;
    EXPECT_TRUE(contains(r, "Przeglądarki: <br>Chromium: 120.0<br>Firefox: 115.6.0esr-1<br><br>")) << r;
    EXPECT_TRUE(contains(r, "kart: <br>libccid , Ver: 1.5.2-1<br>pcscd , Ver: 1.9.9-2")) << r;
}

TEST(SysInfoReport, TemplateWithoutScreens)
{
    FakeSysInfo s;
    s.screenList = {{800, 600, 72, 1}};
    EXPECT_EQ(s.build("/d", "head {version} tail"), "head Wersja aplikacji: 1.0.12.2306<br> tail");
    EXPECT_FALSE(contains(build(s, "{version}{system}"), "Monitory"));
}

// Text read from the machine goes in as text: the report's links run actions.
TEST(SysInfoReport, OutsideTextIsEscaped)
{
    FakeSysInfo s;
    s.conf =
        QString::fromUtf8("[<b>x</b>]\nmaxApdu=<a href='clear_config'>y</a>\nBank \u202eredaeR\u202c 00 00$=^300\n");
    s.browsers = {{"Firefox", "<img src=x>"}};
    s.software = QStringList{"pcscd , Ver: <i>1</i>"};
    s.os = " Evil <a href='open_folder'>OS</a>\nArchitektura: x";
    const std::string r = build(s);
    EXPECT_TRUE(contains(r, "[&lt;b&gt;x&lt;/b&gt;]<br>maxApdu=&lt;a href=&#x27;clear_config&#x27;&gt;y&lt;/a&gt;") ||
                contains(r, "[&lt;b&gt;x&lt;/b&gt;]<br>maxApdu=&lt;a href='clear_config'&gt;y&lt;/a&gt;"))
        << r;
    // A reader's name in the configuration as the text it is.
    EXPECT_TRUE(contains(r, "<br>Bank [U+202E]redaeR[U+202C] 00 00$=^300")) << r;
    EXPECT_FALSE(contains(r, "\u202e")) << r;
    EXPECT_TRUE(contains(r, "Firefox: &lt;img src=x&gt;")) << r;
    EXPECT_TRUE(contains(r, "Ver: &lt;i&gt;1&lt;/i&gt;")) << r;
    EXPECT_FALSE(contains(r, "<b>"));
    EXPECT_FALSE(contains(r, "<img"));
    EXPECT_FALSE(contains(r, "<a href='open_folder'>OS"));
    // The one clear link is the report's own, after the label.
    EXPECT_TRUE(contains(r, "Zawartość pliku konfiguracyjnego: &nbsp;&nbsp;<a href='clear_config'>[Wyczyść]</a>"));
    size_t links = 0;
    for (size_t at = r.find("<a "); at != std::string::npos; at = r.find("<a ", at + 1)) ++links;
    EXPECT_EQ(links, 2u) << r;  // create_folder and clear_config
}

// The report in each language of the manager: every label from the translation the
// program ships, none of the other language's left over. The texts differ for the
// whole of the report, links and the platform's architecture label included.
TEST(SysInfoReport, InTheCurrentLanguage)
{
    int argc = 0;
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, nullptr);
    struct Case {
        bool english;
        std::vector<std::string> shown;  // logs not collected
        std::string collected;           // logs collected: the open link and the state
        std::string restart;             // the link offered once the logs folder is made
    };
    const Case cases[] = {
        {false,
         {"Wersja aplikacji: ", "Katalog: /opt", "Katalog z logami: ", "Zbieranie logów: nieaktywne", "[Aktywuj]",
          "Zawartość pliku konfiguracyjnego: <br>BRAK", "Monitory:<br>1) 800x600 skala=1, gęstość pikseli=1",
          "Przeglądarki: <br>BRAK", "Programy/sterowniki do obsługi kart: <br>BRAK", "<br>Architektura: x86_64"},
         "[Otwórz]</a><br>Zbieranie logów: aktywne", "Uruchom ponownie aplikację"},
        {true,
         {"Application version: ", "Folder: /opt", "Logs folder: ", "Gathering logs: inactive", "[Activate]",
          "Configuration file contents: <br>NONE", "Screens:<br>1) 800x600 scale=1, pixel density=1",
          "Browsers: <br>NONE", "Card software/drivers: <br>NONE", "<br>Architecture: x86_64"},
         "[Open]</a><br>Gathering logs: active", "Restart application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english ? "en" : "pl");
        QTranslator translator;
        if (c.english) {
            ASSERT_TRUE(translator.load(MANAGER_EN_QM));
            QCoreApplication::installTranslator(&translator);
        }
        FakeSysInfo s;
        s.screenList = {{800, 600, 72, 1}};
        const std::string r = build(s);
        for (const Case& other : cases)
            for (const std::string& text : other.shown) EXPECT_EQ(contains(r, text), &other == &c) << text << "\n" << r;
        s.folder = {};
        const std::string collected = build(s);
        EXPECT_TRUE(contains(collected, c.collected)) << collected;
        EXPECT_EQ(SysInfo::tr("Uruchom ponownie aplikację").toStdString(), c.restart);
        QCoreApplication::removeTranslator(&translator);
    }
}

std::string shell(const std::string& command)
{
    std::string out;
    EXPECT_EQ(testkit::run(command, &out), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The real platform: the system line from /etc/os-release and uname, the card
// software from dpkg-query, the configuration file of a private root.
TEST(SysInfoReport, ThisMachine)
{
    const std::string root = testkit::useFreshRoot("kelvanor-sysinfo");
    QDir().mkpath(OsLinux::readersConfPath().section('/', 0, -2));
    QFile conf(OsLinux::readersConfPath());
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("Virtual PCD 00 00=255\n");
    conf.close();

    SysInfo s;
    const std::string r = s.build("", "{system}{config}{readers}").toStdString();
    const std::string os = shell(". /etc/os-release && echo \"$NAME $VERSION_ID\"");
    const std::string kernel = shell("uname -r");
    const std::string arch = shell("uname -m");
    EXPECT_TRUE(contains(r, "System:  " + os + " " + kernel + "<br>Architektura: " + arch)) << r;
    EXPECT_TRUE(contains(r, "Katalog: " + QDir(OsLinux::settingsPath()).absolutePath().toStdString())) << r;
    EXPECT_TRUE(contains(r,
                         "Zawartość pliku konfiguracyjnego: &nbsp;&nbsp;<a href='clear_config'>[Wyczyść]</a>"
                         "<br>Virtual PCD 00 00=255"))
        << r;
    for (const char* package : {"pcscd", "libccid", "opensc"}) {
        SCOPED_TRACE(package);
        std::string version;
        if (testkit::run(std::string("dpkg-query -W -f='${db:Status-Abbrev}|${Version}' ") + package + " 2>/dev/null",
                         &version) != 0 ||
            version.rfind("ii", 0) != 0)
            continue;  // not installed here
        version = version.substr(version.find('|') + 1);
        EXPECT_TRUE(contains(r, std::string(package) + " , Ver: " + version)) << r;
    }

    // Logging's state from the walk itself: on once the folder is made, and off with the step
    // and why once a folder above it is open to all.
    ASSERT_EQ(kelvanor::paths::makeLogsDir(), 0);
    EXPECT_TRUE(contains(SysInfo().build("", "{logs}").toStdString(), "[Otwórz]</a><br>Zbieranie logów: aktywne"));
    ASSERT_EQ(chmod((root + "/.local").c_str(), 0777), 0);
    const std::string off = SysInfo().build("", "{logs}").toStdString();
    EXPECT_TRUE(contains(off, "Zbieranie logów: nieaktywne (w ~/.local mogą zapisywać inni użytkownicy)")) << off;
    EXPECT_FALSE(contains(off, "<a ")) << off;
    ASSERT_EQ(chmod((root + "/.local").c_str(), 0700), 0);
}

}  // namespace
