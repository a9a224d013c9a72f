#pragma once
// Driving the manager's window as a user does: items found by object name, mouse
// clicks at their centres and keys into the focused field, and waits for what the
// window shows. Also a message handler that keeps every warning the run prints.
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVector>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace uiwin {

// Every warning, critical or fatal message printed while the handler is installed.
inline QStringList& warnings()
{
    static QStringList list;
    return list;
}

inline void collectWarnings()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
            warnings() << text;
            std::fprintf(stderr, "WARNING: %s\n", qPrintable(text));
        } else if (qEnvironmentVariableIsSet("KELVANOR_UI_TRACE")) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
        if (previous) previous(type, context, text);
    });
}

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QTest::qWait(20);
    return done();
}

inline QQuickWindow* window(QQmlApplicationEngine& engine)
{
    return engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
}

// The manager's main window loaded into the engine and shown; null when it is not.
inline QQuickWindow* openMainWindow(QQmlApplicationEngine& engine)
{
    engine.load(QUrl("qrc:/qml/main.qml"));
    QQuickWindow* w = window(engine);
    return w && QTest::qWaitForWindowExposed(w) ? w : nullptr;
}

// The first visible item of that object name anywhere in the window (pop-ups included).
inline QQuickItem* findVisible(QQuickItem* from, const QString& name)
{
    if (!from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = findVisible(child, name)) return found;
    return nullptr;
}

inline QQuickItem* item(QQuickWindow* w, const QString& name)
{
    QQuickItem* top = w->contentItem();
    while (top->parentItem()) top = top->parentItem();
    return findVisible(top, name);
}

inline QString currentPage(QQuickWindow* w)
{
    QObject* stack = w->findChild<QObject*>("stackView");
    if (!stack) return QString();
    auto* page = stack->property("currentItem").value<QQuickItem*>();
    return page ? page->objectName() : QString();
}

inline bool click(QQuickWindow* w, QQuickItem* target)
{
    if (!target) return false;
    // Positioners place their children when the next frame is prepared.
    QPointF at;
    waitFor(
        [&] {
            const QPointF now = target->mapToScene(QPointF());
            const bool settled = now == at;
            at = now;
            QTest::qWait(50);
            return settled;
        },
        3000);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

inline bool click(QQuickWindow* w, const QString& name)
{
    QQuickItem* target = nullptr;
    waitFor([&] { return (target = item(w, name)) != nullptr; }, 10000);
    return click(w, target);
}

inline QString text(QQuickWindow* w, const QString& name)
{
    QQuickItem* i = item(w, name);
    return i ? i->property("text").toString() : QString();
}

// The colours drawn inside the open pop-up host, 8 pixels in from each corner of its
// background (where none of its content lies), once its opening has ended; empty when no
// pop-up shows.
inline QVector<QColor> popupCorners(QQuickWindow* w)
{
    QObject* popup = w->findChild<QObject*>("popup");
    if (!popup || !waitFor([&] {
            return popup->property("visible").toBool() && popup->property("opacity").toReal() == 1.0 &&
                   popup->property("scale").toReal() == 1.0;
        }))
        return {};
    auto* background = popup->property("background").value<QQuickItem*>();
    if (!background) return {};
    QTest::qWait(100);  // that frame drawn
    const QImage shown = w->grabWindow();
    const QRectF box = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
    const qreal in = 8;
    QVector<QColor> colours;
    for (const QPointF& p : {box.topLeft() + QPointF(in, in), box.topRight() + QPointF(-in, in),
                             box.bottomLeft() + QPointF(in, -in), box.bottomRight() + QPointF(-in, -in)})
        colours << shown.pixelColor((p * shown.devicePixelRatio()).toPoint());
    return colours;
}

// Types digits into the focused field, Tab to the next one.
inline void typeFields(QQuickWindow* w, const QStringList& values)
{
    for (int i = 0; i < values.size(); ++i) {
        for (const QChar c : values[i]) QTest::keyClick(w, c.toLatin1());
        if (i + 1 < values.size()) QTest::keyClick(w, Qt::Key_Tab);
    }
}

}  // namespace uiwin
