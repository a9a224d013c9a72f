/*
 * Makes pictures from a request id: requestImage splits it at the slashes and hands the pieces to
 * shadow or tinted. A shadow is a filled rounded shape on a transparent ground, softened by
 * blurred, which runs blurLine over rows and then columns; a tinted picture is an SVG drawn and
 * then recoloured. Each call works on local data alone, and a request that fails a check leaves
 * the null image it started with.
 */
#include "pictures.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QStringList>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

QColor colourOf(const QString& hex)
{
    // QColor also reads other lengths after the #, such as three digits, so the length is checked
    // first. With eight digits the first two are the opacity: 80000000 is black at about half. The
    // callers test isValid.
    if (hex.size() != 6 && hex.size() != 8) return QColor();
    return QColor("#" + hex);
}

// One pass of the separable blur over `count` values `stride` apart: outside the line
// counts as transparent, or as the line's end pixel when the edges are clamped.
void blurLine(const std::vector<float>& kernel, const float* in, float* out, int count, int stride, bool clamp)
{
    // The kernel has 2 * reach + 1 weights with the centre at index reach: 7 weights give 7 / 2 =
    // 3.
    const int reach = static_cast<int>(kernel.size() / 2);
    for (int i = 0; i < count; ++i) {
        float sum = 0;
        for (int k = -reach; k <= reach; ++k) {
            int at = i + k;
            // With clamping, position -2 reads pixel 0. Without it the position fails the next
            // test and adds nothing, and as the other weights are not scaled up, the result fades
            // towards the ends.
            if (clamp) at = std::max(0, std::min(count - 1, at));
            if (at >= 0 && at < count) sum += kernel[k + reach] * in[at * stride];
        }
        out[i * stride] = sum;
    }
}

QImage tinted(const QString& path, const QColor& colour, const QSize& requested)
{
    // The prefix test alone would accept ":/qml/../x", so a path with two dots in a row is turned
    // away as well.
    if (!path.startsWith(QLatin1String(":/qml/")) || path.contains(QLatin1String(".."))) return QImage();
    QSvgRenderer svg(path);
    if (!svg.isValid()) return QImage();
    // A missing or empty requested size falls back to the SVG's own; the limit below then holds
    // for either.
    const QSize size = requested.isValid() && !requested.isEmpty() ? requested : svg.defaultSize();
    if (size.isEmpty() || size.width() > Pictures::kMaxSide || size.height() > Pictures::kMaxSide) return QImage();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    svg.render(&p);
    // SourceIn keeps the source colour in proportion to the opacity already drawn, so a
    // half-covered edge pixel under opaque red becomes half-opaque red and the outline stays
    // smooth.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
    return image;
}

}  // namespace

QImage Pictures::blurred(const QImage& picture, int reach, bool clampEdges)
{
    // Premultiplied colours are already weighted by their opacity, so transparent pixels do not
    // bleed their colour into the blur. A reach of 0 returns the picture converted but sharp.
    QImage out = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (reach <= 0 || out.isNull()) return out;
    const int w = out.width(), h = out.height();
    // The weights stop about three deviations out: a reach of 9 gives 10 / 3.3333, about 3.
    const double deviation = (reach + 1) / 3.3333;
    std::vector<float> kernel(2 * reach + 1);
    double total = 0;
    for (int k = -reach; k <= reach; ++k) total += kernel[k + reach] = std::exp(-(k * k) / (2 * deviation * deviation));
    // Divided by their sum the weights add up to 1, so an area of one value keeps that value away
    // from the edges.
    for (float& k : kernel) k = static_cast<float>(k / total);
    // The four premultiplied channels, one plane each, blurred along the rows and then the columns.
    std::vector<float> plane(static_cast<size_t>(w) * h), pass(plane.size());
    // The shifts pick alpha, red, green and blue out of a QRgb. A channel is written back before
    // the next is read, which is fine because the mask below changes its own eight bits only.
    for (int shift : {24, 16, 8, 0}) {
        for (int y = 0; y < h; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(out.constScanLine(y));
            for (int x = 0; x < w; ++x) plane[static_cast<size_t>(y) * w + x] = (line[x] >> shift) & 0xff;
        }
        for (int y = 0; y < h; ++y)
            blurLine(kernel, &plane[static_cast<size_t>(y) * w], &pass[static_cast<size_t>(y) * w], w, 1, clampEdges);
        // A column starts at index x and its pixels lie w apart; the result goes back into plane,
        // from which the pixels are written.
        for (int x = 0; x < w; ++x) blurLine(kernel, &pass[x], &plane[x], h, w, clampEdges);
        for (int y = 0; y < h; ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // Rounded, not cut off, so 254.6 gives 255; the upper limit keeps a float sum from
                // spilling into the next channel.
                const auto v = static_cast<QRgb>(std::min(255L, std::lround(plane[static_cast<size_t>(y) * w + x])));
                line[x] = (line[x] & ~(0xffu << shift)) | (v << shift);
            }
        }
    }
    return out;
}

QImage Pictures::shadow(int blur, qreal cornerRadius, const QSize& shape, const QColor& colour)
{
    // Checked before the image is allocated, whose longest possible side is thus 2048 + 2 * 64 =
    // 2176.
    if (blur < 0 || blur > kMaxBlur || shape.isEmpty() || shape.width() > kMaxSide || shape.height() > kMaxSide ||
        cornerRadius < 0 || !colour.isValid())
        return QImage();
    QImage picture(shape + QSize(2 * blur, 2 * blur), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(blur, blur, shape.width(), shape.height()), cornerRadius, cornerRadius);
        p.fillPath(path, colour);
    }
    // The margin equals the reach, so the shadow runs out just at the picture's border and is not
    // cut.
    return blurred(picture, blur, false);
}

QImage Pictures::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    QImage image;
    const QStringList parts = id.split('/');
    // For example "shadow/12/8/100x40/000000" has five parts and gives a picture of 124 by 64: the
    // shape plus 12 pixels on every side. requestedSize plays no part here.
    if (parts.value(0) == QLatin1String("shadow") && parts.size() == 5) {
        bool blurOk = false, cornerOk = false, wideOk = false, highOk = false;
        const int blur = parts[1].toInt(&blurOk);
        const qreal corner = parts[2].toDouble(&cornerOk);
        const QStringList sides = parts[3].split('x');
        const int wide = sides.value(0).toInt(&wideOk), high = sides.value(1).toInt(&highOk);
        if (blurOk && cornerOk && wideOk && highOk && sides.size() == 2)
            image = shadow(blur, corner, QSize(wide, high), colourOf(parts[4]));
    } else if (parts.value(0) == QLatin1String("tinted") && parts.size() >= 3) {
        // The path may hold slashes itself, so all parts from the third on are joined again:
        // "tinted/ff0000/icons/a.svg" reads ":/qml/icons/a.svg".
        const QColor colour = colourOf(parts[1]);
        if (colour.isValid()) image = tinted(":/qml/" + parts.mid(2).join('/'), colour, requestedSize);
    }
    if (size) *size = image.size();
    return image;
}

void Pictures::addTo(QQmlEngine& engine)
{
    engine.addImageProvider(QStringLiteral("pictures"), new Pictures);
}
