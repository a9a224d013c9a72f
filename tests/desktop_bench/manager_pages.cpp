// The manager's memory on each page and after many page visits, beside its floor
// (floor_quick: a Qt Quick window of the manager's size with the QML modules its pages
// import), in one run. A benchmark, not a test: it prints a table.
//
// The manager's window (main.qml with the real Backend and the card library's Driver)
// runs in this process, on a virtual KELVANOR_TOVU card and a virtual KELVANOR_SARV
// card (kelvanor-vcard processes) in the rig's vpcd readers; the monitor's readers report is handed to the
// Backend as the monitor sends it. Each page is opened as a user does, with a click on
// its tile of the home page, and left with a click on the side menu's logo. Memory is
// the process's RSS and PSS (/proc/self/smaps_rollup) once the page has settled.
//
//   bench.sh <desktop_bench_pages_run>    (Xvfb, a session bus, the rig's pcscd)
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <malloc.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "backend_fixture.h"
#include "pcsc_client.h"
#include "ui_rig.h"
#include "vpcd.h"
#include "window_driver.h"

namespace {

// KELVANOR_BENCH_VISITS sets another count.
const int kVisits = qEnvironmentVariableIsSet("KELVANOR_BENCH_VISITS") ? qEnvironmentVariableIntValue("KELVANOR_BENCH_VISITS") : 90;
constexpr int kSettleMs = 1500;

struct Memory {
    double rssMb = 0, pssMb = 0;
};

long field(const std::string& text, const std::string& key)
{
    const auto at = text.find(key + ":");
    return at == std::string::npos ? 0 : std::stol(text.substr(at + key.size() + 1));
}

Memory memoryOf(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::stringstream text;
    text << in.rdbuf();
    return {field(text.str(), "Rss") / 1024.0, field(text.str(), "Pss") / 1024.0};
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The cards play in processes of their own: their memory is not the manager's.
    struct Card {
        explicit Card(vcard::VpcdCardProcess::Options o) : reader(rig::readerForPort(o.port)), process(std::move(o)) {}
        std::string reader;
        vcard::VpcdCardProcess process;
    };
    Card tovuIn({"KELVANOR_TOVU", vcard::kFirstVpcdPort, {"zarn"}, "", ""});
    Card sarvIn({"KELVANOR_SARV", uint16_t(vcard::kFirstVpcdPort + 1), {"sarv"}, "", ""});
    for (Card* c : {&tovuIn, &sarvIn}) {
        c->process.start();
        if (!rig::waitForCard(c->reader, true, std::chrono::seconds(20))) {
            std::fprintf(stderr, "the virtual cards did not come into the rig's readers\n");
            return 1;
        }
    }

    QProcess floor;
    floor.start(FLOOR_QUICK_EXE, QStringList());
    if (!floor.waitForStarted()) return 1;

    mgrtest::initManagerApp();
    QQmlApplicationEngine engine;
    Backend* backend = nullptr;
    QQuickWindow* w = uirig::openManager(engine, &backend);
    if (!w) return 1;
    mgrtest::deliver(*backend, mgrtest::readersMessage(
                                   ("KELVANOR_TOVU:" + tovuIn.reader + "||KELVANOR_SARV:" + sarvIn.reader + "||").c_str()));
    QObject* stack = w->findChild<QObject*>("stackView");
    const auto settled = [&] { return !stack->property("busy").toBool(); };

    // Opens the card's page from the home page (its certificates and PIN buttons shown);
    // openedMs: from the click to the page settled.
    qint64 openedMs = 0;
    const auto open = [&](const std::string& reader, const QString& page, const QString& pinButton) {
        if (!uiwin::waitFor(settled)) return false;
        QElapsedTimer clock;
        clock.start();
        if (!uiwin::click(w, QString::fromStdString("readerTile_" + reader))) return false;
        const bool shown =
            uiwin::waitFor([&] { return uiwin::currentPage(w) == page && uiwin::item(w, pinButton) != nullptr; },
                           60000) &&
            uiwin::waitFor(settled);
        openedMs = clock.elapsed();
        return shown;
    };
    const auto home = [&] {
        return uiwin::click(w, "sideMenuLogo") &&
               uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }) && uiwin::waitFor(settled);
    };
    const auto here = [&] {
        QTest::qWait(kSettleMs);
        return memoryOf("self");
    };
    struct Row {
        std::string what;
        Memory m;
        qint64 openedMs = -1;  // a card page: its opening
    };
    std::vector<Row> rows;
    const auto pages = [&](const std::string& when) {
        if (!uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; })) return false;
        rows.push_back({"home page" + when, here()});
        if (!open(tovuIn.reader, "kelvanor_tovu", "pinButton_pin auth")) return false;
        rows.push_back({"KELVANOR_TOVU page" + when, here(), openedMs});
        if (!home() || !open(sarvIn.reader, "kelvanor_sarv", "pinButton_card pin")) return false;
        rows.push_back({"KELVANOR_SARV page" + when, here(), openedMs});
        return home();
    };

    if (!pages("")) {
        std::fprintf(stderr, "a page did not open\n");
        return 1;
    }
    for (int i = 0; i < kVisits; ++i) {
        const bool first = i % 2 == 0;
        if (!open(first ? tovuIn.reader : sarvIn.reader, first ? "kelvanor_tovu" : "kelvanor_sarv",
                  first ? "pinButton_pin auth" : "pinButton_card pin") ||
            !home()) {
            std::fprintf(stderr, "visit %d did not open its page\n", i + 1);
            return 1;
        }
    }
    if (!pages(", after " + std::to_string(kVisits) + " visits")) return 1;
    // Where what grew lies: what each release hands back, one after the other (figures to
    // read; the program applies none of them).
    struct Release {
        const char* what;
        std::function<void()> step;
        Memory after;
    };
    std::vector<Release> releases{
        {"the JS heap collected", [&] { engine.collectGarbage(); }, {}},
        {"the unused QML components dropped", [&] { engine.trimComponentCache(); }, {}},
        {"the window's graphics caches released", [&] { w->releaseResources(); }, {}},
        {"malloc_trim(0)", [] { malloc_trim(0); }, {}},
    };
    const Memory kept = here();
    for (Release& r : releases) {
        r.step();
        r.after = here();
    }
    const Memory trimmed = releases.back().after;
    const Memory floorMemory = memoryOf(std::to_string(floor.processId()));

    std::printf("\n%-48s %9s %9s %12s %10s\n", "manager (this run)", "RSS MB", "PSS MB", "RSS / floor", "opened in");
    std::printf("%-48s %9.1f %9.1f %12s\n", "floor: Qt Quick window", floorMemory.rssMb, floorMemory.pssMb, "");
    for (const Row& r : rows) {
        std::printf("%-48s %9.1f %9.1f %11.2fx", r.what.c_str(), r.m.rssMb, r.m.pssMb, r.m.rssMb / floorMemory.rssMb);
        if (r.openedMs >= 0) std::printf(" %7lld ms", static_cast<long long>(r.openedMs));
        std::printf("\n");
    }
    for (const Release& r : releases)
        std::printf("%-48s %9.1f %9.1f %11.2fx\n", (std::string("  then ") + r.what).c_str(), r.after.rssMb,
                    r.after.pssMb, r.after.rssMb / floorMemory.rssMb);
    std::printf("growth per visit: %.3f MB; all four releases hand back %.1f MB\n",
                (rows[3].m.rssMb - rows[0].m.rssMb) / (kVisits + 2), kept.rssMb - trimmed.rssMb);
    floor.terminate();
    floor.waitForFinished(5000);
    return 0;
}
