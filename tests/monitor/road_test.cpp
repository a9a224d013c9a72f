// The whole road of a card insertion as a user runs it: Xvfb with a system tray
// (trayer), a session bus with a Secret Service, the rig's pcscd with vpcd, and the
// built programs installed side by side in a folder of their own. The test starts only
// the monitor; the monitor starts the token host and the CAN application. The test
// plays the manager (it owns "kelvanor_manager" and records the readers status) and the
// user (the CAN is typed into the CAN window with xdotool).
//
// A contactless card (KELVANOR_TOVU_CL): inserted -> the reader's state cleared and
// "Wykryto nową kartę" -> the CAN application with "-m requestFromMonitor" shows its
// window -> the CAN typed -> "propagationFin" SUCCESS_1 -> the card marked read and
// "Odczytano 1 certyfikat" -> the token host lists the certificate -> pkcs11-tool in a
// process of its own signs with the card without being given the CAN (the module takes
// the verified CAN from the monitor's store) -> removed: the store entries go and the
// icon goes idle. A contact card (KELVANOR_TOVU, CAN on the card) takes the same road
// without the CAN window.
#include <gtest/gtest.h>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "../can/card_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "app_messages.h"
#include "common.h"
#include "ipc_objc.h"
#include "notify/notify.h"
#include "peer.h"
#include "testkit.h"

namespace {

using namespace ctkexttest;
using namespace std::chrono_literals;
using namespace appmsg;

template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit)
{
    // The check that succeeded is the answer: asked once more, a condition that holds
    // for a moment (a window shown while the program sets itself up) and keeps what it
    // found (the window's id) could be asked away again.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        QTest::qWait(50);
    }
}

std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

std::string logsDir()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data ? data : "/tmp") + "/kelvanor/logs";
}

