#pragma once
// BlurredView: a Qt Quick item that shows a blurred picture of another item (the window's
// view behind a pop-up, or behind the card-reading overlay); QML type "BlurredView" of
// "Pictures" 1.0. Each time it is shown (and when its size or source changes while shown)
// it grabs the source once, at a fraction of the size so that the blur stays short,
// blurs that picture on the CPU (Pictures::blurred) and draws it stretched smoothly over
// itself. No shader is involved, so the picture is the same under every scene-graph
// renderer. It is a still picture of the moment it was shown: the views it covers do
// not change while a pop-up or the overlay is up.
//
// Threads: GUI thread; the grab's result comes back on it.
#include <QImage>
#include <QPointer>
#include <QQuickItem>

class BlurredView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* source READ source WRITE setSource NOTIFY sourceChanged)
    // The blur's reach in the window's pixels, as the graphical effects' radius.
    Q_PROPERTY(int radius READ radius WRITE setRadius NOTIFY radiusChanged)

public:
    explicit BlurredView(QQuickItem* parent = nullptr);

    QQuickItem* source() const { return source_; }
    void setSource(QQuickItem* item);
    int radius() const { return radius_; }
    void setRadius(int radius);

signals:
    void sourceChanged();
    void radiusChanged();
    // A new picture is drawn (for tests).
    void pictureReady();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

private:
    void grabLater();
    void grab();

    QPointer<QQuickItem> source_;
    int radius_ = 14;
    bool grabQueued_ = false;
    quint64 grabs_ = 0;     // the newest grab's number; a hiding counts too
    QImage picture_;        // made and not yet handed to the scene graph
    bool shown_ = false;    // the node draws a picture of this showing
};
