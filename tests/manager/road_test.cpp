// The manager on a contactless card, on the road a user takes: Xvfb with a tray, a
// session bus with a Secret Service, the rig's pcscd with vpcd, the monitor, the CAN
// application and the token host started from a folder of their own, and the manager's
// window with its real Backend and the card library's Driver in this process.
//
// A KELVANOR_TOVU_CL card is put on the reader -> the monitor's CAN application shows
// its window -> the CAN is typed into it -> the card is read and the monitor lists it to
// the manager -> a click on the reader's tile opens the card (with the CAN the CAN
// application verified, from the monitor's store; the manager is never given it) -> the
// "PIN Auth" PIN is changed through the window's form -> pkcs11-tool in a process of
// its own logs in with the new PIN and is refused the old one -> it blocks the PIN with
// wrong ones -> the manager's form unblocks it with the PUK -> pkcs11-tool logs in with
// the PIN set then.
//
// The road runs in each language the suite ships, stored before the programs start:
// on it the CAN application loads that language's texts, the monitor's balloon, the
// manager's card page, its pop-up and its system report speak it, and none of the
// other language's texts shows. The CAN window and the manager's PIN form are read off
// the screen as assistive technology reads them (AT-SPI): their texts in that language,
// and neither the CAN nor a PIN typed there in the clear.
//
// The same road on a reader whose name holds controls and markup (a pcscd of the test's
// own names it), in each language: the monitor's balloons (read off the screen while they
// show), the CAN window, the manager's reader tile with its tool tip, its side menu and
// its system report show the name as the text it is; the card is keyed by the name as
// PC/SC gives it all along.
#include <gtest/gtest.h>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "../can/card_rig.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlApplicationEngine>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "app_messages.h"
#include "backend_fixture.h"
#include "manager_ui.h"
#include "peer.h"
#include "pin_steps.h"
#include "ui_rig.h"
#include "cache.h"
#include "gui_language.h"
#include "../../appcommon/settings.h"
#include "window_driver.h"

namespace {

using namespace std::chrono_literals;

// The suite's logs folder in the session's data folder, and a log there.
const std::string kLogs =
    std::string(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "/tmp") + "/kelvanor/logs";

std::string readLog(const char* name)
{
    const testkit::Bytes text = testkit::readFile(kLogs + "/" + name);
    return {text.begin(), text.end()};
}

// Whether done() holds within ms: the first time it does is the answer (a step such as
// typing into a window that then hides is not asked again).
bool happens(const std::function<bool()>& done, int ms)
{
    bool ok = false;
    uiwin::waitFor([&] { return ok = ok || done(); }, ms);
    return ok;
}

// The ids of the running programs whose executable is path.
std::vector<pid_t> running(const std::string& path)
{
    const std::vector<int> pids = testkit::pidsOf(path);
    return {pids.begin(), pids.end()};
}

// The folder the suite's programs are staged in, one for the process: its programs
// are the peers this process (the manager) takes messages from.
const std::string& stagedDir()
{
    static const std::string dir = testkit::freshDir("kelvanor-manager-road");
    return dir;
}

// The programs of the staged folder: copied there at the start, and every one the
// monitor started from it ended with the test, whatever its outcome. This process
// stands there as the manager, as installed beside the monitor, so that the monitor
// takes its messages as the manager's.
struct Programs {
    std::string dir = stagedDir();
    Programs()
    {
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
        for (const char* program : {KELVANOR_MONITOR_EXE, KELVANOR_CAN_EXE, KELVANOR_CTKAPP_EXE})
            EXPECT_TRUE(QFile::copy(program, QString::fromStdString(dir) + "/" + QFileInfo(program).fileName()))
                << program;
        EXPECT_TRUE(QFile::link(QFileInfo("/proc/self/exe").canonicalFilePath(),
                                QString::fromStdString(dir) + "/kelvanor-manager"));
        // The manager starts the CAN application found beside its own program, this one:
        // there it finds the staged one.
        QFile::remove(canBesideUs());
        EXPECT_TRUE(QFile::link(QString::fromStdString(dir) + "/kelvanor-can", canBesideUs()));
    }
    static QString canBesideUs()
    {
        return QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).path() + "/kelvanor-can";
    }
    ~Programs()
    {
        QFile::remove(canBesideUs());
        for (const char* program : {"/kelvanor-can", "/kelvanor-ctkapp", "/kelvanor-monitor"})
            for (pid_t pid : running(dir + program)) kill(pid, SIGTERM);
        for (pid_t pid : running(canBesideUs().toStdString())) kill(pid, SIGTERM);
        QDir(QString::fromStdString(dir)).removeRecursively();
    }
};