std::string logOf(const char* name)
{
    std::ifstream in(logsDir() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string monitorLog()
{
    return logOf("kelvanor_monitor.log");
}

bool logHas(const std::string& line)
{
    return monitorLog().find(line) != std::string::npos;
}

using testkit::processesOf;

bool busNameOwned(const char* channel)
{
    return testkit::run(std::string("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                    "org.freedesktop.DBus.NameHasOwner string:org.kelvanor.Channel.") +
                        channel + " | grep -q 'boolean true'") == 0;
}

std::string listing()
{
    std::string out;
    testkit::run(std::string(KELVANOR_CTK_EXE) + " --list", &out);
    return out;
}

// pkcs11-tool with the suite's module, the sanitizer runtime preloaded when the module has it.
int pkcs11Tool(const std::string& args, std::string* out)
{
    std::string preload;
    if (const char* p = std::getenv("KELVANOR_PRELOAD"); p && *p)
        preload = std::string("LD_PRELOAD=") + p + " ASAN_OPTIONS=detect_leaks=0 ";
    return testkit::run(preload + "pkcs11-tool --module " + quote(KELVANOR_PKCS11_MODULE) + " " + args + " 2>&1", out);
}

// The manager's part: it owns its channel, records the readers status the monitor sends
// and asks the monitor's store whether a reader holds a verified CAN.
class FakeManager : public QObject {
    Q_OBJECT
public:
    FakeManager()
    {
        ipc.setName(QByteArray(kChannelManager));
        connect(&ipc, &IpcBase::received, this, &FakeManager::take);
    }
    bool start() { return ipc.start(); }
    QByteArray readers() const { return lastReaders; }
    int existCanVerified(const std::string& reader)
    {
        answer = -1;
        ipc.sendReceive("Monitor", IpcMsg{{kExistCanVerified, QByteArray::fromStdString(reader)}}, this,
                        SLOT(answered(IpcMsg)), 10000);
        spin([&] { return answer >= 0; }, 15s);
        return answer;
    }

public slots:
    void take(IpcMsg m)
    {
        if (m.to() != ipc.name()) return;
        if (m.contains(kReaders)) lastReaders = m.value(kReaders);
    }
    void answered(IpcMsg m) { answer = m.contains(kExistCanVerifiedRes) ? m.value(kExistCanVerifiedRes).toInt() : 9; }

private:
    Ipc ipc;
    QByteArray lastReaders;
    int answer = -1;
};

// The programs the monitor started from the stage (the token host outlives a session
// bus that goes away) end with the test, whatever its outcome (one a test held stopped
// too).
struct StageReaper {
    std::string dir;
    ~StageReaper()
    {
        for (const char* program : {"/kelvanor-can", "/kelvanor-ctkapp", "/kelvanor-monitor"})
            for (const auto& p : processesOf(dir + program)) {
                kill(pid_t(std::stol(p.front())), SIGTERM);
                kill(pid_t(std::stol(p.front())), SIGCONT);
            }
    }
};

std::string stage()
{
    const std::string dir = KELVANOR_ROAD_STAGE;
    const std::string files =
        quote(KELVANOR_MONITOR_EXE) + " " + quote(KELVANOR_CAN_EXE) + " " + quote(KELVANOR_CTKAPP_EXE);
    EXPECT_EQ(
        testkit::run("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir) + " && cp " + files + " " + quote(dir)), 0);
    return dir;
}

// Signs with the card's key in a process of its own and checks the signature with
// OpenSSL against the provisioned public key.
void signsWithoutTheCan(const std::string& pin, const Provisioned& key, const std::string& dir)
{
    const std::string data = dir + "/data.bin", sig = dir + "/sig.der", pub = dir + "/pub.der";
    {
        std::ofstream(data) << "signed on the road";
        std::ofstream p(pub, std::ios::binary);
        p.write(reinterpret_cast<const char*>(key.publicKey.data()), std::streamsize(key.publicKey.size()));
    }
    std::string out;
    const std::string id = testkit::toHex(key.id, false);
    ASSERT_EQ(pkcs11Tool("--login --pin " + pin + " --sign --id " + id +
                             " --mechanism ECDSA-SHA256 --signature-format openssl --input-file " + data +
                             " --output-file " + sig,
                         &out),
              0)
        << out;
    std::string verified;
    EXPECT_EQ(
        testkit::run("openssl dgst -sha256 -keyform DER -verify " + pub + " -signature " + sig + " " + data, &verified),
        0)
        << verified;
}

// The visible window of the CAN application with the given process id (empty: none
// within the time), and the CAN typed into it as a user does, with Return.
void typeIntoCanWindow(const std::string& pid, const std::string& can)
{
    std::string window;
    ASSERT_TRUE(spin(
        [&] {
            // Only a window id: xdotool's complaints about a window that went meanwhile
            // come on the same output.
            return testkit::run("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | head -1", &window) == 0 &&
                   !window.empty() && window.find_first_not_of("0123456789\n") == std::string::npos;
        },
        60s))
        << logOf("kelvanor_can.log") << [] {
               std::string all;
               testkit::run(
                   "for w in $(xdotool search --name .); do echo $w $(xdotool getwindowname $w) "
                   "$(xdotool getwindowpid $w 2>/dev/null); done",
                   &all);
               return all;
           }();
    window.erase(window.find_last_not_of("\n") + 1);
    std::string typed;
    ASSERT_EQ(testkit::run("xdotool windowfocus --sync " + window + " && xdotool type --delay 60 " + can +
                               " && sleep 0.3 && xdotool key Return",
                           &typed),
              0)
        << typed;
}

// How many read results of the card the monitor took. Its balloons are not counted: a
// balloon replaced by a later one within the same period is never shown.
int readsOn(const std::string& reader)
{
    std::istringstream log(monitorLog());
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("propagationFin:SUCCESS_") != std::string::npos &&
            line.find("rid:" + reader + ",") != std::string::npos)
            ++n;
    return n;
}

bool readOn(const std::string& reader)
{
    return readsOn(reader) > 0;
}

int countIn(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int countInMonitorLog(const std::string& text)
{
    return countIn(monitorLog(), text);
}

// What the system says of each listed process (for a failure's message): its status
// lines that tell what it is and who made it, and its command line.
std::string processReport(const std::vector<std::vector<std::string>>& processes)
{
    std::string out;
    for (const auto& p : processes) {
        out += "process " + p.front() + ":";
        std::ifstream status("/proc/" + p.front() + "/status");
        for (std::string line; std::getline(status, line);) {
            for (const char* field : {"State:", "PPid:", "TracerPid:", "Threads:"})
                if (line.rfind(field, 0) == 0) out += " " + line;
        }
        for (size_t i = 1; i < p.size(); ++i) out += " " + p[i];
        out += "\n";
    }
    return out;
}

// The contact card (KELVANOR_TOVU) in the rig's second reader, with a key of its own in
// its "(PIN Auth)" container; left in the reader.
struct ContactCard {
    std::string reader = rig::readerForPort(vcard::kFirstVpcdPort + 1);
    vcard::VpcdCardProcess card{{"KELVANOR_TOVU", uint16_t(vcard::kFirstVpcdPort + 1), {"zarn"}, {}, {}}};
    Provisioned key;
    zarntest::TempDir dir;

    void start(const cantest::CardRig& rig)
    {
        card.start();
        ASSERT_TRUE(card.waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(reader, true, 20s));
        MW_Factory::getReadersList(false, true);
        provisionOn(reader, "(PIN Auth)", rig.config.pinAuth, {0x4B, 0x02}, "Contact key", rig.config.can, dir.path,
                    key);
    }
};

// A road's stage: the programs copied side by side (and ended with the test), the logs
// folder, the manager's stand-in and the monitor started from the stage, its tray up.
struct Road {
    std::string dir = stage();
    StageReaper reaper{dir};
    FakeManager manager;
    std::string home;
    std::unique_ptr<Child> monitor;

    explicit Road(const char* homeName) : home(testkit::freshDir(homeName)) {}
    ~Road() { testkit::run("rm -rf " + quote(home)); }
    void start()
    {
        ASSERT_EQ(testkit::run("mkdir -p " + quote(logsDir())), 0);
        ASSERT_TRUE(manager.start());
        monitor = std::make_unique<Child>(
            std::vector<std::string>{dir + "/kelvanor-monitor"},
            std::vector<std::string>{std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES},
            home + "/monitor.txt");
        ASSERT_TRUE(spin([] { return logHas("Tray is ready"); }, 30s)) << monitorLog();
    }
};

TEST(MonitorRoad, CardsAreReadAsTheMonitorRunsTheSuite)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    const std::string& reader = rig.reader;
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(reader, false, 20s));
    // The contact card in the next reader, provisioned the same way and taken out again.
    ContactCard contactCard;
    contactCard.start(rig);
    if (HasFatalFailure()) return;
    const std::string& contactReader = contactCard.reader;
    vcard::VpcdCardProcess& contact = contactCard.card;
    const Provisioned& contactKey = contactCard.key;
    ASSERT_TRUE(contact.remove());
    ASSERT_TRUE(rig::waitForCard(contactReader, false, 20s));

    Road road("kelvanor-monitor-road");
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    const std::string& home = road.home;
    FakeManager& manager = road.manager;
    ASSERT_TRUE(spin([] { return busNameOwned(kChannelCache); }, 30s)) << monitorLog();
    EXPECT_TRUE(spin([] { return busNameOwned(kChannelCtk); }, 30s)) << "the monitor starts the token host";
    EXPECT_FALSE(processesOf(dir + "/kelvanor-ctkapp").empty());

    // The contactless card.
    ASSERT_TRUE(rig.card->insert());
    ASSERT_TRUE(spin([&] { return logHas("Show message: Wykryto nową kartę"); }, 30s)) << monitorLog();
    EXPECT_TRUE(logHas("Clearing certs for reader: " + reader));
    // Taken from the look that saw it: it may have ended by the next.
    std::vector<std::vector<std::string>> cans;
    ASSERT_TRUE(spin([&] { return !(cans = processesOf(dir + "/kelvanor-can")).empty(); }, 30s)) << monitorLog();
    const std::vector<std::string> canArgs = cans.front();
    EXPECT_EQ(std::vector<std::string>(canArgs.begin() + 2, canArgs.end()),
              (std::vector<std::string>{"-m", "requestFromMonitor"}));
    EXPECT_TRUE(spin([&] { return manager.readers().toStdString() == kNoCardWithSecureConnection; }, 10s))
        << manager.readers().toStdString();

    // The CAN window, and the CAN typed into it.
    typeIntoCanWindow(canArgs.front(), rig.config.can);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(spin([] { return logHas("Show message: Odczytano 1 certyfikat"); }, 180s)) << monitorLog();
    EXPECT_TRUE(logHas("SUCCESS_1"));
    EXPECT_TRUE(logHas("Tray icon: card read"));
    ASSERT_TRUE(spin([&] { return manager.readers().toStdString() == "KELVANOR_TOVU_CL:" + reader + "||"; }, 10s))
        << manager.readers().toStdString();
    const std::string published = listing();
    EXPECT_NE(published.find("token \"" + reader + "\""), std::string::npos) << published;
    EXPECT_NE(published.find(rig.key.certLabel), std::string::npos) << published;
    EXPECT_EQ(manager.existCanVerified(reader), 1) << "the verified CAN is in the store";

    // Another process signs with the card; nobody gives it the CAN.
    signsWithoutTheCan(rig.config.pinAuth, rig.key, home);

    // Taken out: the store forgets the reader, the icon goes idle.
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(spin([] { return logHas("Show message: Karta została wyjęta"); }, 30s)) << monitorLog();
    ASSERT_TRUE(spin([&] { return manager.readers().toStdString() == kNoCard; }, 10s))
        << manager.readers().toStdString();
    EXPECT_EQ(manager.existCanVerified(reader), 0);
    EXPECT_TRUE(logHas("Tray icon: idle"));
    ASSERT_TRUE(spin([&] { return processesOf(dir + "/kelvanor-can").empty(); }, 30s))
        << "the CAN application closes after its success";

    // The contact card: the same road, with no CAN window (the CAN is on the card).
    ASSERT_TRUE(contact.insert());
    ASSERT_TRUE(spin([&] { return logHas("Clearing certs for reader: " + contactReader); }, 30s)) << monitorLog();
    ASSERT_TRUE(spin([&] { return readOn(contactReader); }, 60s)) << monitorLog() << logOf("kelvanor_can.log") << [] {
        std::string all;
        testkit::run("rm -rf /tmp/tray-road-logs; cp -r " + quote(logsDir()) + " /tmp/tray-road-logs", &all);
        return all;
    }();
    EXPECT_NE(logOf("kelvanor_can.log").find("_guiRequired false"), std::string::npos) << logOf("kelvanor_can.log");
    EXPECT_EQ(logOf("kelvanor_can.log").find("_guiRequired true"), std::string::npos) << "no CAN window";
    EXPECT_TRUE(spin([&] { return manager.readers().toStdString() == "KELVANOR_TOVU:" + contactReader + "||"; }, 10s))
        << manager.readers().toStdString();
    EXPECT_NE(listing().find(contactKey.certLabel), std::string::npos);
    signsWithoutTheCan(rig.config.pinAuth, contactKey, home);
    ASSERT_TRUE(contact.remove());
    ASSERT_TRUE(spin([&] { return manager.readers().toStdString() == kNoCard; }, 10s))
        << manager.readers().toStdString();
    contact.stop();

    // Quitting (the session's end): the monitor ends cleanly and tells the applications.
    EXPECT_EQ(road.monitor->stop(), 0);
    EXPECT_TRUE(logHas("signal received: quit"));
}

// Both cards in their readers when the monitor starts: it reports them at once, and
// each gets its turn of the CAN application: the contact card read without a window,
// the contactless one through the CAN window.
TEST(MonitorRoad, BothCardsPresentAtTheStartAreRead)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    ContactCard contact;
    contact.start(rig);
    if (HasFatalFailure()) return;
    // Both taken out after their provisioning and put back, as cards a user leaves in
    // the readers: fresh, with no channel of the test's open on them.
    for (vcard::VpcdCardProcess* card : {rig.card.get(), &contact.card}) {
        ASSERT_TRUE(card->remove());
        ASSERT_TRUE(card->insert());
    }
    ASSERT_TRUE(rig::waitForCard(rig.reader, true, 20s));
    ASSERT_TRUE(rig::waitForCard(contact.reader, true, 20s));

    Road road("kelvanor-monitor-road2");
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    FakeManager& manager = road.manager;
    ASSERT_TRUE(spin(
        [&] {
            return logHas("Clearing certs for reader: " + rig.reader) &&
                   logHas("Clearing certs for reader: " + contact.reader);
        },
        30s))
        << monitorLog();

    // The CAN window comes for the contactless card, whichever card the CAN application
    // is given first; no second CAN application runs beside the first. A run for the
    // contact card shows its progress window, not the CAN form: the window looked for is
    // that of a run which wants the CAN.
    std::string pid, crowded;
    ASSERT_TRUE(spin(
        [&] {
            const auto running = processesOf(dir + "/kelvanor-can");
            if (running.size() > 1 && crowded.empty()) crowded = processReport(running);
            if (running.empty() || logOf("kelvanor_can.log").find("_guiRequired true") == std::string::npos)
                return false;
            std::string win;
            if (testkit::run("xdotool search --onlyvisible --pid " + running.front().front() + " | head -1", &win) !=
                    0 ||
                win.empty())
                return false;
            pid = running.front().front();
            return true;
        },
        180s))
        << monitorLog() << logOf("kelvanor_can.log");
    EXPECT_EQ(crowded, "") << "one CAN application at a time\n" << monitorLog();
    EXPECT_NE(logOf("kelvanor_can.log").find("_guiRequired true"), std::string::npos) << logOf("kelvanor_can.log");
    typeIntoCanWindow(pid, rig.config.can);
    if (HasFatalFailure()) return;

    const std::string both = "KELVANOR_TOVU_CL:" + rig.reader + "||KELVANOR_TOVU:" + contact.reader + "||";
    ASSERT_TRUE(spin([&] { return manager.readers().toStdString() == both; }, 180s))
        << manager.readers().toStdString() << monitorLog() << logOf("kelvanor_can.log");
    EXPECT_TRUE(readOn(rig.reader) && readOn(contact.reader)) << monitorLog();
    EXPECT_EQ(manager.existCanVerified(rig.reader), 1) << monitorLog();
    const std::string published = listing();
    EXPECT_NE(published.find(rig.key.certLabel), std::string::npos) << published;
    EXPECT_NE(published.find(contact.key.certLabel), std::string::npos) << published;
    EXPECT_TRUE(spin([&] { return processesOf(dir + "/kelvanor-can").empty(); }, 30s))
        << "the CAN application closes after the last card";

    ASSERT_TRUE(contact.card.remove());
    contact.card.stop();
    EXPECT_EQ(road.monitor->stop(), 0);
}

// The card read, and taken out and put back while the CAN application closes after its
// success (the application is held stopped meanwhile, so the close comes after the card
// is back whatever the machine's pace): the card is new to the CAN application, which
// the monitor starts again for it once the closing one has ended, and it is read again.
TEST(MonitorRoad, ACardPutBackWhileTheCanApplicationClosesIsReadAgain)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    const std::string& reader = rig.reader;
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(reader, false, 20s));
    Road road("kelvanor-monitor-road3");
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    FakeManager& manager = road.manager;

    ASSERT_TRUE(rig.card->insert());
    std::vector<std::vector<std::string>> cans;
    ASSERT_TRUE(spin([&] { return !(cans = processesOf(dir + "/kelvanor-can")).empty(); }, 30s)) << monitorLog();
    const std::string first = cans.front().front();
    typeIntoCanWindow(first, rig.config.can);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(spin([&] { return readOn(reader); }, 180s)) << monitorLog();
    ASSERT_EQ(kill(pid_t(std::stol(first)), SIGSTOP), 0);
    ASSERT_EQ(countInMonitorLog("Application Can closed"), 0) << "held before its close";

    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(reader, false, 20s));
    ASSERT_TRUE(rig.card->insert());
    ASSERT_TRUE(spin([] { return countInMonitorLog("Card inserted:") == 2; }, 30s)) << monitorLog();
    ASSERT_EQ(kill(pid_t(std::stol(first)), SIGCONT), 0);

    // The closing one ends; a second one shows its window for the card put back.
    std::string second, crowded;
    ASSERT_TRUE(spin(
        [&] {
            const auto running = processesOf(dir + "/kelvanor-can");
            if (running.size() > 1 && crowded.empty()) crowded = processReport(running);
            if (running.empty() || running.front().front() == first) return false;
            second = running.front().front();
            return true;
        },
        60s))
        << monitorLog() << logOf("kelvanor_can.log");
    EXPECT_EQ(crowded, "") << "one CAN application at a time\n" << monitorLog();
    typeIntoCanWindow(second, rig.config.can);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(spin([&] { return readsOn(reader) == 2; }, 180s)) << monitorLog();
    EXPECT_TRUE(spin([&] { return manager.readers().toStdString() == "KELVANOR_TOVU_CL:" + reader + "||"; }, 10s))
        << manager.readers().toStdString();
    EXPECT_TRUE(spin([&] { return processesOf(dir + "/kelvanor-can").empty(); }, 30s))
        << "the CAN application closes after its success";
    EXPECT_EQ(road.monitor->stop(), 0);
}

