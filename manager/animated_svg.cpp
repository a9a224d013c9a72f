#include "animated_svg.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QSvgRenderer>
#include <QTimer>

AnimatedSvg::AnimatedSvg(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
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
        renderer->load(path);
        paintSlot();
    } else {
        renderer = path.isEmpty() ? std::make_unique<QSvgRenderer>() : std::make_unique<QSvgRenderer>(path);
        connect(renderer.get(), &QSvgRenderer::repaintNeeded, this, &AnimatedSvg::paintSlot);
    }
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

void AnimatedSvg::paintSlot()
{
    update(boundingRect().toAlignedRect());
}

void AnimatedSvg::paint(QPainter* painter)
{
    if (!renderer) return;
    const QSizeF size =
        sourceSize_.width() >= 1 && sourceSize_.height() >= 1 ? QSizeF(sourceSize_) : boundingRect().size();
    renderer->render(painter, QRectF(QPointF(0, 0), size));
}