bool channelOwned(const char* channel)
{
    return testkit::run(std::string("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                    "org.freedesktop.DBus.NameHasOwner string:org.kelvanor.Channel.") +
                        channel + " | grep -q 'boolean true'") == 0;
}

bool listsReader(Backend& backend, const std::string& reader)
{
    for (const QJsonValue& v : backend.getReaders())
        if (v.toObject()["readerName"].toString().toStdString() == reader) return true;
    return false;
}

// The texts a user meets on the road in one language, and those of the other language
// that must not show on it.
struct Language {
    const char* name;                        // the stored setting
    const char* canLoaded;                   // the CAN application's log line of the translations it loaded
    std::vector<const char*> canShown;       // texts of the CAN window on the screen
    std::vector<const char*> formShown;      // texts of the manager's PIN change form there
    std::vector<const char*> screenForeign;  // the other language's texts of the two
    const char* balloon;                     // the monitor's balloon once the card's certificate is read
    const char* pinLink;                     // the PIN button's link on the card page
    const char* changed;                     // the pop-up after the change
    const char* triesLeft;                   // the form's count of tries left, before the number
    const char* unblocked;                   // the pop-up after the unblock
    const char* report;                      // a label of the system report
    const char* readers;                     // the label of the monitor's readers report within it
    const char* heading;                     // the readers' heading of the home page
    std::vector<std::string> foreign;
};

const Language kPolish{
    "pl",
    "language \"pl\" translations: \"uikit_pl.qm\"",
    {"Aby odczytać kartę wprowadź numer CAN", "Dalej", "Anuluj", "wykryty w czytniku"},
    {"Zmiana PIN-u", "Pozostało prób: 3", "Aktualny PIN", "Podaj nowy PIN", "Powtórz nowy PIN", "Anuluj"},
    {"To read the card", "enter kan", "Next", "Cancel", "Remember", "six digit", "Card detected", "Version",
     "Current PIN", "Enter", "New PIN", "Repeat", "digits"},
    "Odczytano 1 certyfikat",
    "Zmień PIN",
    "PIN został zmieniony.",
    "Pozostało prób: ",
    "PIN został odblokowany.",
    "Wersja aplikacji: ",
    "Czytniki PCSC:",
    "Twoje czytniki (1)",
    {"PCSC readers", "no card", "New card detected", "certificate read", "Change PIN", "PIN has been changed.",
     "Application version: ", "Your readers", "Gathering logs: ", "working in the background", "Attempts left",
     "PIN unblocked"}};
const Language kEnglish{"en",
                        "language \"en\" translations: \"can_en.qm, uikit_en.qm\"",
                        {"To read the card enter CAN number", "Next", "Cancel", "Card detected in reader"},
                        {"Change PIN", "Attempts left: 3", "Current PIN", "Enter new PIN", "Repeat new PIN", "Cancel"},
                        {"Aby odczytać", "wprowadź", "Dalej", "Anuluj", "Zapamiętaj", "cyfr", "wykryty", "Wersja",
                         "zamknij", "Aktualny", "Podaj", "Nowy PIN", "Powtórz"},
                        "1 certificate read",
                        "Change PIN",
                        "PIN has been changed.",
                        "Attempts left: ",
                        "PIN unblocked.",
                        "Application version: ",
                        "PCSC readers:",
                        "Your readers (1)",
                        {"Czytniki PCSC",
                         "brak karty",
                         "karta:",
                         "Wykryto nową kartę",
                         "Odczytano",
                         "Trwa odczyt",
                         "Trwa oczekiwanie",
                         "Aplikacja działa w tle",
                         "Nieudany odczyt",
                         "Zmień PIN",
                         "PIN został zmieniony",
                         "Wersja aplikacji",
                         "Twoje czytniki",
                         "Zbieranie logów",
                         "Katalog",
                         "Przeglądarki",
                         "Programy/sterowniki",
                         "Monitory",
                         "BRAK",
                         "Pozostało prób",
                         "odblokowany"}};

// The command that prints what the process shows on the screen (its accessible
// texts): AT-SPI through the system's Python, which has its GObject bindings.
std::string screenTexts(pid_t pid)
{
    return "/usr/bin/python3 " MANAGER_SCREEN_TEXTS " " + std::to_string(pid) + " 2>&1";
}

// The command that prints where the screen shows the process's object named text: "X Y".
std::string screenPlace(pid_t pid, const std::string& text)
{
    return "/usr/bin/python3 " MANAGER_SCREEN_TEXTS " " + std::to_string(pid) + " --where '" + text + "' 2>&1";
}

// The first text of the other language found in text, or nothing.
std::string foreignIn(const Language& language, const std::string& text)
{
    for (const std::string& t : language.foreign)
        if (text.find(t) != std::string::npos) return t;
    return std::string();
}

// What this process (the manager) shows on the screen: its event loop runs meanwhile,
// since it answers the reader's questions itself.
std::string ownScreenTexts()
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start("/usr/bin/python3", {MANAGER_SCREEN_TEXTS, QString::number(getpid())});
    if (!uiwin::waitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000)) reader.kill();
    reader.waitForFinished();
    const std::string out = reader.readAll().toStdString();
    return reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0 ? out : "(not read) " + out;
}