// ---------------------------------------------------------------- ends that always come

// A process of the user that is no program of the suite, holding the bus names of suite
// channels and writing down every message posted to them.
struct NameHolder {
    std::string record, out;
    std::unique_ptr<Child> child;

    NameHolder(const std::string& dir, const std::vector<std::string>& channels)
        : record(dir + "/held.txt"), out(dir + "/holder.txt")
    {
        std::vector<std::string> argv{KELVANOR_NAME_HOLDER, "--record", record};
        argv.insert(argv.end(), channels.begin(), channels.end());
        child = std::make_unique<Child>(argv, std::vector<std::string>{}, out);
    }
    bool ready()
    {
        return spin([&] { return fileText(out).find("ready") != std::string::npos; }, 20s);
    }
    std::string received() const { return fileText(record); }
    static std::string fileText(const std::string& path)
    {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

bool hasVisibleWindow(const std::string& pid)
{
    std::string win;
    return testkit::run("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | head -1", &win) == 0 &&
           !win.empty();
}

// The CAN application running from the stage now (empty: none), one at a time.
std::string canProcess(const std::string& dir)
{
    const auto running = processesOf(dir + "/kelvanor-can");
    EXPECT_LE(running.size(), 1u) << "one CAN application at a time\n" << processReport(running) << monitorLog();
    return running.empty() ? std::string() : running.front().front();
}

// The rig's contactless card provisioned and taken out again, for a test that puts it in.
void startTakenOut(cantest::CardRig& rig)
{
    rig.start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(rig.reader, false, 20s));
}

// Both the rig's contactless card and the contact card provisioned and taken out again.
void startBothTakenOut(cantest::CardRig& rig, ContactCard& contact)
{
    startTakenOut(rig);
    if (::testing::Test::HasFatalFailure()) return;
    contact.start(rig);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(contact.card.remove());
    ASSERT_TRUE(rig::waitForCard(contact.reader, false, 20s));
}

// A second contactless card (no key on it) in the rig's third reader.
struct SecondContactless {
    std::string reader = rig::readerForPort(vcard::kFirstVpcdPort + 2);
    vcard::VpcdCardProcess card{{"KELVANOR_TOVU_CL", uint16_t(vcard::kFirstVpcdPort + 2), {"zarn"}, {}, {}}};

    void start()
    {
        ASSERT_TRUE(rig::waitForEmptyReader(reader));
        card.start();
        ASSERT_TRUE(card.waitForPowerUp(20s));
        ASSERT_TRUE(card.remove());
        ASSERT_TRUE(rig::waitForCard(reader, false, 20s));
    }
    ~SecondContactless() { card.stop(); }
};

// The CAN application ends without its close message (killed, or ended by a signal it
// does not handle) while a second card waits in the queue: the monitor sees the process
// end, ends the propagation it had marked running, and starts the CAN application again
// for the queued card, whose CAN window comes and whose card is read.
TEST(MonitorRoadEnds, AQueuedCardGetsItsCanWindowWhenTheCanApplicationIsKilled)
{
    struct Case {
        const char* name;
        int signal;
        bool duringPropagation;  // killed while it waits for the (stopped) token host
    };
    for (const Case& c :
         {Case{"SIGKILL at the CAN window", SIGKILL, false}, Case{"SIGTERM during the propagation", SIGTERM, true}}) {
        SCOPED_TRACE(c.name);
        cantest::CardRig rig;
        startTakenOut(rig);
        if (HasFatalFailure()) return;
        SecondContactless second;
        second.start();
        if (HasFatalFailure()) return;
        Road road("kelvanor-monitor-road-kill");
        road.start();
        if (HasFatalFailure()) return;
        const std::string& dir = road.dir;
        ASSERT_TRUE(spin([] { return busNameOwned(kChannelCtk); }, 30s)) << monitorLog();

        // The first card's CAN window, then the second card, which the application is
        // told about (the window turns to it): the first waits in the queue.
        ASSERT_TRUE(rig.card->insert());
        std::string first;
        ASSERT_TRUE(spin([&] { return !(first = canProcess(dir)).empty() && hasVisibleWindow(first); }, 60s))
            << monitorLog();
        ASSERT_TRUE(second.card.insert());
        ASSERT_TRUE(spin([] { return countInMonitorLog("Card inserted:") == 2; }, 30s)) << monitorLog();
        ASSERT_TRUE(spin(
            [&] { return logOf("kelvanor_can.log").find("current reader: " + second.reader) != std::string::npos; },
            30s))
            << logOf("kelvanor_can.log");
        std::vector<std::string> host;
        if (c.duringPropagation) {
            // The token host held stopped: the CAN application waits for it after the CAN.
            const auto hosts = processesOf(dir + "/kelvanor-ctkapp");
            ASSERT_EQ(hosts.size(), 1u);
            host = hosts.front();
            ASSERT_EQ(kill(pid_t(std::stol(host.front())), SIGSTOP), 0);
            typeIntoCanWindow(first, rig.config.can);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(spin([] { return logHas("Start animation"); }, 30s)) << monitorLog();
        }
        const int stops = countInMonitorLog("Stop animation");
        ASSERT_EQ(kill(pid_t(std::stol(first)), c.signal), 0);
        if (!host.empty()) ASSERT_EQ(kill(pid_t(std::stol(host.front())), SIGCONT), 0);

        // A new CAN application, with its window, for the first card.
        std::string next;
        ASSERT_TRUE(spin(
            [&] {
                next = canProcess(dir);
                return !next.empty() && next != first && hasVisibleWindow(next);
            },
            60s))
            << monitorLog();
        if (c.duringPropagation)
            EXPECT_GT(countInMonitorLog("Stop animation"), stops) << "the propagation marked running ends";
        typeIntoCanWindow(next, rig.config.can);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(spin([&] { return readOn(rig.reader); }, 180s)) << monitorLog() << logOf("kelvanor_can.log");
        EXPECT_FALSE(readOn(second.reader)) << "the card the killed application was on is not read";
        EXPECT_TRUE(spin([&] { return canProcess(dir).empty(); }, 30s)) << "it closes after its success";
        EXPECT_EQ(road.monitor->stop(), 0);
    }
}

// A program outside the suite holds the token host's bus name before the monitor starts:
// the monitor starts no host and says so where it stays (the tray's notice) and in a
// balloon each time a card needs the host; the CAN application gives up at once on its
// window with the reason, for the contact card and the contactless one alike (no "put
// the card on again"); the holder is sent nothing.
TEST(MonitorRoadEnds, ATokenHostNameHeldOutsideTheSuiteIsToldAndNoCardWaits)
{
    cantest::CardRig rig;
    ContactCard contact;
    startBothTakenOut(rig, contact);
    if (HasFatalFailure()) return;

    Road road("kelvanor-monitor-road-ctk");
    NameHolder holder(road.home, {kChannelCtk});
    ASSERT_TRUE(holder.ready()) << NameHolder::fileText(holder.out);
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    ASSERT_TRUE(spin([] { return logHas("token host not started"); }, 30s)) << monitorLog();
    EXPECT_TRUE(spin([] { return logHas("Tray notice: Inny program zajął nazwę hosta tokenów"); }, 10s))
        << monitorLog();

    struct Card {
        const char* name;
        vcard::VpcdCardProcess* card;
        std::string reader;
    };
    int told = 0;
    for (const Card& c : {Card{"the contact card", &contact.card, contact.reader},
                          Card{"the contactless card", rig.card.get(), rig.reader}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.card->insert());
        ++told;
        std::string pid;
        ASSERT_TRUE(spin(
            [&] {
                pid = canProcess(dir);
                return !pid.empty() && hasVisibleWindow(pid) &&
                       logOf("kelvanor_can.log").find("the token host's name is held") != std::string::npos;
            },
            60s))
            << monitorLog() << logOf("kelvanor_can.log");
        EXPECT_TRUE(spin([&] { return countInMonitorLog("Show message: Host tokenów niedostępny") >= told; }, 20s))
            << monitorLog();
        ASSERT_TRUE(c.card->remove());
        ASSERT_TRUE(spin([&] { return canProcess(dir).empty(); }, 30s)) << "the window closes with the card";
    }
    EXPECT_FALSE(logHas("Show message: Plugin CrtyptoTokenKit nie odpowiada")) << monitorLog();
    EXPECT_FALSE(logHas("Show message: Trwa oczekiwanie")) << monitorLog();
    EXPECT_EQ(holder.received(), "") << "nothing is sent to a program outside the suite";
    EXPECT_EQ(road.monitor->stop(), 0);
    EXPECT_EQ(holder.received(), "");
}

// dbus-monitor on the test's session bus from before the suite starts: every message on
// the bus, whoever sends it and to whomever.
struct BusCapture {
    std::string file;
    std::unique_ptr<Child> child;

