// The whole road under Xvfb, on a session bus of the test's own with gnome-keyring as
// the Secret Service: a virtual contactless ZARN card (KELVANOR_TOVU_CL, a key and its
// certificate provisioned first) in a vpcd reader of the rig's pcscd, the real token
// host kelvanor-ctkapp as a process of its own, the CAN application (window, flow,
// propagator) in this process, and this test playing the monitor on
// "kelvanor_monitor". The monitor reports the reader with "canRequired"; the CAN is
// typed into the window with key clicks; a wrong CAN shows the error page and costs
// one try, the right one ends with "SUCCESS_1", the host then lists the card's
// items, and the CAN is remembered in the Secret Service and nowhere else.
#include <gtest/gtest.h>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "card_rig.h"

#include <QApplication>
#include <QCheckBox>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <chrono>

#include "app.h"
#include "app_messages.h"
#include "can_app.h"
#include "can_flow.h"
#include "ipc_objc.h"
#include "paths/paths.h"
#include "peer.h"
#include "remembered_can.h"
#include "shared.h"
#include "memory_scan.h"
#include "testkit.h"
#include "window.h"

namespace {

using namespace ctkexttest;
using namespace std::chrono_literals;

template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) QTest::qWait(20);
    return done();
}

// The monitor's part: the reader report, "existCanVerified" answered "0", and
// everything the CAN application sends it, in order.
class FakeMonitor : public QObject {
    Q_OBJECT
public:
    explicit FakeMonitor(const std::string& reader) : reader_(QByteArray::fromStdString(reader))
    {
        ipc.setName(QByteArray(appmsg::kChannelMonitor));
        connect(&ipc, &IpcBase::received, this, &FakeMonitor::take);
    }
    bool start() { return ipc.start(); }
    void reportReader()
    {
        ipc.msgToCan(IpcMsg{{appmsg::kCurrReader, reader_},
                            {appmsg::kCanRequired, appmsg::kTrue},
                            {appmsg::kIsr, appmsg::kOne},
                            {appmsg::kCertLoad, appmsg::kTrue}});
    }
    QList<IpcMsg> got;
    QList<IpcMsg> with(const char* key) const
    {
        QList<IpcMsg> out;
        for (const IpcMsg& m : got)
            if (m.contains(key)) out << m;
        return out;
    }

public slots:
    void take(IpcMsg m)
    {
        if (m.to() != ipc.name()) return;
        got << m;
        if (m.contains(appmsg::kGetCurrReader)) reportReader();
        if (m.contains(appmsg::kExistCanVerified)) ipc.sendReply(m, IpcMsg{{appmsg::kExistCanVerifiedRes, "0"}});
    }

private:
    Ipc ipc;
    QByteArray reader_;
};

// The test's root (settings and logs, logging on) and its session's home.
std::string g_root;

std::string listing()
{
    std::string out;
    testkit::run(std::string(KELVANOR_CTK_EXE) + " --list", &out);
    return out;
}

// Types `text` one key at a time: no string of the whole text is made on the way.
void typeKeys(QWidget* widget, const std::string& text)
{
    for (const char c : text) QTest::keyClick(widget, c);
}