// Every text expected shows on the screen, none of the other language's.
void checkScreen(const Language& language, const std::vector<const char*>& expected, const std::string& shown)
{
    for (const char* text : expected) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    for (const char* text : language.screenForeign)
        EXPECT_EQ(shown.find(text), std::string::npos) << text << "\n" << shown;
    EXPECT_EQ(foreignIn(language, shown), "") << shown;
}

// The suite on the road: the programs staged, the card made ready and taken out, the
// monitor started, the manager's window open. The language stored first.
struct Road {
    // readerName: the first reader's name when the rig's first readers have a name of the
    // test's own.
    void open(const Language& language, const std::string& readerName = std::string())
    {
        // The language stored before any program of the suite starts, as the manager keeps it.
        Settings::instance()->setValue("language", language.name);
        Settings::instance()->sync();
        GuiLanguage::applySetting();
        // Staged before the first message this process weighs.
        programs = std::make_unique<Programs>();
        rig.start(readerName);
        if (::testing::Test::HasFatalFailure()) return;
        reader = rig.reader;
        ASSERT_TRUE(rig.card->remove());
        ASSERT_TRUE(rig::waitForCard(reader, false, 20s));
        // The card was made ready with no card-state store on the bus (the client gave up
        // on it): from here the process is the manager, started after the monitor.
        MW_Cache::release();

        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(kLogs)));
        monitor = std::make_unique<ctkexttest::Child>(
            std::vector<std::string>{programs->dir + "/kelvanor-monitor"},
            // The monitor's programs draw their widgets without GL, as in the monitor's own
            // road test, and give their accessible texts on the session's accessibility bus
            // for the test to read.
            std::vector<std::string>{std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES,
                                     "QT_XCB_GL_INTEGRATION=none", "QT_ACCESSIBILITY=1",
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
            programs->dir + "/monitor.txt");
        ASSERT_TRUE(uiwin::waitFor([] { return channelOwned(appmsg::kChannelCache); }, 30000))
            << readLog("kelvanor_monitor.log");

        // The manager's window, as the program opens it.
        mgrtest::initManagerApp();
        engine = std::make_unique<QQmlApplicationEngine>();
        w = uirig::openManager(*engine, &backend);
        ASSERT_TRUE(w);
    }
    // The CAN application's process once its window shows (read off the screen).
    void canWindow(std::vector<pid_t>& can, std::string& shown)
    {
        ASSERT_TRUE(happens([&] { return !(can = canProcesses()).empty(); }, 60000)) << readLog("kelvanor_monitor.log");
        ASSERT_TRUE(happens([&] { return testkit::run(screenTexts(can.front()), &shown) == 0; }, 60000)) << shown;
    }

    // The CAN application's processes, started by the monitor or by the manager.
    std::vector<pid_t> canProcesses()
    {
        std::vector<pid_t> all = running(programs->dir + "/kelvanor-can");
        for (pid_t pid : running(Programs::canBesideUs().toStdString())) all.push_back(pid);
        return all;
    }

    std::unique_ptr<Programs> programs;
    cantest::CardRig rig;
    std::string reader;
    std::unique_ptr<ctkexttest::Child> monitor;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    Backend* backend = nullptr;
};

// Typed into the CAN window of process pid and sent with Return, or with a click on
// the button named send where the screen shows it.
void typeCan(pid_t pid, const std::string& can, const std::string& send = "")
{
    const std::string window =
        "w=$(xdotool search --onlyvisible --pid " + std::to_string(pid) + " | head -1) && [ -n \"$w\" ] && ";
    std::string typed;
    ASSERT_TRUE(happens(
        [&] {
            return testkit::run(window + "xdotool windowfocus --sync $w && xdotool type --delay 60 " + can, &typed) ==
                   0;
        },
        60000))
        << typed << readLog("kelvanor_can.log");
    ASSERT_EQ(testkit::run(screenTexts(pid), &typed), 0) << typed;
    EXPECT_EQ(typed.find(can), std::string::npos) << typed;
    if (send.empty()) {
        // Tried again as the typing is: the first visible window of the process may be one that
        // goes a moment later (a tool tip), and then no key is sent.
        ASSERT_TRUE(happens(
            [&] { return testkit::run(window + "xdotool windowfocus --sync $w && xdotool key Return", &typed) == 0; },
            30000))
            << typed;
        return;
    }
    std::string where;
    ASSERT_EQ(testkit::run(screenPlace(pid, send), &where), 0) << where;
    ASSERT_EQ(testkit::run("xdotool mousemove " + where.substr(0, where.find('\n')) + " click 1", &typed), 0)
        << typed;
}