    explicit BusCapture(const std::string& dir) : file(dir + "/bus.txt")
    {
        child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-monitor", "--session"},
                                        std::vector<std::string>{}, file);
    }
    // Its first message (its own NameAcquired) says it captures.
    bool listening()
    {
        return spin([&] { return NameHolder::fileText(file).find("NameAcquired") != std::string::npos; }, 20s);
    }
    // Everything posted before this call is in the file once it returns true: a marker
    // notification of the test's own, which the bus hands on after them.
    bool caughtUp()
    {
        const std::string marker = "capture-end-" + std::to_string(getpid());
        if (!kelvanor::notify::post("kelvanor_test_capture", marker)) return false;
        return spin([&] { return NameHolder::fileText(file).find(marker) != std::string::npos; }, 20s);
    }
    // Each message captured, in order: its header line and its first argument.
    template <typename Take>
    void forEach(Take take) const
    {
        std::istringstream lines(NameHolder::fileText(file));
        std::string header, first;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] != ' ') {
                if (!header.empty()) take(header, first);
                header = line;
                first.clear();
            } else if (first.empty()) {
                first = line.substr(std::min(line.find_first_not_of(' '), line.size()));
            }
        }
        if (!header.empty()) take(header, first);
    }
    static std::string field(const std::string& header, const std::string& name)
    {
        const size_t at = header.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 2;
        return header.substr(from, header.find_first_of(" ;", from) - from);
    }
    // The messages that reached `holder` from any connection but its own and the bus
    // daemon's: addressed to its unique name or to the bus name of one of `channels`, and
    // the notifications posted under one of `channels` (each observer of the name gets
    // them). Each is its header line and its first argument.
    std::vector<std::string> sentTo(const std::string& holder, const std::vector<std::string>& channels) const
    {
        std::vector<std::string> out;
        forEach([&](const std::string& header, const std::string& first) {
            const std::string sender = field(header, "sender"), to = field(header, "destination");
            if (sender == holder || sender == "org.freedesktop.DBus") return;
            bool reached = to == holder;
            for (const std::string& c : channels)
                reached = reached || to == kelvanor::notify::ownerBusName(c) ||
                          (field(header, "member") == "Notification" && first == "string \"" + c + "\"");
            if (reached) out.push_back(header + "\n" + first);
        });
        return out;
    }
    // How many times the bus said that a well-known name changed hands (each claim and
    // each release, an owner's end included).
    int ownerChanges(const std::string& busName) const
    {
        int n = 0;
        forEach([&](const std::string& header, const std::string& first) {
            if (field(header, "member") == "NameOwnerChanged" && first == "string \"" + busName + "\"") ++n;
        });
        return n;
    }
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The lines of one token host in the programs' card library log (the tests before wrote
// there too), found by the header's form of its process id.
std::string hostLog(const std::string& pid)
{
    char header[32];
    std::snprintf(header, sizeof header, "[pid: %4d]", std::stoi(pid));
    std::istringstream log(logOf("spdlog.log"));
    std::string out;
    for (std::string line; std::getline(log, line);)
        if (line.find(header) != std::string::npos) out += line + "\n";
    return out;
}

// A program outside the suite holds the CAN application's bus name: the monitor tells the
// user (the tray's notice from its start, a balloon for each card), starts no CAN
// application that could hear nothing, and no process of the suite sends the holder
// anything while a card of each model goes in and out: no reader, no "canRequired", no
// "startPropagation" from the monitor, no "canProgress" from the token host as it reads
// the cards that need no CAN from the user. The holder writes down what it gets, and
// dbus-monitor sees every message on the bus.
TEST(MonitorRoadEnds, ACanApplicationNameHeldOutsideTheSuiteIsToldAndSentNothing)
{
    struct Model {
        const char* name;
        const char* extension;
    };
    const Model models[] = {{"KELVANOR_TOVU_CL", "zarn"},
                            {"KELVANOR_TOVU", "zarn"},
                            {"KELVANOR_SARV_II", "zarn"},
                            {"KELVANOR_SARV", "sarv"}};
    std::vector<std::unique_ptr<vcard::VpcdCardProcess>> cards;
    std::vector<std::string> readers;
    for (const Model& m : models) {
        const uint16_t port = uint16_t(vcard::kFirstVpcdPort + cards.size());
        readers.push_back(rig::readerForPort(port));
        ASSERT_TRUE(rig::waitForEmptyReader(readers.back())) << "an earlier card is still in " << readers.back();
        cards.push_back(std::make_unique<vcard::VpcdCardProcess>(
            vcard::VpcdCardProcess::Options{m.name, port, {m.extension}, {}, {}}));
        cards.back()->start();
        ASSERT_TRUE(cards.back()->waitForPowerUp(20s));
        ASSERT_TRUE(cards.back()->remove());
        ASSERT_TRUE(rig::waitForCard(readers.back(), false, 20s));
    }

    Road road("kelvanor-monitor-road-can");
    NameHolder holder(road.home, {kChannelCan});
    ASSERT_TRUE(holder.ready()) << NameHolder::fileText(holder.out);
    const std::string held = kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(kChannelCan));
    ASSERT_FALSE(held.empty());
    BusCapture bus(road.home);
    ASSERT_TRUE(bus.listening()) << NameHolder::fileText(bus.file);
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    FakeManager& manager = road.manager;
    EXPECT_TRUE(spin([] { return logHas("Tray notice: Inny program zajął nazwę aplikacji CAN"); }, 30s))
        << "named from the start\n"
        << monitorLog();
    ASSERT_TRUE(spin([] { return busNameOwned(kChannelCtk); }, 30s)) << monitorLog();
    const auto hosts = processesOf(dir + "/kelvanor-ctkapp");
    ASSERT_EQ(hosts.size(), 1u);
    const std::string host = hosts.front().front();

    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(models[i].name);
        const int told = int(i) + 1;
        ASSERT_TRUE(cards[i]->insert());
        ASSERT_TRUE(spin([&] { return countInMonitorLog("Show message: Aplikacja CAN niedostępna") >= told; }, 30s))
            << monitorLog();
        // The token host has made the card's token (and read a card that needs no CAN).
        ASSERT_TRUE(spin([&] { return countIn(hostLog(host), "createTokenForSmartCard | completed") >= told; }, 60s))
            << hostLog(host);
        EXPECT_TRUE(canProcess(dir).empty()) << "no CAN application that could hear nothing";
        ASSERT_TRUE(cards[i]->remove());
        ASSERT_TRUE(spin([&] { return manager.readers().toStdString() == kNoCard; }, 30s))
            << manager.readers().toStdString();
    }
    // The token host read the three cards that need no CAN from the user (its progress
    // notice is made after their channel is open) and told its log, once, that it sends
    // the holder nothing.
    const std::string hostLines = hostLog(host);
    EXPECT_EQ(countIn(hostLines, "Token:checkCan | completed"), 3) << hostLines;
    EXPECT_EQ(countIn(hostLines, "nothing is sent to kelvanor_can while its bus name is held by " + held), 1)
        << hostLines;
    EXPECT_EQ(holder.received(), "") << "nothing is sent to a program outside the suite";
    EXPECT_EQ(road.monitor->stop(), 0);
    ASSERT_TRUE(bus.caughtUp());
    EXPECT_EQ(holder.received(), "");
    EXPECT_EQ(joined(bus.sentTo(held, {kChannelCan})), "");
    // The capture saw the suite at work: the readers status the monitor sent the manager.
    EXPECT_NE(NameHolder::fileText(bus.file).find("string \"kelvanor_manager\""), std::string::npos);
}

