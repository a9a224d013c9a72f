// The manager's window at rest draws nothing: on the home page and on the page of
// each kind of card, once what the page shows has settled (the side menu's logo
// turns for three seconds after the home page comes), no frame is swapped in the
// next three seconds. The loader pictures that are hidden (the window's and the
// pop-up's) and the photo's loader once the photo is in do not run.
#include <QQmlApplicationEngine>
#include <QSignalSpy>

#include "ui_rig.h"
#include "window_driver.h"

class RestTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    QObject* backend = nullptr;

    // Frames swapped in `ms` of the window, counted from the swaps themselves.
    int framesIn(int ms)
    {
        QSignalSpy frames(w, &QQuickWindow::frameSwapped);
        QTest::qWait(ms);
        return frames.count();
    }
    // Waits until a whole second passes without a frame (at most 20 s): what the
    // page does when it comes (transitions, the logo's turn) is over.
    bool settles()
    {
        return uiwin::waitFor([&] { return framesIn(1000) == 0; }, 20000);
    }
    // The pictures of the window that are shown and run now, by their files.
    QStringList running()
    {
        QStringList out;
        for (QQuickItem* item : w->contentItem()->findChildren<QQuickItem*>())
            if (item->inherits("AnimatedSvg") && item->isVisible() && item->property("running").toBool())
                out << item->property("source").toString();
        return out;
    }
    bool goTo(const QString& tile, const QString& page)
    {
        QObject* stack = w->findChild<QObject*>("stackView");
        uiwin::waitFor([&] { return !stack->property("busy").toBool(); });
        if (!uiwin::click(w, tile)) return false;
        return uiwin::waitFor([&] { return uiwin::currentPage(w) == page; });
    }

private slots:
    void initTestCase()
    {
        uirig::init();
        engine = std::make_unique<QQmlApplicationEngine>();
        uirig::setContext(*engine);
        w = uiwin::openMainWindow(*engine);
        QVERIFY(w);
        backend = w->findChild<QObject*>("backend");
        QVERIFY(backend);
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        uirig::Rig().report(backend, uirig::readersValue({"KELVANOR_TOVU", "KELVANOR_SARV", "TRAVIK"}));
        QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "readersHeading") == "Twoje czytniki (3)"; }));
    }

    void pageAtRestDrawsNothing_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("page");
        QTest::newRow("home") << QString() << "pageHome";
        QTest::newRow("own card") << "KELVANOR_TOVU reader"
                                  << "kelvanor_tovu";
        QTest::newRow("signature card") << "KELVANOR_SARV reader"
                                        << "kelvanor_sarv";
        QTest::newRow("identity card") << "TRAVIK reader"
                                       << "travik";
        QTest::newRow("home again") << QString() << "pageHome";
    }
    void pageAtRestDrawsNothing()
    {
        QFETCH(QString, reader);
        QFETCH(QString, page);
        if (uiwin::currentPage(w) != "pageHome") QVERIFY(goTo("sideMenuLogo", "pageHome"));
        if (!reader.isEmpty()) QVERIFY(goTo("readerTile_" + reader, page));
        if (page == "travik") QVERIFY(uiwin::waitFor([&] { return uiwin::text(w, "fullName").contains("JAN"); }));
        QVERIFY2(settles(), qPrintable("still drawing; running: " + running().join(", ")));
        QCOMPARE(running(), QStringList());
        QCOMPARE(framesIn(3000), 0);
    }

    void cleanupTestCase()
    {
        engine.reset();
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(RestTest)
#include "rest_test.moc"