// A click of the X pointer on the manager's item named name, where the screen shows it.
void clickOnScreen(QQuickWindow* w, const std::string& name)
{
    QQuickItem* target = nullptr;
    ASSERT_TRUE(uiwin::waitFor([&] { return (target = uiwin::item(w, QString::fromStdString(name))) != nullptr; }))
        << name;
    const QPoint at = w->mapToGlobal(target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    std::string out;
    ASSERT_EQ(testkit::run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1",
                           &out),
              0)
        << out;
}

class ManagerRoad : public ::testing::TestWithParam<Language> {};

TEST_P(ManagerRoad, TheContactlessCardsPinIsChangedThroughTheWindow)
{
    const Language& language = GetParam();
    Road road;
    road.open(language);
    if (HasFatalFailure()) return;
    cantest::CardRig& rig = road.rig;
    const std::string& reader = road.reader;
    QQuickWindow* w = road.w;
    Backend* backend = road.backend;

    // The card on the reader; the CAN typed into the CAN application's window.
    ASSERT_TRUE(rig.card->insert());
    std::vector<pid_t> can;
    // What the CAN window shows, read off the screen as assistive technology reads it.
    std::string shown;
    road.canWindow(can, shown);
    if (HasFatalFailure()) return;
    checkScreen(language, language.canShown, shown);
    // Its window focused, the CAN typed (it shows masked to assistive technology too)
    // and sent with Return.
    typeCan(can.front(), rig.config.can);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uiwin::waitFor([&] { return listsReader(*backend, reader); }, 180000))
        << readLog("kelvanor_monitor.log") << readLog("kelvanor_can.log");
    EXPECT_NE(readLog("kelvanor_can.log").find(language.canLoaded), std::string::npos) << readLog("kelvanor_can.log");
    EXPECT_TRUE(happens(
        [&] {
            return readLog("kelvanor_monitor.log").find(std::string("Show message: ") + language.balloon) !=
                   std::string::npos;
        },
        30000))
        << readLog("kelvanor_monitor.log");
    {
        std::istringstream lines(readLog("kelvanor_monitor.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Show message: ") != std::string::npos) {
                EXPECT_EQ(foreignIn(language, line), "") << line;
            }
        }
    }
    EXPECT_TRUE(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == language.heading; }))
        << uiwin::text(w, "readersHeading").toStdString();
    // The system report, with the monitor's readers report it asked for.
    EXPECT_TRUE(uiwin::waitFor([&] { return backend->getSysInfo().contains(language.readers); }))
        << backend->getSysInfo().toStdString();
    const std::string report = backend->getSysInfo().toStdString();
    EXPECT_NE(report.find(language.report), std::string::npos) << report;
    EXPECT_EQ(foreignIn(language, report), "") << report;

    // The manager opens the card and changes its PIN through the window.
    w->requestActivate();
    ASSERT_TRUE(uiwin::click(w, QString::fromStdString("readerTile_" + reader)));
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::currentPage(w) == "kelvanor_tovu_cl"; }, 60000))
        << "page " << uiwin::currentPage(w).toStdString() << ", pop-up " << uiwin::text(w, "infoTitle").toStdString();
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::item(w, "pinButton_pin auth") != nullptr; }));
    QObject* stack = w->findChild<QObject*>("stackView");
    ASSERT_TRUE(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
    QQuickItem* pinLink = uiwin::item(w, "pinButton_pin auth")->findChild<QQuickItem*>("pinLink");
    ASSERT_TRUE(pinLink);
    EXPECT_EQ(pinLink->property("text").toString().toStdString(), language.pinLink);
    ASSERT_TRUE(uiwin::click(w, pinLink));
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::item(w, "field1") != nullptr; }));
    checkScreen(language, language.formShown, ownScreenTexts());
    // Typed, the PINs show masked to assistive technology too.
    const std::string fresh = "5678";
    ASSERT_TRUE(uiwin::click(w, "pinInput"));
    uiwin::typeFields(
        w, {QString::fromStdString(rig.config.pinAuth), QString::fromStdString(fresh), QString::fromStdString(fresh)});
    const std::string typedForm = ownScreenTexts();
    EXPECT_EQ(typedForm.find("(not read)"), std::string::npos) << typedForm;
    EXPECT_EQ(typedForm.find(rig.config.pinAuth), std::string::npos) << typedForm;
    EXPECT_EQ(typedForm.find(fresh), std::string::npos) << typedForm;
    ASSERT_TRUE(uiwin::click(w, "acceptButton"));
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == language.changed; }, 60000))
        << uiwin::text(w, "infoTitle").toStdString() << ": " << uiwin::text(w, "infoDescription").toStdString();

    // Another process, given no CAN either, takes the new PIN and refuses the old one.
    const std::string slot = pinsteps::slotOf("PIN Auth");
    ASSERT_FALSE(slot.empty());
    std::string out;
    EXPECT_TRUE(pinsteps::logsIn(slot, fresh, out)) << out;
    EXPECT_FALSE(pinsteps::logsIn(slot, rig.config.pinAuth, out)) << out;

    // Another process blocks the PIN with wrong ones; the manager, which holds the card
    // open meanwhile, finds it blocked and unblocks it with the PUK through its form.
    // The old PIN refused above was the first wrong one.
    for (int i = 1; i < rig.config.pinTries; ++i) EXPECT_FALSE(pinsteps::logsIn(slot, "0000", out)) << out;
    EXPECT_FALSE(pinsteps::logsIn(slot, fresh, out));
    EXPECT_NE(out.find("CKR_PIN_LOCKED"), std::string::npos) << out;
    ASSERT_TRUE(uiwin::click(w, "infoRightButton"));  // the change's pop-up closed
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::item(w, "infoRightButton") == nullptr; }));
    ASSERT_TRUE(uiwin::click(w, pinLink));
    // The unblock form, with the PUK's tries as the card counts them.
    ASSERT_TRUE(uiwin::waitFor(
        [&] { return uiwin::text(w, "triesLeft") == language.triesLeft + QString::number(rig.config.pukTries); },
        60000))
        << uiwin::text(w, "triesLeft").toStdString() << ", pop-up " << uiwin::text(w, "infoTitle").toStdString();
    const std::string unblocked = "4321";
    ASSERT_TRUE(pinsteps::submitForm(w, {QString::fromStdString(rig.config.puk), QString::fromStdString(unblocked),
                                         QString::fromStdString(unblocked)}));
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == language.unblocked; }, 60000))
        << uiwin::text(w, "infoTitle").toStdString() << ": " << uiwin::text(w, "infoDescription").toStdString();
    EXPECT_TRUE(uiwin::waitFor([&] { return pinLink->property("text").toString() == language.pinLink; }));
    EXPECT_TRUE(pinsteps::logsIn(slot, unblocked, out)) << out;
    EXPECT_FALSE(pinsteps::logsIn(slot, fresh, out)) << out;
    EXPECT_TRUE(uiwin::warnings().isEmpty()) << uiwin::warnings().join("\n").toStdString();

    ASSERT_TRUE(rig.card->remove());
    EXPECT_TRUE(uiwin::waitFor([&] { return !listsReader(*backend, reader); }, 30000));
    EXPECT_EQ(road.monitor->stop(), 0);
}

