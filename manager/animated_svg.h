#pragma once
// AnimatedSvg: a Qt Quick item that paints an SVG file and lets the picture's own
// animation run, pause and resume (QML type "AnimatedSvg" of "QtAnimatedSvg" 1.0).
//
// Pausing blocks the renderer's signals: the renderer keeps its animation clock,
// but its repaint requests stop reaching the item, which keeps the last frame.
// The renderer has no timer of its own: the item's frame timer asks it for a new
// frame 30 times a second, and only while the picture runs, the item is visible
// and its window is shown (not minimised or hidden). A frozen or hidden picture so
// costs no wake-up and no frame.
// setDuration(ms) runs the animation and freezes it ms later; each call draws a
// fresh token, and only the newest pending freeze is honoured.
//
// Threads: GUI thread only; the freeze timer fires on the item's thread.
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>

class QSvgRenderer;

class AnimatedSvg : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QSize sourceSize READ sourceSize WRITE setSourceSize NOTIFY sourceSizeChanged)
    Q_PROPERTY(int duration READ getDuration WRITE setDuration)
    // True while repaint requests of an animated picture reach the item.
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    // True while the frame timer asks for frames: running and on the screen.
    Q_PROPERTY(bool ticking READ isTicking NOTIFY tickingChanged)

public:
    explicit AnimatedSvg(QQuickItem* parent = nullptr);
    ~AnimatedSvg() override;

    QString source() const { return source_; }
    QSize sourceSize() const { return sourceSize_; }
    bool isRunning() const;
    bool isTicking() const { return frames_.isActive(); }
    quint32 stopToken() const { return stopToken_; }

    void paint(QPainter* painter) override;

public slots:
    void setSource(QString filepath);
    void setSourceSize(QSize size);
    void setDuration(int time_ms);
    void setDuration() { setDuration(0); }
    int getDuration() const { return duration_; }
    void start();
    void stop();
    void timeout(uint timerId);
    void paintSlot();

signals:
    void sourceChanged(QString source);
    void sourceSizeChanged(QSize size);
    void runningChanged();
    void tickingChanged();

private:
    void loadRenderer(const QString& path);
    void ensureRenderer();
    void setBlocked(bool blocked);
    // Starts or stops the frame timer as the state asks.
    void updateClock();
    void itemChange(ItemChange change, const ItemChangeData& value) override;

    QString source_;
    QSize sourceSize_{0, 0};
    int duration_ = 0;
    std::unique_ptr<QSvgRenderer> renderer;
    quint32 stopToken_ = 0;
    QTimer frames_;
    QPointer<QQuickWindow> window_;
};
