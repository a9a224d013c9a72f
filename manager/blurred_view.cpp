#include "blurred_view.h"

#include <QHash>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSGImageNode>

#include <algorithm>
#include <cmath>

#include "pictures.h"

namespace {

// The grab is this many times smaller for each this many pixels of reach: the blur then
// reaches at most kReach pixels of the small picture, whatever the radius.
constexpr int kReach = 7;

// Grabs in flight, kept until they are delivered or their window goes, whether or not
// their item still wants them: a grab deleted while the render thread works on it races
// with that thread (which posts its completion to it).
class InFlight : public QObject {
public:
    static InFlight& instance()
    {
        static InFlight one;
        return one;
    }
    void keep(const QSharedPointer<QQuickItemGrabResult>& grab, QQuickWindow* window)
    {
        QQuickItemGrabResult* raw = grab.data();
        held.insert(raw, grab);
        connect(raw, &QQuickItemGrabResult::ready, this, [this, raw] {
            // Let go once the signal has ended.
            QMetaObject::invokeMethod(this, [this, raw] { held.remove(raw); }, Qt::QueuedConnection);
        });
        connect(window, &QObject::destroyed, raw, [this, raw] { held.remove(raw); });
    }

private:
    QHash<QQuickItemGrabResult*, QSharedPointer<QQuickItemGrabResult>> held;
};

}  // namespace

BlurredView::BlurredView(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
}

void BlurredView::setSource(QQuickItem* item)
{
    if (item == source_) return;
    source_ = item;
    emit sourceChanged();
    grabLater();
}

void BlurredView::setRadius(int radius)
{
    radius = std::max(0, radius);
    if (radius == radius_) return;
    radius_ = radius;
    emit radiusChanged();
    grabLater();
}

void BlurredView::componentComplete()
{
    QQuickItem::componentComplete();
    grabLater();
}

void BlurredView::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange || (change == ItemVisibleHasChanged && value.boolValue)) grabLater();
    if (change == ItemVisibleHasChanged && !value.boolValue) {
        // The picture of this showing is not drawn again: the next showing grabs anew.
        ++grabs_;
        picture_ = QImage();
        shown_ = false;
        update();
    }
}

void BlurredView::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) grabLater();
}

void BlurredView::grabLater()
{
    if (grabQueued_ || !isComponentComplete()) return;
    grabQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
        grabQueued_ = false;
        grab();
    }, Qt::QueuedConnection);
}

void BlurredView::grab()
{
    if (!isVisible() || !window() || !source_ || width() < 1 || height() < 1) return;
    const int shrink = std::max(1, (radius_ + kReach - 1) / kReach);
    const QSize small(std::max(1, int(std::ceil(width() / shrink))), std::max(1, int(std::ceil(height() / shrink))));
    const QSharedPointer<QQuickItemGrabResult> result = source_->grabToImage(small);
    if (!result) return;
    InFlight::instance().keep(result, window());
    const int reach = (radius_ + shrink - 1) / shrink;
    const quint64 ticket = ++grabs_;
    QQuickItemGrabResult* raw = result.data();
    connect(raw, &QQuickItemGrabResult::ready, this, [this, raw, ticket, reach] {
        if (ticket != grabs_) return;  // a later grab, or hidden since
        picture_ = Pictures::blurred(raw->image(), reach, true);
        shown_ = !picture_.isNull();
        update();
        emit pictureReady();
    });
}

QSGNode* BlurredView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    auto* node = static_cast<QSGImageNode*>(old);
    if (!shown_) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    if (!picture_.isNull()) {
        node->setTexture(window()->createTextureFromImage(picture_));
        picture_ = QImage();
    }
    node->setRect(boundingRect());
    return node;
}