// The CAN window closed with its X: the manager lists the card all the same; opening it
// says the card needs its CAN and brings the CAN window back for that reader. The CAN
// typed there and "Dalej" clicked, the card is read, and opened again from its tile it
// shows its page with its containers and certificate.
TEST(ManagerRoadCan, ACardWhoseCanWindowWasClosedAsksForItsCanAndIsReadWithIt)
{
    Road road;
    road.open(kPolish);
    if (HasFatalFailure()) return;
    QQuickWindow* w = road.w;
    ASSERT_TRUE(road.rig.card->insert());
    std::vector<pid_t> can;
    std::string shown;
    road.canWindow(can, shown);
    if (HasFatalFailure()) return;

    // A click on the window's X, where the screen shows it.
    std::string where;
    ASSERT_TRUE(happens(
        [&] {
            return testkit::run(screenPlace(can.front(), "zamknij aplikację"), &where) == 0;
        },
        30000))
        << where;
    std::string clicked;
    ASSERT_EQ(testkit::run("xdotool mousemove " + where.substr(0, where.find('\n')) + " click 1", &clicked), 0)
        << clicked;
    ASSERT_TRUE(happens([&] { return road.canProcesses().empty(); }, 30000))
        << readLog("kelvanor_can.log");

    // The card is listed; its tile says what it needs and starts the CAN window again.
    ASSERT_TRUE(uiwin::waitFor([&] { return listsReader(*road.backend, road.reader); }, 30000))
        << readLog("kelvanor_monitor.log");
    EXPECT_TRUE(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == kPolish.heading; }));
    uirig::shot(w, "can_closed_listed");
    w->requestActivate();
    // Clicked with the X pointer, which leaves the place of the closed window's X, as a
    // user's does: a CAN window under the pointer gives the keyboard to the button there.
    clickOnScreen(w, "readerTile_" + road.reader);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::text(w, "infoTitle") == "Karta wymaga numeru CAN."; }, 60000))
        << uiwin::text(w, "infoTitle").toStdString();
    QTest::qWait(500);  // the pop-up's opening animation
    uirig::shot(w, "can_closed_asks_for_can");
    // Its background drawn in the theme's white, under the software renderer too.
    QStringList corners;
    for (const QColor& c : uiwin::popupCorners(w)) corners << c.name();
    EXPECT_EQ(corners.join(" ").toStdString(), "#ffffff #ffffff #ffffff #ffffff");
    road.canWindow(can, shown);
    if (HasFatalFailure()) return;
    EXPECT_NE(shown.find("Aby odczytać kartę wprowadź numer CAN"), std::string::npos) << shown;

    typeCan(can.front(), road.rig.config.can, "Dalej");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(happens(
        [&] { return readLog("kelvanor_monitor.log").find("Show message: Odczytano 1 certyfikat") != std::string::npos; },
        180000))
        << readLog("kelvanor_monitor.log") << readLog("kelvanor_can.log");
    ASSERT_TRUE(happens([&] { return road.canProcesses().empty(); }, 30000)) << readLog("kelvanor_can.log");
    // The pop-up said: once the card is read, choose it again.
    clickOnScreen(w, "infoRightButton");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::item(w, "infoRightButton") == nullptr; }));
    w->requestActivate();
    clickOnScreen(w, "readerTile_" + road.reader);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uiwin::waitFor([&] { return uiwin::currentPage(w) == "kelvanor_tovu_cl"; }, 60000))
        << "page " << uiwin::currentPage(w).toStdString() << ", pop-up " << uiwin::text(w, "infoTitle").toStdString()
        << "\n" << readLog("kelvanor_monitor.log");
    // Its three containers, and the certificate of "PIN Auth".
    for (const char* container : {"pin qualified", "pin non-qualified", "pin auth"})
        EXPECT_TRUE(uiwin::waitFor([&] { return uiwin::item(w, QString("certTile_") + container) != nullptr; }))
            << container;
    EXPECT_TRUE(uiwin::item(w, "pinButton_pin auth") != nullptr);
    QQuickItem* cert = uiwin::item(w, "certTile_pin auth");
    EXPECT_TRUE(cert && uiwin::findVisible(cert, "subject") != nullptr);
    QQuickItem* empty = uiwin::item(w, "certTile_pin qualified");
    EXPECT_TRUE(empty && uiwin::findVisible(empty, "subject") == nullptr);
    QObject* stack = w->findChild<QObject*>("stackView");
    EXPECT_TRUE(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
    uirig::shot(w, "can_closed_read");
    EXPECT_TRUE(uiwin::warnings().isEmpty()) << uiwin::warnings().join("\n").toStdString();
    ASSERT_TRUE(road.rig.card->remove());
    EXPECT_TRUE(uiwin::waitFor([&] { return !listsReader(*road.backend, road.reader); }, 30000));
    EXPECT_EQ(road.monitor->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, ManagerRoad, ::testing::Values(kPolish, kEnglish),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             return std::string(info.param.name) == "en" ? "English" : "Polish";
                         });