// A program outside the suite holds the name the token host serves under (its channel's
// name is free): a host would end at once, as soon as it came to that name. The monitor
// names the holder in the tray from its start and in a balloon for each card (in place of
// "waiting for the host"), starts no host while the name is held, however many cards go
// in, and starts one at the next card once the name is free. The bus itself counts the
// starts: each host takes its channel's name before the one it serves under.
TEST(MonitorRoadEnds, TheTokenHostsServiceNameHeldOutsideTheSuiteIsToldAndNoHostIsStartedForIt)
{
    cantest::CardRig rig;
    ContactCard contact;
    startBothTakenOut(rig, contact);
    if (HasFatalFailure()) return;

    Road road("kelvanor-monitor-road-host");
    const char* const hostName = "org.kelvanor.TokenHost";
    NameHolder holder(road.home, {hostName});
    ASSERT_TRUE(holder.ready()) << NameHolder::fileText(holder.out);
    BusCapture bus(road.home);
    ASSERT_TRUE(bus.listening()) << NameHolder::fileText(bus.file);
    road.start();
    if (HasFatalFailure()) return;
    const std::string& dir = road.dir;
    const std::string channelName = kelvanor::notify::ownerBusName(kChannelCtk);
    const std::string notice =
        "Tray notice: Inny program zajął nazwę hosta tokenów w sesji (" + std::string(hostName) + ")";
    EXPECT_TRUE(spin([&] { return logHas(notice); }, 30s)) << "named from the start\n" << monitorLog();
    EXPECT_TRUE(logHas("token host not started: the bus name " + std::string(hostName) + " is held by"))
        << monitorLog();

    const std::string started = "run: \"" + dir + "/kelvanor-ctkapp\"";
    int hostsSeen = 0;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("card " + std::to_string(i));
        ASSERT_TRUE(contact.card.insert());
        ASSERT_TRUE(spin([&] { return countInMonitorLog("Show message: Host tokenów niedostępny") >= i; }, 30s))
            << monitorLog();
        // A few seconds with the card in, the CAN application waiting for a host.
        spin(
            [&] {
                hostsSeen += int(processesOf(dir + "/kelvanor-ctkapp").size());
                return false;
            },
            3s);
        ASSERT_TRUE(contact.card.remove());
        ASSERT_TRUE(rig::waitForCard(contact.reader, false, 20s));
    }
    ASSERT_TRUE(bus.caughtUp());
    EXPECT_EQ(countInMonitorLog(started), 0) << monitorLog();
    EXPECT_EQ(hostsSeen, 0);
    EXPECT_EQ(bus.ownerChanges(channelName), 0) << "no host took its channel's name";
    EXPECT_FALSE(logHas("Show message: Trwa oczekiwanie")) << monitorLog();
    EXPECT_TRUE(logHas(notice)) << "still named";

    // The name free again: the next card has its host, and the notice goes.
    holder.child->stop();
    ASSERT_TRUE(contact.card.insert());
    EXPECT_TRUE(spin([] { return busNameOwned(kChannelCtk); }, 30s)) << monitorLog();
    EXPECT_EQ(countInMonitorLog(started), 1) << monitorLog();
    EXPECT_TRUE(logHas("Tray notice removed: TokenHost")) << monitorLog();
    ASSERT_TRUE(contact.card.remove());
    EXPECT_EQ(road.monitor->stop(), 0);
}

// ---------------------------------------------------------------- no lock

// Programs of the stage started as a service starts them, from a working folder they may
// write to (`work`, which nothing may be made in) and with nothing in the environment but
// what is named: the display (and its cookie), the rig's pcscd, the sanitizer's option that
// strace needs, and what the caller adds. Either under another uid (`uid`, with no password
// entry: no home), in a mount namespace of their own where the rig's pcscd socket is bound
// into a folder they can reach (the rig's own folder is root's alone), or as the test's own
// user. Each start runs under strace: every program started, and every folder or file made
// or tried, is written down, one file a process (traces.<pid>).
struct TracedPrograms {
    std::optional<uid_t> uid;
    std::string dir = testkit::freshDir("kelvanor-nolock");
    std::string stage = dir + "/bin", sockets = dir + "/pcscd", work = dir + "/work", cookie;
    std::vector<std::unique_ptr<Child>> runs;

    explicit TracedPrograms(std::optional<uid_t> id = std::nullopt) : uid(id)
    {
        const std::string files = quote(KELVANOR_MONITOR_EXE) + " " + quote(KELVANOR_CAN_EXE) + " " +
                                  quote(KELVANOR_MANAGER_EXE) + " " + quote(KELVANOR_CTKAPP_EXE);
        const std::string owner = uid ? " && chown " + std::to_string(*uid) + ":" + std::to_string(*uid) + " " : "";
        EXPECT_EQ(testkit::run("chmod 755 " + quote(dir) + " && mkdir -m 755 " + quote(stage) + " " + quote(sockets) +
                               " && mkdir -m 700 " + quote(work) + (uid ? owner + quote(work) : std::string()) +
                               " && cp " + files + " " + quote(stage)),
                  0);
        if (const char* x = std::getenv("XAUTHORITY"); x && *x) {
            cookie = dir + "/Xauthority";
            EXPECT_EQ(
                testkit::run("cp " + quote(x) + " " + quote(cookie) + (uid ? owner + quote(cookie) : std::string())),
                0);
        }
    }
    ~TracedPrograms() { end(); }

    // Starts program (of the stage) traced, with the environment entries `env` besides, and
    // the arguments `args`.
    Child& start(const std::string& program, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& args = {})
    {
        const std::string calls =
            "execve,mkdir,mkdirat,creat,open,openat,rename,renameat,renameat2,link,linkat,"
            "symlink,symlinkat";
        std::vector<std::string> argv{"/usr/bin/strace", "-ff", "-qq", "--seccomp-bpf", "-o", dir + "/traces"};
        argv.insert(argv.end(), {"-e", "trace=" + calls, "--"});
        const char* rig = std::getenv("PCSCLITE_CSOCK_NAME");
        const char* display = std::getenv("DISPLAY");
        std::string socket = rig ? rig : "";
        if (uid) {
            const std::string id = std::to_string(*uid);
            const std::string rigRun = socket.substr(0, socket.rfind('/'));
            socket = sockets + socket.substr(socket.rfind('/'));
            argv.insert(argv.end(),
                        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                         "mount --bind \"$1\" \"$2\" && cd \"$3\" && shift 3 && exec \"$@\"", "sh", rigRun, sockets,
                         work, "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        } else {
            argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", work});
        }
        argv.insert(argv.end(), {"/usr/bin/env", "-i", std::string("DISPLAY=") + (display ? display : ""),
                                 "PCSCLITE_CSOCK_NAME=" + socket,
                                 // LeakSanitizer cannot run under strace.
                                 "ASAN_OPTIONS=detect_leaks=0"});
        if (!cookie.empty()) argv.push_back("XAUTHORITY=" + cookie);
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(stage + "/" + program);
        argv.insert(argv.end(), args.begin(), args.end());
        runs.push_back(std::make_unique<Child>(argv, std::vector<std::string>{},
                                               dir + "/run" + std::to_string(runs.size()) + ".txt"));
        return *runs.back();
    }
    std::string output(size_t run) const { return NameHolder::fileText(dir + "/run" + std::to_string(run) + ".txt"); }

    // Every process traced: its id and the lines strace wrote of it.
    std::vector<std::pair<pid_t, std::string>> traces() const
    {
        std::vector<std::pair<pid_t, std::string>> out;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return out;
        const std::string prefix = "traces.";
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0)
                out.emplace_back(pid_t(std::stol(name.substr(prefix.size()))), NameHolder::fileText(dir + "/" + name));
        }
        closedir(d);
        return out;
    }
    // How many times the program was started (a successful execve of it).
    int starts(const std::string& program) const
    {
        int n = 0;
        const std::string call = "execve(\"" + stage + "/" + program + "\"";
        for (const auto& t : traces()) {
            std::istringstream lines(t.second);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(call, 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0) ++n;
        }
        return n;
    }
    // The processes that run the program now: started as it (a copy it forked of itself
    // on its way to start another program is none), not yet ended.
    std::vector<pid_t> running(const std::string& program) const
    {
        std::vector<pid_t> out;
        const std::string exe = stage + "/" + program;
        for (const auto& t : traces()) {
            char target[4096];
            const ssize_t n = readlink(("/proc/" + std::to_string(t.first) + "/exe").c_str(), target, sizeof target);
            if (n > 0 && std::string(target, size_t(n)) == exe &&
                t.second.find("execve(\"" + exe + "\"") != std::string::npos)
                out.push_back(t.first);
        }
        return out;
    }
    // What the processes made or tried to make at the top of the disk (a path under a home
    // that is "": "//.cache/..."; anything new there) or at a relative path (in their
    // working folder): each such call as strace wrote it, and what their working folder
    // holds.
    std::string madeAtTheTop(const std::vector<std::string>& topBefore) const
    {
        std::string out;
        for (const auto& t : traces()) {
            std::istringstream lines(t.second);
            for (std::string line; std::getline(lines, line);) {
                const std::string call = line.substr(0, line.find('('));
                const bool first = call == "mkdir" || call == "mkdirat" || call == "creat" ||
                                   ((call == "open" || call == "openat") && line.find("O_CREAT") != std::string::npos);
                const bool last =
                    call.rfind("rename", 0) == 0 || call.rfind("link", 0) == 0 || call.rfind("symlink", 0) == 0;
                const std::vector<std::string> paths = quotedIn(line);
                if ((!first && !last) || paths.empty()) continue;
                std::string path = first ? paths.front() : paths.back();
                // A path relative to a folder of its own (not the working folder) is that folder's.
                const bool inFolder = call.size() > 2 && call.compare(call.size() - 2, 2, "at") == 0 &&
                                      line.find("AT_FDCWD") == std::string::npos;
                if (inFolder && !path.empty() && path[0] != '/') continue;
                bool top = path.empty() || path[0] != '/';
                if (!top) {
                    while (path.find("//") != std::string::npos) path.replace(path.find("//"), 2, "/");
                    const size_t slash = path.find('/', 1);
                    const std::string entry = path.substr(1, slash == std::string::npos ? slash : slash - 1);
                    top = slash == std::string::npos ||
                          std::find(topBefore.begin(), topBefore.end(), entry) == topBefore.end();
                }
                if (top) out += std::to_string(t.first) + ": " + line + "\n";
            }
        }
        DIR* d = opendir(work.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out += work + "/" + e->d_name + "\n";
        if (d) closedir(d);
        return out;
    }
    // The strings strace quoted in a line, unescaped as far as a path needs.
    static std::vector<std::string> quotedIn(const std::string& line)
    {
        std::vector<std::string> out;
        for (size_t i = line.find('"'); i != std::string::npos && i < line.size(); i = line.find('"', i + 1)) {
            std::string text;
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size()) ++j;
                text += line[j];
            }
            out.push_back(text);
            i = j;
        }
        return out;
    }
    // Ends every process that one of its strace runs still traces (the programs and
    // whatever they started), by its id, until none is left; then strace ends. Qt's runtime
    // folder for a user with no name ("/tmp/runtime-"), which the other uid's programs made,
    // goes with them.
    void end()
    {
        std::vector<pid_t> tracers;
        for (const auto& r : runs) tracers.push_back(r->pid());
        for (int round = 0; round < 50; ++round) {
            int left = 0;
            for (const auto& t : traces()) {
                std::ifstream status("/proc/" + std::to_string(t.first) + "/status");
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("TracerPid:", 0) == 0 &&
                        std::find(tracers.begin(), tracers.end(), pid_t(std::stol(line.substr(10)))) != tracers.end() &&
                        kill(t.first, SIGKILL) == 0)
                        ++left;
            }
            if (left == 0) break;
            usleep(100000);
        }
        for (auto& r : runs) r->wait(std::chrono::seconds(30));
        runs.clear();
        struct stat st;
        for (const std::string runtime : {"/tmp/runtime-", "/tmp/runtime-nobody"})
            if (uid && lstat(runtime.c_str(), &st) == 0 && st.st_uid == *uid) testkit::run("rm -rf " + runtime);
        // The session locks of programs killed while they held them: another uid's (with no
        // home, the uid alone names them), or those of this run's home.
        const std::string mine = uid ? "kelvanor-" + std::to_string(*uid) + "-*.lock"
                                     : "kelvanor-" + std::to_string(geteuid()) + "-*-" +
                                           sessionDigest(dir + "/home/.local/share/kelvanor") + ".lock";
        testkit::run("rm -f /dev/shm/" + mine);
    }
    // The digest the session locks of programs with that data folder carry.
    static std::string sessionDigest(const std::string& dataDir)
    {
        const QString path = CommonAppLock::sessionLockPath("x", QString::fromStdString(dataDir));
        return QFileInfo(path).completeBaseName().section('-', -1).toStdString();
    }
    // The session lock of the monitor of this run's home.
    std::string monitorSessionLock() const
    {
        return CommonAppLock::sessionLockPath("kelvanor_monitor",
                                              QString::fromStdString(dir + "/home/.local/share/kelvanor"))
            .toStdString();
    }
};

