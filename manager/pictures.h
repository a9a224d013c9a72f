#pragma once
// Pictures the window's QML asks the program to make, as plain images ("image://pictures/..."),
// so that shadows and recoloured icons show alike under every scene-graph renderer: the
// software renderer draws no shader effect, and an item drawn through a layer effect
// vanishes there.
//
//   shadow/<blur>/<corner radius>/<width>x<height>/<colour>
//       the soft shadow of a rectangle of that size with rounded corners: the shape's
//       coverage blurred over <blur> pixels (a Gaussian of deviation (blur + 1) / 3.3333,
//       as the graphical effects use), in the colour ("rrggbb" or "aarrggbb"), with
//       <blur> pixels of room on every side. Shadow.qml asks for a shape no longer than
//       needed and stretches the picture's middle row and column over the real size.
//   tinted/<colour>/<path>
//       the SVG picture ":/qml/<path>" of the program's resources, at the size asked
//       (else its own), every pixel in the colour with the picture's own opacity.
//
// A request that does not parse, asks for more than kMaxSide pixels on a side or names a
// file outside ":/qml/" gives a null image (the QML engine warns and shows nothing).
// Threads: the engine may call it from its image loader threads; it keeps no state.
#include <QImage>
#include <QQuickImageProvider>

class QQmlEngine;

class Pictures : public QQuickImageProvider {
public:
    static constexpr int kMaxSide = 2048;
    static constexpr int kMaxBlur = 64;

    Pictures() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The shadow picture itself (null for sides or blur out of range).
    static QImage shadow(int blur, qreal cornerRadius, const QSize& shape, const QColor& colour);
    // The picture blurred by a Gaussian reaching `reach` pixels (deviation (reach + 1) / 3.3333),
    // premultiplied; beyond its edges it is transparent, or its edge pixels go on (clampEdges).
    static QImage blurred(const QImage& picture, int reach, bool clampEdges);

    // Gives the engine its "pictures" provider (the engine owns it).
    static void addTo(QQmlEngine& engine);
};
