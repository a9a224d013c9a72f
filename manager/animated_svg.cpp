/*
 * Loads an SVG into a renderer owned by the item and repaints the item as the animation advances.
 * On each tick the frame timer emits the renderer's own repaint signal, which leads to paintSlot()
 * and update(), and paint() later draws the current frame. The renderer's blocked signals are also
 * the only record of a pause, which isRunning() reads back. Changes of source, blocking, window or
 * visibility end in updateClock(), which decides whether the timer runs.
 */
#include "animated_svg.h"

#include <QPainter>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSvgRenderer>
#include <QTimer>

namespace {
constexpr int kFramesPerSecond = 30;
}

AnimatedSvg::AnimatedSvg(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Integer division gives 1000 / 30 = 33 ms, so about 30.3 ticks a second.
    frames_.setInterval(1000 / kFramesPerSecond);
    connect(&frames_, &QTimer::timeout, this, [this] {
        if (renderer) emit renderer->repaintNeeded();
    });
}

AnimatedSvg::~AnimatedSvg()
{
    if (renderer) renderer->disconnect(this);
}

bool AnimatedSvg::isRunning() const
{
    return renderer && renderer->isValid() && renderer->animated() && !renderer->signalsBlocked();
}

void AnimatedSvg::setSource(QString filepath)
{
    if (filepath.startsWith("qrc:/")) filepath = ":/" + filepath.mid(5);
    if (filepath.startsWith("file://")) filepath = filepath.mid(7);
    source_ = filepath;
    loadRenderer(source_);
    emit sourceChanged(source_);
}

void AnimatedSvg::setSourceSize(QSize size)
{
    if (size == sourceSize_) return;
    sourceSize_ = size;
    emit sourceSizeChanged(sourceSize_);
}

void AnimatedSvg::loadRenderer(const QString& path)
{
    const bool wasRunning = isRunning();
    if (renderer) {
        // The renderer object is kept, and its blocked signals with it: a picture stopped before a
        // change of source stays stopped after it.
        renderer->load(path);
        paintSlot();
    } else {
        // No frame rate: the renderer starts no timer of its own (see frames_).
        renderer = std::make_unique<QSvgRenderer>();
        renderer->setFramesPerSecond(0);
        if (!path.isEmpty()) renderer->load(path);
        connect(renderer.get(), &QSvgRenderer::repaintNeeded, this, &AnimatedSvg::paintSlot);
    }
    updateClock();
    if (wasRunning != isRunning()) emit runningChanged();
}

void AnimatedSvg::ensureRenderer()
{
    if (!renderer || !renderer->isValid()) loadRenderer(source_);
}

void AnimatedSvg::setBlocked(bool blocked)
{
    if (!renderer || renderer->signalsBlocked() == blocked) return;
    const bool wasRunning = isRunning();
    renderer->blockSignals(blocked);
    if (!blocked) paintSlot();
    updateClock();
    if (wasRunning != isRunning()) emit runningChanged();
}

void AnimatedSvg::setDuration(int time_ms)
{
    duration_ = time_ms;
    ensureRenderer();
    setBlocked(false);
    if (duration_ > 0) {
        const quint32 token = QRandomGenerator::global()->generate();
        stopToken_ = token;
        // setDuration(5000) followed one second later by setDuration(2000) freezes three seconds
        // after the first call; the first timer still fires at five seconds, but its token no
        // longer matches.
        QTimer::singleShot(duration_, Qt::CoarseTimer, this, [this, token] { timeout(token); });
    }
}

void AnimatedSvg::start()
{
    ensureRenderer();
    setBlocked(false);
}

void AnimatedSvg::stop()
{
    if (renderer && renderer->isValid() && renderer->animated()) setBlocked(true);
}

void AnimatedSvg::timeout(uint timerId)
{
    if (timerId == stopToken_) stop();
}

void AnimatedSvg::updateClock()
{
    const bool shown = window_ && window_->visibility() != QWindow::Hidden &&
                       window_->visibility() != QWindow::Minimized && isVisible();
    const bool wasTicking = frames_.isActive();
    if (isRunning() && shown) {
        // Starting an active timer again would restart its interval and delay the next frame.
        if (!frames_.isActive()) frames_.start();
    } else {
        frames_.stop();
    }
    if (wasTicking != frames_.isActive()) emit tickingChanged();
}

void AnimatedSvg::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // Without this, an item moved to another window would keep reacting to the old one's
        // visibility.
        if (window_) disconnect(window_, nullptr, this, nullptr);
        window_ = value.window;
        if (window_) connect(window_, &QWindow::visibilityChanged, this, &AnimatedSvg::updateClock);
    }
    if (change == ItemSceneChange || change == ItemVisibleHasChanged) {
        // A picture shown again shows its current frame.
        if (change == ItemVisibleHasChanged && value.boolValue) paintSlot();
        updateClock();
    }
}

void AnimatedSvg::paintSlot()
{
    // Rounds outward to whole pixels, so fractional edges are repainted too.
    update(boundingRect().toAlignedRect());
}

void AnimatedSvg::paint(QPainter* painter)
{
    if (!renderer) return;
    // Both sides must be at least 1 for sourceSize_ to count: 200x0 or the default 0x0 falls back
    // to the item's own size.
    const QSizeF size =
        sourceSize_.width() >= 1 && sourceSize_.height() >= 1 ? QSizeF(sourceSize_) : boundingRect().size();
    renderer->render(painter, QRectF(QPointF(0, 0), size));
}