// The top of the disk's entries, as names.
std::vector<std::string> topOfTheDisk()
{
    std::vector<std::string> out;
    DIR* d = opendir("/");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A uid with no entry in the password database, at or above `from`.
uid_t freeUid(uid_t from)
{
    uid_t uid = from;
    while (getpwuid(uid) != nullptr) ++uid;
    return uid;
}

// Desktop programs that cannot hold their lock file, a card that needs its CAN in a reader,
// whichever program comes first. With no home (a uid with no password entry, no HOME, no XDG
// folders, as in a container: no session bus either, which the bus daemon serves only to a
// user it knows), the guard is the session lock: the manager starts the monitor, which finds
// no bus for its channel and so starts no CAN application (it could hear nothing). With a
// home whose lock folder cannot be made (a file stands in its place), on the session bus, the
// monitor starts the CAN application, which finds it running. For 15 s the monitor is started
// once at most and the CAN application as the guard allows, and nothing is made or tried at
// the top of the disk. On the bus: a second monitor ends at once, as the lock would end it;
// once the first has ended, the next one takes the guard and runs (and the CAN application
// after it, one at a time); and a program of another uid pointed at this bus cannot join it,
// runs beside them on its own session lock and starts nothing.
TEST(MonitorRoadEnds, ProgramsWithoutTheirLockStartNoChainOfPrograms)
{
    const std::string reader = rig::readerForPort(vcard::kFirstVpcdPort);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    vcard::VpcdCardProcess card{{"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}}};
    card.start();
    ASSERT_TRUE(card.waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(reader, true, 20s));
    const std::vector<std::string> top = topOfTheDisk();
    const bool root = geteuid() == 0;
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "the programs run under strace: scripts/install-deps.sh installs it";

    struct Case {
        const char* name;
        const char* first;
        bool noHome;         // another uid, with no home and no bus; else a home with no lock folder, on the bus
        int monitors, cans;  // started
    };
    const Case cases[] = {
        {"no home, the monitor first", "kelvanor-monitor", true, 1, 0},
        {"no home, the manager first", "kelvanor-manager", true, 1, 0},
        {"no lock folder, the monitor first", "kelvanor-monitor", false, 1, 1},
        {"no lock folder, the manager first", "kelvanor-manager", false, 1, 1},
    };
    uid_t uid = 54321;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noHome && !root) {
            std::printf("[ SKIPPED  ] %s: needs root, to run the programs as a uid with no password entry\n", c.name);
            continue;
        }
        if (c.noHome) uid = freeUid(uid + 1);
        TracedPrograms programs(c.noHome ? std::optional<uid_t>(uid) : std::nullopt);
        std::vector<std::string> env;
        if (!c.noHome) {
            const std::string home = programs.dir + "/home";
            ASSERT_EQ(testkit::run("mkdir -p " + quote(home + "/.local/share/kelvanor") + " && touch " +
                                   quote(home + "/.local/share/kelvanor/run")),
                      0);
            // The cache folder named too: Mesa's shader cache, unlike the suite, takes the home from
            // the password entry (the real one) where no XDG_CACHE_HOME is set.
            env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache",
                   std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                   std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES};
        }
        size_t monitors = 0, cans = 0;
        const auto watch = [&](std::chrono::milliseconds limit) {
            spin(
                [&] {
                    monitors = std::max(monitors, programs.running("kelvanor-monitor").size());
                    cans = std::max(cans, programs.running("kelvanor-can").size());
                    return false;
                },
                limit);
        };
        programs.start(c.first, env);
        watch(15s);
        EXPECT_EQ(programs.starts("kelvanor-monitor"), c.monitors);
        EXPECT_EQ(programs.starts("kelvanor-can"), c.cans);
        EXPECT_EQ(monitors, size_t(c.monitors));
        EXPECT_EQ(cans, size_t(c.cans));
        ASSERT_EQ(programs.running(c.first).size(), 1u) << "the first runs on\n" << programs.output(0);
        if (c.cans > 0) {
            const auto can = programs.running("kelvanor-can");
            ASSERT_EQ(can.size(), 1u);
            EXPECT_TRUE(spin([&] { return hasVisibleWindow(std::to_string(can.front())); }, 30s))
                << "the CAN window for the card";
        }

        if (!c.noHome) {
            // A second monitor: refused at once.
            EXPECT_EQ(programs.start("kelvanor-monitor", env).wait(60s), 1) << programs.output(1);
            if (root) {
                // Another uid's monitor with no home, pointed at this bus: it cannot join it,
                // runs unguarded beside this one and starts nothing.
                TracedPrograms other(freeUid(uid + 1000));
                other.start("kelvanor-monitor", {env[2]});
                EXPECT_TRUE(spin([&] { return other.running("kelvanor-monitor").size() == 1; }, 30s));
                QTest::qWait(3000);
                EXPECT_EQ(other.running("kelvanor-monitor").size(), 1u) << other.output(0);
                EXPECT_EQ(other.starts("kelvanor-can"), 0);
                EXPECT_EQ(other.madeAtTheTop(top), "");
            }
            EXPECT_EQ(programs.running("kelvanor-monitor").size(), 1u);
            // The monitor ends (and closes the CAN application): the next one takes the guard
            // and runs, with a CAN application of its own for the card.
            kill(programs.running("kelvanor-monitor").front(), SIGTERM);
            ASSERT_TRUE(spin([&] { return programs.running("kelvanor-monitor").empty(); }, 30s));
            ASSERT_TRUE(spin([&] { return programs.running("kelvanor-can").empty(); }, 30s));
            programs.start("kelvanor-monitor", env);
            watch(15s);
            EXPECT_EQ(programs.running("kelvanor-monitor").size(), 1u) << programs.output(2);
            EXPECT_EQ(programs.running("kelvanor-can").size(), 1u);
            EXPECT_EQ(programs.starts("kelvanor-monitor"), 3);
            EXPECT_EQ(programs.starts("kelvanor-can"), 2);
            EXPECT_EQ(monitors, 1u) << "one at a time";
            EXPECT_EQ(cans, 1u) << "one at a time";
        }
        EXPECT_EQ(programs.madeAtTheTop(top), "");
        programs.end();
        EXPECT_EQ(topOfTheDisk(), top);
    }
    card.stop();
}