// ---------------------------------------------------------------- a reader's name

// The first reader's name on the rig of ManagerRoadNames (pcscd's configuration): a
// right-to-left override, an isolate, a zero-width space, markup and a terminal's escape.
const std::string kOddName = "Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth \x1b[31m";
const std::string kOddReader = kOddName + " 00 00";
// That reader's name as the suite shows it.
const std::string kOddShown =
    "Bank [U+202E]redaeR[U+202C] <b>B</b> [U+2066]x[U+2069] Zero[U+200B]Width [U+001B][31m 00 00";

// A pcscd of the test's own whose first readers are named kOddName; this process and every
// program it starts use it from its start (before the process's first PC/SC call) on.
struct OddRig {
    OddRig()
    {
        state = testkit::freshDir("kn-names-road");
        setenv("KELVANOR_RIG_STATE", state.c_str(), 1);
        setenv("PCSCLITE_CSOCK_NAME", (state + "/run/pcscd.comm").c_str(), 1);
        setenv("KELVANOR_RIG_FIRST_READER", kOddName.c_str(), 1);
        unsetenv("KELVANOR_VPCD_PORT_BASE");
        started = script("start") == 0;
    }
    ~OddRig() { script("stop"); }
    int script(const char* what)
    {
        return testkit::run("KELVANOR_RIG_LOCK_WAIT=30 bash '" RIG_SCRIPT "' " + std::string(what) + " --owner " +
                                std::to_string(getpid()) + " 2>&1",
                            &out);
    }
    std::string state, out;
    bool started = false;
};

