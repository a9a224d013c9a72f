// The tray icon's frames, animation and balloons without a tray: the suite's artwork
// as shipped, the frame file's rules on small texts, the animation cycle over the
// frames between the idle and the card-read icon, and balloon bursts on short periods.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include "shared.h"
#include "tray_icon.h"

namespace {

const QByteArray kTemplate = "<svg><style>.C0 {fill:red}</style><path class=\"C0\"/></svg>";

QByteArray resource(const char* path)
{
    QFile f(QStringLiteral(":/") + path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

// The style text of a frame made over kTemplate.
QByteArray styleOf(const QByteArray& frame)
{
    const int open = frame.indexOf("<style>\n") + 8;
    return frame.mid(open, frame.indexOf("\n</style>") - open);
}

struct Recorder {
    QList<QByteArray> shown;
    QList<TrayIcon::Message> balloons;
    size_t read = 0;
    void attach(TrayIcon& icon)
    {
        icon.setFrameSink([this](const QByteArray& svg) { shown << svg; });
        icon.setBalloonSink([this](const TrayIcon::Message& m) { balloons << m; });
        icon.setCardsRead([this] { return read; });
        icon.setFontColor([] { return QStringLiteral("#272321"); });
    }
};

// Four plain sections over kTemplate: frame k has the style ".F{k}".
QByteArray fourSections()
{
    return "--a\n.F0 {x:1}\n--b\n.F1 {x:1}\n--c\n.F2 {x:1}\n--d\n.F3 {x:1}\n--\n";
}

TEST(TrayArtwork, TheSuitesArtworkGivesFifteenFramesAndTwoUpdateVariants)
{
    const QByteArray svg = resource("icons/trayicon-16x16.svg");
    const QByteArray plain = TrayIcon::styleFreeTemplate(svg);
    EXPECT_TRUE(plain.contains("<style></style>"));
    EXPECT_FALSE(plain.contains("opacity"));
    const TrayIcon::Frames f = TrayIcon::parseFrames(plain, resource("icons/trayicon-animate.txt"), "white");
    ASSERT_EQ(f.frames.size(), 15);
    for (const QByteArray& frame : f.frames + QVector<QByteArray>{f.updateNoPace, f.updateIsPace}) {
        SCOPED_TRACE(frame.toStdString());
        EXPECT_FALSE(frame.contains("trayFontColor"));
        EXPECT_FALSE(frame.contains("unactiveOpacity"));
        EXPECT_FALSE(frame.contains("ispaceUpdateOpacity"));
        EXPECT_TRUE(frame.contains("fill:white"));
        EXPECT_TRUE(frame.contains("class=\"C7\""));
    }
    EXPECT_TRUE(f.frames.first().contains(".C0 {fill:white; opacity:0.35}"));
    EXPECT_TRUE(f.frames.first().contains(".C7 {fill:orange; opacity:0}"));
    EXPECT_TRUE(f.updateNoPace.contains(".C7 {fill:orange; opacity:1}"));
    EXPECT_TRUE(f.frames.last().contains(".C6 {fill:white; opacity:1}"));
    // The card-read update variant keeps its dot at the opacity of its variable: 0.
    EXPECT_TRUE(f.updateIsPace.contains(".C7 {fill:orange; opacity:0}"));
    // frame2 (index 1) lights the first segment only.
    EXPECT_TRUE(f.frames.at(1).contains(".C0 {fill:white; opacity:1}"));
    EXPECT_TRUE(f.frames.at(1).contains(".C1 {fill:white; opacity:0.35}"));
}

TEST(TrayArtwork, FrameFileRules)
{
    const QByteArray plain = TrayIcon::styleFreeTemplate(kTemplate);
    ASSERT_EQ(plain, "<svg><style></style><path class=\"C0\"/></svg>");
    EXPECT_TRUE(TrayIcon::styleFreeTemplate("<svg/>").isEmpty());
    struct Case {
        const char* name;
        QByteArray text;
        QList<QByteArray> styles;  // of the ordinary frames
        QByteArray noPace, isPace;
    };
    const Case cases[] = {
        {"four sections, the last closed by a lone --",
         fourSections(),
         {".F0 {x:1}\n", ".F1 {x:1}\n", ".F2 {x:1}\n", ".F3 {x:1}\n"},
         {},
         {}},
        {"the section open at the end is not made", "--a\n.F0 {x:1}\n--b\n.F1 {x:1}\n", {".F0 {x:1}\n"}, {}, {}},
        {"a lone brace is dropped; lines before the first header join the first section",
         ".pre {x:1}\n--a\n.F0 {x:1\n}\n  \n--\n",
         {".pre {x:1}\n.F0 {x:1\n"},
         {},
         {}},
        {"variables in name order, also inside an earlier value, and later definitions win",
         "b = cc\na = b\ncc=1\ncc = 2\n--f\n.F {o:a}\n--\n",
         {".F {o:2}\n"},
         {},
         {}},
        {"the update sections keep their lines for the next section",
         "--frame-isupdate-nopace\n.U {x:1}\n--f\n.F {x:1}\n--frame-isupdate-ispace\n.V {x:1}\n--\n",
         {".U {x:1}\n.F {x:1}\n"},
         ".U {x:1}\n",
         ".V {x:1}\n"},
        {"the built-in variables",
         "--f\n.F {c:trayFontColor; o:ispaceUpdateOpacity}\n--\n",
         {".F {c:#abc; o:0}\n"},
         {},
         {}},
        {"an empty header name makes nothing", "--\n.F {x:1}\n--\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrayIcon::Frames f = TrayIcon::parseFrames(plain, c.text, "#abc");
        QList<QByteArray> styles;
        for (const QByteArray& frame : f.frames) {
            EXPECT_TRUE(frame.startsWith("<svg><style>\n"));
            EXPECT_TRUE(frame.endsWith("\n</style>\n<path class=\"C0\"/></svg>"));
            styles << styleOf(frame);
        }
        EXPECT_EQ(styles, c.styles);
        EXPECT_EQ(f.updateNoPace.isEmpty() ? QByteArray() : styleOf(f.updateNoPace), c.noPace);
        EXPECT_EQ(f.updateIsPace.isEmpty() ? QByteArray() : styleOf(f.updateIsPace), c.isPace);
    }
}

TEST(TrayAnimation, CyclesThroughTheFramesBetweenIdleAndCardRead)
{
    // n frames from the suite's artwork (15), and small files of 4, 2 and 1 sections.
    const QByteArray suite = resource("icons/trayicon-animate.txt");
    const QByteArray two = "--a\n.F0 {x:1}\n--b\n.F1 {x:1}\n--\n";
    const QByteArray one = "--a\n.F0 {x:1}\n--\n";
    struct Case {
        QByteArray svg, text;
        QList<int> expected;  // the frames of 15 steps
    };
    QList<int> cycle15;
    for (int i = 0; i < 15; ++i) cycle15 << 1 + i % 13;
    const Case cases[] = {
        {resource("icons/trayicon-16x16.svg"), suite, cycle15},
        {kTemplate, fourSections(), {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}},
        {kTemplate, two, QList<int>() << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1 << 1},
        {kTemplate, one, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        TrayIcon icon;
        Recorder rec;
        rec.attach(icon);
        icon.setArtwork(c.svg, c.text);
        QList<int> seen;
        for (int i = 0; i < 15; ++i) {
            const int before = rec.shown.size();
            icon.animStep();
            if (rec.shown.size() > before) seen << icon.frameIndex();
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(TrayAnimation, RunsOnItsTimerAndTheTickAfterTheStopResetsTheCounter)
{
    TrayIcon icon;
    Recorder rec;
    rec.attach(icon);
    icon.setPeriods(1000, 20);
    icon.setArtwork(kTemplate, fourSections());
    ASSERT_EQ(icon.frameIndex(), 0);
    icon.animStart();
    EXPECT_TRUE(icon.isAnimating());
    EXPECT_EQ(icon.frameIndex(), 1);
    QTest::qWait(150);
    icon.animStop();
    EXPECT_FALSE(icon.isAnimating());
    EXPECT_EQ(icon.frameIndex(), 0) << "the resting frame with no card read";
    const int afterStop = icon.animationCounter();
    EXPECT_TRUE(afterStop == 1 || afterStop == 2);
    QTest::qWait(100);
    EXPECT_EQ(icon.animationCounter(), 1);
    // Several ticks ran in between, each showing frames 1 and 2 only.
    QList<int> animated;
    for (const QByteArray& svg : rec.shown) animated << styleOf(svg).mid(2, 1).toInt();
    EXPECT_GE(rec.shown.size(), 4);
    EXPECT_EQ(animated.first(), 0);
    for (int i = 1; i + 1 < animated.size(); ++i) EXPECT_TRUE(animated[i] == 1 || animated[i] == 2) << i;
    EXPECT_EQ(animated.last(), 0);
    // The next animation starts at frame 1 again, with one chain of ticks.
    icon.animStart();
    EXPECT_EQ(icon.frameIndex(), 1);
    icon.animStart();
    EXPECT_EQ(icon.frameIndex(), 2);
    rec.shown.clear();
    QTest::qWait(200);
    icon.animStop();
    EXPECT_LE(rec.shown.size(), 200 / 20 + 3) << "one tick chain, not two";
}

// An icon that is not on the screen (a desktop without a tray) is not animated: no
// step and no tick; once its tick finds it gone the chain ends. The next start after it
// shows again runs it from frame 1.
TEST(TrayAnimation, RunsOnlyWhileTheIconIsShown)
{
    TrayIcon icon;
    Recorder rec;
    rec.attach(icon);
    bool shown = false;
    icon.setShownCheck([&] { return shown; });
    icon.setPeriods(1000, 20);
    icon.setArtwork(kTemplate, fourSections());
    rec.shown.clear();
    icon.animStart();
    EXPECT_TRUE(icon.isAnimating());
    EXPECT_FALSE(icon.isTicking()) << "no tick for an icon nobody sees";
    EXPECT_TRUE(rec.shown.isEmpty()) << "no frame made";
    icon.animStop();
    EXPECT_EQ(icon.animationCounter(), 1);

    shown = true;
    icon.animStart();
    EXPECT_TRUE(icon.isTicking());
    EXPECT_EQ(icon.frameIndex(), 1);
    shown = false;  // the tray went away
    EXPECT_TRUE(QTest::qWaitFor([&] { return !icon.isTicking(); }, 5000)) << "the chain ends at its next tick";
    const int frames = rec.shown.size();
    EXPECT_TRUE(icon.isAnimating());
    icon.animStop();
    EXPECT_EQ(icon.animationCounter(), 1) << "the next animation starts at frame 1";
    EXPECT_EQ(rec.shown.size(), frames + 1) << "only the resting frame";
    EXPECT_EQ(icon.frameIndex(), 0);
    shown = true;
    icon.animStart();
    EXPECT_EQ(icon.frameIndex(), 1);
    EXPECT_TRUE(icon.isTicking());
    icon.animStop();
}

TEST(TrayFrames, RestingFrameFollowsCardsReadAndTheUpdateState)
{
    TrayIcon icon;
    Recorder rec;
    rec.attach(icon);
    const QByteArray text =
        "--frame1\n.F0 {x:1}\n--frame-isupdate-nopace\n.U0 {x:1}\n--frame2\n.F1 {x:1}\n"
        "--frame3\n.F2 {x:1}\n--frame-isupdate-ispace\n.U2 {x:1}\n--\n";
    icon.setArtwork(kTemplate, text);
    ASSERT_EQ(icon.frames().size(), 3);
    icon.update();
    EXPECT_EQ(styleOf(rec.shown.last()), ".F0 {x:1}\n");
    rec.read = 1;
    icon.update();
    EXPECT_EQ(styleOf(rec.shown.last()), ".F2 {x:1}\n");
    icon.setUpdateAvailable(true);
    EXPECT_EQ(styleOf(rec.shown.last()), ".U2 {x:1}\n") << "card read, update";
    rec.read = 0;
    icon.update();
    EXPECT_EQ(styleOf(rec.shown.last()), ".U0 {x:1}\n") << "idle, update";
    icon.animStep();
    EXPECT_EQ(styleOf(rec.shown.last()), ".U0 {x:1}\n.F1 {x:1}\n")
        << "frame 1 is an ordinary one (it took the update section's lines)";
    icon.setPeriods(1000, 100000);
    icon.animStart();
    icon.showFrame(0);
    EXPECT_EQ(styleOf(rec.shown.last()), ".F0 {x:1}\n") << "during the animation the ordinary frames show";
    icon.animStop();
    EXPECT_TRUE(rec.balloons.isEmpty());
}

TEST(TrayBalloons, OnlyTheLastOfABurstShowsAndNothingBeforeTheTrayIsReady)
{
    TrayIcon icon;
    Recorder rec;
    rec.attach(icon);
    icon.setArtwork(kTemplate, fourSections());
    // Stepped by hand: three in one period, one balloon.
    icon.showMessage("one", "1");
    icon.update("two", "2");
    icon.showMessage("three", "3", 3000);
    icon.balloonStep();
    EXPECT_TRUE(rec.balloons.isEmpty()) << "not ready: nothing shown";
    EXPECT_EQ(icon.lastMessageText(), "3");
    EXPECT_EQ(icon.queued(), 0);

    // On the loop's own timer: a burst before the tray is ready waits for the first step.
    icon.setPeriods(300, 200);
    icon.showMessage("a", "");
    icon.showMessage("b", "");
    icon.setReady();
    ASSERT_EQ(rec.balloons.size(), 1);
    EXPECT_EQ(rec.balloons.last().title, "b");
    // A burst inside one period: only its last balloon, at the next step.
    icon.showMessage("c", "");
    icon.showMessage("d", "");
    icon.showMessage("e", "x", 3000);
    EXPECT_EQ(rec.balloons.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.balloons.size() == 2; }, 5000));
    EXPECT_EQ(rec.balloons.last().title, "e");
    EXPECT_EQ(rec.balloons.last().timeoutMs, 3000);
    QTest::qWait(700);
    EXPECT_EQ(rec.balloons.size(), 2) << "an empty queue shows nothing";
    EXPECT_FALSE(icon.balloonLoopRunning()) << "with nothing to show, the loop sleeps";
    // Two balloons a period apart both show.
    icon.showMessage("f", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.balloons.size() == 3; }, 5000));
    icon.showMessage("g", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.balloons.size() == 4; }, 5000));
    EXPECT_EQ(rec.balloons.at(2).title, "f");
    EXPECT_EQ(rec.balloons.at(3).title, "g");
}

// After a quiet spell the first balloon does not wait for a period: it shows on the
// next turn of the event loop; the next one keeps its period's distance. (A period
// of a minute, so only the order of the events decides.)
TEST(TrayBalloons, TheFirstBalloonAfterAQuietSpellWaitsNoPeriod)
{
    TrayIcon icon;
    Recorder rec;
    rec.attach(icon);
    icon.setArtwork(kTemplate, fourSections());
    icon.setPeriods(60000, 200);
    icon.setReady();
    EXPECT_FALSE(icon.balloonLoopRunning());
    // A card's messages within the gathering pause: only the newest is shown, and
    // within the pause, not a period later.
    icon.update("Trwa oczekiwanie", "reader");
    QTest::qWait(TrayIcon::kBalloonGatherMs / 3);
    icon.showMessage("Odczytano 1 certyfikat", "reader");
    EXPECT_TRUE(rec.balloons.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rec.balloons.isEmpty(); }, TrayIcon::kBalloonGatherMs + 100));
    ASSERT_EQ(rec.balloons.size(), 1);
    EXPECT_EQ(rec.balloons.first().title, "Odczytano 1 certyfikat");
    icon.showMessage("next", "");
    QTest::qWait(TrayIcon::kBalloonGatherMs + 100);
    EXPECT_EQ(rec.balloons.size(), 1) << "the balloon after it waits for its period";
    EXPECT_EQ(icon.queued(), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Shared::loadResources();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