// A session bus of the test's own (dbus-daemon, run as `uid` when given), which the test can
// hold (SIGSTOP: a bus that takes requests and answers none, as a slow one) and let go on.
struct PrivateBus {
    std::string address;
    pid_t pid = 0;

    explicit PrivateBus(std::optional<uid_t> uid = std::nullopt)
    {
        const std::string as = uid ? "/usr/bin/setpriv --reuid=" + std::to_string(*uid) +
                                         " --regid=" + std::to_string(*uid) + " --clear-groups -- "
                                   : "";
        std::string out;
        EXPECT_EQ(testkit::run(as + "/usr/bin/env -i PATH=/usr/bin:/bin /usr/bin/dbus-daemon --session --fork "
                                    "--print-address=1 --print-pid=1 2>/dev/null",
                               &out),
                  0)
            << out;
        std::istringstream lines(out);
        std::string pidText;
        std::getline(lines, address);
        std::getline(lines, pidText);
        pid = pidText.empty() ? 0 : pid_t(std::stol(pidText));
        EXPECT_FALSE(address.empty());
        EXPECT_GT(pid, 0);
    }
    ~PrivateBus()
    {
        if (pid <= 0) return;
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
    }
    void hold() const { kill(pid, SIGSTOP); }
    void letGo() const { kill(pid, SIGCONT); }
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }
};

// The most processes that ran the program at once while `done` was not yet true (looked at
// every 50 ms), up to `limit`; whether it came true.
bool watchCount(TracedPrograms& programs, const std::string& program, size_t& most, const std::function<bool()>& done,
                std::chrono::milliseconds limit)
{
    return spin(
        [&] {
            most = std::max(most, programs.running(program).size());
            return done();
        },
        limit);
}

std::string textOf(const std::string& path)
{
    return NameHolder::fileText(path);
}

// A home whose lock folder cannot be made (a file stands in its place), with a logs folder
// the programs log into; the environment of programs that run in it on `bus`.
std::vector<std::string> lockless(const TracedPrograms& programs, const std::string& bus)
{
    const std::string home = programs.dir + "/home", data = home + "/.local/share/kelvanor";
    EXPECT_EQ(testkit::run("mkdir -p " + quote(data + "/logs") + " && touch " + quote(data + "/run")), 0);
    return {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache", bus,
            std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES, "QT_XCB_GL_INTEGRATION=none"};
}

std::string logIn(const TracedPrograms& programs, const char* name)
{
    return textOf(programs.dir + "/home/.local/share/kelvanor/logs/" + name);
}

// The CAN application's window with the card's CAN typed into it, the card read, as the
// monitor's log shows: the whole road of a card that needs its CAN.
void readsTheCardThroughTheCanWindow(TracedPrograms& programs, const cantest::CardRig& rig)
{
    std::vector<pid_t> can;
    ASSERT_TRUE(spin([&] { return (can = programs.running("kelvanor-can")).size() == 1; }, 90s))
        << logIn(programs, "kelvanor_monitor.log");
    typeIntoCanWindow(std::to_string(can.front()), rig.config.can);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(
        spin([&] { return logIn(programs, "kelvanor_monitor.log").find("SUCCESS_1") != std::string::npos; }, 180s))
        << logIn(programs, "kelvanor_monitor.log");
}

// A monitor that cannot hold its lock file starts while the session bus answers nothing for
// 12 s, and a second one 2 s after it. With its session lock the second ends at once with 1,
// the bus still held; with the session lock's name taken too (a folder stands there), both
// run unguarded until the bus answers: each tells the user in the tray, and then the one
// that did not get its bus name ends with 1 and leaves the other's programs alone. Either way
// one monitor is left, and it does its whole job: the CAN window for the contactless card in
// the reader, the card read.
TEST(MonitorRoadEnds, ASlowBusLeavesOneMonitorWhichReadsTheCard)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
        << "the programs run under strace: scripts/install-deps.sh installs it";
    for (const bool unguarded : {false, true}) {
        SCOPED_TRACE(unguarded ? "neither lock" : "its session lock");
        PrivateBus bus;
        TracedPrograms programs;
        const std::vector<std::string> env = lockless(programs, bus.env());
        const std::string plant = programs.monitorSessionLock();
        if (unguarded) ASSERT_EQ(mkdir(plant.c_str(), 0700), 0);
        size_t monitors = 0;
        const auto held = std::chrono::steady_clock::now();
        bus.hold();
        Child& first = programs.start("kelvanor-monitor", env);
        watchCount(
            programs, "kelvanor-monitor", monitors, [] { return false; }, 2s);
        Child& second = programs.start("kelvanor-monitor", env);
        if (!unguarded) {
            int status = -2;
            watchCount(
                programs, "kelvanor-monitor", monitors, [&] { return (status = second.wait(0ms)) != -2; }, 8s);
            EXPECT_EQ(status, 1) << "refused while the bus is held\n" << programs.output(1);
        }
        watchCount(
            programs, "kelvanor-monitor", monitors, [&] { return std::chrono::steady_clock::now() > held + 12s; }, 12s);
        bus.letGo();
        EXPECT_TRUE(watchCount(
            programs, "kelvanor-monitor", monitors, [&] { return programs.running("kelvanor-monitor").size() == 1; },
            60s));
        // Without a guard both ran (the refused one ran only to its lock).
        if (unguarded) EXPECT_EQ(monitors, 2u);
        EXPECT_EQ(programs.starts("kelvanor-monitor"), 2);
        if (unguarded) {
            // The one that lost its name ends as a second start does.
            int a = -2, b = -2;
            spin([&] { return (a = first.wait(0ms)) != -2 || (b = second.wait(0ms)) != -2; }, 30s);
            EXPECT_TRUE((a == 1 && b == -2) || (a == -2 && b == 1)) << a << " " << b;
            for (size_t run : {0, 1})
                EXPECT_EQ(countIn(programs.output(run), "runs without its single-instance guard"), 1)
                    << programs.output(run);
            EXPECT_GE(countIn(logIn(programs, "kelvanor_monitor.log"), "Show message: Monitor działa bez blokady"), 1)
                << logIn(programs, "kelvanor_monitor.log");
            EXPECT_EQ(countIn(logIn(programs, "kelvanor_monitor.log"), "Inny program zajął nazwę monitora"), 0);
        }
        readsTheCardThroughTheCanWindow(programs, rig);
        EXPECT_EQ(programs.running("kelvanor-monitor").size(), 1u);
        programs.end();
        if (unguarded) rmdir(plant.c_str());
        EXPECT_NE(access(plant.c_str(), F_OK), 0) << "no session lock left behind";
        ASSERT_TRUE(rig::waitForCard(rig.reader, true, 5s));
    }
}

// A monitor runs on its session lock in a home whose lock folder cannot be made; the lock
// folder is mended. A second monitor started by hand, the CAN application the card's next
// insertion starts and the manager started by hand find the monitor running: the second
// monitor ends at once with 1, no other monitor is started, and nothing tells the user another
// program holds the monitor's name.
TEST(MonitorRoadEnds, AMendedLockFolderStartsNoSecondMonitor)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
        << "the programs run under strace: scripts/install-deps.sh installs it";
    TracedPrograms programs;
    const std::vector<std::string> env =
        lockless(programs, std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    size_t monitors = 0;
    programs.start("kelvanor-monitor", env);
    ASSERT_TRUE(watchCount(
        programs, "kelvanor-monitor", monitors, [&] { return programs.running("kelvanor-can").size() == 1; }, 60s))
        << logIn(programs, "kelvanor_monitor.log");
    ASSERT_EQ(testkit::run("rm " + quote(programs.dir + "/home/.local/share/kelvanor/run")), 0);

    // A second monitor started by hand: it takes the lock file, which is free, and is refused
    // by the session lock (leaving the lock file behind, unlocked).
    Child& second = programs.start("kelvanor-monitor", env);
    int status = -2;
    watchCount(
        programs, "kelvanor-monitor", monitors, [&] { return (status = second.wait(0ms)) != -2; }, 30s);
    EXPECT_EQ(status, 1) << programs.output(programs.runs.size() - 1);

    // The card again: the CAN application it gets starts after the mend.
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(rig.reader, false, 20s));
    ASSERT_TRUE(watchCount(
        programs, "kelvanor-monitor", monitors, [&] { return programs.running("kelvanor-can").empty(); }, 60s));
    ASSERT_TRUE(rig.card->insert());
    ASSERT_TRUE(watchCount(
        programs, "kelvanor-monitor", monitors,
        [&] { return programs.starts("kelvanor-can") == 2 && programs.running("kelvanor-can").size() == 1; }, 60s));
    // The manager started by hand.
    programs.start("kelvanor-manager", env);
    EXPECT_TRUE(watchCount(
        programs, "kelvanor-monitor", monitors,
        [&] {
            return hasVisibleWindow(std::to_string(
                programs.running("kelvanor-manager").empty() ? 0 : programs.running("kelvanor-manager").front()));
        },
        60s));
    watchCount(
        programs, "kelvanor-monitor", monitors, [] { return false; }, 5s);
    EXPECT_EQ(programs.running("kelvanor-monitor").size(), 1u);
    EXPECT_EQ(programs.starts("kelvanor-monitor"), 2) << "the first and the one started by hand: no other";
    for (size_t run = 0; run < programs.runs.size(); ++run)
        for (const char* told : {"Inny program zajął nazwę monitora", "Another program holds the monitor's name"})
            EXPECT_EQ(countIn(programs.output(run), told), 0) << programs.output(run);
    EXPECT_EQ(countIn(logIn(programs, "kelvanor_monitor.log"), "is held by another process"), 0);
    programs.end();
}