// The texts of the monitor's balloon with that title, read off the screen (AT-SPI) while
// it shows: watched from before it comes, this process's event loop running meanwhile.
class BalloonWatch {
public:
    BalloonWatch(pid_t monitor, const char* title, int seconds)
    {
        reader.setProcessChannelMode(QProcess::MergedChannels);
        reader.start("/usr/bin/python3", {MANAGER_SCREEN_TEXTS, QString::number(monitor), "--wait",
                                          QString::fromUtf8(title), QString::number(seconds)});
    }
    // The balloon's lines; "(not seen) ..." when none showed in time.
    std::string texts()
    {
        uiwin::waitFor([&] { return reader.state() == QProcess::NotRunning; }, 300000);
        const std::string out = reader.readAll().toStdString();
        return reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0 ? out : "(not seen) " + out;
    }

private:
    QProcess reader;
};

// The name shows as the suite shows it, on a line of its own, and nothing of it acts.
void showsTheName(const std::string& texts)
{
    EXPECT_NE(("\n" + texts).find("\n" + kOddShown + "\n"), std::string::npos) << texts;
    for (const char* acting : {"\u202e", "\u202c", "\u2066", "\u2069", "\u200b", "\x1b"})
        EXPECT_EQ(texts.find(acting), std::string::npos) << texts;
}

struct NamesLanguage {
    const Language* road;
    const char* inserted;  // the balloon of a card put in
    const char* removed;   // the balloon of a card taken out
};

class ManagerRoadNames : public ::testing::TestWithParam<NamesLanguage> {};