TEST(CanRoad, TypedCanPublishesTheCardThroughTheTokenHost)
{
    cantest::CardRig rig;
    // A CAN made at run time, so that a copy of it in this process is one made here.
    std::string typedCan;
    typedCan.reserve(64);
    for (const char d : std::string("806142")) typedCan.push_back(char('0' + (d - '0' + 4) % 10));
    rig.config.can = typedCan;
    rig.start();
    if (HasFatalFailure()) return;
    const std::string& reader = rig.reader;
    const vcard::zarn::Config& config = rig.config;
    const Provisioned& key = rig.key;

    const std::string home = testkit::freshDir("kelvanor-can-ctkapp");
    Child host({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + home}, home + "/out.txt");

    FakeMonitor monitor(reader);
    ASSERT_TRUE(monitor.start());
    CanApp can;
    can.start(1);
    Window* w = can.window();
    CanFlow* flow = can.flow();

    // The monitor's report shows the window with the entry page.
    ASSERT_TRUE(spin([&] { return w->isVisible(); }, 20s));
    EXPECT_EQ(w->page(), Window::kHome);
    EXPECT_TRUE(flow->guiRequired());
    EXPECT_FALSE(w->verifyButton()->isEnabled());
    ASSERT_TRUE(w->rememberBox()->isEnabled()) << "a Secret Service answers";
    EXPECT_TRUE(w->rememberBox()->isChecked());
    w->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(w));

    // A wrong CAN: the card-level failure comes back on the entry page.
    QTest::keyClicks(w->input(), "654321");
    EXPECT_TRUE(w->verifyButton()->isEnabled());
    QTest::keyClick(w->input(), Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return monitor.with(appmsg::kPropagationFin).size() == 1; }, 120s));
    const IpcMsg wrong = monitor.with(appmsg::kPropagationFin).first();
    EXPECT_EQ(wrong.value(appmsg::kPropagationFin).toStdString(), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    EXPECT_EQ(wrong.value(appmsg::kRid).toStdString(), reader);
    EXPECT_FALSE(wrong.contains(appmsg::kSetCardIsRead));
    ASSERT_TRUE(spin([&] { return w->isVisible() && w->errorLabel()->isVisible(); }, 10s));
    EXPECT_EQ(w->errorLabel()->text(), CanFlow::resultText(wrong.value(appmsg::kPropagationFin)));
    EXPECT_EQ(w->page(), Window::kHome);
    EXPECT_EQ(monitor.with(appmsg::kPropagationStarted).size(), 1);
    EXPECT_EQ(monitor.with(appmsg::kMsgWaitingForCtk).size(), 1);
    EXPECT_EQ(monitor.with(appmsg::kMsgCtkWorking).size(), 1);
    EXPECT_EQ(listing(), "no tokens\n  reader \"" + reader + "\": the last CAN check failed (" +
                             std::to_string(MW_LIB_ERROR_WRONG_PIN) + ")\n");

    // The right CAN, after "Dalej" is enabled again.
    ASSERT_TRUE(spin([&] { return flow->verifyAllowed(); }, 5s));
    w->input()->clear();
    typeKeys(w->input(), typedCan);
    ASSERT_TRUE(w->verifyButton()->isEnabled());
    QTest::mouseClick(w->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(spin([&] { return monitor.with(appmsg::kPropagationFin).size() == 2; }, 120s));
    const IpcMsg right = monitor.with(appmsg::kPropagationFin).last();
    EXPECT_EQ(right.value(appmsg::kPropagationFin), "SUCCESS_1") << right.toString().toStdString();
    EXPECT_EQ(right.value(appmsg::kSetCardIsRead), "1");
    EXPECT_EQ(right.value("reply"), "0");
    // Handed over and checked (the flow has taken the result), no text of the CAN
    // (UTF-16: the input's, a QString's) is left in the window, the flow or the
    // propagator. (Byte copies cannot be told from this test's own: the card's set-up,
    // the Secret Service's answer. The Secret Service is asked before the scan: the
    // application's close after the success ends every event loop, the wait for its
    // answer too, once the scan is over.)
    ASSERT_TRUE(spin([&] { return !flow->isPropagationRunning(); }, 10s));
    EXPECT_EQ(RememberedCan().read(flow->cardKey()).toStdString(), config.can);
    const testkit::MemoryHits after = testkit::scanMemory(getpid(), typedCan);
    EXPECT_EQ(after.utf16, 0) << "the CAN as UTF-16 after the check";
    EXPECT_TRUE(w->input()->text().isEmpty());

    const std::string published = listing();
    EXPECT_NE(published.find("token \"" + reader + "\""), std::string::npos) << published;
    EXPECT_NE(published.find(key.certLabel), std::string::npos) << published;

    // Remembered in the Secret Service (above), and in no file under the home or the
    // root: the application's log (written, the logs folder is there) names neither CAN typed.
    QStringList folders{QString::fromStdString(g_root)};
    if (const char* testHome = std::getenv("KELVANOR_TEST_HOME")) folders << QString::fromLocal8Bit(testHome);
    bool logged = false;
    for (const QString& folder : folders) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly)) continue;
            logged = logged || f.fileName() == App::logFile();
            const QByteArray text = f.readAll();
            for (const std::string& typed : {config.can, std::string("654321")})
                EXPECT_FALSE(text.contains(QByteArray::fromStdString(typed))) << f.fileName().toStdString();
        }
    }
    EXPECT_TRUE(logged) << "no log at " << App::logFile().toStdString();
    // The success closes the application: "canClosed" goes to the monitor once.
    ASSERT_TRUE(spin([&] { return !monitor.with(appmsg::kCanClosed).isEmpty(); }, 10s));
    EXPECT_EQ(monitor.with(appmsg::kCanClosed).first().value(appmsg::kRid).toStdString(), reader);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(testkit::scanMemory(getpid(), typedCan).utf16, 0) << "the CAN as UTF-16 once the window closed";

    EXPECT_EQ(host.stop(), 0);
    testkit::run("rm -rf '" + home + "'");
}

}  // namespace

int main(int argc, char** argv)
{
    // Settings and logs under a root of the test's own, never the user's.
    g_root = testkit::useFreshRoot("kelvanor-can-road");
    if (kelvanor::paths::makeLogsDir() != 0) return 1;
    App::instance()->init("Can", QString(), 64, QByteArray());
    Shared::loadResources();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(CanApp::kVersion);
    App::instance()->initQApp();
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "road_test.moc"