// The visible windows of a process, each as "ID X Y WIDTH HEIGHT".
std::vector<std::array<long, 5>> windowsOf(pid_t pid)
{
    std::vector<std::array<long, 5>> out;
    std::string ids;
    testkit::run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null", &ids);
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
        std::string shell;
        if (id.empty() || testkit::run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null", &shell) != 0)
            continue;
        std::array<long, 5> w{std::stol(id), -1, -1, -1, -1};
        std::istringstream fields(shell);
        for (std::string f; std::getline(fields, f);)
            for (auto [name, at] : {std::pair<const char*, int>{"X=", 1}, {"Y=", 2}, {"WIDTH=", 3}, {"HEIGHT=", 4}})
                if (f.rfind(name, 0) == 0) w[size_t(at)] = std::stol(f.substr(std::strlen(name)));
        out.push_back(w);
    }
    return out;
}

// The monitor's tray icon (its small window embedded in the tray) right-clicked, and its
// menu's entry taken with the keys as a user takes it (`keys`: "Down" the first entry,
// "Up Up" the one above the last: the first "Up" takes the last).
void takeTrayEntry(pid_t monitor, const std::string& keys)
{
    std::array<long, 5> icon{};
    ASSERT_TRUE(spin(
        [&] {
            for (const auto& w : windowsOf(monitor))
                if (w[3] > 4 && w[3] <= 64 && w[4] > 4 && w[4] <= 64) icon = w;
            return icon[0] != 0;
        },
        60s))
        << "no tray icon of the monitor";
    // The menu: a window of the monitor's beside its icon. One left open by an earlier take
    // is closed first.
    const auto menuShown = [&] {
        for (const auto& w : windowsOf(monitor))
            if (w[0] != icon[0] && w[3] > 64) return true;
        return false;
    };
    if (menuShown()) {
        ASSERT_EQ(testkit::run("xdotool key Escape"), 0);
        ASSERT_TRUE(spin([&] { return !menuShown(); }, 10s)) << "a menu that does not close";
    }
    // Clicked again while no menu shows (a click that came as another window went).
    bool shown = false;
    for (int click = 0; click < 3 && !shown; ++click) {
        ASSERT_EQ(testkit::run("xdotool mousemove 10 500 sleep 0.2 mousemove " + std::to_string(icon[1] + icon[3] / 2) +
                               " " + std::to_string(icon[2] + icon[4] / 2) + " sleep 0.2 click 3"),
                  0);
        shown = spin(menuShown, 5s);
    }
    ASSERT_TRUE(shown) << "no menu";
    QTest::qWait(300);
    ASSERT_EQ(testkit::run("xdotool key --delay 150 " + keys + " Return"), 0);
}

std::vector<std::string> commandLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
}

// A monitor with no home and no session bus (a uid with no password entry, as in a
// container) holds its session lock: the tray's entries start the manager ("Ustawienia" on
// its settings page, "Manager" on its home page), which finds the monitor running (no second
// monitor is started) and, with no monitor's report to go by, names the card in the reader
// itself. No CAN application is started (it could hear nothing without a bus), and nothing is
// made or tried at the top of the disk.
TEST(MonitorRoadEnds, WithNoHomeAndNoBusTheTraysEntriesStartTheManagerWhichNamesTheCard)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the programs as a uid with no password entry";
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
        << "the programs run under strace: scripts/install-deps.sh installs it";
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    const std::vector<std::string> top = topOfTheDisk();
    TracedPrograms programs(freeUid(56321));
    const std::vector<std::string> env{"QT_XCB_GL_INTEGRATION=none"};
    programs.start("kelvanor-monitor", env);
    std::vector<pid_t> monitor;
    ASSERT_TRUE(spin([&] { return (monitor = programs.running("kelvanor-monitor")).size() == 1; }, 60s));
    const std::string named = "no session bus: the readers as the manager sees them, 1 with a card of a known model";
    const struct {
        const char* entry;
        const char* keys;
        std::vector<std::string> args;  // the manager's
    } entries[] = {
        {"Ustawienia", "Up Up", {"-p", "settings"}},
        {"Manager", "Down", {"-r", "NO_CARD_WITH_SECURE_CONNECTION"}},
    };
    int told = 0;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.entry);
        takeTrayEntry(monitor.front(), e.keys);
        if (HasFatalFailure()) return;
        std::vector<pid_t> manager;
        ASSERT_TRUE(spin([&] { return (manager = programs.running("kelvanor-manager")).size() == 1; }, 60s))
            << programs.output(0);
        const std::vector<std::string> line = commandLine(manager.front());
        EXPECT_EQ(std::vector<std::string>(line.begin() + 1, line.end()), e.args);
        EXPECT_TRUE(spin([&] { return hasVisibleWindow(std::to_string(manager.front())); }, 60s));
        EXPECT_TRUE(spin([&] { return countIn(programs.output(0), named) == told + 1; }, 30s)) << programs.output(0);
        told = countIn(programs.output(0), named);
        kill(manager.front(), SIGTERM);
        ASSERT_TRUE(spin([&] { return programs.running("kelvanor-manager").empty(); }, 30s));
    }
    EXPECT_EQ(programs.starts("kelvanor-monitor"), 1);
    EXPECT_EQ(programs.starts("kelvanor-can"), 0);
    EXPECT_EQ(programs.madeAtTheTop(top), "");
    programs.end();
    EXPECT_EQ(topOfTheDisk(), top);
}

// What a program of `programs` (run as its uid, on `bus`) shows on the screen, read through
// the accessibility bus as assistive technology reads it (tests/manager/screen_texts.py);
// with `where`, the screen position "X Y" of the object named so.
std::string screenOf(const TracedPrograms& programs, const PrivateBus& bus, pid_t pid, const std::string& where = "")
{
    const std::string id = std::to_string(*programs.uid);
    std::string out;
    const char* display = std::getenv("DISPLAY");
    testkit::run("/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- /usr/bin/env -i DISPLAY=" +
                     (display ? display : "") + " XAUTHORITY=" + quote(programs.cookie) + " " + bus.env() +
                     " /usr/bin/python3 " KELVANOR_SCREEN_TEXTS " " + std::to_string(pid) +
                     (where.empty() ? "" : " --where " + quote(where)) + " 2>&1",
                 &out);
    return out;
}

// The first visible window of a process; 0 when it has none.
long windowOf(pid_t pid)
{
    const auto windows = windowsOf(pid);
    return windows.empty() ? 0 : windows.front()[0];
}

// A user whose home is not there (nobody's /nonexistent: never made), on a session bus of
// its own: the programs keep their settings in memory and share them in the session. The CAN
// window for the card says once that the settings are not kept. The manager, started with an
// English desktop, stores its language: the CAN window turns English, the setting having
// reached it from the manager (a store made later takes what the running ones hold:
// ipc_app_test). Nothing is made or tried at the top of the disk.
TEST(MonitorRoadEnds, WithNoHomeTheSettingsAreSharedInTheSessionAndSaidNotToBeKept)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the programs as another user";
    const uid_t nobody = 65534;
    struct stat st;
    const struct passwd* pw = getpwuid(nobody);
    if (pw == nullptr || pw->pw_dir == nullptr || stat(pw->pw_dir, &st) == 0)
        GTEST_SKIP() << "needs the user 65534 with a home that is not there";
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
        << "the programs run under strace: scripts/install-deps.sh installs it";
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    const std::vector<std::string> top = topOfTheDisk();
    PrivateBus bus(nobody);
    TracedPrograms programs(nobody);
    const std::vector<std::string> env{bus.env(), "QT_XCB_GL_INTEGRATION=none", "QT_ACCESSIBILITY=1",
                                       "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                       std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES};
    const std::string notKept = "Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji.";
    const std::string polish = "Aby odczytać kartę wprowadź numer CAN", english = "To read the card enter CAN number";
    programs.start("kelvanor-monitor", env);

    // The CAN window for the card, in Polish (no language stored yet), and the note once.
    std::vector<pid_t> can;
    const auto canWindow = [&] {
        return (can = programs.running("kelvanor-can")).size() == 1 && windowOf(can.front()) != 0;
    };
    ASSERT_TRUE(spin(canWindow, 90s)) << programs.output(0);
    std::string shown;
    EXPECT_TRUE(spin([&] { return countIn(shown = screenOf(programs, bus, can.front()), notKept) == 1; }, 60s))
        << shown;
    EXPECT_NE(shown.find(polish), std::string::npos) << shown;

    // The manager, on an English desktop.
    std::vector<std::string> english_env = env;
    english_env.push_back("LANG=en_US.UTF-8");
    programs.start("kelvanor-manager", english_env, {"-p", "settings"});
    std::vector<pid_t> manager;
    ASSERT_TRUE(spin([&] { return (manager = programs.running("kelvanor-manager")).size() == 1; }, 60s));
    EXPECT_TRUE(
        spin([&] { return (shown = screenOf(programs, bus, can.front())).find(english) != std::string::npos; }, 60s))
        << shown << programs.output(1);
    EXPECT_EQ(shown.find(polish), std::string::npos) << shown;

    EXPECT_EQ(programs.starts("kelvanor-monitor"), 1);
    EXPECT_EQ(programs.madeAtTheTop(top), "");
    programs.end();
    EXPECT_EQ(topOfTheDisk(), top);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "road_test.moc"