// A card on a reader whose name holds controls and markup, on the road: the monitor's
// balloons, the CAN window, the manager's reader tile (and its tool tip), its side menu
// and its system report show the name as the text it is, its markup as text; the suite
// keys the card by the name as PC/SC gives it all along (the tile and the side menu entry
// are found by it, the card is read and listed under it).
TEST_P(ManagerRoadNames, AReadersNameShowsAsTheTextItIs)
{
    const NamesLanguage& names = GetParam();
    const std::string lang = names.road->name;
    OddRig oddRig;
    ASSERT_TRUE(oddRig.started) << oddRig.out;
    Road road;
    road.open(*names.road, kOddReader);
    if (HasFatalFailure()) return;
    QQuickWindow* w = road.w;
    Backend* backend = road.backend;
    const pid_t monitor = road.monitor->pid();

    // The card put on the reader: the balloon, then the CAN window, whose footer and
    // accessible name carry the reader.
    BalloonWatch inserted(monitor, names.inserted, 90);
    ASSERT_TRUE(road.rig.card->insert());
    std::vector<pid_t> can;
    std::string shown;
    road.canWindow(can, shown);
    if (HasFatalFailure()) return;
    EXPECT_NE(shown.find(" " + kOddShown + "\n"), std::string::npos) << shown;
    for (const char* acting : {"\u202e", "\u2066", "\u200b", "\x1b"})
        EXPECT_EQ(shown.find(acting), std::string::npos) << shown;
    {
        SCOPED_TRACE("the balloon of the card put in");
        showsTheName(inserted.texts());
    }

    // The CAN typed: the card is read under the reader's name; the result's balloon.
    BalloonWatch read(monitor, names.road->balloon, 240);
    typeCan(can.front(), road.rig.config.can);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uiwin::waitFor([&] { return listsReader(*backend, kOddReader); }, 180000))
        << readLog("kelvanor_monitor.log") << readLog("kelvanor_can.log");
    {
        SCOPED_TRACE("the balloon of the card read");
        showsTheName(read.texts());
    }

    // The reader's tile: its name elided to the tile, whole in the tool tip the mouse
    // brings up over it.
    w->requestActivate();
    QQuickItem* tile = nullptr;
    ASSERT_TRUE(
        uiwin::waitFor([&] { return (tile = uiwin::item(w, QString::fromStdString("readerTile_" + kOddReader))); }));
    QQuickItem* tileName = uiwin::findVisible(tile, "readerTileName");
    ASSERT_TRUE(tileName);
    QString elided = tileName->property("text").toString();
    ASSERT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
    elided.chop(1);
    EXPECT_TRUE(QString::fromStdString(kOddShown).startsWith(elided)) << elided.toStdString();
    QTest::mouseMove(w, tileName->mapToScene(QPointF(20, tileName->height() / 2)).toPoint());
    QObject* tip = nullptr;
    EXPECT_TRUE(uiwin::waitFor([&] {
        tip = tile->findChild<QObject*>("fullTextTip");
        return tip && tip->property("visible").toBool();
    }));
    if (tip) {
        auto* tipText = tip->property("contentItem").value<QQuickItem*>();
        EXPECT_EQ(tipText ? tipText->property("text").toString().toStdString() : std::string(), kOddShown);
        QTest::qWait(300);  // its fade-in
        uirig::shot(w, QString::fromStdString("reader_names_tile_" + lang));
    }

    // The side menu, opened with its arrow, the entry hovered: the name on two lines, cut with an ellipsis.
    ASSERT_TRUE(uiwin::click(w, "menuArrow"));
    QQuickItem* entry = nullptr;
    ASSERT_TRUE(
        uiwin::waitFor([&] { return (entry = uiwin::item(w, QString::fromStdString("sideMenuCard_" + kOddReader))); }));
    QQuickItem* entryName = uiwin::findVisible(entry, "sideMenuReaderName");
    ASSERT_TRUE(entryName);
    EXPECT_EQ(entryName->property("text").toString().toStdString(), kOddShown);
    EXPECT_EQ(entryName->property("textFormat").toInt(), int(Qt::PlainText));
    QTest::mouseMove(w, entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
    EXPECT_TRUE(uiwin::waitFor([&] { return entryName->property("lineCount").toInt() == 2; }))
        << entryName->property("lineCount").toInt();
    EXPECT_TRUE(entryName->property("truncated").toBool()) << "longer than two lines: it ends in an ellipsis";
    QTest::qWait(600);  // the menu's opening
    uirig::shot(w, QString::fromStdString("reader_names_side_menu_" + lang));
    QTest::mouseMove(w, QPoint(w->width() - 5, w->height() - 5));
    ASSERT_TRUE(uiwin::click(w, "menuArrow"));

    // The system report's readers report from the monitor.
    EXPECT_TRUE(uiwin::waitFor([&] { return backend->getSysInfo().contains(names.road->readers); }))
        << backend->getSysInfo().toStdString();
    const QString report = backend->getSysInfo();
    EXPECT_TRUE(report.contains(QString::fromStdString(kOddShown).toHtmlEscaped())) << report.toStdString();
    EXPECT_FALSE(report.contains(QChar(0x202E))) << report.toStdString();
    EXPECT_TRUE(uiwin::warnings().isEmpty()) << uiwin::warnings().join("\n").toStdString();

    // Taken out: its balloon, and the reader leaves the list.
    BalloonWatch removed(monitor, names.removed, 90);
    ASSERT_TRUE(road.rig.card->remove());
    {
        SCOPED_TRACE("the balloon of the card taken out");
        showsTheName(removed.texts());
    }
    EXPECT_TRUE(uiwin::waitFor([&] { return !listsReader(*backend, kOddReader); }, 30000));
    EXPECT_EQ(road.monitor->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, ManagerRoadNames,
                         ::testing::Values(NamesLanguage{&kPolish, "Wykryto nową kartę", "Karta została wyjęta"},
                                           NamesLanguage{&kEnglish, "New card detected", "Card has been removed"}),
                         [](const ::testing::TestParamInfo<NamesLanguage>& info) {
                             return std::string(info.param.road->name) == "en" ? "English" : "Polish";
                         });

}  // namespace

int main(int argc, char** argv)
{
    // Started by the monitor from the staged folder as the manager: this test is the
    // manager already.
    if (argc > 0 && std::string(argv[0]).size() >= 17 &&
        std::string(argv[0]).compare(std::string(argv[0]).size() - 17, 17, "/kelvanor-manager") == 0)
        return 0;
    // Before the first message: the staged programs are this process's peers.
    std::string peers;
    for (const char* program : {"/kelvanor-monitor", "/kelvanor-can", "/kelvanor-ctkapp"})
        peers += (peers.empty() ? "" : ":") + stagedDir() + program;
    setenv("KELVANOR_PEER_PROGRAMS", peers.c_str(), 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
