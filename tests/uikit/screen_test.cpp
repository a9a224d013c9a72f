// On a real X server (Xvfb, no window manager, no compositor): the screens' scale
// factors for the resolution the server runs at, and a frameless pop-up that draws
// and follows a drag made with the X pointer (xdotool). KELVANOR_EXPECT_SCALE holds
// the factors the server's screens must get, separated by commas ("1", "2", "2,1").
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QtTest>

#include "gui_base.h"
#include "popup.h"
#include "uikit_test.h"

namespace {

// What the X server shows at a point of the screen.
QColor onScreen(const QPoint& global)
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    return shot.isNull() ? QColor() : shot.pixelColor(0, 0);
}

// Presses the left button at `from`, moves the pointer to `to` and lets go, on the X
// server itself; the events come back to the application as a user's would.
bool dragOnScreen(const QPoint& from, const QPoint& to)
{
    const auto xy = [](const QPoint& p) { return QStringList{QString::number(p.x()), QString::number(p.y())}; };
    QProcess xdotool;
    xdotool.start("xdotool", QStringList{"mousemove", "--sync"} + xy(from) + QStringList{"mousedown", "1"} +
                                 QStringList{"mousemove", "--sync"} + xy((from + to) / 2) +
                                 QStringList{"mousemove", "--sync"} + xy(to) + QStringList{"mouseup", "1"});
    while (xdotool.state() != QProcess::NotRunning) QTest::qWait(20);
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

}  // namespace

class ScreenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        uikit::initResources();
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    }
    void scaleFactorsOfTheScreens();
    void framelessPopupDrawsAndFollowsADrag();
    void popupFitsTheScreen();
};

void ScreenTest::scaleFactorsOfTheScreens()
{
    const QByteArray expected = qgetenv("KELVANOR_EXPECT_SCALE").replace(',', ';');
    if (expected.isEmpty()) QSKIP("KELVANOR_EXPECT_SCALE not set");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    GuiBase::calcScaleFactorEnv(900, 697);
    QCOMPARE(qgetenv("QT_SCREEN_SCALE_FACTORS"), expected);
}

void ScreenTest::framelessPopupDrawsAndFollowsADrag()
{
    Popup popup(nullptr, "Przeciąganie");
    popup.setInformation("Okno bez ramki<informative>rysuje się i przesuwa", QDialogButtonBox::Ok);
    popup.show(300, 120);
    QVERIFY(QTest::qWaitForWindowExposed(&popup));
    QFrame* frame = popup.form().mainFrame;
    // Grown to 192 dpi and still in the middle of the screen.
    QVERIFY(frame->width() > 2 * 330);
    const QPoint off = popup.geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
    QVERIFY2(off.manhattanLength() <= 2, qPrintable(QString("%1, %2 off the centre").arg(off.x()).arg(off.y())));

    // The frame as the X server shows it: the theme's white, with the text on it.
    const QPoint inside = frame->mapToGlobal(QPoint(8, frame->height() - 8));
    QTRY_COMPARE(onScreen(inside), QColor(Qt::white));
    const QRect text(popup.form().lText->mapToGlobal(QPoint(0, 0)), popup.form().lText->size());
    const QImage shown =
        QGuiApplication::primaryScreen()->grabWindow(0, text.x(), text.y(), text.width(), text.height()).toImage();
    QVERIFY(uikit::detailPixels(shown) > 50);

    if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");
    // Drag by the title band: the window follows the pointer.
    const QPoint start = popup.pos();
    const QPoint grip = frame->mapToGlobal(QPoint(30, 20));
    QVERIFY(dragOnScreen(grip, grip + QPoint(120, 60)));
    QTRY_COMPARE(popup.pos(), start + QPoint(120, 60));
    QTRY_VERIFY(!popup.isDragging());
    QTRY_COMPARE(onScreen(frame->mapToGlobal(QPoint(8, frame->height() - 8))), QColor(Qt::white));

    // A press on the text below the band does not drag.
    const QPoint now = popup.pos();
    const QPoint low = frame->mapToGlobal(QPoint(frame->width() / 2, frame->height() - 10));
    QVERIFY(dragOnScreen(low, low + QPoint(80, 40)));
    QTest::qWait(100);
    QCOMPARE(popup.pos(), now);
}

// However dense the screen, the frame grows no larger than the screen's room: the
// whole frame, its buttons and its close button are on the screen.
void ScreenTest::popupFitsTheScreen()
{
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QSize& content : {QSize(300, 100), QSize(370, 120), QSize(400, 120)}) {
        Popup popup(nullptr, "Aktualizacja");
        popup.setInformation("Nie można pobrać informacji o wersji", QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        popup.show(content.width(), content.height());
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        QTest::qWait(50);
        const QFrame* frame = popup.form().mainFrame;
        const QRect shown(frame->mapToGlobal(QPoint(0, 0)), frame->size());
        QVERIFY2(room.contains(shown), qPrintable(QString("frame %1x%2 at %3,%4 on %5x%6")
                                                      .arg(shown.width())
                                                      .arg(shown.height())
                                                      .arg(shown.x())
                                                      .arg(shown.y())
                                                      .arg(room.width())
                                                      .arg(room.height())));
        // Still grown past its 72 dpi size where there is room for it.
        QVERIFY(frame->width() > content.width() + 30);
        QList<QAbstractButton*> buttons = popup.form().buttonBox->buttons();
        buttons.append(popup.form().bClose);
        for (const QAbstractButton* b : buttons) {
            const QRect r(b->mapToGlobal(QPoint(0, 0)), b->size());
            QVERIFY2(b->isVisible() && room.contains(r) && shown.contains(r), qPrintable(b->text()));
        }
    }
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "screen_test.moc"
